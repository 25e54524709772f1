/* A scan engine that answers with what a broken or hostile libzelqa.so could
 * hand the update agent: texts without a terminator, names that are paths.
 * ZEPA_HOSTILE_NAME is copied into ZelGetLastPattern's buffer (all 16 bytes
 * when it is longer), ZEPA_HOSTILE_VERSION into the engine version field (to
 * the end of the field when longer). Built once more without ZelQuit. */
#include <stdlib.h>
#include <string.h>

#include "zelqa.h"

static void fill(char* out, size_t size, const char* text)
{
    size_t n = strlen(text);
    memset(out, 0, size);
    memcpy(out, text, n < size ? n : size);
}

ZEL_API int ZelInit(int reserved, const char* callerId, int parentHandle, int* handle)
{
    (void)reserved;
    (void)callerId;
    (void)parentHandle;
    *handle = 7;
    return kZelOk;
}

#ifndef HOSTILE_WITHOUT_QUIT
ZEL_API int ZelQuit(int handle)
{
    (void)handle;
    return kZelOk;
}
#endif

ZEL_API int ZelSetPatternPath(int handle, const char* dir)
{
    (void)handle;
    (void)dir;
    return kZelOk;
}

ZEL_API int ZelGetEngineInfo(ZelEngineInfo* info)
{
    const char* text = getenv("ZEPA_HOSTILE_VERSION");
    fill(info->version, sizeof info->version, text ? text : "9-999-9999");
    return kZelOk;
}

ZEL_API int ZelGetLastPattern(const char* dir, const char* prefix, char* buffer, int count)
{
    const char* text = getenv("ZEPA_HOSTILE_NAME");
    (void)dir;
    (void)prefix;
    fill(buffer, (size_t)count * kZelPatternNameSize, text ? text : "vkvptn.1");
    return kZelOk;
}

ZEL_API int ZelDeleteUnusedPattern(const char* dir, const char* prefix, int keepCount)
{
    (void)dir;
    (void)prefix;
    (void)keepCount;
    return kZelOk;
}

ZEL_API int ZelReadVirusPattern(int handle, int parentHandle, const char* prefix, int* patternId)
{
    (void)handle;
    (void)parentHandle;
    (void)prefix;
    *patternId = 1;
    return kZelOk;
}

ZEL_API int ZelGetVirusPatternInfoEx(int patternId, ZelPatternInfo* info)
{
    (void)patternId;
    memset(info, 0, sizeof *info);
    info->patternNumber = 4242;
    return kZelOk;
}

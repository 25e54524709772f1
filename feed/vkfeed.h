/* Interface of the update client library libvkfeed.so: the four records the
 * update agent hands over, the option and status values, and the 39 entry
 * points, all with C linkage. Shared by the run-time binding in zepaupdate
 * and by the project's own libvkfeed.so.
 * Records without pointers keep fixed sizes and offsets; records with
 * pointers use natural pointer width (both layouts checked below).
 *
 * Versions. A pattern's version is its pattern number. An engine's version is
 * a packed 32-bit number plus a build: the text "M.mmm" packs as M (0-65535)
 * in the high 16 bits and the one to four digits after the "." padded on the
 * right with "0" to four, read as hexadecimal, in the low 16 bits ("1.000" is
 * 0x00010000, "6.5" is 0x00065000, "6.5101" is 0x00065101).
 * VkuMakeVersionString writes "%d.%04x" of the two halves less up to three
 * trailing "0" ("1.0", "6.5", "6.5101").
 * The scan engine reports its version as "M-mmm-B" (for example "1-000-1001"),
 * which the update agent shows as "M.mmm.B". A feed offers that engine as
 * version "M.mmm" with build B; the agent shows the offer as the version
 * string with the part after its "." padded to three digits, ".", and the
 * build: "1.000.1001" again. So the two texts agree exactly when mmm has
 * three digits (or four digits not ending in "0"); the feed maker refuses
 * an engine whose version would not come back unchanged. */
#ifndef VKFEED_H
#define VKFEED_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define VKU_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define VKU_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#define VKU_API __attribute__((visibility("default")))

/* Statuses of the library. 53 (kVkuUnbound) never comes from the library:
 * the binding answers it when no library is loaded. */
enum {
    kVkuOk = 0,
    kVkuErrParam = 1,        /* bad argument: null record, count out of range, unknown type or subtype */
    kVkuErrContext = 2,      /* unknown context, or no context left */
    kVkuErrUrl = 3,          /* URL not file://, http:// or https://, too long, or https asked of http:// */
    kVkuErrVerify = 4,       /* a downloaded file failed its size or SHA-256 check */
    kVkuErrFetch = 5,        /* manifest or file could not be fetched (missing, server error, connection lost) */
    kVkuErrManifest = 6,     /* manifest malformed or past its limits */
    kVkuErrNotOffered = 7,   /* update information: the feed lacks a component asked for */
    kVkuErrWrite = 8,        /* download directory missing or a write to it failed */
    kVkuErrSignature = 9,    /* signed updates asked for: this library has no signatures */
    kVkuErrMemory = 10,
    kVkuErrNotSupported = 50,/* an entry point the update tool never calls */
    kVkuUnbound = 53
};

/* Component types, subtypes and per-record options. */
enum {
    kVkuTypeEngine = 2,
    kVkuTypePattern = 3,
    kVkuSubtypeEngine = 0x20000,
    kVkuSubtypeVirusPattern = 4,
    kVkuSubtypeMalwarePattern = 0x400,
    kVkuOptionUpdate = 0,
    kVkuOptionQuery = 2,
    kVkuOptionVersionUnknown = 4  /* installed version unreadable: take what the feed offers */
};

/* Option flags of VkuUpdateEx and VkuGetUpdateInfo. */
enum {
    kVkuFlagBase = 0x100,
    kVkuFlagProxyType = 0x10000,     /* the proxy is a SOCKS5 proxy, else HTTP */
    kVkuFlagsHttps = 0x480000,       /* transfers must be secure: https:// only */
    kVkuFlagsSignature = 0x300000    /* feeds must be signed: refused (kVkuErrSignature) */
};

/* Limits. */
enum {
    kVkuMaxComponents = 16,     /* records per call */
    kVkuMaxUrl = 2048,          /* server URL, with the NUL */
    kVkuVersionTextSize = 128   /* what the update agent gives VkuMakeVersionString */
};

typedef struct LivefeedVersionBuild {
    uint32_t version;
    uint32_t build;
    uint32_t extra;             /* copied along, never read */
} LivefeedVersionBuild;

typedef struct LivefeedDownloadDir {
    const char* dir;            /* download directory */
    uint32_t reserved[4];       /* zero */
} LivefeedDownloadDir;

typedef struct LivefeedComponent {
    uint32_t type;              /* kVkuType* */
    uint32_t subtype;           /* kVkuSubtype* */
    uint32_t option;            /* kVkuOption* */
    LivefeedDownloadDir* downloadDir;  /* update only; null in a query */
    LivefeedVersionBuild installed;    /* engine: version and build; pattern: number in .version */
    uint32_t newVersion;        /* written by the library */
    uint32_t newBuild;          /* written by the library (engine) */
    uint8_t reserved[2368];     /* zero */
} LivefeedComponent;

typedef struct LivefeedServerInfo {
    const char* url;            /* feed URL: file:///dir, http://host[:port]/path, https://... */
    uint32_t reserved0[3];
    const char* proxyUser;      /* or null */
    const char* proxyPassword;  /* or null */
    const char* proxyHost;
    int32_t useProxy;           /* 1 or 0 */
    int32_t proxyPort;
    uint32_t reserved1[2];
} LivefeedServerInfo;

VKU_STATIC_ASSERT(sizeof(LivefeedVersionBuild) == 12, "version and build are 12 bytes");
#if UINTPTR_MAX == 0xffffffffu
VKU_STATIC_ASSERT(sizeof(LivefeedDownloadDir) == 20, "download directory record is 20 bytes");
VKU_STATIC_ASSERT(sizeof(LivefeedComponent) == 2404, "component record is 2404 bytes");
VKU_STATIC_ASSERT(offsetof(LivefeedComponent, installed) == 16, "installed version at byte 16");
VKU_STATIC_ASSERT(offsetof(LivefeedComponent, newVersion) == 28, "new version at byte 28");
VKU_STATIC_ASSERT(offsetof(LivefeedComponent, newBuild) == 32, "new build at byte 32");
VKU_STATIC_ASSERT(sizeof(LivefeedServerInfo) == 44, "server information is 44 bytes");
VKU_STATIC_ASSERT(offsetof(LivefeedServerInfo, proxyUser) == 16, "proxy user at byte 16");
VKU_STATIC_ASSERT(offsetof(LivefeedServerInfo, useProxy) == 28, "use-proxy at byte 28");
VKU_STATIC_ASSERT(offsetof(LivefeedServerInfo, proxyPort) == 32, "proxy port at byte 32");
#else
VKU_STATIC_ASSERT(sizeof(void*) == 8, "pointers are 4 or 8 bytes");
VKU_STATIC_ASSERT(sizeof(LivefeedDownloadDir) == 24, "download directory record is 24 bytes");
VKU_STATIC_ASSERT(sizeof(LivefeedComponent) == 2416, "component record is 2416 bytes");
VKU_STATIC_ASSERT(offsetof(LivefeedComponent, downloadDir) == 16, "download directory at byte 16");
VKU_STATIC_ASSERT(offsetof(LivefeedComponent, installed) == 24, "installed version at byte 24");
VKU_STATIC_ASSERT(offsetof(LivefeedComponent, newVersion) == 36, "new version at byte 36");
VKU_STATIC_ASSERT(offsetof(LivefeedComponent, newBuild) == 40, "new build at byte 40");
VKU_STATIC_ASSERT(sizeof(LivefeedServerInfo) == 64, "server information is 64 bytes");
VKU_STATIC_ASSERT(offsetof(LivefeedServerInfo, proxyUser) == 24, "proxy user at byte 24");
VKU_STATIC_ASSERT(offsetof(LivefeedServerInfo, useProxy) == 48, "use-proxy at byte 48");
VKU_STATIC_ASSERT(offsetof(LivefeedServerInfo, proxyPort) == 52, "proxy port at byte 52");
#endif
VKU_STATIC_ASSERT(offsetof(LivefeedComponent, option) == 8, "option at byte 8");

/* Contexts are small positive ids; 0 is none. */

/* The calls of the update agent. */
VKU_API int VkuCreateContext(int reserved);                  /* a context, or 0 when none is left */
VKU_API void VkuReleaseContext(int context);
/* Properties of a context: "SocketTimeout" (seconds, 1-3600), "UserAgent",
 * "InfoHttpsLevel", "FileHttpsLevel" ("0" to "2"; kept, transfers always
 * verify the peer). Unknown names and bad values: kVkuErrParam. */
VKU_API int VkuSetPropertyEx(const char* name, const char* value, int context);
VKU_API int VkuGetPropertyEx(const char* name, char* buffer, int size, int context);
/* "LivefeedPath": the directory the library was loaded from; accepted, not used. */
VKU_API int VkuSetProperty(const char* name, const char* value);
/* The engine text "M.mmm.B" as version and build; zeros when it is not one. */
VKU_API LivefeedVersionBuild VkuMakeVersionBuild(const char* text);
VKU_API void VkuMakeVersionString(unsigned int version, char* buffer, int size);
VKU_API int VkuGetErrorString(int status, char* buffer, int size);
/* What the feed offers for each record: newVersion and newBuild. */
VKU_API int VkuGetUpdateInfo(LivefeedComponent* components, int count, const LivefeedServerInfo* server,
                             unsigned int flags, int reserved1, int reserved2, int context, int reserved3);
/* Downloads into each record's directory what the feed has newer than the
 * installed version (everything it offers with kVkuOptionVersionUnknown),
 * checks size and SHA-256, and fills newVersion and newBuild: the feed's
 * version where one was downloaded, else the installed one. A component the
 * feed lacks counts as nothing newer. All or nothing: on any failure no file
 * of the call stays in the download directories and no record is changed. */
VKU_API int VkuUpdateEx(LivefeedComponent* components, int count, const LivefeedServerInfo* server,
                        unsigned int flags, int reserved1, int reserved2, int context);

/* The library's own version, packed as above. */
VKU_API unsigned int VkuGetVersion(void);
/* The packed version of "M.mmm"; 0 when the text is not one. */
VKU_API unsigned int VkuMakeVersion(const char* text);

/* Entry points the update tool never calls: kVkuErrNotSupported, or nothing
 * for those without a result (an output buffer gets "" when it has room;
 * VkuGetLastError stores kVkuErrNotSupported). No other effect. */
VKU_API int VkuUpdate(LivefeedComponent* components, int count, const LivefeedServerInfo* server,
                      unsigned int flags, int reserved1, int reserved2, void* callbackData);
VKU_API int VkuDuplicate(const char* sourceDir, const char* targetDir, LivefeedComponent* components,
                         int count, const LivefeedServerInfo* server, unsigned int flags, int reserved1,
                         int reserved2, void* callbackData);
VKU_API int VkuRollback(LivefeedComponent* components, int count, unsigned int flags, int reserved,
                        void* callbackData);
VKU_API int VkuIsRollbackable(const LivefeedComponent* component, int* rollbackable);
VKU_API int VkuGetConfig(void* config);
VKU_API int VkuSetConfig(const void* config);
VKU_API int VkuGetRollbackInfo(LivefeedComponent* component, int* count);
VKU_API void VkuGetServer(char* buffer, int size);
VKU_API int VkuClearCache(void);
VKU_API int VkuGetPatternVer(const char* dir, unsigned int* version);
VKU_API int VkuGetEngineVer(const char* dir, unsigned int* version, unsigned int* build);
VKU_API int VkuGetPatternVerEx(const char* dir, unsigned int subtype, unsigned int* version, int context);
VKU_API int VkuGetEngineVerEx(const char* dir, unsigned int subtype, LivefeedVersionBuild* version, int context);
VKU_API int CreateServerIni(const char* path, const LivefeedServerInfo* server, unsigned int flags);
VKU_API int VkuGetPatchInfo(LivefeedComponent* components, int count, const LivefeedServerInfo* server,
                            unsigned int flags);
VKU_API void SetImpersonateHandle(void* handle);
VKU_API void VkuMakeVersionBuildString(unsigned int version, unsigned int build, char* buffer, int size,
                                       int reserved);
VKU_API int VkuGetRollbackInfoEx(LivefeedComponent* component, int* count, int context);
VKU_API int VkuRollbackEx(LivefeedComponent* components, int count, unsigned int flags, int reserved1,
                          int reserved2, int context);
VKU_API int VkuGetPatchInfoEx(LivefeedComponent* components, int count, const LivefeedServerInfo* server,
                              unsigned int flags, int context);
VKU_API int VkuAddTrusted(const char* name, const void* data, int size);
VKU_API int VkuDelTrusted(const char* name, const void* data, int size);
VKU_API int VkuEnumTrustedInfo(int index, char* buffer, int size, int* count);
VKU_API int VkuDmpTrusted(const char* path, int flags);
VKU_API int VkuClearCacheEx(int context);
VKU_API void VkuGetLastError(int* status, int context);
VKU_API int VkuDuplicateEx(const char* sourceDir, const char* targetDir, LivefeedComponent* components,
                           int count, const LivefeedServerInfo* server, unsigned int flags, int reserved,
                           int context);

#ifdef __cplusplus
}
#endif

#endif /* VKFEED_H */

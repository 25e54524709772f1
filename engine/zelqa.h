/* Interface of the scan engine libzelqa.so: handles, pattern files, scan
 * resources, the per-file callback and true-type detection. Shared by the
 * engine and every caller; every function has C linkage and returns an int,
 * 0 (kZelOk) on success unless its comment says otherwise.
 * Records without pointers keep fixed sizes and offsets (checked below);
 * records with pointers use natural pointer width. */
#ifndef ZELQA_H
#define ZELQA_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define ZEL_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define ZEL_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#define ZEL_API __attribute__((visibility("default")))

/* Results. */
enum {
    kZelOk = 0,
    kZelValueClamped = 1,      /* setter: value accepted, limited to the maximum */
    kZelErrFail = -1,          /* I/O failure or internal error */
    kZelErrNoDataType = -2,    /* ZelResourceDataType: content of no known type */
    kZelErrHandle = -3,        /* unknown engine handle */
    kZelErrNoPattern = -4,     /* no pattern file, pattern not loaded or id unknown */
    kZelErrBadPattern = -5,    /* pattern file truncated or malformed */
    kZelErrPath = -6,          /* directory or file missing, or path too long */
    kZelErrResource = -7,      /* unknown resource or resource of the wrong type */
    kZelErrAborted = -8,       /* a callback returned nonzero; the scan stopped */
    kZelErrNoVirus = -9,       /* virus name not in the loaded patterns */
    kZelErrTemp = -10,         /* temporary file for a nested archive failed */
    kZelErrParam = -99         /* bad argument value */
};

/* PFCB status: 0 clean, above 0 a virus, negative an archive condition. */
enum {
    kZelStatusClean = 0,
    kZelStatusVirus = 1,
    kZelStatusZipFileCount = -69,        /* "ZIP_FILE_COUNT_ERR": member count limit */
    kZelStatusZipRatio = -71,            /* "ZIP_RATIO_ERR": compression ratio limit */
    kZelStatusExtractTooBig = -76,       /* "EXTRACT_TOO_BIG_ERR": member size limit */
    kZelStatusMaxDecompress = -78,       /* "MAX_DECOMPRESS_ERR": layer limit */
    kZelStatusNoSupport = -91,           /* "NO_SUPP_ERR": unsupported method or corrupt archive */
    kZelStatusPasswordProtected = -92    /* "PASSWORD_PROTECTED_FILE": encrypted member */
};

/* Callback phases and the actions a phase-1 callback may write. */
enum {
    kZelPhaseBefore = 1,
    kZelPhaseAfter = 2,
    kZelActionLeave = 0,
    kZelActionClean = 3,
    kZelActionDelete = 4
};

/* Resource types and open modes of ZelOpenResource / ZelResourceDataType. */
enum {
    kZelResourceDisk = 0,
    kZelResourceMemory = 32,
    kZelOpenReadOnly = 0,
    kZelOpenWritable = 1
};

/* Limits. */
enum {
    kZelMaxLayers = 40,             /* layerNames slots: layers 0 to 39 */
    kZelDefaultLayerLimit = 20,     /* archive layers entered until ZelSetDecompressLayer */
    kZelPathMax = 1024,             /* pattern and temporary paths, with the NUL */
    kZelPatternNameSize = 16,       /* one ZelGetLastPattern entry, with the NUL */
    kZelVirusNameSize = 64,
    kZelMaxExtensions = 256,
    kZelMaxExtensionLength = 16
};

/* ZelGetVirusPropertyByName properties and ZelSetConfig ids. */
enum {
    kZelPropertyMajorType = 0x1000001,   /* result: ZelTypeEntry* */
    kZelPropertyMinorTypes = 0x1000002,  /* result: ZelTypeList*; returns the number of minor types:
                                            "Cleanable" for a cleanable virus, then "Grey area"
                                            for spyware; at most count entries are filled */
    kZelPropertyFlag = 0x2000001,        /* argument: flag name ("Spyware"); result: int* */
    kZelConfigGreyArea = 0x3000001
};

/* Type entry ids of ZelTypeEntry. */
enum {
    kZelEntryVirus = 1,
    kZelEntrySpyware = 2,
    kZelEntryCleanable = 3,
    kZelEntryGreyArea = 4
};

/* Virus-information flags (byte 6): cleanable when (flags & 0x30) == 0x10. */
enum {
    kZelVirusCleanable = 0x10,
    kZelVirusNotCleanable = 0x20,
    kZelVirusCleanMask = 0x30
};

/* Data types returned by ZelResourceDataType. */
enum {
    kZelTypeOle2 = 1,           /* MS Office 97-2003 compound document */
    kZelTypePdf = 3,
    kZelTypeDosCom = 5,         /* starts with an x86 jump; a .COM file only by its name */
    kZelTypeMzExe = 7,
    kZelTypeBmp = 12,
    kZelTypeZip = 20,
    kZelTypeRtf = 26,
    kZelTypeMidi = 31,
    kZelTypeMp3 = 32,
    kZelTypeMpeg = 33,
    kZelTypeGif = 34,
    kZelTypeJpeg = 35,
    kZelTypePng = 37,
    kZelTypeGzip = 121,
    kZelTypeRar = 2003,
    kZelTypeBzip2 = 2004,
    kZelType7z = 4003,
    kZelTypeJavaClass = 4005,
    kZelTypeRiff = 4020         /* sub type: 0 WAVE, 1 AVI, 2 WEBP, 3 other */
};

/* Pattern information, 16 bytes. */
typedef struct ZelPatternInfo {
    uint16_t reserved0;
    uint16_t virusCount;      /* byte 2 */
    uint32_t reserved1;
    uint32_t reserved2;
    uint32_t patternNumber;   /* byte 12 */
} ZelPatternInfo;

/* Engine information: handle in, version text out ("-" separated). */
typedef struct ZelEngineInfo {
    int32_t handle;           /* byte 0 */
    uint8_t reserved[13];
    char version[47];         /* byte 17, NUL-terminated */
} ZelEngineInfo;

/* Data-type record, 52 bytes. */
typedef struct ZelDataType {
    int16_t dataType;
    int16_t subDataType;      /* byte 2 */
    uint8_t reserved[8];
    char name[40];            /* byte 12, NUL-terminated */
} ZelDataType;

/* Virus information of a detection. */
typedef struct ZelVirusInfo {
    uint32_t virusId;
    uint16_t reserved0;
    uint8_t flags;            /* byte 6 */
    uint8_t reserved1;
    char name[kZelVirusNameSize];  /* byte 8, NUL-terminated */
} ZelVirusInfo;

/* Virus type entry, 22 bytes. */
typedef struct ZelTypeEntry {
    uint16_t typeId;
    uint16_t reserved;
    char name[18];            /* byte 4, NUL-terminated */
} ZelTypeEntry;

/* Room for count entries in; entries filled out. */
typedef struct ZelTypeList {
    int32_t count;
    ZelTypeEntry* entries;
} ZelTypeList;

/* Scan resource record handed to ZelScanResource. */
typedef struct ZelResource {
    const char* name;         /* shown to the callback as the layer-0 name; may be null */
    const char* altName;      /* the same pointer again; not read by the engine */
    int32_t resource;         /* written by ZelOpenResource */
    int16_t type;             /* kZelResourceDisk or kZelResourceMemory */
} ZelResource;

/* Per-file block handed to the callback. A detection by a heuristic
 * signature has status kZelStatusVirus and no virus information. */
typedef struct PFCB {
    int32_t status;           /* kZelStatus*: 0 clean, above 0 virus, negative condition */
    int32_t layer;            /* 0 = the scanned file */
    void* userData;           /* the user pointer of ZelScanResource */
    const char* layerNames[kZelMaxLayers];  /* name at each layer 0..layer; null above */
    const ZelVirusInfo* virusInfo;          /* set when status is above 0 */
    const char* fileName;     /* current file or member name */
} PFCB;

/* Per-file callback: phase 1 before the engine acts on a file or member
 * (write kZelAction* to *action), phase 2 after (status 0 when the action
 * was carried out); nonzero stops the scan. Only a writable disk resource
 * is changed: clean works on the scanned file and on first-layer archive
 * members, delete on first-layer members (never the last one). */
typedef int (*ZelProcessFileCallBack)(int handle, PFCB* pfcb, int phase, int* action);
/* Called after every member of an entered archive was scanned; nonzero stops the scan. */
typedef int (*ZelPostExtractArchFunc)(int handle, PFCB* pfcb);

ZEL_STATIC_ASSERT(sizeof(ZelPatternInfo) == 16, "pattern information is 16 bytes");
ZEL_STATIC_ASSERT(offsetof(ZelPatternInfo, virusCount) == 2, "virus count at byte 2");
ZEL_STATIC_ASSERT(offsetof(ZelPatternInfo, patternNumber) == 12, "pattern number at byte 12");
ZEL_STATIC_ASSERT(sizeof(ZelEngineInfo) == 64, "engine information is 64 bytes");
ZEL_STATIC_ASSERT(offsetof(ZelEngineInfo, version) == 17, "engine version at byte 17");
ZEL_STATIC_ASSERT(sizeof(ZelDataType) == 52, "data-type record is 52 bytes");
ZEL_STATIC_ASSERT(offsetof(ZelDataType, subDataType) == 2, "sub data type at byte 2");
ZEL_STATIC_ASSERT(offsetof(ZelDataType, name) == 12, "data-type name at byte 12");
ZEL_STATIC_ASSERT(offsetof(ZelVirusInfo, flags) == 6, "virus flags at byte 6");
ZEL_STATIC_ASSERT(offsetof(ZelVirusInfo, name) == 8, "virus name at byte 8");
ZEL_STATIC_ASSERT(sizeof(ZelTypeEntry) == 22, "type entry is 22 bytes");
ZEL_STATIC_ASSERT(offsetof(ZelTypeEntry, name) == 4, "type name at byte 4");

/* Handles. reserved must be 0; parentHandle 0 makes a master, else a child
 * sharing the parent's patterns, settings, extension lists and callbacks. */
ZEL_API int ZelInit(int reserved, const char* callerId, int parentHandle, int* handle);
ZEL_API int ZelQuit(int handle);

/* Pattern files "<prefix>.<number>" (name at most 15 characters); the
 * prefix may be given with or without its trailing ".". */
ZEL_API int ZelSetPatternPath(int handle, const char* dir);
ZEL_API int ZelGetPatternPath(int handle, char* buffer, int size);
/* Loads the newest pattern file of prefix; with a parent handle an already
 * shared pattern is reused. patternId may be null. */
ZEL_API int ZelReadVirusPattern(int handle, int parentHandle, const char* prefix, int* patternId);
ZEL_API int ZelGetVirusPatternInfoEx(int patternId, ZelPatternInfo* info);
ZEL_API int ZelGetEngineInfo(ZelEngineInfo* info);
/* Newest first, count entries of kZelPatternNameSize bytes. */
ZEL_API int ZelGetLastPattern(const char* dir, const char* prefix, char* buffer, int count);
/* Deletes all but the keepCount newest files of prefix (the newest always stays). */
ZEL_API int ZelDeleteUnusedPattern(const char* dir, const char* prefix, int keepCount);

/* Settings; limits of 0 mean none, negative values are kZelErrParam. */
ZEL_API int ZelSetTempPath(int handle, const char* dir);
ZEL_API int ZelSetExtractFileSizeLimit(int handle, int bytes);
ZEL_API int ZelSetDecompressLayer(int handle, int layers);
ZEL_API int ZelSetExtractFileCountLimit(int handle, int count, int* previous);
ZEL_API int ZelSetExtractFileRatioLimit(int handle, int ratio, int* previous);
ZEL_API int ZelSetActiveScanFlag(int handle, int flag);
ZEL_API int ZelSetProcessAllFileFlag(int handle, int flag);
ZEL_API int ZelSetProcessAllFileInArcFlag(int handle, int flag);
ZEL_API int ZelSetCleanBackupFlag(int handle, int flag);
ZEL_API int ZelSetCleanZipFlag(int handle, int flag);
ZEL_API int ZelSetVirusAction(int handle, int action);
ZEL_API int ZelAddProcessExtName(int handle, const char* extension);
ZEL_API int ZelAddArchProcessExtName(int handle, const char* extension);
/* Returns the number of process extensions, or a negative error. */
ZEL_API int ZelGetProcessExtNumber(int handle);
ZEL_API int ZelSetConfig(int handle, int id, unsigned int value, unsigned int* previous);
/* Returns 1 when the path's extension is in the process list, 0 when not. */
ZEL_API int ZelFileNeedProcess(int handle, const char* path);
ZEL_API int ZelSetProcessFileCallBackFunc(int handle, ZelProcessFileCallBack callback);
ZEL_API int ZelSetPostExtractArchFunc(int handle, ZelPostExtractArchFunc callback);

/* Resources: a disk path (openMode kZelOpenWritable lets the engine clean
 * and delete in it) or a memory block that must outlive the resource. */
ZEL_API int ZelOpenResource(const void* source, int type, int openMode, int reserved,
                            int64_t size, int* resource);
/* kZelOk once the whole resource was walked; any other result means it was
 * not (wholly) scanned: unknown handle, no pattern loaded, unreadable
 * resource, a callback that stopped the scan. */
ZEL_API int ZelScanResource(int handle, ZelResource* resource, void* userData);
ZEL_API int ZelCloseResource(int resource);

/* Returns the data type (kZelType*), kZelErrNoDataType, or a negative error. */
ZEL_API int ZelResourceDataType(int handle, const void* source, int type, int reserved,
                                int64_t size, ZelDataType* dataType);
ZEL_API int ZelGetVirusPropertyByName(int handle, const char* virusName, int property,
                                      const void* argument, void* result);

#ifdef __cplusplus
}
#endif

#endif /* ZELQA_H */

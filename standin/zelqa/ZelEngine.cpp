// The C entry points of libzelqa.so and the process-wide tables behind them:
// handles (a master and its children share one reference-counted core of
// patterns, settings, extension lists and callbacks), loaded patterns by id
// and open resources. No exception leaves an entry point.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "StandinState.h"
#include "ZelDataType.h"
#include "ZelMatcher.h"
#include "ZelPattern.h"
#include "ZelScanner.h"
#include "zelqa.h"

#ifndef ZELQA_ENGINE_VERSION
// A build can define ZELQA_ENGINE_VERSION itself to replace this default; ZelGetEngineInfo reports
// whichever text is in force.
#define ZELQA_ENGINE_VERSION "1-000-1001"
#endif

namespace zelqa {
namespace {

// The one argument text virusProperty accepts for kZelPropertyFlag; the comparison is exact and
// case-sensitive.
const char kSpywareFlag[] = "Spyware";

// One instance per Core, read and written under that core's mutex. The extension lists hold
// normalizeExtension's output, so lookups must normalize their input the same way before
// comparing.
struct Settings {
    std::string patternPath;
    std::string tempPath;
    int layerLimit = kZelDefaultLayerLimit;
    int countLimit = 0;
    int sizeLimit = 0;
    int ratioLimit = 0;
    unsigned greyAreaFlags = 0;
    std::vector<std::string> processExts;
    std::vector<std::string> archiveExts;
    ZelProcessFileCallBack fileCallback = nullptr;
    ZelPostExtractArchFunc postCallback = nullptr;
};

// What a master and all its children share.
struct Core {
    // Guards settings, patterns and index. The registry's own mutex is released before this one is
    // taken, so the two are not nested; keep it that way to rule out a lock-order deadlock.
    std::mutex mutex;
    Settings settings;
    std::map<std::string, std::shared_ptr<const Pattern>> patterns;  // by prefix
    // Replaced as a whole by rebuildIndex rather than edited, so a scan that copied the pointer
    // keeps a consistent table while a reload goes on. It stays null until a first pattern has
    // been loaded.
    std::shared_ptr<const SignatureIndex> index;
};

// Handles map to their family's core; a handle names nothing else.
class Registry {
public:
    // Hands out a shared reference, so a call in progress keeps its core alive even if another
    // thread removes the handle in the meantime. An unknown id gives null, which callers turn into
    // kZelErrHandle.
    std::shared_ptr<Core> core(int handle)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = handles_.find(handle);
        return it == handles_.end() ? nullptr : it->second;
    }
    int addHandle(std::shared_ptr<Core> core) { return add(handles_, nextHandle_, std::move(core)); }
    bool removeHandle(int id)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return handles_.erase(id) > 0;
    }

    std::shared_ptr<const ResourceData> resource(int id)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = resources_.find(id);
        return it == resources_.end() ? nullptr : it->second;
    }
    int addResource(std::shared_ptr<const ResourceData> r) { return add(resources_, nextResource_, std::move(r)); }
    bool removeResource(int id)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return resources_.erase(id) > 0;
    }

    // Patterns are listed while some handle still holds them.
    int addPattern(const std::shared_ptr<Pattern>& p)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The table holds weak references, so entries whose pattern is gone stay behind until this
        // sweep. Sweeping before an id is chosen also frees their numbers for reuse.
        for (auto it = patterns_.begin(); it != patterns_.end();) {
            it = it->second.expired() ? patterns_.erase(it) : std::next(it);
        }
        // The id is written while the caller still has the only use of the pattern; afterwards it
        // is shared as const.
        p->id = nextId(patterns_, nextPattern_);
        patterns_.emplace(p->id, p);
        return p->id;
    }
    std::shared_ptr<const Pattern> pattern(int id)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = patterns_.find(id);
        // lock() yields null when the pattern has been released but its entry is not yet swept, so
        // a stale id looks the same as an unknown one.
        return it == patterns_.end() ? nullptr : it->second.lock();
    }

private:
    // Ids run from 1 upwards, skip ids in use after wrapping, and are never 0.
    template <class Map>
    static int nextId(const Map& map, int& next)
    {
        // The counter moves on even when ids are freed, so a closed id is not handed out again at
        // once and a stale one tends to fail instead of reaching a newer object. With next at
        // INT_MAX, that id is returned and next becomes 1; if 1 is still in use, the following
        // call goes on to 2. The caller must hold mutex_.
        for (;;) {
            int id = next;
            next = next == INT_MAX ? 1 : next + 1;
            if (map.find(id) == map.end()) return id;
        }
    }
    template <class Map, class Value>
    int add(Map& map, int& next, Value v)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        int id = nextId(map, next);
        map.emplace(id, std::move(v));
        return id;
    }

    std::mutex mutex_;
    int nextHandle_ = 1;
    int nextResource_ = 1;
    int nextPattern_ = 1;
    std::unordered_map<int, std::shared_ptr<Core>> handles_;
    std::unordered_map<int, std::shared_ptr<const ResourceData>> resources_;
    // Weak on purpose: listing a pattern here must not keep it in memory after the cores and scans
    // using it have let go.
    std::unordered_map<int, std::weak_ptr<const Pattern>> patterns_;
};

StandinState<Registry> registryState;

// Runs when the shared library is unloaded or the process exits. Calls that come later are
// answered by guarded with kZelErrFail instead of reaching the tables.
__attribute__((destructor)) void unloadRegistry()
{
    registryState.unload();
}

// Meant to be reached only from a body run by guarded, as the entry points below do, so that use
// of the tables is covered by the unload check.
Registry& registry()
{
    return registryState.get();
}

// Runs an entry point's body; anything thrown becomes kZelErrFail, as does
// a call while the library is being unloaded.
template <class Body>
int guarded(Body body)
{
    // The try block sits inside the function handed to run, so an exception is already turned into
    // a code before it could pass through the state object or out to a C caller.
    return registryState.run(kZelErrFail, [&]() -> int {
        try {
            return body();
        } catch (...) {
            return kZelErrFail;
        }
    });
}

// Applies f to the handle's settings under its core's lock.
template <class F>
int withSettings(int handle, F f)
{
    // The local reference keeps the core, and with it the locked mutex, alive until f returns,
    // even if the last handle is closed meanwhile. The mutex is not recursive, so f must not call
    // withSettings for the same family.
    auto core = registry().core(handle);
    if (!core) return kZelErrHandle;
    std::lock_guard<std::mutex> lock(core->mutex);
    return f(core->settings);
}

int checkDirectory(const char* dir)
{
    if (!dir || !*dir) return kZelErrParam;
    // A length equal to kZelPathMax is refused too, which leaves room for the terminating NUL
    // within that size. A missing or empty path is a parameter error, an unusable one a path
    // error.
    if (std::strlen(dir) >= kZelPathMax) return kZelErrPath;
    struct stat st;
    // stat follows symbolic links, so a link to a directory is accepted. The check holds only for
    // this moment; the directory may be gone when it is used later.
    if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) return kZelErrPath;
    return kZelOk;
}

// The directory is checked before the lock is taken, so a slow file system does not hold up other
// calls of the family. On failure the earlier path stays in place.
int setPath(int handle, const char* dir, std::string Settings::*field)
{
    int rc = checkDirectory(dir);
    if (rc != kZelOk) return rc;
    return withSettings(handle, [&](Settings& s) -> int {
        s.*field = dir;
        return kZelOk;
    });
}

// Old value and new value are exchanged under one lock, so previous is exactly what this call
// replaced. On an error *previous is left untouched; a null previous means the caller does not
// want it.
int setLimit(int handle, int value, int Settings::*field, int* previous)
{
    if (value < 0) return kZelErrParam;
    return withSettings(handle, [&](Settings& s) -> int {
        if (previous) *previous = s.*field;
        s.*field = value;
        return kZelOk;
    });
}

// Settings the engine accepts and does not act on.
int ignoredFlag(int handle)
{
    // The empty body still goes through withSettings, so a bad handle is reported as kZelErrHandle
    // even though nothing is stored.
    return withSettings(handle, [](Settings&) { return kZelOk; });
}

// Upper-cased extension without its leading "."; empty when unusable.
std::string normalizeExtension(const char* ext)
{
    if (!ext) return {};
    std::string e = ext;
    // Only one leading dot is dropped, and a dot left after that is refused below: ".zip" becomes
    // "ZIP", while ".tar.gz" becomes "tar.gz" and is rejected.
    if (!e.empty() && e[0] == '.') e.erase(0, 1);
    if (e.empty() || e.size() > kZelMaxExtensionLength) return {};
    for (char& c : e) {
        unsigned char u = static_cast<unsigned char>(c);
        // Lets through printable ASCII without the space, so toupper works on a value it is
        // defined for. Wildcards and path separators are refused because entries are compared as
        // whole strings, not as patterns.
        if (u <= 0x20 || u >= 0x7f || c == '/' || c == '.' || c == '*') return {};
        c = static_cast<char>(std::toupper(u));
    }
    return e;
}

int addExtension(int handle, const char* ext, std::vector<std::string> Settings::*field)
{
    std::string e = normalizeExtension(ext);
    if (e.empty()) return kZelErrParam;
    return withSettings(handle, [&](Settings& s) -> int {
        auto& list = s.*field;
        // Duplicates are looked for before the size limit, so adding a known extension again
        // succeeds even when the list is full, and the count ZelGetProcessExtNumber returns has no
        // repeats.
        if (std::find(list.begin(), list.end(), e) != list.end()) return kZelOk;
        if (list.size() >= kZelMaxExtensions) return kZelErrParam;
        list.push_back(e);
        return kZelOk;
    });
}

// The caller must hold core.mutex. A new index is built from all loaded prefixes and then swapped
// in; the old one lives on for as long as a scan or lookup holds it.
void rebuildIndex(Core& core)
{
    std::vector<std::shared_ptr<const Pattern>> patterns;
    for (const auto& entry : core.patterns) patterns.push_back(entry.second);
    core.index = std::make_shared<const SignatureIndex>(std::move(patterns));
}

// Loads the newest "<prefix>.<n>" file of dir.
int loadNewest(const std::string& dir, const std::string& prefix, std::shared_ptr<Pattern>& out)
{
    std::vector<PatternFile> files;
    int rc = listPatternFiles(dir, prefix, files);
    if (rc != kZelOk) return rc;
    if (files.empty()) return kZelErrNoPattern;
    auto p = std::make_shared<Pattern>();
    // Relies on listPatternFiles putting the newest file first, as deleteUnused does. If that file
    // fails to load, the error is returned and no older file is tried.
    rc = loadPatternFile(dir + "/" + files[0].name, *p);
    if (rc != kZelOk) return rc;
    // out is set only after a complete load, so the caller never publishes a half-read pattern.
    out = std::move(p);
    return kZelOk;
}

// Works in three steps: look up under the lock, load from disk without it, publish under it again.
// A nonzero parentHandle asks to share what the family already has, and a zero one forces a fresh
// load that replaces the prefix's pattern for every handle of the family.
int readVirusPattern(int handle, int parentHandle, const char* prefixText, int* patternId)
{
    auto family = registry().core(handle);
    if (!family) return kZelErrHandle;
    if (parentHandle != 0) {
        auto parent = registry().core(parentHandle);
        if (!parent) return kZelErrHandle;
        // Both handles are valid here, but handles of different families have different cores, so
        // there is nothing to share between them.
        if (parent != family) return kZelErrParam;
    }
    auto prefix = normalizePrefix(prefixText);
    if (!prefix) return kZelErrParam;
    Core& core = *family;
    std::string dir;
    {
        std::lock_guard<std::mutex> lock(core.mutex);
        auto it = core.patterns.find(*prefix);
        // With a parent given and the prefix already loaded, its id is returned without touching
        // the disk. If the prefix is not loaded yet, the call falls through and loads it like a
        // parentless one.
        if (parentHandle != 0 && it != core.patterns.end()) {
            if (patternId) *patternId = it->second->id;
            return kZelOk;
        }
        // Copied because the path may be changed by another handle once the lock is released.
        dir = core.settings.patternPath;
    }
    if (dir.empty()) return kZelErrPath;
    std::shared_ptr<Pattern> loaded;
    int rc = loadNewest(dir, *prefix, loaded);
    if (rc != kZelOk) return rc;
    // Must come before the pattern goes into the core, since other threads can read its id as soon
    // as it is there. The registry keeps only a weak reference, so loaded is what holds the
    // pattern until the map takes it.
    int id = registry().addPattern(loaded);
    {
        std::lock_guard<std::mutex> lock(core.mutex);
        // The map entry and the index change under one lock, so no other call sees a pattern
        // listed without its signatures being in the index. A failed load returns earlier and
        // leaves the old pattern working.
        core.patterns[*prefix] = loaded;
        rebuildIndex(core);
    }
    if (patternId) *patternId = id;
    return kZelOk;
}

int openResource(const void* source, int type, int openMode, int64_t size, int* resource)
{
    if (!resource) return kZelErrParam;
    *resource = 0;
    auto r = std::make_shared<ResourceData>();
    r->type = type;
    if (type == kZelResourceDisk) {
        const char* path = static_cast<const char*>(source);
        if (!path || !*path || size < 0) return kZelErrParam;
        if (openMode != kZelOpenReadOnly && openMode != kZelOpenWritable) return kZelErrParam;
        struct stat st;
        // The file is checked but not opened here; only its path is kept, so it can still change
        // or vanish before the scan. For a disk resource the size argument is checked for its sign
        // and otherwise not used.
        if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return kZelErrPath;
        r->path = path;
        r->writable = openMode == kZelOpenWritable;
    } else if (type == kZelResourceMemory) {
        // Memory can only be opened read-only. A null source is allowed for an empty block, that
        // is, with size 0.
        if (openMode != kZelOpenReadOnly || size < 0 || (!source && size > 0)) return kZelErrParam;
        // No bytes are copied here, so the caller must keep the block valid and unchanged until it
        // is done scanning the resource.
        r->block = static_cast<const unsigned char*>(source);
        r->size = static_cast<size_t>(size);
    } else {
        return kZelErrParam;
    }
    *resource = registry().addResource(std::move(r));
    return kZelOk;
}

int scan(int handle, ZelResource* record, void* userData)
{
    auto core = registry().core(handle);
    if (!core) return kZelErrHandle;
    if (!record) return kZelErrParam;
    auto r = registry().resource(record->resource);
    // The record carries its own type, which must agree with the one given at opening; a mismatch
    // is treated like an unknown resource id.
    if (!r || r->type != record->type) return kZelErrResource;
    ScanSettings s;
    {
        // Takes a snapshot of the settings so that the core's mutex is not held during the scan.
        // Limits, callbacks or patterns changed meanwhile take effect from the next scan on.
        std::lock_guard<std::mutex> lock(core->mutex);
        const Settings& set = core->settings;
        s.index = core->index;
        s.layerLimit = set.layerLimit;
        s.countLimit = set.countLimit;
        s.sizeLimit = set.sizeLimit;
        s.ratioLimit = set.ratioLimit;
        s.tempPath = set.tempPath;
        s.fileCallback = set.fileCallback;
        s.postCallback = set.postCallback;
    }
    if (!s.index) return kZelErrNoPattern;  // a scan without patterns would pass everything
    // The local reference r keeps the resource record alive if ZelCloseResource is called for it
    // while the scan runs.
    return scanResource(handle, s, *r, record->name, userData);
}

// The first bytes of a disk file or memory block.
// The type of the file or memory block, the whole of it read as needed.
int fileType(const void* source, int type, int64_t size, DataTypeResult& r)
{
    // Stricter than openResource: a null source is refused even for an empty memory block.
    if (!source || size < 0) return kZelErrParam;
    if (type == kZelResourceMemory) {
        MemReader block(static_cast<const unsigned char*>(source), static_cast<size_t>(size));
        return detectFileType(block, r) ? kZelOk : kZelErrFail;
    }
    if (type != kZelResourceDisk) return kZelErrParam;
    const int fd = openRegularFile(static_cast<const char*>(source));
    if (fd < 0) return kZelErrPath;
    FdReader file(fd);
    const bool read = detectFileType(file, r);
    // The reader works on this descriptor, so closing it has to wait until detection has finished.
    close(fd);
    return read ? kZelOk : kZelErrFail;
}

int dataType(int handle, const void* source, int type, int64_t size, ZelDataType* record)
{
    if (!registry().core(handle)) return kZelErrHandle;
    if (!record) return kZelErrParam;
    DataTypeResult r;
    int rc = fileType(source, type, size, r);
    if (rc != kZelOk) return rc;
    // An unrecognized type is reported as an error before the record is cleared, so the caller's
    // record stays as it was on every failure.
    if (r.type == 0) return kZelErrNoDataType;
    std::memset(record, 0, sizeof *record);
    record->dataType = static_cast<int16_t>(r.type);
    record->subDataType = r.subType;
    std::snprintf(record->name, sizeof record->name, "%s", r.name);
    // Success returns the type number itself, not kZelOk, and the record holds the same number in
    // dataType.
    return r.type;
}

void fillEntry(ZelTypeEntry& e, uint16_t id, const char* name)
{
    // Clearing the whole entry leaves no old bytes of the caller's buffer behind the name.
    // snprintf cuts a name that is too long and still terminates it.
    std::memset(&e, 0, sizeof e);
    e.typeId = id;
    std::snprintf(e.name, sizeof e.name, "%s", name);
}

// result is untyped and must match property: an int for the flag, a ZelTypeEntry for the major
// type, a ZelTypeList for the minor types. A wrong pairing cannot be detected here and would write
// over foreign memory.
int virusProperty(int handle, const char* virusName, int property, const void* argument, void* result)
{
    auto core = registry().core(handle);
    if (!core) return kZelErrHandle;
    if (!virusName || !result) return kZelErrParam;
    // The flag is set to 0 before the remaining checks, so a caller that gets kZelErrNoPattern or
    // kZelErrNoVirus still reads a defined value.
    if (property == kZelPropertyFlag) {
        *static_cast<int*>(result) = 0;
        if (!argument || std::strcmp(static_cast<const char*>(argument), kSpywareFlag) != 0) return kZelErrParam;
    }
    std::shared_ptr<const SignatureIndex> index;
    {
        std::lock_guard<std::mutex> lock(core->mutex);
        // This copy keeps the index in place while sig is used below, although the lock is already
        // released and a reload may swap in another one.
        index = core->index;
    }
    if (!index) return kZelErrNoPattern;
    const Signature* sig = index->findByName(virusName);
    if (!sig) return kZelErrNoVirus;
    switch (property) {
    case kZelPropertyFlag:
        *static_cast<int*>(result) = sig->spyware ? 1 : 0;
        return kZelOk;
    case kZelPropertyMajorType:
        if (sig->spyware) {
            fillEntry(*static_cast<ZelTypeEntry*>(result), kZelEntrySpyware, "Spyware");
        } else {
            fillEntry(*static_cast<ZelTypeEntry*>(result), kZelEntryVirus, "Virus");
        }
        return kZelOk;
    case kZelPropertyMinorTypes: {
        auto* list = static_cast<ZelTypeList*>(result);
        // On input count is the capacity of entries; a null array is accepted when the capacity is
        // 0.
        if (list->count < 0 || (list->count > 0 && !list->entries)) return kZelErrParam;
        struct Minor {
            uint16_t id;
            const char* name;
        };
        std::vector<Minor> minors;
        if (sig->cleanable) minors.push_back({kZelEntryCleanable, "Cleanable"});
        if (sig->spyware) minors.push_back({kZelEntryGreyArea, "Grey area"});
        const int total = static_cast<int>(minors.size());
        // count becomes the number written, while the return value is the number available. For a
        // cleanable spyware signature and a capacity of 1, only "Cleanable" is written, count is 1
        // and the call returns 2. A capacity of 0 thus serves to ask for the size.
        const int filled = std::min(total, static_cast<int>(list->count));
        for (int i = 0; i < filled; ++i) fillEntry(list->entries[i], minors[i].id, minors[i].name);
        list->count = filled;
        return total;
    }
    default:
        return kZelErrParam;
    }
}

int lastPattern(const char* dir, const char* prefixText, char* buffer, int count)
{
    auto prefix = normalizePrefix(prefixText);
    if (!prefix || !buffer || count <= 0) return kZelErrParam;
    if (!dir || !*dir) return kZelErrParam;
    std::vector<PatternFile> files;
    int rc = listPatternFiles(dir, *prefix, files);
    if (rc != kZelOk) return rc;
    if (files.empty()) return kZelErrNoPattern;
    // count is a number of name slots, not bytes, so the buffer must hold count times
    // kZelPatternNameSize. Unused slots read as empty strings: with count 3 and two files found,
    // the third slot is empty.
    std::memset(buffer, 0, static_cast<size_t>(count) * kZelPatternNameSize);
    for (size_t i = 0; i < files.size() && i < static_cast<size_t>(count); ++i) {
        std::snprintf(buffer + i * kZelPatternNameSize, kZelPatternNameSize, "%s", files[i].name.c_str());
    }
    return kZelOk;
}

// The newest file always stays: the daemon cannot start without a pattern.
int deleteUnused(const char* dir, const char* prefixText, int keepCount)
{
    auto prefix = normalizePrefix(prefixText);
    if (!prefix || !dir || !*dir || keepCount < 0) return kZelErrParam;
    std::vector<PatternFile> files;
    int rc = listPatternFiles(dir, *prefix, files);
    if (rc != kZelOk) return rc;
    // A keepCount of 0 is raised to 1. With keepCount 2 and five files, indexes 2 to 4 are
    // removed, which are the oldest because the list starts with the newest.
    const size_t keep = std::max<size_t>(static_cast<size_t>(keepCount), 1);
    for (size_t i = keep; i < files.size(); ++i) {
        std::string path = std::string(dir) + "/" + files[i].name;
        // A file that is already gone counts as deleted. Another failure is remembered in rc, but
        // the loop goes on to remove the rest.
        if (unlink(path.c_str()) != 0 && errno != ENOENT) rc = kZelErrFail;
    }
    return rc;
}

}  // namespace
}  // namespace zelqa

using namespace zelqa;

extern "C" {

// The caller id is accepted and not kept: nothing in the engine reads it.
int ZelInit(int reserved, const char*, int parentHandle, int* handle)
{
    // A child gets a new id for its parent's core, so settings changed through either are seen by
    // both. *handle is cleared first, so a failed call past that point leaves 0, which is no valid
    // id.
    return guarded([&]() -> int {
        if (!handle) return kZelErrParam;
        *handle = 0;
        if (reserved != 0) return kZelErrParam;
        auto core = parentHandle != 0 ? registry().core(parentHandle) : std::make_shared<Core>();
        if (!core) return kZelErrHandle;
        *handle = registry().addHandle(std::move(core));
        return kZelOk;
    });
}

int ZelQuit(int handle)
{
    // Drops only this id. The core lives on while other handles of the family exist, so a parent
    // may be closed before its children. Open resources belong to no handle and need their own
    // ZelCloseResource.
    return guarded([&]() -> int { return registry().removeHandle(handle) ? kZelOk : kZelErrHandle; });
}

int ZelSetPatternPath(int handle, const char* dir)
{
    return guarded([&]() -> int { return setPath(handle, dir, &Settings::patternPath); });
}

int ZelGetPatternPath(int handle, char* buffer, int size)
{
    return guarded([&]() -> int {
        if (!buffer || size <= 0) return kZelErrParam;
        buffer[0] = '\0';
        return withSettings(handle, [&](Settings& s) -> int {
            // The terminating NUL has to fit as well: a path of 4 characters needs a size of at
            // least 5. A path that does not fit is refused, not cut, and the buffer then holds an
            // empty string.
            if (s.patternPath.size() >= static_cast<size_t>(size)) return kZelErrParam;
            std::memcpy(buffer, s.patternPath.c_str(), s.patternPath.size() + 1);
            return kZelOk;
        });
    });
}

int ZelReadVirusPattern(int handle, int parentHandle, const char* prefix, int* patternId)
{
    return guarded([&]() -> int { return readVirusPattern(handle, parentHandle, prefix, patternId); });
}

int ZelGetVirusPatternInfoEx(int patternId, ZelPatternInfo* info)
{
    return guarded([&]() -> int {
        if (!info) return kZelErrParam;
        // Needs no handle, since pattern ids are process-wide. An id stops working once its
        // pattern has been replaced and released.
        auto p = registry().pattern(patternId);
        if (!p) return kZelErrNoPattern;
        std::memset(info, 0, sizeof *info);
        info->virusCount = static_cast<uint16_t>(p->signatures.size());
        info->patternNumber = p->number;
        return kZelOk;
    });
}

int ZelGetEngineInfo(ZelEngineInfo* info)
{
    return guarded([&]() -> int {
        if (!info) return kZelErrParam;
        // info->handle is an input that the caller fills in before the call.
        if (!registry().core(info->handle)) return kZelErrHandle;
        std::snprintf(info->version, sizeof info->version, "%s", ZELQA_ENGINE_VERSION);
        return kZelOk;
    });
}

int ZelGetLastPattern(const char* dir, const char* prefix, char* buffer, int count)
{
    return guarded([&]() -> int { return lastPattern(dir, prefix, buffer, count); });
}

int ZelDeleteUnusedPattern(const char* dir, const char* prefix, int keepCount)
{
    return guarded([&]() -> int { return deleteUnused(dir, prefix, keepCount); });
}

int ZelSetTempPath(int handle, const char* dir)
{
    return guarded([&]() -> int { return setPath(handle, dir, &Settings::tempPath); });
}

int ZelSetExtractFileSizeLimit(int handle, int bytes)
{
    return guarded([&]() -> int { return setLimit(handle, bytes, &Settings::sizeLimit, nullptr); });
}

int ZelSetDecompressLayer(int handle, int layers)
{
    return guarded([&]() -> int {
        if (layers < 0) return kZelErrParam;
        // The highest value stored is one below kZelMaxLayers. A larger request is stored as that
        // maximum and answered with kZelValueClamped, so this code means the call took effect; an
        // invalid handle is still reported as such.
        const int maxLayer = kZelMaxLayers - 1;
        int rc = setLimit(handle, std::min(layers, maxLayer), &Settings::layerLimit, nullptr);
        return rc == kZelOk && layers > maxLayer ? kZelValueClamped : rc;
    });
}

int ZelSetExtractFileCountLimit(int handle, int count, int* previous)
{
    return guarded([&]() -> int { return setLimit(handle, count, &Settings::countLimit, previous); });
}

int ZelSetExtractFileRatioLimit(int handle, int ratio, int* previous)
{
    return guarded([&]() -> int { return setLimit(handle, ratio, &Settings::ratioLimit, previous); });
}

int ZelSetActiveScanFlag(int handle, int)
{
    return guarded([&]() -> int { return ignoredFlag(handle); });
}

int ZelSetProcessAllFileFlag(int handle, int)
{
    return guarded([&]() -> int { return ignoredFlag(handle); });
}

int ZelSetProcessAllFileInArcFlag(int handle, int)
{
    return guarded([&]() -> int { return ignoredFlag(handle); });
}

int ZelSetCleanBackupFlag(int handle, int)
{
    return guarded([&]() -> int { return ignoredFlag(handle); });
}

int ZelSetCleanZipFlag(int handle, int)
{
    return guarded([&]() -> int { return ignoredFlag(handle); });
}

int ZelSetVirusAction(int handle, int)
{
    return guarded([&]() -> int { return ignoredFlag(handle); });
}

int ZelAddProcessExtName(int handle, const char* extension)
{
    return guarded([&]() -> int { return addExtension(handle, extension, &Settings::processExts); });
}

int ZelAddArchProcessExtName(int handle, const char* extension)
{
    return guarded([&]() -> int { return addExtension(handle, extension, &Settings::archiveExts); });
}

int ZelGetProcessExtNumber(int handle)
{
    return guarded([&]() -> int {
        return withSettings(handle, [](Settings& s) -> int { return static_cast<int>(s.processExts.size()); });
    });
}

int ZelSetConfig(int handle, int id, unsigned int value, unsigned int* previous)
{
    return guarded([&]() -> int {
        if (id != kZelConfigGreyArea) return kZelErrParam;
        return withSettings(handle, [&](Settings& s) -> int {
            if (previous) *previous = s.greyAreaFlags;
            s.greyAreaFlags = value;
            return kZelOk;
        });
    });
}

int ZelFileNeedProcess(int handle, const char* path)
{
    return guarded([&]() -> int {
        if (!path) return kZelErrParam;
        std::string base = path;
        size_t slash = base.rfind('/');
        if (slash != std::string::npos) base.erase(0, slash + 1);
        size_t dot = base.rfind('.');
        // Only the last dot of the file name counts, and dots in directory names are cut off
        // beforehand: "/a.d/x.tar.gz" gives "GZ" and "/a.d/x" gives none. The handle is still
        // checked when there is no extension.
        std::string ext = dot == std::string::npos ? std::string() : normalizeExtension(base.c_str() + dot);
        return withSettings(handle, [&](Settings& s) -> int {
            if (ext.empty()) return 0;
            return std::find(s.processExts.begin(), s.processExts.end(), ext) != s.processExts.end() ? 1 : 0;
        });
    });
}

int ZelSetProcessFileCallBackFunc(int handle, ZelProcessFileCallBack callback)
{
    return guarded([&]() -> int {
        return withSettings(handle, [&](Settings& s) -> int {
            // Applies to the whole family, and a null pointer replaces an earlier callback. A scan
            // already running keeps the one it copied at its start.
            s.fileCallback = callback;
            return kZelOk;
        });
    });
}

int ZelSetPostExtractArchFunc(int handle, ZelPostExtractArchFunc callback)
{
    return guarded([&]() -> int {
        return withSettings(handle, [&](Settings& s) -> int {
            s.postCallback = callback;
            return kZelOk;
        });
    });
}

int ZelOpenResource(const void* source, int type, int openMode, int, int64_t size, int* resource)
{
    return guarded([&]() -> int { return openResource(source, type, openMode, size, resource); });
}

int ZelScanResource(int handle, ZelResource* resource, void* userData)
{
    return guarded([&]() -> int { return scan(handle, resource, userData); });
}

int ZelCloseResource(int resource)
{
    return guarded([&]() -> int { return registry().removeResource(resource) ? kZelOk : kZelErrResource; });
}

int ZelResourceDataType(int handle, const void* source, int type, int, int64_t size, ZelDataType* record)
{
    return guarded([&]() -> int { return dataType(handle, source, type, size, record); });
}

int ZelGetVirusPropertyByName(int handle, const char* virusName, int property, const void* argument,
                              void* result)
{
    return guarded([&]() -> int { return virusProperty(handle, virusName, property, argument, result); });
}

}  // extern "C"

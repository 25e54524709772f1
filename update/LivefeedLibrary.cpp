// Binding state of libvkfeed.so: one process-wide handle, reference count and
// table of 39 entry points, changed only under the "///LOADER" lock. A
// wrapper counts itself in while it calls, so the library cannot be unloaded
// under a running call; the calls themselves run outside the lock.
#include "LivefeedLibrary.h"

#include <dlfcn.h>

#include "NamedLock.h"
#include "PathUtil.h"

namespace {

// Lookup order; only VkuClearCacheEx may be missing.
enum Entry {
    // Each value indexes both kNames and entries, so a new entry must take the same position in
    // both lists. A swapped pair still compiles, but would call one function through the type of
    // another.
    kGetVersion, kUpdate, kDuplicate, kRollback, kIsRollbackable, kGetErrorString, kSetProperty,
    kGetConfig, kSetConfig, kGetRollbackInfo, kGetServer, kMakeVersionString, kMakeVersion,
    kClearCache, kGetPatternVer, kGetEngineVer, kGetPatternVerEx, kGetEngineVerEx, kCreateServerIni,
    kGetPatchInfo, kSetImpersonateHandle, kCreateContext, kReleaseContext, kMakeVersionBuildString,
    kMakeVersionBuild, kUpdateEx, kGetRollbackInfoEx, kRollbackEx, kGetPatchInfoEx, kSetPropertyEx,
    kGetPropertyEx, kAddTrusted, kDelTrusted, kEnumTrustedInfo, kDmpTrusted, kClearCacheEx,
    kGetLastError, kDuplicateEx, kGetUpdateInfo, kEntryCount
};
// This compares the counts, not the order or the number of strings: a kNames with too few
// initializers would still compile and end in null pointers.
static_assert(kEntryCount == LivefeedLibrary::kEntryPoints, "one name per entry point");

// The strings go to dlsym exactly as written. CreateServerIni and SetImpersonateHandle have no Vku
// prefix, so the names can't be built from a common pattern.
const char* const kNames[kEntryCount] = {
    "VkuGetVersion", "VkuUpdate", "VkuDuplicate", "VkuRollback", "VkuIsRollbackable",
    "VkuGetErrorString", "VkuSetProperty", "VkuGetConfig", "VkuSetConfig", "VkuGetRollbackInfo",
    "VkuGetServer", "VkuMakeVersionString", "VkuMakeVersion", "VkuClearCache", "VkuGetPatternVer",
    "VkuGetEngineVer", "VkuGetPatternVerEx", "VkuGetEngineVerEx", "CreateServerIni",
    "VkuGetPatchInfo", "SetImpersonateHandle", "VkuCreateContext", "VkuReleaseContext",
    "VkuMakeVersionBuildString", "VkuMakeVersionBuild", "VkuUpdateEx", "VkuGetRollbackInfoEx",
    "VkuRollbackEx", "VkuGetPatchInfoEx", "VkuSetPropertyEx", "VkuGetPropertyEx", "VkuAddTrusted",
    "VkuDelTrusted", "VkuEnumTrustedInfo", "VkuDmpTrusted", "VkuClearCacheEx", "VkuGetLastError",
    "VkuDuplicateEx", "VkuGetUpdateInfo",
};

constexpr char kPathProperty[] = "LivefeedPath";
// Size in bytes of the stack buffer that acquire joins the path in; a join that reports failure
// ends acquire before anything is loaded.
constexpr int kMaxLibraryPath = 1024;

// Whenever the lock is free, handle is non-null exactly while refs is above zero. acquire, release
// and unload keep the two in step, which is why enter can test handle alone.
void* handle = nullptr;
// Counts successful acquire calls and wrapper calls in progress alike; whichever of them ends last
// unloads the library.
int refs = 0;
// Filled by acquire and cleared by unload, both under the lock. The wrappers read it without the
// lock, relying on the reference they hold.
void* entries[kEntryCount] = {};

// One more reference while the library is loaded; never loads.
bool enter()
{
    // The lock lasts until this function returns, so the count has gone up before the library call
    // starts, and a long update does not keep other threads waiting for the lock.
    NamedLock lock(NamedLock::kMutexLock, LivefeedLibrary::kLoaderLock);
    if (!lock.isHeld() || !handle) return false;
    ++refs;
    return true;
}

template <class Fn>
Fn entry(Entry e)
{
    // The table stores untyped addresses, so the compiler can't check that Fn belongs to e; each
    // wrapper has to name the same function in both places. A missing entry comes out as a null
    // function pointer.
    return reinterpret_cast<Fn>(entries[e]);
}

// Fn is the entry point's type, named through decltype so that nothing here
// links against the library. Calls entry point e with the arguments unchanged while the library is
// loaded; the unbound result when it is not (or the entry point is missing).
template <class Fn, class R, class... Args>
R forward(Entry e, R unbound, Args... args)
{
    // Entering first pins the library. With one owner refs goes from 1 to 2; if the owner releases
    // during the call it drops to 1, and the release below brings it to 0 and unloads.
    if (!enter()) return unbound;
    // Reading the table without the lock works because this call's reference keeps refs above
    // zero, and a loaded table is cleared only when refs reaches zero.
    auto fn = entry<Fn>(e);
    // The result is stored before release, since that release may be the one that closes the
    // library. R is deduced from unbound, so the wrapper's fallback value also fixes the type
    // returned.
    R result = fn ? fn(args...) : unbound;
    LivefeedLibrary::release();
    return result;
}

template <class Fn, class... Args>
void forwardVoid(Entry e, Args... args)
{
    // With nothing loaded the call is dropped without a sign to the caller, and output buffers
    // keep whatever they held before.
    if (!enter()) return;
    if (auto fn = entry<Fn>(e)) fn(args...);
    LivefeedLibrary::release();
}

}  // namespace

// Builds the full path first, then under the lock either counts one more reference or loads and
// binds the library. Binding is all or nothing: on false no reference was added. Each true must be
// paired with one release.
bool LivefeedLibrary::acquire(const char* dir)
{
    if (!dir || !*dir) return false;  // never the working directory
    FeedString resolved;
    // The resolved directory serves twice, for the path to load and for the property handed to the
    // library, so both name the same place.
    if (!PathUtil::realPath(dir, resolved)) return false;
    char path[kMaxLibraryPath];
    // The name returned by fileName is a temporary that lives until the end of this full
    // expression, long enough for join to copy it into path.
    if (PathUtil::join(path, sizeof path, resolved.c_str(), PathUtil::fileName(kLibraryName).c_str()) != 0) {
        return false;
    }

    // Taken only after the path work, so resolving a directory does not hold up other users of the
    // lock.
    NamedLock lock(NamedLock::kMutexLock, kLoaderLock);
    if (!lock.isHeld()) return false;
    // An already loaded library is shared whatever dir says: the directory of the first successful
    // acquire stays in force until the last reference is gone.
    if (handle) {
        ++refs;
        return true;
    }
    // RTLD_LOCAL keeps the library's symbols out of the lookup for libraries loaded later, so its
    // functions are reached through dlsym. RTLD_LAZY puts off resolving the library's own function
    // references until they are first used.
    handle = dlopen(path, RTLD_LAZY | RTLD_LOCAL);
    if (!handle) return false;
    for (int i = 0; i < kEntryCount; ++i) {
        entries[i] = dlsym(handle, kNames[i]);
        // One missing required name rejects the whole library. unload also clears the entries
        // found so far, and refs is still 0, so a later acquire starts afresh.
        if (!entries[i] && i != kClearCacheEx) {
            unload();
            return false;
        }
    }
    (void)entry<decltype(&VkuSetProperty)>(kSetProperty)(kPathProperty, resolved.c_str());  // result not needed
    // Set last, still under the lock, so other threads can't enter before the path property is in
    // place. That property is set through entry() because setProperty() would go through enter()
    // and ask for the lock already held here.
    refs = 1;
    return true;
}

// Gives back one reference, taken by acquire or by enter. The final one may come from a wrapper,
// so the unload can happen on the thread that finishes the last call.
void LivefeedLibrary::release()
{
    NamedLock lock(NamedLock::kMutexLock, kLoaderLock);
    // A surplus release is ignored, which keeps the count from going negative and spoiling the
    // next acquire.
    if (!lock.isHeld() || refs <= 0) return;
    if (--refs == 0) unload();
}

// Expects the caller to hold the loader lock and refs to be 0: acquire calls it before setting the
// count, release after the count has dropped to zero. It does not change refs itself.
void LivefeedLibrary::unload()
{
    if (handle) (void)dlclose(handle);  // nothing to do when it fails
    // Cleared even when dlclose fails, so the state reads as unloaded and the next acquire calls
    // dlopen again.
    handle = nullptr;
    // The loop variable is a reference so that the table itself is cleared; stale addresses would
    // point into unmapped code.
    for (void*& e : entries) e = nullptr;
}

// The answer is a snapshot: another thread may load or unload right after the lock is dropped. To
// rely on the library staying loaded, hold a reference from acquire.
bool LivefeedLibrary::isLoaded()
{
    NamedLock lock(NamedLock::kMutexLock, kLoaderLock);
    return handle != nullptr;
}

// Includes calls in progress, so one owner with one wrapper running on another thread reads as 2.
int LivefeedLibrary::references()
{
    NamedLock lock(NamedLock::kMutexLock, kLoaderLock);
    return refs;
}

// Each non-null entry adds 1. The result is 0 when unloaded and 39 when loaded, or 38 if the
// optional entry is missing, since acquire refuses any other gap.
int LivefeedLibrary::resolvedCount()
{
    NamedLock lock(NamedLock::kMutexLock, kLoaderLock);
    int n = 0;
    for (void* e : entries) n += e != nullptr;
    return n;
}

unsigned int LivefeedLibrary::getVersion()
{
    // The u suffix matters: it makes the deduced result type unsigned int, matching the wrapper.
    return forward<decltype(&VkuGetVersion)>(kGetVersion, 0u);
}

int LivefeedLibrary::update(LivefeedComponent* components, int count, const LivefeedServerInfo* server,
                            unsigned int flags, int reserved1, int reserved2, void* callbackData)
{
    // The int() conversion makes R deduce as int, the type this wrapper returns. The reference is
    // held for the whole update, so a release elsewhere can't unload the library before it ends.
    return forward<decltype(&VkuUpdate)>(kUpdate, int(kVkuUnbound), components, count, server, flags, reserved1,
                               reserved2, callbackData);
}

int LivefeedLibrary::duplicate(const char* sourceDir, const char* targetDir, LivefeedComponent* components,
                               int count, const LivefeedServerInfo* server, unsigned int flags, int reserved1,
                               int reserved2, void* callbackData)
{
    return forward<decltype(&VkuDuplicate)>(kDuplicate, int(kVkuUnbound), sourceDir, targetDir, components, count,
                                  server, flags, reserved1, reserved2, callbackData);
}

int LivefeedLibrary::rollback(LivefeedComponent* components, int count, unsigned int flags, int reserved,
                              void* callbackData)
{
    return forward<decltype(&VkuRollback)>(kRollback, int(kVkuUnbound), components, count, flags, reserved,
                                 callbackData);
}

int LivefeedLibrary::isRollbackable(const LivefeedComponent* component, int* rollbackable)
{
    return forward<decltype(&VkuIsRollbackable)>(kIsRollbackable, int(kVkuUnbound), component, rollbackable);
}

int LivefeedLibrary::getErrorString(int status, char* buffer, int size)
{
    // The fallback here is 0, not kVkuUnbound, and buffer is then left unwritten, so look at the
    // result before reading the text.
    return forward<decltype(&VkuGetErrorString)>(kGetErrorString, 0, status, buffer, size);
}

int LivefeedLibrary::setProperty(const char* name, const char* value)
{
    return forward<decltype(&VkuSetProperty)>(kSetProperty, 0, name, value);
}

int LivefeedLibrary::getConfig(void* config)
{
    return forward<decltype(&VkuGetConfig)>(kGetConfig, 0, config);
}

int LivefeedLibrary::setConfig(const void* config)
{
    return forward<decltype(&VkuSetConfig)>(kSetConfig, 0, config);
}

int LivefeedLibrary::getRollbackInfo(LivefeedComponent* component, int* count)
{
    return forward<decltype(&VkuGetRollbackInfo)>(kGetRollbackInfo, int(kVkuUnbound), component, count);
}

void LivefeedLibrary::getServer(char* buffer, int size)
{
    // Nothing is returned and buffer stays untouched when the library is not loaded; a caller that
    // reads it regardless should put a terminator in first.
    forwardVoid<decltype(&VkuGetServer)>(kGetServer, buffer, size);
}

void LivefeedLibrary::makeVersionString(unsigned int version, char* buffer, int size)
{
    forwardVoid<decltype(&VkuMakeVersionString)>(kMakeVersionString, version, buffer, size);
}

unsigned int LivefeedLibrary::makeVersion(const char* text)
{
    return forward<decltype(&VkuMakeVersion)>(kMakeVersion, 0u, text);
}

int LivefeedLibrary::clearCache()
{
    return forward<decltype(&VkuClearCache)>(kClearCache, int(kVkuUnbound));
}

int LivefeedLibrary::getPatternVer(const char* dir, unsigned int* version)
{
    return forward<decltype(&VkuGetPatternVer)>(kGetPatternVer, int(kVkuUnbound), dir, version);
}

int LivefeedLibrary::getEngineVer(const char* dir, unsigned int* version, unsigned int* build)
{
    return forward<decltype(&VkuGetEngineVer)>(kGetEngineVer, int(kVkuUnbound), dir, version, build);
}

int LivefeedLibrary::getPatternVerEx(const char* dir, unsigned int subtype, unsigned int* version, int context)
{
    return forward<decltype(&VkuGetPatternVerEx)>(kGetPatternVerEx, int(kVkuUnbound), dir, subtype, version, context);
}

int LivefeedLibrary::getEngineVerEx(const char* dir, unsigned int subtype, LivefeedVersionBuild* version,
                                    int context)
{
    return forward<decltype(&VkuGetEngineVerEx)>(kGetEngineVerEx, int(kVkuUnbound), dir, subtype, version, context);
}

int LivefeedLibrary::createServerIni(const char* path, const LivefeedServerInfo* server, unsigned int flags)
{
    return forward<decltype(&CreateServerIni)>(kCreateServerIni, 0, path, server, flags);
}

int LivefeedLibrary::getPatchInfo(LivefeedComponent* components, int count, const LivefeedServerInfo* server,
                                  unsigned int flags)
{
    return forward<decltype(&VkuGetPatchInfo)>(kGetPatchInfo, int(kVkuUnbound), components, count, server, flags);
}

void LivefeedLibrary::setImpersonateHandle(void* impersonate)
{
    forwardVoid<decltype(&SetImpersonateHandle)>(kSetImpersonateHandle, impersonate);
}

// The reference taken for this call ends when it returns, so a context does not keep the library
// loaded. Hold a reference from acquire from here until releaseContext, which does nothing once
// the library is unloaded.
int LivefeedLibrary::createContext(int reserved)
{
    return forward<decltype(&VkuCreateContext)>(kCreateContext, 0, reserved);
}

void LivefeedLibrary::releaseContext(int context)
{
    forwardVoid<decltype(&VkuReleaseContext)>(kReleaseContext, context);
}

void LivefeedLibrary::makeVersionBuildString(unsigned int version, unsigned int build, char* buffer, int size,
                                             int reserved)
{
    forwardVoid<decltype(&VkuMakeVersionBuildString)>(kMakeVersionBuildString, version, build, buffer, size, reserved);
}

LivefeedVersionBuild LivefeedLibrary::makeVersionBuild(const char* text)
{
    // The fallback is a struct of three zeros. The result is held by value in forward, so it
    // outlives an unload by the release that follows.
    return forward<decltype(&VkuMakeVersionBuild)>(kMakeVersionBuild, LivefeedVersionBuild{0, 0, 0}, text);
}

int LivefeedLibrary::updateEx(LivefeedComponent* components, int count, const LivefeedServerInfo* server,
                              unsigned int flags, int reserved1, int reserved2, int context)
{
    return forward<decltype(&VkuUpdateEx)>(kUpdateEx, int(kVkuUnbound), components, count, server, flags, reserved1,
                                 reserved2, context);
}

int LivefeedLibrary::getRollbackInfoEx(LivefeedComponent* component, int* count, int context)
{
    return forward<decltype(&VkuGetRollbackInfoEx)>(kGetRollbackInfoEx, int(kVkuUnbound), component, count, context);
}

int LivefeedLibrary::rollbackEx(LivefeedComponent* components, int count, unsigned int flags, int reserved1,
                                int reserved2, int context)
{
    return forward<decltype(&VkuRollbackEx)>(kRollbackEx, int(kVkuUnbound), components, count, flags, reserved1,
                                   reserved2, context);
}

int LivefeedLibrary::getPatchInfoEx(LivefeedComponent* components, int count, const LivefeedServerInfo* server,
                                    unsigned int flags, int context)
{
    return forward<decltype(&VkuGetPatchInfoEx)>(kGetPatchInfoEx, int(kVkuUnbound), components, count, server, flags,
                                       context);
}

int LivefeedLibrary::setPropertyEx(const char* name, const char* value, int context)
{
    return forward<decltype(&VkuSetPropertyEx)>(kSetPropertyEx, 0, name, value, context);
}

int LivefeedLibrary::getPropertyEx(const char* name, char* buffer, int size, int context)
{
    // Falls back to 0 with buffer unwritten, as the other property wrappers fall back to 0.
    return forward<decltype(&VkuGetPropertyEx)>(kGetPropertyEx, 0, name, buffer, size, context);
}

int LivefeedLibrary::addTrusted(const char* name, const void* data, int size)
{
    return forward<decltype(&VkuAddTrusted)>(kAddTrusted, int(kVkuUnbound), name, data, size);
}

int LivefeedLibrary::delTrusted(const char* name, const void* data, int size)
{
    return forward<decltype(&VkuDelTrusted)>(kDelTrusted, int(kVkuUnbound), name, data, size);
}

int LivefeedLibrary::enumTrustedInfo(int index, char* buffer, int size, int* count)
{
    return forward<decltype(&VkuEnumTrustedInfo)>(kEnumTrustedInfo, int(kVkuUnbound), index, buffer, size, count);
}

int LivefeedLibrary::dmpTrusted(const char* path, int flags)
{
    return forward<decltype(&VkuDmpTrusted)>(kDmpTrusted, int(kVkuUnbound), path, flags);
}

int LivefeedLibrary::clearCacheEx(int context)
{
    // The same 0 comes back when no library is loaded, unlike clearCache, which gives kVkuUnbound
    // then.
    return forward<decltype(&VkuClearCacheEx)>(kClearCacheEx, 0, context);  // optional: 0 when missing
}

void LivefeedLibrary::getLastError(int* status, int context)
{
    // *status is not written when the library is not loaded, so give it a known value before the
    // call.
    forwardVoid<decltype(&VkuGetLastError)>(kGetLastError, status, context);
}

int LivefeedLibrary::duplicateEx(const char* sourceDir, const char* targetDir, LivefeedComponent* components,
                                 int count, const LivefeedServerInfo* server, unsigned int flags, int reserved,
                                 int context)
{
    return forward<decltype(&VkuDuplicateEx)>(kDuplicateEx, int(kVkuUnbound), sourceDir, targetDir, components, count,
                                    server, flags, reserved, context);
}

int LivefeedLibrary::getUpdateInfo(LivefeedComponent* components, int count, const LivefeedServerInfo* server,
                                   unsigned int flags, int reserved1, int reserved2, int context, int reserved3)
{
    // Naming the declared function through decltype lets the compiler check the number and types
    // of these eight arguments, although the address is found at run time.
    return forward<decltype(&VkuGetUpdateInfo)>(kGetUpdateInfo, int(kVkuUnbound), components, count, server, flags,
                                      reserved1, reserved2, context, reserved3);
}

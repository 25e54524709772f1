// The C entry points of the stand-in libvkfeed.so: contexts with their
// properties, update information and the update run over a feed (manifest
// plus component files), the version helpers, and the entry points the
// update tool never calls. No exception leaves an entry point.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "StandinState.h"
#include "VkfDownload.h"
#include "VkfFetch.h"
#include "VkfManifest.h"
#include "VkfVersion.h"
#include "vkfeed.h"

namespace vkfeed {
namespace {

// Serves the C interface of the update library. An entry point enters the shared contextState
// through guarded() or run(), unless it needs no context state. Both feed operations go through
// prepare(), which checks the arguments, copies the context's settings and reads the manifest into
// memory; the information call then copies the offers into the caller's records, while the update
// call first plans, then downloads, then reports. Contexts are the only state kept between calls,
// so each call fetches the manifest afresh.
constexpr int kMaxContexts = 64;
constexpr long kDefaultTimeout = 60;
constexpr long kMaxTimeout = 3600;
constexpr size_t kMaxPropertyValue = 1024;
constexpr uint32_t kOwnVersion = 0x00010000;  // 1.0

struct Context {
    long timeout = kDefaultTimeout;
    std::string userAgent;
    std::string infoHttpsLevel = "2";
    std::string fileHttpsLevel = "2";
};

// Hands out small integer ids for property sets. Each access to the map holds mutex_, and no
// reference into the map leaves the class, so one thread may release a context while another is
// using its copy.
class Contexts {
public:
    int create()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // 0 can signal failure because ids start at 1 and 0 stands for the defaults elsewhere.
        if (contexts_.size() >= kMaxContexts) return 0;
        // Picks the lowest free id: with 1 and 3 taken, the result is 2. The size check above
        // guarantees a free id no higher than kMaxContexts, so the loop ends.
        for (int id = 1;; ++id) {
            if (contexts_.emplace(id, Context()).second) return id;
        }
    }
    void release(int id)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // An unknown id is ignored. A released id can be handed out again by the next create(), so
        // a caller must not keep using it.
        contexts_.erase(id);
    }
    // A copy of the context; context 0 means the defaults.
    std::optional<Context> get(int id)
    {
        // Context 0 has no map entry, so it works for transfers but set() and read() answer
        // kVkuErrContext for it.
        if (id == 0) return Context();
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = contexts_.find(id);
        // Copying under the lock lets a long transfer run without holding the mutex; a later set()
        // or release() does not affect a call already under way.
        return it == contexts_.end() ? std::nullopt : std::optional<Context>(it->second);
    }
    int set(int id, const char* name, const char* value);
    int read(int id, const char* name, std::string& value);

private:
    std::mutex mutex_;
    std::map<int, Context> contexts_;
};

StandinState<Contexts> contextState;

// Runs when the library is unloaded or the process exits; unload() frees the contexts only if no
// entry point is inside run() at that moment.
__attribute__((destructor)) void unloadContexts()
{
    contextState.unload();
}

// Call this only from a body running inside contextState.run(), which keeps the object from being
// deleted during use.
Contexts& contexts()
{
    return contextState.get();
}

bool isLevel(const std::string& v)
{
    return v == "0" || v == "1" || v == "2";
}

// The property's field in a context, or null for an unknown name.
std::string* field(Context& c, const std::string& name)
{
    // The pointer leads into c itself, so for a stored context it is good only while mutex_ is
    // held. SocketTimeout is not found here because it is kept as a number and handled by the
    // callers.
    if (name == "UserAgent") return &c.userAgent;
    if (name == "InfoHttpsLevel") return &c.infoHttpsLevel;
    if (name == "FileHttpsLevel") return &c.fileHttpsLevel;
    return nullptr;
}

int Contexts::set(int id, const char* name, const char* value)
{
    // strnlen stops at the limit, so an overlong value is not scanned to its end. The longest
    // value accepted is 1023 characters.
    if (!name || !value || strnlen(value, kMaxPropertyValue) >= kMaxPropertyValue) return kVkuErrParam;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = contexts_.find(id);
    if (it == contexts_.end()) return kVkuErrContext;
    const std::string n = name, v = value;
    if (n == "SocketTimeout") {
        std::optional<uint32_t> seconds = parseUint32(v);
        // Accepts 1 to 3600 seconds. Zero must stay out because libcurl takes a low-speed time of
        // 0 as no stall limit at all.
        if (!seconds || *seconds < 1 || *seconds > kMaxTimeout) return kVkuErrParam;
        it->second.timeout = static_cast<long>(*seconds);
        return kVkuOk;
    }
    std::string* f = field(it->second, n);
    // Comparing the pointer tells which property was found: the user agent is free text, while the
    // two level properties accept only "0", "1" or "2".
    if (!f || (f != &it->second.userAgent && !isLevel(v))) return kVkuErrParam;
    // The user agent becomes an HTTP header line, and a line break in it would begin a further
    // header.
    if (f == &it->second.userAgent && v.find_first_of("\r\n") != std::string::npos) return kVkuErrParam;
    *f = v;
    return kVkuOk;
}

int Contexts::read(int id, const char* name, std::string& value)
{
    if (!name) return kVkuErrParam;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = contexts_.find(id);
    if (it == contexts_.end()) return kVkuErrContext;
    if (std::string(name) == "SocketTimeout") {
        value = std::to_string(it->second.timeout);
        return kVkuOk;
    }
    std::string* f = field(it->second, name);
    if (!f) return kVkuErrParam;
    value = *f;
    return kVkuOk;
}

// Copies text with its terminator; "" and false when it does not fit.
bool copyOut(const std::string& text, char* buffer, int size)
{
    if (!buffer || size <= 0) return false;
    // The terminator needs a byte too: a text of 5 characters fits a buffer of 6 but not one of 5.
    if (text.size() >= static_cast<size_t>(size)) {
        buffer[0] = '\0';
        return false;
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return true;
}

bool knownKind(const LivefeedComponent& c)
{
    // Type and subtype are tested as a pair, so a valid type combined with the other type's
    // subtype is refused.
    return (c.type == kVkuTypeEngine && c.subtype == kVkuSubtypeEngine) ||
           (c.type == kVkuTypePattern && (c.subtype == kVkuSubtypeVirusPattern || c.subtype == kVkuSubtypeMalwarePattern));
}

// Arguments, context and server checked; the manifest read.
int prepare(LivefeedComponent* records, int count, const LivefeedServerInfo* server, unsigned int flags,
            int context, TransferSettings& settings, std::vector<ManifestEntry>& manifest)
{
    // Null records are accepted only with a count of 0; such a call still checks the server and
    // reads the manifest.
    if (count < 0 || count > kVkuMaxComponents || (count > 0 && !records) || !server) return kVkuErrParam;
    for (int i = 0; i < count; ++i) {
        if (!knownKind(records[i])) return kVkuErrParam;
    }
    std::optional<Context> c = contexts().get(context);
    if (!c) return kVkuErrContext;
    settings.timeoutSeconds = c->timeout;
    settings.userAgent = c->userAgent;
    // Borrowed from the caller, not copied, so the settings must not outlive the entry point's
    // call.
    settings.server = server;
    settings.flags = flags;
    int rc = checkServer(settings);
    if (rc != kVkuOk) return rc;

    std::string text;
    bool tooBig = false;
    rc = fetch(settings, kManifestName, [&](const char* data, size_t size) {
        // text never grows past the limit, so the subtraction cannot wrap. The chunk is measured
        // before it is appended, which bounds the memory a feed can take.
        if (size > kMaxManifestBytes - text.size()) {
            tooBig = true;
            return false;
        }
        text.append(data, size);
        return true;
    });
    // Tested before rc, because stopping the sink makes fetch() return kVkuErrFetch, which would
    // hide the real reason.
    if (tooBig) return kVkuErrManifest;
    if (rc != kVkuOk) return rc;
    return parseManifest(text, manifest);
}

// Decides whether an offer is worth downloading. Patterns compare by version alone; for engines
// the build breaks a tie. An engine at version 5, build 100 accepts version 5, build 101, but not
// version 4, build 900.
bool isNewer(const LivefeedComponent& record, const ManifestEntry& offer)
{
    // The installed numbers mean nothing with this flag set, so whatever the feed offers counts as
    // newer.
    if (record.option & kVkuOptionVersionUnknown) return true;
    if (record.type == kVkuTypePattern) return offer.version > record.installed.version;
    if (offer.version != record.installed.version) return offer.version > record.installed.version;
    return offer.build > record.installed.build;
}

// Downloads one component; kVkuOk once it lies verified under its name.
int download(const TransferSettings& settings, const std::string& dir, const ManifestEntry& offer)
{
    // Its destructor removes the temporary file on each early return below, including when an
    // exception passes through.
    Download file(dir, offer);
    int rc = file.open();
    if (rc != kVkuOk) return rc;
    rc = fetch(settings, offer.name, [&](const char* data, size_t size) { return file.write(data, size); });
    // The file's own status comes first: when write() refuses a chunk, fetch() only reports
    // kVkuErrFetch, while status() tells an oversized file from a failed write.
    if (file.status() != kVkuOk) return file.status();
    if (rc != kVkuOk) return rc;
    return file.finish();
}

// Downloads whatever is newer and reports the result in the records. They are written only after
// all downloads succeeded, so on failure the caller finds them unchanged.
int updateEx(LivefeedComponent* records, int count, const LivefeedServerInfo* server, unsigned int flags,
             int context)
{
    TransferSettings settings;
    std::vector<ManifestEntry> manifest;
    int rc = prepare(records, count, server, flags, context, settings, manifest);
    if (rc != kVkuOk) return rc;

    // Plan first: every record's directory and offer, before a byte is written.
    std::vector<const ManifestEntry*> offers(static_cast<size_t>(count), nullptr);
    for (int i = 0; i < count; ++i) {
        const LivefeedComponent& r = records[i];
        const ManifestEntry* offer = findEntry(manifest, r.type, r.subtype);
        // A component that is not offered, or not newer, is no error here, unlike in
        // getUpdateInfo().
        if (!offer || !isNewer(r, *offer)) continue;
        // Checked only for records that will be downloaded; a record that is up to date may come
        // without a directory.
        if (!r.downloadDir || !r.downloadDir->dir || !*r.downloadDir->dir) return kVkuErrParam;
        // Points into manifest, which is not changed after prepare(), so the pointer and the
        // reference held by Download stay valid.
        offers[static_cast<size_t>(i)] = offer;
    }
    std::vector<std::string> published;
    for (int i = 0; i < count && rc == kVkuOk; ++i) {
        const ManifestEntry* offer = offers[static_cast<size_t>(i)];
        if (!offer) continue;
        std::string dir = records[i].downloadDir->dir;
        rc = download(settings, dir, *offer);
        if (rc == kVkuOk) published.push_back(dir + "/" + offer->name);
    }
    if (rc != kVkuOk) {
        for (const std::string& path : published) (void)unlink(path.c_str());  // all or nothing
        return rc;
    }
    for (int i = 0; i < count; ++i) {
        LivefeedComponent& r = records[i];
        const ManifestEntry* offer = offers[static_cast<size_t>(i)];
        // A record that was skipped gets its installed version back: pattern 120 installed with
        // 120 offered gives newVersion 120 and newBuild 0, while a skipped engine keeps its build.
        r.newVersion = offer ? offer->version : r.installed.version;
        r.newBuild = offer ? offer->build : (r.type == kVkuTypeEngine ? r.installed.build : 0);
    }
    return kVkuOk;
}

// Reports what the feed offers without comparing it to what is installed, so the reported version
// can be equal or older.
int getUpdateInfo(LivefeedComponent* records, int count, const LivefeedServerInfo* server, unsigned int flags,
                  int context)
{
    TransferSettings settings;
    std::vector<ManifestEntry> manifest;
    int rc = prepare(records, count, server, flags, context, settings, manifest);
    if (rc != kVkuOk) return rc;
    // A separate pass before anything is written: if the third record is not offered, the first
    // two are still untouched when the call fails.
    for (int i = 0; i < count; ++i) {
        if (!findEntry(manifest, records[i].type, records[i].subtype)) return kVkuErrNotOffered;
    }
    for (int i = 0; i < count; ++i) {
        const ManifestEntry* offer = findEntry(manifest, records[i].type, records[i].subtype);
        records[i].newVersion = offer->version;
        records[i].newBuild = offer->build;
    }
    return kVkuOk;
}

// Returns string literals, never null, so the result needs no freeing and can be passed straight
// to copyOut().
const char* errorText(int status)
{
    switch (status) {
    case kVkuOk: return "success";
    case kVkuErrParam: return "bad argument";
    case kVkuErrContext: return "unknown context";
    case kVkuErrUrl: return "server URL not usable";
    case kVkuErrVerify: return "downloaded file failed its size or SHA-256 check";
    case kVkuErrFetch: return "transfer failed";
    case kVkuErrManifest: return "feed manifest malformed";
    case kVkuErrNotOffered: return "component not offered by the feed";
    case kVkuErrWrite: return "download directory not writable";
    case kVkuErrSignature: return "signed updates are not supported";
    case kVkuErrMemory: return "out of memory";
    case kVkuErrNotSupported: return "not supported";
    default: return "unknown status";
    }
}

void clearOut(char* buffer, int size)
{
    if (buffer && size > 0) buffer[0] = '\0';
}

}  // namespace
}  // namespace vkfeed

using namespace vkfeed;

// Every entry point that can fail runs its body through this: an exception
// (memory) becomes a status, never an unwind into the caller.
template <class Body>
static int guarded(Body body)
{
    // The first argument is the answer once unloading has begun, so a refused call and an
    // exception both come back as kVkuErrMemory.
    return contextState.run(kVkuErrMemory, [&]() -> int {
        try {
            return body();
        } catch (...) {
            return kVkuErrMemory;
        }
    });
}

extern "C" {

int VkuCreateContext(int)
{
    // The caller gets 0 alike when the library is unloading, the table is full or memory runs out.
    return contextState.run(0, [] {
        try {
            return contexts().create();
        } catch (...) {
            return 0;  // no context
        }
    });
}

void VkuReleaseContext(int context)
{
    (void)contextState.run(0, [&] {
        contexts().release(context);
        return 0;
    });
}

int VkuSetPropertyEx(const char* name, const char* value, int context)
{
    return guarded([&]() -> int { return contexts().set(context, name, value); });
}

int VkuGetPropertyEx(const char* name, char* buffer, int size, int context)
{
    return guarded([&]() -> int {
        // The value is copied out under the lock, and the caller's buffer is filled only after the
        // lock is released.
        std::string value;
        int rc = contexts().read(context, name, value);
        if (rc != kVkuOk) return rc;
        return copyOut(value, buffer, size) ? kVkuOk : kVkuErrParam;
    });
}

// Checks the two pointers and stores nothing, so no context changes.
int VkuSetProperty(const char* name, const char* value)
{
    return name && value ? kVkuOk : kVkuErrParam;
}

// Null text, text that does not parse and an exception all give zeros. Parsing needs no context,
// so contextState is not entered.
LivefeedVersionBuild VkuMakeVersionBuild(const char* text)
{
    try {
        if (!text) return LivefeedVersionBuild{0, 0, 0};
        return parseEngineText(text).value_or(LivefeedVersionBuild{0, 0, 0});
    } catch (...) {
        return LivefeedVersionBuild{0, 0, 0};
    }
}

void VkuMakeVersionString(unsigned int version, char* buffer, int size)
{
    try {
        (void)copyOut(versionString(version), buffer, size);  // "" when it does not fit
    } catch (...) {
        clearOut(buffer, size);
    }
}

// An unknown status still yields a text, so a bad buffer or one too small is what leads to
// kVkuErrParam.
int VkuGetErrorString(int status, char* buffer, int size)
{
    return guarded([&]() -> int { return copyOut(errorText(status), buffer, size) ? kVkuOk : kVkuErrParam; });
}

int VkuGetUpdateInfo(LivefeedComponent* components, int count, const LivefeedServerInfo* server,
                     unsigned int flags, int, int, int context, int)
{
    return guarded([&]() -> int { return getUpdateInfo(components, count, server, flags, context); });
}

int VkuUpdateEx(LivefeedComponent* components, int count, const LivefeedServerInfo* server, unsigned int flags,
                int, int, int context)
{
    return guarded([&]() -> int { return updateEx(components, count, server, flags, context); });
}

unsigned int VkuGetVersion(void)
{
    return kOwnVersion;
}

// 0 is the answer for null or unparsable text, so callers cannot tell it from a version that packs
// to 0.
unsigned int VkuMakeVersion(const char* text)
{
    try {
        return text ? packVersion(text).value_or(0) : 0;
    } catch (...) {
        return 0;
    }
}

// Refuses without looking at its arguments, so null is harmless. The other entry points that
// return kVkuErrNotSupported do the same and leave output parameters unwritten.
int VkuUpdate(LivefeedComponent*, int, const LivefeedServerInfo*, unsigned int, int, int, void*)
{
    return kVkuErrNotSupported;
}

int VkuDuplicate(const char*, const char*, LivefeedComponent*, int, const LivefeedServerInfo*, unsigned int, int,
                 int, void*)
{
    return kVkuErrNotSupported;
}

int VkuRollback(LivefeedComponent*, int, unsigned int, int, void*)
{
    return kVkuErrNotSupported;
}

int VkuIsRollbackable(const LivefeedComponent*, int*)
{
    return kVkuErrNotSupported;
}

int VkuGetConfig(void*)
{
    return kVkuErrNotSupported;
}

int VkuSetConfig(const void*)
{
    return kVkuErrNotSupported;
}

int VkuGetRollbackInfo(LivefeedComponent*, int*)
{
    return kVkuErrNotSupported;
}

// Leaves an empty, terminated string, so a caller that prints the buffer does not read stale
// bytes.
void VkuGetServer(char* buffer, int size)
{
    clearOut(buffer, size);
}

int VkuClearCache(void)
{
    return kVkuErrNotSupported;
}

int VkuGetPatternVer(const char*, unsigned int*)
{
    return kVkuErrNotSupported;
}

int VkuGetEngineVer(const char*, unsigned int*, unsigned int*)
{
    return kVkuErrNotSupported;
}

int VkuGetPatternVerEx(const char*, unsigned int, unsigned int*, int)
{
    return kVkuErrNotSupported;
}

int VkuGetEngineVerEx(const char*, unsigned int, LivefeedVersionBuild*, int)
{
    return kVkuErrNotSupported;
}

int CreateServerIni(const char*, const LivefeedServerInfo*, unsigned int)
{
    return kVkuErrNotSupported;
}

int VkuGetPatchInfo(LivefeedComponent*, int, const LivefeedServerInfo*, unsigned int)
{
    return kVkuErrNotSupported;
}

void SetImpersonateHandle(void*) {}

void VkuMakeVersionBuildString(unsigned int, unsigned int, char* buffer, int size, int)
{
    clearOut(buffer, size);
}

int VkuGetRollbackInfoEx(LivefeedComponent*, int*, int)
{
    return kVkuErrNotSupported;
}

int VkuRollbackEx(LivefeedComponent*, int, unsigned int, int, int, int)
{
    return kVkuErrNotSupported;
}

int VkuGetPatchInfoEx(LivefeedComponent*, int, const LivefeedServerInfo*, unsigned int, int)
{
    return kVkuErrNotSupported;
}

int VkuAddTrusted(const char*, const void*, int)
{
    return kVkuErrNotSupported;
}

int VkuDelTrusted(const char*, const void*, int)
{
    return kVkuErrNotSupported;
}

int VkuEnumTrustedInfo(int, char*, int, int*)
{
    return kVkuErrNotSupported;
}

int VkuDmpTrusted(const char*, int)
{
    return kVkuErrNotSupported;
}

int VkuClearCacheEx(int)
{
    return kVkuErrNotSupported;
}

// Gives the same fixed status whatever happened before; the outcome of a call is found in its own
// return value.
void VkuGetLastError(int* status, int)
{
    if (status) *status = kVkuErrNotSupported;
}

int VkuDuplicateEx(const char*, const char*, LivefeedComponent*, int, const LivefeedServerInfo*, unsigned int, int,
                   int)
{
    return kVkuErrNotSupported;
}

}  // extern "C"

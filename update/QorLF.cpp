// The update agent: installed versions through the scan engine, offered
// versions and downloads through the update client. The engine is loaded and
// closed within each call; the client is held only inside a query or a run.
#include "QorLF.h"

#include <dlfcn.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>

#include "LivefeedLibrary.h"
#include "QorConfig.h"
#include "QorLog.h"
#include "zelqa.h"

// Entry points that loadEngine fills through dlsym. decltype takes each signature from the engine
// header, so a changed declaration there changes the pointer type here as well. The pointers are
// valid only while engineHandle is open, which is why unloadEngine frees the table before it
// closes the library.
struct QorLF::Engine {
    decltype(&ZelInit) init;
    decltype(&ZelSetPatternPath) setPatternPath;
    decltype(&ZelGetEngineInfo) getEngineInfo;
    decltype(&ZelGetLastPattern) getLastPattern;
    decltype(&ZelDeleteUnusedPattern) deleteUnusedPattern;
    decltype(&ZelReadVirusPattern) readVirusPattern;
    decltype(&ZelGetVirusPatternInfoEx) getVirusPatternInfoEx;
    decltype(&ZelQuit) quit;
};

namespace {

constexpr const char* kCallerId = "QorLF";
constexpr unsigned kFlagBase = 0x100;
constexpr unsigned kFlagBaseProxyType = 0x10100;
// The added parts share no bits with either base or with each other, so the plain addition in
// getUpdateFlags works like a bitwise or. This one equals kFlagsHttps plus kFlagsSigned.
constexpr unsigned kFlagsHttpsSigned = 0x780000;
constexpr unsigned kFlagsHttps = 0x480000;
constexpr unsigned kFlagsSigned = 0x300000;
constexpr size_t kVersionBufferSize = 128;
constexpr size_t kEngineMinorDigits = 3;

bool switchOn(const char* section, const char* key)
{
    return config()->getString(section, key)[0] == '1';
}

// Turns an empty setting into a null pointer, so that getServerInfo passes unset proxy credentials
// as absent rather than as empty text. The result still points into the caller's text.
const char* nonEmptyOrNull(const char* text)
{
    return text && *text ? text : nullptr;
}

// Loads the engine for one call and closes it on every path.
class EngineSession {
public:
    // An empty path counts as a failed load without reaching dlopen. One agent must not have two
    // sessions at once: the inner load is refused because a handle is held, and the inner
    // destructor would then close the outer session's engine.
    EngineSession(QorLF& agent, const std::string& path) : agent_(agent)
    {
        ok_ = !path.empty() && agent_.loadEngine(path.c_str()) == 0;
    }
    // Runs after a failed load too, since loadEngine can stop with the library open and the table
    // half filled.
    ~EngineSession() { (void)agent_.unloadEngine(); }
    EngineSession(const EngineSession&) = delete;
    EngineSession& operator=(const EngineSession&) = delete;
    bool ok() const { return ok_; }

private:
    QorLF& agent_;
    bool ok_ = false;
};

// Type and subtype of a component's record; false for an unknown id.
bool recordKind(int id, LivefeedComponent& r)
{
    // Only type and subtype are written, and an unknown id leaves the record alone. Callers zero
    // the records first and fill in the option and versions themselves.
    switch (id) {
    case COMPONENT_SCAN_ENGINE:
        r.type = kVkuTypeEngine;
        r.subtype = kVkuSubtypeEngine;
        return true;
    case COMPONENT_VIRUS_PATTERN:
        r.type = kVkuTypePattern;
        r.subtype = kVkuSubtypeVirusPattern;
        return true;
    case COMPONENT_MALWARE_PATTERN:
        r.type = kVkuTypePattern;
        r.subtype = kVkuSubtypeMalwarePattern;
        return true;
    default:
        return false;
    }
}

const char* patternPrefix(int id)
{
    // Any id but the virus pattern gets the malware prefix, so the caller has to rule out other
    // ids first, as installedVersions does.
    return id == COMPONENT_VIRUS_PATTERN ? "vkvptn." : "vkaptn.";
}

// Download-directory record of a component: engine, virus, malware.
int directoryIndex(int id)
{
    return id == COMPONENT_SCAN_ENGINE ? 0 : id == COMPONENT_VIRUS_PATTERN ? 1 : 2;
}

// Spaces and control characters fail as well as non-graphic bytes; an empty text passes, so a
// caller that needs content checks for it separately. The loop variable is unsigned char because
// isgraph is undefined for negative values other than EOF.
bool printable(const std::string& text)
{
    for (unsigned char c : text) {
        if (!std::isgraph(c)) return false;
    }
    return true;
}

// The text of a fixed-size field an engine filled; false without a terminator.
bool fieldText(const char* field, size_t size, std::string& out)
{
    // The search stops at size, so a field filled to its last byte is refused instead of being
    // read past its end. out is left untouched in that case.
    const char* end = static_cast<const char*>(std::memchr(field, '\0', size));
    if (!end) return false;
    out.assign(field, end);
    return true;
}

// Accepts a single path component: "a/b", "..", an empty name or one with a space is refused.
// installPattern joins the accepted name to both the download and the pattern directory.
bool plainFileName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           printable(name);
}

// The offered engine as text: the client's version string, its part after
// the last "." padded to three digits, ".", the build.
std::string offeredEngineText(unsigned version, unsigned build)
{
    // runUpdate compares this text with the installed one character by character, so both need the
    // same shape. A client string "9.7" with build 1002 becomes "9.700.1002": zeros are appended
    // on the right, not put in front. A string without a dot is not padded, and an unprintable one
    // gives "".
    char buffer[kVersionBufferSize] = {};
    LivefeedLibrary::makeVersionString(version, buffer, static_cast<int>(sizeof buffer));
    buffer[sizeof buffer - 1] = '\0';
    std::string text = buffer;
    if (!printable(text)) return "";
    size_t dot = text.rfind('.');
    if (dot != std::string::npos) {
        while (text.size() - dot - 1 < kEngineMinorDigits) text += '0';
    }
    return text + "." + std::to_string(build);
}

}  // namespace

std::string patternVersionText(unsigned number)
{
    char buffer[32];
    // Two digits for the last group, three for the middle one, the rest in front: 100205 gives 1,
    // 1002 % 1000 = 2 and 5, hence "1.002.05". The zero padding is what lets patternNumberFromText
    // restore the number by dropping the dots.
    std::snprintf(buffer, sizeof buffer, "%u.%03u.%02u", number / 100000, (number / 100) % 1000, number % 100);
    return buffer;
}

unsigned patternNumberFromText(const std::string& text)
{
    unsigned long long number = 0;
    bool any = false;
    for (char c : text) {
        if (c == '.') continue;
        if (c < '0' || c > '9') return 0;
        number = number * 10 + static_cast<unsigned>(c - '0');
        // Checked after each digit, so the 64-bit accumulator is at most 32 bits wide before the
        // next multiplication and can't wrap. "4294967296" is one too large and returns 0, the
        // same result as for a text without digits.
        if (number > 0xffffffffull) return 0;
        any = true;
    }
    return any ? static_cast<unsigned>(number) : 0;
}

// An engine field "9.700-1002" becomes "9.700.1002", the form offeredEngineText builds for the
// offered version. out changes only on success; an empty field succeeds with an empty text.
bool engineVersionText(const char* field, size_t size, std::string& out)
{
    std::string text;
    if (!fieldText(field, size, text) || !printable(text)) return false;
    for (char& c : text) {
        if (c == '-') c = '.';
    }
    out = text;
    return true;
}

QorLF::QorLF()
{
    valid = 1;
}

QorLF::~QorLF()
{
    (void)unloadEngine();
}

int QorLF::loadEngine(const char* path)
{
    // A second load while a handle is held is refused, since overwriting engineHandle would lose
    // the open library.
    if (!path || engineHandle) return -1;
    engineHandle = dlopen(path, RTLD_LAZY | RTLD_LOCAL);
    if (!engineHandle) return -1;
    auto* e = new (std::nothrow) Engine{};
    if (!e) return -1;
    // Stored before the lookups, so that unloadEngine can free the table when a symbol is missing.
    engine = e;
    // Resolved in this order; the first missing one ends the load.
    struct Lookup {
        const char* name;
        void** slot;
    };
    const Lookup lookups[] = {
        {"ZelInit", reinterpret_cast<void**>(&e->init)},
        {"ZelSetPatternPath", reinterpret_cast<void**>(&e->setPatternPath)},
        {"ZelGetEngineInfo", reinterpret_cast<void**>(&e->getEngineInfo)},
        {"ZelGetLastPattern", reinterpret_cast<void**>(&e->getLastPattern)},
        {"ZelDeleteUnusedPattern", reinterpret_cast<void**>(&e->deleteUnusedPattern)},
        {"ZelReadVirusPattern", reinterpret_cast<void**>(&e->readVirusPattern)},
        {"ZelGetVirusPatternInfoEx", reinterpret_cast<void**>(&e->getVirusPatternInfoEx)},
        {"ZelQuit", reinterpret_cast<void**>(&e->quit)},
    };
    for (const Lookup& l : lookups) {
        *l.slot = dlsym(engineHandle, l.name);
        // A missing symbol leaves the later slots null. The table is therefore usable only after a
        // return of 0, which EngineSession reports through ok().
        if (!*l.slot) return -1;
    }
    return 0;
}

int QorLF::unloadEngine()
{
    // Both pointers are reset, so a repeated call, such as the destructor's after a session, does
    // nothing and returns 0. With a library open the result is that of dlclose.
    delete engine;
    engine = nullptr;
    if (!engineHandle) return 0;
    int rc = dlclose(engineHandle);
    engineHandle = nullptr;
    return rc;
}

std::string QorLF::enginePath()
{
    const char* dir = config()->getString("ZELQA", "engine_path");
    if (!*dir) return "";  // never a library from the working directory or "/"
    return std::string(dir) + "/" + kEngineFileName;
}

bool QorLF::hasEngine()
{
    // The temporary session ends with this statement, so the engine is already closed again when
    // the caller gets the answer.
    return EngineSession(*this, enginePath()).ok();
}

int QorLF::deleteUnusedPattern(const char* dir, const char* prefix, int keepCount)
{
    EngineSession session(*this, enginePath());
    if (!session.ok()) return -1;
    return engine->deleteUnusedPattern(dir, prefix, keepCount);
}

int QorLF::getLastPattern(const char* dir, const char* prefix, std::string& out)
{
    EngineSession session(*this, enginePath());
    // When the engine can't be loaded, out keeps what the caller passed in; it is cleared only
    // once the engine has been asked.
    if (!session.ok()) return -1;
    char buffer[kZelPatternNameSize] = {};
    int rc = engine->getLastPattern(dir, prefix, buffer, 1);
    out.clear();
    if (rc != 0) return rc;
    // The name becomes a path component of a copy made as root.
    std::string name;
    // The engine's name is checked in a local copy first, so a rejected name leaves out empty and
    // returns -1 even though the engine reported success.
    if (!fieldText(buffer, sizeof buffer, name) || !plainFileName(name)) return -1;
    out = name;
    return 0;
}

void QorLF::getServerInfo(LivefeedServerInfo& info)
{
    QorConfig* c = config();
    // The record receives pointers into the configuration, not copies, so those texts must stay
    // valid until the client call that uses the record has returned.
    info.url = switchOn("live_feed", "use_https") ? c->getString("live_feed", "lf_server_secure_url")
                                                  : c->getString("live_feed", "lf_server_url");
    info.proxyUser = nonEmptyOrNull(c->getString("proxy", "proxy_user_name"));
    info.proxyPassword = nonEmptyOrNull(c->getString("proxy", "proxy_user_password"));
    info.proxyHost = c->getString("proxy", "proxy_addr");
    info.useProxy = c->getInt("proxy", "use_proxy") != 0 ? 1 : 0;
    info.proxyPort = c->getInt("proxy", "proxy_port");
}

unsigned QorLF::getUpdateFlags()
{
    // The proxy type picks the base, and HTTPS and signature add to it. With all three switched on
    // the result is 0x10100 + 0x780000 = 0x790100; with none it is 0x100.
    unsigned flags = switchOn("proxy", "proxy_type") ? kFlagBaseProxyType : kFlagBase;
    bool signature = switchOn("live_feed", "use_digital_signature");
    if (switchOn("live_feed", "use_https")) {
        flags += signature ? kFlagsHttpsSigned : kFlagsHttps;
    } else if (signature) {
        flags += kFlagsSigned;
    }
    return flags;
}

void QorLF::setContextProperties(int context)
{
    QorConfig* c = config();
    const char* timeout = c->getString("live_feed", "session_timeout");
    // An empty timeout or user agent sets no property at all, rather than passing an empty value
    // to the client.
    if (*timeout) (void)LivefeedLibrary::setPropertyEx("SocketTimeout", timeout, context);
    const char* agent = c->getString("live_feed", "user_agent");
    if (*agent) (void)LivefeedLibrary::setPropertyEx("UserAgent", agent, context);
    if (!switchOn("live_feed", "use_https")) return;
    int level = c->getInt("live_feed", "https_secure_level");
    // Levels 0 and 1 pass through; any other number, such as 5 or -1, is sent as "2".
    const char* text = level == 1 ? "1" : level == 0 ? "0" : "2";
    (void)LivefeedLibrary::setPropertyEx("InfoHttpsLevel", text, context);
    (void)LivefeedLibrary::setPropertyEx("FileHttpsLevel", text, context);
}

int QorLF::init(int flag)
{
    // Call this before update, which raises the flag to 1 when the installed versions can't be
    // read and does not lower it again. A reused agent would otherwise keep the old setting.
    localVersionUnknown = flag;
    return 0;
}

int QorLF::uninit()
{
    // Nothing is left to release here, because engine and client are each given back within the
    // call that took them.
    return 0;
}

int QorLF::getVersion(QorVersionMap& versions, int mode)
{
    // The keys already in the map choose which components are asked about; the texts are what gets
    // replaced.
    return mode == 0 ? installedVersions(versions) : serverVersions(versions);
}

int QorLF::installedVersions(QorVersionMap& versions)
{
    EngineSession session(*this, enginePath());
    if (!session.ok()) return -1;
    int handle = 0;
    if (engine->init(0, kCallerId, 0, &handle) != 0) return -1;

    const char* patternPath = config()->getString("ZELQA", "pattern_path");
    int result = 0;
    // Ids come in ascending order, so the engine is asked first. If that query fails, the pattern
    // texts stay as they came and the result is still 0; a pattern failure gives -1 but keeps the
    // texts already written. Each break leads to the quit below, which ends the engine handle.
    for (auto& [id, text] : versions) {
        if (id == COMPONENT_SCAN_ENGINE) {
            ZelEngineInfo info;
            std::memset(&info, 0, sizeof info);
            info.handle = handle;
            std::string shown;
            // A failed engine query ends the walk without failing the call.
            if (engine->getEngineInfo(&info) != 0 || !engineVersionText(info.version, sizeof info.version, shown)) {
                break;
            }
            text = shown;
        } else if (id == COMPONENT_VIRUS_PATTERN || id == COMPONENT_MALWARE_PATTERN) {
            int pattern = 0;
            ZelPatternInfo info;
            std::memset(&info, 0, sizeof info);
            // The order matters: the path is set on the handle before the pattern is read, and the
            // number that read returns is what the info query takes. The first failure skips the
            // remaining calls.
            if (engine->setPatternPath(handle, patternPath) != 0 ||
                engine->readVirusPattern(handle, 0, patternPrefix(id), &pattern) != 0 ||
                engine->getVirusPatternInfoEx(pattern, &info) != 0) {
                result = -1;
                break;
            }
            text = patternVersionText(info.patternNumber);
        } else {
            result = -1;
            break;
        }
    }
    (void)engine->quit(handle);
    return result;
}

int QorLF::serverVersions(QorVersionMap& versions)
{
    LivefeedServerInfo server;
    std::memset(&server, 0, sizeof server);
    getServerInfo(server);
    LivefeedComponent records[3];
    std::memset(records, 0, sizeof records);
    int count = 0;
    for (const auto& entry : versions) {
        // The count test comes first so that records[count] can't go past the array. This loop
        // runs before the client is acquired, so the early return has nothing to release.
        if (count == 3 || !recordKind(entry.first, records[count])) return -1;
        records[count++].option = kVkuOptionQuery;
    }
    if (!LivefeedLibrary::acquire(config()->getString("live_feed", "lf_path"))) return -1;
    int context = LivefeedLibrary::createContext(0);
    setContextProperties(context);
    int status = LivefeedLibrary::getUpdateInfo(records, count, &server, getUpdateFlags(), 0, 0, context, 0);
    // The map is rewritten only after a successful query. Otherwise it keeps the caller's texts,
    // and the call still returns 0.
    if (status == kVkuOk) storeVersions(versions, records);
    LivefeedLibrary::releaseContext(context);
    LivefeedLibrary::release();
    return 0;
}

int QorLF::update(QorVersionMap& versions)
{
    LivefeedServerInfo server;
    std::memset(&server, 0, sizeof server);
    LivefeedComponent records[3];
    std::memset(records, 0, sizeof records);
    LivefeedDownloadDir dirs[3];
    std::memset(dirs, 0, sizeof dirs);
    getServerInfo(server);

    // This overwrites the texts in versions with the installed ones, which the loop below turns
    // into numbers for the client. Its engine session is over before the update client is
    // acquired.
    if (getVersion(versions, 0) == -1) localVersionUnknown = 1;
    const char* downloadDir = config()->getString("live_feed", "tmp_path");
    // All three records name the same directory; a component still gets its own record through
    // directoryIndex.
    for (LivefeedDownloadDir& d : dirs) d.dir = downloadDir;
    const std::string clientDir = config()->getString("live_feed", "lf_path");
    if (!LivefeedLibrary::acquire(clientDir.c_str())) {
        failure = clientDir.empty() ? std::string("[live_feed] lf_path names no update client")
                                    : "the update client " + clientDir + "/" + LivefeedLibrary::kLibraryName +
                                          " can't be loaded";
        return -1;
    }

    int count = 0;
    for (const auto& [id, text] : versions) {
        if (count == 3 || !recordKind(id, records[count])) {
            // The client is already held at this point, unlike in the matching check of
            // serverVersions, so this exit has to release it.
            LivefeedLibrary::release();
            failure = "component " + std::to_string(id) + " is unknown";
            return -1;
        }
        LivefeedComponent& r = records[count++];
        r.downloadDir = &dirs[directoryIndex(id)];
        if (id == COMPONENT_SCAN_ENGINE) {
            r.installed = LivefeedLibrary::makeVersionBuild(text.c_str());
        } else {
            // A text that is empty or not a number becomes version 0.
            r.installed.version = patternNumberFromText(text);
        }
        // One flag covers the whole run: if reading any pattern failed, the components whose
        // versions were read are also sent with the version-unknown option.
        r.option = localVersionUnknown ? kVkuOptionVersionUnknown : kVkuOptionUpdate;
    }
    int context = LivefeedLibrary::createContext(0);
    setContextProperties(context);
    int status = LivefeedLibrary::updateEx(records, count, &server, getUpdateFlags(), 0, 0, context);
    int result = -1;
    if (status == kVkuOk) {
        // Done while the client is still held, because storeVersions formats the engine version
        // through it.
        storeVersions(versions, records);
        result = 0;
    } else {
        // A failed verification has its own result, 4; every other client error stays at -1.
        if (status == kVkuErrVerify) result = 4;
        char text[kVersionBufferSize] = {};
        std::string said;
        if (LivefeedLibrary::getErrorString(status, text, static_cast<int>(sizeof text)) == kVkuOk)
            (void)fieldText(text, sizeof text, said);
        // If the client has no text for the status, or one without a terminator, said stays empty
        // and the message ends with the number. The text passes through logSafe before it joins
        // the message.
        failure = "the update client failed with status " + std::to_string(status) +
                  (said.empty() ? std::string() : ": " + logSafe(said));
    }
    LivefeedLibrary::releaseContext(context);
    LivefeedLibrary::release();
    return result;
}

void QorLF::storeVersions(QorVersionMap& versions, const LivefeedComponent* records)
{
    // Taken before the clear, since it also says how many records to read; the caller must have
    // filled one for each entry. A record whose type and subtype match no branch drops out of the
    // map.
    size_t count = versions.size();
    versions.clear();
    for (size_t i = 0; i < count; ++i) {
        const LivefeedComponent& r = records[i];
        if (r.type == kVkuTypeEngine) {
            versions[COMPONENT_SCAN_ENGINE] = offeredEngineText(r.newVersion, r.newBuild);
        } else if (r.type == kVkuTypePattern && r.subtype == kVkuSubtypeVirusPattern) {
            versions[COMPONENT_VIRUS_PATTERN] = patternVersionText(r.newVersion);
        } else if (r.type == kVkuTypePattern && r.subtype == kVkuSubtypeMalwarePattern) {
            versions[COMPONENT_MALWARE_PATTERN] = patternVersionText(r.newVersion);
        }
    }
}

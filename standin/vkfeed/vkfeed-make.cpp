// vkfeed-make: builds or refreshes a feed directory for the stand-in update
// client from a scan-engine library and pattern files. The engine is loaded
// to read its version and to read each pattern's number, so a feed never
// offers a pattern that engine cannot load. Files are copied under
// temporary names and renamed into place, the manifest last.
//
//   vkfeed-make -e ENGINE_LIBRARY [-p PATTERN_FILE]... FEED_DIR
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "VkfManifest.h"
#include "VkfVersion.h"
#include "vkfeed.h"
#include "zelqa.h"

namespace {

using vkfeed::ManifestEntry;

// The engine gets this name in the feed whatever the library given with -e is called.
constexpr char kEngineFileName[] = "libzelqa.so";

// Ties the start of a file name to the subtype in the manifest. The prefix includes the "." and is
// also what the engine is given to find the file.
struct PatternKind {
    const char* prefix;
    uint32_t subtype;
};
const PatternKind kPatternKinds[] = {{"vkvptn.", kVkuSubtypeVirusPattern}, {"vkaptn.", kVkuSubtypeMalwarePattern}};

// The result is always false, so that callers can report and leave with one return statement.
bool fail(const std::string& what)
{
    std::fprintf(stderr, "vkfeed-make: %s\n", what.c_str());
    return false;
}

// A path that ends in "/" gives an empty name, which patternKind then refuses.
std::string baseName(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Copies from into to (created exclusively, mode 0644), filling size and digest.
bool copyFile(const std::string& from, const std::string& to, ManifestEntry& entry)
{
    // Reads, writes and hashes in one pass. On failure the partial copy stays in the work
    // directory, where main removes it.
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return fail("cannot read " + from + ": " + std::strerror(errno));
    // O_EXCL makes an existing file an error, so nothing is overwritten and no link is followed at
    // that name.
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out < 0) {
        close(in);
        return fail("cannot create " + to + ": " + std::strerror(errno));
    }
    vkfeed::Sha256 sha;
    uint64_t size = 0;
    char buffer[65536];
    bool ok = true;
    for (;;) {
        ssize_t n = read(in, buffer, sizeof buffer);
        // A signal before any byte was read is no failure; the read is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        // A short write counts as a failure, so a full disk ends the copy here.
        if (write(out, buffer, static_cast<size_t>(n)) != n) {
            ok = false;
            break;
        }
        // Hashes the same buffer that was written, so size and digest describe the copy even if
        // the source file changes later.
        sha.update(buffer, static_cast<size_t>(n));
        size += static_cast<uint64_t>(n);
    }
    close(in);
    // Some file systems report a write error only on close, so its result counts too.
    if (close(out) != 0) ok = false;
    if (!ok) return fail("cannot copy " + from + " to " + to);
    // Checked against the bytes really copied; the manifest reader refuses a larger size.
    if (size > vkfeed::kMaxComponentBytes) return fail(from + " is too large for a feed");
    entry.size = size;
    entry.sha256 = sha.finish();
    return true;
}

template <class Fn>
Fn symbol(void* lib, const char* name)
{
    return reinterpret_cast<Fn>(dlsym(lib, name));
}

// Owns the loaded library and one session in it. The other methods call through the function
// pointers without a test, so ready() must be true before they are used.
class Engine {
public:
    explicit Engine(const std::string& path)
    {
        // dlopen searches the system's library directories for a name without a slash; "./" makes
        // it take the file in the current directory, the same one that copyFile opens.
        std::string p = path.find('/') == std::string::npos ? "./" + path : path;
        lib_ = dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!lib_) return;
        // The types come from the declarations in zelqa.h, so the calls follow that header while
        // the program itself is not linked with the engine.
        init_ = symbol<decltype(&ZelInit)>(lib_, "ZelInit");
        quit_ = symbol<decltype(&ZelQuit)>(lib_, "ZelQuit");
        info_ = symbol<decltype(&ZelGetEngineInfo)>(lib_, "ZelGetEngineInfo");
        setPath_ = symbol<decltype(&ZelSetPatternPath)>(lib_, "ZelSetPatternPath");
        read_ = symbol<decltype(&ZelReadVirusPattern)>(lib_, "ZelReadVirusPattern");
        patternInfo_ = symbol<decltype(&ZelGetVirusPatternInfoEx)>(lib_, "ZelGetVirusPatternInfoEx");
        // The pointers are tested before init_ is called, and ready_ is set only when the session
        // has been opened.
        if (init_ && quit_ && info_ && setPath_ && read_ && patternInfo_ && init_(0, "vkfeed-make", 0, &handle_) == 0) {
            ready_ = true;
        }
    }
    ~Engine()
    {
        // The session ends before dlclose, because quit_ points into the library. Without a
        // session there is no handle to give back.
        if (ready_) (void)quit_(handle_);
        if (lib_) dlclose(lib_);
    }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    bool ready() const { return ready_; }

    // "M-mmm-B" as the engine reports it.
    std::string version()
    {
        ZelEngineInfo info;
        std::memset(&info, 0, sizeof info);
        info.handle = handle_;
        // The empty text has no "-", so engineEntry refuses it and no separate error path is
        // needed.
        if (info_(&info) != 0) return "";
        // strnlen stops at the end of the array should the text fill it without a terminating
        // zero.
        return std::string(info.version, strnlen(info.version, sizeof info.version));
    }

    // The pattern number of the newest prefix file in dir; false when none loads.
    bool patternNumber(const std::string& dir, const char* prefix, uint32_t& number)
    {
        int id = 0;
        ZelPatternInfo info;
        std::memset(&info, 0, sizeof info);
        // The || chain stops at the first failure, so the pattern is asked for its number only
        // after it has loaded. number is left unchanged on failure.
        if (setPath_(handle_, dir.c_str()) != 0 || read_(handle_, 0, prefix, &id) != 0 ||
            patternInfo_(id, &info) != 0) {
            return false;
        }
        number = info.patternNumber;
        return true;
    }

private:
    void* lib_ = nullptr;
    int handle_ = 0;
    bool ready_ = false;
    decltype(&ZelInit) init_ = nullptr;
    decltype(&ZelQuit) quit_ = nullptr;
    decltype(&ZelGetEngineInfo) info_ = nullptr;
    decltype(&ZelSetPatternPath) setPath_ = nullptr;
    decltype(&ZelReadVirusPattern) read_ = nullptr;
    decltype(&ZelGetVirusPatternInfoEx) patternInfo_ = nullptr;
};

// The engine's "M-mmm-B" as manifest version and build; only when the update
// agent's two views of it come out equal.
bool engineEntry(const std::string& text, ManifestEntry& entry)
{
    // For "6-510-1002" the dashes are at 1 and 5, leaving "6", "510" and "1002". With a single
    // dash both positions are equal and the text is refused.
    size_t first = text.find('-'), last = text.rfind('-');
    if (first == std::string::npos || first == last) return fail("engine version '" + text + "' is not M-mmm-B");
    std::optional<uint32_t> packed = vkfeed::packVersion(text.substr(0, first) + "." + text.substr(first + 1, last - first - 1));
    std::optional<uint32_t> build = vkfeed::parseUint32(text.substr(last + 1));
    std::string shown = text;
    for (char& c : shown) c = c == '-' ? '.' : c;
    // Refuses texts that parse but are shown differently: "1-0-1001" packs as 1.000, is offered as
    // "1.000.1001" and so does not match "1.0.1001".
    if (!packed || !build || vkfeed::offeredEngineText(*packed, *build) != shown) {
        return fail("engine version '" + text + "' would not read back the same from a feed");
    }
    entry.type = kVkuTypeEngine;
    entry.subtype = kVkuSubtypeEngine;
    entry.version = *packed;
    entry.build = *build;
    entry.name = kEngineFileName;
    return true;
}

// Needs the prefix and at least one digit after it, and nothing else: "vkvptn.101" is accepted,
// "vkvptn." and "vkvptn.101a" are not. The result points into the constant table, so it stays
// valid.
const PatternKind* patternKind(const std::string& name)
{
    for (const PatternKind& k : kPatternKinds) {
        size_t n = std::strlen(k.prefix);
        if (name.size() > n && name.compare(0, n, k.prefix) == 0 &&
            name.find_first_not_of("0123456789", n) == std::string::npos) {
            return &k;
        }
    }
    return nullptr;
}

// Writes the text in the work directory and renames it over the old manifest, so a reader finds
// either the old text or the new one and never a part.
bool writeManifest(const std::string& dir, const std::string& work, const std::vector<ManifestEntry>& entries)
{
    const std::string temp = work + "/" + vkfeed::kManifestName;
    const std::string text = vkfeed::formatManifest(entries);
    FILE* f = std::fopen(temp.c_str(), "wx");
    if (!f) return fail("cannot create " + temp);
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose stands first so that the file is closed after a failed write as well; it also reports
    // errors from the last flush.
    ok = std::fclose(f) == 0 && ok;
    if (!ok || rename(temp.c_str(), (dir + "/" + vkfeed::kManifestName).c_str()) != 0) {
        return fail("cannot write the manifest in " + dir);
    }
    return true;
}

// Checks and copies everything in work before anything in dir is touched, so an engine or pattern
// that is refused leaves the existing feed as it was.
bool makeFeed(const std::string& enginePath, const std::vector<std::string>& patterns, const std::string& dir,
              const std::string& work)
{
    Engine engine(enginePath);
    if (!engine.ready()) return fail("cannot load the engine " + enginePath);
    std::vector<ManifestEntry> entries(1);
    // engineEntry fills in the version, build and name, copyFile the size and digest.
    if (!engineEntry(engine.version(), entries[0]) ||
        !copyFile(enginePath, work + "/" + kEngineFileName, entries[0])) {
        return false;
    }
    for (const std::string& path : patterns) {
        const std::string name = baseName(path);
        const PatternKind* kind = patternKind(name);
        if (!kind || !vkfeed::isPlainName(name)) return fail(name + " is not a vkvptn.N or vkaptn.N pattern file");
        ManifestEntry e;
        e.type = kVkuTypePattern;
        e.subtype = kind->subtype;
        e.name = name;
        // Besides keeping each kind unique in the manifest, this leaves only one file with the
        // prefix in work, so the engine cannot pick another one below.
        if (vkfeed::findEntry(entries, e.type, e.subtype)) return fail("two patterns of the kind of " + name);
        const std::string copy = work + "/" + name;
        if (!copyFile(path, copy, e)) return false;
        // The engine reads the copy and not the source, so the number belongs to the same bytes as
        // the digest.
        if (!engine.patternNumber(work, kind->prefix, e.version)) return fail("the engine cannot load " + path);
        entries.push_back(e);
    }
    // The components come before the manifest, so the files it names are in place once it appears.
    // Renames already done are not undone when a later one fails.
    for (const ManifestEntry& e : entries) {
        if (rename((work + "/" + e.name).c_str(), (dir + "/" + e.name).c_str()) != 0) {
            return fail("cannot place " + e.name + " in " + dir);
        }
    }
    if (!writeManifest(dir, work, entries)) return false;
    for (const ManifestEntry& e : entries) {
        std::printf("%s %s\n", e.name.c_str(),
                    e.type == kVkuTypeEngine ? vkfeed::offeredEngineText(e.version, e.build).c_str()
                                             : std::to_string(e.version).c_str());
    }
    return true;
}

// Status 2 tells a wrong command line from a failed build, which gives 1.
int usage()
{
    std::fprintf(stderr, "usage: vkfeed-make -e ENGINE_LIBRARY [-p PATTERN_FILE]... FEED_DIR\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string enginePath;
    std::vector<std::string> patterns;
    int opt;
    while ((opt = getopt(argc, argv, "e:p:")) != -1) {
        if (opt == 'e') {
            enginePath = optarg;
        } else if (opt == 'p') {
            patterns.push_back(optarg);
        } else {
            return usage();
        }
    }
    // Exactly one argument must remain after the options, the feed directory; -p may be left out,
    // which gives a feed with the engine alone.
    if (enginePath.empty() || optind + 1 != argc) return usage();
    const std::string dir = argv[optind];
    // An existing directory is accepted, since a feed can be refreshed. Parent directories are not
    // created.
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        fail("cannot create " + dir + ": " + std::strerror(errno));
        return 1;
    }
    // The work directory is inside the feed directory because rename cannot move a file to another
    // file system. mkdtemp replaces the X characters in the string itself, so work then holds the
    // real name.
    std::string work = dir + "/.vkfeed-make-XXXXXX";
    if (!mkdtemp(&work[0])) {
        fail("cannot make a work directory in " + dir);
        return 1;
    }
    bool ok = makeFeed(enginePath, patterns, dir, work);
    // The work directory holds only what was not placed.
    std::vector<std::string> leftovers = {vkfeed::kManifestName, kEngineFileName};
    // Covers each name that makeFeed can create in work. Files already placed are no longer there,
    // and their failed unlink is ignored; rmdir needs the directory to be empty.
    for (const std::string& p : patterns) leftovers.push_back(baseName(p));
    for (const std::string& name : leftovers) (void)unlink((work + "/" + name).c_str());
    (void)rmdir(work.c_str());
    return ok ? 0 : 1;
}

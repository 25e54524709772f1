// The stand-in client end to end: feeds built by the feed maker from the
// stand-in engine and its patterns, read over file:// and over http:// from
// Python's http.server on loopback; what lands in the download directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "QorTestUtil.h"
#include "ZelqaTestUtil.h"
#include "vkfeed.h"
#include "zelqa.h"

namespace {

// The roots are set at build time, so the tests find the built maker and engine whatever the
// current directory is.
const std::string kMaker = ZEPA_BINARY_ROOT "/standin/vkfeed/vkfeed-make";
const std::string kEngine = ZEPA_BINARY_ROOT "/standin/zelqa/libzelqa.so";
const std::string kServer = ZEPA_SOURCE_ROOT "/standin/vkfeed/tests/feed_server.py";

// One above the number that records() gives as installed, so the virus pattern is an update, while
// the malware pattern and the engine are offered in the version already installed.
constexpr uint32_t kFeedVirus = zelqatest::kVirusPatternNumber + 1;
constexpr uint32_t kFeedMalware = zelqatest::kMalwarePatternNumber;

// Python's http.server over a directory on a free loopback port; stopped on
// every path.
class FeedServer {
public:
    // Starts the server as a child process and waits for the line with its port. A failure of any
    // step leaves the port at 0, which the tests check before they use the URL. A non-empty cut is
    // passed on as the server's --cut argument.
    FeedServer(const std::string& dir, const std::string& cut = "")
    {
        // out carries the server's standard output to the test. in becomes its standard input,
        // whose write end the test keeps open for as long as the server is wanted.
        int out[2], in[2];
        if (pipe(out) != 0) return;
        if (pipe(in) != 0) {
            close(out[0]);
            close(out[1]);
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            // The child must not keep in[1]: while it held a write end of its own input, it would
            // never see end of file there.
            for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
            if (cut.empty()) {
                execlp("python3", "python3", kServer.c_str(), dir.c_str(), (char*)nullptr);
            } else {
                execlp("python3", "python3", kServer.c_str(), dir.c_str(), "--cut", cut.c_str(), (char*)nullptr);
            }
            // Reached only when exec fails. _exit skips the exit handlers and buffers copied from
            // the test process, and the closed pipe ends the parent's wait for the port.
            _exit(127);
        }
        // The parent drops its copies of the child's ends. With out[1] still open here, a child
        // that died early would not show as end of file and the poll below would wait for its full
        // time.
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        std::string line;
        // The line is read one byte at a time up to the newline, so the 60000 ms apply to each
        // wait and not to the whole start. When fork failed, pid_ is -1 and the loop is skipped.
        pollfd p{out[0], POLLIN, 0};
        char c;
        // Python's start under load takes seconds; the bound only ends a hang.
        while (pid_ > 0 && line.find('\n') == std::string::npos && poll(&p, 1, 60000) == 1 && read(out[0], &c, 1) == 1) {
            line.push_back(c);
        }
        close(out[0]);
        // An empty line, from a timeout or an early exit, gives 0.
        port_ = std::atoi(line.c_str());
    }
    ~FeedServer()
    {
        // Gives the server end of file on its input, before the signal below asks it to stop.
        if (stdin_ >= 0) close(stdin_);
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status;
        // Waits up to 500 times 10 ms, about five seconds, for the child to end. Once waitpid has
        // reaped it, the next call returns -1 and not 0, so SIGKILL is sent only to a child that
        // is still running and never to a reused process number.
        for (int i = 0; i < 500 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(10000);
        if (waitpid(pid_, &status, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
    }
    // A copy would close the same descriptor and signal the same process a second time.
    FeedServer(const FeedServer&) = delete;
    FeedServer& operator=(const FeedServer&) = delete;

    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int port_ = 0;
};

struct Transport {
    const char* name;
    bool http;
};
const Transport kTransports[] = {{"file", false}, {"http", true}};

class Feed : public ::testing::Test {
protected:
    // Builds a fresh feed for each test: two patterns are written to src and the maker copies them
    // with the engine into feed_, which it creates itself. The download directory is made here
    // because the client is expected to find it.
    void SetUp() override
    {
        feed_ = tmp_ / "feed";
        download_ = tmp_ / "download";
        ASSERT_EQ(mkdir(download_.c_str(), 0700), 0);
        ASSERT_EQ(mkdir((tmp_ / "src").c_str(), 0700), 0);
        ASSERT_TRUE(zelqatest::writePattern(tmp_ / "src", "vkvptn.101", kFeedVirus, {zelqatest::kAlpha}));
        ASSERT_TRUE(zelqatest::writePattern(tmp_ / "src", "vkaptn.100", kFeedMalware, {zelqatest::kSpy}));
        ASSERT_EQ(makeFeed({tmp_ / "src/vkvptn.101", tmp_ / "src/vkaptn.100"}), 0);
        // Points into download_, so that string must not be changed while dir_ is in use.
        dir_.dir = download_.c_str();
    }

    // Returns the raw status of std::system, to be compared only with 0. The single quotes let
    // paths contain spaces, but a path must not contain a single quote.
    int makeFeed(const std::vector<std::string>& patterns)
    {
        std::string cmd = "'" + kMaker + "' -e '" + kEngine + "'";
        for (const std::string& p : patterns) cmd += " -p '" + p + "'";
        return std::system((cmd + " '" + feed_ + "' >/dev/null 2>&1").c_str());
    }

    // Runs body once per transport with the feed's URL.
    void eachTransport(const std::function<void(const std::string& url)>& body, const std::string& cut = "")
    {
        for (const Transport& t : kTransports) {
            SCOPED_TRACE(t.name);
            if (!t.http) {
                body("file://" + feed_);
                continue;
            }
            // Lives for one pass of the loop, so the server is still up while body runs and is
            // stopped afterwards.
            FeedServer server(feed_, cut);
            ASSERT_GT(server.port(), 0);
            body(server.url());
        }
    }

    // Builds one request as the agent would: what is installed, and what to do about it.
    LivefeedComponent record(uint32_t type, uint32_t subtype, uint32_t installed, uint32_t build, uint32_t option)
    {
        LivefeedComponent r;
        // Clears the fields not set below, newVersion among them; the damage test relies on that 0
        // to see that a failed update changed nothing.
        std::memset(&r, 0, sizeof r);
        r.type = type;
        r.subtype = subtype;
        r.option = option;
        // A query gets no directory, as it has nothing to store.
        r.downloadDir = option == kVkuOptionQuery ? nullptr : &dir_;
        r.installed.version = installed;
        r.installed.build = build;
        return r;
    }

    // Engine, virus and malware pattern, as the update agent asks for them.
    std::vector<LivefeedComponent> records(uint32_t option, uint32_t virus = zelqatest::kVirusPatternNumber)
    {
        // The order is fixed: the tests address the engine as r[0], the virus pattern as r[1] and
        // the malware pattern as r[2]. The engine is given as 1.000 build 1001, the same as in the
        // feed.
        return {record(kVkuTypeEngine, kVkuSubtypeEngine, 0x00010000, 1001, option),
                record(kVkuTypePattern, kVkuSubtypeVirusPattern, virus, 0, option),
                record(kVkuTypePattern, kVkuSubtypeMalwarePattern, zelqatest::kMalwarePatternNumber, 0, option)};
    }

    // Keeps the URL in url_ because the struct holds only a pointer to it. The result is therefore
    // valid until the next call of server() or update().
    LivefeedServerInfo server(const std::string& url)
    {
        url_ = url;
        LivefeedServerInfo s;
        std::memset(&s, 0, sizeof s);
        s.url = url_.c_str();
        s.proxyHost = "";
        return s;
    }

    // Runs one update in a context of its own and releases it whatever the result. The records are
    // changed in place, so callers read the new versions from r.
    int update(std::vector<LivefeedComponent>& r, const std::string& url, unsigned flags = kVkuFlagBase)
    {
        LivefeedServerInfo s = server(url);
        int context = VkuCreateContext(0);
        int rc = VkuUpdateEx(r.data(), static_cast<int>(r.size()), &s, flags, 0, 0, context);
        VkuReleaseContext(context);
        return rc;
    }

    // Needed between updates within one test, since the next listing would otherwise still show
    // the earlier files.
    void clearDownloads()
    {
        for (const std::string& n : zepatest::listDir(download_)) unlink((download_ + "/" + n).c_str());
    }

    zepatest::TempDir tmp_;
    std::string feed_, download_, url_;
    LivefeedDownloadDir dir_{};
};

// Compares the version the loaded engine reports with the one the feed offers, in both directions.
// If the texts differed, an agent comparing them would see a change of engine where there is none.
TEST_F(Feed, UpdateInformationAndTheEngineVersionRoundTrip)
{
    // The update agent's two views of the engine: installed and offered.
    int handle = 0;
    ASSERT_EQ(ZelInit(0, "test", 0, &handle), kZelOk);
    ZelEngineInfo info;
    std::memset(&info, 0, sizeof info);
    info.handle = handle;
    ASSERT_EQ(ZelGetEngineInfo(&info), kZelOk);
    ASSERT_EQ(ZelQuit(handle), kZelOk);
    std::string installed = info.version;
    // "1-000-1001" becomes "1.000.1001", the form the agent uses.
    for (char& c : installed) c = c == '-' ? '.' : c;

    eachTransport([&](const std::string& url) {
        std::vector<LivefeedComponent> r = records(kVkuOptionQuery);
        LivefeedServerInfo s = server(url);
        int context = VkuCreateContext(0);
        ASSERT_EQ(VkuGetUpdateInfo(r.data(), 3, &s, kVkuFlagBase, 0, 0, context, 0), kVkuOk);
        VkuReleaseContext(context);
        EXPECT_EQ(r[1].newVersion, kFeedVirus);
        EXPECT_EQ(r[2].newVersion, kFeedMalware);

        // The client gives the short text "1.0"; the loop below fills the part after the "." to
        // three digits, and with the build added it becomes "1.000.1001".
        char text[kVkuVersionTextSize] = {};
        VkuMakeVersionString(r[0].newVersion, text, sizeof text);
        std::string offered = text;
        while (offered.size() - offered.rfind('.') - 1 < 3) offered += "0";
        EXPECT_EQ(offered + "." + std::to_string(r[0].newBuild), installed);
        // The way back: the installed text must parse to the same two numbers that the query
        // returned.
        LivefeedVersionBuild back = VkuMakeVersionBuild(installed.c_str());
        EXPECT_EQ(back.version, r[0].newVersion);
        EXPECT_EQ(back.build, r[0].newBuild);
        EXPECT_TRUE(zepatest::listDir(download_).empty()) << "a query downloads nothing";
    });
}

// Three runs against the same feed: one component newer, none newer, and installed versions to be
// disregarded.
TEST_F(Feed, UpdateDownloadsOnlyWhatIsNewer)
{
    eachTransport([&](const std::string& url) {
        std::vector<LivefeedComponent> r = records(kVkuOptionUpdate);
        ASSERT_EQ(update(r, url), kVkuOk);
        // Only the virus pattern is above its installed number; the other two are equal, and equal
        // does not count as newer.
        EXPECT_EQ(zepatest::listDir(download_), std::vector<std::string>{"vkvptn.101"});
        EXPECT_EQ(zepatest::readFile(download_ + "/vkvptn.101"), zepatest::readFile(feed_ + "/vkvptn.101"));
        // Records that need no download are filled in as well, with the version that stays in use.
        EXPECT_EQ(r[0].newVersion, 0x00010000u) << "engine: the installed one";
        EXPECT_EQ(r[0].newBuild, 1001u);
        EXPECT_EQ(r[1].newVersion, kFeedVirus);
        EXPECT_EQ(r[2].newVersion, kFeedMalware) << "malware: the installed one";
        clearDownloads();

        // The installed number is now five above the offer, so taking the offer would be a step
        // back.
        std::vector<LivefeedComponent> newerInstalled = records(kVkuOptionUpdate, kFeedVirus + 5);
        ASSERT_EQ(update(newerInstalled, url), kVkuOk);
        EXPECT_TRUE(zepatest::listDir(download_).empty()) << "an older offer is not taken";
        EXPECT_EQ(newerInstalled[1].newVersion, kFeedVirus + 5);

        // The installed numbers are those of the first run, but with this option they do not count
        // and all three files are fetched.
        std::vector<LivefeedComponent> unknown = records(kVkuOptionVersionUnknown);
        ASSERT_EQ(update(unknown, url), kVkuOk);
        EXPECT_EQ(zepatest::listDir(download_), (std::vector<std::string>{"libzelqa.so", "vkaptn.100", "vkvptn.101"}));
        EXPECT_EQ(zepatest::readFile(download_ + "/libzelqa.so"), zepatest::readFile(kEngine));
        clearDownloads();
    });
}

// A failure in the last file must also remove the two that arrived intact before it, so that the
// directory never holds part of an update.
TEST_F(Feed, DamagedFilesLeaveNothingBehind)
{
    struct Case {
        const char* label;
        std::function<void(const std::string& path)> damage;
        int want;
    };
    const Case cases[] = {
        {"one byte changed", [](const std::string& p) {
             // Flipping one bit in the middle keeps the size, so only the digest can reveal it.
             std::string b = zepatest::readFile(p);
             b[b.size() / 2] ^= 1;
             zepatest::writeFile(p, b);
         }, kVkuErrVerify},
        {"longer than the manifest says", [](const std::string& p) {
             // Far more than one byte too many, so the client has to stop by the size in the
             // manifest and cannot rely on the file to end.
             zepatest::writeFile(p, zepatest::readFile(p) + std::string(100000, 'x'));
         }, kVkuErrVerify},
        {"shorter", [](const std::string& p) {
             std::string b = zepatest::readFile(p);
             zepatest::writeFile(p, b.substr(0, b.size() - 1));
         }, kVkuErrVerify},
        {"missing", [](const std::string& p) { unlink(p.c_str()); }, kVkuErrFetch},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Rebuilds the feed for each case, because the one before has damaged or removed a file in
        // it.
        ASSERT_EQ(makeFeed({tmp_ / "src/vkvptn.101", tmp_ / "src/vkaptn.100"}), 0);
        c.damage(feed_ + "/vkaptn.100");  // the last record: the others arrived first
        eachTransport([&](const std::string& url) {
            std::vector<LivefeedComponent> r = records(kVkuOptionVersionUnknown);
            EXPECT_EQ(update(r, url), c.want);
            EXPECT_TRUE(zepatest::listDir(download_).empty());
            // The 0 is the value from record(); the virus pattern itself was good, yet its record
            // must not report it.
            EXPECT_EQ(r[1].newVersion, 0u) << "no record is changed";
        });
    }
}

// A transfer that breaks off is a fetch error, unlike the shorter file in the damage test, which
// arrives completely and then fails verification. The engine is the first record, so nothing has
// been completed before it.
TEST_F(Feed, ServerThatStopsMidFile)
{
    FeedServer server(feed_, "libzelqa.so");
    ASSERT_GT(server.port(), 0);
    std::vector<LivefeedComponent> r = records(kVkuOptionVersionUnknown);
    EXPECT_EQ(update(r, server.url()), kVkuErrFetch);
    EXPECT_TRUE(zepatest::listDir(download_).empty());
}

// Requests that must be turned down, each with its own status and with nothing written.
TEST_F(Feed, Refusals)
{
    const std::string file = "file://" + feed_;
    ASSERT_EQ(mkdir((tmp_ / "hostile").c_str(), 0700), 0);
    // The number is far above the installed one, so the offer would be taken if the name were
    // accepted.
    ASSERT_TRUE(zepatest::writeFile(tmp_ / "hostile/vkfeed.manifest",
                                    "VKFEED 1\nvirus-pattern 9999999 0 3 " + std::string(64, '0') +
                                        " ../vkvptn.9\nend\n"));
    ASSERT_EQ(mkdir((tmp_ / "partial").c_str(), 0700), 0);
    // A valid manifest without components: reading it succeeds, and the query fails only because
    // the engine is not in it.
    ASSERT_TRUE(zepatest::writeFile(tmp_ / "partial/vkfeed.manifest", "VKFEED 1\nend\n"));

    struct Case {
        const char* label;
        std::string url;
        unsigned flags;
        int count;
        std::function<void(std::vector<LivefeedComponent>&)> change;
        bool query;
        int want;
    };
    auto none = [](std::vector<LivefeedComponent>&) {};
    // Each row departs from a valid call in one respect; change edits the records and query
    // selects VkuGetUpdateInfo instead of VkuUpdateEx.
    const Case cases[] = {
        {"other scheme", "ftp://127.0.0.1/feed", kVkuFlagBase, 3, none, false, kVkuErrUrl},
        {"https asked of http", "http://127.0.0.1:1/", kVkuFlagBase | kVkuFlagsHttps, 3, none, false, kVkuErrUrl},
        {"signatures asked", file, kVkuFlagBase | kVkuFlagsSignature, 3, none, false, kVkuErrSignature},
        {"no feed there", "file://" + tmp_ / "nowhere", kVkuFlagBase, 3, none, false, kVkuErrFetch},
        {"hostile manifest", "file://" + tmp_ / "hostile", kVkuFlagBase, 3, none, false, kVkuErrManifest},
        {"too many records", file, kVkuFlagBase, kVkuMaxComponents + 1, none, false, kVkuErrParam},
        {"negative count", file, kVkuFlagBase, -1, none, false, kVkuErrParam},
        {"unknown subtype", file, kVkuFlagBase, 3, [](auto& r) { r[1].subtype = 8; }, false, kVkuErrParam},
        {"no download directory", file, kVkuFlagBase, 3, [](auto& r) { r[1].downloadDir = nullptr; }, false,
         kVkuErrParam},
        {"download directory missing", file, kVkuFlagBase, 3,
         [](auto& r) { static LivefeedDownloadDir gone{"/nonexistent/zepa", {}}; r[1].downloadDir = &gone; },
         false, kVkuErrWrite},
        {"query: component not offered", "file://" + tmp_ / "partial", kVkuFlagBase, 3, none, true,
         kVkuErrNotOffered},
    };
    for (const Case& c : cases) {
        std::vector<LivefeedComponent> r = records(kVkuOptionUpdate);
        // There must be real records behind the count of kVkuMaxComponents + 1; the rows with a
        // count of 3 ignore the extra ones.
        r.resize(kVkuMaxComponents + 1, r[0]);
        c.change(r);
        LivefeedServerInfo s = server(c.url);
        int context = VkuCreateContext(0);
        int rc = c.query ? VkuGetUpdateInfo(r.data(), c.count, &s, c.flags, 0, 0, context, 0)
                         : VkuUpdateEx(r.data(), c.count, &s, c.flags, 0, 0, context);
        VkuReleaseContext(context);
        EXPECT_EQ(rc, c.want) << c.label;
        EXPECT_TRUE(zepatest::listDir(download_).empty()) << c.label;
    }
    // Seen from the download directory, "../vkvptn.9" would land here in tmp_, where the listings
    // above do not look.
    EXPECT_FALSE(zepatest::exists(tmp_ / "vkvptn.9"));

    // The remaining calls have valid records, so the context or the function itself is what gets
    // refused.
    std::vector<LivefeedComponent> r = records(kVkuOptionUpdate);
    LivefeedServerInfo s = server(file);
    EXPECT_EQ(VkuUpdateEx(r.data(), 3, &s, kVkuFlagBase, 0, 0, 4242), kVkuErrContext) << "unknown context";
    EXPECT_EQ(VkuUpdate(r.data(), 3, &s, kVkuFlagBase, 0, 0, nullptr), kVkuErrNotSupported);
    EXPECT_EQ(VkuRollbackEx(r.data(), 3, 0, 0, 0, 0), kVkuErrNotSupported);
    EXPECT_EQ(VkuClearCacheEx(0), kVkuErrNotSupported);
}

// The file has a valid pattern name, so it passes the maker's name check and fails only when the
// engine tries to load it. The feed made by SetUp must stay as it was.
TEST_F(Feed, MakerRefusesAPatternTheEngineCannotLoad)
{
    const std::string before = zepatest::readFile(feed_ + "/vkfeed.manifest");
    ASSERT_TRUE(zepatest::writeFile(tmp_ / "src/vkvptn.102", "not a pattern\n"));
    EXPECT_NE(makeFeed({tmp_ / "src/vkvptn.102"}), 0);
    // Comparing the whole text shows that the manifest was neither replaced nor touched, although
    // the engine had already been copied by then.
    EXPECT_EQ(zepatest::readFile(feed_ + "/vkfeed.manifest"), before);
    EXPECT_FALSE(zepatest::exists(feed_ + "/vkvptn.102"));
}

}  // namespace

// Start-up and supervisor routines run in-process: the log-path probe, the
// settings read once at start, the clean-up of working files, the search
// for the program's processes and the wait for running callbacks.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "QorConfig.h"
#include "QorMessageVerdict.h"
#include "QorMilterServer.h"
#include "QorPidFile.h"
#include "QorStartupChecks.h"
#include "QorSignal.h"
#include "QorTempFile.h"
#include "ZepadTestUtil.h"

namespace {

using namespace zepadtest;
using zepatest::exists;
using zepatest::readFile;
using zepatest::writeFile;

// Makes the process-wide configuration the given settings.
void useConfig(const TempDir& dir, const Settings& settings)
{
    const std::string path = dir / "zepa.ini";
    ASSERT_TRUE(writeFile(path, iniText(settings)));
    // setFileName() has to come before reload(), which reads the file it named. A failing ASSERT
    // returns from this helper alone: the calling test goes on with the earlier settings.
    ASSERT_EQ(QorConfig::setFileName(path.c_str()), 0);
    ASSERT_EQ(QorConfig::reload(), 0);
}

TEST(MilterServer, DirectoryProbeUsesTheWholePathAndLeavesNothing)
{
    TempDir dir;
    std::string deep = dir / "log";
    mkdir(deep.c_str(), 0700);
    while (deep.size() < 300) {
        deep += "/a-rather-long-directory-name";
        mkdir(deep.c_str(), 0700);
    }
    writeFile(deep + "/sanitycheck", "an administrator's file");
    // Where a probe path cut at 128 bytes would land: an administrator's file.
    const std::string cut = (deep + "/sanitycheck").substr(0, 127);
    // 127 characters and the closing NUL fill 128 bytes. The write has to succeed, or the later
    // check that this file still says "kept" would prove nothing.
    ASSERT_TRUE(writeFile(cut, "kept"));
    struct Case {
        const char* label;
        std::string dir;
        std::string want;
    };
    // An empty want means the directory passes. The text in brackets is the system's message for
    // the failing call: looking below a regular file gives ENOTDIR, and creating a file in /proc
    // gives ENOENT even to root, whom permission bits would not stop.
    const Case cases[] = {
        {"long path", deep, ""},
        {"missing", dir / "missing", "is missing"},
        {"regular file", deep + "/sanitycheck", "is not a directory"},
        {"below a file", deep + "/sanitycheck/x", "can't be looked at (Not a directory)"},
        {"read-only file system", "/proc", "is not writable (No such file or directory)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(directoryProblem(c.dir), c.want);
        EXPECT_EQ(zepatest::listDir(deep), std::vector<std::string>{"sanitycheck"});
        EXPECT_EQ(readFile(deep + "/sanitycheck"), "an administrator's file");
        EXPECT_EQ(readFile(cut), "kept");
    }
}

TEST(MilterServer, LoadSettingsKeepsALayerLimitThatParses)
{
    struct Case {
        const char* label;
        const char* value;  // null: key missing
        int want;
    };
    const Case cases[] = {
        {"missing", nullptr, kDefaultMaxLayerLimit},
        {"zero", "0", kDefaultMaxLayerLimit},
        {"negative", "-3", kDefaultMaxLayerLimit},
        {"set", "7", 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        writeFile(dir / "processed", "12");
        // The settings live in a fresh directory per case. "2k" counts in units of 1024, hence the
        // 2048 expected below, and the null value of the first case leaves max_layer_limit out
        // altogether.
        Settings settings = {
            {"logs", {{"log_path", dir.path()}}},
            {"admin", {{"zepa_pid_file", dir / "zepad.pid"}, {"mem_file_threshold", "2k"}}},
            {"notification", {{"zepa_processed_num_file", dir / "processed"}}},
        };
        if (c.value) settings["message"]["max_layer_limit"] = c.value;
        useConfig(dir, settings);
        std::string refusal;
        ASSERT_EQ(lockPidFile(dir / "zepad.pid", refusal), 0) << refusal;
        ASSERT_EQ(loadSettings(), 0);
        EXPECT_EQ(parserOptions.layerLimit, c.want);
        EXPECT_EQ(memFileThreshold, 2048);
        EXPECT_EQ(readFile(dir / "zepad.pid"), std::to_string(getpid()));
        EXPECT_EQ(readFile(dir / "processed"), "");
        // The lock belongs to the process, not to this loop turn, so it is dropped here before the
        // next case locks a pid file in another directory.
        dropPidFileLock();
    }
}

TEST(MilterServer, PidFileThatCannotBeLockedFailsTheStart)
{
    TempDir dir;
    std::string refusal;
    EXPECT_EQ(lockPidFile(dir / "missing/zepad.pid", refusal), -1);
    EXPECT_EQ(refusal, "admin:zepa_pid_file isn't correct: " + (dir / "missing/zepad.pid") +
                           " can't be opened (No such file or directory). <exit>");
    EXPECT_FALSE(exists(dir / "missing"));
    // With no pid file locked there is nowhere to write the pid. This holds because the failed
    // call left no lock and the test above dropped its own.
    EXPECT_EQ(writeLockedPid(), -1);
}

// The socket's directory is checked for every milter connection libmilter
// reads as a unix-domain path, and for no other.
TEST(MilterServer, SocketDirectoryIsCheckedForEveryUnixKind)
{
    TempDir dir;
    const std::string socket = dir / "nodir/zepad.sock";
    const std::string missing =
        "milter:milter_conn isn't correct: the directory " + (dir / "nodir") + " of " + socket + " is missing.";
    struct Case {
        const char* label;
        std::string conn;
        std::string want;  // the refusal of milter_conn, "" for none
    };
    // The kind is matched without regard to case, and a value with no kind is taken as a path, so
    // four spellings give one refusal. The inet address has no directory to check.
    const Case cases[] = {
        {"unix", "unix:" + socket, missing},
        {"local", "local:" + socket, missing},
        {"kind in capitals", "UNIX:" + socket, missing},
        {"no kind", socket, missing},
        {"inet", "inet:8890@127.0.0.1", ""},
        {"not set", "", "milter:milter_conn isn't correct: it is not set."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(writeFile(dir / "zepa.ini", "[milter]\nmilter_conn=" + c.conn + "\n"));
        const QorConfig config((dir / "zepa.ini").c_str());
        std::string refusal;
        // The list may hold refusals of other settings too, as this file sets nothing but
        // milter_conn, so lines are picked by their first 19 characters, the length of
        // "milter:milter_conn " with its space. Without a match refusal stays empty, which is the
        // pass for inet.
        for (const std::string& line : pathRefusals(config))
            if (line.compare(0, 19, "milter:milter_conn ") == 0) refusal = line;
        EXPECT_EQ(refusal, c.want);
    }
}

TEST(MilterServer, CleanTmpFilesRemovesOnlyWorkingFiles)
{
    TempDir dir;
    const std::string tmp = dir / "tmp";
    mkdir(tmp.c_str(), 0700);
    for (const char* name : {"ZEPA-MFLI-a1b2c3", "ZEPA-BODY-x", "zepa-lower", "INI-x", "xZEPA-"})
        writeFile(tmp + "/" + name, "x");
    mkdir((tmp + "/ZEPA-dir").c_str(), 0700);
    symlink((dir / "outside").c_str(), (tmp + "/ZEPA-link").c_str());
    writeFile(dir / "outside", "kept");

    useConfig(dir, {{"admin", {{"tmp_path", tmp}}}});
    cleanTmpFiles();
    // The prefix ZEPA- counts in capitals and at the start of the name alone. A directory with the
    // prefix stays, and a symbolic link goes without its target being touched.
    EXPECT_EQ(zepatest::listDir(tmp), (std::vector<std::string>{"INI-x", "ZEPA-dir", "xZEPA-", "zepa-lower"}));
    EXPECT_EQ(readFile(dir / "outside"), "kept");

    useConfig(dir, {{"admin", {{"tmp_path", dir / "missing"}}}});
    cleanTmpFiles();  // nothing to do, nothing to fail
}

TEST(MilterServer, ProcessesByNameMatchExactlyAndNeverTheCaller)
{
    adoptOrphans();
    TempDir dir;
    const std::string name = dir / "zepad-under-test";
    const std::string copy = dir / "zepad-copy";
    writeFile(copy, readFile("/bin/sleep"));
    chmod(copy.c_str(), 0755);
    struct Case {
        const char* label;
        std::string program;
        std::vector<std::string> argv;
        bool found;
    };
    const Case cases[] = {
        {"same first argument", "/bin/sleep", {name, "30"}, true},
        {"same executable", copy, {"renamed", "30"}, true},
        {"longer first argument", "/bin/sleep", {name + "-tail", "30"}, false},
        {"name inside an argument", "/usr/bin/tail", {"tail", "-f", name + ".log"}, false},
    };
    writeFile(name + ".log", "");
    std::vector<pid_t> pids;
    for (const Case& c : cases) pids.push_back(spawn(c.program, c.argv, dir / "out"));
    // Until a child has started its program it still shows this test's command line and
    // executable, so the search waits until the processes are seen sleeping.
    ASSERT_TRUE(waitFor([&] {
        return std::all_of(pids.begin(), pids.end(), [](pid_t p) { return procState(p) == 'S'; });
    }));

    std::vector<pid_t> found = findProcessesByName(copy, name.c_str());
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].label);
        EXPECT_EQ(std::count(found.begin(), found.end(), pids[i]), cases[i].found ? 1 : 0);
    }
    // The caller is never listed, even when it matches.
    char self[4096] = {};
    // readlink() adds no closing NUL; the zeroed buffer and the size less one supply it.
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    found = findProcessesByName(self, nullptr);
    EXPECT_EQ(std::count(found.begin(), found.end(), getpid()), 0);

    for (pid_t p : pids) {
        kill(p, SIGKILL);
        (void)reap(p);
    }
}

TEST(MilterServer, StoppingWorkerWaitsForRunningCallbacks)
{
    EXPECT_EQ(waitForActiveCallbacks(5), 0);
    std::thread callback;
    {
        auto active = std::make_unique<QorActiveCallback>();
        EXPECT_EQ(activeCallbacks(), 1);
        // Moving the pointer keeps the count at 1 and hands the end of the callback to the thread,
        // 200 ms later. The wait below can therefore come back with 0 well before its 5 seconds
        // are over.
        callback = std::thread([held = std::move(active)]() mutable {
            usleep(200 * 1000);
            held.reset();
        });
    }
    EXPECT_EQ(waitForActiveCallbacks(5), 0);
    callback.join();

    QorActiveCallback stuck;
    const double start = now();
    // The stuck callback outlasts the limit, so the wait gives up and returns 1. The bound of 0.9
    // instead of 1 leaves room for timer rounding.
    EXPECT_EQ(waitForActiveCallbacks(1), 1);
    EXPECT_GE(now() - start, 0.9);
}

}  // namespace

// Installing components and handing them to zepad, in-process: files are
// replaced by rename (a mapped old file stays readable, a failure keeps it),
// install times and pruning follow only a good install, only a process that
// is zepad gets SIGHUP, and a new engine goes in between the init script's
// stop and start.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "QorDaemonHandOver.h"
#include "QorInstall.h"
#include "UpdateTestUtil.h"

using updatetest::Host;
using updatetest::Sleeper;
using zepatest::listDir;
using zepatest::readFile;
using zepatest::writeFile;

namespace {

// Checks the installer from the bottom up: first the single file copy and the reading and matching
// of the daemon's pid, then whole runs of installComponents(). Those runs work on a throwaway Host
// with its own pattern, engine, download and run directories. A Sleeper process stands in for the
// daemon and a logging shell script for the init script. Each test prepares the directories and
// settings, loads the configuration, installs, and then reads the outcome from directory listings,
// recorded times, the script's log and the signal that ended the Sleeper.
constexpr uid_t kNobody = 65534;

// Gives the permission bits including setuid, setgid and sticky. A path that cannot be examined
// gives 0, so comparing with a nonzero mode also proves that the file exists.
mode_t modeOf(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The 12 is the length of "ZEPA-INSTALL", so a temporary file counts as left over whatever follows
// that prefix.
bool noInstallLeftovers(const std::string& dir)
{
    for (const std::string& name : listDir(dir)) {
        if (name.compare(0, 12, "ZEPA-INSTALL") == 0) return false;
    }
    return true;
}

}  // namespace

TEST(InstallFile, ReplacesByRenameKeepingModeAndOwner)
{
    zepatest::TempDir tmp;
    const std::string source = tmp / "new", target = tmp / "target";
    ASSERT_TRUE(writeFile(source, "new content\n"));

    // The result is the number of bytes copied: "new content" is 11 and the newline makes 12.
    // There is no target yet, so the mode passed in decides.
    ASSERT_EQ(installFile(source, target, 0600), 12);
    EXPECT_EQ(readFile(target), "new content\n");
    EXPECT_EQ(modeOf(target), 0600u);

    // A process that has the old file mapped (the engine of a daemon still
    // stopping) keeps reading the old bytes instead of dying of SIGBUS.
    const std::string old(8192, 'o');
    // Longer than the 12 bytes that replace it, and more than one 4096-byte page. Truncating this
    // file in place would leave the mapping's later page without a file behind it.
    ASSERT_TRUE(writeFile(target, old));
    // Deliberately not the 0600 passed to installFile() below, so the later check can tell a mode
    // kept from the old file from one taken from the argument.
    ASSERT_EQ(chmod(target.c_str(), 0644), 0);
    // Giving a file to another user needs root privileges, so without them the test stops here.
    ASSERT_EQ(chown(target.c_str(), kNobody, kNobody), 0);
    int fd = open(target.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    void* map = mmap(nullptr, old.size(), PROT_READ, MAP_SHARED, fd, 0);
    // The mapping holds its own reference to the old file, so neither this close nor the later
    // rename takes the bytes away.
    close(fd);
    ASSERT_NE(map, MAP_FAILED);

    ASSERT_EQ(installFile(source, target, 0600), 12);
    // Copying out all 8192 bytes touches every mapped page. With MAP_SHARED, a write into the same
    // file would show up here as changed text, and a truncation as SIGBUS.
    EXPECT_EQ(std::string(static_cast<const char*>(map), old.size()), old);
    munmap(map, old.size());
    EXPECT_EQ(readFile(target), "new content\n");
    EXPECT_EQ(modeOf(target), 0644u);
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(st.st_gid, kNobody);
    EXPECT_TRUE(noInstallLeftovers(tmp.path()));
}

// Each case breaks another step, on the source side or the target side, and all must end in -1
// with the directory as it was.
TEST(InstallFile, FailureKeepsTheOldFile)
{
    struct Case {
        const char* label;
        const char* source;  // relative to the temporary directory
        const char* target;
    };
    const Case cases[] = {
        {"source missing", "missing", "target"},
        {"source is a directory", "dir", "target"},
        {"target is a directory", "new", "dir"},
        {"target directory missing", "new", "missing/target"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        zepatest::TempDir tmp;
        ASSERT_TRUE(writeFile(tmp / "new", "new"));
        ASSERT_TRUE(writeFile(tmp / "target", "old"));
        // Serves as the source in one case and as the target in another.
        ASSERT_EQ(mkdir((tmp / "dir").c_str(), 0700), 0);
        EXPECT_EQ(installFile(tmp / c.source, tmp / c.target, 0600), -1);
        EXPECT_EQ(readFile(tmp / "target"), "old");
        // The exact listing shows both that no temporary file stayed behind and that the missing
        // directory was not created on the way.
        EXPECT_EQ(listDir(tmp.path()), (std::vector<std::string>{"dir", "new", "target"}));
    }
}

// Leading blanks and a sign are accepted and reading stops at the first character that is no
// digit, so "12abc" gives 12. The upper limit is exact: 2147483647 passes and 2147483648 gives -1.
// A negative number such as -7 comes through as it is, so the result alone does not say that a
// process may be signalled; isProcessOf() has to turn such values down.
TEST(DaemonPid, ReadAsDecimalWithinInt)
{
    struct Case {
        const char* label;
        const char* text;
        pid_t want;
    };
    const Case cases[] = {
        {"plain", "4242\n", 4242},     {"leading blanks", " \t\n17", 17}, {"sign", "+5", 5},
        {"negative", "-7", -7},        {"trailing text", "12abc", 12},    {"empty", "", -1},
        {"no number", "zepad", -1},    {"sign alone", "-", -1},           {"past int", "2147483648", -1},
        {"int max", "2147483647", 2147483647},
    };
    for (const Case& c : cases) EXPECT_EQ(parseDaemonPid(c.text), c.want) << c.label;
    // A pid file that cannot be read gives the same -1 as one without a number.
    EXPECT_EQ(readDaemonPid("/nonexistent/zepad.pid"), -1);
    EXPECT_EQ(readDaemonPid(""), -1);
}

TEST(DaemonPid, OnlyZepadIsSignalled)
{
    zepatest::TempDir tmp;
    // The longer name shows that a match on the beginning is enough: "zepad" fits
    // zepad-test-<pid>, while "zepadx" does not.
    Sleeper daemon(tmp.path(), "zepad-test-" + std::to_string(getpid()));
    Sleeper other(tmp.path(), "sleep");
    ASSERT_GT(daemon.pid(), 0);
    ASSERT_GT(other.pid(), 0);
    EXPECT_TRUE(isProcessOf(daemon.pid(), "zepad"));
    EXPECT_FALSE(isProcessOf(daemon.pid(), "zepadx"));
    // An empty name is the beginning of every name, so it has to be refused on its own account.
    EXPECT_FALSE(isProcessOf(daemon.pid(), ""));
    EXPECT_FALSE(isProcessOf(other.pid(), "zepad"));
    EXPECT_TRUE(isProcessOf(other.pid(), "sleep"));
    EXPECT_FALSE(isProcessOf(getpid(), "zepad"));
    EXPECT_FALSE(isProcessOf(1, "zepad"));
    // For kill(), 0 means the caller's whole process group and -1 every process it may signal, so
    // neither may ever pass as the daemon.
    EXPECT_FALSE(isProcessOf(0, "zepad"));
    EXPECT_FALSE(isProcessOf(-1, "zepad"));

    // The unrelated process is tried first and must still be running at the end, after the real
    // one has received its SIGHUP.
    EXPECT_FALSE(signalDaemon(other.pid()));
    EXPECT_TRUE(signalDaemon(daemon.pid()));
    EXPECT_EQ(daemon.endedBy(10), SIGHUP);
    EXPECT_EQ(other.endedBy(0.2), 0);
}

class Install : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(host_.ok());
        ASSERT_EQ(mkdir(host_.download.c_str(), 0700), 0);
        ASSERT_GT(daemon_.pid(), 0);
        ASSERT_TRUE(writeFile(host_.run + "/zepad.pid", std::to_string(daemon_.pid()) + "\n"));
        setInitScriptPath((host_.tmp / "init").c_str());
        // Each call appends its argument and the digest of the engine file at that moment. The log
        // therefore shows not only that stop and start ran, but which engine was in place at each
        // of them.
        ASSERT_TRUE(writeFile(host_.tmp / "init", "#!/bin/sh\necho \"$1 $(" +
                                                      updatetest::digestCommand(host_.engine + "/libzelqa.so") +
                                                      ")\" >> " + (host_.tmp / "init.log") + "\n"));
        ASSERT_EQ(chmod((host_.tmp / "init").c_str(), 0755), 0);
    }
    // The script path is a setting of the whole process and would otherwise go on pointing into
    // this test's temporary directory.
    void TearDown() override { setInitScriptPath(""); }

    // A pattern file of the kind in the download directory.
    bool downloaded(const std::string& name, uint32_t number)
    {
        return zelqatest::writePattern(host_.download, name, number, {zelqatest::kAlpha});
    }
    // Gives the same digest form as the command inside the init script, so the results can be
    // compared with the log directly.
    std::string engineDigest(const std::string& path) { return updatetest::shortDigest(path, host_.tmp / "digest"); }

    Host host_;
    // Must stay below host_: members are initialised in order of declaration, and this one needs
    // the temporary directory of host_.
    Sleeper daemon_{host_.tmp.path(), "zepad-install-test"};
};

TEST_F(Install, PatternsAreCopiedRecordedPrunedAndTheDaemonReloads)
{
    // With 99 added, the virus kind has 99, 100 and 101. Two are kept, so 99 goes, although as
    // text "99" sorts after "100". The malware kind has just 100 and 101 and loses nothing.
    ASSERT_TRUE(zelqatest::writePattern(host_.pattern, "vkvptn.99", 1, {zelqatest::kAlpha}));
    ASSERT_TRUE(downloaded("vkvptn.101", updatetest::kVirusNumber + 1));
    ASSERT_TRUE(downloaded("vkaptn.101", updatetest::kMalwareNumber + 1));
    host_.ini["admin"]["num_pattern_kept"] = "2";
    ASSERT_TRUE(host_.load());
    // Taken before the install, so a time recorded during it cannot be smaller, even within the
    // same second.
    const time_t start = time(nullptr);

    installComponents({{COMPONENT_VIRUS_PATTERN, "x"}, {COMPONENT_MALWARE_PATTERN, "y"}});

    EXPECT_EQ(listDir(host_.pattern),
              (std::vector<std::string>{"vkaptn.100", "vkaptn.101", "vkvptn.100", "vkvptn.101"}));
    // There was no file of this name before, so the mode is the installer's own choice and not one
    // carried over.
    EXPECT_EQ(modeOf(host_.pattern + "/vkvptn.101"), 0600u);
    for (const char* key : {"virus_pattern_last_update", "malware_pattern_last_update"}) {
        EXPECT_GE(std::strtoll(host_.iniValue(key).c_str(), nullptr, 10), start) << key;
    }
    // The engine was not among the components, so its time keeps its starting value.
    EXPECT_EQ(host_.iniValue("scan_engine_last_update"), "3000");
    EXPECT_EQ(daemon_.endedBy(10), SIGHUP);
    EXPECT_FALSE(zepatest::exists(host_.tmp / "init.log")) << "no restart for patterns";
}

TEST_F(Install, TimesAndPruningFollowOnlyAGoodInstall)
{
    struct Case {
        const char* label;
        const char* inDownload;      // virus pattern downloaded, or none
        const char* inPattern;       // one more installed pattern file, or none
        bool targetIsDirectory;      // the install cannot rename over it
        const char* kept;            // [admin] num_pattern_kept
        std::vector<std::string> wantFiles;
        bool wantRecorded;
    };
    // In the first three cases 100 is pruned, because a count below one is treated as one. In the
    // failed install a directory occupies the name vkvptn.101, so nothing is pruned and that
    // directory stays in the listing. With 200 present the copy of 101 succeeds and its time is
    // recorded, but as 101 is not the newest, pruning is left out altogether and even 100 stays.
    const Case cases[] = {
        {"good install prunes to one", "vkvptn.101", nullptr, false, "1", {"vkvptn.101"}, true},
        {"none kept still keeps one", "vkvptn.101", nullptr, false, "0", {"vkvptn.101"}, true},
        {"negative kept keeps one", "vkvptn.101", nullptr, false, "-3", {"vkvptn.101"}, true},
        {"failed install", "vkvptn.101", "vkvptn.99", true, "1", {"vkvptn.100", "vkvptn.101", "vkvptn.99"}, false},
        {"installed file not the newest", "vkvptn.101", "vkvptn.200", false, "1",
         {"vkvptn.100", "vkvptn.101", "vkvptn.200"}, true},
        {"nothing downloaded", nullptr, "vkvptn.99", false, "1", {"vkvptn.100", "vkvptn.99"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh host for each case, since files, times and the ended daemon of one case would
        // spoil the next.
        Host host;
        ASSERT_TRUE(host.ok());
        ASSERT_EQ(mkdir(host.download.c_str(), 0700), 0);
        Sleeper daemon(host.tmp.path(), "zepad-prune-test");
        ASSERT_TRUE(writeFile(host.run + "/zepad.pid", std::to_string(daemon.pid())));
        if (c.inDownload) {
            ASSERT_TRUE(zelqatest::writePattern(host.download, c.inDownload, updatetest::kVirusNumber + 1, {}));
        }
        if (c.inPattern) {
            ASSERT_TRUE(zelqatest::writePattern(host.pattern, c.inPattern, 5, {}));
        }
        if (c.targetIsDirectory) {
            ASSERT_EQ(mkdir((host.pattern + "/" + c.inDownload).c_str(), 0700), 0);
        }
        host.ini["admin"]["num_pattern_kept"] = c.kept;
        ASSERT_TRUE(host.load());

        installComponents({{COMPONENT_VIRUS_PATTERN, "x"}});

        std::vector<std::string> want = c.wantFiles;
        // The malware pattern takes no part in any case and must always survive. It goes in front
        // because the listing is sorted as text, which also puts "vkvptn.100" before "vkvptn.99".
        want.insert(want.begin(), "vkaptn.100");
        EXPECT_EQ(listDir(host.pattern), want);
        // The time starts as 1000, so any other value means that a new one was recorded.
        EXPECT_EQ(host.iniValue("virus_pattern_last_update") != "1000", c.wantRecorded);
        EXPECT_EQ(host.iniValue("malware_pattern_last_update"), "2000");
        EXPECT_TRUE(noInstallLeftovers(host.pattern));
        EXPECT_EQ(daemon.endedBy(10), SIGHUP) << "a kept component is handed over even when its copy failed";
    }
}

TEST_F(Install, AStalePidFileSignalsNobody)
{
    zepatest::TempDir tmp;
    Sleeper unrelated(tmp.path(), "sleep");
    ASSERT_TRUE(downloaded("vkvptn.101", updatetest::kVirusNumber + 1));
    ASSERT_TRUE(host_.load());
    // A live process of another name, the init process, the value that kill() takes for every
    // process, and plain text. Each replaces the pid file that named daemon_.
    for (const std::string& pid : {std::to_string(unrelated.pid()), std::string("1"), std::string("-1"),
                                   std::string("not a pid")}) {
        SCOPED_TRACE(pid);
        ASSERT_TRUE(writeFile(host_.run + "/zepad.pid", pid));
        installComponents({{COMPONENT_VIRUS_PATTERN, "x"}});
    }
    EXPECT_EQ(unrelated.endedBy(0.2), 0);
    EXPECT_EQ(daemon_.endedBy(0.2), 0);
    // A daemon that cannot be reached does not hold back the install itself.
    EXPECT_EQ(readFile(host_.pattern + "/vkvptn.101"), readFile(host_.download + "/vkvptn.101"));
}

TEST_F(Install, ANewEngineGoesInBetweenStopAndStart)
{
    const std::string installed = host_.engine + "/libzelqa.so";
    const std::string before = engineDigest(installed);
    // The appended bytes leave the library's beginning unchanged but give it another digest, so
    // old and new can be told apart.
    ASSERT_TRUE(writeFile(host_.download + "/libzelqa.so", readFile(updatetest::kBuiltEngine) + "new build"));
    ASSERT_TRUE(downloaded("vkvptn.101", updatetest::kVirusNumber + 1));
    ASSERT_TRUE(host_.load());

    installComponents({{COMPONENT_SCAN_ENGINE, "x"}, {COMPONENT_VIRUS_PATTERN, "y"}});

    const std::string after = engineDigest(installed);
    EXPECT_NE(after, before);
    EXPECT_EQ(after, engineDigest(host_.download + "/libzelqa.so"));
    // Exactly two lines: the old engine was still in place at the stop and the new one already at
    // the start. The pattern in the same run causes no second restart.
    EXPECT_EQ(readFile(host_.tmp / "init.log"), "stop " + before + "\nstart " + after + "\n");
    EXPECT_EQ(readFile(host_.pattern + "/vkvptn.101"), readFile(host_.download + "/vkvptn.101"));
    EXPECT_EQ(daemon_.endedBy(0.2), 0) << "a restart, not a reload";
}

TEST_F(Install, AFailedEngineCopyKeepsTheOldEngine)
{
    const std::string installed = host_.engine + "/libzelqa.so";
    const std::string before = engineDigest(installed);
    ASSERT_TRUE(host_.load());

    installComponents({{COMPONENT_SCAN_ENGINE, "x"}});  // nothing was downloaded

    EXPECT_EQ(engineDigest(installed), before);
    // The start follows even though the copy failed, so the daemon is not left stopped; both lines
    // carry the old digest.
    EXPECT_EQ(readFile(host_.tmp / "init.log"), "stop " + before + "\nstart " + before + "\n");
    EXPECT_TRUE(noInstallLeftovers(host_.engine));
    EXPECT_EQ(host_.iniValue("virus_pattern_last_update"), "1000");
}

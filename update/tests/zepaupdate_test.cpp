// The zepaupdate program: its command line and exit statuses, the nine-line
// version query, update runs from a file:// feed with their debug lines, the
// download directory's checks, one run at a time, and the scheduled-update
// notification as Sendmail's queue lister reads it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "NamedLock.h"
#include "NotificationTestUtil.h"
#include "SendmailTestUtil.h"
#include "UpdateTestUtil.h"

using updatetest::Host;
using updatetest::Result;
using zepatest::exists;
using zepatest::lines;
using zepatest::listDir;
using zepatest::readFile;
using zepatest::writeFile;

namespace {

// The tool writes this line once for each -d, on standard output and ahead of its other output.
// Runs refused for a missing configuration file still show it, so those rows expect it beside a
// status of 255.
const std::string kDebugOn = "Turn on debug mode.\n";
// A build of the tool whose init script is the one named by ZEPA_TEST_INIT. The tests here use it
// for a run that may install an engine, since that stops and starts the daemon.
const std::string kTestInitTool = ZEPA_BINARY_ROOT "/update/tests/zepaupdate-testinit";

std::vector<std::string> installedPatterns(const Host& host)
{
    // Callers compare the whole listing, so a superseded pattern left behind fails a test just as
    // a missing new one does.
    return listDir(host.pattern);
}

// The lines of out that start with prefix.
std::vector<std::string> linesStarting(const std::string& out, const std::string& prefix)
{
    std::vector<std::string> found;
    for (const std::string& line : lines(out)) {
        // A line shorter than prefix compares as unequal and is left out, so no length check is
        // needed before this.
        if (line.compare(0, prefix.size(), prefix) == 0) found.push_back(line);
    }
    return found;
}

}  // namespace

TEST(CommandLine, ActionsMasksAndRefusals)
{
    Host host;
    ASSERT_TRUE(host.ok());
    // Replacing the whole map leaves no engine, pattern or feed settings. The only thing a version
    // query can then show is the virus pattern's update time.
    host.ini = {{"live_feed", {{"virus_pattern_last_update", "11"}}}};
    const std::string ini = host.writeIni();
    ASSERT_FALSE(ini.empty());
    const std::string missing = host.tmp / "missing.ini";
    const std::string broken = host.tmp / "broken.ini";
    ASSERT_TRUE(writeFile(broken, "[live_feed\n"));
    // Nine lines of which only the third has text: two empty ones, "11", then six more empty ones.
    // The 11 is the update time configured above, which the query prints without needing an engine
    // or a feed.
    const std::string line3 = "\n\n11\n\n\n\n\n\n\n";
    // A file that is absent, one that does not parse and a directory share this one message, so
    // the rows differ only in the path.
    const auto unreadable = [](const std::string& path) {
        return "zepaupdate: can't read the configuration file " + path + ".\n";
    };
    const std::string usage = "usage: zepaupdate -c <zepa.ini> [-a 0|1|2] [-p <mask>] [-d]\n";
    const std::string noConfig = "zepaupdate: no configuration file; " + usage;
    const std::string noMask =
        "zepaupdate: -a 1 needs a component mask -p (1 engine, 2 virus pattern, 4 malware pattern); " + usage;

    struct Case {
        const char* label;
        std::vector<std::string> args;
        int wantStatus;
        std::string wantOut;
        // Rows that leave this out demand an empty standard error.
        std::string wantErr = "";
    };
    // Help goes to standard output with status 0, while the same usage text after a refusal goes
    // to standard error with 255. An action that is no number acts as 0 and queries; numbers
    // outside 0 to 2, such as 3 and -1, do nothing and still exit 0.
    const Case cases[] = {
        {"nothing", {}, 255, "", noConfig},
        {"no -c", {"-a", "0"}, 255, "", noConfig},
        {"no -c, debug", {"-d", "-a", "0"}, 255, kDebugOn, noConfig},
        {"help", {"-h"}, 0, usage},
        {"help beside -c", {"-c", ini, "-h"}, 0, usage},
        {"update without a mask", {"-c", ini, "-a", "1"}, 255, "", noMask},
        {"update with mask 0", {"-c", ini, "-a", "1", "-p", "0"}, 255, "", noMask},
        {"mask that is no number", {"-c", ini, "-a", "1", "-p", "xyz", "-d"}, 255, kDebugOn, noMask},
        {"only -c", {"-c", ini}, 0, line3},
        {"action 0", {"-c", ini, "-a", "0"}, 0, line3},
        {"action that is no number", {"-c", ini, "-a", "query"}, 0, line3},
        {"a later -c replaces an earlier one", {"-c", missing, "-c", ini}, 0, line3},
        {"missing configuration file", {"-c", missing}, 255, "", unreadable(missing)},
        {"missing configuration file, update", {"-c", missing, "-a", "1", "-p", "7", "-d"}, 255, kDebugOn,
         unreadable(missing)},
        {"configuration that does not parse", {"-c", broken, "-a", "2"}, 255, "", unreadable(broken)},
        {"a directory for a configuration", {"-c", host.tmp.path()}, 255, "", unreadable(host.tmp.path())},
        {"unknown option passed over", {"-x", "-c", ini}, 0, line3, "zepaupdate: unknown option -x ignored; " + usage},
        {"-c without its file", {"-c"}, 255, "", "zepaupdate: missing argument of -c ignored; " + usage + noConfig},
        {"-d twice", {"-d", "-c", ini, "-d"}, 0, kDebugOn + kDebugOn + line3},
        {"action 3", {"-c", ini, "-a", "3"}, 0, ""},
        {"action -1", {"-c", ini, "-a", "-1", "-d"}, 0, kDebugOn},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // One host can serve all rows because none of them updates anything: each row with action
        // 1 or 2 is refused with 255. A row that really updates would need a host of its own, as
        // the later tests have.
        Result r = host.tool(c.args);
        EXPECT_EQ(r.status, c.wantStatus);
        EXPECT_EQ(r.out, c.wantOut);
        EXPECT_EQ(r.err, c.wantErr);
    }
}

TEST(VersionQuery, NineLinesWithAndWithoutEngineAndFeed)
{
    struct Case {
        const char* label;
        bool engine;
        bool feed;
        bool debug;
        std::string want;
    };
    // The lines come in threes for virus pattern, malware pattern and engine: installed version,
    // version on offer, time of last update. What can't be found out leaves its line empty instead
    // of dropping it, so a reader can go by position. The times 1000, 2000 and 3000 come from the
    // configuration and show in each row.
    const Case cases[] = {
        {"engine and feed", true, true, false,
         "12.345.67\n12.345.68\n1000\n23.456.78\n23.456.78\n2000\n1.000.1001\n1.000.1001\n3000\n"},
        {"engine, no feed", true, false, false, "12.345.67\n\n1000\n23.456.78\n\n2000\n1.000.1001\n\n3000\n"},
        {"feed, no engine", false, true, false, "\n12.345.68\n1000\n\n23.456.78\n2000\n\n1.000.1001\n3000\n"},
        {"neither", false, false, true, kDebugOn + "\n\n1000\n\n\n2000\n\n\n3000\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Host host;
        ASSERT_TRUE(host.ok());
        ASSERT_TRUE(host.offerNextVirusPattern());
        // Only the engine setting changes and the pattern files stay where they are. The installed
        // pattern versions still come out empty, because it takes the engine to name them.
        if (!c.engine) host.ini["ZELQA"]["engine_path"] = host.tmp / "none";
        if (!c.feed) host.ini["live_feed"]["lf_server_url"] = "file://" + host.tmp / "none";
        std::vector<std::string> args{"-c", host.writeIni()};
        if (c.debug) args.push_back("-d");
        Result r = host.tool(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.want);
    }
}

TEST(UpdateRun, InstallsTheNewPatternAndCleansUp)
{
    Host host;
    ASSERT_TRUE(host.ok());
    ASSERT_TRUE(host.offerNextVirusPattern());
    // Taken before the run, as the lower bound for the time the run records. Both are whole
    // seconds, so a run within the same second gives an equal value, and the check below has to be
    // "at least".
    const time_t start = time(nullptr);

    // The false leaves debug mode off, so a successful run must be silent on both streams. Calls
    // without this argument expect the debug lines.
    Result r = host.update("2", false);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(installedPatterns(host), (std::vector<std::string>{"vkaptn.100", "vkvptn.101"}));
    EXPECT_FALSE(exists(host.download)) << "made by the run, removed by it";
    // The lock file stays after the run; nothing else may be left in the run directory.
    EXPECT_EQ(listDir(host.run), std::vector<std::string>{"zepaupdate.lock"});

    // The run recorded its update time in the configuration file, so the query reads that file as
    // it stands instead of writing host.ini out again.
    r = host.tool({"-c", host.iniPath});
    std::vector<std::string> shown = lines(r.out);
    ASSERT_EQ(shown.size(), 9u);
    EXPECT_EQ(shown[0], "12.345.68");
    EXPECT_EQ(shown[1], "12.345.68");
    EXPECT_GE(std::stoll(shown[2]), start);
    // The malware pattern was not updated, so its time keeps the configured value.
    EXPECT_EQ(shown[5], "2000");

    // Nothing newer now: nothing installed, no time recorded.
    const std::string recorded = host.iniValue("virus_pattern_last_update");
    // Mask 7 asks for all three components, yet no "Get" line may follow: being selected is not
    // enough, the feed must also have something newer.
    r = host.tool({"-c", host.iniPath, "-a", "1", "-p", "7", "-d"});
    EXPECT_EQ(r.out, kDebugOn + "Perform GUI UpdateNow!!\n");
    EXPECT_EQ(host.iniValue("virus_pattern_last_update"), recorded);
}

TEST(UpdateRun, MaskSelectsTheComponents)
{
    struct Case {
        const char* label;
        const char* mask;
        std::vector<std::string> wantGet;
        std::vector<std::string> wantPatterns;
    };
    const std::vector<std::string> updated{"vkaptn.100", "vkvptn.101"};
    const std::vector<std::string> unchanged{"vkaptn.100", "vkvptn.100"};
    const std::vector<std::string> getVirus{"Get Virus Pattern:12.345.68"};
    // The bits are 1 engine, 2 virus pattern and 4 malware pattern, and only the virus pattern is
    // newer on the feed, so a mask has an effect here just when it holds bit 2. Masks are read as
    // hexadecimal with or without 0x: "10" is 16, which holds none of the three bits, and such a
    // run does nothing and exits 0.
    const Case cases[] = {
        {"virus", "2", getVirus, updated},
        {"hexadecimal 0x6", "0x6", getVirus, updated},
        {"6", "6", getVirus, updated},
        {"all", "7", getVirus, updated},
        {"malware only", "4", {}, unchanged},
        {"engine only", "1", {}, unchanged},
        {"10 is 16: no component", "10", {}, unchanged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Host host;
        ASSERT_TRUE(host.ok());
        ASSERT_TRUE(host.offerNextVirusPattern());
        // Debug mode is on here, which is what makes the "Get" lines visible and keeps the
        // download directory for the check below.
        Result r = host.update(c.mask);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(linesStarting(r.out, "Get "), c.wantGet);
        EXPECT_EQ(installedPatterns(host), c.wantPatterns);
        EXPECT_TRUE(exists(host.download)) << "kept in debug mode";
    }

    Host host;
    ASSERT_TRUE(host.ok());
    ASSERT_TRUE(host.offerNextVirusPattern());
    Result r = host.update("2");
    // The whole debug transcript of one installed pattern, in order. The number after "ret=" is
    // the size in bytes of the pattern file, taken here from the feed's copy. The last line
    // appears because no daemon runs on this host to be told of the new pattern.
    EXPECT_EQ(r.out, kDebugOn + "Perform GUI UpdateNow!!\nGet Virus Pattern:12.345.68\nOld file name:" + host.download +
                         "/vkvptn.101\nNew file name:" + host.pattern + "/vkvptn.101\nret=" +
                         std::to_string(readFile(host.feed + "/vkvptn.101").size()) + "\nNo SIGHUP: " + host.run +
                         "/zepad.pid names no running zepad.\n");
}

// On a host without an engine only a new engine can name the downloaded
// patterns: it goes in first, and patterns without it are not installed.
TEST(UpdateRun, AFirstUpdateInstallsTheEngineBeforeThePatterns)
{
    struct Case {
        const char* label;
        const char* mask;
        bool wantEngine;
        std::vector<std::string> wantPatterns;
        std::string wantInit;  // calls of the init script
        std::string wantErr;
    };
    const Case cases[] = {
        {"engine and both patterns", "7", true, {"vkaptn.100", "vkvptn.100"}, "stop\nstart\n", ""},
        {"patterns only", "6", false, {}, "",
         "zepaupdate: update failed: no scan engine in [ZELQA] engine_path to name the downloaded pattern files; "
         "none is installed.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Host host;
        ASSERT_TRUE(host.ok());
        ASSERT_TRUE(host.sourcePattern("vkvptn.100", updatetest::kVirusNumber, {zelqatest::kAlpha}));
        ASSERT_TRUE(host.sourcePattern("vkaptn.100", updatetest::kMalwareNumber, {zelqatest::kSpy}));
        ASSERT_TRUE(host.makeFeed({"vkvptn.100", "vkaptn.100"}));
        for (const std::string& name : listDir(host.pattern)) ASSERT_EQ(unlink((host.pattern + "/" + name).c_str()), 0);
        ASSERT_EQ(unlink((host.engine + "/libzelqa.so").c_str()), 0);
        const std::string script = host.tmp / "init";
        // The script only notes its argument. When no engine goes in it is never run, the log is
        // never made, and reading it has to give the empty string that the second row expects.
        ASSERT_TRUE(writeFile(script, "#!/bin/sh\necho \"$1\" >> " + (host.tmp / "init.log") + "\n"));
        ASSERT_EQ(chmod(script.c_str(), 0755), 0);
        // Set before the tool is started, because the tool finds the script through the
        // environment it gets from this process.
        updatetest::EnvGuard init("ZEPA_TEST_INIT", script.c_str());
        const time_t start = time(nullptr);

        Result r = host.tool({"-c", host.writeIni(), "-a", "1", "-p", c.mask}, kTestInitTool);
        EXPECT_EQ(r.status, c.wantErr.empty() ? 0 : 1);
        EXPECT_EQ(r.err, c.wantErr);
        EXPECT_EQ(zepatest::exists(host.engine + "/libzelqa.so"), c.wantEngine);
        EXPECT_EQ(installedPatterns(host), c.wantPatterns);
        EXPECT_EQ(readFile(host.tmp / "init.log"), c.wantInit);
        if (c.wantEngine) {
            const std::vector<std::string> shown = lines(host.tool({"-c", host.iniPath}).out);
            ASSERT_EQ(shown.size(), 9u);
            EXPECT_EQ(shown[0], updatetest::kVirusText);
            EXPECT_EQ(shown[3], updatetest::kMalwareText);
            EXPECT_EQ(shown[6], updatetest::kEngineText);
            EXPECT_GE(std::stoll(shown[8]), static_cast<long long>(start)) << "the engine's install time";
        }
    }
}

// An update that did not happen is one line on standard error and status 1,
// whatever the debug mode says besides.
TEST(UpdateRun, FailedUpdatesSayWhyAndExitOne)
{
    Host host;
    ASSERT_TRUE(host.ok());
    ASSERT_TRUE(host.offerNextVirusPattern());
    std::string bytes = readFile(host.feed + "/vkvptn.101");
    // Flipping one bit keeps the file's size, so only the SHA-256 half of the client's check can
    // notice the change.
    bytes[10] ^= 1;
    ASSERT_TRUE(writeFile(host.feed + "/vkvptn.101", bytes));
    const std::string failed = "zepaupdate: update failed: ";

    Result r = host.update("2", false);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, failed + "the update client failed with status 4: downloaded file failed its size or SHA-256 "
                              "check.\n");
    // A failed run outside debug mode also removes the download directory it made.
    EXPECT_FALSE(exists(host.download));
    r = host.update("2");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kDebugOn + "Perform GUI UpdateNow!!\nFail, LF ret=4\n");
    EXPECT_EQ(installedPatterns(host), (std::vector<std::string>{"vkaptn.100", "vkvptn.100"}));

    // No update client: the scheduled run of a cron job says so too.
    host.ini["live_feed"]["lf_path"] = host.tmp / "nolib";
    // Action 2 takes its mask from this key. Without it the mask would be 0, and the run would end
    // with status 0 before the missing client mattered.
    host.ini["live_feed"]["schedule_update_component"] = "6";
    r = host.tool({"-c", host.writeIni(), "-a", "2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, failed + "the update client " + (host.tmp / "nolib") + "/libvkfeed.so can't be loaded.\n");
    // An empty path is reported apart from a library that can't be loaded. No client was reached
    // to give a status, so the debug line shows -1.
    host.ini["live_feed"]["lf_path"] = "";
    r = host.update("2");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kDebugOn + "Perform GUI UpdateNow!!\nFail, LF ret=-1\n");
    EXPECT_EQ(r.err, failed + "[live_feed] lf_path names no update client.\n");
}

TEST(UpdateRun, ScheduledUpdateTakesTheConfiguredMask)
{
    struct Case {
        const char* label;
        const char* component;  // null: key missing
        std::string wantOut;
        std::vector<std::string> wantPatterns;
    };
    const Case cases[] = {
        {"key missing", nullptr, "Crontab Parameter: 0\n", {"vkaptn.100", "vkvptn.100"}},
        {"zero", "0", "Crontab Parameter: 0\n", {"vkaptn.100", "vkvptn.100"}},
        {"virus and malware", "6", "Crontab Parameter: 6\nGet Virus Pattern:12.345.68\n",
         {"vkaptn.100", "vkvptn.101"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Host host;
        ASSERT_TRUE(host.ok());
        ASSERT_TRUE(host.offerNextVirusPattern());
        if (c.component) host.ini["live_feed"]["schedule_update_component"] = c.component;
        Result r = host.tool({"-c", host.writeIni(), "-a", "2", "-d"});
        EXPECT_EQ(r.status, 0);
        const std::string head = kDebugOn + "Perform Cron UpdateNow!!\n" + c.wantOut;
        // Only the beginning is compared, since an installed pattern is followed by file names, a
        // size and the SIGHUP line, which depend on the host.
        EXPECT_EQ(r.out.compare(0, head.size(), head), 0) << r.out;
        EXPECT_EQ(installedPatterns(host), c.wantPatterns);
        EXPECT_TRUE(exists(host.download)) << "made also for an empty mask";
    }
}

TEST(DownloadDirectory, OnlyADirectoryOfItsOwnIsUsed)
{
    struct Case {
        const char* label;
        // A plain function pointer, so the rows capture nothing: each gets its host as an argument
        // and builds its paths once that host exists.
        std::string (*prepare)(Host& host);  // the tmp_path to configure
        bool wantRefused;
    };
    const Case cases[] = {
        {"empty", [](Host&) { return std::string(); }, true},
        {"the pattern directory", [](Host& h) { return h.pattern; }, true},
        {"around the pattern directory", [](Host& h) { return h.tmp.path(); }, true},
        {"around the engine directory, through ..", [](Host& h) { return h.pattern + "/.."; }, true},
        {"inside the engine directory", [](Host& h) { return h.engine + "/download"; }, true},
        {"a symbolic link", [](Host& h) {
             (void)!mkdir((h.tmp / "real").c_str(), 0700);
             (void)!symlink((h.tmp / "real").c_str(), h.download.c_str());
             // The link leads to a directory of mode 0700 made by this same user, so the link
             // itself is the only ground for refusal.
             return h.download;
         }, true},
        {"another user's", [](Host& h) {
             (void)!mkdir(h.download.c_str(), 0700);
             (void)!chown(h.download.c_str(), 65534, 65534);
             // Giving the directory away takes the privilege to change owners. Without it the
             // chown fails, the directory stays this user's own, and the refusal this row expects
             // does not come.
             return h.download;
         }, true},
        {"writable by others", [](Host& h) {
             (void)!mkdir(h.download.c_str(), 0700);
             (void)!chmod(h.download.c_str(), 01777);
             // The mode is set by chmod because the umask would cut it down in mkdir. The sticky
             // bit in 01777 does not make the directory acceptable.
             return h.download;
         }, true},
        {"a file", [](Host& h) {
             (void)!writeFile(h.download, "x");
             return h.download;
         }, true},
        {"an existing one of its own", [](Host& h) {
             (void)!mkdir(h.download.c_str(), 0700);
             (void)!writeFile(h.download + "/keep.me", "mine");
             return h.download;
         }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Host host;
        ASSERT_TRUE(host.ok());
        ASSERT_TRUE(host.offerNextVirusPattern());
        const std::string path = c.prepare(host);
        host.ini["live_feed"]["tmp_path"] = path;
        const std::vector<std::string> engineBefore = listDir(host.engine);

        Result r = host.update("2", false);
        EXPECT_EQ(r.status, c.wantRefused ? 1 : 0);
        EXPECT_EQ(listDir(host.engine), engineBefore);
        if (c.wantRefused) {
            // Finding the text at position 0 means the message starts with it. The path is quoted
            // as configured, with a ".." left unresolved; the reason after "refused: " differs
            // from row to row and is not compared.
            EXPECT_EQ(r.err.find("zepaupdate: update failed: download directory \"" + path + "\" refused: "), 0u)
                << r.err;
            EXPECT_EQ(lines(r.err).size(), 1u);
            EXPECT_EQ(installedPatterns(host), (std::vector<std::string>{"vkaptn.100", "vkvptn.100"}));
            // For the row that names the host's whole temporary directory, a cleanup of the
            // download directory would have taken this file with it.
            EXPECT_TRUE(exists(host.iniPath));
            // The refusal has to come before the directory is made, or the engine directory would
            // gain an entry.
            EXPECT_FALSE(exists(host.engine + "/download"));
        } else {
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(installedPatterns(host), (std::vector<std::string>{"vkaptn.100", "vkvptn.101"}));
            EXPECT_EQ(listDir(path), std::vector<std::string>{"keep.me"}) << "only what the run made is removed";
        }
    }
}

TEST(RunLock, ASecondRunWaitsForTheFirst)
{
    Host host;
    ASSERT_TRUE(host.ok());
    ASSERT_TRUE(host.offerNextVirusPattern());
    // The program is started directly below, so the configuration must be on disk first.
    host.writeIni();

    // This process holds the lock as another run would.
    NamedLock held;
    // Named without the ".lock" that the file in the run directory carries; it must be the same
    // base name the tool uses, or the two would not exclude each other.
    ASSERT_TRUE(held.acquire(NamedLock::kFileLock, (host.run + "/zepaupdate").c_str()));
    pid_t run = updatetest::startProgram(updatetest::kUpdateTool, {"-c", host.iniPath, "-a", "1", "-p", "2"},
                                         host.tmp / "out", host.tmp / "err");
    ASSERT_GT(run, 0);
    // Gives the other run time to get as far as the lock. Without the pause, waitpid would find it
    // still running even if it never waited.
    sleep(1);
    int status = 0;
    // With WNOHANG a result of 0 means the child has not ended. It is not reaped by this, so its
    // exit status can still be collected after the lock is released.
    EXPECT_EQ(waitpid(run, &status, WNOHANG), 0) << "did not wait";
    EXPECT_FALSE(exists(host.download)) << "touched the download directory before it had the lock";
    held.release();

    EXPECT_EQ(zepadtest::reap(run, updatetest::kToolWait), 0);
    EXPECT_EQ(installedPatterns(host), (std::vector<std::string>{"vkaptn.100", "vkvptn.101"}));

    // The lock's place is derived from the pid file setting, so with that empty the run can't lock
    // and refuses to update at all.
    host.ini["admin"]["zepa_pid_file"] = "";
    Result r = host.update("2", false);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zepaupdate: update failed: no [admin] zepa_pid_file to lock beside; nothing updated.\n");
}

TEST(ScheduledNotification, IsQueuedAndListedBySendmail)
{
    if (zepatest::findSendmail().empty()) GTEST_SKIP() << "Sendmail is not installed";
    Host host;
    ASSERT_TRUE(host.ok());
    ASSERT_TRUE(host.offerNextVirusPattern());
    const std::string queue = host.tmp / "mqueue";
    ASSERT_EQ(mkdir(queue.c_str(), 0700), 0);
    // %SENDER% has no value in this notice and must vanish: the body expected below ends right
    // after the engine version, although a sender is configured.
    ASSERT_TRUE(writeFile(host.tmp / "update.tmpl", "virus %VIRUS_PATTERN_NUM%, malware "
                                                    "%ADDITIONAL_THREATS_PATTERN_NUM%, engine %SCAN_ENGINE_VER%%SENDER%\n"));
    host.ini["live_feed"]["schedule_update_component"] = "2";
    host.ini["notification"] = {{"notification_queue", queue},
                                {"sender", "zepa@example.org"},
                                {"schedule_update_admin_notification", "1"},
                                {"schedule_update_admin_notification_subject", "Patterns updated"},
                                {"schedule_update_admin_notification_msg", host.tmp / "update.tmpl"}};
    host.ini["admin"]["email_address"] = "admin@example.com";

    Result r = host.tool({"-c", host.writeIni(), "-a", "2"});
    ASSERT_EQ(r.status, 0);
    const std::string control = zepatest::onlyEntry(queue, "qf");
    ASSERT_FALSE(control.empty()) << "no single notification in the queue";
    // A queued message is two files sharing one id: dropping the "qf" of the control file's name
    // leaves the id, and "df" before it names the body.
    const std::string id = control.substr(2);
    // The new virus pattern and the unchanged malware pattern and engine.
    EXPECT_EQ(readFile(queue + "/df" + id), "virus 12.345.68, malware 23.456.78, engine 1.000.1001\n");

    const zepatest::SendmailOutput peer = zepatest::runSendmail(host.tmp.path(), queue, false);
    ASSERT_TRUE(peer.ran);
    SCOPED_TRACE("queue listing:\n" + peer.listing);
    std::string sender;
    std::vector<std::string> rcpts;
    ASSERT_TRUE(zepatest::listedEntry(lines(peer.listing), id, sender, rcpts));
    EXPECT_EQ(sender, "zepa@example.org");
    EXPECT_EQ(rcpts, std::vector<std::string>{"admin@example.com"});
    EXPECT_NE(peer.listing.find("Total requests: 1"), std::string::npos);
}

// The update stands; the notice that cannot be made is said, not dropped.
TEST(ScheduledNotification, ThatCannotBeMadeIsSaidOnStandardError)
{
    Host host;
    ASSERT_TRUE(host.ok());
    ASSERT_TRUE(host.offerNextVirusPattern());
    const std::string queue = host.tmp / "mqueue";
    ASSERT_EQ(mkdir(queue.c_str(), 0700), 0);
    host.ini["live_feed"]["schedule_update_component"] = "2";
    host.ini["notification"] = {{"notification_queue", queue},
                                {"sender", "zepa@example.org"},
                                {"schedule_update_admin_notification", "1"},
                                {"schedule_update_admin_notification_msg", host.tmp / "missing.tmpl"}};
    host.ini["admin"]["email_address"] = "admin@example.com";

    Result r = host.tool({"-c", host.writeIni(), "-a", "2"});
    // Unlike a failed update, which exits 1, a lost notice leaves the status at 0, so standard
    // error is the only sign of it.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "zepaupdate: Can't queue the scheduled-update notice to the administrator: template " +
                         (host.tmp / "missing.tmpl") + " is missing.\n");
    EXPECT_EQ(installedPatterns(host), (std::vector<std::string>{"vkaptn.100", "vkvptn.101"}));
    // Nothing half made may stay in the queue, where a queue run could pick it up.
    EXPECT_TRUE(listDir(queue).empty());
}

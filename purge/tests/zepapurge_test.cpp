// Runs the real zepapurge on trees it builds: log files named by the real
// log writer, quarantine entries dated by utimensat, and broken settings.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "QorConfig.h"
#include "QorLog.h"
#include "QorTestUtil.h"

namespace {

// ZEPA_BINARY_ROOT has to be a string literal, since the compiler joins it to the path that
// follows. The test starts this built program as a separate process and links none of its
// routines.
const std::string kProgram = ZEPA_BINARY_ROOT "/purge/zepapurge";
// Ends in a newline because tests compare the whole captured output for equality, not just a part
// of it.
const std::string kAgeError = "purge_num error, exit.\n";

using zepatest::ZoneGuard;

// Local calendar day daysAgo days before today (negative: in the future).
struct tm localDay(int daysAgo)
{
    time_t now = time(nullptr);
    struct tm day {};
    localtime_r(&now, &day);
    // May drop to zero or below; mktime carries it into the previous month. On 3 March of a common
    // year, 5 days ago gives day -2, which becomes 26 February.
    day.tm_mday -= daysAgo;
    day.tm_hour = 12;  // noon: never skipped nor doubled by a clock change
    day.tm_min = day.tm_sec = 0;
    day.tm_isdst = -1;
    time_t t = mktime(&day);
    // Refills every field for the shifted day, so callers can also rely on tm_yday and tm_isdst,
    // not just on the date.
    localtime_r(&t, &day);
    return day;
}

// Takes its day from localDay, so it is the same reference point that todayMidnight and
// logFileDate compute in the program, provided both run in the same zone.
time_t localMidnight(int daysAgo)
{
    struct tm day = localDay(daysAgo);
    day.tm_hour = 0;
    // The flag left by localDay belongs to noon. On the day of a clock change midnight can have
    // the other one, and keeping noon's would put the result an hour off.
    day.tm_isdst = -1;
    return mktime(&day);
}

// Returns void because ASSERT_EQ needs it. A failure here ends only this helper; the calling test
// is marked failed but goes on.
void setMtime(const std::string& path, time_t when)
{
    // Access time first, modification time second; the purge looks only at the second. NOFOLLOW
    // would date a symbolic link itself rather than its target.
    struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW)) << path;
}

// One configuration line before it is written. The test tables also use lists of these as the
// overrides of a case.
struct Setting {
    std::string section, key, value;
};

struct RunResult {
    // Exit code 0 to 255, so a return of -1 from purgeToolMain shows up as 255. Negative values
    // come from run itself: -2 when the command could not be started, -1 when it did not exit
    // normally.
    int status;
    std::string out;  // standard output and standard error, as a terminal shows them
};

// A log directory, two quarantine directories and a configuration that turns
// every purge on with an age of one day; rows override single keys.
class PurgeTree {
public:
    PurgeTree()
    {
        logs = tmp / "logs";
        attachment = tmp / "attachment";
        message = tmp / "message";
        config = tmp / "zepa.ini";
        for (const std::string* dir : {&logs, &attachment, &message}) mkdir(dir->c_str(), 0700);
        // Each key appears once, which set() preserves. The prefixes match those the tests pass to
        // logFile; a prefix changed here alone would leave those files unmatched and therefore
        // kept.
        settings = {
            {"logs", "log_purge", "1"},
            {"logs", "log_path", logs},
            {"logs", "log_purge_unit", "0"},
            {"logs", "log_purge_num", "1"},
            {"logs", "zepa_virus_log_prefix", "zepa-virus"},
            {"logs", "zepa_type_log_prefix", "zepa-type"},
            {"logs", "zepa_general_log_prefix", "zepa-general"},
            {"logs", "zepa_debug_log_prefix", "zepa-debug"},
            {"logs", "zepu_general_log_prefix", "zepu-general"},
            {"logs", "zepu_debug_log_prefix", "zepu-debug"},
            {"logs", "zepnot_general_log_prefix", "zepnot-general"},
            {"logs", "slice_size", "0"},
        };
        // Section names equal the directory names made above, so tests can reach a section's
        // directory as tmp / section.
        for (const char* section : {"attachment", "message"}) {
            const std::string s = section;
            settings.push_back({s, "quarantine_purge", "1"});
            settings.push_back({s, "quarantine_path", s == "message" ? message : attachment});
            settings.push_back({s, "quarantine_purge_unit", "0"});
            settings.push_back({s, "quarantine_purge_num", "1"});
        }
    }

    // Replaces the value in place when the key is already there, so the file never holds two lines
    // for one key; an unknown key is appended. It takes effect at the next writeConfig, which run
    // calls itself.
    void set(const std::string& section, const std::string& key, const std::string& value)
    {
        for (Setting& s : settings) {
            if (s.section == section && s.key == key) {
                s.value = value;
                return;
            }
        }
        settings.push_back({section, key, value});
    }

    void writeConfig() const
    {
        // The map gathers the rows of a section under one header even if set() appended some of
        // them later. Sections come out in alphabetical order, rows within a section in the order
        // of settings.
        std::map<std::string, std::string> text;
        for (const Setting& s : settings) text[s.section] += s.key + "=" + s.value + "\n";
        std::string all;
        for (const auto& [section, lines] : text) all += "[" + section + "]\n" + lines;
        ASSERT_TRUE(zepatest::writeFile(config, all));
    }

    // The program with these arguments; "-c <config>" when args is null.
    RunResult run(const char* args = nullptr) const
    {
        // Rewritten before each run, so changes made through set() since the last one count. It is
        // written even when args name another file or none.
        writeConfig();
        // The line goes through the shell, so args must carry their own quotes: "-c ''" reaches
        // the program as an empty path, while "-c" alone has no argument at all. Standard error is
        // merged because popen reads only standard output.
        const std::string cmd =
            "'" + kProgram + "' " + (args ? std::string(args) : "-c '" + config + "'") + " 2>&1";
        // The -2 survives only when popen fails. No exit code can equal it, so no expected status
        // is met by accident.
        RunResult result{-2, ""};
        FILE* p = popen(cmd.c_str(), "r");
        if (!p) return result;
        char buf[256];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) result.out.append(buf, n);
        // Called only after reading to the end of the output, so the program can't stall on a full
        // pipe or lose its reader while it still prints.
        const int status = pclose(p);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return result;
    }

    // A file the log writer would name for prefix, slice and day.
    std::string logFile(const std::string& prefix, int daysAgo, unsigned slice = 0) const
    {
        // The date in the name follows the zone in force in the test process, so a test must set
        // its ZoneGuard before calling this. The path always lies under logs, even when a case
        // points log_path elsewhere.
        const std::string path = QorLog::fileNameFor(logs, prefix, slice, localDay(daysAgo));
        // EXPECT rather than ASSERT, because a function that returns a value cannot use the fatal
        // form.
        EXPECT_TRUE(zepatest::writeFile(path, "old line\n"));
        return path;
    }

    zepatest::TempDir tmp;
    std::string logs, attachment, message, config;
    std::vector<Setting> settings;
};

// Has the real log writer create its files, in a child with its own zone so
// that its "today" can lie before the purge's.
void writeRealLogs(const PurgeTree& tree, const char* zone, const std::vector<int>& types)
{
    // Written before the fork so that the child finds a complete configuration to load.
    tree.writeConfig();
    // The zone, the configuration file name and the log level are state of the whole process.
    // Changing them in a child leaves the test process as it was.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The 1 overwrites the zone inherited from the test; tzset then makes the C library take
        // it up before any log file is named.
        setenv("TZ", zone, 1);
        tzset();
        (void)QorConfig::setFileName(tree.config.c_str());
        QorLog::setLevel(1);
        for (int type : types) {
            QorLog& log = QorLog::getLog(type);
            log << "purge test line";
            log.endl();
        }
        // Leaves without exit handlers or a flush of the stdio buffers copied from the parent, so
        // pending test output is not printed twice.
        _exit(0);
    }
    int status = 0;
    // Waiting here means the child has finished with the log directory before the caller lists it
    // or starts the purge.
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace

// The age of a log file counts in whole days from its date to today.
TEST(PurgeLogs, AgeByUnitAndNumber)
{
    // A zone without clock changes, so every day is exactly 86400 seconds and the limits in the
    // table are exact.
    ZoneGuard zone("UTC0");
    struct Case {
        const char* label;
        int unit;
        // Wider than int so that the last row can write a number no int holds into the
        // configuration.
        long long number;
        int daysAgo;
        bool deleted;
    };
    // A file goes only when its age is strictly greater than the limit. Two days ago under 2 days
    // compares 172800 with 172800 and stays; 8 days ago under a week compares 691200 with 604800
    // and goes. 24856 days are 2147558400 seconds, just past a signed 32-bit value, where a
    // wrapped negative age would delete yesterday's file. A future date gives a negative day count
    // and stays even under age 0.
    const Case cases[] = {
        {"age 0 keeps today", 0, 0, 0, false},
        {"age 0 deletes yesterday", 0, 0, 1, true},
        {"1 day deletes 2 days ago", 0, 1, 2, true},
        {"2 days keeps 2 days ago", 0, 2, 2, false},
        {"1 week keeps 7 days ago", 1, 1, 7, false},
        {"1 week deletes 8 days ago", 1, 1, 8, true},
        {"1 month keeps 30 days ago", 2, 1, 30, false},
        {"1 month deletes 31 days ago", 2, 1, 31, true},
        {"1 year keeps 365 days ago", 3, 1, 365, false},
        {"1 year deletes 366 days ago", 3, 1, 366, true},
        {"future date kept", 0, 0, -3, false},
        {"days past 32 bits keep yesterday", 0, 24856, 1, false},
        {"largest number of years keeps yesterday", 3, INT_MAX, 1, false},
        {"number above int range is the largest", 0, 99999999999LL, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh tree for each case, so that no file or setting of one row reaches the next.
        PurgeTree tree;
        tree.set("logs", "log_purge_unit", std::to_string(c.unit));
        tree.set("logs", "log_purge_num", std::to_string(c.number));
        const std::string file = tree.logFile("zepa-general", c.daysAgo);
        const RunResult r = tree.run();
        EXPECT_EQ(0, r.status);
        // A refused age would print a line, so empty output shows that even the largest numbers
        // were accepted as ages.
        EXPECT_EQ("", r.out);
        EXPECT_EQ(!c.deleted, zepatest::exists(file));
    }
}

// Files the real writer made: today's stay, those of a writer whose day is
// one or two days behind go once they are older than the age.
TEST(PurgeLogs, FilesOfTheRealWriter)
{
    // POSIX zone strings count westward, so -14 means 14 hours ahead of UTC and the writer's +12
    // means 12 hours behind it.
    const char* kPurgeZone = "BBB-14";  // 26 hours ahead of the writer below
    ZoneGuard zone(kPurgeZone);
    struct Case {
        const char* label;
        int number;
        bool behindDeleted;
    };
    // At 03:00 on the 10th in the purge's zone the writer has 01:00 on the 9th, one day behind; at
    // 01:00 on the 10th it has 23:00 on the 8th, two days behind. Age 0 deletes either, and an age
    // of 2 days keeps either, so the result does not depend on the hour of the run.
    const Case cases[] = {
        {"age 0", 0, true},
        {"age 2 days", 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        PurgeTree tree;
        tree.set("logs", "log_purge_num", std::to_string(c.number));
        writeRealLogs(tree, "AAA+12", {kLogGeneral, kLogType});
        writeRealLogs(tree, kPurgeZone, {kLogVirus, kLogDebug});
        // Listed before the purge; the expected list is filtered from it in the same order, as the
        // vectors are compared element by element.
        const auto written = zepatest::listDir(tree.logs);
        ASSERT_EQ(4u, written.size());
        // The writer's name for today is the one the purge reads back.
        for (const char* prefix : {"zepa-virus", "zepa-debug"})
            ASSERT_TRUE(zepatest::exists(QorLog::fileNameFor(tree.logs, prefix, 0, localDay(0))))
                << prefix;

        const RunResult r = tree.run();
        EXPECT_EQ(0, r.status);
        std::vector<std::string> want;
        for (const std::string& name : written) {
            // rfind with position 0 tests only the start of the name. These two types were written
            // in the zone that lags.
            const bool behind = name.rfind("zepa-general", 0) == 0 || name.rfind("zepa-type", 0) == 0;
            if (!(behind && c.behindDeleted)) want.push_back(name);
        }
        EXPECT_EQ(want, zepatest::listDir(tree.logs));
    }
}

// Only names that begin with a prefix and end in a real date, written with
// dots as the log writer writes it, go.
TEST(PurgeLogs, NamesAndDates)
{
    ZoneGuard zone("UTC0");
    PurgeTree tree;
    // With age 0 every date before today is old enough, so only the name decides whether a file
    // goes.
    tree.set("logs", "log_purge_num", "0");
    struct Case {
        const char* label;
        std::string name;
        bool deleted;
    };
    // The leading dash is not part of the date. The purge reads the last ten characters only and
    // ignores what stands between prefix and date.
    const std::string old = "-01.02.2003";
    // The last ten characters explain the less obvious rows. The compressed copy ends in
    // "02.2003.gz", where the second dot is missing; the short year ends in "-01.02.203", which
    // starts with a dash instead of a digit. "zepa-type" has nine characters, too few for a date.
    // The century rows pin the leap rule: 1900 divides by 100 but not by 400, 2000 by both.
    const Case cases[] = {
        {"later slice", "zepa-general.0012" + old, true},
        {"virus prefix", "zepa-virus.0000" + old, true},
        {"type prefix", "zepa-type.0000" + old, true},
        {"debug prefix", "zepa-debug.0000" + old, true},
        {"update general prefix", "zepu-general.0000" + old, true},
        {"update debug prefix", "zepu-debug.0000" + old, true},
        {"notification prefix", "zepnot-general.0000" + old, true},
        {"built-in prefix", ".zepa-virus.0000" + old, true},
        {"prefix alone before the date", "zepa-type01.02.2003", true},
        {"dashes for dots", "zepa-general.0000-01-02-2003", false},
        {"one separator not a dot", "zepa-general.0000-01.02_2003", false},
        {"31 February", "zepa-general.0000-02.31.2003", false},
        {"29 February, no leap year", "zepa-general.0000-02.29.2003", false},
        {"29 February, leap year", "zepa-general.0000-02.29.2004", true},
        {"29 February 1900, no leap year", "zepa-general.0000-02.29.1900", false},
        {"29 February 2000, leap year", "zepa-general.0000-02.29.2000", true},
        {"31 April", "zepa-general.0000-04.31.2003", false},
        {"30 April", "zepa-general.0000-04.30.2003", true},
        {"31 December", "zepa-general.0000-12.31.2003", true},
        {"no known prefix", "other.0000" + old, false},
        {"prefix not at start", "x-zepa-general.0000" + old, false},
        {"month 13", "zepa-general.0000-13.02.2003", false},
        {"month 00", "zepa-general.0000-00.02.2003", false},
        {"day 00", "zepa-general.0000-01.00.2003", false},
        {"day 32", "zepa-general.0000-01.32.2003", false},
        {"signed month", "zepa-general.0000-+1.02.2003", false},
        {"blank in day", "zepa-general.0000-01. 2.2003", false},
        {"short year", "zepa-general.0000-01.02.203", false},
        {"letters", "zepa-general.0000-ab.cd.efgh", false},
        {"compressed copy", "zepa-general.0000" + old + ".gz", false},
        {"no date", "zepa-general.log", false},
        {"shorter than a date", "zepa-type", false},
    };
    for (const Case& c : cases) ASSERT_TRUE(zepatest::writeFile(tree.logs + "/" + c.name, "x\n"));
    // Both prefix and date match, so the purge does try this name; it stays because unlink does
    // not remove a directory.
    const std::string subdir = tree.logs + "/zepa-debug.0007" + old;
    ASSERT_EQ(0, mkdir(subdir.c_str(), 0700));

    const RunResult r = tree.run();
    EXPECT_EQ(0, r.status);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(!c.deleted, zepatest::exists(tree.logs + "/" + c.name));
    }
    EXPECT_TRUE(zepatest::exists(subdir)) << "a matching subdirectory stays";
}

// Both log dates are local midnights: a clock change between them must not
// add the hour that would make a file of exactly the age look older.
TEST(PurgeLogs, ClockChangeBetweenDates)
{
    // A zone whose summer time ended three days ago, whatever today is.
    const struct tm today = localDay(0);
    // Adding 362 modulo 365 steps back three days without going negative. For day 200 of the year
    // the end is 197 and the start 15; for day 1 they are 363 and 181, a summer that ended late
    // last year.
    const int end = (today.tm_yday + 362) % 365;
    const int start = (today.tm_yday + 180) % 365;
    // Plain numbers in a zone rule are zero-based days of the year, as tm_yday is. Summer time is
    // one hour ahead of WIN by default and ends at 03:00, so midnight of the last day still
    // belongs to summer.
    const std::string tz =
        "WIN-1SUM," + std::to_string(start) + "/2," + std::to_string(end) + "/3";
    ZoneGuard zone(tz.c_str());

    // The distance is searched for rather than taken as 3, because today was read before the new
    // zone applied and a leap year can shift the change by a day. The loop stops at the nearest
    // midnight whose daylight saving flag differs from today's.
    int k = 1;
    struct tm probe {};
    const time_t midnight = localMidnight(0);
    localtime_r(&midnight, &probe);
    const int todayDst = probe.tm_isdst;
    for (; k < 30; ++k) {
        const time_t t = localMidnight(k);
        localtime_r(&t, &probe);
        if (probe.tm_isdst != todayDst) break;
    }
    ASSERT_LT(k, 30);
    // With k = 3 the gap is 262800 seconds, 73 hours instead of 72. Both sides are whole numbers
    // that a double holds exactly, so comparing for equality is sound.
    ASSERT_EQ(k * 86400.0 + 3600, difftime(localMidnight(0), localMidnight(k)))
        << "the fixture needs an extra hour between the two dates";

    struct Case {
        const char* label;
        int number;
        bool deleted;
    };
    // For k = 3, purgeLogFile rounds 262800 / 86400 = 3.04 to 3 days. That equals an age of 3 and
    // is kept, though the raw seconds exceed 259200; under an age of 2 the file goes.
    const Case cases[] = {
        {"dated exactly the age ago: kept", k, false},
        {"one day older than the age: deleted", k - 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        PurgeTree tree;
        tree.set("logs", "log_purge_num", std::to_string(c.number));
        const std::string file = tree.logFile("zepa-general", k);
        EXPECT_EQ(0, tree.run().status);
        EXPECT_EQ(!c.deleted, zepatest::exists(file));
    }
}

// Quarantine entries go by modification time against today's midnight;
// subdirectories and what they hold stay.
TEST(PurgeQuarantine, ByModificationTime)
{
    ZoneGuard zone("UTC0");
    PurgeTree tree;
    const int kDays = 2;
    // The newest modification time that is still kept: its difference from midnight is exactly
    // 172800 seconds, and the purge deletes only above that. One minute earlier gives 172860 and
    // the entry goes.
    const time_t limit = localMidnight(0) - kDays * 86400;
    struct Case {
        const char* label;
        time_t mtime;
        bool deleted;
    };
    const Case cases[] = {
        {"older than the age", limit - 60, true},
        {"much older", limit - 400 * 86400, true},
        {"exactly the age", limit, false},
        {"younger than the age", limit + 60, false},
        {"now", time(nullptr), false},
        {"future", time(nullptr) + 86400, false},
    };
    for (const char* section : {"attachment", "message"}) {
        tree.set(section, "quarantine_purge_num", std::to_string(kDays));
        const std::string dir = tree.tmp / section;
        for (const Case& c : cases) {
            // The label doubles as the file name, so labels must be unique and free of slashes.
            const std::string path = dir + "/" + c.label;
            ASSERT_TRUE(zepatest::writeFile(path, "quarantined"));
            // Dated after writing, since the write itself sets the modification time to now.
            setMtime(path, c.mtime);
        }
        const std::string sub = dir + "/subdir";
        ASSERT_EQ(0, mkdir(sub.c_str(), 0700));
        ASSERT_TRUE(zepatest::writeFile(sub + "/inner", "x"));
        setMtime(sub + "/inner", limit - 86400);
        // Comes after the inner file is created, because adding an entry refreshes the directory's
        // own time. Old as it is, the directory can then only be kept for being a directory.
        setMtime(sub, limit - 86400);
    }

    const RunResult r = tree.run();
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.out);
    for (const char* section : {"attachment", "message"}) {
        const std::string dir = tree.tmp / section;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(section) + ": " + c.label);
            EXPECT_EQ(!c.deleted, zepatest::exists(dir + "/" + c.label));
        }
        EXPECT_TRUE(zepatest::exists(dir + "/subdir/inner")) << section;
    }
}

// Command line, switches and refused ages: what runs, what is printed, what
// the program returns.
TEST(PurgeTool, CommandLineSwitchesAndErrors)
{
    ZoneGuard zone("UTC0");
    const std::string usageLine = "usage: zepapurge -c <zepa.ini>\n";
    // A rejected option does not end the program: it prints its own line, the loop goes on, and
    // the missing path is reported afterwards. Such cases therefore expect usageLine followed by
    // this text.
    const std::string usage = "zepapurge: no configuration file; " + usageLine;
    struct Case {
        const char* label;
        std::vector<Setting> settings;
        const char* args;  // null: "-c <config>"
        int status;
        std::string out;
        bool logGone, attachmentGone, messageGone;
    };
    // The purges run in the order logs, attachment, message, and a refused age returns at once. A
    // bad message unit therefore still finds the log and the attachment gone, while a bad log unit
    // leaves all three. The unit of a purge that is switched off is not looked at. A switch counts
    // by its first character alone, so "10" is on and "01" is off.
    const Case cases[] = {
        {"all purges on", {}, nullptr, 0, "", true, true, true},
        {"no -c", {}, "", 255, usage, false, false, false},
        {"empty -c", {}, "-c ''", 255, usage, false, false, false},
        {"-c without a path", {}, "-c", 255, "zepapurge: missing argument of -c ignored; " + usageLine + usage, false,
         false, false},
        {"help", {}, "-h", 0, usageLine, false, false, false},
        {"unknown option", {}, "-x", 255, "zepapurge: unknown option -x ignored; " + usageLine + usage, false, false,
         false},
        {"missing configuration", {}, "-c /nonexistent/zepa.ini", 255,
         "zepapurge: can't read the configuration file /nonexistent/zepa.ini.\n", false, false, false},
        {"configuration that does not parse", {}, "-c /proc", 255,
         "zepapurge: can't read the configuration file /proc.\n", false, false, false},
        {"log purge 10 is on", {{"logs", "log_purge", "10"}}, nullptr, 0, "", true, true, true},
        {"log purge 01 is off", {{"logs", "log_purge", "01"}}, nullptr, 0, "", false, true, true},
        {"log purge yes is off", {{"logs", "log_purge", "yes"}}, nullptr, 0, "", false, true, true},
        {"quarantine purge empty is off", {{"attachment", "quarantine_purge", ""}}, nullptr, 0, "",
         true, false, true},
        {"missing unit is days", {{"logs", "log_purge_unit", ""}}, nullptr, 0, "", true, true, true},
        {"missing log directory",
         {{"logs", "log_path", "/nonexistent/logs"}}, nullptr, 0, "", false, true, true},
        {"bad log unit stops at once", {{"logs", "log_purge_unit", "4"}}, nullptr, 255, kAgeError,
         false, false, false},
        {"negative log unit", {{"logs", "log_purge_unit", "-1"}}, nullptr, 255, kAgeError, false,
         false, false},
        {"negative log number", {{"logs", "log_purge_num", "-1"}}, nullptr, 255, kAgeError, false,
         false, false},
        {"bad attachment unit", {{"attachment", "quarantine_purge_unit", "9"}}, nullptr, 255,
         kAgeError, true, false, false},
        {"bad message unit after the others ran",
         {{"message", "quarantine_purge_unit", "7"}}, nullptr, 255, kAgeError, true, true, false},
        {"negative message number", {{"message", "quarantine_purge_num", "-3"}}, nullptr, 255,
         kAgeError, true, true, false},
        {"bad unit of a purge that is off",
         {{"logs", "log_purge", "0"}, {"logs", "log_purge_unit", "4"}}, nullptr, 0, "", false,
         true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        PurgeTree tree;
        for (const Setting& s : c.settings) tree.set(s.section, s.key, s.value);
        // Five days is 432000 seconds, well over the default age of 86400, so whatever survives
        // was spared by the switch, the error or the arguments of its case.
        const std::string log = tree.logFile("zepa-general", 5);
        const std::string inAttachment = tree.attachment + "/old";
        const std::string inMessage = tree.message + "/qfold";
        for (const std::string& path : {inAttachment, inMessage}) {
            ASSERT_TRUE(zepatest::writeFile(path, "x"));
            setMtime(path, localMidnight(5));
        }
        const RunResult r = tree.run(c.args);
        EXPECT_EQ(c.status, r.status);
        EXPECT_EQ(c.out, r.out);
        EXPECT_EQ(!c.logGone, zepatest::exists(log));
        EXPECT_EQ(!c.attachmentGone, zepatest::exists(inAttachment));
        EXPECT_EQ(!c.messageGone, zepatest::exists(inMessage));
    }
}

// getopt's rules: the last -c wins and other options are ignored.
TEST(PurgeTool, OptionOrder)
{
    ZoneGuard zone("UTC0");
    struct Case {
        const char* label;
        std::string args;
    };
    // Shared by both cases, unlike in the other tables; the log file is made anew in each turn
    // because a successful run deletes it.
    PurgeTree tree;
    const std::string good = "'" + tree.config + "'";
    // Each -c overwrites the path, and the file is opened only after all options are read, so the
    // nonexistent first path causes no error.
    const Case cases[] = {
        {"last -c wins", "-c /nonexistent/zepa.ini -c " + good},
        {"unknown option passed over", "-x -c " + good},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string log = tree.logFile("zepa-general", 5);
        const RunResult r = tree.run(c.args.c_str());
        EXPECT_EQ(0, r.status);
        EXPECT_FALSE(zepatest::exists(log));
    }
}

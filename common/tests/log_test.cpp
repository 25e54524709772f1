// Log files: names, slices, change of day, line format, whole lines under
// concurrency, logs whose file cannot be opened, and logs at process exit.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <thread>

#include "QorConfig.h"
#include "QorLog.h"
#include "QorTestUtil.h"

namespace {

// The moment the logs see while a test sets one; 0 for the real clock.
std::atomic<time_t> fakeNow{0};

}  // namespace

// The logs read the date through time(): this program's own definition
// stands in for the C library's, so a test can move the clock by months.
extern "C" time_t time(time_t* out) noexcept
{
    // fakeNow is read once, so a change by another thread cannot slip in between the test for 0
    // and the use of the value.
    time_t now = fakeNow;
    if (now == 0) {
        struct timespec ts;
        // clock_gettime does not go through time(), so the real clock can be read here without
        // recursion.
        now = clock_gettime(CLOCK_REALTIME, &ts) == 0 ? ts.tv_sec : static_cast<time_t>(-1);
    }
    if (out) *out = now;
    return now;
}

namespace {

// Sets the clock for one scope and gives the real one back at its end.
class FakeClock {
public:
    // The destructor goes back to the real clock, not to an earlier fake time, so two of these
    // must not be nested.
    explicit FakeClock(time_t at) { fakeNow = at; }
    ~FakeClock() { fakeNow = 0; }
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;
    void set(time_t at) { fakeNow = at; }
};

// Noon UTC of a calendar day.
time_t noonUtc(int year, int month, int day)
{
    // struct tm counts years from 1900 and months from 0: 7 March 2004 is 104, 2, 7. timegm reads
    // the fields as UTC whatever the local zone is.
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = 12;
    return timegm(&t);
}

using zepatest::ZoneGuard;

using zepatest::TempDir;

struct tm today()
{
    // This calls the time() defined above and then converts to local time, so the result follows
    // both FakeClock and ZoneGuard.
    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    return t;
}

std::string nameFor(const TempDir& dir, const char* prefix, unsigned slice)
{
    // The name depends on the date at the moment of the call. Tests that move the date therefore
    // keep currentPath() or compare with fixed names.
    return QorLog::fileNameFor(dir.path(), prefix, slice, today());
}

// One statement on a log made directly (getLog would lock the mutex).
void line(QorLog& log, const std::string& text)
{
    log << text;
    log.endl();
}

TEST(Log, FileNameFormat)
{
    struct tm day = {};
    // 104, 2 and 7 stand for 7 March 2004. The name has a four-digit slice, then month, day and
    // year in that order.
    day.tm_year = 104;
    day.tm_mon = 2;
    day.tm_mday = 7;
    EXPECT_EQ(QorLog::fileNameFor("/var/log/scan", "general", 2, day),
              "/var/log/scan/general.0002-03.07.2004");
}

TEST(Log, ContinuesTheLastUnbrokenSlice)
{
    struct Case {
        const char* label;
        std::vector<unsigned> present;
        unsigned want;
    };
    const Case cases[] = {
        {"first of the day", {}, 0},
        {"run 0..2", {0, 1, 2}, 2},
        {"gap at 1", {0, 2}, 0},
        {"only 1", {1}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        for (unsigned s : c.present) ASSERT_TRUE(zepatest::writeFile(nameFor(dir, "gen", s), ""));
        QorLog log(dir.path().c_str(), "gen", 0, 0, 0);
        ASSERT_TRUE(log.isValid());
        // The log continues the end of the first unbroken run. With slices 0 and 2 the run ends at
        // 0, so the later file is ignored; with only slice 1 the run starts and ends there.
        EXPECT_EQ(log.currentPath(), nameFor(dir, "gen", c.want));
    }
}

TEST(Log, LineFormatAndValues)
{
    TempDir dir;
    {
        // The inner scope destroys the log before its file is read.
        QorLog log(dir.path().c_str(), "g", kLogHeaderTime | kLogHeaderPid | kLogHeaderTid, 0, 0);
        // The values sit at the edges of their types, and doubles print in fixed notation with six
        // decimals: 1e300 becomes 301 digits before the point, so the formatting has to cope with
        // more than 300 characters for one number.
        log << "n=" << LLONG_MIN << ' ' << ULLONG_MAX << ' ' << -7 << ' ' << 7u << ' ' << LONG_MAX
            << ' ' << 1.5 << ' ' << 1e300 << ' ' << std::string("s") << QOR_SITE("src/x");
        log.endl();
        log.endl();  // no value: a bare newline without header
    }
    std::string text = zepatest::readFile(nameFor(dir, "g", 0));
    std::regex want(
        "\\[\\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d:\\d\\d\\]\\[\\d+\\|\\d+\\]"
        "n=-9223372036854775808 18446744073709551615 -7 7 9223372036854775807 1\\.500000 "
        "1\\d{300}\\.000000 s\\[src/x:\\d+\\]\n\n");
    // regex_match must cover the whole text, so it also proves that the second endl() added one
    // newline and no header.
    EXPECT_TRUE(std::regex_match(text, want)) << text;

    QorLog bare(dir.path().c_str(), "v", 0, 0, 0);
    line(bare, "virus line");
    EXPECT_EQ(zepatest::readFile(nameFor(dir, "v", 0)), "virus line\n");
}

TEST(Log, SlicesPastTheSize)
{
    TempDir dir;
    QorLog log(dir.path().c_str(), "s", 0, 100, 0);
    const std::string text(30, 'x');
    // Three lines make 93 bytes, which is not past 100, so the fourth still goes to the same slice
    // and brings it to 124. Ten lines split into 4, 4 and 2, and the last slice holds 2 * 31 = 62
    // bytes.
    for (int i = 0; i < 10; ++i) line(log, text);  // 31 bytes a line
    // Each slice ends at the first line end past 100 bytes: 4 lines.
    EXPECT_EQ(zepatest::readFile(nameFor(dir, "s", 0)).size(), 124u);
    EXPECT_EQ(zepatest::readFile(nameFor(dir, "s", 1)).size(), 124u);
    EXPECT_EQ(zepatest::readFile(nameFor(dir, "s", 2)).size(), 62u);
    EXPECT_EQ(log.currentPath(), nameFor(dir, "s", 2));
}

TEST(Log, RemovedFileIsCreatedAgain)
{
    TempDir dir;
    QorLog log(dir.path().c_str(), "r", 0, 0, 0);
    line(log, "one");
    // The log may still hold the file open, and a write to an unlinked file succeeds while its
    // data is out of reach. The log has to notice that the name is gone; it then makes slice 0
    // anew, without "one".
    ASSERT_EQ(unlink(log.currentPath().c_str()), 0);
    line(log, "two");
    EXPECT_EQ(zepatest::readFile(nameFor(dir, "r", 0)), "two\n");
}

TEST(Log, LinesReachTheFileAgainAfterAFailedWrite)
{
    TempDir dir;
    QorLog log(dir.path().c_str(), "w", 0, 0, 0);
    line(log, "one");
    // The limit applies to the whole process, including test output sent to a file, so it is put
    // back before anything is checked.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    sighandler_t oldHandler = signal(SIGXFSZ, SIG_IGN);
    rlimit full = saved;
    full.rlim_cur = 4;  // "one\n" fits, nothing more
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &full), 0);
    // This line would start at offset 4, right at the limit, so the write fails. "two" is dropped
    // for good: it must neither turn up later nor keep the following lines from the file.
    line(log, "two");
    (void)setrlimit(RLIMIT_FSIZE, &saved);
    (void)signal(SIGXFSZ, oldHandler);
    line(log, "three");
    line(log, "four");
    EXPECT_EQ(zepatest::readFile(nameFor(dir, "w", 0)), "one\nthree\nfour\n");
}

TEST(Log, ChangeOfDayStartsSliceZero)
{
    // Moving the zone across the date line changes the local date for sure.
    ZoneGuard zone("Etc/GMT+12");
    TempDir dir;
    QorLog log(dir.path().c_str(), "d", 0, 0, 0);
    const std::string first = log.currentPath();
    line(log, "before");
    // In these zone names the sign is reversed: GMT+12 is 12 hours behind UTC and GMT-13 is 13
    // hours ahead. The 25 hours between them exceed a day, so the local date differs at whatever
    // time the test runs.
    zone.set("Etc/GMT-13");
    line(log, "at the change");  // belongs to the old file; the next goes to the new one
    line(log, "after");
    const std::string second = log.currentPath();
    EXPECT_NE(first, second);
    // The name ends in ".0000-" and a ten-character date, 16 characters in all; the first 6 of
    // them show the slice number.
    EXPECT_EQ(second.substr(second.size() - 16, 6), ".0000-");
    EXPECT_EQ(zepatest::readFile(first), "before\nat the change\n");
    EXPECT_EQ(zepatest::readFile(second), "after\n");
}

TEST(Log, ChangeOfMonthOrYearOnTheSameDayStartsANewFile)
{
    // The day of the month alone does not tell two dates apart.
    struct Case {
        const char* label;
        time_t from, to;
        const char* fromName;
        const char* toName;
    };
    const Case cases[] = {
        {"next month", noonUtc(2004, 3, 7), noonUtc(2004, 4, 7), "m.0000-03.07.2004",
         "m.0000-04.07.2004"},
        {"next year", noonUtc(2004, 3, 7), noonUtc(2005, 3, 7), "m.0000-03.07.2004",
         "m.0000-03.07.2005"},
    };
    // In UTC the noon times below fall on exactly the calendar days that the expected names spell
    // out.
    ZoneGuard utc("UTC0");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        // The clock has to be set before the log is made, because the constructor already picks
        // the file name from the date.
        FakeClock clock(c.from);
        QorLog log(dir.path().c_str(), "m", 0, 0, 0);
        EXPECT_EQ(log.currentPath(), dir / c.fromName);
        line(log, "before");
        clock.set(c.to);
        // The new date is acted on only once a line is complete, so this line still ends the old
        // file and the next one opens the new.
        line(log, "at the change");
        line(log, "after");
        EXPECT_EQ(log.currentPath(), dir / c.toName);
        EXPECT_EQ(zepatest::readFile(dir / c.fromName), "before\nat the change\n");
        EXPECT_EQ(zepatest::readFile(dir / c.toName), "after\n");
    }
}

TEST(Log, CachedLinesWaitForTheCacheOrAFlush)
{
    TempDir dir;
    QorLog log(dir.path().c_str(), "c", 0, 0, 1000);
    // The 5 bytes of "held\n" are far below the cache size of 1000, so ending the line does not
    // write it out.
    line(log, "held");
    const std::string path = nameFor(dir, "c", 0);
    EXPECT_EQ(zepatest::readFile(path), "");
    log.flush();
    EXPECT_EQ(zepatest::readFile(path), "held\n");
}

// Runs each test body in a forked child and judges it by the exit status. The directory is made in
// the parent before the fork, so files written by the child can still be read after it has ended.
// getLog locks, so the bodies finish each use of a log with std::endl or flush().
class LogSingleton : public ::testing::Test {
protected:
    void configure(const std::string& logPath, int cache)
    {
        // A failed ASSERT leaves only configure, not its caller, which is why some bodies ask
        // HasFailure() before going on.
        ASSERT_TRUE(zepatest::writeFile(
            dir / "zepa.ini", "[logs]\nlog_path=" + logPath +
                                  "\nzepa_general_log_prefix=general\nzepa_debug_log_prefix=debug\n"
                                  "zepa_virus_log_prefix=virus\nslice_size=1m\ninternal_cache_size=" +
                                  std::to_string(cache) + "\n"));
        ASSERT_EQ(QorConfig::setFileName((dir / "zepa.ini").c_str()), 0);
    }

    // The logs, the level and the configuration are made once per process:
    // each test runs in a child of its own so that it starts without them.
    template <class Body>
    void isolated(Body body)
    {
        // fork copies unwritten stdio buffers, and without this flush the same output could appear
        // from both processes.
        std::fflush(nullptr);
        pid_t child = fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            alarm(120);  // a hang ends as a failure, not as a stuck run
            body();
            std::fflush(nullptr);
            // Failures recorded in the child do not reach the parent's results, so they travel as
            // the exit status. _exit skips the exit handlers and does not flush stdio, hence the
            // fflush before it.
            _exit(HasFailure() ? 1 : 0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    }

    TempDir dir;
};

TEST_F(LogSingleton, TypesAndUnknownTypeIsGeneral)
{
    isolated([&] {
        configure(dir.path(), 0);
        QorLog::getLog(7) << "via seven" << std::endl;
        QorLog::getLog(kLogGeneral) << "via zero" << std::endl;
        QorLog::getLog(kLogVirus) << "EICAR-like marker" << std::endl;
        QorLog::getLog(kLogDebug) << QOR_SITE("../daemon/c_c++/src/QorMIMEParser") << "dbg"
                                  << std::endl;
        // An unknown type has to give the very same object as type 0, not a second log on the same
        // file.
        EXPECT_EQ(&QorLog::getLog(7).flush(), &QorLog::getLog(0).flush());
        std::string general = zepatest::readFile(nameFor(dir, "general", 0));
        // The "]" closes the header, so the match shows that the text follows it directly. The
        // virus log is compared whole because its lines have no header.
        EXPECT_NE(general.find("]via seven\n"), std::string::npos);
        EXPECT_NE(general.find("]via zero\n"), std::string::npos);
        EXPECT_EQ(zepatest::readFile(nameFor(dir, "virus", 0)), "EICAR-like marker\n");
        std::string debug = zepatest::readFile(nameFor(dir, "debug", 0));
        EXPECT_NE(debug.find("][../daemon/c_c++/src/QorMIMEParser:"), std::string::npos) << debug;
    });
}

TEST_F(LogSingleton, DebugLevelDisablesTheCache)
{
    isolated([&] {
        // The level is set before the first getLog makes the logs. At level 3 the line must be in
        // the file right after std::endl, although a cache of 100000 is configured.
        QorLog::setLevel(3);
        EXPECT_EQ(QorLog::getLevel(), 3);
        configure(dir.path(), 100000);
        QorLog::getLog(kLogGeneral) << "now" << std::endl;
        EXPECT_NE(zepatest::readFile(nameFor(dir, "general", 0)).find("]now\n"), std::string::npos);
    });
}

TEST_F(LogSingleton, LogWithoutFileDropsLinesAndKeepsLocking)
{
    isolated([&] {
        configure(dir / "missing", 0);
        // A lock kept after a dropped line would block the next round, and the alarm in isolated()
        // would then end the child.
        for (int i = 0; i < 3; ++i) QorLog::getLog(kLogGeneral) << "lost " << i << std::endl;
        QorLog::getLog(kLogGeneral).flush();
        EXPECT_FALSE(QorLog::getLog(kLogGeneral).flush().isValid());
    });
}

TEST_F(LogSingleton, ConcurrentLinesStayWhole)
{
    isolated([&] {
        configure(dir.path(), 0);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([t] {
                for (int i = 0; i < 500; ++i)
                    QorLog::getLog(kLogVirus) << "thread " << t << " line " << i << " end"
                                              << std::endl;
            });
        for (auto& th : threads) th.join();
        std::string text = zepatest::readFile(nameFor(dir, "virus", 0));
        // Virus lines carry no header, so the pattern covers a complete line, and one mixed with
        // another thread's text cannot match. At 22 bytes at most, 4 * 500 lines make up to 44000
        // bytes and stay in the first slice.
        std::regex whole("thread \\d line \\d+ end");
        size_t lines = 0, start = 0;
        for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1, ++lines)
            EXPECT_TRUE(std::regex_match(text.substr(start, nl - start), whole));
        EXPECT_EQ(lines, 2000u);
    });
}

TEST_F(LogSingleton, ExitWritesTheCacheOut)
{
    isolated([&] {
        configure(dir.path(), 100000);
        if (HasFailure()) return;
        QorLog::getLog(kLogGeneral) << "held in the cache" << std::endl;
        EXPECT_EQ(zepatest::readFile(nameFor(dir, "general", 0)), "");
        // exit(0) below would report success whatever was recorded, so a failure has to leave here
        // with its own status.
        if (HasFailure()) _exit(1);
        // Only exit runs the exit handlers that write the cache out; returning to isolated() would
        // end in _exit and skip them.
        exit(0);
    });
    const std::string text = zepatest::readFile(nameFor(dir, "general", 0));
    EXPECT_NE(text.find("]held in the cache\n"), std::string::npos) << text;
}

// Raised after a line's std::endl has returned, so it never counts a line that is still being
// written.
std::atomic<int> linesAtExit{0};
// An exit handler takes no arguments, so the path reaches it through this variable.
std::string exitLogPath;

// Runs after the general log's own exit handler, while a thread still logs:
// its next lines must reach the file at once, after all that was cached.
void checkLogAfterItsExitHandler()
{
    // Three more lines must be finished from here on, which shows that the log still accepts and
    // releases its lock after its own handler ran. The wait gives up after about ten seconds.
    const int seen = linesAtExit;
    for (int i = 0; linesAtExit < seen + 3; ++i) {
        if (i == 10000) {
            std::fputs("the logging thread got stuck at exit\n", stderr);
            _exit(3);
        }
        usleep(1000);
    }
    // The count is taken before the file is read: each line counted must already be there, while
    // lines added in between can only make found larger.
    const int logged = linesAtExit;
    std::string text = zepatest::readFile(exitLogPath);
    // Cuts off an incomplete last line. Without any newline rfind gives npos, and npos + 1 wraps
    // to 0, which leaves the text empty.
    text.resize(text.rfind('\n') + 1);  // a flush may be under way
    int found = 0;
    for (size_t at = 0; (at = text.find("]exit race ", at)) != std::string::npos; ++at) ++found;
    if (text.find("]held in the cache\n") == std::string::npos || found < logged) {
        std::fprintf(stderr, "%d of %d lines logged at exit reached the file\n", found, logged);
        _exit(4);
    }
}

TEST_F(LogSingleton, ExitWhileAThreadLogsKeepsTheLogUsable)
{
    isolated([&] {
        // Registered before the log exists, so it runs after the log's handler.
        ASSERT_EQ(atexit(&checkLogAfterItsExitHandler), 0);
        configure(dir.path(), 100000);
        if (HasFailure()) return;
        exitLogPath = nameFor(dir, "general", 0);
        QorLog::getLog(kLogGeneral) << "held in the cache" << std::endl;
        EXPECT_EQ(zepatest::readFile(exitLogPath), "");
        // The thread never returns and is detached, so it is still logging while exit runs the
        // handlers; the end of the process stops it.
        std::thread([] {
            for (int i = 0;; ++i) {
                QorLog::getLog(kLogGeneral) << "exit race " << i << std::endl;
                ++linesAtExit;
            }
        }).detach();
        while (linesAtExit == 0) usleep(1000);
        if (HasFailure()) _exit(1);
        exit(0);
    });
}

TEST(Log, MailTextIsMadeSafeForOneLine)
{
    struct Case {
        const char* label;
        std::string in;
        size_t cap;
        std::string want;
    };
    const Case cases[] = {
        {"forged line", "x\r\n[01/01/2000 00:00:00] fake", 256, "x??[01/01/2000 00:00:00] fake"},
        {"NUL, DEL and ESC", std::string("a\0b\x7f\x1b", 5), 256, "a?b??"},
        {"TAB and 8-bit kept", "a\tb\xe9", 256, "a\tb\xe9"},
        {"capped", std::string(300, 'z'), 256, std::string(256, 'z')},
        {"own cap", "abcdef", 3, "abc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(logSafe(c.in, c.cap), c.want);
    }
}

}  // namespace

// Configuration reader, integer suffixes, reload and the in-place rewrite.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <thread>
#include <utility>
#include <vector>

#include "QorConfig.h"
#include "QorConfigKeys.h"
#include "QorTestUtil.h"

namespace {

using zepatest::TempDir;

// Nearly every line stands for one parsing rule, and the cases in ParseTable hold the expected
// outcome. Order matters for the repeated key dup and the repeated section [twice], so a line that
// is moved or added needs its case checked too.
const char kSample[] =
    "# comment\n"
    "orphan=dropped\n"
    "[logs]\n"
    "  log_path = /var/log/zepa  \r\n"
    "a=b=c\n"
    "k\tv=w\n"
    "empty=\n"
    "bare\n"
    "dup=1\n"
    "dup=2\n"
    "hash=x # not a comment\n"
    "[twice] trailing text\n"
    "first=1\n"
    "[ spaced ]\n"
    "s=1\n"
    "[twice]\n"
    "second=2\n"
    "[]\n"
    "nameless=1\n";

TEST(Config, ParseTable)
{
    TempDir dir;
    ASSERT_TRUE(zepatest::writeFile(dir / "zepa.ini", kSample));
    QorConfig c((dir / "zepa.ini").c_str());
    ASSERT_TRUE(c.isValid());
    struct Case {
        const char* section;
        const char* key;
        std::string want;
    };
    // The split comes at the first separator, which may be a tab: "a=b=c" gives b=c, and "k\tv=w"
    // gives key k with value v=w. The last dup wins, and the second [twice] replaces the first, so
    // first reads as empty. Blanks inside the brackets belong to the section name, while keys
    // under [] cannot be looked up. Names are case-sensitive.
    const Case cases[] = {
        {"logs", "log_path", "/var/log/zepa"},
        {"logs", "a", "b=c"},
        {"logs", "k", "v=w"},
        {"logs", "empty", ""},
        {"logs", "bare", ""},
        {"logs", "dup", "2"},
        {"logs", "hash", "x # not a comment"},
        {"logs", "orphan", ""},
        {"twice", "first", ""},
        {"twice", "second", "2"},
        {" spaced ", "s", "1"},
        {"", "nameless", ""},
        {"missing", "x", ""},
        {"logs", "LOG_PATH", ""},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(std::string(t.section) + "/" + t.key);
        EXPECT_EQ(std::string(c.getString(t.section, t.key)), t.want);
        // The same look-up with std::string arguments must agree with the one that takes C
        // strings.
        EXPECT_EQ(c.getString(std::string(t.section), std::string(t.key)), t.want);
    }
}

TEST(Config, BrokenOrMissingFileIsInvalid)
{
    TempDir dir;
    // The header without its closing bracket is the fault; the sound section ahead of it shows
    // what remains readable.
    ASSERT_TRUE(zepatest::writeFile(dir / "bad.ini", "[ok]\nk=v\n[broken\nx=y\n"));
    QorConfig bad((dir / "bad.ini").c_str());
    EXPECT_FALSE(bad.isValid());
    EXPECT_STREQ(bad.getString("ok", "k"), "v");  // stored before the fault
    QorConfig missing((dir / "none.ini").c_str());
    EXPECT_FALSE(missing.isValid());
    // An invalid configuration still answers with an empty string, not null; EXPECT_STREQ would
    // fail on null.
    EXPECT_STREQ(missing.getString("ok", "k"), "");
    ASSERT_TRUE(zepatest::writeFile(dir / "nosection.ini", "k=v\n"));
    QorConfig none((dir / "nosection.ini").c_str());
    // A key above every section is dropped but does not make the file invalid.
    EXPECT_TRUE(none.isValid());
    EXPECT_STREQ(none.getString("", "k"), "");
}

// The table holds exactly the sample's keys (the sample lists every key the
// programs read), so the sample draws no warning and a typo does.
TEST(ConfigKeys, TableIsTheSampleAndTyposAreNamed)
{
    QorConfig sample(ZEPA_SOURCE_ROOT "/samples/zepa.ini");
    ASSERT_TRUE(sample.isValid());
    EXPECT_EQ(unknownConfigEntries(sample, "zepa.ini"), std::vector<std::string>{});
    size_t sampleKeys = 0;
    for (const auto& section : sample.entries()) sampleKeys += section.second.size();
    // The empty list above shows that every sample key is in the table. With equal counts, the
    // table has no further key that the sample lacks, as long as its entries are distinct.
    EXPECT_EQ(knownConfigKeys().size(), sampleKeys);

    TempDir dir;
    // A section given again drops the keys of the one before; a key above
    // every section is read by nobody.
    ASSERT_TRUE(zepatest::writeFile(dir / "zepa.ini", "log_level=2\n[milter]\nvirus_filter=1\n"
                                                      "[milter]\nvirus_filtr=1\ntype_filter=1\n"
                                                      "[virus_filer]\ngeneral_first_action=3\n"
                                                      "[logs]\nLog_Path=/var/log\nlog_path\t/x\n[milter]\n"
                                                      "type_filter=1\n"));
    QorConfig typos((dir / "zepa.ini").c_str());
    // The second argument only labels the messages; the settings come from the file in the
    // temporary directory. The comparison is exact, order included, and that order is not the
    // file's: [logs] is named before [virus_filer]. Three [milter] headers give one message, and
    // virus_filtr gives none because its section was replaced.
    EXPECT_EQ(unknownConfigEntries(typos, "/etc/zepa/zepa.ini"),
              (std::vector<std::string>{
                  "/etc/zepa/zepa.ini: key log_level stands outside any section, ignored.",
                  "/etc/zepa/zepa.ini: section [milter] is given more than once; only the last one's keys are read.",
                  "/etc/zepa/zepa.ini: unknown key Log_Path in [logs], ignored.",
                  "/etc/zepa/zepa.ini: unknown section [virus_filer], its keys are ignored.",
              }));
    EXPECT_STREQ(typos.getString("milter", "virus_filter"), "");  // the last [milter] holds type_filter only
}

TEST(Config, GetIntTable)
{
    struct Case {
        const char* value;
        int want;
    };
    // Suffixes multiply by powers of 1024 in either case: 10k is 10 * 1024 = 10240. A b or an
    // unknown letter leaves the number as it is. Results outside int are clamped: 2g is
    // 2147483648, one above INT_MAX, and so becomes INT_MAX. Reading stops at the x of 0x10, which
    // leaves 0.
    const Case cases[] = {
        {"10k", 10240},     {"2M", 2097152},    {"1g", 1073741824}, {"7", 7},
        {"12x", 12},        {"k", 0},           {"", 0},            {"-3k", -3072},
        {"5b", 5},          {"3B", 3},          {"2g", INT_MAX},    {"-4g", INT_MIN},
        {"99999999999", INT_MAX},               {"-99999999999999999999", INT_MIN},
        {"  8", 8},         {"0x10", 0},
    };
    TempDir dir;
    std::string text = "[n]\n";
    // Keys are built from the case index, v0, v1 and so on, and rebuilt the same way below, so
    // cases can be added or reordered freely.
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        text += "v" + std::to_string(i) + "=" + cases[i].value + "\n";
    ASSERT_TRUE(zepatest::writeFile(dir / "n.ini", text));
    QorConfig c((dir / "n.ini").c_str());
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        SCOPED_TRACE(cases[i].value);
        std::string key = "v" + std::to_string(i);
        EXPECT_EQ(c.getInt("n", key.c_str()), cases[i].want);
    }
    // A missing key cannot be told from a stored 0.
    EXPECT_EQ(c.getInt("n", "missing"), 0);
}

TEST(Config, SingletonAndReload)
{
    TempDir dir;
    const std::string path = dir / "zepa.ini";
    // The file does not exist yet, so the name must be refused and fileName stay empty. The tests
    // above in this file never call setFileName; one placed ahead that does could change what the
    // next line sees.
    EXPECT_EQ(QorConfig::setFileName(path.c_str()), -1);
    EXPECT_TRUE(QorConfig::fileName.empty());
    ASSERT_TRUE(zepatest::writeFile(path, "[a]\nk=1\n"));
    ASSERT_EQ(QorConfig::setFileName(path.c_str()), 0);
    EXPECT_EQ(QorConfig::fileName, path);
    QorConfig* first = QorConfig::getInstance();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(QorConfig::getInstance(), first);
    EXPECT_EQ(first->getInt("a", "k"), 1);

    ASSERT_TRUE(zepatest::writeFile(path, "[a]\nk=2\n"));
    EXPECT_EQ(QorConfig::reload(), 0);
    // The instance is fetched again after each reload; nothing here relies on the older pointer
    // first staying current.
    EXPECT_EQ(QorConfig::getInstance()->getInt("a", "k"), 2);

    // A broken or vanished file keeps the settings in force.
    ASSERT_TRUE(zepatest::writeFile(path, "[a\nk=3\n"));
    EXPECT_EQ(QorConfig::reload(), -1);
    EXPECT_EQ(QorConfig::getInstance()->getInt("a", "k"), 2);
    // Failure to open the file is tested apart from failure to parse it; both must leave k at 2.
    ASSERT_EQ(unlink(path.c_str()), 0);
    EXPECT_EQ(QorConfig::reload(), -1);
    EXPECT_TRUE(QorConfig::getInstance()->isValid());
    EXPECT_EQ(QorConfig::getInstance()->getInt("a", "k"), 2);
}

// What an owner derives from a configuration is built once per instance
// and lives as long as it: a value another instance builds, or a reload,
// leaves it alone.
struct DerivedK {
    // reads counts constructions across the whole process, so tests compare it with a value saved
    // beforehand. It is atomic because threads may construct at the same time.
    explicit DerivedK(const QorConfig& config) : k(config.getInt("a", "k")) { ++reads; }
    int k;
    static inline std::atomic<int> reads{0};
};

TEST(Config, DerivedSettingsLiveWithTheirInstance)
{
    TempDir dir;
    ASSERT_TRUE(zepatest::writeFile(dir / "one.ini", "[a]\nk=1\n"));
    ASSERT_TRUE(zepatest::writeFile(dir / "two.ini", "[a]\nk=2\n"));
    const QorConfig one((dir / "one.ini").c_str());
    const int before = DerivedK::reads;
    const DerivedK& fromOne = one.derived<DerivedK>();
    // The same address and a count raised by exactly one show that the second call built nothing.
    EXPECT_EQ(&one.derived<DerivedK>(), &fromOne);
    EXPECT_EQ(DerivedK::reads, before + 1);
    {
        // This instance is destroyed at the end of the block, before fromOne is read again.
        const QorConfig two((dir / "two.ini").c_str());
        EXPECT_EQ(two.derived<DerivedK>().k, 2);
    }
    EXPECT_EQ(fromOne.k, 1);  // a use after free before it lived in its instance

    // Threads meeting at the first use all get the one value kept.
    const QorConfig fresh((dir / "two.ini").c_str());
    // Sized before the threads start, so the elements never move; each thread writes only its own
    // element, and they are read after the joins.
    std::vector<const DerivedK*> seen(8);
    std::vector<std::thread> threads;
    for (auto& s : seen) threads.emplace_back([&fresh, &s] { s = &fresh.derived<DerivedK>(); });
    for (auto& t : threads) t.join();
    for (const DerivedK* s : seen) EXPECT_EQ(s, seen[0]);
}

TEST(Config, DerivedSettingsFollowAReload)
{
    TempDir dir;
    const std::string path = dir / "zepa.ini";
    ASSERT_TRUE(zepatest::writeFile(path, "[a]\nk=1\n"));
    ASSERT_EQ(QorConfig::setFileName(path.c_str()), 0);
    // Makes this file the one in force, whatever configuration an earlier test left loaded.
    ASSERT_EQ(QorConfig::reload(), 0);
    EXPECT_EQ(config()->derived<DerivedK>().k, 1);

    ASSERT_TRUE(zepatest::writeFile(path, "[a]\nk=2\n"));
    ASSERT_EQ(QorConfig::reload(), 0);
    EXPECT_EQ(config()->derived<DerivedK>().k, 2);
    // Saved after the value for k=2 was built, so an unchanged count proves that the failed reload
    // kept both the instance and its derived value.
    const int before = DerivedK::reads;
    ASSERT_TRUE(zepatest::writeFile(path, "[a\n"));
    EXPECT_EQ(QorConfig::reload(), -1);
    EXPECT_EQ(config()->derived<DerivedK>().k, 2);
    EXPECT_EQ(DerivedK::reads, before);
}

// Many types derived from one instance: each keeps a value of its own, also
// past the slots that are read without the lock.
template <int N>
struct Numbered {
    // Each N is a type of its own, and adding N makes a mix-up visible: with k=100, Numbered<7>
    // must hold 107.
    explicit Numbered(const QorConfig& config) : k(config.getInt("a", "k") + N) {}
    int k;
};

template <int... N>
std::vector<int> derivedValues(const QorConfig& config, std::integer_sequence<int, N...>)
{
    // A braced list is evaluated from left to right, so the types are first requested in the order
    // 0, 1, 2 and so on.
    std::vector<int> values{config.derived<Numbered<N>>().k...};
    const std::vector<int> again{config.derived<Numbered<N>>().k...};
    // The second pass runs once all the values exist. If any differs, the empty result makes the
    // caller's comparison fail.
    return values == again ? values : std::vector<int>{};
}

TEST(Config, EveryDerivedTypeKeepsItsOwnValue)
{
    TempDir dir;
    ASSERT_TRUE(zepatest::writeFile(dir / "zepa.ini", "[a]\nk=100\n"));
    const QorConfig config((dir / "zepa.ini").c_str());
    std::vector<int> want;
    for (int n = 0; n < 40; ++n) want.push_back(100 + n);
    EXPECT_EQ(derivedValues(config, std::make_integer_sequence<int, 40>{}), want);
}

// before and after are whole file contents, so a change to any byte outside the key's lines fails
// the case.
struct RewriteCase {
    const char* label;
    std::string before;
    const char* section;
    const char* key;
    std::string value;
    std::string after;
};

TEST(Config, SetValueTable)
{
    // Keys match in full, so last does not touch last_update_time. A rewritten line takes the
    // plain form key=value with LF: "k = old\r\n" becomes "k=new\n", while its neighbours keep
    // their CR LF. A key with a tab separator is rewritten too, and line breaks in a value become
    // spaces. A missing key is no error: the call returns 0 and adds nothing.
    const RewriteCase cases[] = {
        {"replaces only the shorter key", "[lf]\nlast_update_time=1\nlast=2\n", "lf", "last", "9",
         "[lf]\nlast_update_time=1\nlast=9\n"},
        {"CR LF kept elsewhere", "[a]\r\nk = old\r\nz=1\r\n", "a", "k", "new",
         "[a]\r\nk=new\nz=1\r\n"},
        {"missing key unchanged", "[a]\nx=1\n", "a", "k", "v", "[a]\nx=1\n"},
        {"other section untouched", "[b]\nk=1\n[a]\nk=2\n", "a", "k", "3", "[b]\nk=1\n[a]\nk=3\n"},
        {"every line of the key", "[a]\nk=1\nk\t2\n", "a", "k", "x", "[a]\nk=x\nk=x\n"},
        {"long value not cut", "[a]\nk=1\n", "a", "k", std::string(600, 'v'),
         "[a]\nk=" + std::string(600, 'v') + "\n"},
        {"value cannot add a line", "[a]\nk=1\n", "a", "k", "x\n[evil]\ny=1",
         "[a]\nk=x [evil] y=1\n"},
    };
    for (const RewriteCase& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        const std::string path = dir / "zepa.ini";
        ASSERT_TRUE(zepatest::writeFile(path, c.before));
        // Set explicitly so that the check below can tell whether the rewrite preserves the mode.
        ASSERT_EQ(chmod(path.c_str(), 0640), 0);
        ASSERT_EQ(QorConfig::setFileName(path.c_str()), 0);
        EXPECT_EQ(QorConfig::getInstance()->setValue(c.section, c.key, c.value.c_str()), 0);
        EXPECT_EQ(zepatest::readFile(path), c.after);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        // The configuration must be the only entry left, with no working copy beside it.
        EXPECT_EQ(zepatest::listDir(dir.path()), std::vector<std::string>{"zepa.ini"});
    }
}

TEST(Config, FailedRewriteKeepsTheFile)
{
    TempDir dir;
    const std::string path = dir / "zepa.ini";
    // The long comment line takes the file well past the 4096-byte limit set in the child, so a
    // full copy cannot fit.
    const std::string original = "[a]\nk=1\n" + std::string(20000, '#') + "\n";
    ASSERT_TRUE(zepatest::writeFile(path, original));
    ASSERT_EQ(QorConfig::setFileName(path.c_str()), 0);
    // The copy cannot grow past 4 KiB: the write fails part-way.
    pid_t child = fork();
    if (child == 0) {
        // By default SIGXFSZ would kill the child at the limit; when it is ignored, the write
        // fails with an error that setValue can report.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl = {4096, 4096};
        setrlimit(RLIMIT_FSIZE, &rl);
        // Exit code 0 means that setValue returned -1 as expected. _exit ends the child here, so
        // it never returns through the test and its copy of dir cannot remove the directory the
        // parent still checks.
        _exit(QorConfig::getInstance()->setValue("a", "k", "2") == -1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal fails this check as well as one with a nonzero code.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(zepatest::readFile(path), original);
    EXPECT_EQ(zepatest::listDir(dir.path()), std::vector<std::string>{"zepa.ini"});

    ASSERT_EQ(unlink(path.c_str()), 0);
    // With the file gone, the rewrite must fail and must not create a new one.
    EXPECT_EQ(QorConfig::getInstance()->setValue("a", "k", "2"), -1);
    EXPECT_TRUE(zepatest::listDir(dir.path()).empty());
}

}  // namespace

// The update agent against the stand-in engine and update client: installed
// and offered versions (the engine's two texts must agree), the walk's
// failures, texts from a hostile engine, option flags and context
// properties, and update runs over a file:// feed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "LivefeedLibrary.h"
#include "QorLF.h"
#include "UpdateTestUtil.h"

using updatetest::EnvGuard;
using updatetest::Host;
using updatetest::kEngineText;
using updatetest::kMalwareText;
using updatetest::kVirusText;

namespace {

// Both directories stand in for [ZELQA] engine_path. The engine under hostile answers with the
// texts the tests put into ZEPA_HOSTILE_VERSION and ZEPA_HOSTILE_NAME; the one under incomplete
// lacks an entry point, so the agent has to refuse it as if no engine were there.
const std::string kHostile = ZEPA_BINARY_ROOT "/update/tests/hostile";
const std::string kIncomplete = ZEPA_BINARY_ROOT "/update/tests/incomplete";

// Values no query can produce, so a test can tell an entry left alone from one that was rewritten
// or cleared. The literal keys 1, 2 and 4 in the tables below are the same ids as the three
// constants here.
QorVersionMap marked()
{
    return {{COMPONENT_SCAN_ENGINE, "old-1"}, {COMPONENT_VIRUS_PATTERN, "old-2"}, {COMPONENT_MALWARE_PATTERN, "old-4"}};
}

}  // namespace

// The text is the decimal number cut from the right: two digits, then three, then the rest. 123456
// splits into 56, 234 and 1 and reads 1.234.56; a short number is filled with zeros, so 0 reads
// 0.000.00.
TEST(PatternText, BothDirections)
{
    struct Case {
        const char* label;
        unsigned number;
        const char* text;
    };
    const Case cases[] = {
        {"example", 123456, "1.234.56"},
        {"zero", 0, "0.000.00"},
        {"largest", 4294967295u, "42949.672.95"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(patternVersionText(c.number), c.text);
        EXPECT_EQ(patternNumberFromText(c.text), c.number);
    }
    // Refused texts give 0, which is also what the valid text 0.000.00 gives, so a result of 0
    // alone does not tell a bad text from number zero. 42949.672.96 is 4294967296, one more than
    // 32 bits hold.
    struct Bad {
        const char* label;
        const char* text;
    };
    const Bad bad[] = {{"empty", ""}, {"dots only", ".."}, {"letter", "1.2a.3"}, {"past 32 bits", "42949.672.96"},
                       {"sign", "-1"}};
    for (const Bad& b : bad) EXPECT_EQ(patternNumberFromText(b.text), 0u) << b.label;
}

// Each test gets a fresh host whose zepa.ini is the configuration of this process. The
// configuration is shared, so a test that edits host_.ini has to call load() again before the
// agent sees the change, and a local Host that is loaded replaces host_ as the configuration.
class Agent : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(host_.ok());
        ASSERT_TRUE(host_.load());
    }
    // Runs after every test of the fixture, so a client library acquired by the agent or by the
    // test body must have been released by then. An ASSERT that leaves a test between acquire and
    // release therefore shows up here as a second failure.
    void TearDown() override { EXPECT_FALSE(LivefeedLibrary::isLoaded()) << "the client stays held"; }

    Host host_;
    // Constructed before SetUp loads the configuration, and used by some tests after a second
    // load(), so these tests rely on the agent reading its settings when it is called, not when it
    // is made.
    QorLF agent_;
};

// The feed is made from the installed engine and from patterns with the installed numbers, so
// nothing in it is newer. The installed and the offered engine version reach the agent in
// different forms, and both have to end as the same text, 1.000.1001.
TEST_F(Agent, InstalledAndOfferedVersionsAgreeForTheSameComponents)
{
    ASSERT_TRUE(host_.sourcePattern("vkvptn.100", updatetest::kVirusNumber, {zelqatest::kAlpha}));
    ASSERT_TRUE(host_.sourcePattern("vkaptn.100", updatetest::kMalwareNumber, {zelqatest::kSpy}));
    ASSERT_TRUE(host_.makeFeed({"vkvptn.100", "vkaptn.100"}));

    QorVersionMap installed = allComponents();
    ASSERT_EQ(agent_.getVersion(installed, 0), 0);
    const QorVersionMap want = {
        {COMPONENT_SCAN_ENGINE, kEngineText}, {COMPONENT_VIRUS_PATTERN, kVirusText}, {COMPONENT_MALWARE_PATTERN, kMalwareText}};
    EXPECT_EQ(installed, want);

    // Otherwise every scheduled run would restart the daemon for nothing.
    QorVersionMap offered = allComponents();
    ASSERT_EQ(agent_.getVersion(offered, 1), 0);
    EXPECT_EQ(offered, installed);
}

// Components are read in rising id order and each text is stored as soon as it is read. On -1 the
// map is therefore partly new: with no virus pattern, id 1 already holds 1.000.1001 while 2 and 4
// keep old-2 and old-4. An unknown id counts as a failure at its place in that order, and an
// engine that cannot be loaded fails before the first entry.
TEST_F(Agent, InstalledVersionWalkStopsAtTheFirstFailure)
{
    struct Case {
        const char* label;
        const char* engineDir;    // null: the host's own engine
        const char* removeFile;   // pattern file removed first
        QorVersionMap map;
        int want;
        QorVersionMap wantMap;
    };
    const QorVersionMap all = marked();
    const Case cases[] = {
        {"every component", nullptr, nullptr, all, 0,
         {{1, kEngineText}, {2, kVirusText}, {4, kMalwareText}}},
        {"no virus pattern", nullptr, "vkvptn.100", all, -1, {{1, kEngineText}, {2, "old-2"}, {4, "old-4"}}},
        {"no malware pattern", nullptr, "vkaptn.100", all, -1, {{1, kEngineText}, {2, kVirusText}, {4, "old-4"}}},
        {"unknown id 3", nullptr, nullptr, {{2, "x"}, {3, "y"}, {4, "z"}}, -1, {{2, kVirusText}, {3, "y"}, {4, "z"}}},
        {"empty map", nullptr, nullptr, {}, 0, {}},
        {"no engine library", "", nullptr, all, -1, all},
        {"engine lacks an entry point", kIncomplete.c_str(), nullptr, all, -1, all},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Host host;
        ASSERT_TRUE(host.ok());
        // Null keeps the engine the host installed, an empty string points to a directory that is
        // never created, and other values are taken as the path.
        if (c.engineDir) host.ini["ZELQA"]["engine_path"] = *c.engineDir ? c.engineDir : host.tmp / "none";
        if (c.removeFile) {
            ASSERT_EQ(unlink((host.pattern + "/" + c.removeFile).c_str()), 0);
        }
        ASSERT_TRUE(host.load());
        QorVersionMap map = c.map;
        QorLF agent;
        EXPECT_EQ(agent.getVersion(map, 0), c.want);
        EXPECT_EQ(map, c.wantMap);
    }
}

// What the engine returns is treated as input to be checked: version texts must be terminated and
// printable, and a pattern name must be a single plain path component.
TEST_F(Agent, TextsFromTheEngineAreBoundedAndChecked)
{
    host_.ini["ZELQA"]["engine_path"] = kHostile;
    ASSERT_TRUE(host_.load());

    // A version field without a terminator, or one that would break a line,
    // ends the walk like a failed engine call: nothing is read.
    for (const char* version : {"1-2-3-4-5-6-7-8-9-0-1-2-3-4-5-6-7-8-9-0-1-2-3-4-5", "1-000\n1001"}) {
        SCOPED_TRACE(version);
        EnvGuard env("ZEPA_HOSTILE_VERSION", version);
        QorVersionMap map = marked();
        EXPECT_EQ(agent_.getVersion(map, 0), 0);
        EXPECT_EQ(map, marked());
    }
    {
        EnvGuard env("ZEPA_HOSTILE_VERSION", "7-012-3456");
        QorVersionMap map = marked();
        EXPECT_EQ(agent_.getVersion(map, 0), 0);
        EXPECT_EQ(map[COMPONENT_SCAN_ENGINE], "7.012.3456");
        EXPECT_EQ(map[COMPONENT_VIRUS_PATTERN], "0.042.42");
    }

    // The newest pattern's name becomes a path component of a copy as root.
    struct Case {
        const char* label;
        const char* name;
        int want;
        const char* wantOut;
    };
    const Case cases[] = {
        {"plain name", "vkvptn.123", 0, "vkvptn.123"},
        {"fills the buffer without a terminator", "vkvptn.123456789", -1, ""},
        {"a path", "../../etc/x", -1, ""},
        {"dot-dot", "..", -1, ""},
        {"empty", "", -1, ""},
        {"control byte", "vkvptn.1\t2", -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EnvGuard env("ZEPA_HOSTILE_NAME", c.name);
        // Preset so that an output cleared on failure differs from one that was never written.
        std::string out = "untouched";
        EXPECT_EQ(agent_.getLastPattern(host_.pattern.c_str(), "vkvptn", out), c.want);
        EXPECT_EQ(out, c.wantOut);
    }
}

TEST_F(Agent, LastPatternAndPruningThroughTheEngine)
{
    ASSERT_TRUE(zelqatest::writePattern(host_.pattern, "vkvptn.99", 1, {zelqatest::kAlpha}));
    ASSERT_TRUE(zelqatest::writePattern(host_.pattern, "vkvptn.101", 2, {zelqatest::kAlpha}));
    std::string out;
    EXPECT_EQ(agent_.getLastPattern(host_.pattern.c_str(), "vkvptn", out), 0);
    EXPECT_EQ(out, "vkvptn.101");
    // The last argument is how many of the newest files stay: of 99, 100 and 101 the first goes.
    // vkaptn.100 is not counted, as its name has another prefix.
    EXPECT_EQ(agent_.deleteUnusedPattern(host_.pattern.c_str(), "vkvptn", 2), 0);
    EXPECT_EQ(zepatest::listDir(host_.pattern), (std::vector<std::string>{"vkaptn.100", "vkvptn.100", "vkvptn.101"}));

    out = "untouched";
    EXPECT_NE(agent_.getLastPattern((host_.tmp / "none").c_str(), "vkvptn", out), 0);
    EXPECT_EQ(out, "");

    // Without an engine the call fails before it touches the output, whereas the missing directory
    // above left it empty. After a failure the output may thus still hold an earlier name, so the
    // status has to be checked first.
    host_.ini["ZELQA"]["engine_path"] = host_.tmp / "none";
    ASSERT_TRUE(host_.load());
    out = "untouched";
    EXPECT_EQ(agent_.getLastPattern(host_.pattern.c_str(), "vkvptn", out), -1);
    EXPECT_EQ(out, "untouched");
    EXPECT_EQ(agent_.deleteUnusedPattern(host_.pattern.c_str(), "vkvptn", 0), -1);
}

// Settings combine by OR. 0x100 is set in every case, use_https adds 0x480000 and
// use_digital_signature 0x300000; together with the 0x10000 of proxy type 1 that makes 0x790100.
// The security level counts only when https is on, which is why the signature case asks for 1 and
// still ends at 2, and a level of 5 falls back to 2 as well.
TEST_F(Agent, SettingsGiveFlagsServerAndContextProperties)
{
    struct Case {
        const char* label;
        std::map<std::string, std::string> liveFeed;
        const char* proxyType;
        unsigned wantFlags;
        const char* wantUrl;
        const char* wantLevel;  // both https levels; "2" is the client's default
    };
    const Case cases[] = {
        {"plain", {}, "0", 0x100, "file://plain", "2"},
        {"https", {{"use_https", "1"}, {"https_secure_level", "0"}}, "0", 0x480100, "file://secure", "0"},
        {"signature", {{"use_digital_signature", "1"}, {"https_secure_level", "1"}}, "0", 0x300100, "file://plain", "2"},
        {"all three", {{"use_https", "1"}, {"use_digital_signature", "1"}, {"https_secure_level", "1"}}, "1", 0x790100,
         "file://secure", "1"},
        {"level out of range", {{"use_https", "10"}, {"https_secure_level", "5"}}, "", 0x480100, "file://secure", "2"},
    };
    // The test creates contexts and reads properties directly, so it holds the client library
    // itself for the whole loop; the release at the end balances this call.
    ASSERT_TRUE(LivefeedLibrary::acquire(updatetest::kClientDir.c_str()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Host host;
        // Replaces the whole section, including the lf_path and tmp_path the Host constructor set,
        // so it has to come before the single keys that follow.
        host.ini["live_feed"] = c.liveFeed;
        host.ini["live_feed"]["lf_server_url"] = "file://plain";
        host.ini["live_feed"]["lf_server_secure_url"] = "file://secure";
        host.ini["live_feed"]["session_timeout"] = "17";
        host.ini["live_feed"]["user_agent"] = "zepa-test";
        // use_proxy is read as a yes or no: the 2 arrives as 1 in the server info. The empty
        // password is there to show that it is passed on as a null pointer, not as an empty
        // string.
        host.ini["proxy"] = {{"proxy_type", c.proxyType}, {"proxy_addr", "proxy.example"}, {"proxy_port", "3128"},
                             {"use_proxy", "2"}, {"proxy_user_name", "u"}, {"proxy_user_password", ""}};
        ASSERT_TRUE(host.load());
        QorLF agent;
        EXPECT_EQ(agent.getUpdateFlags(), c.wantFlags);

        LivefeedServerInfo info;
        std::memset(&info, 0, sizeof info);
        agent.getServerInfo(info);
        EXPECT_STREQ(info.url, c.wantUrl);
        EXPECT_STREQ(info.proxyUser, "u");
        EXPECT_EQ(info.proxyPassword, nullptr) << "an empty password is none";
        EXPECT_STREQ(info.proxyHost, "proxy.example");
        EXPECT_EQ(info.useProxy, 1);
        EXPECT_EQ(info.proxyPort, 3128);

        int context = LivefeedLibrary::createContext(0);
        ASSERT_GT(context, 0);
        agent.setContextProperties(context);
        char value[64];
        for (const char* name : {"InfoHttpsLevel", "FileHttpsLevel"}) {
            ASSERT_EQ(LivefeedLibrary::getPropertyEx(name, value, sizeof value, context), 0);
            EXPECT_STREQ(value, c.wantLevel) << name;
        }
        ASSERT_EQ(LivefeedLibrary::getPropertyEx("SocketTimeout", value, sizeof value, context), 0);
        EXPECT_STREQ(value, "17");
        ASSERT_EQ(LivefeedLibrary::getPropertyEx("UserAgent", value, sizeof value, context), 0);
        EXPECT_STREQ(value, "zepa-test");
        LivefeedLibrary::releaseContext(context);
    }
    LivefeedLibrary::release();
}

// The upper half of the version is the major number, and the four hexadecimal digits of the lower
// half are read as text after the dot. Trailing zeros are dropped, but three digits always remain:
// 5000 gives 500, 0000 gives 000, and 5101 keeps all four. The build follows in decimal, so
// 0x00065000 with 1002 reads 6.500.1002.
TEST_F(Agent, OfferedEngineTextsArePaddedToThreeDigits)
{
    struct Case {
        const char* label;
        uint32_t type, subtype, version, build;
        QorVersionMap want;
    };
    const Case cases[] = {
        {"6.5", kVkuTypeEngine, kVkuSubtypeEngine, 0x00065000, 1002, {{1, "6.500.1002"}}},
        {"6.5101 stays", kVkuTypeEngine, kVkuSubtypeEngine, 0x00065101, 1002, {{1, "6.5101.1002"}}},
        {"1.0", kVkuTypeEngine, kVkuSubtypeEngine, 0x00010000, 1001, {{1, "1.000.1001"}}},
        {"virus pattern", kVkuTypePattern, kVkuSubtypeVirusPattern, 123456, 0, {{2, "1.234.56"}}},
        {"malware pattern", kVkuTypePattern, kVkuSubtypeMalwarePattern, 7, 0, {{4, "0.000.07"}}},
        {"unknown subtype", kVkuTypePattern, 0x800, 7, 0, {}},
        {"unknown type", 9, kVkuSubtypeEngine, 7, 0, {}},
    };
    ASSERT_TRUE(LivefeedLibrary::acquire(updatetest::kClientDir.c_str()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        LivefeedComponent record;
        std::memset(&record, 0, sizeof record);
        record.type = c.type;
        record.subtype = c.subtype;
        record.newVersion = c.version;
        record.newBuild = c.build;
        // Starts with an entry that has nothing to do with the record: storeVersions empties the
        // map before it fills it, so a record of an unknown type or subtype leaves no entry at
        // all.
        QorVersionMap map = {{3, "whatever"}};
        agent_.storeVersions(map, &record);
        EXPECT_EQ(map, c.want);
    }
    LivefeedLibrary::release();
}

// An unreachable feed gives 0 with the old values still in place, so a caller cannot take them for
// offered versions. That is why queryVersions clears its values before it asks the server.
TEST_F(Agent, ServerQueryFailuresLeaveTheMap)
{
    // No feed at all: the query reports 0 and changes nothing.
    QorVersionMap map = marked();
    EXPECT_EQ(agent_.getVersion(map, 1), 0);
    EXPECT_EQ(map, marked());

    // An id the agent does not know is refused with -1 even though there is no feed to ask.
    map[3] = "x";
    EXPECT_EQ(agent_.getVersion(map, 1), -1);

    host_.ini["live_feed"]["lf_path"] = "";
    ASSERT_TRUE(host_.load());
    map = marked();
    EXPECT_EQ(agent_.getVersion(map, 1), -1) << "no client library";
    EXPECT_EQ(map, marked());
}

// After a successful run the map holds the offered version of every component, not only of those
// fetched. Just the virus pattern is newer, 12.345.68 against 12.345.67, so it is the only file in
// the download directory.
TEST_F(Agent, UpdateDownloadsWhatIsNewer)
{
    ASSERT_TRUE(host_.offerNextVirusPattern());
    // The Host only names this directory in its configuration; a test that runs an update has to
    // create it.
    ASSERT_EQ(mkdir(host_.download.c_str(), 0700), 0);

    QorVersionMap map = allComponents();
    ASSERT_EQ(agent_.init(0), 0);
    EXPECT_EQ(agent_.update(map), 0);
    const QorVersionMap want = {
        {COMPONENT_SCAN_ENGINE, kEngineText}, {COMPONENT_VIRUS_PATTERN, "12.345.68"}, {COMPONENT_MALWARE_PATTERN, kMalwareText}};
    EXPECT_EQ(map, want);
    EXPECT_EQ(zepatest::listDir(host_.download), std::vector<std::string>{"vkvptn.101"});
    EXPECT_EQ(agent_.localVersionUnknown, 0);
}

// One unreadable version is enough to drop the comparison for all components: the engine and the
// virus pattern are fetched too, although the feed offers exactly what is installed.
// localVersionUnknown records that this happened.
TEST_F(Agent, UnreadableInstalledVersionsTakeEverythingOffered)
{
    ASSERT_TRUE(host_.sourcePattern("vkvptn.100", updatetest::kVirusNumber, {zelqatest::kAlpha}));
    ASSERT_TRUE(host_.sourcePattern("vkaptn.100", updatetest::kMalwareNumber, {zelqatest::kSpy}));
    ASSERT_TRUE(host_.makeFeed({"vkvptn.100", "vkaptn.100"}));
    ASSERT_EQ(mkdir(host_.download.c_str(), 0700), 0);
    ASSERT_EQ(unlink((host_.pattern + "/vkaptn.100").c_str()), 0);

    // Nothing is newer, but the malware pattern cannot be read.
    QorVersionMap map = allComponents();
    ASSERT_EQ(agent_.init(0), 0);
    EXPECT_EQ(agent_.update(map), 0);
    EXPECT_EQ(agent_.localVersionUnknown, 1);
    EXPECT_EQ(zepatest::listDir(host_.download),
              (std::vector<std::string>{"libzelqa.so", "vkaptn.100", "vkvptn.100"}));
}

// 4 stands for an update that began and failed on a file, -1 for one that could not be carried
// out. In both cases the download directory ends up empty.
TEST_F(Agent, UpdateStatusesReduceToZeroFourOrMinusOne)
{
    ASSERT_TRUE(host_.offerNextVirusPattern());
    ASSERT_EQ(mkdir(host_.download.c_str(), 0700), 0);
    {
        // A feed file that fails its digest.
        std::string path = host_.feed + "/vkvptn.101";
        std::string bytes = zepatest::readFile(path);
        // Flips one bit in the middle, so the file keeps its length and only the digest can reveal
        // the change.
        bytes[bytes.size() / 2] ^= 1;
        ASSERT_TRUE(zepatest::writeFile(path, bytes));
        QorVersionMap map = allComponents();
        EXPECT_EQ(agent_.update(map), 4);
        const QorVersionMap installed = {
            {COMPONENT_SCAN_ENGINE, kEngineText}, {COMPONENT_VIRUS_PATTERN, kVirusText}, {COMPONENT_MALWARE_PATTERN, kMalwareText}};
        EXPECT_EQ(map, installed) << "the installed versions, read again";
        EXPECT_TRUE(zepatest::listDir(host_.download).empty());
    }
    struct Case {
        const char* label;
        const char* key;
        std::string value;
        QorVersionMap map;
    };
    // Each case spoils one thing. The last sets lf_path to the value it already has, so its
    // failure comes from id 8 alone, and the known id 2 is not fetched either although a newer
    // pattern is on offer.
    const Case cases[] = {
        {"feed missing", "lf_server_url", "file://" + host_.tmp / "none", allComponents()},
        {"no client library", "lf_path", "", allComponents()},
        {"unknown id", "lf_path", updatetest::kClientDir, {{2, ""}, {8, ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Host host;
        ASSERT_TRUE(host.offerNextVirusPattern());
        ASSERT_EQ(mkdir(host.download.c_str(), 0700), 0);
        host.ini["live_feed"][c.key] = c.value;
        ASSERT_TRUE(host.load());
        QorVersionMap map = c.map;
        QorLF agent;
        EXPECT_EQ(agent.update(map), -1);
        EXPECT_TRUE(zepatest::listDir(host.download).empty());
    }
}

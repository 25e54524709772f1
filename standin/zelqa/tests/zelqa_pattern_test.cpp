// Pattern files through the engine's C interface: parsing and rejection,
// the newest-file rule, listing, pruning and pattern information.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QorTestUtil.h"
#include "ZelqaTestUtil.h"
#include "zelqa.h"

using zepatest::TempDir;
using namespace zelqatest;

namespace {

// A master handle on dir; quits on scope exit.
class Engine {
public:
    // A failed step leaves handle at 0, and loadVirusPattern tests for that before it reads a
    // pattern.
    explicit Engine(const std::string& dir)
    {
        if (ZelInit(0, "pattern-test", 0, &handle) != kZelOk) handle = 0;
        if (handle != 0 && ZelSetPatternPath(handle, dir.c_str()) != kZelOk) handle = 0;
    }
    ~Engine()
    {
        if (handle != 0) (void)ZelQuit(handle);
    }
    // Two copies would both quit the same handle, so copying is ruled out.
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    int handle = 0;
};

// Loads dir's newest "vkvptn." file; the result and, on success, its info.
int loadVirusPattern(const std::string& dir, ZelPatternInfo* info = nullptr)
{
    Engine e(dir);
    // -1000 is none of the results the tests expect, so a failed setup shows as a mismatch and not
    // as a rejected pattern.
    if (e.handle == 0) return -1000;
    int id = 0;
    int rc = ZelReadVirusPattern(e.handle, 0, "vkvptn.", &id);
    // The information is fetched by id here because e quits its handle when the function returns.
    // A rejected file leaves info untouched.
    if (rc == kZelOk && info) {
        EXPECT_EQ(ZelGetVirusPatternInfoEx(id, info), kZelOk);
    }
    return rc;
}

// Returns the names as a list so that a test can compare order and number at once. The buffer is
// count slots of kZelPatternNameSize bytes, and slot i starts at i * kZelPatternNameSize.
std::vector<std::string> lastPatterns(const std::string& dir, const char* prefix, int count, int* rc)
{
    // The 'x' filling makes a slot that the call did not write show up as a junk name. Slots
    // beyond the files found have to start with a NUL to be skipped below.
    std::vector<char> buf(static_cast<size_t>(count) * kZelPatternNameSize, 'x');
    *rc = ZelGetLastPattern(dir.c_str(), prefix, buf.data(), count);
    std::vector<std::string> names;
    // After a failed call the loop does not run, so the list is empty whatever the buffer holds.
    for (int i = 0; *rc == kZelOk && i < count; ++i) {
        std::string n = buf.data() + i * kZelPatternNameSize;
        if (!n.empty()) names.push_back(n);
    }
    return names;
}

const std::string kGood = patternText(kVirusPatternNumber, {kAlpha, kBravo});

// flags carries two fields in one string, such as "0 1", and hexBytes may carry further ones after
// the hex. That lets a case leave out or add a field without another helper.
std::string sigLine(const std::string& name, const std::string& flags, const std::string& hexBytes)
{
    return "sig " + name + " " + flags + " " + hexBytes + "\n";
}

// The count is text and independent of the lines, so that a case can make the two disagree or go
// past the range, as "65536" does.
std::string withSigLines(const std::string& count, const std::string& lines)
{
    return "ZELQA-PATTERN 1\nnumber 5\nsignatures " + count + "\n" + lines + "end\n";
}

}  // namespace

TEST(ZelqaPattern, ParsesOrRejectsWholeFiles)
{
    const std::string h8 = hex("12345678");
    // Limits are tested from both sides: signatures of 8 and 256 bytes load while 7 and 257 do
    // not, and names of 63 characters load while 64 do not. In the NUL case the first line takes
    // 16 bytes, so index 20 is the "e" of "number". The long comment line is "#" plus 1024
    // characters, 1025 bytes, which shows that the line limit also holds for comments.
    struct Case {
        const char* label;
        std::string text;
        int want;
    } cases[] = {
        {"standard file", kGood, kZelOk},
        {"CR LF lines", "ZELQA-PATTERN 1\r\nnumber 5\r\nsignatures 1\r\n" + sigLine("A", "0 0", h8) + "end\r\n", kZelOk},
        {"comments and blank lines", "ZELQA-PATTERN 1\n# made by hand\n\nnumber 5\nsignatures 1\n\n" +
                                         sigLine("A", "1 1", h8) + "  # last\nend\n\n", kZelOk},
        {"no signatures", withSigLines("0", ""), kZelOk},
        {"largest pattern number", "ZELQA-PATTERN 1\nnumber 4294967295\nsignatures 0\nend\n", kZelOk},
        {"pattern number over 32 bits", "ZELQA-PATTERN 1\nnumber 4294967296\nsignatures 0\nend\n", kZelErrBadPattern},
        {"negative pattern number", "ZELQA-PATTERN 1\nnumber -1\nsignatures 0\nend\n", kZelErrBadPattern},
        {"empty file", "", kZelErrBadPattern},
        {"other format version", "ZELQA-PATTERN 2\nnumber 5\nsignatures 0\nend\n", kZelErrBadPattern},
        {"comment before magic", "# x\n" + withSigLines("0", ""), kZelErrBadPattern},
        {"fewer signatures than counted", withSigLines("2", sigLine("A", "0 0", h8)), kZelErrBadPattern},
        {"more signatures than counted", withSigLines("0", sigLine("A", "0 0", h8)), kZelErrBadPattern},
        {"count over 16 bits", withSigLines("65536", ""), kZelErrBadPattern},
        {"line after end", withSigLines("0", "") + "sig A 0 0 " + h8 + "\n", kZelErrBadPattern},
        {"odd hex", withSigLines("1", sigLine("A", "0 0", h8 + "3")), kZelErrBadPattern},
        {"not hex", withSigLines("1", sigLine("A", "0 0", "zz" + h8)), kZelErrBadPattern},
        {"7-byte signature", withSigLines("1", sigLine("A", "0 0", hex("1234567"))), kZelErrBadPattern},
        {"256-byte signature", withSigLines("1", sigLine("A", "0 0", hex(std::string(256, 'q')))), kZelOk},
        {"257-byte signature", withSigLines("1", sigLine("A", "0 0", hex(std::string(257, 'q')))), kZelErrBadPattern},
        {"63-character name", withSigLines("1", sigLine(std::string(63, 'N'), "0 0", h8)), kZelOk},
        {"64-character name", withSigLines("1", sigLine(std::string(64, 'N'), "0 0", h8)), kZelErrBadPattern},
        {"flag other than 0 or 1", withSigLines("1", sigLine("A", "2 0", h8)), kZelErrBadPattern},
        {"missing field", withSigLines("1", sigLine("A", "0", h8)), kZelErrBadPattern},
        {"heuristic signature", withSigLines("1", sigLine("A", "0 1", h8 + " heuristic")), kZelOk},
        {"heuristic cannot be cleanable", withSigLines("1", sigLine("A", "1 0", h8 + " heuristic")),
         kZelErrBadPattern},
        {"unknown sixth field", withSigLines("1", sigLine("A", "0 0", h8 + " generic")), kZelErrBadPattern},
        {"seventh field", withSigLines("1", sigLine("A", "0 0", h8 + " heuristic x")), kZelErrBadPattern},
        {"duplicate name", withSigLines("2", sigLine("A", "0 0", h8) + sigLine("A", "0 0", hex("87654321"))),
         kZelErrBadPattern},
        {"NUL inside", withSigLines("1", sigLine("A", "0 0", h8)).replace(20, 1, 1, '\0'), kZelErrBadPattern},
        {"line over 1024 bytes", "ZELQA-PATTERN 1\n#" + std::string(1024, 'c') + "\nnumber 5\nsignatures 0\nend\n",
         kZelErrBadPattern},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A new directory for each case leaves the file under test as the sole candidate for the
        // newest pattern.
        TempDir dir;
        ASSERT_TRUE(writeBytes(dir / "vkvptn.1", c.text));
        EXPECT_EQ(loadVirusPattern(dir.path()), c.want);
    }
}

TEST(ZelqaPattern, EveryTruncationFailsToLoad)
{
    TempDir dir;
    // Cut anywhere before the final newline the file is incomplete.
    for (size_t cut = 0; cut + 1 < kGood.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        ASSERT_TRUE(writeBytes(dir / "vkvptn.1", kGood.substr(0, cut)));
        ASSERT_EQ(loadVirusPattern(dir.path()), kZelErrBadPattern);
    }
    // Without just the final newline the last line is still complete, so this length has to load.
    // It is the reason the loop above stops one short.
    ASSERT_TRUE(writeBytes(dir / "vkvptn.1", kGood.substr(0, kGood.size() - 1)));
    EXPECT_EQ(loadVirusPattern(dir.path()), kZelOk);
}

TEST(ZelqaPattern, InformationHoldsCountAndNumber)
{
    TempDir dir;
    ASSERT_TRUE(writeStandardPatterns(dir.path()));
    ZelPatternInfo info;
    ASSERT_EQ(loadVirusPattern(dir.path(), &info), kZelOk);
    EXPECT_EQ(info.virusCount, 2);
    EXPECT_EQ(info.patternNumber, kVirusPatternNumber);

    ZelPatternInfo none;
    // Id 0 counts as no pattern, while a null output pointer is a parameter error.
    EXPECT_EQ(ZelGetVirusPatternInfoEx(0, &none), kZelErrNoPattern);
    EXPECT_EQ(ZelGetVirusPatternInfoEx(1, nullptr), kZelErrParam);
}

TEST(ZelqaPattern, NewestIsTheHighestNumber)
{
    TempDir dir;
    // number is what stands inside the file and differs from the name on purpose: "vkvptn.0010"
    // holds 1010, so ranking by content would put it first. Names with letters, a sign or no
    // digits after the dot do not count as pattern files.
    struct File {
        const char* name;
        uint32_t number;
    } files[] = {
        {"vkvptn.9", 9},       {"vkvptn.10", 10},        {"vkvptn.0010", 1010},   {"vkvptn.2", 2},
        {"vkaptn.50", 50},     {"vkvptn.1x", 0},         {"vkvptn.", 0},          {"vkvptn.-20", 0},
        {"vkvptnx.80", 0},     {"vkvptn.123456789", 0},  // 16 characters: too long a name
    };
    for (const File& f : files) ASSERT_TRUE(writePattern(dir.path(), f.name, f.number, {kAlpha}));
    // A directory with the highest number must be passed over, or the listing and the load below
    // would pick it.
    ASSERT_EQ(mkdir((dir / "vkvptn.99").c_str(), 0700), 0);

    // Numbers compare by value, so 10 beats 9 although "9" sorts later as text. "10" and "0010"
    // are equal in value, and the name that sorts later as text, "vkvptn.10", comes first. With
    // room for 8 and four files, the spare slots come back empty and lastPatterns drops them.
    struct Case {
        const char* label;
        const char* prefix;
        int count;
        std::vector<std::string> want;
    } cases[] = {
        {"with dot", "vkvptn.", 1, {"vkvptn.10"}},
        {"without dot", "vkvptn", 1, {"vkvptn.10"}},
        {"newest first, ties by name", "vkvptn.", 3, {"vkvptn.10", "vkvptn.0010", "vkvptn.9"}},
        {"more room than files", "vkvptn", 8, {"vkvptn.10", "vkvptn.0010", "vkvptn.9", "vkvptn.2"}},
        {"other prefix", "vkaptn.", 2, {"vkaptn.50"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        int rc = 0;
        EXPECT_EQ(lastPatterns(dir.path(), c.prefix, c.count, &rc), c.want);
        EXPECT_EQ(rc, kZelOk);
    }
    // Loading must follow the same rule as listing: the number read is 10, from "vkvptn.10", and
    // not the 1010 of the file it ties with.
    ZelPatternInfo info;
    ASSERT_EQ(loadVirusPattern(dir.path(), &info), kZelOk);
    EXPECT_EQ(info.patternNumber, 10u);
}

TEST(ZelqaPattern, ListingFailures)
{
    TempDir dir;
    ASSERT_TRUE(writePattern(dir.path(), "vkvptn.1", 1, {kAlpha}));
    // Room for one name is enough, since no call here passes a count above 1.
    char buf[kZelPatternNameSize];
    // The 14-letter prefix becomes 15 characters with its dot. A 16-character name is already too
    // long, so no digit would fit. A bad path and a directory without matching files give
    // different results.
    struct Case {
        const char* label;
        std::string dir;
        const char* prefix;
        int count;
        int want;
    } cases[] = {
        {"missing directory", dir / "gone", "vkvptn.", 1, kZelErrPath},
        {"a file, not a directory", dir / "vkvptn.1", "vkvptn.", 1, kZelErrPath},
        {"no file of the prefix", dir.path(), "vkaptn.", 1, kZelErrNoPattern},
        {"empty prefix", dir.path(), "", 1, kZelErrParam},
        {"prefix of a dot only", dir.path(), ".", 1, kZelErrParam},
        {"prefix with a slash", dir.path(), "../vkvptn", 1, kZelErrParam},
        {"prefix leaving no room for digits", dir.path(), "abcdefghijklmn", 1, kZelErrParam},
        {"no room", dir.path(), "vkvptn", 0, kZelErrParam},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(ZelGetLastPattern(c.dir.c_str(), c.prefix, buf, c.count), c.want);
    }
    // One pointer is null in each call while the other arguments are valid, so the error can come
    // from that pointer alone.
    EXPECT_EQ(ZelGetLastPattern(nullptr, "vkvptn", buf, 1), kZelErrParam);
    EXPECT_EQ(ZelGetLastPattern(dir.path().c_str(), nullptr, buf, 1), kZelErrParam);
    EXPECT_EQ(ZelGetLastPattern(dir.path().c_str(), "vkvptn", nullptr, 1), kZelErrParam);
}

TEST(ZelqaPattern, PruningKeepsTheNewest)
{
    // keep counts files of the given prefix only, so notes.txt and the "vkaptn." file survive in
    // each case. The names in left are in text order, which puts "vkvptn.10" before "vkvptn.3". A
    // negative keep is refused before anything is deleted.
    struct Case {
        const char* label;
        int keep;
        int want;
        std::vector<std::string> left;
    } cases[] = {
        {"keep two", 2, kZelOk, {"notes.txt", "vkaptn.1", "vkvptn.10", "vkvptn.9"}},
        {"keep more than there are", 9, kZelOk,
         {"notes.txt", "vkaptn.1", "vkvptn.10", "vkvptn.3", "vkvptn.8", "vkvptn.9"}},
        {"keep none still keeps the newest", 0, kZelOk, {"notes.txt", "vkaptn.1", "vkvptn.10"}},
        {"negative count", -1, kZelErrParam,
         {"notes.txt", "vkaptn.1", "vkvptn.10", "vkvptn.3", "vkvptn.8", "vkvptn.9"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        // The files hold the same number, 1, so nothing but the name can tell which is newest.
        // They are created out of order so that creation order gives no help.
        for (const char* n : {"vkvptn.3", "vkvptn.10", "vkvptn.8", "vkvptn.9", "vkaptn.1"}) {
            ASSERT_TRUE(writePattern(dir.path(), n, 1, {kAlpha}));
        }
        ASSERT_TRUE(writeBytes(dir / "notes.txt", "not a pattern"));
        EXPECT_EQ(ZelDeleteUnusedPattern(dir.path().c_str(), "vkvptn", c.keep), c.want);
        EXPECT_EQ(zepatest::listDir(dir.path()), c.left);
    }
    EXPECT_EQ(ZelDeleteUnusedPattern("/nonexistent/zelqa", "vkvptn", 1), kZelErrPath);
}

TEST(ZelqaPattern, NewestBrokenFileIsNotReplacedByAnOlderOne)
{
    TempDir dir;
    ASSERT_TRUE(writePattern(dir.path(), "vkvptn.1", 1, {kAlpha}));
    // Half a file is a broken one. The intact "vkvptn.1" beside it would load, so the error shows
    // that the engine does not fall back to it.
    ASSERT_TRUE(writeBytes(dir / "vkvptn.2", kGood.substr(0, kGood.size() / 2)));
    EXPECT_EQ(loadVirusPattern(dir.path()), kZelErrBadPattern);
}

TEST(ZelqaPattern, ReadNeedsAPatternPath)
{
    int h = 0;
    ASSERT_EQ(ZelInit(0, "t", 0, &h), kZelOk);
    // One handle goes through the states in order: no path set, a path to an empty directory, then
    // a directory with patterns. The earlier failures must not spoil the handle for the later
    // success. The id output may be null.
    EXPECT_EQ(ZelReadVirusPattern(h, 0, "vkvptn.", nullptr), kZelErrPath);
    TempDir dir;
    ASSERT_EQ(ZelSetPatternPath(h, dir.path().c_str()), kZelOk);
    EXPECT_EQ(ZelReadVirusPattern(h, 0, "vkvptn.", nullptr), kZelErrNoPattern);
    ASSERT_TRUE(writeStandardPatterns(dir.path()));
    EXPECT_EQ(ZelReadVirusPattern(h, 0, "vkvptn.", nullptr), kZelOk);
    EXPECT_EQ(ZelReadVirusPattern(h, 0, "", nullptr), kZelErrParam);
    EXPECT_EQ(ZelReadVirusPattern(h + 1000, 0, "vkvptn.", nullptr), kZelErrHandle);
    EXPECT_EQ(ZelQuit(h), kZelOk);
}

TEST(ZelqaPattern, ShippedSamplesAreTheStandardSet)
{
    const std::string samples = std::string(ZEPA_SOURCE_ROOT) + "/standin/zelqa/patterns";
    // The shipped files are compared byte for byte with what patternText builds, so a change to
    // the standard signatures or to the text layout has to be made in both places.
    EXPECT_EQ(zepatest::readFile(samples + "/" + kVirusPatternFile),
              patternText(kVirusPatternNumber, {kAlpha, kBravo}));
    EXPECT_EQ(zepatest::readFile(samples + "/" + kMalwarePatternFile),
              patternText(kMalwarePatternNumber, {kSpy}));
    ZelPatternInfo info;
    ASSERT_EQ(loadVirusPattern(samples, &info), kZelOk);
    EXPECT_EQ(info.virusCount, 2);
}

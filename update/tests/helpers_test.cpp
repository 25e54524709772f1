// The update tool's helper library: FeedString storage and growth, path
// joins that never cut, realpath past 1024 bytes, the bounded text helpers
// and the double-byte tests.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "CStr.h"
#include "CodePage.h"
#include "FeedString.h"
#include "PathUtil.h"
#include "QorTestUtil.h"

namespace {

// The code page is global to the process, so it has to be put back even when an ASSERT leaves the
// test early. The destructor sets 0, not the former value: when guards are nested, the end of the
// inner one also ends the page of the outer one.
class CodePageGuard {
public:
    explicit CodePageGuard(int cp) { CodePage::set(cp); }
    ~CodePageGuard() { CodePage::set(0); }
};

// A null text takes no block and has capacity 0. Other texts get room for at least 255 characters,
// and longer ones exactly their own length, so 256 gives 256.
TEST(FeedString, ConstructionAndCapacity)
{
    struct Case {
        const char* label;
        const char* text;
        // -1 takes the whole text; otherwise an upper limit, since a NUL before it still ends the
        // text.
        int count;
        std::string want;
        unsigned wantCapacity;
    };
    const std::string s255(255, 'x'), s256(256, 'y'), s300(300, 'z');
    const Case cases[] = {
        {"null", nullptr, -1, "", 0},
        {"ten characters", "0123456789", -1, "0123456789", 255},
        {"count cuts", "abcdef", 3, "abc", 255},
        {"count stops at the NUL", "ab\0cd", 5, "ab", 255},
        {"255 fits the smallest block", s255.c_str(), -1, s255, 255},
        {"256 takes its own size", s256.c_str(), -1, s256, 256},
        {"300", s300.c_str(), -1, s300, 300},
    };
    for (const Case& c : cases) {
        FeedString s(c.text, c.count);
        EXPECT_EQ(s.c_str(), c.want) << c.label;
        EXPECT_EQ(s.length(), c.want.size()) << c.label;
        EXPECT_EQ(s.capacity(), c.wantCapacity) << c.label;
    }
}

// 250 and 5 characters make 255 and stay in the first block; one more moves the text to a block of
// exactly 256.
TEST(FeedString, GrowthAroundTheSmallestBlock)
{
    FeedString s(std::string(250, 'a').c_str());
    // Kept only to compare addresses. Once the string has grown, this pointer no longer belongs to
    // it and must not be read.
    const char* block = s.c_str();
    ASSERT_EQ(s.append("bcdef"), 0);
    EXPECT_EQ(s.length(), 255u);
    EXPECT_EQ(s.c_str(), block) << "255 characters still fit the first block";
    ASSERT_EQ(s.append("g"), 0);
    EXPECT_EQ(s.length(), 256u);
    EXPECT_EQ(s.capacity(), 256u);
    EXPECT_EQ(std::string(s.c_str()), std::string(250, 'a') + "bcdefg");
    ASSERT_EQ(s.reserve(1000), 0);
    EXPECT_EQ(std::string(s.c_str()), std::string(250, 'a') + "bcdefg") << "reserving keeps the content";
}

// The source may lie inside the string's own block. Appending in place overwrites the terminator
// of the source, so its length has to be known beforehand; when 200 and 200 characters exceed 255,
// the old block must live until it has been copied.
TEST(FeedString, SelfAppendAndSelfAssign)
{
    FeedString small("abc");
    ASSERT_EQ(small.append(small.c_str()), 0);  // fits in place
    EXPECT_STREQ(small.c_str(), "abcabc");

    const std::string big(200, 'q');
    FeedString grow(big.c_str());
    ASSERT_EQ(grow.append(grow.c_str()), 0);  // needs a new block while reading the old one
    EXPECT_EQ(std::string(grow.c_str()), big + big);

    FeedString self("hello");
    self = self;
    EXPECT_STREQ(self.c_str(), "hello");
    ASSERT_EQ(self.assign(self.c_str() + 2), 0);  // overlapping tail
    EXPECT_STREQ(self.c_str(), "llo");

    FeedString copy(grow);
    ASSERT_EQ(grow.assign("x"), 0);
    EXPECT_EQ(std::string(copy.c_str()), big + big) << "a copy owns its block";
    copy = nullptr;
    EXPECT_STREQ(copy.c_str(), "");
}

// The result is 0 on success, -1 for unusable arguments, and otherwise the size needed with the
// terminator: /opt/lib/libvkfeed.so has 21 characters, so 22 bytes fit and 21 bytes return 22. A
// directory that starts with two backslashes turns all separators into backslashes, any other
// turns them into slashes.
TEST(PathUtil, Join)
{
    struct Case {
        const char* label;
        const char* dir;
        const char* name;
        size_t size;
        int want;
        std::string wantOut;  // "" when nothing may be written
    };
    const Case cases[] = {
        {"plain", "/opt/lib", "libvkfeed.so", 64, 0, "/opt/lib/libvkfeed.so"},
        {"both separators", "/opt/lib/", "/libvkfeed.so", 64, 0, "/opt/lib/libvkfeed.so"},
        {"exact fit", "/opt/lib", "libvkfeed.so", 22, 0, "/opt/lib/libvkfeed.so"},
        {"one short", "/opt/lib", "libvkfeed.so", 21, 22, ""},
        {"root", "/", "x", 64, 0, "/x"},
        {"backslashes unified", "/opt\\lib\\", "a\\b", 64, 0, "/opt/lib/a/b"},
        {"double backslash", "\\\\srv/share", "a/b", 64, 0, "\\\\srv\\share\\a\\b"},
        {"empty directory", "", "x", 64, -1, ""},
        {"null name", "/opt", nullptr, 64, -1, ""},
    };
    for (const Case& c : cases) {
        char out[64];
        // A known filling shows whether a failed join wrote anything; the terminator in the last
        // byte lets the buffer be compared as a string.
        std::memset(out, '#', sizeof out);
        out[sizeof out - 1] = '\0';
        const std::string untouched = out;
        EXPECT_EQ(PathUtil::join(out, c.size, c.dir, c.name), c.want) << c.label;
        EXPECT_EQ(std::string(out), c.want == 0 ? c.wantOut : untouched) << c.label;
    }
}

// Two mistakes would show here: turning the trail byte into a slash would break the character, and
// taking it for a closing separator would leave out the slash before x.
TEST(PathUtil, DoubleByteSeparatorsAreLeftAlone)
{
    CodePageGuard cp(932);
    // 0x5C is "\" but here the trail byte of the character 0x81 0x5C.
    const char dir[] = "/d\x81\x5c";
    char out[32];
    ASSERT_EQ(PathUtil::join(out, sizeof out, dir, "x"), 0);
    EXPECT_STREQ(out, "/d\x81\x5c/x");
}

TEST(PathUtil, FileName)
{
    struct Case {
        const char* label;
        const char* path;
        const char* want;
    };
    const Case cases[] = {
        {"directory path", "a/b/", ""},       {"bare name", "libvkfeed.so", "libvkfeed.so"},
        {"absolute", "/opt/lib/libvkfeed.so", "libvkfeed.so"}, {"empty", "", ""},
        {"null", nullptr, ""},
    };
    for (const Case& c : cases) EXPECT_STREQ(PathUtil::fileName(c.path).c_str(), c.want) << c.label;
}

// The path grows by 61 characters a step until it passes 1100, beyond a 1024-byte buffer but
// within what mkdir accepts.
TEST(PathUtil, RealPathHasNoFixedLimit)
{
    zepatest::TempDir tmp;
    std::string deep = tmp.path();
    while (deep.size() <= 1100) {
        deep += "/" + std::string(60, 'd');
        ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
    }
    FeedString out("unchanged");
    ASSERT_TRUE(PathUtil::realPath((deep + "/./").c_str(), out));
    EXPECT_EQ(std::string(out.c_str()), deep);

    EXPECT_FALSE(PathUtil::realPath((tmp.path() + "/missing").c_str(), out));
    EXPECT_EQ(std::string(out.c_str()), deep) << "a failure leaves out as it was";
}

// size is that of the whole buffer with its terminator, for appending too, not the room left. Text
// that does not fit is cut and still terminated, and the null result is the only sign of it: ab
// and cde in 5 bytes leave abcd. With size 0 not even a terminator is written.
TEST(CStr, BoundedCopyAndAppend)
{
    struct Case {
        const char* label;
        const char* start;  // null: copy, else append to it
        const char* text;
        size_t size;
        bool wantResult;
        const char* wantOut;
    };
    const Case cases[] = {
        {"copy fits", nullptr, "abc", 4, true, "abc"},
        {"copy one over", nullptr, "abcd", 4, false, "abc"},
        {"copy into nothing", nullptr, "abc", 0, false, "#"},
        {"append fits", "ab", "cd", 10, true, "abcd"},
        {"append cut", "ab", "cde", 5, false, "abcd"},
        {"append to a full buffer", "abcd", "x", 5, false, "abcd"},
    };
    for (const Case& c : cases) {
        char out[16] = "#";
        if (c.start) std::strcpy(out, c.start);
        char* r = c.start ? CStr::appendBounded(out, c.text, c.size) : CStr::copyBounded(out, c.text, c.size);
        EXPECT_EQ(r != nullptr, c.wantResult) << c.label;
        EXPECT_STREQ(out, c.wantOut) << c.label;
    }
}

// The last argument asks for case to matter. Null sorts before any text and equals only null; find
// gives a position counted from 0, or -1.
TEST(CStr, CompareAndFind)
{
    EXPECT_LT(CStr::compareNoCase("ABC", "abd", false), 0);
    EXPECT_EQ(CStr::compareNoCase("abc", "ABC", false), 0);
    EXPECT_NE(CStr::compareNoCase("A", "a", true), 0);
    EXPECT_LT(CStr::compareNoCase(nullptr, "a", false), 0);
    EXPECT_GT(CStr::compareNoCase("a", nullptr, false), 0);
    EXPECT_EQ(CStr::compareNoCase(nullptr, nullptr, false), 0);
    EXPECT_TRUE(CStr::equals("LOADER", "loader", false));
    EXPECT_FALSE(CStr::equals("LOADER", "loader", true));

    EXPECT_EQ(CStr::find("Hello", "LL", false), 2);
    EXPECT_EQ(CStr::find("Hello", "LL", true), -1);
    EXPECT_EQ(CStr::find("Hello", "lo!", false), -1);
    EXPECT_EQ(CStr::find(nullptr, "a", false), -1);

    EXPECT_EQ(CStr::duplicate(nullptr), nullptr);
    EXPECT_STREQ(CStr::duplicate("name").get(), "name");
}

// Code page 932 has two lead byte ranges with a gap between them, so 0x9F and 0xE0 count and 0xA0
// does not. Pages 0 and 1252 have no lead bytes.
TEST(CodePage, LeadAndTrailBytes)
{
    struct Case {
        int codePage;
        unsigned char byte;
        bool want;
    };
    const Case cases[] = {
        {0, 0x81, false},   {936, 0x81, true},  {936, 0xFE, true}, {949, 0x80, false},
        {932, 0x9F, true},  {932, 0xA0, false}, {932, 0xE0, true}, {932, 0xFD, false},
        {1252, 0x81, false},
    };
    for (const Case& c : cases) {
        CodePageGuard cp(c.codePage);
        EXPECT_EQ(CodePage::isLeadByte(c.byte), c.want) << c.codePage << " " << int(c.byte);
    }

    CodePageGuard cp(936);
    // The first three bytes are equal, so the value cannot tell lead from trail. Only counting
    // from the start of the text pairs them as 81 81 and 81 41, which is why isTrailByte needs
    // that start as well as the position.
    const char text[] = "\x81\x81\x81\x41";
    EXPECT_FALSE(CodePage::isTrailByte(text, text)) << "a lead byte";
    EXPECT_TRUE(CodePage::isTrailByte(text, text + 1));
    EXPECT_FALSE(CodePage::isTrailByte(text, text + 2)) << "starts the second character";
    EXPECT_TRUE(CodePage::isTrailByte(text, text + 3));
    EXPECT_FALSE(CodePage::isTrailByte(nullptr, text));
    CodePage::set(0);
    EXPECT_FALSE(CodePage::isTrailByte(text, text + 1)) << "single-byte code page";
}

}  // namespace

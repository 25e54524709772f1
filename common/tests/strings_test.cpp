// String utilities: set-order search, cutting and tokenising.
#include <gtest/gtest.h>

#include <cerrno>

#include "QorBaseObj.h"

namespace {

// Checks the string helpers, mostly through tables whose rows run under their label, so a failure
// names its row. The search and split cases fix one rule above all: the order of the delimiter set
// decides, not the position in the text. The tokenising cases add whether the output list is
// extended or replaced, and how quoted runs keep delimiters inside one token.
TEST(Strings, TrimAndCase)
{
    struct Case {
        const char* label;
        std::string in;
        const char* set;
        std::string left, right;
    };
    const Case cases[] = {
        {"blanks", "  a b \t", " \t", "a b \t", "  a b"},
        {"only set bytes", " \t \t", " \t", "", ""},
        {"empty set", "  x  ", "", "  x  ", "  x  "},
        {"line ends", "v\r\n", " \t\r\n", "v\r\n", "v"},
        {"empty", "", " ", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string l = c.in, r = c.in;
        EXPECT_EQ(trimLeft(l, c.set), c.left);
        EXPECT_EQ(trimRight(r, c.set), c.right);
    }
    std::string s = "Content-Type: Text/HTML; \xe9";
    // The byte 0xE9 lies outside ASCII and must come through both conversions unchanged.
    EXPECT_EQ(toLower(s), "content-type: text/html; \xe9");
    EXPECT_EQ(toUpper(s), "CONTENT-TYPE: TEXT/HTML; \xe9");
}

TEST(Strings, FindFirstOfFollowsSetOrder)
{
    struct Case {
        const char* label;
        std::string s;
        const char* set;
        int want;
    };
    const Case cases[] = {
        {"tab preferred to earlier =", "a=b\tc", "\t=", 3},
        {"= when no tab", "a=b=c", "\t=", 1},
        {"none", "abc", "\t=", -1},
        {"empty set", "a=b", "", -1},
        {"empty string", "", "=", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // With the set "\t=" the tab is looked for first: "a=b\tc" gives 3 although an = stands at
        // 1, and only "a=b=c", which has no tab, gives 1.
        EXPECT_EQ(findFirstOf(c.s, c.set), c.want);
    }
}

TEST(Strings, Split)
{
    struct Case {
        const char* label;
        std::string src;
        const char* set;
        // With 1, leading delimiters go before the cut and the position counts in what is left:
        // "::x:y" becomes "x:y", cut at 1. With 0, "::x" is cut at 0 and first is empty.
        int trimFirst;
        std::string first, second;
        int pos;
    };
    const Case cases[] = {
        {"key=value", "key=value", "\t=", 0, "key", "value", 3},
        {"no delimiter", "novalue", "\t=", 0, "novalue", "", -1},
        {"later delimiters stay", "a=b=c", "\t=", 0, "a", "b=c", 1},
        {"tab wins", "a=b\tc", "\t=", 0, "a=b", "c", 3},
        {"trim first", "::x:y", ":", 1, "x", "y", 1},
        {"untrimmed leading delimiter", "::x", ":", 0, "", ":x", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Filled beforehand so that a source without a delimiter is seen to empty second and not
        // leave it as it was.
        std::string first = "old", second = "old";
        EXPECT_EQ(split(c.src, first, second, c.set, c.trimFirst), c.pos);
        EXPECT_EQ(first, c.first);
        EXPECT_EQ(second, c.second);
    }
}

TEST(Strings, Tokenize)
{
    std::vector<std::string> out{"keep"};
    // A last argument of 0 appends to the list, 1 replaces it, even when the source is empty.
    tokenize("  a  b ", out, " ", 0);
    EXPECT_EQ(out, (std::vector<std::string>{"keep", "a", "b"}));
    splitTokens("x\t\ty", out, " \t", 1);
    EXPECT_EQ(out, (std::vector<std::string>{"x", "y"}));
    tokenize("", out, " ", 1);
    EXPECT_TRUE(out.empty());
    // The length of 7 carries the NUL into the string; tokenising stops there, so c and d do not
    // appear.
    tokenize(std::string("a b\0c d", 7), out, " ", 1);
    EXPECT_EQ(out, (std::vector<std::string>{"a", "b"}));
}

TEST(Strings, TokenizeQuoted)
{
    struct Case {
        const char* label;
        std::string src;
        const char* set;
        // With 1 the quotes around a run are dropped, but an escaped quote inside it keeps its
        // backslash and does not end the run.
        int unquote;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"quoted blank kept, unquoted", "name=\"a b.txt\"; x=1", "; ", 1, {"name=a b.txt", "x=1"}},
        {"quotes kept", "name=\"a b.txt\"; x=1", "; ", 0, {"name=\"a b.txt\"", "x=1"}},
        {"escaped quote", "\"a\\\"b\"", " ", 1, {"a\\\"b"}},
        {"unterminated run", "x=\"abc", " ", 1, {"x=abc"}},
        {"unterminated with delimiters", "x=\"a; b", "; ", 0, {"x=\"a; b"}},
        {"run continues token", "\"a b\"c d", " ", 1, {"a bc", "d"}},
        {"trailing backslash", "a\\", " ", 1, {"a\\"}},
        {"only delimiters", " ; ", "; ", 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> out;
        tokenizeQuoted(c.src, out, c.set, 1, c.unquote);
        EXPECT_EQ(out, c.want);
        std::vector<std::string> again;
        splitQuotedTokens(c.src, again, c.set, 1, c.unquote);
        EXPECT_EQ(again, c.want);
    }
}

TEST(Strings, ErrnoText)
{
    EXPECT_EQ(errnoText(ENOENT), "No such file or directory");
    // 99999 is no errno value on Linux, yet the caller must still get some text to log.
    EXPECT_FALSE(errnoText(99999).empty());
}

}  // namespace

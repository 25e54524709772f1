// Subject decoding and charset conversion: encoded words, the stops, the
// per-word size bound, control characters, temporary files, ICU failures,
// and Python's email.header as an independent decoder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "QorConfig.h"
#include "QorICUWrapper.h"
#include "QorLog.h"
#include "QorSubject.h"
#include "QorTestUtil.h"

namespace {

using zepatest::TempDir;

// One configuration for the whole program: the logs are process-wide.
class SubjectEnv : public ::testing::Environment {
public:
    // Runs once before the first test. The directories come first because the ini file lives in
    // root and names both of them. The configuration is then pointed at that file and checked for
    // validity before the log level is set.
    void SetUp() override
    {
        ASSERT_EQ(mkdir((root / "tmp").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((root / "logs").c_str(), 0700), 0);
        // A failed assertion inside writeConfig returns only from that helper, so SetUp would go
        // on to the setFileName check after it.
        writeConfig("0", root / "tmp");
        ASSERT_EQ(QorConfig::setFileName((root / "zepa.ini").c_str()), 0);
        ASSERT_TRUE(QorConfig::getInstance()->isValid());
        QorLog::setLevel(3);
    }
    // Replaces the whole ini file and does nothing more: a caller that wants new values seen must
    // follow it with QorConfig::reload(). The log path is the same in each version, so mark() and
    // since() keep reading the directory the configuration names.
    void writeConfig(const std::string& keep, const std::string& tmpPath)
    {
        ASSERT_TRUE(zepatest::writeFile(root / "zepa.ini",
                                        "[logs]\nlog_path=" + (root / "logs") +
                                            "\nzepa_general_log_prefix=general"
                                            "\nzepa_debug_log_prefix=debug"
                                            "\n[admin]\ntmp_path=" + tmpPath +
                                            "\nkeep_tmp_file=" + keep + "\n"));
    }
    // Sizes of the log files now, to see what a call adds.
    std::map<std::string, size_t> mark() const
    {
        // Keyed by bare file name with the length in bytes, which since() uses as the offset where
        // new text begins.
        std::map<std::string, size_t> sizes;
        for (const std::string& name : zepatest::listDir(root / "logs")) {
            sizes[name] = zepatest::readFile(root / "logs" + "/" + name).size();
        }
        return sizes;
    }
    // Log lines written since the mark.
    std::string since(const std::map<std::string, size_t>& before) const
    {
        std::string added;
        for (const std::string& name : zepatest::listDir(root / "logs")) {
            // A file that did not exist at the mark is taken whole, from offset 0. With 120 bytes
            // at the mark and 200 now, the last 80 are returned. A log must not shrink in between,
            // because substr throws when the offset lies past the end.
            auto it = before.find(name);
            added += zepatest::readFile(root / "logs" + "/" + name)
                         .substr(it == before.end() ? 0 : it->second);
        }
        return added;
    }
    TempDir root;
};

// Registration happens during static initialization, before the tests run. GoogleTest takes
// ownership and deletes the object, so nothing here may delete it. The cast is needed because the
// call returns the base class pointer, while tests use mark(), since() and writeConfig().
SubjectEnv* const env =
    static_cast<SubjectEnv*>(::testing::AddGlobalTestEnvironment(new SubjectEnv));

TEST(DecodeSubject, Table)
{
    struct Case {
        const char* label;
        std::string input;
        std::string want;
    };
    // SGk= is Base64 for "Hi". Words are taken from the front, and the first thing that cannot be
    // used ends the decoding while earlier results stay: "Hi", then plain text, then another word
    // gives just "Hi". Controls become one space per character, not per byte, so CR LF gives two
    // spaces and the two-byte NEL gives one, while the no-break space survives. The empty Q word
    // is split into two literals because a question mark pair before an equal sign could be read
    // as a trigraph.
    const Case cases[] = {
        {"B word", "=?UTF-8?B?SGk=?=", "Hi"},
        {"two words joined without the blank", "=?UTF-8?B?SGk=?= =?utf-8?b?SGk=?=", "HiHi"},
        {"folded", "=?utf-8?B?SGk=?=\r\n\t=?utf-8?Q?there?=", "Hithere"},
        {"Q word: underscore is a space, no CR LF added", "=?utf-8?q?a_b=3D=5F?=", "a b=_"},
        {"Latin-1 to UTF-8", "=?ISO-8859-1?Q?caf=E9?=", std::string("caf\xc3\xa9")},
        {"multi-byte", "=?utf-8?q?=E2=82=AC?=", std::string("\xe2\x82\xac")},
        {"unpadded B", "=?utf-8?b?SGk?=", "Hi"},
        {"invalid UTF-8 substituted", "=?utf-8?q?=FF?=", std::string("\xef\xbf\xbd")},
        {"CR LF cannot forge a line", "=?utf-8?q?line=0D=0AX-Evil:_1?=", "line  X-Evil: 1"},
        {"NUL, ESC and others below 0x20 but TAB", "=?utf-8?b?YQBiG1szMW0JYw==?=", "a b [31m\tc"},
        {"DEL and C1 controls (NEL, CSI)", "=?utf-8?q?a=7Fb=C2=85c=C2=9Bd=C2=A0?=",
         std::string("a b c d\xc2\xa0")},
        {"NEL from Latin-1", "=?iso-8859-1?q?a=85b?=", "a b"},
        {"plain word first", "Re: =?UTF-8?B?SGk=?=", ""},
        {"plain word after", "=?UTF-8?B?SGk=?= tail =?UTF-8?B?SGk=?=", "Hi"},
        {"unsupported encoding letter", "=?UTF-8?X?SGk=?=", ""},
        {"unknown charset", "=?x-no-such-charset?B?SGk=?=", ""},
        {"unknown charset after a word", "=?utf-8?B?SGk=?= =?x-none?B?SGk=?=", "Hi"},
        {"charset that looks like a path", "=?../../etc/passwd?B?SGk=?=", ""},
        {"empty text", "=?utf-8?q?" "?=", ""},
        {"equal sign ending a Q text", "=?utf-8?q?ab=?=", "ab"},
        {"word that decodes to nothing", "=?utf-8?b?====?=", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The old content proves that a subject which stops at its first word still overwrites the
        // output with an empty string.
        std::string out = "sentinel";
        int n = decodeSubject(c.input, out, "UTF-8");
        EXPECT_EQ(out, c.want);
        // The result counts bytes, not characters: the euro sign alone returns 3.
        EXPECT_EQ(n, static_cast<int>(c.want.size()));
    }
}

// Blank input returns 0 without touching the output, whereas an unusable first word returns 0 and
// clears it. A caller cannot tell from 0 alone whether the string was written.
TEST(DecodeSubject, NoWordLeavesOutputAlone)
{
    for (const char* blank : {"", " ", " \r\n\t "}) {
        SCOPED_TRACE(std::string("[") + blank + "]");
        std::string out = "sentinel";
        EXPECT_EQ(decodeSubject(blank, out, "UTF-8"), 0);
        EXPECT_EQ(out, "sentinel");
    }
}

TEST(DecodeSubject, TargetCharset)
{
    struct Case {
        const char* label;
        const char* to;
        std::string want;
    };
    // The same four characters take 4 bytes in Latin-1 and 5 in UTF-8, so the return value follows
    // the target charset. A null target is accepted as input and yields 0, like an unknown name.
    const Case cases[] = {
        {"Latin-1", "ISO-8859-1", "caf\xe9"},
        {"UTF-8", "UTF-8", std::string("caf\xc3\xa9")},
        {"unknown", "x-bogus", ""},
        {"missing", nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string out;
        EXPECT_EQ(decodeSubject("=?utf-8?q?caf=C3=A9?=", out, c.to),
                  static_cast<int>(c.want.size()));
        EXPECT_EQ(out, c.want);
    }
}

// A word of n decoded bytes, Base64 or Q.
std::string longWord(bool base64, size_t n)
{
    // Three decoded bytes make one group of four letters, and the remainder gets a padded group.
    // 1024 is 341 groups plus one byte, 1025 is 341 groups plus two, so both texts are 1368
    // letters long. Only a limit on decoded bytes can tell them apart.
    if (base64) {
        std::string text;
        for (size_t i = 0; i < n / 3; ++i) text += "YWFh";  // "aaa"
        if (n % 3 == 1) text += "YQ==";
        if (n % 3 == 2) text += "YWE=";
        return "=?utf-8?b?" + text + "?=";
    }
    return "=?utf-8?q?" + std::string(n, 'a') + "?=";
}

TEST(DecodeSubject, WordSizeBound)
{
    struct Case {
        const char* label;
        bool base64;
        size_t size;
        bool kept;
        const char* logLine;
    };
    const Case cases[] = {
        {"B at the limit", true, 1024, true, nullptr},
        {"B past the limit", true, 1025, false,
         "Suspecious long subject line, give up subject decoding."},
        {"Q at the limit", false, 1024, true, nullptr},
        {"Q past the limit", false, 1025, false,
         "Suspecious long subject line, give up subject decoding."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto logsBefore = env->mark();
        std::string out;
        // The short word in front shows that the limit applies to each word and not to the total:
        // 2 + 1024 bytes pass. It also shows that a refused word leaves the text before it in
        // place.
        int n = decodeSubject("=?utf-8?b?SGk=?= " + longWord(c.base64, c.size), out, "UTF-8");
        EXPECT_EQ(out, c.kept ? "Hi" + std::string(c.size, 'a') : "Hi");
        EXPECT_EQ(n, static_cast<int>(out.size()));
        if (c.logLine) {
            EXPECT_NE(env->since(logsBefore).find(c.logLine), std::string::npos);
        }
    }
}

TEST(DecodeSubject, DebugLines)
{
    std::string out;
    auto before = env->mark();
    EXPECT_EQ(decodeSubject("=?UTF-8?X?SGk=?=", out, "UTF-8"), 0);
    std::string added = env->since(before);
    EXPECT_NE(added.find("[../daemon/c_c++/src/QorMIMEParser:"), std::string::npos);
    EXPECT_NE(added.find("Unsupported subject encoding, give up."), std::string::npos);

    // A fresh mark keeps the lines of the first call out of the second search.
    before = env->mark();
    EXPECT_EQ(decodeSubject("=?UTF-8?B?SGk=?=", out, "UTF-8"), 2);
    added = env->since(before);
    EXPECT_NE(added.find("[../daemon/c_c++/src/QorICUWrapper:"), std::string::npos);
    // The 2 is the byte length of "Hi", equal to the value returned above, and 0 is ICU's
    // U_ZERO_ERROR.
    EXPECT_NE(added.find("Ret from ucnv_convert=2, u_err=0"), std::string::npos);
}

// Words are decoded in memory: no file is made, kept or not, and a missing
// temporary directory does not matter.
TEST(DecodeSubject, NoTemporaryFiles)
{
    struct Case {
        const char* label;
        const char* keep;
        bool missingDir;
    };
    const Case cases[] = {
        {"removed", "0", false},
        {"kept", "1", false},
        {"no temporary directory", "0", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A new directory for each case means that the listing below can show only what this case
        // created. In the last case the configured path is a child that does not exist, so
        // creating it would also show up in the listing.
        TempDir tmp;
        env->writeConfig(c.keep, c.missingDir ? tmp / "missing" : tmp.path());
        ASSERT_EQ(QorConfig::reload(), 0);
        std::string out;
        EXPECT_EQ(decodeSubject("=?utf-8?b?SGk=?= =?utf-8?q?yo?=", out, "UTF-8"), 4);
        EXPECT_EQ(out, "Hiyo");
        EXPECT_TRUE(zepatest::listDir(tmp.path()).empty());
    }
    // Put the shared setting back, since the loop leaves tmp_path pointing below a directory
    // object that has gone out of scope.
    env->writeConfig("0", env->root / "tmp");
    ASSERT_EQ(QorConfig::reload(), 0);
}

TEST(ConvertCharset, Table)
{
    // ISO-2022-JP needs 9 bytes for each "§a": more than the 4 x input + 7 buffer.
    std::string overflow;
    // The literal is split because a hex escape takes every hex digit that follows, and "a" is
    // one. The result is 200 input bytes, so the buffer is 807 bytes against roughly 900 needed.
    for (int i = 0; i < 100; ++i) overflow += "\xa7" "a";
    struct Case {
        const char* label;
        const char* to;
        const char* from;
        std::string input;
        int want;
        std::string wantOut;
    };
    // One section sign becomes a three-byte escape, two bytes of code and a three-byte escape
    // back: 8 bytes, within the 4 x 1 + 7 = 11 available. When the buffer is too small, no partial
    // text is handed out. Empty input also returns 0, so 0 does not by itself mean failure.
    const Case cases[] = {
        {"UTF-8 to Latin-1", "ISO-8859-1", "UTF-8", std::string("caf\xc3\xa9"), 4, "caf\xe9"},
        {"Latin-1 to UTF-8", "UTF-8", "ISO-8859-1", "caf\xe9", 5, std::string("caf\xc3\xa9")},
        {"trailing semicolon tolerated by ICU", "UTF-8", "us-ascii;", "abc", 3, "abc"},
        {"one sign fits", "ISO-2022-JP", "ISO-8859-1", "\xa7", 8, "\x1b$B\x21\x78\x1b(B"},
        {"buffer overflow fails whole", "ISO-2022-JP", "ISO-8859-1", overflow, 0, ""},
        {"unknown source", "UTF-8", "x-no-such-charset", "abc", 0, ""},
        {"unknown target", "x-no-such-charset", "UTF-8", "abc", 0, ""},
        {"path as name", "UTF-8", "/etc/passwd", "abc", 0, ""},
        {"control in name", "UTF-8", "UTF-8\n", "abc", 0, ""},
        {"overlong name", "UTF-8", "UTF-8-----------------------------------------------------------", "abc", 0, ""},
        {"missing name", "UTF-8", nullptr, "abc", 0, ""},
        {"empty input", "UTF-8", "UTF-8", "", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Unlike decodeSubject with blank input, each row that returns 0 must also clear this old
        // content.
        std::string out = "sentinel";
        EXPECT_EQ(convertCharset(c.to, c.from, c.input, out), c.want);
        EXPECT_EQ(out, c.wantOut);
    }
}

// ---- Python's email.header as an independent decoder ----

std::string fromHex(const std::string& hex)
{
    std::string out;
    // Two digits make one byte, so "e9" becomes \xe9. A leftover single digit is ignored, and stoi
    // throws on text that does not start with a hex digit.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return out;
}

// Python writes random subjects of B and Q words (its own encoders and a
// hand-made Q encoder) with the text that email.header decodes them to.
const char kPySubjects[] = R"(
import sys, random, base64, binascii
from email.header import Header, decode_header
rng = random.Random(int(sys.argv[1]))
alphabet = 'abcXYZ019 _=?.,:;!-()' + '\u00e9\u00fc\u00df\u20ac\u4e2d\u00a0'
latin = 'abcXYZ019 _=?.,:;!-()' + '\u00e9\u00fc\u00df\u00a0'
def qword(text, cs):
    enc = ''.join(chr(b) if chr(b).isalnum() and b < 128 else '_' if b == 32 else '=%02X' % b
                  for b in text.encode(cs))
    return '=?%s?%s?%s?=' % (cs, rng.choice('Qq'), enc)
def bword(text, cs):
    enc = base64.b64encode(text.encode(cs)).decode()
    if rng.random() < 0.3: enc = enc.rstrip('=')
    return '=?%s?%s?%s?=' % (cs, rng.choice('Bb'), enc)
with open(sys.argv[2], 'w') as out:
    for _ in range(300):
        words = []
        for _ in range(rng.randint(1, 4)):
            cs = rng.choice(['utf-8', 'UTF-8', 'iso-8859-1'])
            chars = latin if cs == 'iso-8859-1' else alphabet
            text = ''.join(rng.choice(chars) for _ in range(rng.randint(1, 30)))
            kind = rng.random()
            if kind < 0.4: words.append(qword(text, cs))
            elif kind < 0.8: words.append(bword(text, cs))
            else: words.append(Header(text, cs).encode())
        subject = rng.choice([' ', '\r\n ', '\t']).join(words)
        expected = ''.join(p.decode(c) if isinstance(p, bytes) else p
                           for p, c in decode_header(subject))
        out.write(subject.encode().hex() + ' ' + expected.encode('utf-8').hex() + '\n')
)";

// The script writes one line per subject: the raw subject and the expected UTF-8 text, both in
// hex, so that folded subjects containing CR LF cannot break the line format. Texts have at most
// 30 characters, far below the word size limit. The Latin-1 alphabet omits the euro sign and the
// Chinese character, which that charset cannot encode.
TEST(PythonCheck, SubjectsDecodeAlike)
{
    if (std::system("python3 -c 'import email.header' >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "python3 missing";
    }
    TempDir dir;
    unsigned seed = static_cast<unsigned>(std::random_device{}());
    std::printf("python subject seed %u\n", seed);
    // A failure message then carries the seed; passing the same number to the script repeats the
    // same choices.
    SCOPED_TRACE("seed " + std::to_string(seed));
    ASSERT_TRUE(zepatest::writeFile(dir / "gen.py", kPySubjects));
    // The single quotes protect blanks in the paths, but a path must not itself contain a single
    // quote.
    std::string cmd = "python3 '" + (dir / "gen.py") + "' " + std::to_string(seed) + " '" +
                      (dir / "cases") + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::string all = zepatest::readFile(dir / "cases");
    size_t start = 0;
    int count = 0;
    while (start < all.size()) {
        // Relies on the script ending each line with a newline. Without one, find gives npos and
        // end + 1 wraps to 0, which would restart the loop from the beginning.
        size_t end = all.find('\n', start);
        std::string line = all.substr(start, end - start);
        start = end + 1;
        size_t blank = line.find(' ');
        std::string subject = fromHex(line.substr(0, blank));
        std::string want = fromHex(line.substr(blank + 1));
        std::string out;
        EXPECT_EQ(decodeSubject(subject, out, "UTF-8"), static_cast<int>(want.size()))
            << subject;
        EXPECT_EQ(out, want) << subject;
        ++count;
    }
    // Guards against an empty or short case file, with which the loop would pass after checking
    // little or nothing.
    EXPECT_EQ(count, 300);
}

}  // namespace


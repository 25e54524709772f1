// Structured header values read by their grammar: what a reader that follows
// RFC 2045 (Python's email with its default policy, run here where python3
// is installed) makes of a Content-Type, Content-Disposition or
// Content-Transfer-Encoding value, written out again as it writes it.
#include <cstdio>
#include <random>

#include "MimeTestUtil.h"
#include "PythonEmail.h"
#include "QorMIMEGrammar.h"
#include "QorMIMEParams.h"

namespace {

// Checks grammarReading, which takes a header value and a header id and gives the value back as a
// grammar-following reader would write it. One table of cases serves two tests: the first compares
// each row with its expected text, the last sends the rows, together with random values, through
// Python and compares the two readings. The test between them makes random values too, but keeps
// those that readsAsReceived accepts and compares parameter lookups before and after the grammar
// reading. The random tests print their seeds, since the values differ from run to run.
struct GrammarCase {
    const char* label;
    int header;
    std::string value;
    std::string want;  // as the reader writes it
    // Rows leave this out and get true. A false keeps the row out of the Python comparison, while
    // ReadsByTheGrammar still holds it to want.
    bool asPython = true;  // Python writes it so too
};


const std::vector<GrammarCase>& grammarCases()
{
    // Built on the first call and kept, so the returned reference stays valid for both tests. Two
    // rows traced: sections are joined by number, not by place, so filename*0* gives "ru" (%75 is
    // u), filename*1 adds "n.com", and the result is run.com under a plain filename. In the quoted
    // boundary the first word gives x and the second, base64 eXo=, gives yz; the blank between two
    // encoded words goes, leaving xyz.
    static const std::vector<GrammarCase> cases = {
        {"parameters written once each, quoted", kHeaderContentType, "multipart/mixed; boundary=b",
         "multipart/mixed; boundary=\"b\""},
        {"a comment after the type stays there", kHeaderContentType, "multipart/mixed (c); boundary=b",
         "multipart/mixed (c); boundary=\"b\""},
        {"a comment before a parameter goes", kHeaderContentType, "multipart/mixed; (c) boundary=b",
         "multipart/mixed; boundary=\"b\""},
        {"a comment after a value goes", kHeaderContentType, "multipart/mixed; boundary=\"b\" (c)",
         "multipart/mixed; boundary=\"b\""},
        {"nested comments, one left open", kHeaderContentType, "text/plain; name=a.com ((x) (y",
         "text/plain; name=\"a.com\""},
        {"a token ends at a blank", kHeaderContentType, "multipart/mixed; boundary=b c",
         "multipart/mixed; boundary=\"b\""},
        {"a token ends at a tspecial", kHeaderContentType, "multipart/mixed; boundary=----=_Part",
         "multipart/mixed; boundary=\"----\""},
        {"text after a closing quote is no part of the value", kHeaderContentType,
         "application/octet-stream; name=\"run.txt\".com", "application/octet-stream; name=\"run.txt\""},
        {"a stray quote opens a string to the end", kHeaderContentType, "multipart/mixed; boundary=\"b",
         "multipart/mixed; boundary=\"b\""},
        {"a quote inside a token ends it", kHeaderContentType, "multipart/mixed; boundary=b\"c",
         "multipart/mixed; boundary=\"b\""},
        {"an encoded word as the media type", kHeaderContentType, "=?us-ascii?q?multipart/mixed?=; boundary=b",
         "multipart/mixed; boundary=\"b\""},
        {"an encoded word in a quoted boundary", kHeaderContentType,
         "multipart/mixed; boundary=\"=?us-ascii?q?x?= =?us-ascii?b?eXo=?=\"",
         "multipart/mixed; boundary=\"xyz\""},
        // Not as Python writes it: a decoded word never ends a line here.
        {"control characters of a word become spaces", kHeaderContentType,
         "text/plain; name=\"=?us-ascii?q?x=0D=0Ay.exe?=\"", "text/plain; name=\"x  y.exe\"", false},
        {"an unquoted encoded word is no value", kHeaderContentType, "text/plain; name==?us-ascii?q?a.com?=",
         "text/plain;"},
        {"RFC 2231 sections joined and decoded", kHeaderContentDisposition,
         "attachment; filename*1=\"n.com\"; filename*0*=us-ascii''r%75", "attachment; filename=\"run.com\""},
        {"an extended value before a plain one wins", kHeaderContentDisposition,
         "attachment; filename*=''b.com; filename=a.txt", "attachment; filename=\"b.com\""},
        {"a plain value with charset quotes", kHeaderContentDisposition, "attachment; filename=x''run.com",
         "attachment; filename=\"run.com\""},
        {"a quoted extended value", kHeaderContentDisposition, "attachment; filename*=\"us-ascii''a b\"",
         "attachment; filename=\"a b\""},
        {"a type without subtype", kHeaderContentType, "application", "application"},
        {"junk after the subtype", kHeaderContentType, "text/plain x; name=a", "text/plain x; name=\"a\""},
        {"a mechanism in an encoded word", kHeaderContentTransferEncoding, "=?us-ascii?q?base64?=", "base64"},
        {"a mechanism with a comment", kHeaderContentTransferEncoding, "base64 (c\\)d)", "base64 (c\\)d)"},
        {"other headers as they are", kHeaderSubject, "=?us-ascii?q?x?=", "=?us-ascii?q?x?="},
    };
    return cases;
}

TEST(MIMEGrammar, ReadsByTheGrammar)
{
    for (const GrammarCase& c : grammarCases()) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(grammarReading(c.value, c.header), c.want);
    }
}

// A value found plain reads by the grammar as it reads as received: same
// media type, same parameters as the parameter reader gives them.
TEST(MIMEGrammar, PlainValuesReadAsReceived)
{
    // A fresh seed for each run widens what is tried over time. It is printed because a failure
    // can be repeated only by putting the same number here.
    const unsigned seed = static_cast<unsigned>(std::random_device{}());
    std::printf("plain seed %u\n", seed);
    std::mt19937 rng(seed);
    // Whole parameters arise only by chance, for example "text/plain", ";", "name=", "a.com". The
    // lone quote, the backslash, the open-ended signs and the bytes 0x0b and 0xe9 are there to
    // build values that the plain check has to judge.
    static const char* const kPieces[] = {
        "text/plain", "multipart/mixed", ";", " ", "\t", "boundary=", "name=", "filename=", "charset=", "b",
        "a.com", "\"a b\"", "\"x;y\"", "\"\"", "=", "*", "'", "%41", "(c)", "\"", "\\", "=?us-ascii?q?x?=",
        "\x0b", "\xe9", "/", "utf-8",
    };
    const int kHeaders[] = {kHeaderContentType, kHeaderContentDisposition, kHeaderContentTransferEncoding};
    int plain = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string v;
        const int n = 1 + static_cast<int>(rng() % 8);
        for (int k = 0; k < n; ++k) v += kPieces[rng() % (sizeof kPieces / sizeof kPieces[0])];
        const int header = kHeaders[rng() % 3];
        // The promise under test covers only values found plain; for others the two readings may
        // rightly differ, so they are dropped and not counted.
        if (!readsAsReceived(v, header)) continue;
        ++plain;
        SCOPED_TRACE(v);
        const std::string grammar = grammarReading(v, header);
        // With this header there are no parameters to compare, so the reading must equal the input
        // byte for byte.
        if (header == kHeaderContentTransferEncoding) {
            EXPECT_EQ(grammar, v);
            continue;
        }
        EXPECT_EQ(QorMIMEParams::mediaType(grammar), QorMIMEParams::mediaType(v));
        // Looked up by name in both texts, because the grammar reading may change quoting and
        // spacing around a parameter without changing what it means.
        for (const char* name : {"boundary", "name", "filename", "charset"}) {
            std::string asReceived, byGrammar;
            const bool found = QorMIMEParams::firstPlain(v, name, asReceived);
            const bool foundByGrammar = QorMIMEParams::firstPlain(grammar, name, byGrammar);
            // An empty value may be read as none.
            EXPECT_EQ(found && !asReceived.empty(), foundByGrammar && !byGrammar.empty()) << name;
            // Reached also when both values are empty. If just one is found, the check above has
            // already decided whether that is allowed: it passes only when the found value is
            // empty.
            if (found && foundByGrammar) {
                EXPECT_EQ(byGrammar, asReceived) << name;
            }
        }
    }
    // Guards against an empty success: if the plain check turned down nearly everything, the loop
    // would compare nothing and still pass. More than 1000 of the 20000 values must get through.
    EXPECT_GT(plain, 1000);
}

// Each value as Python's header registry writes it; "!" where it fails.
bool pythonReadings(const std::vector<std::pair<int, std::string>>& values, std::vector<std::string>& out)
{
    // Each input word is a header letter followed by the value in hex. An answer is an x followed
    // by hex, so even an empty reading gives a non-empty line and no reading can be taken for the
    // failure sign. The surrogateescape handler carries bytes above 0x7f through Python's text and
    // back unchanged.
    static const char kScript[] =
        "import sys\n"
        "from email.headerregistry import HeaderRegistry\n"
        "reg = HeaderRegistry()\n"
        "names = {'t': 'content-type', 'd': 'content-disposition', 'e': 'content-transfer-encoding'}\n"
        "for line in sys.stdin.read().split():\n"
        "    value = bytes.fromhex(line[1:]).decode('ascii', 'surrogateescape')\n"
        "    try:\n"
        "        print('x' + str(reg(names[line[0]], value)).encode('utf-8', 'surrogateescape').hex())\n"
        "    except Exception:\n"
        "        print('!')\n";
    const std::string dir = mimetest::Env::get().tmpDir() + "/..";
    if (!zepatest::writeFile(dir + "/grammar.py", kScript)) return false;
    std::string input;
    for (const auto& v : values) {
        // Whatever is neither of the first two headers is sent as a transfer encoding, so callers
        // must pass only the three structured ones.
        input += v.first == kHeaderContentType ? 't' : v.first == kHeaderContentDisposition ? 'd' : 'e';
        static const char kHex[] = "0123456789abcdef";
        // Unsigned, because a byte such as 0xe9 held in a signed char would index before the
        // digits; here it gives "e9". Hex also keeps blanks and control characters in a value from
        // splitting the word the script reads.
        for (unsigned char c : v.second) {
            input += kHex[c >> 4];
            input += kHex[c & 15];
        }
        input += '\n';
    }
    if (!zepatest::writeFile(dir + "/grammar.in", input)) return false;
    FILE* p = popen(("python3 '" + dir + "/grammar.py' < '" + dir + "/grammar.in' 2>/dev/null").c_str(), "r");
    if (!p) return false;
    std::string text;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
    // A shell that finds no python3 exits non-zero, as does a script that breaks off, so both end
    // here as false.
    if (pclose(p) != 0) return false;
    out.clear();
    for (size_t pos = 0; pos < text.size();) {
        size_t lf = text.find('\n', pos);
        if (lf == std::string::npos) lf = text.size();
        const std::string line = text.substr(pos, lf - pos);
        // The leading x is dropped before the hex is decoded.
        out.push_back(line == "!" ? "!" : mimetest::unhex(line.substr(1)));
        pos = lf + 1;
    }
    // Callers pair answers with values by index, so a missing or extra line makes the whole result
    // useless.
    return out.size() == values.size();
}

// The table's and random values built from the grammar's pieces read as
// Python reads them (where Python's reader does not fail on them: then no
// reader of the grammar shows anything of the part, and the reading as
// received stands).
TEST(MIMEGrammar, PythonColumnHolds)
{
    std::vector<std::pair<int, std::string>> values;
    for (const GrammarCase& c : grammarCases())
        if (c.header != kHeaderSubject && c.asPython) values.emplace_back(c.header, c.value);
    // Marks where the table's rows end and random values begin; the failure message uses it to
    // tell them apart.
    const size_t table = values.size();
    const unsigned seed = static_cast<unsigned>(std::random_device{}());
    std::printf("grammar seed %u\n", seed);
    std::mt19937 rng(seed);
    // Words that decode to bytes no charset knows are left out: the reader
    // writes U+FFFD for them, the engine keeps the bytes.
    static const char* const kPieces[] = {
        "multipart", "/", "mixed", "text", "plain", ";", " ", "\t", "boundary", "name", "filename", "=", "b",
        "a.com", "\"", "\\", "(", ")", "(c)", "*", "*0", "*1", "*0*", "*2*", "*00", "''", "'", "%41",
        "utf-8", "us-ascii'en'", "?", ".", ",", "@", "<", ">", "[", "]", ":", "\x0b", "\x1c", "x-", "base64",
        "=?", "?=", "=?us-ascii?q?x_y?=", "=?utf-8?b?YS5jb20=?=", "=?x?q?=41?=", "=?us-ascii?Q?a?=b?=",
        "=?utf-8*en?B?YQ?=", "\"=?us-ascii?q?q?=\"",
    };
    const int kHeaders[] = {kHeaderContentType, kHeaderContentDisposition, kHeaderContentTransferEncoding};
    for (int i = 0; i < 3000; ++i) {
        std::string v;
        const int n = 1 + static_cast<int>(rng() % 16);
        for (int k = 0; k < n; ++k) v += kPieces[rng() % (sizeof kPieces / sizeof kPieces[0])];
        values.emplace_back(kHeaders[rng() % 3], v);
    }
    // All values go through one Python process; starting one for each of some 3000 values would be
    // slow.
    std::vector<std::string> python;
    if (!pythonReadings(values, python)) GTEST_SKIP() << "python3 not available";
    int wrong = 0;
    // Stops after ten differences, since one cause tends to show in many random values.
    // ADD_FAILURE does not end the test, so the count is what limits the output.
    for (size_t i = 0; i < values.size() && wrong < 10; ++i) {
        const std::string got = grammarReading(values[i].second, values[i].first);
        if (got == python[i] || python[i] == "!") continue;
        ++wrong;
        ADD_FAILURE() << (i < table ? "table value " : "value ") << values[i].first << " [" << values[i].second
                      << "]: engine [" << got << "], Python [" << python[i] << "]";
    }
}

}  // namespace

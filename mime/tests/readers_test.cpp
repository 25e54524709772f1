// Mail built so that the engine would read it otherwise than a mail reader:
// per trick, what Python's email module reads (run here where python3 is
// installed) and what the engine must read: the decoded bytes that reach its
// leaves, or a malformed message. A rewrite must read back the same.
#include <optional>

#include "MimeTestUtil.h"
#include "PythonEmail.h"
#include "QorCodec.h"

namespace {

using mimetest::leaves;
using mimetest::normalized;
using mimetest::parseText;

using Leaves = std::vector<std::string>;

// text in a transfer encoding, as the engine's own encoder writes it.
std::string encoded(int encoding, const std::string& text)
{
    mimetest::Output out;
    auto encoder = makeEncoder(encoding, &out.file);
    EXPECT_TRUE(encoder);
    EXPECT_GE(encoder->start(), 0);
    EXPECT_GE(encoder->finish(text.data(), static_cast<unsigned>(text.size())), 0);
    return out.text();
}

const std::string kMixed = "Content-Type: multipart/mixed; boundary=b\n\n";
const std::string kEvil = "EVIL PAYLOAD";
const std::string kEvil64 = "RVZJTCBQQVlMT0FE";  // kEvil in base64
// A part whose one leaf carries kEvil in base64.
const std::string kEvilPart =
    "Content-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n\n" + kEvil64 + "\n";

// A message whose one attachment carries kEvil.
const std::string kInner =
    "Subject: inner\r\nContent-Type: multipart/mixed; boundary=i\r\n\r\n--i\r\n"
    "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
    kEvil64 + "\r\n--i--\r\n";

std::string embedded(const char* encodingName, int encoding)
{
    return kMixed + "--b\nContent-Type: message/rfc822\nContent-Transfer-Encoding: " + encodingName +
           "\n\n" + encoded(encoding, kInner) + "\n--b--\n";
}

struct ReaderCase {
    const char* label;
    std::string input;
    // Decoded leaves Python's email module finds; none where it leaves the
    // lines encoded and takes some of them for header lines.
    std::optional<Leaves> python;
    Leaves engine;   // decoded leaves the engine must find
    int malformed;   // the engine must mark the message malformed (no leaves then)
    // What Python's email finds with its default policy, which reads the
    // structured headers by their grammar, where that is not python.
    std::optional<std::optional<Leaves>> byGrammar = {};
};

// A part holding kEvil in uuencode under the given transfer-encoding name.
std::string uuPart(const std::string& name, const std::string& before = "")
{
    return "Content-Type: application/octet-stream\nContent-Transfer-Encoding: " + name + "\n\n" + before +
           encoded(kEncodingUUEncode, kEvil);
}

// n uuencoded lines that each claim 45 bytes and carry none: readers decode
// them to zeros.
std::string claimingLines(int n)
{
    std::string lines;
    for (int i = 0; i < n; ++i) lines += "M\n";
    return lines;
}

// A multipart under the Content-Type value contentType whose one part, split
// at "--b", carries kEvil; kUnsplit is its body read as no multipart.
std::string evilUnder(const std::string& contentType)
{
    return "Content-Type: " + contentType + "\n\n--b\n" + kEvilPart + "--b--\n";
}
const Leaves kUnsplit{"--b\n" + kEvilPart + "--b--"};

std::vector<ReaderCase> readerCases()
{
    return {
        // Delimiter lines exactly as RFC 2046 5.1.1 has them.
        {"a line that begins with the delimiter and goes on is body",
         kMixed + "--b\n\nfirst\n--bX\n" + kEvil + "\n\n--b--\n", Leaves{"first\n--bX\n" + kEvil},
         {"first\n--bX\n" + kEvil}, 0},
        {"a closing delimiter that goes on is body too",
         kMixed + "--b\n\nfirst\n--b--X\n" + kEvil + "\n--b--\n", Leaves{"first\n--b--X\n" + kEvil},
         {"first\n--b--X\n" + kEvil}, 0},
        {"delimiter lines in a row make no empty parts", kMixed + "--b\n--b\n\nfirst\n--b\n--b\n" + kEvilPart + "--b--\n",
         Leaves{"first", kEvil}, {"first", kEvil}, 0},
        {"a closing line right after a delimiter: Python reads on past it",
         kMixed + "--b\n\nfirst\n--b\n--b--\n" + kEvilPart, Leaves{"first", kEvil}, {}, 1},
        {"a lone CR that splits a delimiter line out of a body line",
         kMixed + "--b\n\nfirst\r--b\n" + kEvilPart + "--b--\n", Leaves{"first", kEvil}, {}, 1},
        {"a lone CR after a delimiter line", kMixed + "--b\r\r\n" + kEvilPart + "--b--\n",
         Leaves{"Content-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n\n" + kEvil64}, {}, 1},
        {"an outer delimiter line inside an inner multipart",
         kMixed + "--b\nContent-Type: multipart/mixed; boundary=i\n\n--i\n\nfirst\n--b\n" + kEvilPart +
             "--i--\n--b--\n",
         Leaves{"first", kEvil64 + "--i--"}, {}, 1},
        {"an inner multipart that uses the outer boundary",
         kMixed + "--b\nContent-Type: multipart/mixed; boundary=b\n\n--b\n\nfirst\n--b\n" + kEvilPart +
             "--b--\n\n--b\n\nlast\n--b--\n",
         Leaves{"", "first", kEvil}, {}, 1},
        // One reader of parameters: Python's.
        {"parameter names are matched whole", "Content-Type: multipart/mixed; boundaryx=z; boundary=b\n\n--z\n\nz\n--b\n" +
             kEvilPart + "--b--\n--z--\n",
         Leaves{kEvil}, {kEvil}, 0},
        {"of two boundary parameters the first",
         "Content-Type: multipart/mixed; boundary=b; boundary=z\n\n--b\n\n" + kEvil + "\n--z\n\nz\n--b--\n",
         Leaves{kEvil + "\n--z\n\nz"}, {kEvil + "\n--z\n\nz"}, 0},
        {"RFC 2231 continuations of the boundary",
         "Content-Type: multipart/mixed; boundary*0=b; boundary*1=c\n\n--bc\n" + kEvilPart + "--bc--\n",
         Leaves{kEvil}, {kEvil}, 0},
        {"an RFC 2231 extended boundary",
         "Content-Type: multipart/mixed; boundary*=us-ascii'en'b%63\n\n--bc\n" + kEvilPart + "--bc--\n",
         Leaves{kEvil}, {kEvil}, 0},
        {"a quoted-pair and blanks inside quotes",
         "Content-Type: multipart/mixed; boundary=\"b\\\"c d\"\n\n--b\"c d\n" + kEvilPart + "--b\"c d--\n",
         Leaves{kEvil}, {kEvil}, 0},
        {"a plain and an RFC 2231 boundary: readers of the grammar take the first",
         "Content-Type: multipart/mixed; boundary*=us-ascii''z; boundary=b\n\n--b\n" + kEvilPart + "--b--\n",
         Leaves{kEvil}, {}, 1, Leaves{"--b\n" + kEvilPart + "--b--"}},
        {"RFC 2231 continuations that Python cannot join (its grammar reader can)",
         "Content-Type: multipart/mixed; boundary*=b; boundary*0=b\n\n--b\n" + kEvilPart + "--b--\n",
         std::nullopt, {}, 1, Leaves{kEvil}},
        {"a fold inside the quoted boundary",
         "Content-Type: multipart/mixed; boundary=\"b\n c\"\n\n--b\tc\n" + kEvilPart + "--b\tc--\n",
         Leaves{"--b\tc\n" + kEvilPart + "--b\tc--"}, {}, 1},
        {"a multipart without boundary: Python shows its body as it stands",
         "Content-Type: multipart/mixed\n\n--\n" + kEvilPart + "----\n",
         Leaves{"--\n" + kEvilPart + "----"}, {}, 1},
        {"a media type with two slashes is no multipart",
         "Content-Type: multipart/mixed/x; boundary=b\n\n--b\n" + kEvil + "\n--b--\n",
         Leaves{"--b\n" + kEvil + "\n--b--"}, {"--b\n" + kEvil + "\n--b--"}, 0},
        // Part header blocks end as Python's email ends them.
        {"a line that is no field starts the body",
         kMixed + "--b\nContent-Type: text/plain\n" + kEvil + "\n\nrest\n--b--\n", Leaves{kEvil + "\n\nrest"},
         {kEvil + "\n\nrest"}, 0},
        {"a blank before the colon: no field either",
         kMixed + "--b\nContent-Type : application/octet-stream\nContent-Transfer-Encoding: base64\n\n" +
             kEvil64 + "\n--b--\n",
         Leaves{"Content-Type : application/octet-stream\nContent-Transfer-Encoding: base64\n\n" + kEvil64},
         {"Content-Type : application/octet-stream\nContent-Transfer-Encoding: base64\n\n" + kEvil64}, 0},
        {"a delimiter line inside a part's header block ends the part",
         kMixed + "--b\nContent-Type: text/plain\n--b\n" + kEvilPart + "--b--\n", Leaves{"", kEvil},
         {"", kEvil}, 0},
        {"a From line that ends a header block: Python moves it into the body",
         kMixed + "--b\nContent-Type: text/plain\nFrom " + kEvil + "\n\nrest\n--b--\n",
         Leaves{"From " + kEvil + "\nrest"}, {}, 1},
        // uuencode under every name readers decode, lines before begin no data.
        {"every uuencode name, any case",
         kMixed + "--b\n" + uuPart("x-uuencode") + "--b\n" + uuPart("UUENCODE") + "--b\n" + uuPart("x-uue") +
             "--b\n" + uuPart("Uue") + "--b--\n",
         Leaves{kEvil, kEvil, kEvil, kEvil}, {kEvil, kEvil, kEvil, kEvil}, 0},
        {"lines before the begin line are no data",
         kMixed + "--b\n" + uuPart("x-uuencode", "junk line\nM<F5S=`\n") + "--b--\n", Leaves{kEvil},
         {kEvil}, 0},
        {"uuencode without a begin line: shown as it stands",
         kMixed + "--b\nContent-Transfer-Encoding: x-uuencode\n\n" + kEvil + "\n--b--\n", Leaves{kEvil},
         {kEvil}, 0},
        {"a uuencoded line Python refuses and other readers decode",
         kMixed + "--b\nContent-Transfer-Encoding: x-uuencode\n\n" + kEvil + "\nbegin 644 x\n\n#86)C\n--b--\n",
         Leaves{kEvil + "\nbegin 644 x\n\n#86)C"}, {}, 1},
        {"a uuencoded body whose lines claim bytes they do not carry",
         kMixed + "--b\nContent-Transfer-Encoding: x-uuencode\n\nbegin 644 x\n" + claimingLines(16) + "end\n--b--\n",
         Leaves{std::string(16 * 45, '\0')}, {}, 1},
        {"message/partial with total=1 is a whole message",
         "Content-Type: message/partial; id=\"x\"; number=1; total=1\n\n" + kInner, Leaves{kEvil}, {kEvil}, 0},

        {"header line that begins with CR TAB: the body begins there, as for Python",
         kMixed + "--b\nContent-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n"
                  "\r\tX-A: 1\nX-B: RVZJTA==\n\nT0s=\n--b--\n",
         Leaves{std::string("\\\rW\x05\x15Y%0")},
         // Decoding goes on past the padding, where Python's decoder stops.
         {std::string("\\\rW\x05\x15Y%0OK")},
         0},
        {"lines that end in a bare CR: Python reads the parts",
         "Content-Type: multipart/mixed; boundary=b\r\r--b\rContent-Type: application/octet-stream\r"
         "Content-Transfer-Encoding: base64\r\r" +
             kEvil64 + "\r--b--\r",
         Leaves{kEvil},
         {},
         1},
        {"CR CR LF ends a header line for Python, and then the header block",
         "Content-Type: text/plain\r\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
         "--b\r\n\r\nx\r\n--b--\r\n",
         Leaves{"Content-Type: multipart/mixed; boundary=b\n\n--b\n\nx\n--b--"},
         {},
         1},
        {"message/rfc822 in base64: Python shows it encoded, readers decode it",
         embedded("base64", kEncodingBase64),
         Leaves{normalized(encoded(kEncodingBase64, kInner))},
         {kEvil},
         0},
        {"message/rfc822 in quoted-printable",
         embedded("quoted-printable", kEncodingQuotedPrintable),
         Leaves{"=2D-i\nContent-Type: application/octet-stream\n"
                "Content-Transfer-Encoding: base64\n\n" +
                kEvil64 + "\n=2D-i--"},
         {kEvil},
         0},
        {"quoted-printable message/rfc822 holding the outer delimiter: its rewrite must not",
         kMixed + "--b\nContent-Type: message/rfc822\nContent-Transfer-Encoding: quoted-printable\n\n"
                  "Subject: in\n\n=2D-b\nContent-Transfer-Encoding: base64\n\n" +
             kEvil64 + "\n--b--\n",
         Leaves{"=2D-b\nContent-Transfer-Encoding: base64\n\n" + kEvil64},
         {"--b\nContent-Transfer-Encoding: base64\n\n" + kEvil64},
         0},
        {"message/rfc822 in x-uuencode", embedded("x-uuencode", kEncodingUUEncode), std::nullopt, {kEvil}, 0},
        {"digest part without Content-Type is a message",
         "Content-Type: multipart/digest; boundary=d\n\n--d\n\n" + kInner + "\n--d--\n",
         Leaves{kEvil},
         {kEvil},
         0},
        {"transport padding after delimiters", kMixed + "--b  \n\nfirst\n--b\t\n\nsecond\n--b-- \nepi\n",
         Leaves{"first", "second"},
         {"first", "second"},
         0},
        {"message/partial fragment 1 of several starts the message",
         "Content-Type: message/partial; id=\"x\"; number=1; total=2\n\n" + kInner, Leaves{kEvil}, {kEvil}, 0},
        // Structured headers by their grammar: where Python's two readings
        // differ, the message is malformed.
        {"a comment after the media type: one reading", evilUnder("multipart/mixed (c); boundary=b"),
         Leaves{kEvil}, {kEvil}, 0},
        {"a comment before the boundary parameter", evilUnder("multipart/mixed; (c) boundary=b"), kUnsplit, {}, 1,
         Leaves{kEvil}},
        {"a comment after the boundary", evilUnder("multipart/mixed; boundary=b (c)"), kUnsplit, {}, 1,
         Leaves{kEvil}},
        {"a token ends at a tspecial",
         "Content-Type: multipart/mixed; boundary=b=c\n\n--b=c\n\nfirst\n--b\n" + kEvilPart + "--b=c--\n",
         Leaves{"first\n--b\n" + kEvilPart}, {}, 1, Leaves{kEvil + "m"}},
        {"text after the closing quote", evilUnder("multipart/mixed; boundary=\"b\"c"), kUnsplit, {}, 1,
         Leaves{kEvil}},
        {"a stray quote", evilUnder("multipart/mixed; boundary=\"b"), kUnsplit, {}, 1, Leaves{kEvil}},
        {"an encoded word as the media type", evilUnder("=?us-ascii?q?multipart/mixed?=; boundary=b"), kUnsplit, {},
         1, Leaves{kEvil}},
        {"an encoded word in a quoted boundary", evilUnder("multipart/mixed; boundary=\"=?us-ascii?q?b?=\""),
         kUnsplit, {}, 1, Leaves{kEvil}},
        {"an encoded word as the transfer encoding",
         "Content-Type: application/octet-stream\nContent-Transfer-Encoding: =?us-ascii?q?base64?=\n\n" +
             kEvil64 + "\n",
         Leaves{kEvil64}, {}, 1, Leaves{kEvil}},
        // Base64 as readers decode it.
        {"an \"=\" where no padding can stand is skipped",
         kMixed + "--b\nContent-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n\n"
                  "R=V=ZJ\n=TCBQ=QVlMT0FE\n--b--\n",
         Leaves{kEvil}, {kEvil}, 0},
        {"message/partial fragment: its lines are no headers to scan past",
         "Content-Type: message/partial; id=\"x\"; number=2; total=2\n\nX-Chunk: RVZJTA==\n\nrest\n",
         Leaves{"rest"},
         {"X-Chunk: RVZJTA==\n\nrest"},
         0},
    };
}

Leaves normalizedAll(const Leaves& in)
{
    Leaves out;
    for (const auto& s : in) out.push_back(normalized(s));
    return out;
}

Leaves engineLeaves(const QorMIME& m)
{
    Leaves got;
    leaves(m, got, true);
    return normalizedAll(got);
}

TEST(MIMEReaders, EngineSeesWhatReadersSee)
{
    size_t before = mimetest::sectionFilesLeft();
    for (const auto& c : readerCases()) {
        SCOPED_TRACE(c.label);
        auto p = parseText(c.input);
        ASSERT_TRUE(p->isValid());
        EXPECT_EQ(p->isMalformed(), c.malformed);
        if (c.malformed) continue;  // cut where the fault lay, never written back
        // Nothing changed: the message goes back as it came.
        EXPECT_EQ(mimetest::written(*p.mime), c.input);
        EXPECT_EQ(engineLeaves(*p.mime), normalizedAll(c.engine));

        // The rewrite carries the same leaves, in their transfer encodings.
        int r = 0;
        const std::string out = mimetest::written(*p.mime, &r);
        ASSERT_EQ(r, static_cast<int>(out.size()));
        auto again = parseText(out);
        ASSERT_TRUE(again->isValid());
        EXPECT_EQ(again->isMalformed(), 0);
        EXPECT_EQ(engineLeaves(*again.mime), normalizedAll(c.engine));
    }
    EXPECT_EQ(mimetest::sectionFilesLeft(), before);
}

// The Python column is what Python's email module really reads.
TEST(MIMEReaders, PythonColumnHolds)
{
    const auto cases = readerCases();
    std::vector<std::string> files;
    for (size_t i = 0; i < cases.size(); ++i) {
        files.push_back(mimetest::Env::get().tmpDir() + "/../reader" + std::to_string(i) + ".eml");
        ASSERT_TRUE(zepatest::writeFile(files.back(), cases[i].input));
    }
    const std::string script = mimetest::pythonLeavesScript();
    std::vector<Leaves> python, byGrammar;
    if (!mimetest::pythonLeaves(script, files, true, python) ||
        !mimetest::pythonLeaves(script, files, true, byGrammar, true))
        GTEST_SKIP() << "python3 not available";
    auto holds = [](const Leaves& read, const std::optional<Leaves>& want) {
        const Leaves got = normalizedAll(read);
        if (want)
            EXPECT_EQ(got, normalizedAll(*want));
        else
            for (const auto& leaf : got) EXPECT_EQ(leaf.find(kEvil), std::string::npos);
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].label);
        holds(python[i], cases[i].python);
        SCOPED_TRACE("default policy");
        holds(byGrammar[i], cases[i].byGrammar ? *cases[i].byGrammar : cases[i].python);
    }
}

// An embedded message that came in a transfer encoding goes out in it again,
// never as plain text under a header that calls it encoded.
TEST(MIMEReaders, EncodedMessageIsWrittenEncoded)
{
    for (int encoding : {kEncodingBase64, kEncodingQuotedPrintable, kEncodingUUEncode}) {
        SCOPED_TRACE(encoding);
        const char* names[] = {"", "", "", "", "quoted-printable", "base64", "x-uuencode"};
        auto p = parseText(embedded(names[encoding], encoding));
        ASSERT_TRUE(p->isValid());
        QorMIMENode* part = p->begin()->getChildren().at(0).get();
        ASSERT_TRUE(part->getNestedMessage());
        EXPECT_EQ(part->getBodyFile(), nullptr);
        mimetest::Output out;
        ASSERT_GT(part->writeBody(&out.file), 0);
        mimetest::Output decoded;
        auto decoder = makeDecoder(encoding, &decoded.file);
        ASSERT_GE(decoder->finish(out.text().data(), static_cast<unsigned>(out.text().size())), 0);
        EXPECT_NE(decoded.text().find("boundary=i\r\n"), std::string::npos) << decoded.text();
        EXPECT_EQ(out.text().find("boundary=i"), std::string::npos);
    }
}

// Each encoded level is decoded into a copy of its own: their nesting is
// bounded, past which the message is malformed rather than copied again.
TEST(MIMEReaders, EncodedNestingIsBounded)
{
    struct Case {
        const char* label;
        int levels;
        int wantMalformed;
    };
    const Case cases[] = {
        {"at the bound", kMaxEncodedNesting, 0},
        {"one more", kMaxEncodedNesting + 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string text = "Subject: leaf\r\n\r\nx\r\n";
        for (int i = 0; i < c.levels; ++i)
            text = "Content-Type: message/rfc822\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                   encoded(kEncodingBase64, text) + "\r\n";
        auto p = parseText(text);
        ASSERT_TRUE(p->isValid());
        EXPECT_EQ(p->isMalformed(), c.wantMalformed);
        if (!c.wantMalformed) {
            EXPECT_EQ(engineLeaves(*p.mime), Leaves{"x"});
        }
    }
}

// Decoding to nothing leaves nothing to parse: the part keeps its body and is
// scanned as it stands.
TEST(MIMEReaders, EncodedMessageThatDecodesToNothing)
{
    auto p = parseText(kMixed + "--b\nContent-Type: message/rfc822\nContent-Transfer-Encoding: base64\n\n"
                                "!!!!\n--b--\n");
    ASSERT_TRUE(p->isValid());
    EXPECT_EQ(p->isMalformed(), 0);
    EXPECT_EQ(mimetest::describe(*p.mime), "7<b>(8/5B{!!!!\\n})");
}

}  // namespace

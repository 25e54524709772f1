// The parse: tree shapes from small messages, malformed-message checks,
// kinds and encodings, the layer and node limits, hostile nesting on a small
// stack, many parts within few descriptors, and the header bounds.
#include <pthread.h>
#include <sys/resource.h>

#include <climits>
#include <cstdio>

#include "MimeTestUtil.h"

namespace {

using mimetest::chain;
using mimetest::describe;
using mimetest::kMixed;
using mimetest::nestedChain;
using mimetest::parseText;
using mimetest::withCRLF;

// In the expected text a node is its kind number, then a slash and the encoding number if it has
// one, and its boundary in angle brackets. P, B and E hold preamble, body and epilogue, round
// brackets the children, and M[ ] an embedded message. A bar stands for CR LF, while a lone CR or
// LF is spelled out: 5/5B{QUJD|} is an application part in base64 whose body is one line.
struct TreeCase {
    const char* label;
    std::string input;
    std::string want;  // describe() of the tree
    int wantValid;
    int wantMalformed;
    bool asIs = false;  // else parsed with CR LF line ends, as Sendmail spools mail
};


// Cases are written with LF for legibility and converted before the parse, unless asIs asks for
// the exact bytes. Malformed cases skip the write-back comparison but still have their tree and
// flags checked.
void runTreeCases(const std::vector<TreeCase>& cases)
{
    for (const TreeCase& c : cases) {
        SCOPED_TRACE(c.label);
        // Taken before the parse and compared after the block has destroyed the message, so that a
        // section file left behind by a cut or dropped part fails the case that caused it.
        size_t before = mimetest::sectionFilesLeft();
        {
            const std::string input = c.asIs ? c.input : withCRLF(c.input);
            auto p = parseText(input);
            // Unchanged, the message goes back as it came; a malformed one
            // is cut where the fault lay and never written back.
            if (p->isValid() && !p->isMalformed()) {
                EXPECT_EQ(mimetest::written(*p.mime), input);
            }
            EXPECT_EQ(p->isValid(), c.wantValid);
            EXPECT_EQ(p->isMalformed(), c.wantMalformed);
            EXPECT_EQ(describe(*p.mime), c.want);
        }
        EXPECT_EQ(mimetest::sectionFilesLeft(), before);
    }
}

// The line end before a delimiter stays in the section it ends, as in P{pre|}, which lets the
// message be written back byte for byte. A part without any body line gets no body file and shows
// as a bare kind number. Only blanks and tabs may follow a delimiter; with other text behind it
// the line is ordinary content.
TEST(MIMEParser, Shapes)
{
    runTreeCases({
        {"no Content-Type: all body", "Subject: x\n\nbody\nline2\n", "1B{body|line2|}", 1, 0},
        {"multipart with preamble and epilogue",
         "Content-Type: Multipart/Mixed; boundary=\"b1\"\n\npre\n--b1\nContent-Type: text/plain\n\n"
         "hello\n--b1\nContent-Type: application/pdf; name=a.pdf\nContent-Transfer-Encoding: BASE64\n"
         "\nQUJD\n--b1--\nepi\n",
         "7<b1>P{pre|}(1B{hello|},5/5B{QUJD|})E{epi|}", 1, 0},
        {"unquoted boundary", "Content-Type: multipart/mixed; boundary=b1\n\n--b1\n\nx\n--b1--\n",
         "7<b1>(1B{x|})", 1, 0},
        {"parameters on a folded line",
         "Content-Type: multipart/mixed;\n\tcharset=x;\n boundary=\"b1\"\n\n--b1\n\nx\n--b1--\n",
         "7<b1>(1B{x|})", 1, 0},
        // Readers of the grammar end the token at the "=" and split on "--a".
        {"unquoted boundary with = is read two ways",
         "Content-Type: multipart/mixed; boundary=a=b\n\n--a=b\n\nx\n--a=b--\n", "7<a=b>", 1, 1},
        {"the first boundary parameter counts",
         "Content-Type: multipart/mixed; boundary=a; boundary=c\n\n--a\n\nx\n--a--\n", "7<a>(1B{x|})", 1,
         0},
        {"RFC 2231 boundary", "Content-Type: multipart/mixed; boundary*0=\"a \"; boundary*1*=%62\n\n--a b\n\nx\n--a b--\n",
         "7<a b>(1B{x|})", 1, 0},
        {"delimiter right after the headers: no preamble", kMixed + "\n--b\n\nx\n--b--\n",
         "7<b>(1B{x|})", 1, 0},
        {"body that starts with the delimiter has no file", kMixed + "\n--b\n\n--b\n\nx\n--b--\n",
         "7<b>(1,1B{x|})", 1, 0},
        {"transport padding after a delimiter: preamble, body and closing delimiter end",
         kMixed + "\npre\n--b \n\nx\n--b\t \r\n\ny\n--b-- \t\r\nepi\n",
         "7<b>P{pre|}(1B{x|},1B{y|})E{epi|}", 1, 0},
        {"text after a delimiter does not end a preamble", kMixed + "\n--b x\n--b\n\nx\n--b--\n",
         "7<b>P{--b x|}(1B{x|})", 1, 0},
        {"longer line with the delimiter's beginning is body",
         kMixed + "\n--b\n\nx\n--bX\n\ny\n--b--\n", "7<b>(1B{x|--bX||y|})", 1, 0},
        {"empty boundary: \"--\" lines", "Content-Type: multipart/mixed; boundary=\"\"\n\npre\n--\n\nx\n--y\n\nz\n----\n",
         "7P{pre|}(1B{x|--y||z|})", 1, 0},
        {"consecutive delimiter lines", kMixed + "\n--b\n--b\n\nx\n--b\n--b  \n\ny\n--b--\n", "7<b>(1B{x|},1B{y|})", 1, 0},
        {"line ends as they came", "Subject: x\r\n\r\na\nb\r\r\n\nc", "1B{a\\nb\\r|\\nc}", 1, 0, true},
        {"LF alone", kMixed + "\npre\n--b\n\nx\n--b--\nepi", "7<b>P{pre\\n}(1B{x\\n})E{epi}", 1, 0, true},
        {"empty first line: no headers", "\nx\n\ny\n", "1B{x||y|}", 1, 0},
        {"indented first body line is body", "Subject: s\n\n indented\n", "1B{ indented|}", 1, 0},
        {"header block to the end: no body", "Subject: s\nFrom: f\n", "1", 1, 0},
        {"a tab before the colon: no field, the body begins", "Content-Transfer-Encoding\t: base64\n\nQUJD\n",
         "1B{Content-Transfer-Encoding\t: base64||QUJD|}", 1, 0},
        {"a line without colon begins the body", "Subject: s\nX-A\nX-B: 1\n\nx\n", "1B{X-A|X-B: 1||x|}", 1, 0},
        {"a delimiter line ends a part's header block",
         kMixed + "\n--b\nContent-Type: text/plain\n--b\n\nx\n--b--\n", "7<b>(1,1B{x|})", 1, 0},
        {"embedded message", "Content-Type: message/rfc822\n\nSubject: in\nContent-Type: text/plain\n\nhi\n",
         "8M[1B{hi|}]", 1, 0},
        {"embedded message in a part",
         kMixed + "\n--b\nContent-Type: message/rfc822\n\nSubject: in\n\nhi\n--b\n\nafter\n--b--\n",
         "7<b>(8M[1B{hi|}],1B{after|})", 1, 0},
        {"embedded message with an empty body", "Content-Type: message/rfc822\n\n", "8", 1, 0},
        {"a From line first, or continued, stays a field", "From a\nSubject: s\nFrom x\n y\n\nbody\n", "1B{body|}", 1,
         0},
    });
}

// Malformed is not invalid: the tree stays usable up to the fault, and of these cases only the
// empty source is invalid. A fault in a part's own headers or in a multipart or message nested in
// it drops that part, while siblings read earlier remain, as in 7<b>(1B{x|}). If the source merely
// ends before the closing delimiter, the part being read is kept.
TEST(MIMEParser, MalformedShapes)
{
    runTreeCases({
        {"repeated Subject keeps the header block so far", "Subject: a\nSubject: b\n\nbody\n", "1", 1, 1},
        {"repeated Content-Type in a part drops the part",
         kMixed + "\n--b\n\nx\n--b\nContent-Type: text/plain\ncontent-type: text/html\n\ny\n--b--\n",
         "7<b>(1B{x|})", 1, 1},
        {"closing delimiter followed by text is body", kMixed + "\n--b\n\nx\n--b-- y\n", "7<b>(1B{x|--b-- y|})", 1,
         1},
        {"first delimiter already the closing one", kMixed + "\n--b--\nx\n", "7<b>", 1, 1},
        {"closing line right after a delimiter", kMixed + "\n--b\n\nx\n--b\n--b--\nCT: y\n\nz\n", "7<b>(1B{x|})", 1, 1},
        {"multipart header block to the end", kMixed, "7<b>", 1, 1},
        {"source ends in a part", kMixed + "\n--b\n\nx\n", "7<b>(1B{x|})", 1, 1},
        {"inner multipart never closes",
         kMixed + "\n--b\nContent-Type: multipart/mixed; boundary=i\n\n--i\n\nx\n--b--\n", "7<b>", 1, 1},
        {"outer delimiter line inside an inner part",
         kMixed + "\n--b\nContent-Type: multipart/alternative; boundary=i\n\n--i\n\none\n--b\n--i\n\ntwo\n"
                  "--i--\n--b--\n",
         "7<b>", 1, 1},
        {"inner multipart with the outer boundary",
         kMixed + "\n--b\nContent-Type: multipart/mixed; boundary=b\n\n--b\n\nx\n--b--\n--b--\n", "7<b>", 1, 1},
        {"inner boundary that closes the outer one",
         kMixed + "\n--b\nContent-Type: multipart/mixed; boundary=b--\n\n--b--\n\nx\n--b----\n--b--\n", "7<b>", 1,
         1},
        {"no boundary parameter", "Content-Type: multipart/mixed\n\n--\n\nx\n----\n", "7", 1, 1},
        {"boundaryX is no boundary", "Content-Type: multipart/mixed; boundaryX=y\n\n--y\n\nx\n--y--\n", "7", 1, 1},
        {"a lone CR makes a delimiter line", kMixed + "\n--b\n\nx\r--b\n\ny\n--b--\n", "7<b>(1)", 1, 1},
        {"a lone CR after a delimiter line", kMixed + "\n--b\n\nx\n--b\r\r\n\ny\n--b--\n", "7<b>(1B{x|})", 1, 1},
        {"a From line last in a header block", "Subject: s\nFrom x\ty\n\nbody\n", "1", 1, 1},
        {"embedded message repeats a once header: part deleted",
         kMixed + "\n--b\n\nfirst\n--b\nContent-Type: message/rfc822\n\nDate: 1\nDate: 2\n\nx\n--b--\n",
         "7<b>(1B{first|})", 1, 1},
        {"embedded message as root repeats a once header",
         "Content-Type: message/rfc822\n\nSubject: a\nSubject: b\n\nx\n", "8", 1, 1},
        {"empty source", "", "-", 0, 0},
    });
}

// Fields are split by name into two lists, each in the order of arrival, repeated ones included. A
// continuation is joined with one tab in place of the line end and blank, so "d", line end, "
// folded" becomes "d\tfolded"; foldHeaderLine later turns such a tab back into a fold. No blank is
// needed after the colon, as foo:bar shows.
TEST(MIMEParser, HeaderSets)
{
    auto p = parseText("Received: 1\nX-A: a\nReceived: 2\nSubject:\nfoo:bar\nComments: c\nComments: d\n"
                       " folded\n\nbody\n");
    ASSERT_TRUE(p->isValid());
    EXPECT_EQ(p->isMalformed(), 0);
    QorMIMENode* root = p->begin();
    EXPECT_EQ(root->getStandardHeaders(),
              (std::vector<std::string>{"Received: 1", "Received: 2", "Subject:", "Comments: c",
                                        "Comments: d\tfolded"}));
    EXPECT_EQ(root->getProprietaryHeaders(), (std::vector<std::string>{"X-A: a", "foo:bar"}));
}

// A header line folded many times over, and one behind a long run of CRs:
// the fold loop must not rescan the joined line for each continuation, and
// the CRs (empty lines to mail readers that split at a lone CR) begin the
// body at once.
TEST(MIMEParser, ManyFoldsBehindLeadingCarriageReturns)
{
    // At this count a fold loop that rescans the joined line for each continuation becomes plainly
    // slow, while a linear one is not noticeable.
    const size_t n = 200000;
    std::string folds = "X-Long: y\n";
    for (size_t i = 0; i < n; ++i)
        folds += " z\n";
    // The field after the folds shows that joining stops at the first line that is no
    // continuation.
    folds += "Subject: after\n\nbody\n";

    auto p = parseText(folds);
    ASSERT_TRUE(p->isValid());
    EXPECT_EQ(p->isMalformed(), 0);
    QorMIMENode* root = p->begin();
    std::vector<std::string> own = root->getProprietaryHeaders();
    ASSERT_EQ(own.size(), 1u);
    // Each continuation of blank and z adds two bytes, a tab and the z, so the 9 bytes of the
    // first line grow to 400009.
    EXPECT_EQ(own[0].size(), std::string("X-Long: y").size() + 2 * n);
    EXPECT_EQ(own[0].compare(own[0].size() - 4, 4, "\tz\tz"), 0);
    EXPECT_EQ(root->getStandardHeaders(), std::vector<std::string>{"Subject: after"});

    auto behindCRs = parseText(std::string(n, '\r') + folds);
    ASSERT_TRUE(behindCRs->isValid());
    EXPECT_EQ(behindCRs->isMalformed(), 0);
    EXPECT_TRUE(behindCRs->begin()->getProprietaryHeaders().empty());
    // The field-like lines behind the CRs are body too, and the CRs themselves are kept in it, so
    // the body is the entire input.
    EXPECT_EQ(mimetest::contentOf(behindCRs->begin()->getBodyFile()), std::string(n, '\r') + folds);
}

// Kinds come from the main type, except that the two TNEF types have a kind of their own. A value
// without exactly one slash between type and subtype counts as text. The encoding names differ in
// strictness: base64x still passes for base64, but x-uuencoded is not taken for x-uuencode.
TEST(MIMEParser, KindsAndEncodings)
{
    struct Case {
        const char* label;
        std::string headers;
        int wantKind;
        int wantEncoding;
    };
    const Case cases[] = {
        {"tnef", "Content-Type: application/ms-tnef", kNodeTnef, 0},
        {"tnef, vendor type", "Content-Type: Application/vnd.ms-tnef; name=winmail.dat", kNodeTnef, 0},
        // No type and subtype around one "/": text/plain, as readers take it.
        {"two slashes: text, no multipart", "Content-Type: multipart/mixed/x; boundary=b", kNodeText, 0},
        {"no slash: text, no multipart", "Content-Type: multipart; boundary=b", kNodeText, 0},
        {"no subtype: text, not application", "Content-Type: application", kNodeText, 0},
        {"main type only begins with multipart", "Content-Type: multipartx/mixed; boundary=b", kNodeOther, 0},
        {"application any case", "Content-Type: Application/PDF", kNodeApplication, 0},
        {"message/partial", "Content-Type: message/partial; id=1", kNodeMessage, 0},
        {"text prefix", "Content-Type: textual/x", kNodeText, 0},
        {"image", "Content-Type: image/png", kNodeImage, 0},
        {"audio", "Content-Type: audio/basic", kNodeAudio, 0},
        {"video", "Content-Type: video/mp4", kNodeVideo, 0},
        {"other", "Content-Type: x-foo/bar", kNodeOther, 0},
        {"nothing after the colon", "Content-Type:", kNodeText, 0},
        {"only semicolons", "Content-Type:;;", kNodeText, 0},
        {"only blanks", "Content-Type:   ", kNodeText, 0},
        {"BASE64", "Content-Transfer-Encoding: BASE64", kNodeText, kEncodingBase64},
        {"base64 and more", "Content-Transfer-Encoding: base64x", kNodeText, kEncodingBase64},
        {"x-uuencode", "Content-Transfer-Encoding: x-uuencode", kNodeText, kEncodingUUEncode},
        {"uuencode", "Content-Transfer-Encoding: UUencode", kNodeText, kEncodingUUEncode},
        {"x-uue", "Content-Transfer-Encoding: X-UUE", kNodeText, kEncodingUUEncode},
        {"uue", "Content-Transfer-Encoding: uue", kNodeText, kEncodingUUEncode},
        {"X-UUENCO is no name", "Content-Transfer-Encoding: X-UUENCO", kNodeText, kEncodingNone},
        {"x-uuencoded is none either", "Content-Transfer-Encoding: x-uuencoded", kNodeText, kEncodingNone},
        {"7-bit", "Content-Transfer-Encoding: 7-bit", kNodeText, kEncodingNone},
        {"blanks around", "Content-Transfer-Encoding:  \tquoted-printable  ", kNodeText,
         kEncodingQuotedPrintable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The body starts like uuencoded data in every case, so an encoding or kind guessed from
        // the body instead of the header would show up in the rows that expect none.
        auto p = parseText(c.headers + "\n\nbegin 644 b\n");
        ASSERT_TRUE(p->isValid());
        EXPECT_EQ(p->begin()->getKind(), c.wantKind);
        EXPECT_EQ(p->begin()->getEncoding(), c.wantEncoding);
    }
}

// A multipart root with parts multipart parts of one leaf each.
std::string wide(int parts)
{
    // The tree is just three nodes deep however many parts it has, which separates a limit on
    // depth from one counted over the tree.
    std::string s = kMixed + "\n";
    for (int i = 0; i < parts; ++i) s += "--b\nContent-Type: multipart/mixed; boundary=w\n\n--w\n\nx\n--w--\n";
    return s + "--b--\n";
}

// wide(25) is refused at 20 although it is shallow, because the inner multiparts add up. Leaves do
// not count one by one: wide(18) holds 1 + 18 + 18 = 37 nodes and passes. The start layer is added
// to the count, so one node passes at 19 and fails at 20; at INT_MAX the sum must not wrap round
// to a small number. Configured limits above 100 act as 100.
TEST(MIMEParser, LayerLimit)
{
    struct Case {
        const char* label;
        int limit;
        std::string input;
        int startLayer;
        int wantValid;
    };
    const Case cases[] = {
        {"20 nodes deep at 20", 20, chain(20), 0, 1},
        {"21 nodes deep at 20", 20, chain(21), 0, 0},
        {"counted over the tree, not the depth", 20, wide(25), 0, 0},
        {"18 wide parts count 20", 20, wide(18), 0, 1},
        {"20 embedded levels", 20, nestedChain(20), 0, 1},
        {"21 embedded levels", 20, nestedChain(21), 0, 0},
        {"start layer counts", 20, "Subject: s\n\nx\n", 19, 1},
        {"start layer at the limit", 20, "Subject: s\n\nx\n", 20, 0},
        {"limit 0 refuses everything", 0, "Subject: s\n\nx\n", 0, 0},
        {"negative limit", -5, "Subject: s\n\nx\n", 0, 0},
        {"huge start layer", 20, "Subject: s\n\nx\n", INT_MAX, 0},
        {"configured limit above the cap: 100 pass", 1000000, chain(100), 0, 1},
        {"configured limit above the cap: 101 fail", 1000000, chain(101), 0, 0},
        {"hostile embedding stops at the cap", INT_MAX, nestedChain(3000), 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        QorMIMEOptions options;
        options.layerLimit = c.limit;
        size_t before = mimetest::sectionFilesLeft();
        {
            auto p = parseText(c.input, c.startLayer, options);
            EXPECT_EQ(p->isValid(), c.wantValid);
            // Too deep is an outcome of its own: the message is invalid and empty, with the reason
            // in parseFailure, but it is not flagged malformed. Callers that look at isMalformed
            // alone would not notice it.
            EXPECT_EQ(p->parseFailure(), c.wantValid ? kParseOk : kParseTooDeep);
            EXPECT_EQ(p->empty(), !c.wantValid);
            EXPECT_EQ(p->isMalformed(), 0);
        }
        EXPECT_EQ(mimetest::sectionFilesLeft(), before);
    }
}

// A connection thread's stack survives hostile nesting whatever the
// configured limit: the parse stops at the cap.
TEST(MIMEParser, HostileNestingOnASmallStack)
{
    // The job carries the input to the thread and the result back. The initial -1 differs from
    // both answers of isValid, so a thread that stored nothing fails the check.
    struct Job {
        std::string text;
        int valid = -1;
    };
    // Both ways of nesting are tried, messages within messages and multiparts within multiparts.
    // The text is built here on the test's own stack, which leaves the small one to the parse.
    for (const std::string& text : {nestedChain(20000), chain(20000)}) {
        Job job{text};
        pthread_attr_t attr;
        ASSERT_EQ(pthread_attr_init(&attr), 0);
        // Without a set size the thread would get the platform's default, often several megabytes,
        // and deep recursion could go unnoticed.
        ASSERT_EQ(pthread_attr_setstacksize(&attr, 512 * 1024), 0);
        pthread_t thread;
        // The lambda captures nothing, since only then does it convert to the plain function
        // pointer that pthread_create takes; the job comes in through arg.
        auto run = [](void* arg) -> void* {
            Job* j = static_cast<Job*>(arg);
            QorMIMEOptions options;
            options.layerLimit = INT_MAX;
            // The message is also destroyed inside the thread, so freeing the tree has to fit the
            // small stack as well.
            auto p = parseText(j->text, 0, options);
            j->valid = p->isValid();
            return nullptr;
        };
        ASSERT_EQ(pthread_create(&thread, &attr, run, &job), 0);
        // The join comes before job is read and before it leaves its scope; it is what makes the
        // plain int visible here without a lock.
        ASSERT_EQ(pthread_join(thread, nullptr), 0);
        (void)pthread_attr_destroy(&attr);
        EXPECT_EQ(job.valid, 0);
    }
}

// A multipart root with parts leaf parts.
std::string manyParts(int parts, const std::string& part = "\nx\n")
{
    // The part text starts right behind the delimiter line, so the leading line end of the default
    // is an empty header block and x is the body. Text with headers of its own, as the node cap
    // test passes, needs its blank line inside.
    std::string s = kMixed + "\n";
    for (int i = 0; i < parts; ++i) s += "--b\n" + part;
    return s + "--b--\n";
}

// Sections on disk give their descriptors back once read, so a message of
// many parts parses and writes out within a small descriptor limit.
TEST(MIMEParser, ManyPartsOnDiskWithinFewDescriptors)
{
    ZEPA_SKIP_UNDER_SANITIZERS();
    // The threshold is a global; the guard puts the old value back when the test ends, even if an
    // assertion returns early.
    mimetest::Restore<int> thresholdGuard(memFileThreshold);
    // At zero no section is small enough to stay in memory, so the parts really do use files.
    memFileThreshold = 0;
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
    // soft one again without privileges.
    low.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    // Both results live outside the block, so that they are judged after the limit is back.
    // Between the two setrlimit calls nothing may return early, which is why no ASSERT stands
    // there; otherwise later tests would run with 64 descriptors.
    std::string written;
    int valid = 0;
    {
        auto p = parseText(manyParts(300, "\npart body\n"));
        valid = p->isValid();
        int rc = -1;
        if (valid) written = mimetest::written(*p.mime, &rc);
        // The writer reports the number of bytes written. If the parse failed, rc is still -1 and
        // the text empty, so this check fails too.
        EXPECT_EQ(rc, static_cast<int>(written.size()));
    }
    (void)setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(valid, 1);
    size_t count = 0;
    // The search resumes one byte behind each hit; 300 hits mean that the parts were written with
    // their bodies, none lost or doubled.
    for (size_t at = written.find("part body"); at != std::string::npos;
         at = written.find("part body", at + 1))
        ++count;
    EXPECT_EQ(count, 300u);
}

TEST(MIMEParser, NodeCap)
{
    // Each such part costs 602 nodes: the embedding part, the inner root and 600 leaves.
    std::string inner = "Content-Type: message/rfc822\n\n" +
                        std::string("Content-Type: multipart/mixed; boundary=c\n\n");
    for (int i = 0; i < 600; ++i) inner += "--c\n\ny\n";
    inner += "--c--\n";
    struct Case {
        const char* label;
        std::string input;
        int wantMalformed;
        size_t wantChildren;
    };
    // The root counts as a node, so a message at the cap has kMaxMIMENodes - 1 children. The part
    // that goes past is dropped and the message marked malformed, but it stays valid. In the last
    // row one part fits with the root in 603 nodes and the second would make 1205, so the row only
    // works while the cap lies from 603 to 1204.
    const Case cases[] = {
        {"at the cap", manyParts(kMaxMIMENodes - 1), 0, kMaxMIMENodes - 1},
        {"one past the cap", manyParts(kMaxMIMENodes), 1, kMaxMIMENodes - 1},
        {"embedded messages count too", manyParts(2, inner), 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        size_t before = mimetest::sectionFilesLeft();
        {
            auto p = parseText(c.input);
            ASSERT_TRUE(p->isValid());
            EXPECT_EQ(p->isMalformed(), c.wantMalformed);
            EXPECT_EQ(p->begin()->getChildren().size(), c.wantChildren);
        }
        EXPECT_EQ(mimetest::sectionFilesLeft(), before);
    }
}

// A header field of raw bytes, line end included.
std::string headerField(long long raw)
{
    // The 7 is the name with colon and blank, 5 bytes, plus CR LF. raw must be at least 7, as a
    // smaller value turns into a huge size in the cast.
    return "X-F: " + std::string(static_cast<size_t>(raw - 7), 'a') + "\r\n";
}

// A multipart whose header blocks hold cost bytes as the message's budget
// counts them (each field its bytes and kHeaderFieldCost), in fields of at
// most 512 KiB, one a part; with nested, the last field stands in the
// header block of an embedded message.
std::string headerHeavy(long long cost, bool nested)
{
    const std::string top = "Content-Type: multipart/mixed; boundary=b\r\n";
    const std::string embedding = "Content-Type: message/rfc822\r\n";
    const long long perField = static_cast<long long>(kHeaderFieldCost);
    // The root's own Content-Type is charged first, its bytes with line end plus the fee per
    // field; what is left is spent on filler fields until it comes to exactly zero.
    long long left = cost - static_cast<long long>(top.size()) - perField;
    // The embedding part's Content-Type is a charged field too, so the nested message has to spend
    // less on filler to reach the same total.
    if (nested) left -= static_cast<long long>(embedding.size()) + perField;
    std::vector<long long> sizes;
    while (left > 0) {
        // The last field takes all that remains after its own fee, which brings left to exactly
        // zero. Larger remainders are split at 512 KiB so that the message's budget is what gets
        // tested, not the bound of a single block.
        long long raw = std::min<long long>(left - perField, 512 << 10);
        // The field after this one needs room for its name.
        if (left - raw - perField > 0 && left - raw - perField < 7 + perField) raw -= 7 + perField;
        sizes.push_back(raw);
        left -= raw + perField;
    }
    std::string text = top + "\r\n";
    for (size_t i = 0; i < sizes.size(); ++i) {
        text += "--b\r\n";
        // With nested set, the blank line after the embedding header ends the part's own block, so
        // the last filler field lands in the header block of the embedded message.
        if (nested && i + 1 == sizes.size()) text += embedding + "\r\n";
        text += headerField(sizes[i]) + "\r\nx\r\n";
    }
    return text + "--b--\r\n";
}

// Each header block is bounded, and so are all of a message's together,
// nested messages included: past either the message is malformed.
TEST(MIMEParser, HeaderBounds)
{
    // Seven eighths of a full block; the cases add the last eighth, exactly or with one byte more.
    // This relies on kMaxHeaderBlock being divisible by 8.
    std::string block;
    for (int i = 0; i < 7; ++i) block += headerField(kMaxHeaderBlock / 8);
    // Fields of n bytes as the field bound counts them (a fold one byte, the
    // line end two).
    auto disposition = [](size_t n) {
        const std::string head = "Content-Disposition: attachment; filename=\"";
        // The 3 is the closing quote and CR LF, so the field is n bytes long in all.
        return head + std::string(n - head.size() - 3, 'a') + "\"\r\n";
    };
    // Builds n parameters with distinct names, p0, p1 and so on, each on a line of its own. The
    // disposition word itself does not count as a parameter.
    auto parameters = [](size_t n) {
        std::string field = "Content-Disposition: attachment";
        for (size_t i = 0; i < n; ++i) field += ";\r\n\tp" + std::to_string(i) + "=\"a\"";
        return field + "\r\n";
    };
    auto type = [](size_t n) {
        const std::string head = "CONTENT-TYPE: text/plain;\r\n\tname=\"";
        // Only 1 is taken off, for the closing quote. The raw field is n + 2 bytes, with CR LF at
        // its end and three bytes for the fold; the fold counts as one, which brings the counted
        // length back to n. The capitals in the name show that the bound applies whatever the
        // case.
        return head + std::string(n - head.size() - 1, 'a') + "\"\r\n";
    };
    struct Case {
        const char* label;
        std::string input;
        int wantMalformed;
    };
    // The rows come in pairs, one exactly at a bound and one a single byte or parameter past it,
    // so a bound that is off by one in either direction fails.
    const Case cases[] = {
        {"block at its bound", block + headerField(kMaxHeaderBlock / 8) + "\r\nx\r\n", 0},
        {"block one byte past", block + headerField(kMaxHeaderBlock / 8 + 1) + "\r\nx\r\n", 1},
        {"blocks at the message's budget", headerHeavy(kMaxMessageHeaders, false), 0},
        {"one byte past the budget", headerHeavy(kMaxMessageHeaders + 1, false), 1},
        {"an embedded message's block at the budget", headerHeavy(kMaxMessageHeaders, true), 0},
        {"an embedded message's block past it", headerHeavy(kMaxMessageHeaders + 1, true), 1},
        {"Content-Disposition at its bound", disposition(kMaxParameterField) + "\r\nx\r\n", 0},
        {"Content-Disposition one byte past", disposition(kMaxParameterField + 1) + "\r\nx\r\n", 1},
        {"Content-Disposition with the most parameters", parameters(kMaxParameters) + "\r\nx\r\n", 0},
        {"one parameter more", parameters(kMaxParameters + 1) + "\r\nx\r\n", 1},
        {"Content-Type at its bound, folded", type(kMaxParameterField) + "\r\nx\r\n", 0},
        {"Content-Type one byte past, folded", type(kMaxParameterField + 1) + "\r\nx\r\n", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto p = parseText(c.input);
        // Passing a header bound makes a message malformed, not invalid, so both halves of a pair
        // have to get through this check.
        ASSERT_TRUE(p->isValid());
        EXPECT_EQ(p->isMalformed(), c.wantMalformed);
        if (!c.wantMalformed) {
            // The inputs already use CR LF, so they can be compared directly with what is written;
            // long and folded fields must come back with their original folds.
            EXPECT_EQ(mimetest::written(*p.mime), c.input);
        }
    }
}

}  // namespace

// Parser, line reader and section reading: tree shapes from small messages,
// malformed-message checks, layer and node limits, failing reads and writes,
// body-file suffixes, every buffer cut of the source, and the log lines.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>
#include <cstdio>

#include "MimeTestUtil.h"
#include "QorLineReader.h"

namespace {

using mimetest::describe;
using mimetest::Env;
using mimetest::parseText;
using mimetest::withCRLF;

struct TreeCase {
    const char* label;
    std::string input;
    std::string want;  // describe() of the tree
    int wantValid;
    int wantMalformed;
    bool asIs = false;  // else parsed with CR LF line ends, as Sendmail spools mail
};


void runTreeCases(const std::vector<TreeCase>& cases)
{
    for (const TreeCase& c : cases) {
        SCOPED_TRACE(c.label);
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

const std::string kMixed = "Content-Type: multipart/mixed; boundary=b\n";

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
    const size_t n = 200000;
    std::string folds = "X-Long: y\n";
    for (size_t i = 0; i < n; ++i)
        folds += " z\n";
    folds += "Subject: after\n\nbody\n";

    auto p = parseText(folds);
    ASSERT_TRUE(p->isValid());
    EXPECT_EQ(p->isMalformed(), 0);
    QorMIMENode* root = p->begin();
    std::vector<std::string> own = root->getProprietaryHeaders();
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0].size(), std::string("X-Long: y").size() + 2 * n);
    EXPECT_EQ(own[0].compare(own[0].size() - 4, 4, "\tz\tz"), 0);
    EXPECT_EQ(root->getStandardHeaders(), std::vector<std::string>{"Subject: after"});

    auto behindCRs = parseText(std::string(n, '\r') + folds);
    ASSERT_TRUE(behindCRs->isValid());
    EXPECT_EQ(behindCRs->isMalformed(), 0);
    EXPECT_TRUE(behindCRs->begin()->getProprietaryHeaders().empty());
    EXPECT_EQ(mimetest::contentOf(behindCRs->begin()->getBodyFile()), std::string(n, '\r') + folds);
}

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
        auto p = parseText(c.headers + "\n\nbegin 644 b\n");
        ASSERT_TRUE(p->isValid());
        EXPECT_EQ(p->begin()->getKind(), c.wantKind);
        EXPECT_EQ(p->begin()->getEncoding(), c.wantEncoding);
    }
}

// nodes-1 multiparts, each the only part of the one before, around a leaf.
std::string chain(int nodes)
{
    std::string s;
    char b[16];
    for (int i = 1; i < nodes; ++i) {
        std::snprintf(b, sizeof b, "b%05d", i);
        s += std::string("Content-Type: multipart/mixed; boundary=") + b + "\n\n--" + b + "\n";
    }
    s += "\nleaf\n";
    for (int i = nodes - 1; i >= 1; --i) {
        std::snprintf(b, sizeof b, "b%05d", i);
        s += std::string("--") + b + "--\n";
    }
    return s;
}

// levels-1 embedded messages around a leaf.
std::string nestedChain(int levels)
{
    std::string s;
    for (int i = 1; i < levels; ++i) s += "Content-Type: message/rfc822\n\n";
    return s + "Subject: leaf\n\nx\n";
}

// A multipart root with parts multipart parts of one leaf each.
std::string wide(int parts)
{
    std::string s = kMixed + "\n";
    for (int i = 0; i < parts; ++i) s += "--b\nContent-Type: multipart/mixed; boundary=w\n\n--w\n\nx\n--w--\n";
    return s + "--b--\n";
}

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
    struct Job {
        std::string text;
        int valid = -1;
    };
    for (const std::string& text : {nestedChain(20000), chain(20000)}) {
        Job job{text};
        pthread_attr_t attr;
        ASSERT_EQ(pthread_attr_init(&attr), 0);
        ASSERT_EQ(pthread_attr_setstacksize(&attr, 512 * 1024), 0);
        pthread_t thread;
        auto run = [](void* arg) -> void* {
            Job* j = static_cast<Job*>(arg);
            QorMIMEOptions options;
            options.layerLimit = INT_MAX;
            auto p = parseText(j->text, 0, options);
            j->valid = p->isValid();
            return nullptr;
        };
        ASSERT_EQ(pthread_create(&thread, &attr, run, &job), 0);
        ASSERT_EQ(pthread_join(thread, nullptr), 0);
        (void)pthread_attr_destroy(&attr);
        EXPECT_EQ(job.valid, 0);
    }
}

// A multipart root with parts leaf parts.
std::string manyParts(int parts, const std::string& part = "\nx\n")
{
    std::string s = kMixed + "\n";
    for (int i = 0; i < parts; ++i) s += "--b\n" + part;
    return s + "--b--\n";
}

// Sections on disk give their descriptors back once read, so a message of
// many parts parses and writes out within a small descriptor limit.
TEST(MIMEParser, ManyPartsOnDiskWithinFewDescriptors)
{
    mimetest::Restore<int> thresholdGuard(memFileThreshold);
    memFileThreshold = 0;
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::string written;
    int valid = 0;
    {
        auto p = parseText(manyParts(300, "\npart body\n"));
        valid = p->isValid();
        int rc = -1;
        if (valid) written = mimetest::written(*p.mime, &rc);
        EXPECT_EQ(rc, static_cast<int>(written.size()));
    }
    (void)setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(valid, 1);
    size_t count = 0;
    for (size_t at = written.find("part body"); at != std::string::npos;
         at = written.find("part body", at + 1))
        ++count;
    EXPECT_EQ(count, 300u);
}

TEST(MIMEParser, NodeCap)
{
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
    long long left = cost - static_cast<long long>(top.size()) - perField;
    if (nested) left -= static_cast<long long>(embedding.size()) + perField;
    std::vector<long long> sizes;
    while (left > 0) {
        long long raw = std::min<long long>(left - perField, 512 << 10);
        // The field after this one needs room for its name.
        if (left - raw - perField > 0 && left - raw - perField < 7 + perField) raw -= 7 + perField;
        sizes.push_back(raw);
        left -= raw + perField;
    }
    std::string text = top + "\r\n";
    for (size_t i = 0; i < sizes.size(); ++i) {
        text += "--b\r\n";
        if (nested && i + 1 == sizes.size()) text += embedding + "\r\n";
        text += headerField(sizes[i]) + "\r\nx\r\n";
    }
    return text + "--b--\r\n";
}

// Each header block is bounded, and so are all of a message's together,
// nested messages included: past either the message is malformed.
TEST(MIMEParser, HeaderBounds)
{
    std::string block;
    for (int i = 0; i < 7; ++i) block += headerField(kMaxHeaderBlock / 8);
    // Fields of n bytes as the field bound counts them (a fold one byte, the
    // line end two).
    auto disposition = [](size_t n) {
        const std::string head = "Content-Disposition: attachment; filename=\"";
        return head + std::string(n - head.size() - 3, 'a') + "\"\r\n";
    };
    auto parameters = [](size_t n) {
        std::string field = "Content-Disposition: attachment";
        for (size_t i = 0; i < n; ++i) field += ";\r\n\tp" + std::to_string(i) + "=\"a\"";
        return field + "\r\n";
    };
    auto type = [](size_t n) {
        const std::string head = "CONTENT-TYPE: text/plain;\r\n\tname=\"";
        return head + std::string(n - head.size() - 1, 'a') + "\"\r\n";
    };
    struct Case {
        const char* label;
        std::string input;
        int wantMalformed;
    };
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
        ASSERT_TRUE(p->isValid());
        EXPECT_EQ(p->isMalformed(), c.wantMalformed);
        if (!c.wantMalformed) {
            EXPECT_EQ(mimetest::written(*p.mime), c.input);
        }
    }
}

// Serves the lines of a text, to line and block reads alike (a block read
// gives at most one line), and fails every read from line failAt on.
class FlakySource : public QorFile {
public:
    FlakySource(const std::string& text, int failFrom) : failAt(failFrom)
    {
        valid = 1;
        for (size_t pos = 0; pos < text.size();) {
            size_t lf = text.find('\n', pos);
            size_t end = lf == std::string::npos ? text.size() : lf + 1;
            lines.push_back(text.substr(pos, end - pos));
            pos = end;
        }
    }
    int read(unsigned char* buf, int len) override
    {
        ++calls;
        if (next >= static_cast<int>(lines.size())) return 0;
        if (next >= failAt) return -1;
        std::string& line = lines[static_cast<size_t>(next)];
        size_t n = line.size() < static_cast<size_t>(len) ? line.size() : static_cast<size_t>(len);
        std::memcpy(buf, line.data(), n);
        line.erase(0, n);
        if (line.empty()) ++next;
        return static_cast<int>(n);
    }
    int readLine(std::string& line, int) override
    {
        ++calls;
        line.clear();
        if (next >= static_cast<int>(lines.size())) return 0;
        if (next >= failAt) return -1;
        line = lines[static_cast<size_t>(next++)];
        return static_cast<int>(line.size());
    }
    int write(const unsigned char*, int) override { return -1; }
    int writeLine(const std::string&, int) override { return -1; }
    int reopen(int, int) override { return 0; }
    int close() override { return 0; }
    int size() override { return 0; }
    int flush() override { return 0; }
    int toDisk() override { return 0; }
    int lineCount() const { return static_cast<int>(lines.size()); }
    int readCalls() const { return calls; }

private:
    std::vector<std::string> lines;
    int failAt;
    int next = 0;
    int calls = 0;
};

// Once built, a message hands out only what it holds and never reads its
// source again: the caller may have closed it, and a nested message's source
// is the body file released right after its parse.
TEST(MIMEParser, ReaderAfterTheEnd)
{
    auto p = parseText("Subject: s\n\nx\n");
    ASSERT_TRUE(p->isValid());
    FlakySource source("Subject: s\n\nx\n", INT_MAX);
    QorMIME own(&source, 0);
    ASSERT_TRUE(own.isValid());
    auto nested = parseText("Content-Type: message/rfc822\n\nSubject: in\n\nhi\n");
    QorMIME* inner = nested->begin()->getNestedMessage();
    ASSERT_NE(inner, nullptr);
    const int calls = source.readCalls();
    for (QorMIME* m : {p.mime.get(), &own, inner}) {
        for (int headersDone : {0, 1, 0}) {
            std::string line = "stale";
            EXPECT_EQ(m->readLine(line, headersDone, 0), 0);
            EXPECT_EQ(line, "");
        }
    }
    EXPECT_EQ(source.readCalls(), calls);
}

TEST(MIMEParser, ReadErrorFailsTheParse)
{
    const std::string text = "Subject: s\n folded\n" + kMixed +
                             "\npre\n--b\n\nx\n--b\nContent-Type: message/rfc822\n\nSubject: in\n\nhi\n"
                             "--b--\nepi\n";
    const int lines = FlakySource(text, INT_MAX).lineCount();
    size_t before = mimetest::sectionFilesLeft();
    for (int failAt = 0; failAt <= lines; ++failAt) {
        SCOPED_TRACE(failAt);
        FlakySource source(text, failAt);
        QorMIME m(&source, 0);
        EXPECT_EQ(m.isValid(), failAt == lines ? 1 : 0);
        EXPECT_EQ(m.parseFailure(), failAt == lines ? kParseOk : kParseTemporary);
        EXPECT_EQ(m.empty(), failAt != lines);
    }
    EXPECT_EQ(mimetest::sectionFilesLeft(), before);
}

// Writes past limit bytes fail with EFBIG instead of killing the process.
struct FileSizeLimit {
    explicit FileSizeLimit(rlim_t limit)
    {
        (void)getrlimit(RLIMIT_FSIZE, &saved);
        oldHandler = signal(SIGXFSZ, SIG_IGN);
        rlimit r = saved;
        r.rlim_cur = limit;
        (void)setrlimit(RLIMIT_FSIZE, &r);
    }
    ~FileSizeLimit()
    {
        (void)setrlimit(RLIMIT_FSIZE, &saved);
        (void)signal(SIGXFSZ, oldHandler);
    }
    rlimit saved{};
    sighandler_t oldHandler;
};

TEST(MIMEParser, SectionWriteFailureFailsTheParse)
{
    struct Case {
        const char* label;
        int threshold;
        size_t bodyBytes;
        int wantValid;
    };
    const Case cases[] = {
        {"fits", 0, 2000, 1},
        {"last block lost at the final flush", 0, 6000, 0},
        {"write fails midway", 0, 100000, 0},
        {"spill from memory, then lost", 4096, 6000, 0},
    };
    mimetest::Restore<int> thresholdGuard(memFileThreshold);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        memFileThreshold = c.threshold;
        std::string body;
        while (body.size() < c.bodyBytes) body += std::string(70, 'a') + "\n";
        std::string text = kMixed + "\n--b\n\n" + body + "--b--\n";
        size_t before = mimetest::sectionFilesLeft();
        {
            FileSizeLimit limit(4096);
            auto p = parseText(text);
            EXPECT_EQ(p->isValid(), c.wantValid);
            EXPECT_EQ(p->parseFailure(), c.wantValid ? kParseOk : kParseTemporary);
        }
        EXPECT_EQ(mimetest::sectionFilesLeft(), before);
    }
}

TEST(MIMEParser, BodyFileSuffix)
{
    struct Case {
        const char* label;
        std::string headers;
        std::string wantSuffix;
    };
    const Case cases[] = {
        {"last extension", "Content-Type: application/octet-stream; name=a.b.exe", ".exe"},
        {"disposition name", "Content-Disposition: attachment; filename=\"report.final.pdf\"", ".pdf"},
        {"no dot", "Content-Type: application/octet-stream; name=noext", ""},
        {"ends in a dot", "Content-Type: application/octet-stream; name=ends.", "."},
        {"slash in the extension", "Content-Type: application/octet-stream; name=\"x.ab/cd\"", ""},
        {"long extension", "Content-Type: application/octet-stream; name=x.abcdefghijklmnopqrstuvwxyz",
         ".abcdefghijklmnopqrstuvwxyz"},
        {"overlong extension", "Content-Type: application/octet-stream; name=x." + std::string(64, 'e'), ""},
        {"extension in an encoded word", "Content-Type: application/octet-stream; name=\"=?UTF-8?Q?evil.com?=\"",
         ".com"},
        {"path in the name", "Content-Type: application/octet-stream; name=\"../../x.sh\"", ".sh"},
        {"embedded message", "Content-Type: message/rfc822; name=m.eml", ""},
        {"no name", "Content-Type: text/plain", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto p = parseText(kMixed + "\n--b\n" + c.headers + "\n\nbody\n--b--\n");
        ASSERT_TRUE(p->isValid());
        ASSERT_EQ(p->begin()->getChildren().size(), 1u);
        QorMIMENode* part = p->begin()->getChildren()[0].get();
        QorFile* f = part->getNestedMessage() ? nullptr : part->getBodyFile();
        if (!f) {
            EXPECT_EQ(c.wantSuffix, "");
            continue;
        }
        const std::string head = Env::get().tmpDir() + "/ZEPA-BODY-";
        std::string path = f->getPathCStr();
        ASSERT_EQ(path.compare(0, head.size(), head), 0) << path;
        EXPECT_EQ(path.substr(head.size() + 6), c.wantSuffix);
    }
}

// Headers of every node in pre-order, nested messages included.
std::string allHeaders(const QorMIME& m)
{
    std::string out;
    for (QorMIME::iterator it = m.begin(); it != m.end(); ++it) {
        for (const auto& l : it->getStandardHeaders()) out += l + "\n";
        for (const auto& l : it->getProprietaryHeaders()) out += l + "\n";
        out += "-\n";
        if (it->getNestedMessage()) out += allHeaders(*it->getNestedMessage());
    }
    return out;
}

TEST(MIMEParser, EveryBufferCutGivesTheSameTree)
{
    const std::string text = "Subject: a\r\n b\n\tc\r\nX-Mailer: m\n" + kMixed +
                             "\r\npre\n--b\r\nContent-Type: text/plain\n\nl1\r\nl2\r\r\n--b\n"
                             "Content-Type: message/rfc822\n\nFrom: f\n  g\n\ninner\n--b--\r\nepi";
    auto reference = parseText(text);
    ASSERT_TRUE(reference->isValid());
    const std::string wantTree = describe(*reference.mime);
    const std::string wantHeaders = allHeaders(*reference.mime);
    ASSERT_EQ(wantTree, "7<b>P{pre\\n}(1B{l1|l2\\r|},8M[1B{inner\\n}])E{epi}");

    const std::string path = Env::get().tmpDir() + "/source";
    ASSERT_TRUE(zepatest::writeFile(path, text));
    for (int buffer = 1; buffer <= static_cast<int>(text.size()) + 1; ++buffer) {
        SCOPED_TRACE(buffer);
        QorDskFile source(path.c_str(), O_RDONLY, 0600, buffer);
        ASSERT_TRUE(source.isValid());
        QorMIME m(&source, 0);
        ASSERT_TRUE(m.isValid());
        EXPECT_EQ(describe(m), wantTree);
        EXPECT_EQ(allHeaders(m), wantHeaders);
    }
    (void)unlink(path.c_str());

    mimetest::Restore<int> thresholdGuard(memFileThreshold);
    for (int threshold : {0, 1, 4, 4096}) {
        SCOPED_TRACE(threshold);
        memFileThreshold = threshold;
        auto p = parseText(text);
        EXPECT_EQ(describe(*p.mime), wantTree);
    }
}

// The reader cuts lines longer than its block into pieces: every block size,
// down to one byte, must give the tree, sections and headers of whole lines,
// with CR runs, folds and delimiters falling across the cuts.
TEST(MIMEParser, EveryReadBlockGivesTheSameTree)
{
    // Lines longer than the blocks come first: a delimiter in use makes the
    // block at least its size, and the nested part's long one comes last.
    const std::string inner = "inner-boundary-0123456789";
    const std::string s40(40, 's'), m40(40, 'm'), e40(40, 'e');
    const std::string text =
        "Subject: " + s40 + "\r\n " + s40 + "\n\tc\r\n" + kMixed + "\r\npre" + m40 +
        "\r\r\r\r\r\n\r\r\r\n--bX\r\r\r\r\n--b\r\n" + "Content-Type: text/plain\n\nl1\r\n0123456789\r\r\r9876543210\r\r\r\n" +
        m40 + "\r\r\r\r\r\rz\r-y\r--bogus\r\n\r\r\r\r\n--b \n" + "Content-Type: message/rfc822\n\n--b\n" +
        "Content-Type: message/rfc822\n\nFrom: f\n  g\nContent-Type: multipart/mixed; boundary=\"" +
        inner + "\"\n\n--" + inner + "\n\ndeep\r\r\n--" + inner + "--\nnested epi\n" +
        "--b--\r\nepilogue without line end " + e40 + "\r\r";
    auto reference = parseText(text);
    ASSERT_TRUE(reference->isValid());
    ASSERT_EQ(reference->isMalformed(), 0);
    const std::string wantTree = describe(*reference.mime);
    ASSERT_EQ(wantTree, "7<b>P{pre" + m40 + "\\r\\r\\r\\r|\\r\\r|--bX\\r\\r\\r|}(1B{l1|0123456789\\r\\r\\r9876543210\\r\\r|" + m40 +
                            "\\r\\r\\r\\r\\r\\rz\\r-y\\r--bogus|\\r\\r\\r|},8,8M[7<" + inner +
                            ">(1B{deep\\r|})E{nested epi\\n}])E{epilogue without line end " + e40 + "\\r\\r}");
    EXPECT_EQ(mimetest::written(*reference.mime), text);
    const std::string wantHeaders = allHeaders(*reference.mime);

    for (size_t block = 1; block <= text.size() + 1; ++block) {
        SCOPED_TRACE(block);
        QorMIMEOptions options;
        options.readerBlock = block;
        auto p = parseText(text, 0, options);
        ASSERT_TRUE(p->isValid());
        EXPECT_EQ(p->isMalformed(), 0);
        EXPECT_EQ(describe(*p.mime), wantTree);
        EXPECT_EQ(allHeaders(*p.mime), wantHeaders);
        // A lone CR that makes a delimiter line is found across any cut.
        auto split = parseText(text.substr(0, text.find("l1")) + "x\r--b\r\n" + text.substr(text.find("l1")), 0, options);
        EXPECT_EQ(split->isMalformed(), 1);
        // An empty line cut after its CR still ends the header block.
        auto empty = parseText("\r\nbody\r\n", 0, options);
        EXPECT_EQ(describe(*empty.mime), "1B{body|}");
    }
}

// Bytes this process has written with write(2) so far.
long long bytesWritten()
{
    std::istringstream in(zepatest::readFile("/proc/self/io"));
    std::string key;
    long long value = 0;
    while (in >> key >> value)
        if (key == "wchar:") return value;
    return -1;
}

// An embedded message is parsed where it stands: however deep the nesting,
// the working files of a parse take the message about once, not once per
// level (with everything on disk, every byte they take is a write).
TEST(MIMEParser, NestedMessagesAreNotCopiedPerLevel)
{
    mimetest::Restore<int> thresholdGuard(memFileThreshold);
    memFileThreshold = 0;
    QorMIMEOptions options;
    options.layerLimit = kMaxLayerLimit;
    std::string body;
    while (body.size() < 200000) body += std::string(70, 'z') + "\r\n";
    for (int levels : {1, 18, 99}) {
        SCOPED_TRACE(levels);
        const std::string text = nestedChain(levels) + body;
        const long long before = bytesWritten();
        ASSERT_GE(before, 0);
        auto p = parseText(text, 0, options);
        const long long copied = bytesWritten() - before;
        ASSERT_TRUE(p->isValid());
        EXPECT_EQ(p->isMalformed(), 0);
        EXPECT_LE(copied, static_cast<long long>(text.size()) + 65536);
        const QorMIME* m = p.mime.get();
        for (int i = 1; i < levels; ++i) {
            ASSERT_NE(m->begin()->getNestedMessage(), nullptr);
            EXPECT_EQ(m->begin()->getBodyFile(), nullptr);
            m = m->begin()->getNestedMessage();
        }
        EXPECT_EQ(mimetest::contentOf(m->begin()->getBodyFile()), "x\n" + body);
    }
}

// One header field is held whole, so its size is bounded: past the bound
// the message is malformed and the rest is not read. A body line of any
// length is copied in pieces.
TEST(MIMEParser, LongLines)
{
    const size_t bound = kMaxHeaderField;
    auto field = [](size_t total) { return "X-Long: " + std::string(total - 10, 'a') + "\r\n"; };
    std::string folded = "X-Folded: a\n";
    while (folded.size() <= bound + 4096) folded += " " + std::string(1000, 'f') + "\n";
    const std::string longLine(3 * kLineReaderBlock + 17, 'q');
    struct Case {
        const char* label;
        std::string text;
        int wantMalformed;
        size_t wantHeaders;
        std::string wantBody;
    };
    const Case cases[] = {
        {"field at the bound", field(bound) + "Subject: s\n\nx\n", 0, 2, "x\n"},
        {"field one byte past", field(bound + 1) + "Subject: s\n\nx\n", 1, 0, ""},
        // Written back with CR LF, an LF field is one byte longer.
        {"LF field one byte short", field(bound).substr(0, bound - 2) + "\nSubject: s\n\nx\n", 0, 2, "x\n"},
        {"LF field at the bound as read", field(bound + 1).substr(0, bound - 1) + "\nSubject: s\n\nx\n", 1, 0, ""},
        {"folded field past the bound", folded + "Subject: s\n\nx\n", 1, 0, ""},
        {"long body line", "Subject: s\n\n" + longLine + "\r\r\nend", 0, 1, longLine + "\r\r\nend"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto p = parseText(c.text);
        ASSERT_TRUE(p->isValid());
        EXPECT_EQ(p->isMalformed(), c.wantMalformed);
        const QorMIMENode* root = p->begin();
        EXPECT_EQ(root->getStandardHeaders().size() + root->getProprietaryHeaders().size(), c.wantHeaders);
        EXPECT_EQ(mimetest::contentOf(root->getBodyFile()), c.wantBody);
    }
}

// Whatever parses clean is written back so that it parses clean again: a
// field that fits the bound as read fits it as written (the bound lowered,
// as the fuzz target lowers it, to keep the fields short).
TEST(MIMEParser, CleanParseRewritesClean)
{
    QorMIMEOptions options;
    options.maxHeaderField = 256;
    auto field = [](size_t content, const char* end) { return "X-F: " + std::string(content - 5, 'a') + end; };
    struct Case {
        const char* label;
        std::string text;
    };
    const Case cases[] = {
        {"CR LF field at the bound", field(254, "\r\n") + "\r\nx\r\n"},
        {"LF field one byte short", field(254, "\n") + "\nx\n"},
        {"LF field at the bound as read", field(255, "\n") + "\nx\n"},
        {"field ending the data", field(254, "")},
        {"field ending the data, one more byte", field(255, "")},
        {"field ended by CRs", field(254, "\r\r\r\n") + "\r\nx\r\n"},
        {"folded LF field at the bound as read",
         "Subject: " + std::string(100, 'f') + "\n\t" + std::string(145, 'g') + "\n\nx\n"},
        // Found by the fuzz target: a folded field ended by LF.
        {"fuzz: folded field in a message/partial",
         "Subject: ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff\r\n"
         "\tggggggggggggggggggggggggggggggggggggggggggggggggggggggggggggggggggggggggggggggggggggContent-Type: message/partial; xJfilename=; number=2; total=2\n"
         "\n"
         "X-Chunk: RVZJTA==?\n"
         "rest\n"
         "ixed; boundary=\"b1\"\r\n"
         "\r\n"
         "preamble\r\n"
         "--b1\r\n"
         "\r\n"
         "x\r\n"
         "--b1--\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto p = parseText(c.text, 0, options);
        ASSERT_TRUE(p->isValid());
        if (p->isMalformed()) continue;
        const std::string rewritten = mimetest::written(*p.mime);
        auto again = parseText(rewritten, 0, options);
        ASSERT_TRUE(again->isValid());
        EXPECT_EQ(again->isMalformed(), 0) << mimetest::shown(rewritten);
    }
}

// Peak memory of a parse does not follow the longest line: a 32 MiB header
// field or body line read from disk costs a few MiB at most.
TEST(MIMEParser, LongLineMemory)
{
    mimetest::Env& env = mimetest::Env::get();
    struct Case {
        const char* label;
        std::string head;
    };
    const Case cases[] = {
        {"header field", "Subject: s\nX-Huge: "},
        {"body line", "Subject: s\n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = env.tmpDir() + "/long-line";
        {
            std::ofstream out(path, std::ios::binary);
            out << c.head;
            const std::string chunk(1 << 20, 'h');
            for (int i = 0; i < 32; ++i) out << chunk;
            out << "\n\nend\n";
        }
        pid_t child = fork();
        if (child == 0) {
            rusage before{}, after{};
            (void)getrusage(RUSAGE_SELF, &before);
            QorDskFile source(path.c_str(), O_RDONLY, 0600, 4096);
            QorMIME m(&source, 0);
            (void)getrusage(RUSAGE_SELF, &after);
            const long grownKiB = after.ru_maxrss - before.ru_maxrss;
            _exit(m.isValid() && grownKiB < 8 * 1024 ? 0 : 1);
        }
        int status = -1;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        (void)unlink(path.c_str());
    }
}

std::string logText(int type)
{
    QorLog& log = QorLog::getLog(type);
    (void)log.flush();
    return zepatest::readFile(log.currentPath());
}

TEST(MIMEParser, LogLines)
{
    QorLog::setLevel(4);
    {
        auto p = parseText("X-Bad: a" + std::string(1, '\0') + "c\n" + kMixed + "\n--b\n\nx\ry\n");
        EXPECT_EQ(p->isMalformed(), 1);
        auto bareCR = parseText("Subject: a\rb\n\nx\n");
        EXPECT_EQ(bareCR->isMalformed(), 1);
        QorMIMEOptions options;
        options.layerLimit = 1;
        auto deep = parseText(chain(2), 0, options);
        EXPECT_EQ(deep->isValid(), 0);
    }
    QorLog::setLevel(0);
    std::string debug = logText(kLogDebug);
    EXPECT_NE(debug.find("[../daemon/c_c++/src/QorMIMEParser:"), std::string::npos);
    EXPECT_NE(debug.find("[MALFORMED MESSAGE] No end_boundary."), std::string::npos);
    EXPECT_NE(debug.find("[01]<H>Content-Type: multipart/mixed; boundary=b"), std::string::npos);
    EXPECT_NE(debug.find("[MALFORMED MESSAGE] Bare CR in a header line."), std::string::npos);
    // Mail text in a log line carries no CR or NUL.
    EXPECT_NE(debug.find("<H>X-Bad: a?c"), std::string::npos);
    EXPECT_NE(debug.find("<B>x?y"), std::string::npos);
    EXPECT_EQ(debug.find('\0'), std::string::npos);
    EXPECT_EQ(debug.find('\r'), std::string::npos);
    EXPECT_NE(logText(kLogGeneral).find("The MIME layer of this message exceeds the limitation."),
              std::string::npos);
}

// Sections under the threshold need no file system; one that must go to
// disk and cannot be made fails the parse with a log line, never leaving a
// part without its body.
TEST(MIMEParser, SectionFileThatCannotBeMadeFailsTheParse)
{
    mimetest::Env& env = mimetest::Env::get();
    mimetest::Restore<int> thresholdGuard(memFileThreshold);
    const std::string text = kMixed + "\n--b\n\nbody\n--b--\n";
    QorTempFile source(env.tmpDir().c_str(), "ZEPA-MFLI", "", 0, 1 << 20, 4096);
    ASSERT_EQ(source.write(text), static_cast<int>(text.size()));
    env.configure("", "tmp_path=" + env.tmpDir() + "/missing\n");
    ASSERT_STREQ(QorConfig::getInstance()->getString("admin", "tmp_path"),
                 (env.tmpDir() + "/missing").c_str());
    QorLog::setLevel(1);
    int valid[2] = {-1, -1};
    int failure[2] = {-1, -1};
    for (int threshold : {4096, 0}) {
        memFileThreshold = threshold;
        ASSERT_EQ(source.reopen(O_RDONLY, 4096), 0);
        QorMIME mime(&source, 0);
        valid[threshold == 0] = mime.isValid();
        failure[threshold == 0] = mime.parseFailure();
    }
    QorLog::setLevel(0);
    env.configure();
    EXPECT_EQ(valid[0], 1);
    EXPECT_EQ(valid[1], 0);
    EXPECT_EQ(failure[1], kParseTemporary);
    EXPECT_NE(logText(kLogGeneral).find("Create temp file for body section error, return code=-1"),
              std::string::npos);
}

}  // namespace

// Inline stamps on one part (placement, charset, every transfer encoding,
// failures that must leave the part alone), the stamp file and its template
// variables. Stamped messages are written, parsed again and, where python3
// runs, read by Python's email module, which must find the stamp in every
// stamped part.
#include <signal.h>
#include <sys/resource.h>

#include <cctype>

#include "StampTestUtil.h"

namespace {

using namespace stamptest;
using mimetest::contentOf;

// ---------------------------------------------------------------------------
// Stamping one part

TEST(StampText, EveryTransferEncodingKeepsItsEncodingAndDecodesToTextPlusStamp)
{
    StampSetup setup;
    // The messages below use bare LF, yet the decoded text is expected with CRLF, because that is
    // how the parsed part yields its lines. The wanted strings therefore have CRLF throughout.
    const std::string text = "Caf\xC3\xA9 line one\r\nsecond line\r\n";
    // The literal is split after \xBC because a hex escape takes in every hex digit that follows;
    // written in one piece, the "f" of "ft" would become part of the escape.
    const std::string stamp = "Gepr\xC3\xBC" "ft STAMP-MARK";
    struct Case {
        const char* label;
        const char* encodingHeader;  // "" for none
        const char* body;            // as it stands in the message
        int code;
    };
    // Each body is another spelling of the same 29 bytes. In the quoted-printable one, "second=\n
    // line" ends in a soft line break that decoding removes, giving "second line". The uuencoded
    // data line starts with its length: '=' is 61, and 61 - 32 = 29, which is 16 bytes for the
    // first line with its CRLF and 13 for the second.
    const Case cases[] = {
        {"no header", "", "Caf\xC3\xA9 line one\nsecond line\n", kEncodingNone},
        {"7bit", "7bit", "Caf\xC3\xA9 line one\nsecond line\n", kEncoding7bit},
        {"8bit", "8bit", "Caf\xC3\xA9 line one\nsecond line\n", kEncoding8bit},
        {"binary", "binary", "Caf\xC3\xA9 line one\nsecond line\n", kEncodingBinary},
        {"quoted-printable", "quoted-printable", "Caf=C3=A9 line one\nsecond=\n line\n",
         kEncodingQuotedPrintable},
        {"base64", "base64", "Q2Fmw6kgbGluZSBvbmUNCnNlY29uZCBsaW5lDQo=\n", kEncodingBase64},
        {"x-uuencode", "x-uuencode",
         "begin 644 note.txt\n=0V%FPZD@;&EN92!O;F4-\"G-E8V]N9\"!L:6YE#0H \n`\nend\n",
         kEncodingUUEncode},
    };
    for (const auto& c : cases) {
        for (int location : {kStampTop, kStampBottom}) {
            SCOPED_TRACE(std::string(c.label) + (location ? " bottom" : " top"));
            std::string header = "Subject: t\nContent-Type: text/plain; charset=utf-8\n";
            if (*c.encodingHeader) header += std::string("Content-Transfer-Encoding: ") + c.encodingHeader + "\n";
            auto p = parseText(header + "\n" + c.body);
            ASSERT_TRUE(p->isValid());
            QorMIMENode* root = p->begin();
            // Decoding must already work before the stamp goes in; otherwise a wrong text further
            // down could come from the test data and not from the stamping.
            ASSERT_EQ(decodedText(root), text);
            const auto headers = root->getStandardHeaders();

            ASSERT_EQ(root->addStampToText(stamp, location), 0);
            EXPECT_EQ(root->getEncoding(), c.code);
            EXPECT_EQ(root->getStandardHeaders(), headers);
            // A blank line separates stamp and text on either side. The text keeps its own final
            // CRLF, so at the bottom three line ends stand before the stamp: one of the text and
            // two of the separator.
            std::string want = location == kStampTop ? stamp + "\r\n\r\n" + text : text + "\r\n\r\n" + stamp;
            EXPECT_EQ(decodedText(root), want);
            // The comparison depends on the order of the constants: the encodings that turn text
            // into ASCII have to be numbered from quoted-printable up. A 7bit, 8bit or binary body
            // holds the raw bytes C3 A9 and would fail the loop below.
            if (c.code >= kEncodingQuotedPrintable) {
                std::string raw = contentOf(root->getBodyFile());
                // The loop variable is unsigned on purpose: with a signed char, a byte such as C3
                // would be negative and pass the "less than 0x80" test.
                for (unsigned char ch : raw) ASSERT_LT(ch, 0x80) << "8-bit byte in an encoded body";
            }
            expectReadable(*p.mime);
        }
    }
}

TEST(StampText, PlacementCharsetAndEscaping)
{
    StampSetup setup;
    struct Case {
        const char* label;
        std::string headers;  // header lines of the part
        std::string body;     // body lines as the message holds them
        std::string stamp;
        int location;
        int want;
        std::string wantText;  // decoded body afterwards; unused for -1
    };
    const std::string ok = "Content-Type: text/plain; charset=utf-8\n";
    const std::string html = "Content-Type: text/html; charset=utf-8\n";
    // The HTML wrapping is expected with bare LF, while the lines of the part around it come back
    // with CRLF. The wanted texts below mix the two for that reason.
    const std::string topOpen = "\n<table>\n<tr>\n<td>";
    const std::string topClose = "</td>\n</tr>\n</table>\n<br>\n<br>\n";
    const std::string bottomOpen = "<br>\n<br>\n<table>\n<tr>\n<td>";
    const std::string bottomClose = "</td>\n</tr>\n</table>\n";
    // Rows with want 0 give the full decoded body, so a misplaced byte shows. For example, "plain
    // bottom" is "Hello\r\n" plus the separator "\r\n\r\n" plus "S". The latin-1 rows hand over
    // the stamp in UTF-8, where C3 A9 has to arrive as the single byte E9. In HTML, '<' and '>'
    // become &#60; and &#62;, while plain text keeps them. Rows with -1 cover a charset that is
    // absent, empty or not convertible, an empty stamp, and text subtypes other than plain and
    // html.
    const Case cases[] = {
        {"plain top", ok, "Hello\n", "S", kStampTop, 0, "S\r\n\r\nHello\r\n"},
        {"plain bottom", ok, "Hello\n", "S", kStampBottom, 0, "Hello\r\n\r\n\r\nS"},
        {"any other location is the bottom", ok, "Hello\n", "S", 7, 0, "Hello\r\n\r\n\r\nS"},
        {"empty body", ok, "", "S", kStampTop, 0, "S\r\n\r\n"},
        {"plain text keeps angle brackets", ok, "x\n", "a<b>c", kStampTop, 0, "a<b>c\r\n\r\nx\r\n"},
        {"converted into latin-1", "Content-Type: text/plain; charset=iso-8859-1\n", "x\n",
         "caf\xC3\xA9", kStampTop, 0, "caf\xE9\r\n\r\nx\r\n"},
        {"charset ends at a semicolon", "Content-Type: text/plain; charset=iso-8859-1;format=flowed\n",
         "x\n", "\xC3\xA9", kStampTop, 0, "\xE9\r\n\r\nx\r\n"},
        {"charset ends at a comma", "Content-Type: text/plain; charset=iso-8859-1,x=y\n", "x\n",
         "\xC3\xA9", kStampTop, 0, "\xE9\r\n\r\nx\r\n"},
        {"quoted charset after blanks", "Content-Type: text/plain; charset = \"ISO-8859-1\"\n", "x\n",
         "\xC3\xA9", kStampTop, 0, "\xE9\r\n\r\nx\r\n"},
        {"charset on a folded line", "Content-Type: text/plain;\n\tcharset=utf-8\n", "x\n", "S",
         kStampTop, 0, "S\r\n\r\nx\r\n"},
        {"html after the start tag", html, "<html><body bgcolor=white>Hello\n", "S", kStampTop, 0,
         "<html><body bgcolor=white>" + topOpen + "S" + topClose + "Hello\r\n"},
        {"html start tag over two lines", html, "<BODY\nclass=x>Hi\n", "S", kStampTop, 0,
         "<BODY\r\nclass=x>" + topOpen + "S" + topClose + "Hi\r\n"},
        {"html before the last end tag only", html, "a</body></html>\n</BODY>x</body>\n", "S", kStampBottom, 0,
         "a</body></html>\r\n</BODY>x" + bottomOpen + "S" + bottomClose + "</body>\r\n"},
        {"html after the first start tag only", html, "<body>a\n<BODY x>b<body>\n", "S", kStampTop, 0,
         "<body>" + topOpen + "S" + topClose + "a\r\n<BODY x>b<body>\r\n"},
        {"html escapes are whole references", html, "<body>\n", "a<b>c", kStampTop, 0,
         "<body>" + topOpen + "a&#60;b&#62;c" + topClose + "\r\n"},
        {"media type in other letter case is html", "Content-Type: Text/HTML; charset=utf-8\n",
         "<body>\n", "<S>", kStampTop, 0, "<body>" + topOpen + "&#60;S&#62;" + topClose + "\r\n"},
        // Without the tag a place needs, the edge of the text: browsers show it.
        {"html start tag never closed", html, "<body\nno end\n", "S", kStampTop, 0,
         topOpen + "S" + topClose + "<body\r\nno end\r\n"},
        {"html without start tag", html, "<p>Hi</p>\n", "S", kStampTop, 0, topOpen + "S" + topClose + "<p>Hi</p>\r\n"},
        {"html without end tag", html, "<body>Hi\n", "S", kStampBottom, 0,
         "<body>Hi\r\n" + bottomOpen + "S" + bottomClose},
        {"no charset parameter", "Content-Type: text/plain\n", "x\n", "S", kStampTop, -1, ""},
        {"no content type", "", "x\n", "S", kStampTop, -1, ""},
        {"empty charset", "Content-Type: text/plain; charset=\n", "x\n", "S", kStampTop, -1, ""},
        {"unknown charset", "Content-Type: text/plain; charset=x-no-such\n", "x\n", "S", kStampTop, -1, ""},
        {"charset that is a path", "Content-Type: text/plain; charset=../../etc/x\n", "x\n", "S", kStampTop,
         -1, ""},
        {"empty stamp", ok, "x\n", "", kStampTop, -1, ""},
        {"text/calendar is not stamped", "Content-Type: text/calendar; charset=utf-8\n", "BEGIN:VCALENDAR\n",
         "S", kStampTop, -1, ""},
        {"text/csv is not stamped", "Content-Type: text/csv; charset=utf-8\n", "a,b\n", "S", kStampTop, -1,
         ""},
    };
    // Counted once before the loop. Each case parses inside its own inner block, so the parser has
    // been destroyed by the time the count is compared; a temporary file left by either a
    // successful or a failed stamp then shows up under that case's label.
    size_t before = mimetest::sectionFilesLeft();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        {
            auto p = parseText("Subject: t\n" + c.headers + "\n" + c.body);
            ASSERT_TRUE(p->isValid());
            QorMIMENode* root = p->begin();
            // The pointer is kept as well as the content, because a refused stamp must leave the
            // very same file object in the part, not an equal copy.
            QorFile* oldBody = root->getBodyFile();
            std::string oldText = contentOf(oldBody);
            ASSERT_EQ(root->addStampToText(c.stamp, c.location), c.want);
            if (c.want == 0) {
                EXPECT_EQ(mimetest::shown(decodedText(root)), mimetest::shown(c.wantText));
            } else {
                EXPECT_EQ(root->getBodyFile(), oldBody);
                EXPECT_EQ(contentOf(root->getBodyFile()), oldText);
            }
        }
        EXPECT_EQ(mimetest::sectionFilesLeft(), before);
    }
}

// A hostile part with thousands of BODY tags must not multiply the stamp:
// one copy after the first start tag, or before the last end tag, also when
// the text is read from a decoded copy on disk.
TEST(StampText, HtmlWithManyBodyTagsGetsOneStamp)
{
    StampSetup setup;
    std::string lines;
    // The numbers make each line unique, from 0 to 4999, so the checks below can tell which tag
    // pair the stamp landed next to.
    for (int i = 0; i < 5000; ++i) lines += "<body>" + std::to_string(i) + "</body>\n";
    std::string encoded;
    {
        // The base64 form is built in memory with the project's own encoder. The content is copied
        // out after finish(), since an encoder working in groups of three bytes may hold back a
        // remainder until then.
        QorMemFile out("", O_WRONLY, 0600, 4096, nullptr);
        QorBase64Enc codec(&out);
        ASSERT_GE(codec.start(), 0);
        ASSERT_GE(codec.update(lines.data(), static_cast<unsigned>(lines.size())), 0);
        ASSERT_GE(codec.finish(nullptr, 0), 0);
        encoded.assign(reinterpret_cast<char*>(out.getBuffer()), static_cast<size_t>(out.size()));
    }
    struct Case {
        const char* label;
        const char* encoding;
        // A reference, so the three rows share the two large strings; both are declared before the
        // array and outlive it.
        const std::string& body;
        bool onDisk;  // every temporary file on disk from the start
    };
    const Case cases[] = {
        {"8bit", "8bit", lines, false},
        {"base64", "base64", encoded, false},
        {"base64, decoded copy on disk", "base64", encoded, true},
    };
    for (const auto& c : cases) {
        for (int location : {kStampTop, kStampBottom}) {
            SCOPED_TRACE(std::string(c.label) + (location ? " bottom" : " top"));
            auto p = parseText(std::string("Content-Type: text/html; charset=utf-8\nContent-Transfer-Encoding: ") +
                               c.encoding + "\n\n" + c.body);
            ASSERT_TRUE(p->isValid());
            // The threshold is a global, so it is lowered after the parse, for the one stamping
            // call, and put back before the first ASSERT. An ASSERT leaves the function at once
            // and would otherwise carry the 0 into later tests.
            int threshold = memFileThreshold;
            if (c.onDisk) memFileThreshold = 0;
            int r = p->begin()->addStampToText(kMark, location);
            memFileThreshold = threshold;
            ASSERT_EQ(r, 0);
            const std::string text = decodedText(p->begin());
            const size_t at = text.find(kMark);
            ASSERT_NE(at, std::string::npos);
            // The first and the last match being at the same offset proves there is a single copy.
            EXPECT_EQ(at, text.rfind(kMark)) << "more than one stamp";
            if (location == kStampTop) {
                // Searching backwards from the stamp, the nearest start tag must be the one at
                // offset 0, which is the first of the 5000.
                EXPECT_EQ(text.rfind("<body>", at), 0u);
            } else {
                // The next end tag after the stamp must be the last one in the text.
                EXPECT_EQ(text.find("</body>", at), text.rfind("</body>"));
                // The nearest end tag before the stamp must belong to the line numbered 4998; the
                // + 4 steps over its digits to reach "</body>". Together with the check above,
                // this puts the stamp between "4999" and its end tag.
                EXPECT_EQ(text.rfind("</body>", at), text.find("4998</body>") + 4);
            }
        }
    }
}

// A body file whose reads fail after the first one.
class BrokenFile : public QorMemFile {
public:
    explicit BrokenFile(const std::string& content) : QorMemFile("", O_WRONLY, 0600, 4096, nullptr)
    {
        // EXPECT and not ASSERT, because a fatal assertion returns from the function and does not
        // compile in a constructor.
        EXPECT_EQ(QorMemFile::write(content), static_cast<int>(content.size()));
    }
    int read(unsigned char* buf, int len) override
    {
        // The first read gives at most 4 bytes, so a reader that wants the whole body has to come
        // back and then gets -1. A full first read could hand over everything before the failure.
        return calls++ == 0 ? QorMemFile::read(buf, len < 4 ? len : 4) : -1;
    }
    int readLine(std::string& line, int lineMode) override
    {
        // The first line is delivered whole. Later calls also empty the caller's string, so no
        // stale line can be taken for new data.
        if (calls++ == 0) return QorMemFile::readLine(line, lineMode);
        line.clear();
        return -1;
    }

private:
    // Shared by read() and readLine(): one successful call of either kind uses up the only good
    // one.
    int calls = 0;
};

// Each case parses a good message, sets up one fault, stamps, and undoes the fault before
// checking. The return value must be -1 and the part must still hold its old body file, wherever
// the work stopped: reading, decoding, writing or flushing.
TEST(StampText, AFailedStepLeavesThePartAsItWas)
{
    StampSetup setup;
    struct Case {
        const char* label;
        const char* type;
        const char* encoding;
        enum Fault { kReadFails, kNoTmpDir, kFileSizeLimit } fault;
        size_t lineLength;  // two body lines of this many bytes
    };
    // Files may hold 1000 bytes: short bodies fail at the final flush, long
    // ones in a write on the way.
    const Case cases[] = {
        {"plain read fails", "text/plain", "7bit", Case::kReadFails, 3000},
        {"html read fails", "text/html", "7bit", Case::kReadFails, 3000},
        {"decoding read fails", "text/plain", "quoted-printable", Case::kReadFails, 3000},
        {"no room for the new body", "text/plain", "7bit", Case::kNoTmpDir, 3000},
        {"no room for the decoded copy", "text/plain", "base64", Case::kNoTmpDir, 3000},
        {"new body: a write fails", "text/html", "8bit", Case::kFileSizeLimit, 3000},
        {"new body: the flush fails", "text/plain", "7bit", Case::kFileSizeLimit, 600},
        {"decoded copy: a write fails", "text/plain", "quoted-printable", Case::kFileSizeLimit, 3000},
        {"decoded copy: the flush fails", "text/plain", "quoted-printable", Case::kFileSizeLimit, 600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string body(c.lineLength, 'x');
        // Two lines are used so that the total passes the 1000-byte limit even with 600-byte
        // lines, although neither line does so alone. With 3000 bytes, the first line is already
        // too long.
        const std::string lines = "<body>\n" + body + "\n" + body + "\n";
        auto p = parseText(std::string("Content-Type: ") + c.type + "; charset=utf-8\nContent-Transfer-Encoding: " +
                           c.encoding + "\n\n" + lines);
        ASSERT_TRUE(p->isValid());
        QorMIMENode* root = p->begin();
        if (c.fault == Case::kReadFails) {
            // The failing file is put in after the parse, so the parser works on a sound body and
            // the stamping is the first to meet the bad reads.
            auto* broken = new BrokenFile("<body>\n" + body + "\n");
            delete root->getBodyFile();
            root->setBodyFile(broken);
        }
        QorFile* oldBody = root->getBodyFile();
        // The broken file is not read here, since that would use up its one good read and move the
        // failure to the first step. Its content is left out of the final comparison as well; the
        // pointer check still covers it.
        std::string oldText = c.fault == Case::kReadFails ? "" : contentOf(oldBody);

        int threshold = memFileThreshold;
        // The old limit is saved before anything is changed, and the restore further down runs for
        // every fault, including those that never lowered it.
        rlimit oldLimit{};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &oldLimit), 0);
        if (c.fault == Case::kNoTmpDir) setup.admin("tmp_path=" + mimetest::Env::get().tmpDir() + "/missing\n");
        if (c.fault == Case::kFileSizeLimit) {
            // Disk files from the start, each allowed fewer bytes than it needs.
            memFileThreshold = 0;
            // Going over the file size limit raises SIGXFSZ, which by default ends the process.
            // With the signal ignored, the write fails with an error instead, and that error is
            // what the code under test has to handle.
            signal(SIGXFSZ, SIG_IGN);
            rlimit small = oldLimit;
            // Lowering the soft limit alone leaves the hard limit in place, so an unprivileged
            // process can raise it again afterwards.
            small.rlim_cur = 1000;
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        }
        int r = root->addStampToText("S", kStampBottom);
        // The limit applies to the whole process, including files written by the logger or the
        // test runner, so it is lifted directly after the call. Limit, threshold and admin setting
        // are all restored before the checks, which may read files themselves.
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &oldLimit), 0);
        memFileThreshold = threshold;
        setup.admin("");

        EXPECT_EQ(r, -1);
        EXPECT_EQ(root->getBodyFile(), oldBody);
        if (c.fault != Case::kReadFails) {
            EXPECT_EQ(contentOf(root->getBodyFile()), oldText);
        }
    }
}

// A debug line names the statement that wrote it, so two different lines
// never share one source position.
TEST(StampText, DebugLinesNameTheirOwnStatement)
{
    StampSetup setup;
    // Debug output is needed for the two calls in the loop and is switched off again after them.
    // The first type has no charset parameter and the second one names an unknown charset, so each
    // fails at a different statement.
    QorLog::setLevel(4);
    for (const char* type : {"text/plain", "text/plain; charset=x-no-such"}) {
        auto p = parseText(std::string("Content-Type: ") + type + "\n\nx\n");
        EXPECT_EQ(p->begin()->addStampToText("S", kStampTop), -1);
    }
    QorLog::setLevel(0);
    // The log is flushed before its file is read; lines still in a buffer would be missing from
    // the text searched below.
    QorLog& log = QorLog::getLog(kLogDebug);
    (void)log.flush();
    const std::string debug = zepatest::readFile(log.currentPath());
    // Returns the bracketed source position directly in front of a message, both brackets
    // included. It searches backwards, so the latest matching line counts if the log holds older
    // ones. A message that is not found gives an empty string, which then fails the prefix checks.
    auto siteOf = [&debug](const std::string& text) {
        const size_t end = debug.rfind("]" + text);
        const size_t start = end == std::string::npos ? end : debug.rfind('[', end);
        return start == std::string::npos ? std::string() : debug.substr(start, end - start + 1);
    };
    const std::string noCharset = siteOf("Can't find charset information, give up.");
    const std::string noConversion = siteOf("Fail to Convert inline stamp.");
    // rfind with position 0 can match only at the start, so this is a "starts with" test. Both
    // positions share the prefix, so the inequality below has to come from what follows the colon.
    EXPECT_EQ(noCharset.rfind("[../daemon/c_c++/src/QorMIMEParser:", 0), 0u) << debug;
    EXPECT_EQ(noConversion.rfind("[../daemon/c_c++/src/QorMIMEParser:", 0), 0u) << debug;
    EXPECT_NE(noCharset, noConversion);
}

// ---------------------------------------------------------------------------
// The stamp file and its template variables

const char kVariablesMessage[] =
    "Subject: =?utf-8?q?Gr=C3=BC=C3=9Fe?= from Bob\n"
    "Message-Id: <1234@example.org>\n"
    "Content-Type: text/plain; charset=utf-8\n"
    "\n"
    "Body\n";

// The stamp text that went into the part (everything before the separator).
std::string stampIn(const QorMIME& m)
{
    // Works for stamps placed at the top of a body that begins with "Body". If the separator is
    // absent, find gives npos and the whole text is returned, so the comparison fails and shows
    // what was there.
    std::string text = decodedText(m.begin());
    return text.substr(0, text.find("\r\n\r\nBody"));
}

// Each case writes a stamp file, stamps a fresh copy of the same message and compares the text in
// front of the body. The date is tested separately after the loop, because its value depends on
// the clock.
TEST(InlineStamp, TemplateVariables)
{
    StampSetup setup;
    QorFilterEvent event;
    event.fileName = "evil.exe";
    event.fileType = "Executable";
    event.virusName = "EICAR-Test";
    event.actionName = "DELETE";
    event.messageActionName = "DELIVER";
    event.sender = "<bob@example.org>";
    event.recipients = "<a@example.net>, <b@example.net>";
    struct Case {
        const char* label;
        int kind;
        std::string stamp;
        std::string fileName;  // the event's, when not empty
        bool withEvent;
        std::string want;
    };
    // A value is cut at 1024 bytes, moved back to the start of a character where needed: 1023 'x'
    // plus the two bytes of C3 A9 makes 1025, and a cut at 1024 would keep half the character, so
    // 1023 remain. With a four-byte character after 1021, the cut falls back to 1021. The control
    // byte row passes the length 25 because its value contains a NUL, and each control byte
    // becomes one space, so the last four give four spaces.
    const Case cases[] = {
        {"first occurrence only", kStampFileBlocked, "%FILE_NAME% %FILE_NAME% %FILE_TYPE% %ACTION%", "", true,
         "evil.exe %FILE_NAME% Executable DELETE"},
        {"message values", kStampFileBlocked,
         "%MESSAGE_ACTION%|%MESSAGE_ID%|%QUARANTINE_PATH%|%RCPTS%|%SENDER%|%SUBJECT%", "", true,
         "DELIVER|<1234@example.org>|/var/zepa/quarantine|<a@example.net>, <b@example.net>|"
         "<bob@example.org>|=?utf-8?q?Gr=C3=BC=C3=9Fe?= from Bob"},
        {"file-blocked keeps the virus name", kStampFileBlocked, "%VIRUS_NAME% %FILE_TYPE%", "", true,
         "%VIRUS_NAME% Executable"},
        {"virus-detected keeps file type and versions", kStampVirusDetected,
         "%VIRUS_NAME% %FILE_TYPE% %VIRUS_PATTERN_NUM% %ADDITIONAL_THREATS_PATTERN_NUM% %SCAN_ENGINE_VER%", "",
         true, "EICAR-Test %FILE_TYPE% %VIRUS_PATTERN_NUM% %ADDITIONAL_THREATS_PATTERN_NUM% %SCAN_ENGINE_VER%"},
        {"virus free is taken as it is", kStampVirusFree, "%DATE_TIME% %FILE_NAME%", "", false,
         "%DATE_TIME% %FILE_NAME%"},
        {"disclaimer is taken as it is", kStampDisclaimer, "%SUBJECT% %SENDER%", "", false, "%SUBJECT% %SENDER%"},
        {"placeholders are case-sensitive", kStampFileBlocked, "%date_time% %File_Name%", "", true,
         "%date_time% %File_Name%"},
        {"a placeholder inside a value is never filled", kStampFileBlocked, "%FILE_NAME%",
         "in %RCPTS%", true, "in %RCPTS%"},
        {"an earlier placeholder in a value stays", kStampFileBlocked, "%FILE_NAME%", "%ACTION%", true,
         "%ACTION%"},
        {"no event gives empty values", kStampVirusDetected, "[%VIRUS_NAME%][%ACTION%][%MESSAGE_ID%]", "",
         false, "[][][<1234@example.org>]"},
        {"line ends and control bytes become spaces", kStampFileBlocked, "[%FILE_NAME%]",
         std::string("a\r\n--b1--\r\nX-Evil: 1\0\t\x1b\x7f" "b", 25), true, "[a  --b1--  X-Evil: 1    b]"},
        {"a 100 KiB value is cut to 1024 bytes", kStampFileBlocked, "[%FILE_NAME%]", std::string(100 << 10, 'x'),
         true, "[" + std::string(1024, 'x') + "]"},
        {"a value of 1024 bytes stays whole", kStampFileBlocked, "[%FILE_NAME%]",
         std::string(1022, 'x') + "\xC3\xA9", true, "[" + std::string(1022, 'x') + "\xC3\xA9]"},
        {"the cut never splits a character", kStampFileBlocked, "[%FILE_NAME%]",
         std::string(1023, 'x') + "\xC3\xA9", true, "[" + std::string(1023, 'x') + "]"},
        {"the cut before a four-byte character", kStampFileBlocked, "[%FILE_NAME%]",
         std::string(1021, 'x') + "\xF0\x9F\x98\x80y", true, "[" + std::string(1021, 'x') + "]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        setup.stamp(c.kind, c.stamp);
        // A copy for each case, so a file name set by one row does not carry over to the next.
        QorFilterEvent e = event;
        if (!c.fileName.empty()) e.fileName = c.fileName;
        auto p = parseText(kVariablesMessage);
        // Without an event, the values it would supply come out empty, while those read from the
        // message, such as the Message-Id, are still filled in.
        ASSERT_EQ(p->addInlineStamp(c.kind, kStampTop, c.withEvent ? &e : nullptr), 0);
        EXPECT_EQ(stampIn(*p.mime), c.want);
        EXPECT_EQ(p->isConverted(), 0);
    }

    setup.stamp(kStampVirusDetected, "at %DATE_TIME%.");
    auto p = parseText(kVariablesMessage);
    ASSERT_EQ(p->addInlineStamp(kStampVirusDetected, kStampTop, &event), 0);
    // "at YYYY/mm/dd HH:MM:SS."
    const std::string got = stampIn(*p.mime);
    // A '9' stands for any digit, and other characters must match exactly. The lengths are
    // compared first, which keeps got[i] within range in the loop.
    const std::string form = "at 9999/99/99 99:99:99.";
    bool fits = got.size() == form.size();
    for (size_t i = 0; fits && i < form.size(); ++i)
        fits = form[i] == '9' ? std::isdigit(static_cast<unsigned char>(got[i])) != 0 : got[i] == form[i];
    EXPECT_TRUE(fits) << got;
}

// A file name made to close the part and open a new one stays one line of
// stamp text inside the part it went into.
TEST(InlineStamp, ValuesFromMailCannotBreakOutOfThePart)
{
    StampSetup setup;
    // The line ends written in the template are kept, while those inside the value are not. That
    // is how the expected text can tell the stamp's own lines from injected ones.
    setup.stamp(kStampFileBlocked, "Removed:\n%FILE_NAME%\nSTAMP-MARK\n");
    QorFilterEvent event;
    event.fileName = "\r\n--b1\r\nContent-Type: text/html\r\n\r\n<p>forged</p>\r\n--b1--\r\n";
    // The boundary b1 is the one the forged file name uses, so an unchanged value would close the
    // text part and start an HTML part.
    const std::string message = "Subject: t\nContent-Type: multipart/mixed; boundary=\"b1\"\n\n"
                                "--b1\nContent-Type: text/plain; charset=utf-8\n\nBody\n"
                                "--b1\nContent-Type: application/pdf\n\nJVBERi0=\n--b1--\n";
    for (int location : {kStampTop, kStampBottom}) {
        SCOPED_TRACE(location ? "bottom" : "top");
        auto p = parseText(message);
        ASSERT_EQ(p->addInlineStamp(kStampFileBlocked, location, &event), 0);
        EXPECT_EQ(shape(p->begin()), "7(1*,5)");
        const std::string text = decodedText(p->begin()->getChildren()[0].get());
        // Each CR and LF of the name has turned into one space: two around the boundary, and four
        // where the name had an empty line. The forged header and markup stay on one line of the
        // text part.
        EXPECT_NE(text.find("Removed:\n  --b1  Content-Type: text/html    <p>forged</p>  --b1--  \nSTAMP-MARK"),
                  std::string::npos)
            << mimetest::shown(text);
        expectReadable(*p.mime);
    }

    // A name that is a closing boundary, alone on its template line.
    event.fileName = "--b1--";
    auto p = parseText(message);
    ASSERT_EQ(p->addInlineStamp(kStampFileBlocked, kStampBottom, &event), 0);
    // A delimiter line takes effect when the written message is read, so the structure is checked
    // on a second parse and not on the tree in memory.
    auto again = parseText(mimetest::written(*p.mime));
    EXPECT_EQ(shape(again->begin()), "7(1*,5)");
    const std::string text = decodedText(again->begin()->getChildren()[0].get());
    // This name has no control bytes to replace, so a space is expected in front of it. A
    // delimiter counts only at the start of a line, and " --b1--" is therefore ordinary text.
    EXPECT_NE(text.find("\n --b1--\r\nSTAMP-MARK"), std::string::npos) << mimetest::shown(text);
}

// The same message is written out before and after the call and compared as a whole, so a change
// to headers or structure would show up as well as one to the body.
TEST(InlineStamp, StampFileProblemsLeaveTheMessageAlone)
{
    StampSetup setup;
    zepatest::TempDir dir;
    struct Case {
        const char* label;
        int kind;
        std::string path;     // "" leaves the key out
        std::string content;  // written to path when not "-"
        int want;
    };
    // Kinds run from 0 to 3, so 4 and -1 lie just outside. "-" marks rows that write no file,
    // because "" is a real content here: the empty file. That row wants 0, since an empty stamp
    // file means nothing to add, whereas addStampToText itself refuses an empty stamp with -1. The
    // large file is one byte over 1 MiB.
    const Case cases[] = {
        {"unknown kind", 4, "", "-", -1},
        {"negative kind", -1, "", "-", -1},
        {"key missing", kStampVirusFree, "", "-", -1},
        {"file missing", kStampVirusFree, dir / "none.txt", "-", -1},
        {"a directory cannot be read", kStampVirusFree, dir.path(), "-", -1},
        {"too large", kStampVirusFree, dir / "big.txt", std::string((1 << 20) + 1, 'x'), -1},
        {"empty file", kStampDisclaimer, dir / "empty.txt", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.content != "-") {
            ASSERT_TRUE(zepatest::writeFile(c.path, c.content));
        }
        // The path is set for all four kinds, so the outcome depends on the file and not on a
        // setting left by the previous row.
        for (int k = 0; k < 4; ++k) setup.path(k, c.path);
        auto p = parseText("Content-Type: image/png\n\nxx\n");
        const std::string before = mimetest::written(*p.mime);
        EXPECT_EQ(p->addInlineStamp(c.kind, kStampTop, nullptr), c.want);
        EXPECT_EQ(mimetest::written(*p.mime), before);
        EXPECT_EQ(p->isConverted(), 0);
    }
    // The largest stamp file allowed still goes in.
    setup.stamp(kStampVirusFree, std::string(1 << 20, 'x'));
    auto p = parseText("Content-Type: text/plain; charset=utf-8\n\nBody\n");
    EXPECT_EQ(p->addInlineStamp(kStampVirusFree, kStampTop, nullptr), 0);
    // 1048576 bytes of stamp, 4 for the separator "\r\n\r\n" and 6 for "Body\r\n". The 1024-byte
    // cut applies to inserted values and not to the template's own text.
    EXPECT_EQ(decodedText(p->begin()).size(), (1u << 20) + 4 + 6);
}

}  // namespace

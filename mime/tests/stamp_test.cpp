// Inline stamps: stamping one part (placement, charset, every transfer
// encoding, failures that must leave the part alone), template variables,
// the choice of parts over message shapes, and the wrap into multipart/mixed.
// Stamped messages are written, parsed again and, where python3 runs, read
// by Python's email module, which must find the stamp in every stamped part.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <cctype>
#include <cstddef>
#include <cstdio>

#include "MimeTestUtil.h"
#include "QorCodec.h"
#include "QorUUCodec.h"

namespace {

using mimetest::contentOf;

// Messages as Sendmail spools them, every line ending in CR LF.
mimetest::Parsed parseText(const std::string& text)
{
    return mimetest::parseText(mimetest::withCRLF(text));
}
using mimetest::Parsed;

const char kMark[] = "STAMP-MARK";

// Stamp files and the [notification] / [attachment] keys that name them.
class StampSetup {
public:
    StampSetup() { apply(); }
    ~StampSetup() { mimetest::Env::get().configure(); }
    StampSetup(const StampSetup&) = delete;
    StampSetup& operator=(const StampSetup&) = delete;

    // Writes the stamp file of kind (content), or points its key at path.
    void stamp(int kind, const std::string& content)
    {
        ASSERT_TRUE(zepatest::writeFile(dir / name(kind), content));
        paths[kind] = dir / name(kind);
        apply();
    }
    void path(int kind, const std::string& p)
    {
        paths[kind] = p;
        apply();
    }
    void charset(const std::string& c)
    {
        charsetValue = c;
        apply();
    }
    void admin(const std::string& keys)
    {
        adminKeys = keys;
        apply();
    }

private:
    static std::string name(int kind) { return "stamp" + std::to_string(kind) + ".txt"; }
    void apply()
    {
        static const char* const kKeys[] = {"inline_file_blocked_msg", "inline_virus_free_msg",
                                            "inline_virus_detected_msg", "inline_disclaimer_msg"};
        std::string keys = "[notification]\n";
        for (int k = 0; k < 4; ++k)
            if (!paths[k].empty()) keys += std::string(kKeys[k]) + "=" + paths[k] + "\n";
        if (!charsetValue.empty()) keys += "charset=" + charsetValue + "\n";
        keys += "[attachment]\nquarantine_path=/var/zepa/quarantine\n";
        mimetest::Env::get().configure(keys, adminKeys);
    }

    zepatest::TempDir dir;
    std::string paths[4];
    std::string charsetValue = "utf-8";
    std::string adminKeys;
};

// The body of a part as its reader sees it, decoded by its transfer encoding.
std::string decodedText(const QorMIMENode* n)
{
    std::string raw = contentOf(n->getBodyFile());
    QorMemFile out("", O_WRONLY, 0600, 4096, nullptr);
    std::unique_ptr<QorCodec> codec;
    switch (n->getEncoding()) {
    case kEncodingQuotedPrintable:
        codec = std::make_unique<QorQPDec>(&out);
        break;
    case kEncodingBase64:
        codec = std::make_unique<QorBase64Dec>(&out);
        break;
    case kEncodingUUEncode:
        codec = std::make_unique<QorUUDec>(&out);
        break;
    default:
        return raw;
    }
    EXPECT_GE(codec->start(), 0);
    EXPECT_GE(codec->update(raw.data(), static_cast<unsigned>(raw.size())), 0);
    EXPECT_GE(codec->finish(nullptr, 0), 0);
    if (out.size() == 0) return "";
    return std::string(reinterpret_cast<char*>(out.getBuffer()), static_cast<size_t>(out.size()));
}

// kind, "*" on a text leaf whose text holds mark, children in parentheses.
std::string shape(const QorMIMENode* n, const std::string& mark = kMark)
{
    std::string d = std::to_string(n->getKind());
    if (n->getChildren().empty()) {
        if (n->getKind() == kNodeText && decodedText(n).find(mark) != std::string::npos) d += "*";
        return d;
    }
    d += "(";
    for (size_t i = 0; i < n->getChildren().size(); ++i)
        d += (i ? "," : "") + shape(n->getChildren()[i].get(), mark);
    return d + ")";
}

// Stamped marks of the text leaves in pre-order ("1" stamped, "0" not).
std::string textLeaves(const QorMIME& m, const std::string& mark = kMark)
{
    std::string out;
    for (QorMIME::iterator it = m.begin(); it != m.end(); ++it)
        if (it->getChildren().empty() && it->getKind() == kNodeText)
            out += decodedText(it).find(mark) != std::string::npos ? "1" : "0";
    return out;
}

std::string hex(const std::string& s)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

const char kPythonStamps[] =
    "import email, sys\n"
    "from email import policy\n"
    "mark = bytes.fromhex(sys.argv[2]).decode('utf-8')\n"
    "with open(sys.argv[1], 'rb') as f:\n"
    "    msg = email.message_from_binary_file(f, policy=policy.default)\n"
    "out = ''\n"
    "for part in msg.walk():\n"
    "    if part.is_multipart() or part.get_content_maintype() != 'text':\n"
    "        continue\n"
    "    out += '1' if mark in part.get_content() else '0'\n"
    "print(out)\n";

// Python's view of the text parts of a written message, as textLeaves gives
// it; false when python3 cannot be run.
bool pythonTextLeaves(const std::string& message, const std::string& mark, std::string& out)
{
    const std::string dir = mimetest::Env::get().logDir();
    const std::string script = dir + "/stamps.py";
    const std::string file = dir + "/stamped.eml";
    if (!zepatest::writeFile(script, kPythonStamps) || !zepatest::writeFile(file, message)) return false;
    std::string cmd = "python3 '" + script + "' '" + file + "' " + hex(mark) + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return false;
    char buf[512];
    out.clear();
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (pclose(p) != 0) return false;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return true;
}

// The written message parses again to the same shape, and Python finds the
// mark in the same text parts as we do.
void expectReadable(QorMIME& m, const std::string& mark = kMark)
{
    int r = 0;
    std::string text = mimetest::written(m, &r);
    ASSERT_EQ(r, static_cast<int>(text.size()));
    auto again = parseText(text);
    ASSERT_TRUE(again->isValid());
    EXPECT_EQ(again->isMalformed(), 0);
    EXPECT_EQ(shape(again->begin(), mark), shape(m.begin(), mark));
    std::string python;
    if (pythonTextLeaves(text, mark, python)) {
        EXPECT_EQ(python, textLeaves(m, mark)) << text;
    }
}

// ---------------------------------------------------------------------------
// Stamping one part

TEST(StampText, EveryTransferEncodingKeepsItsEncodingAndDecodesToTextPlusStamp)
{
    StampSetup setup;
    const std::string text = "Caf\xC3\xA9 line one\r\nsecond line\r\n";
    const std::string stamp = "Gepr\xC3\xBC" "ft STAMP-MARK";
    struct Case {
        const char* label;
        const char* encodingHeader;  // "" for none
        const char* body;            // as it stands in the message
        int code;
    };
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
            ASSERT_EQ(decodedText(root), text);
            const auto headers = root->getStandardHeaders();

            ASSERT_EQ(root->addStampToText(stamp, location), 0);
            EXPECT_EQ(root->getEncoding(), c.code);
            EXPECT_EQ(root->getStandardHeaders(), headers);
            std::string want = location == kStampTop ? stamp + "\r\n\r\n" + text : text + "\r\n\r\n" + stamp;
            EXPECT_EQ(decodedText(root), want);
            if (c.code >= kEncodingQuotedPrintable) {
                std::string raw = contentOf(root->getBodyFile());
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
    const std::string topOpen = "\n<table>\n<tr>\n<td>";
    const std::string topClose = "</td>\n</tr>\n</table>\n<br>\n<br>\n";
    const std::string bottomOpen = "<br>\n<br>\n<table>\n<tr>\n<td>";
    const std::string bottomClose = "</td>\n</tr>\n</table>\n";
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
    size_t before = mimetest::sectionFilesLeft();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        {
            auto p = parseText("Subject: t\n" + c.headers + "\n" + c.body);
            ASSERT_TRUE(p->isValid());
            QorMIMENode* root = p->begin();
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
    for (int i = 0; i < 5000; ++i) lines += "<body>" + std::to_string(i) + "</body>\n";
    std::string encoded;
    {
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
            int threshold = memFileThreshold;
            if (c.onDisk) memFileThreshold = 0;
            int r = p->begin()->addStampToText(kMark, location);
            memFileThreshold = threshold;
            ASSERT_EQ(r, 0);
            const std::string text = decodedText(p->begin());
            const size_t at = text.find(kMark);
            ASSERT_NE(at, std::string::npos);
            EXPECT_EQ(at, text.rfind(kMark)) << "more than one stamp";
            if (location == kStampTop) {
                EXPECT_EQ(text.rfind("<body>", at), 0u);
            } else {
                EXPECT_EQ(text.find("</body>", at), text.rfind("</body>"));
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
        EXPECT_EQ(QorMemFile::write(content), static_cast<int>(content.size()));
    }
    int read(unsigned char* buf, int len) override
    {
        return calls++ == 0 ? QorMemFile::read(buf, len < 4 ? len : 4) : -1;
    }
    int readLine(std::string& line, int lineMode) override
    {
        if (calls++ == 0) return QorMemFile::readLine(line, lineMode);
        line.clear();
        return -1;
    }

private:
    int calls = 0;
};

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
        const std::string lines = "<body>\n" + body + "\n" + body + "\n";
        auto p = parseText(std::string("Content-Type: ") + c.type + "; charset=utf-8\nContent-Transfer-Encoding: " +
                           c.encoding + "\n\n" + lines);
        ASSERT_TRUE(p->isValid());
        QorMIMENode* root = p->begin();
        if (c.fault == Case::kReadFails) {
            auto* broken = new BrokenFile("<body>\n" + body + "\n");
            delete root->getBodyFile();
            root->setBodyFile(broken);
        }
        QorFile* oldBody = root->getBodyFile();
        std::string oldText = c.fault == Case::kReadFails ? "" : contentOf(oldBody);

        int threshold = memFileThreshold;
        rlimit oldLimit{};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &oldLimit), 0);
        if (c.fault == Case::kNoTmpDir) setup.admin("tmp_path=" + mimetest::Env::get().tmpDir() + "/missing\n");
        if (c.fault == Case::kFileSizeLimit) {
            // Disk files from the start, each allowed fewer bytes than it needs.
            memFileThreshold = 0;
            signal(SIGXFSZ, SIG_IGN);
            rlimit small = oldLimit;
            small.rlim_cur = 1000;
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        }
        int r = root->addStampToText("S", kStampBottom);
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
    QorLog::setLevel(4);
    for (const char* type : {"text/plain", "text/plain; charset=x-no-such"}) {
        auto p = parseText(std::string("Content-Type: ") + type + "\n\nx\n");
        EXPECT_EQ(p->begin()->addStampToText("S", kStampTop), -1);
    }
    QorLog::setLevel(0);
    QorLog& log = QorLog::getLog(kLogDebug);
    (void)log.flush();
    const std::string debug = zepatest::readFile(log.currentPath());
    auto siteOf = [&debug](const std::string& text) {
        const size_t end = debug.rfind("]" + text);
        const size_t start = end == std::string::npos ? end : debug.rfind('[', end);
        return start == std::string::npos ? std::string() : debug.substr(start, end - start + 1);
    };
    const std::string noCharset = siteOf("Can't find charset information, give up.");
    const std::string noConversion = siteOf("Fail to Convert inline stamp.");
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
    std::string text = decodedText(m.begin());
    return text.substr(0, text.find("\r\n\r\nBody"));
}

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
        QorFilterEvent e = event;
        if (!c.fileName.empty()) e.fileName = c.fileName;
        auto p = parseText(kVariablesMessage);
        ASSERT_EQ(p->addInlineStamp(c.kind, kStampTop, c.withEvent ? &e : nullptr), 0);
        EXPECT_EQ(stampIn(*p.mime), c.want);
        EXPECT_EQ(p->isConverted(), 0);
    }

    setup.stamp(kStampVirusDetected, "at %DATE_TIME%.");
    auto p = parseText(kVariablesMessage);
    ASSERT_EQ(p->addInlineStamp(kStampVirusDetected, kStampTop, &event), 0);
    // "at YYYY/mm/dd HH:MM:SS."
    const std::string got = stampIn(*p.mime);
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
    setup.stamp(kStampFileBlocked, "Removed:\n%FILE_NAME%\nSTAMP-MARK\n");
    QorFilterEvent event;
    event.fileName = "\r\n--b1\r\nContent-Type: text/html\r\n\r\n<p>forged</p>\r\n--b1--\r\n";
    const std::string message = "Subject: t\nContent-Type: multipart/mixed; boundary=\"b1\"\n\n"
                                "--b1\nContent-Type: text/plain; charset=utf-8\n\nBody\n"
                                "--b1\nContent-Type: application/pdf\n\nJVBERi0=\n--b1--\n";
    for (int location : {kStampTop, kStampBottom}) {
        SCOPED_TRACE(location ? "bottom" : "top");
        auto p = parseText(message);
        ASSERT_EQ(p->addInlineStamp(kStampFileBlocked, location, &event), 0);
        EXPECT_EQ(shape(p->begin()), "7(1*,5)");
        const std::string text = decodedText(p->begin()->getChildren()[0].get());
        EXPECT_NE(text.find("Removed:\n  --b1  Content-Type: text/html    <p>forged</p>  --b1--  \nSTAMP-MARK"),
                  std::string::npos)
            << mimetest::shown(text);
        expectReadable(*p.mime);
    }

    // A name that is a closing boundary, alone on its template line.
    event.fileName = "--b1--";
    auto p = parseText(message);
    ASSERT_EQ(p->addInlineStamp(kStampFileBlocked, kStampBottom, &event), 0);
    auto again = parseText(mimetest::written(*p.mime));
    EXPECT_EQ(shape(again->begin()), "7(1*,5)");
    const std::string text = decodedText(again->begin()->getChildren()[0].get());
    EXPECT_NE(text.find("\n --b1--\r\nSTAMP-MARK"), std::string::npos) << mimetest::shown(text);
}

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
    EXPECT_EQ(decodedText(p->begin()).size(), (1u << 20) + 4 + 6);
}

// ---------------------------------------------------------------------------
// Which parts take the stamp

std::string multipart(const std::string& type, const std::vector<std::string>& parts,
                      const std::string& boundary = "b1")
{
    std::string m = "Content-Type: " + type + "; boundary=\"" + boundary + "\"\n\n";
    for (const auto& part : parts) m += "--" + boundary + "\n" + part;
    return m + "--" + boundary + "--\n";
}

const std::string kPlain = "Content-Type: text/plain; charset=utf-8\n\nplain text\n";
const std::string kPlainNoCharset = "Content-Type: text/plain\n\nplain text\n";
const std::string kHtml = "Content-Type: text/html; charset=utf-8\n\n<html><body>hi</body></html>\n";
const std::string kHtmlNoCharset = "Content-Type: text/html\n\n<html><body>hi</body></html>\n";
const std::string kImage = "Content-Type: image/png\nContent-Transfer-Encoding: base64\n\niVBORw0KGgo=\n";
const std::string kPdf = "Content-Type: application/pdf; name=\"a.pdf\"\n"
                         "Content-Disposition: attachment; filename=\"a.pdf\"\n\nJVBERi0=\n";
const std::string kSignature = "Content-Type: application/pgp-signature\n\n-----BEGIN PGP SIGNATURE-----\n"
                               "iQEzBAEBCAAdFiEE\n-----END PGP SIGNATURE-----\n";
const std::string kSigned = "multipart/signed; protocol=\"application/pgp-signature\"; micalg=pgp-sha256";

TEST(InlineStamp, ChoiceOfPartsOverMessageShapes)
{
    StampSetup setup;
    setup.stamp(kStampVirusFree, "Checked: STAMP-MARK");
    struct Case {
        const char* label;
        std::string message;
        std::string want;  // shape after a bottom stamp
    };
    const Case cases[] = {
        {"single text/plain with charset", kPlain, "1*"},
        {"single text/plain without charset", kPlainNoCharset, "7(1,1*)"},
        {"no content type at all", "From: a@example.org\n\nplain text\n", "7(1,1*)"},
        {"single html", kHtml, "1*"},
        {"single html without body tag", "Content-Type: text/html; charset=utf-8\n\n<p>hi</p>\n", "1*"},
        {"single text/calendar", "Content-Type: text/calendar; charset=utf-8\n\nBEGIN:VCALENDAR\n",
         "7(1,1*)"},
        {"single image", kImage, "7(2,1*)"},
        {"single application", kPdf, "7(5,1*)"},
        {"single ms-tnef", "Content-Type: application/ms-tnef\n\neJ8+\n", "7(6,1*)"},
        {"embedded message", "Content-Type: message/rfc822\n\n" + kImage, "7(8,1*)"},
        {"alternative: text parts, image passed over",
         multipart("multipart/alternative", {kPlain, kImage, kHtml}), "7(1*,2,1*)"},
        {"alternative: html without BODY tags is stamped once, not wrapped",
         multipart("multipart/alternative", {kPlain, "Content-Type: text/html; charset=utf-8\n\n<p>hi</p>\n"}),
         "7(1*,1*)"},
        {"alternative: plain and calendar invitation",
         multipart("multipart/alternative",
                   {kPlain, "Content-Type: text/calendar; charset=utf-8; method=REQUEST\n\nBEGIN:VCALENDAR\n"}),
         "7(1*,1)"},
        {"alternative: last part fails, so wrapped as well",
         multipart("multipart/alternative", {kPlain, kHtmlNoCharset}), "7(7(1*,1),1*)"},
        {"alternative: first part fails, later ones not tried",
         multipart("multipart/alternative", {kPlainNoCharset, kHtml}), "7(7(1,1),1*)"},
        {"mixed: body stamped, text attachment and pdf not",
         multipart("multipart/mixed",
                   {kPlain,
                    "Content-Type: text/plain; charset=utf-8\nContent-Disposition: attachment; "
                    "filename=\"notes.txt\"\n\nnotes\n",
                    kPdf}),
         "7(1*,1,5)"},
        {"mixed: plain inline part stamped",
         multipart("multipart/mixed", {"Content-Type: text/plain; charset=utf-8\nContent-Disposition: "
                                       "inline\n\ntext\n",
                                       kPdf}),
         "7(1*,5)"},
        {"mixed: inline part named attachment counts as attachment",
         multipart("multipart/mixed", {"Content-Type: text/plain; charset=utf-8\nContent-Disposition: "
                                       "inline; filename=\"attachment.txt\"\n\ntext\n",
                                       kPdf}),
         "7(7(1,5),1*)"},
        {"mixed: text/csv passed over",
         multipart("multipart/mixed", {kPlain, "Content-Type: text/csv; charset=utf-8\n\na,b\n"}), "7(1*,1)"},
        {"mixed: no text part", multipart("multipart/mixed", {kPdf, kImage}), "7(7(5,2),1*)"},
        {"mixed around alternative",
         multipart("multipart/mixed", {multipart("multipart/alternative", {kPlain, kHtml}, "b2"), kPdf}),
         "7(7(1*,1*),5)"},
        {"mixed: text three levels down is not reached",
         multipart("multipart/mixed",
                   {multipart("multipart/mixed", {multipart("multipart/alternative", {kPlain}, "b3")}, "b2")}),
         "7(7(7(7(1))),1*)"},
        {"mixed: signed part not entered",
         multipart("multipart/mixed", {kPlain, multipart(kSigned, {kPlain, kSignature}, "b2")}), "7(1*,7(1,5))"},
        {"mixed: signed part in other letter case not entered",
         multipart("multipart/mixed", {kPlain, multipart("Multipart/Signed", {kPlain, kSignature}, "b2")}),
         "7(1*,7(1,5))"},
        {"mixed: encrypted part not entered",
         multipart("multipart/mixed",
                   {kPlain, multipart("multipart/encrypted; protocol=\"application/pgp-encrypted\"",
                                      {"Content-Type: application/pgp-encrypted\n\nVersion: 1\n", kPlain}, "b2")}),
         "7(1*,7(5,1))"},
        {"mixed: only a signed part, so wrapped",
         multipart("multipart/mixed", {multipart(kSigned, {kPlain, kSignature}, "b2")}), "7(7(7(1,5)),1*)"},
        {"signed message is wrapped", multipart(kSigned, {kPlain, kSignature}), "7(7(1,5),1*)"},
        {"digest", multipart("multipart/digest", {kPlain}), "7(7(1),1*)"},
        {"related", multipart("multipart/related", {kHtml, kImage}), "7(7(1,2),1*)"},
        {"report", multipart("multipart/report", {kPlain}), "7(7(1),1*)"},
        {"subtype in other letter case", multipart("Multipart/Mixed", {kPlain}), "7(7(1),1*)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto p = parseText("Subject: shapes\n" + c.message);
        ASSERT_TRUE(p->isValid());
        ASSERT_EQ(p->isMalformed(), 0);
        const QorMIMENode* oldRoot = p->begin();
        EXPECT_EQ(p->addInlineStamp(kStampVirusFree, kStampBottom, nullptr), 0);
        EXPECT_EQ(shape(p->begin()), c.want);
        EXPECT_EQ(p->isConverted(), p->begin() != oldRoot ? 1 : 0);
        expectReadable(*p.mime);
    }
}

// The signature covers the signed entity byte for byte: stamping the rest of
// the message must leave it exactly as it was written before.
TEST(InlineStamp, UnstampedPartsAreWrittenAsTheyCame)
{
    StampSetup setup;
    setup.stamp(kStampVirusFree, "Checked: STAMP-MARK");
    const std::string message =
        multipart("multipart/mixed", {kPlain, multipart(kSigned, {kPlain, kSignature}, "b2"), kPdf});
    for (int location : {kStampTop, kStampBottom}) {
        SCOPED_TRACE(location ? "bottom" : "top");
        auto p = parseText(message);
        const std::string before = mimetest::written(*p.mime);
        const size_t from = before.find("--b2");
        const size_t to = before.find("--b2--");
        ASSERT_NE(from, std::string::npos);
        ASSERT_NE(to, std::string::npos);
        const std::string signedEntity = before.substr(from, to - from);
        ASSERT_EQ(p->addInlineStamp(kStampVirusFree, location, nullptr), 0);
        EXPECT_EQ(shape(p->begin()), "7(1*,7(1,5),5)");
        const std::string after = mimetest::written(*p.mime);
        EXPECT_NE(after.find(signedEntity), std::string::npos);
        // Everything but the stamped body goes out as it came: the header
        // block and the first delimiter line, and all from the line end
        // before the second delimiter line on.
        const std::string head = before.substr(0, before.find("plain text"));
        const std::string tail = before.substr(before.find("\r\n--b1\r\n", head.size()));
        EXPECT_EQ(after.compare(0, head.size(), head), 0);
        ASSERT_GE(after.size(), tail.size());
        EXPECT_EQ(after.compare(after.size() - tail.size(), tail.size(), tail), 0);
    }
}

// ---------------------------------------------------------------------------
// The wrap into a new multipart/mixed root

TEST(InlineStamp, WrappedMessageIsValidMIME)
{
    StampSetup setup;
    setup.stamp(kStampVirusFree, "STAMP-MARK\n");
    setup.charset("iso-8859-1");
    const std::string image =
        "Received: from a by b\nFrom: bob@example.org\nSubject: picture\n"
        "Content-Type: image/png\nContent-Transfer-Encoding: base64\n"
        "Content-Disposition: inline; filename=\"p.png\"\nX-Mailer: test\n\niVBORw0KGgo=\n";
    struct Case {
        const char* label;
        std::string message;
        int location;
        std::string wantOrder;  // kinds of the new root's children
        std::string wantVersion;
    };
    const Case cases[] = {
        {"stamp part first", image, kStampTop, "1,2", "1.0"},
        {"stamp part last", image, kStampBottom, "2,1", "1.0"},
        {"mime version kept", "MIME-Version: 1.0 (mailer)\n" + image, kStampBottom, "2,1", "1.0 (mailer)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto p = parseText(c.message);
        QorMIMENode* oldRoot = p->begin();
        const auto oldHeaders = oldRoot->getStandardHeaders();
        ASSERT_EQ(p->addInlineStamp(kStampVirusFree, c.location, nullptr), 0);
        EXPECT_EQ(p->isConverted(), 1);
        QorMIMENode* root = p->begin();
        ASSERT_NE(root, oldRoot);
        EXPECT_EQ(root->getKind(), kNodeMultipart);
        EXPECT_EQ(root->getParent(), nullptr);
        EXPECT_EQ(root->getOwner(), p.mime.get());
        EXPECT_EQ(oldRoot->getStandardHeaders(), oldHeaders);

        std::string value;
        EXPECT_GE(root->getHeader(kHeaderContentType, value, 0), 0);
        EXPECT_EQ(value, "multipart/mixed;\tboundary=\"" + root->getBoundary() + "\"");
        EXPECT_EQ(p->getBoundary().compare(0, 14, "----_NextPart_"), 0);
        EXPECT_LT(root->getHeader(kHeaderContentTransferEncoding, value, 0), 0);
        EXPECT_LT(root->getHeader(kHeaderContentDisposition, value, 0), 0);
        EXPECT_GE(root->getHeader(kHeaderMIMEVersion, value, 0), 0);
        EXPECT_EQ(value, c.wantVersion);
        EXPECT_LT(root->getHeader(kHeaderMIMEVersion, value, 1 + root->getHeader(kHeaderMIMEVersion, value, 0)),
                  0);
        for (int id : {kHeaderReceived, kHeaderFrom, kHeaderSubject}) EXPECT_GE(root->getHeader(id, value, 0), 0);
        EXPECT_EQ(root->getProprietaryHeaders(), oldRoot->getProprietaryHeaders());

        const auto& children = root->getChildren();
        ASSERT_EQ(children.size(), 2u);
        EXPECT_EQ(std::to_string(children[0]->getKind()) + "," + std::to_string(children[1]->getKind()),
                  c.wantOrder);
        EXPECT_EQ(children[0]->getNextSibling(), children[1].get());
        EXPECT_EQ(children[1]->getNextSibling(), nullptr);
        const QorMIMENode* part = children[c.location == kStampTop ? 0 : 1].get();
        EXPECT_EQ(part->getParent(), root);
        EXPECT_EQ(oldRoot->getParent(), root);
        EXPECT_EQ(part->getStandardHeaders(),
                  (std::vector<std::string>{"Content-Type: text/plain;\tcharset=\"iso-8859-1\"",
                                            "Content-Transfer-Encoding: quoted-printable"}));
        EXPECT_EQ(part->getEncoding(), kEncodingQuotedPrintable);
        EXPECT_EQ(decodedText(part), c.location == kStampTop ? "STAMP-MARK\n\r\n\r\n" : "\r\n\r\nSTAMP-MARK\n");

        std::vector<const QorMIMENode*> seen;
        for (QorMIME::iterator it = p->begin(); it != p->end(); ++it) seen.push_back(it);
        EXPECT_EQ(seen.size(), 3u);
        expectReadable(*p.mime);
    }
}

TEST(InlineStamp, AtMostOneConversionPerMessage)
{
    StampSetup setup;
    setup.stamp(kStampVirusFree, "FIRST-MARK");
    setup.stamp(kStampDisclaimer, "SECOND-MARK");
    struct Case {
        const char* label;
        int location;
        std::string wantShape;  // after both stamps, marked for the second
    };
    const Case cases[] = {
        // The old root fails first and stops the loop: the stamp part takes it.
        {"stamp part behind", kStampBottom, "7(1,1*)"},
        // The stamp part takes it in the loop; the failing old root must not
        // lead to a second copy nor a second level.
        {"stamp part in front", kStampTop, "7(1*,1)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto p = parseText(kPlainNoCharset);
        ASSERT_EQ(p->addInlineStamp(kStampVirusFree, c.location, nullptr), 0);
        ASSERT_EQ(p->addInlineStamp(kStampDisclaimer, c.location, nullptr), 0);
        EXPECT_EQ(shape(p->begin(), "SECOND-MARK"), c.wantShape);
        EXPECT_EQ(shape(p->begin(), "FIRST-MARK"), c.wantShape);
        const QorMIMENode* part = p->begin()->getChildren()[c.location == kStampTop ? 0 : 1].get();
        std::string text = decodedText(part);
        EXPECT_EQ(text.find("SECOND-MARK"), text.rfind("SECOND-MARK")) << "stamped twice";
        expectReadable(*p.mime, "SECOND-MARK");
    }

    // A stamp part that cannot be made leaves the message unwrapped, every time.
    setup.charset("x-no-such-charset");
    auto p = parseText(kImage);
    const std::string before = mimetest::written(*p.mime);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(p->addInlineStamp(kStampVirusFree, kStampBottom, nullptr), -1);
        EXPECT_EQ(p->isConverted(), 0);
        EXPECT_EQ(mimetest::written(*p.mime), before);
    }

    // A removed stamp part is not brought back by a second level.
    setup.charset("utf-8");
    auto q = parseText(kImage);
    ASSERT_EQ(q->addInlineStamp(kStampVirusFree, kStampBottom, nullptr), 0);
    (void)q->removeNode(q->begin()->getChildren().back().get());
    EXPECT_EQ(q->addInlineStamp(kStampDisclaimer, kStampBottom, nullptr), -1);
    EXPECT_EQ(shape(q->begin()), "7(2)");
}

}  // namespace

namespace {

// Kills the calling process at its first attempt to create, change or remove
// a file: an open for writing, creat, unlink, rename, link, mkdir, truncate.
// Opens for reading (the stamp file) stay allowed. False where no such
// filter can be set up.
bool forbidFileChanges()
{
#if defined(__x86_64__)
    std::vector<sock_filter> prog;
    prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0));
    prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    std::vector<size_t> toFlags, toKill;
    const std::pair<long, int> opens[] = {{SYS_open, 1}, {SYS_openat, 2}};
    for (const auto& open : opens) {
        prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(open.first), 0, 2));
        prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                                static_cast<unsigned>(offsetof(seccomp_data, args) + 8 * open.second)));
        toFlags.push_back(prog.size());
        prog.push_back(BPF_STMT(BPF_JMP | BPF_JA, 0));
    }
    const long changes[] = {SYS_creat,  SYS_unlink,  SYS_unlinkat,  SYS_rename, SYS_renameat,
                            SYS_renameat2, SYS_link, SYS_linkat,  SYS_symlink, SYS_symlinkat,
                            SYS_mkdir,  SYS_mkdirat, SYS_rmdir,  SYS_truncate};
    for (long nr : changes) {
        toKill.push_back(prog.size());
        prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 0));
    }
    prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    const size_t flags = prog.size();
    prog.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_WRONLY | O_RDWR | O_CREAT, 0, 1));
    const size_t kill = prog.size();
    prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
    prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    for (size_t j : toFlags) prog[j].k = static_cast<unsigned>(flags - j - 1);
    for (size_t j : toKill) prog[j].jt = static_cast<unsigned char>(kill - j - 1);
    sock_fprog fprog{static_cast<unsigned short>(prog.size()), prog.data()};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) == 0;
#else
    return false;
#endif
}

// Parse, decode every encoded part, stamp and write back, as the daemon
// does with a message; 0 when every step worked and the stamp came out.
int wholeRoad(const std::string& text)
{
    QorMemFile source("", O_RDONLY, 0600, static_cast<int>(text.size()),
                      reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())));
    QorMIME m(&source, 0);
    if (!m.isValid() || m.isMalformed()) return 2;
    for (QorMIME::iterator it = m.begin(); it != m.end(); ++it) {
        QorFile* body = it->getBodyFile();
        if (!body) continue;
        std::unique_ptr<QorTempFile> decoded = makeWorkFile("ZEPA-DECODED-BODY", "", 4096);
        std::unique_ptr<QorCodec> codec = makeDecoder(it->getEncoding(), decoded.get());
        if (!codec) continue;
        if (body->reopen(O_RDONLY, 4096) != 0 || codec->updateFromFile(body) <= 0) return 3;
        if (mimetest::contentOf(decoded.get()).find("attached text") == std::string::npos) return 4;
    }
    if (m.addInlineStamp(kStampDisclaimer, kStampBottom, nullptr) != 0) return 5;
    std::unique_ptr<QorTempFile> out = makeWorkFile("ZEPA-BODY-OUT", "", 4096);
    if (m.write(out.get()) <= 0 || out->flush() != 0) return 6;
    if (mimetest::contentOf(out.get()).find(kMark) == std::string::npos) return 7;
    return 0;
}

}  // namespace

// A message under the threshold goes the whole road without the file system:
// with [admin] tmp_path missing, in a child killed at the first attempt to
// make or remove a file. Everything on disk, the same child dies.
TEST(WorkingFiles, MessageUnderTheThresholdNeedsNoFileSystem)
{
    StampSetup setup;
    setup.stamp(kStampDisclaimer, std::string(kMark) + "\n");
    setup.admin("tmp_path=" + mimetest::Env::get().tmpDir() + "/missing\n");
    const std::string text =
        "From: a@example.org\nSubject: s\nContent-Type: multipart/mixed; boundary=b\n\n"
        "--b\nContent-Type: text/plain; charset=utf-8\n\nhello\n"
        "--b\nContent-Type: application/octet-stream; name=a.txt\nContent-Transfer-Encoding: base64\n\n" +
        std::string("YXR0YWNoZWQgdGV4dA==\n") +
        "--b\nContent-Type: message/rfc822\n\nSubject: inner\nContent-Transfer-Encoding: quoted-printable\n\n"
        "attached=20text\n--b--\n";
    ASSERT_EQ(wholeRoad(text), 0);
    struct Case {
        const char* label;
        int threshold;
        bool wantKilled;
    };
    const Case cases[] = {{"under the threshold", 1 << 20, false}, {"everything on disk", 0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.wantKilled) setup.admin("");
        pid_t child = fork();
        if (child == 0) {
            memFileThreshold = c.threshold;
            QorLog::setLevel(0);
            if (!forbidFileChanges()) _exit(100);
            _exit(wholeRoad(text));
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 100) GTEST_SKIP() << "no seccomp filter here";
        if (c.wantKilled) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS) << status;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
    }
}

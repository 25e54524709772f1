// Message writer: exact bytes of parsed messages written back, the header and
// body halves, failing outputs and sections, and the boundary generator.
#include <regex>
#include <set>

#include "MimeTestUtil.h"

namespace {

using mimetest::Output;
using mimetest::parseText;
using mimetest::written;

TEST(MIMEWriter, ExactBytes)
{
    struct Case {
        const char* label;
        std::string input;
        std::string want;
    };
    const std::string mixed = "Content-Type: multipart/mixed; boundary=b\n";
    const Case cases[] = {
        {"single part", "Subject: s\nX-Mailer: m\n\nbody\n", "Subject: s\r\nX-Mailer: m\r\n\r\nbody\r\n"},
        {"proprietary headers after standard ones", "X-A: 1\nSubject: s\nX-B: 2\n\nb\n",
         "Subject: s\r\nX-A: 1\r\nX-B: 2\r\n\r\nb\r\n"},
        {"folds come back as CR LF TAB", "Subject: a\n b\n\tc\n\nx\n", "Subject: a\r\n\tb\r\n\tc\r\n\r\nx\r\n"},
        {"a TAB inside a line becomes a fold", "X-T: a\tb\tc\n\nx\n", "X-T: a\r\n\tb\r\n\tc\r\n\r\nx\r\n"},
        {"last line without terminator", "Subject: s\n\nx", "Subject: s\r\n\r\nx\r\n"},
        {"no body", "Subject: s\n\n", "Subject: s\r\n\r\n"},
        {"multipart with preamble and epilogue",
         mixed + "\npre\n--b\n\nx\n--b\nContent-Type: text/html\n\ny\n--b--\nepi\n",
         "Content-Type: multipart/mixed; boundary=b\r\n\r\npre\r\n\r\n--b\r\n\r\nx\r\n\r\n--b\r\n"
         "Content-Type: text/html\r\n\r\ny\r\n\r\n\r\n--b--\r\nepi\r\n"},
        {"multipart without preamble", mixed + "\n--b\n\nx\n--b--\n",
         "Content-Type: multipart/mixed; boundary=b\r\n\r\n\r\n--b\r\n\r\nx\r\n\r\n\r\n--b--\r\n"},
        {"multipart without parts", mixed + "Subject: a\nSubject: b\n\n",
         "Content-Type: multipart/mixed; boundary=b\r\nSubject: a\r\n\r\n\r\n\r\n--b--\r\n"},
        {"embedded message", "Content-Type: message/rfc822\n\nX-Y: z\nSubject: in\n\nhi\n",
         "Content-Type: message/rfc822\r\n\r\nSubject: in\r\nX-Y: z\r\n\r\nhi\r\n"},
        {"embedded message in a part",
         mixed + "\n--b\nContent-Type: message/rfc822\n\nSubject: in\n\nhi\n--b--\n",
         "Content-Type: multipart/mixed; boundary=b\r\n\r\n\r\n--b\r\nContent-Type: message/rfc822\r\n"
         "\r\nSubject: in\r\n\r\nhi\r\n\r\n\r\n--b--\r\n"},
        // An empty line there would end the part's header block and turn its
        // other headers into body text.
        {"part header line that starts with a TAB", mixed + "\n--b\n\tX-Odd: 1\nX-B: 2\n\nx\n--b--\n",
         "Content-Type: multipart/mixed; boundary=b\r\n\r\n\r\n--b\r\n\tX-Odd: 1\r\nX-B: 2\r\n\r\n"
         "x\r\n\r\n\r\n--b--\r\n"},
        // Written behind the Content-Type, the blank-led line would extend
        // it and give the part another boundary.
        {"blank-led first line stays ahead of the standard headers",
         mixed + "\n--b\n\t; boundary=y\nContent-Type: multipart/mixed; boundary=x\n\n"
                 "--x\n\nhi\n--x--\n--b--\n",
         "Content-Type: multipart/mixed; boundary=b\r\n\r\n\r\n--b\r\n\t; boundary=y\r\n"
         "Content-Type: multipart/mixed; boundary=x\r\n\r\n\r\n--x\r\n\r\nhi\r\n\r\n\r\n--x--\r\n"
         "\r\n\r\n--b--\r\n"},
        {"NUL inside a proprietary line is kept", std::string("X-N: a\0b\n\nx\n", 12),
         std::string("X-N: a\0b\r\n\r\nx\r\n", 15)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto p = parseText(c.input);
        ASSERT_TRUE(p->isValid());
        int r = 0;
        EXPECT_EQ(written(*p.mime, &r), c.want);
        EXPECT_EQ(r, static_cast<int>(c.want.size()));
        // Every copy reopens its section: a second write gives the same bytes.
        EXPECT_EQ(written(*p.mime), c.want);

        Output head, body;
        int h = p->writeHeaders(&head.file);
        int b = p->writeBody(&body.file);
        EXPECT_EQ(h, static_cast<int>(head.text().size()));
        EXPECT_EQ(b, static_cast<int>(body.text().size()));
        EXPECT_EQ(head.text() + "\r\n" + body.text(), c.want);
    }
}

// A line break in a header line set by code (the parser marks a header block
// holding one malformed) must never end the line when it is written, let
// alone the header block: the rest would be read back as body.
TEST(MIMEWriter, LineBreaksInsideAHeaderNeverEndIt)
{
    struct Case {
        const char* label;
        std::string value;
        bool viaSetHeader;  // else addHeaderLine
        std::string want;   // the header line as written
    };
    const Case cases[] = {
        {"CR TAB", "a\r\tb", true, "Subject: a \r\n\tb\r\n"},
        {"CR LF then an empty line", "a\r\n\r\nb", true, "Subject: a    b\r\n"},
        {"lone LF", "a\nContent-Type: text/html", true, "Subject: a Content-Type: text/html\r\n"},
        {"added line with CR LF", "a\r\n\r\nb", false, "Subject: a    b\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto p = parseText("X-A: 1\n\nbody\n");
        ASSERT_TRUE(p->isValid());
        if (c.viaSetHeader) {
            ASSERT_EQ(p->begin()->setHeader(kHeaderSubject, c.value), 0);
        } else {
            ASSERT_EQ(p->begin()->addHeaderLine("Subject: " + c.value), 0);
        }
        const std::string out = written(*p.mime);
        EXPECT_EQ(out, c.want + "X-A: 1\r\n\r\nbody\r\n");
        auto again = parseText(out);
        ASSERT_TRUE(again->isValid());
        EXPECT_EQ(again->isMalformed(), 0);
        EXPECT_EQ(again->begin()->getStandardHeaders().size(), 1u);
        EXPECT_EQ(again->begin()->getProprietaryHeaders(), std::vector<std::string>{"X-A: 1"});
        EXPECT_EQ(mimetest::describe(*again.mime), "1B{body|}");
    }
}

TEST(MIMEWriter, EmptyTree)
{
    QorMIME m(nullptr, 0);
    (void)m.removeNode(m.begin());
    Output out;
    EXPECT_EQ(m.write(&out.file), 0);
    EXPECT_EQ(m.writeHeaders(&out.file), 0);
    EXPECT_EQ(m.writeBody(&out.file), 0);
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(m.getBoundary(), "");
}

// A section file whose reopen or read fails.
class BrokenSection : public QorFile {
public:
    BrokenSection(bool failReopen, int reads) : reopenFails(failReopen), goodReads(reads)
    {
        valid = 1;
    }
    int read(unsigned char* buf, int len) override
    {
        if (goodReads-- <= 0) return -1;
        buf[0] = 'x';
        return len > 0 ? 1 : 0;
    }
    int readLine(std::string&, int) override { return -1; }
    int write(const unsigned char*, int) override { return -1; }
    int writeLine(const std::string&, int) override { return -1; }
    int reopen(int, int) override { return reopenFails ? -1 : 0; }
    int close() override { return 0; }
    int size() override { return 0; }
    int flush() override { return 0; }
    int toDisk() override { return 0; }

private:
    bool reopenFails;
    int goodReads;
};

TEST(MIMEWriter, FailuresGiveMinusOne)
{
    struct Case {
        const char* label;
        bool reopenFails;
        int goodReads;
    };
    const Case cases[] = {
        {"section cannot be reopened", true, 0},
        {"read error at once", false, 0},
        {"read error after some bytes", false, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto p = parseText("Content-Type: multipart/mixed; boundary=b\n\n--b\n\nx\n--b\n\ny\n--b--\n");
        ASSERT_TRUE(p->isValid());
        QorMIMENode* first = p->begin()->getChildren()[0].get();
        delete first->getBodyFile();
        first->setBodyFile(new BrokenSection(c.reopenFails, c.goodReads));
        Output out;
        EXPECT_EQ(p->write(&out.file), -1);
        EXPECT_EQ(p->writeBody(&out.file), -1);
        EXPECT_EQ(first->writeNode(&out.file), -1);
    }

    // An output that cannot take the bytes.
    auto p = parseText("Subject: s\n\n" + std::string(100000, 'a') + "\n");
    QorDskFile full("/dev/full", O_WRONLY, 0600, 4096);
    ASSERT_TRUE(full.isValid());
    EXPECT_EQ(p->write(&full), -1);
    EXPECT_EQ(p->write(nullptr), -1);
}

TEST(MIMEWriter, NewBoundary)
{
    const std::regex format("----_NextPart_[0-9A-F]{1,8}_[0-9A-F]{1,8}\\.[0-9A-F]{1,8}");
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        std::string b = "old";
        QorMIME::newBoundary(b);
        EXPECT_TRUE(std::regex_match(b, format)) << b;
        EXPECT_GE(b.size(), 19u);
        EXPECT_LE(b.size(), 40u);
        seen.insert(b);
    }
    // Drawn from the kernel, not the clock: no two alike within one second.
    EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace

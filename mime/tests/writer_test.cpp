// Message writer: exact bytes of parsed messages written back, the header and
// body halves, failing outputs and sections, and the boundary generator.
#include <functional>
#include <regex>
#include <set>

#include "MimeTestUtil.h"

namespace {

using mimetest::Output;
using mimetest::parseText;
using mimetest::written;

// Nothing changed: every byte goes back as it came, whatever its line ends,
// folds, header order, padding or line ends before delimiters.
TEST(MIMEWriter, UnchangedGoesBackAsItCame)
{
    const std::string mixed = "Content-Type: multipart/mixed; boundary=b\r\n";
    const std::string inputs[] = {
        "Subject: s\nX-Mailer: m\n\nbody\n",
        "X-A: 1\r\nSubject: s\r\nX-B: 2\r\n\r\nb\r\n",
        "Subject: a\r\n b\r\n\tc\r\n\r\nx\r\n",
        "X-T: a\tb\tc\r\n\r\nx",
        "Subject: s\r\n\r\n",
        "Subject: s\r\n",
        "Subject: s\r\nno field\r\n\r\nbody",
        mixed + "\r\npre\r\n--b  \r\n\r\nx\n\n--b\t\r\nContent-Type: text/html\r\n\r\ny\r\n--b--\r\nepi\r\n",
        mixed + "\r\n--b\r\n--b\r\n\r\nx\r\n--b--",
        mixed + "\r\n--b\r\n\tX-Odd: 1\r\nX-B: 2\r\n\r\nx\r\n--b--\r\n",
        "Content-Type: message/rfc822\r\n\r\nX-Y: z\r\nSubject: in\r\n\r\nhi\r\n",
        mixed + "\r\n--b\r\nContent-Type: message/rfc822\r\n\r\nSubject: in\r\n\r\nhi\r\n--b--\r\n",
        mixed + "\r\n--b\r\nContent-Type: multipart/alternative; boundary=i\r\n\r\n--i\r\n\r\nx\r\n--i--\r\n--b--\r\n",
        std::string("X-N: a\0b\r\n\r\nx\r\n", 15),
        // Folds after either line end, by either blank; TABs inside lines in runs past one code.
        "X-A: a\r\n\tb\n c\r\n \t\td\nSubject: \t\r\n\r\nx",
        "X-T: " + std::string(300, '\t') + "z\r\n \t" + std::string(128, '\t') + "\r\n\r\n",
        "Subject: s\n x",
    };
    for (const std::string& input : inputs) {
        SCOPED_TRACE(mimetest::shown(input));
        auto p = parseText(input);
        ASSERT_TRUE(p->isValid());
        int r = 0;
        EXPECT_EQ(written(*p.mime, &r), input);
        EXPECT_EQ(r, static_cast<int>(input.size()));
        // Every copy reopens its section: a second write gives the same bytes.
        EXPECT_EQ(written(*p.mime), input);
        EXPECT_EQ(p->isMalformed(), 0);

        // The halves the daemon sends: the header block, and after its empty line the body.
        Output head, body;
        int h = p->writeHeaders(&head.file);
        int b = p->writeBody(&body.file);
        EXPECT_EQ(h, static_cast<int>(head.text().size()));
        EXPECT_EQ(b, static_cast<int>(body.text().size()));
        EXPECT_EQ(input.compare(0, head.text().size(), head.text()), 0);
        EXPECT_EQ(input.compare(input.size() - body.text().size(), std::string::npos, body.text()), 0);
        EXPECT_LE(input.size() - head.text().size() - body.text().size(), 2u);
    }
}

// A header block the scan changed is laid out anew: standard headers first,
// every TAB a fold, CR LF line ends; the other blocks stay as they came.
TEST(MIMEWriter, ChangedHeadersAreLaidOut)
{
    struct Case {
        const char* label;
        std::string input;
        std::string want;
    };
    const Case cases[] = {
        {"proprietary headers after standard ones", "X-A: 1\nSubject: s\nX-B: 2\n\nb\n",
         "Subject: s\r\nComments: c\r\nX-A: 1\r\nX-B: 2\r\n\r\nb\n"},
        {"folds come back as CR LF TAB", "Subject: a\n b\n\tc\n\nx\n", "Subject: a\r\n\tb\r\n\tc\r\nComments: c\r\n\r\nx\n"},
        {"a TAB inside a line becomes a fold", "X-T: a\tb\n\nx\n", "Comments: c\r\nX-T: a\r\n\tb\r\n\r\nx\n"},
        {"the body begins where it began", "Subject: s\nno field\n", "Subject: s\r\nComments: c\r\n\r\nno field\n"},
        // Written behind the Content-Type, the blank-led line would extend
        // it and give the part another boundary.
        {"blank-led first line stays ahead of the standard headers", "\t; boundary=y\nContent-Type: text/plain\n\nhi\n",
         "\t; boundary=y\r\nContent-Type: text/plain\r\nComments: c\r\n\r\nhi\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto p = parseText(c.input);
        ASSERT_TRUE(p->isValid());
        ASSERT_EQ(p->begin()->setHeader(kHeaderComments, "c"), 0);
        EXPECT_TRUE(p->begin()->headersChanged());
        EXPECT_EQ(written(*p.mime), c.want);
    }
}

// What the scan changes in a multipart is laid out, and the line end before
// the next delimiter is written for it; the parts around it stay as they came.
TEST(MIMEWriter, ChangedPartsKeepTheirNeighbours)
{
    const std::string input = "Content-Type: multipart/mixed; boundary=b\r\n\r\npre\r\n--b \r\nX-A: 1\r\n\r\nfirst\n\n"
                              "--b\r\nContent-Transfer-Encoding: base64\r\n\r\nT0s=\r\n--b\r\n\r\nlast\r\n--b--  \r\nepi\r\n";
    auto replaceBody = [](QorMIMENode* n, const std::string& text) {
        auto f = std::make_unique<QorMemFile>("", O_WRONLY, 0600, 64, nullptr);
        EXPECT_EQ(f->write(text), static_cast<int>(text.size()));
        delete n->getBodyFile();
        n->setBodyFile(f.release());
    };
    struct Case {
        const char* label;
        std::function<void(QorMIME&)> edit;
        std::string want;
    };
    const Case cases[] = {
        {"a body replaced: a line end before the next delimiter",
         [&](QorMIME& m) { replaceBody(m.begin()->getChildren()[1].get(), "Q0xFQU4="); },
         "Content-Type: multipart/mixed; boundary=b\r\n\r\npre\r\n--b \r\nX-A: 1\r\n\r\nfirst\n\n"
         "--b\r\nContent-Transfer-Encoding: base64\r\n\r\nQ0xFQU4=\r\n--b\r\n\r\nlast\r\n--b--  \r\nepi\r\n"},
        {"the last body replaced",
         [&](QorMIME& m) { replaceBody(m.begin()->getChildren()[2].get(), "new"); },
         "Content-Type: multipart/mixed; boundary=b\r\n\r\npre\r\n--b \r\nX-A: 1\r\n\r\nfirst\n\n"
         "--b\r\nContent-Transfer-Encoding: base64\r\n\r\nT0s=\r\n--b\r\n\r\nnew\r\n--b--  \r\nepi\r\n"},
        {"a part removed", [](QorMIME& m) { (void)m.removeNode(m.begin()->getChildren()[1].get()); },
         "Content-Type: multipart/mixed; boundary=b\r\n\r\npre\r\n--b \r\nX-A: 1\r\n\r\nfirst\n\n"
         "--b\r\n\r\nlast\r\n--b--  \r\nepi\r\n"},
        {"every part removed",
         [](QorMIME& m) {
             while (!m.begin()->getChildren().empty()) (void)m.removeNode(m.begin()->getChildren()[0].get());
         },
         "Content-Type: multipart/mixed; boundary=b\r\n\r\npre\r\n--b\r\n\r\n\r\n--b--  \r\nepi\r\n"},
        {"a part put in",
         [](QorMIME& m) {
             auto* n = new QorMIMENode();
             (void)n->setHeader(kHeaderContentType, "text/plain");
             (void)m.insertNode(m.begin()->getChildren()[2].get(), n);
         },
         "Content-Type: multipart/mixed; boundary=b\r\n\r\npre\r\n--b \r\nX-A: 1\r\n\r\nfirst\n\n"
         "--b\r\nContent-Transfer-Encoding: base64\r\n\r\nT0s=\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
         "--b\r\n\r\nlast\r\n--b--  \r\nepi\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto p = parseText(input);
        ASSERT_TRUE(p->isValid());
        ASSERT_EQ(written(*p.mime), input);
        c.edit(*p.mime);
        EXPECT_TRUE(p->isEdited());
        const std::string out = written(*p.mime);
        EXPECT_EQ(out, c.want);
        auto again = parseText(out);
        EXPECT_EQ(again->isMalformed(), 0);
    }
}

// An embedded message sent in a transfer encoding goes back as it came while
// nothing in it changed, encoded anew once something did.
TEST(MIMEWriter, EncodedMessageEncodedAnewOnlyWhenChanged)
{
    const std::string inner = "Subject: in\r\n\r\nhello\r\n";
    const std::string encoded = "U3ViamVjdDogaW4NCg0KaGVsbG8NCg==";  // inner, one line
    const std::string input = "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: message/rfc822\r\n"
                              "Content-Transfer-Encoding: base64\r\n\r\n" + encoded + "\r\n--b--\r\n";
    auto p = parseText(input);
    ASSERT_TRUE(p->isValid());
    EXPECT_EQ(written(*p.mime), input);
    QorMIME* nested = p->begin()->getChildren()[0]->getNestedMessage();
    ASSERT_NE(nested, nullptr);
    (void)nested->begin()->setHeader(kHeaderSubject, "changed");
    const std::string out = written(*p.mime);
    EXPECT_EQ(out.find(encoded), std::string::npos);
    auto again = parseText(out);
    ASSERT_TRUE(again->isValid());
    EXPECT_EQ(again->isMalformed(), 0);
    QorMIME* reread = again->begin()->getChildren()[0]->getNestedMessage();
    ASSERT_NE(reread, nullptr);
    std::string subject;
    EXPECT_GE(reread->begin()->getHeader(kHeaderSubject, subject, 0), 0);
    EXPECT_EQ(subject, "changed");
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
        EXPECT_EQ(out, c.want + "X-A: 1\r\n\r\nbody\n");
        auto again = parseText(out);
        ASSERT_TRUE(again->isValid());
        EXPECT_EQ(again->isMalformed(), 0);
        EXPECT_EQ(again->begin()->getStandardHeaders().size(), 1u);
        EXPECT_EQ(again->begin()->getProprietaryHeaders(), std::vector<std::string>{"X-A: 1"});
        EXPECT_EQ(mimetest::describe(*again.mime), "1B{body\\n}");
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

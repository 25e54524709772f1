// Node header operations: reading, removing and setting by id, copies, and
// the attachment file name with its consistency check.
#include <functional>

#include "MimeTestUtil.h"

namespace {

using mimetest::Env;

// Exercises the header operations of QorMIMENode with tables of cases, mostly on nodes built
// straight from header lines, without the parser. nodeWith makes such a node and reports any line
// the node refuses. The file name tests use the first node of a QorMIME instead, because a
// conflict between names shows in the message's malformed flag. They also set the shared test
// configuration through Env, and each puts it back at its end so that later tests do not inherit
// the key.
std::unique_ptr<QorMIMENode> nodeWith(const std::vector<std::string>& lines)
{
    auto n = std::make_unique<QorMIMENode>();
    for (const auto& l : lines) EXPECT_EQ(n->addHeaderLine(l), 0) << l;
    return n;
}

TEST(MIMEHeaders, GetHeader)
{
    struct Case {
        const char* label;
        std::vector<std::string> lines;
        int id;
        // An index into all standard header lines, not a count of matches, and the line at that
        // index is itself searched. With Received at 0 and 2, start 1 finds index 2 and start 3
        // finds nothing.
        int start;
        // The index of the line found, or -1 when nothing matches or when the id or start is out
        // of range.
        int wantIndex;
        std::string wantValue;
    };
    // Names match without regard to case and with blanks before the colon. In the value only
    // leading spaces go: a leading tab stays, since the node keeps folds as tabs, and trailing
    // blanks stay too.
    const Case cases[] = {
        {"lower-case name", {"content-type: text/plain"}, kHeaderContentType, 0, 0, "text/plain"},
        {"space before colon", {"X-A: 1", "Subject : hi"}, kHeaderSubject, 0, 0, "hi"},
        {"tab before colon", {"Subject\t: hi"}, kHeaderSubject, 0, 0, "hi"},
        {"no colon: whole line is the name", {"Subject"}, kHeaderSubject, 0, 0, ""},
        {"leading tab kept, trailing blanks kept", {"Subject:\tx  "}, kHeaderSubject, 0, 0, "\tx  "},
        {"leading spaces removed", {"Subject:   x"}, kHeaderSubject, 0, 0, "x"},
        {"folds stay as tabs", {"Subject: a\tb"}, kHeaderSubject, 0, 0, "a\tb"},
        {"first Received", {"Received: one", "Date: d", "Received: two"}, kHeaderReceived, 0, 0, "one"},
        {"next Received", {"Received: one", "Date: d", "Received: two"}, kHeaderReceived, 1, 2, "two"},
        {"no more Received", {"Received: one", "Date: d", "Received: two"}, kHeaderReceived, 3, -1, ""},
        {"start beyond the set", {"Subject: s"}, kHeaderSubject, 5, -1, ""},
        {"negative start", {"Subject: s"}, kHeaderSubject, -1, -1, ""},
        {"absent", {"Subject: s"}, kHeaderContentType, 0, -1, ""},
        {"id 0 has no name", {"Subject: s"}, kHeaderNone, 0, -1, ""},
        {"id 29 has no name", {"Subject: s"}, 29, 0, -1, ""},
        {"proprietary lines are not searched", {"X-Subject: s"}, kHeaderSubject, 0, -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto n = nodeWith(c.lines);
        // Filled beforehand so that the rows expecting an empty value prove that getHeader clears
        // it on a miss, and does not merely leave it alone.
        std::string value = "stale";
        EXPECT_EQ(n->getHeader(c.id, value, c.start), c.wantIndex);
        EXPECT_EQ(value, c.wantValue);
    }
}

// Each line break with the blank after it becomes one tab, whether the continuation began with a
// space or a tab: "a", " b" and "\tc" are read as a, b and c with single tabs between.
TEST(MIMEHeaders, FoldedHeaderFromTheParser)
{
    auto p = mimetest::parseText("Subject: a\n b\n\tc\nFrom: f\n\nbody\n");
    ASSERT_TRUE(p->isValid());
    std::string value;
    EXPECT_EQ(p->begin()->getHeader(kHeaderSubject, value, 0), 0);
    EXPECT_EQ(value, "a\tb\tc");
}

TEST(MIMEHeaders, RemoveHeader)
{
    struct Case {
        const char* label;
        int id;
        int start;
        // On success this is the index of the removed line plus one, so it is never 0: removing
        // the Received at index 0 gives 1, removing the one at index 2 gives 3. A miss gives -1.
        int want;
        std::vector<std::string> wantLines;
    };
    const std::vector<std::string> lines = {"Received: a", "Subject: s", "Received: b"};
    const Case cases[] = {
        {"absent", kHeaderContentDisposition, 0, -1, lines},
        {"first match only", kHeaderReceived, 0, 1, {"Subject: s", "Received: b"}},
        {"from a start index", kHeaderReceived, 1, 3, {"Received: a", "Subject: s"}},
        {"id without name", 0, 0, -1, lines},
        {"negative start", kHeaderSubject, -2, -1, lines},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh node for each case, as a removal shifts the lines behind it and would change the
        // indexes the next case relies on.
        auto n = nodeWith(lines);
        EXPECT_EQ(n->removeHeader(c.id, c.start), c.want);
        // Compared for the refused cases too, so that a -1 also means nothing was removed.
        EXPECT_EQ(n->getStandardHeaders(), c.wantLines);
    }
}

TEST(MIMEHeaders, SetHeader)
{
    struct Case {
        const char* label;
        std::vector<std::string> lines;
        // Applied in order to the same node, which lets a case show whether a second call replaces
        // the first line or adds another.
        std::vector<std::pair<int, std::string>> sets;
        int wantLast;
        std::vector<std::string> wantLines;
    };
    // A header that may occur once keeps its place when replaced, and its name is written in the
    // standard spelling: content-type at index 0 becomes Content-Type at index 0. Received is
    // added at the end each time. The value follows the colon and one space untouched, so two
    // leading spaces in it make three in the line.
    const Case cases[] = {
        {"once header replaced in place",
         {"content-type: text/plain", "Subject: s"},
         {{kHeaderContentType, "multipart/mixed;\tboundary=\"b\""}},
         0,
         {"Content-Type: multipart/mixed;\tboundary=\"b\"", "Subject: s"}},
        {"once header appended", {"Subject: s"}, {{kHeaderContentType, "text/html"}}, 0,
         {"Subject: s", "Content-Type: text/html"}},
        {"value taken as it is", {}, {{kHeaderSubject, "  x  "}}, 0, {"Subject:   x  "}},
        {"repeatable headers accumulate",
         {"Received: old"},
         {{kHeaderReceived, "one"}, {kHeaderReceived, "two"}},
         0,
         {"Received: old", "Received: one", "Received: two"}},
        {"id 0 refused", {"Subject: s"}, {{kHeaderNone, "x"}}, -1, {"Subject: s"}},
        {"id 29 refused", {"Subject: s"}, {{29, "x"}}, -1, {"Subject: s"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto n = nodeWith(c.lines);
        int last = 0;
        for (const auto& s : c.sets) last = n->setHeader(s.first, s.second);
        // Only the last result is compared; the lines below show what the earlier calls did.
        EXPECT_EQ(last, c.wantLast);
        EXPECT_EQ(n->getStandardHeaders(), c.wantLines);
    }
}

// Lines starting with X- are kept in a set of their own, apart from the standard ones, and each
// set keeps its own order.
TEST(MIMEHeaders, CopyHeaders)
{
    auto from = nodeWith({"Subject: s", "X-A: 1", "Received: r", "X-B: 2"});
    auto to = nodeWith({"Subject: mine", "X-Z: 0"});
    from->copyHeaders(to.get());
    // Copying appends and does not replace: the target's own Subject stays in front and a second
    // one follows it.
    EXPECT_EQ(to->getStandardHeaders(),
              (std::vector<std::string>{"Subject: mine", "Subject: s", "Received: r"}));
    EXPECT_EQ(to->getProprietaryHeaders(), (std::vector<std::string>{"X-Z: 0", "X-A: 1", "X-B: 2"}));

    auto standard = nodeWith({});
    from->copyStandardHeaders(standard.get());
    // The two partial copies must each fill one set and leave the other empty.
    EXPECT_EQ(standard->getStandardHeaders().size(), 2u);
    EXPECT_TRUE(standard->getProprietaryHeaders().empty());
    auto proprietary = nodeWith({});
    from->copyProprietaryHeaders(proprietary.get());
    EXPECT_TRUE(proprietary->getStandardHeaders().empty());
    EXPECT_EQ(proprietary->getProprietaryHeaders().size(), 2u);
}

TEST(MIMEHeaders, FileName)
{
    struct Case {
        const char* label;
        std::string disposition;  // Content-Disposition value, "" for none
        std::string type;         // Content-Type value, "" for none
        // Both "0" and a missing key leave the check off, and then the name in Content-Disposition
        // is taken even if Content-Type names another.
        std::string check;        // malformed_file_name_check, "" for no key
        std::string want;
        // In these rows a 1 goes with an empty name: when the check finds a conflict, no name is
        // chosen.
        int wantMalformed;
    };
    // Names are compared after decoding but before control characters are replaced. An x, a NUL
    // and .exe against x_.exe is therefore a conflict, though both would end as x_.exe; with the
    // NUL on both sides they agree and x_.exe is returned. In the long encoded row, five and one
    // accented letters in the RFC 2231 sections match four and two in the encoded words, so where
    // each form was split does not count. A C1 control becomes a space in an encoded word but an
    // underscore in an RFC 2231 value.
    const Case cases[] = {
        {"quoted with a space", "attachment; filename=\"a b.txt\"", "", "", "a b.txt", 0},
        {"type name alone", "", "application/octet-stream; name=\"x.exe\"", "", "x.exe", 0},
        {"names matched whole: filename is no name", "", "application/msword; filename=x.doc", "", "", 0},
        {"disposition wins", "attachment; filename=a.pdf", "application/pdf; name=b.pdf", "", "a.pdf", 0},
        {"nothing after equals", "attachment; filename=", "", "", "", 0},
        {"RFC 2231 value decoded", "attachment; filename*=UTF-8''a%20b.txt", "", "", "a b.txt", 0},
        {"RFC 2231 continuations joined", "attachment; filename*0=\"long \"; filename*1=\"name.exe\"", "", "",
         "long name.exe", 0},
        {"continuations among other parameters, RFC 2231 ones too",
         "attachment; size=5; FILENAME*1=\"b.exe\"; x*0=q; filename*0=\"a\"; filenames*0=c; x*1=r", "", "",
         "ab.exe", 0},
        {"extended and plain continuations", "attachment; filename*0*=UTF-8'en'%E2%82%AC; filename*1=.exe", "",
         "", "\xE2\x82\xAC.exe", 0},
        {"charset converted to UTF-8", "attachment; filename*=ISO-8859-1''caf%E9.txt", "", "", "caf\xC3\xA9.txt",
         0},
        {"unknown charset: the bytes as they are", "attachment; filename*=x-none''ab%41", "", "", "abA", 0},
        {"RFC 2047 name", "", "application/octet-stream; name=\"=?UTF-8?B?w6kuZXhl?=\"", "", "\xC3\xA9.exe", 0},
        {"RFC 2047 words and text", "", "application/octet-stream; name=\"=?UTF-8?Q?r=C3=A9sum=C3=A9?= final.exe\"",
         "", "r\xC3\xA9sum\xC3\xA9 final.exe", 0},
        {"blanks between encoded words go", "", "application/pdf; name=\"=?UTF-8?Q?a?= =?UTF-8?Q?b.pdf?=\"", "",
         "ab.pdf", 0},
        {"of two filename parameters the first", "attachment; filename=a.pdf; filename=b.exe", "", "1", "a.pdf", 0},
        // Current clients: an RFC 2047 name beside an RFC 2231 filename.
        {"encoded names that agree, check on", "attachment; filename*=UTF-8''%C3%A9.exe",
         "application/octet-stream; name=\"=?UTF-8?B?w6kuZXhl?=\"", "1", "\xC3\xA9.exe", 0},
        {"long encoded names that agree, check on",
         "attachment;\tfilename*0*=UTF-8''%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9;\tfilename*1*=%C3%A9.docx",
         "application/msword; name=\"=?UTF-8?B?w6nDqcOpw6k=?=\t=?UTF-8?B?w6nDqS5kb2N4?=\"", "1",
         "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9.docx", 0},
        {"plain and RFC 2231 filename differ, check on", "attachment; filename=a.txt; filename*=UTF-8''a.exe", "",
         "1", "", 1},
        {"plain and RFC 2231 filename differ, check off: the plain one",
         "attachment; filename=a.txt; filename*=UTF-8''a.exe", "", "0", "a.txt", 0},
        {"a C1 control in an encoded word", "", "application/octet-stream; name=\"=?UTF-8?B?YcKFYi5leGU=?=\"", "",
         "a b.exe", 0},
        {"a C1 control in an RFC 2231 value", "attachment; filename*=UTF-8''a%C2%85b.exe", "", "", "a_b.exe", 0},
        {"no headers", "", "", "", "", 0},
        {"no parameter", "attachment", "text/plain", "", "", 0},
        // Parameter names are case-insensitive: FILENAME= must not hide the name.
        {"FILENAME in capitals", "attachment; FILENAME=\"evil.exe\"", "", "", "evil.exe", 0},
        {"Name in capitals", "", "application/octet-stream; NAME=evil.exe", "", "evil.exe", 0},
        {"x-name does not hide name", "", "application/octet-stream; x-name=\"a.txt\"; name=\"evil.exe\"",
         "", "evil.exe", 0},
        {"media type is no parameter", "", "application/x-rename; name=\"evil.exe\"", "", "evil.exe", 0},
        {"names differ, check on", "attachment; filename=report.pdf", "application/pdf; name=report.exe",
         "1", "", 1},
        {"names differ, check off", "attachment; filename=report.pdf",
         "application/pdf; name=report.exe", "0", "report.pdf", 0},
        {"names differ, key missing", "attachment; filename=report.pdf",
         "application/pdf; name=report.exe", "", "report.pdf", 0},
        {"names differ in case only, check on", "attachment; filename=A.pdf",
         "application/pdf; name=a.pdf", "1", "", 1},
        {"same names, check on", "attachment; filename=\"r.pdf\"", "application/pdf; name=r.pdf", "1",
         "r.pdf", 0},
        // Callers use the name as C text: a NUL must not cut it short.
        {"NUL in the name", "attachment; filename=\"x" + std::string(1, '\0') + ".exe\"", "", "",
         "x_.exe", 0},
        {"control bytes and DEL in the name", "", "application/octet-stream; name=\"a\x01\tb\x7F.exe\"", "",
         "a__b_.exe", 0},
        {"names compared as received, check on",
         "attachment; filename=\"x" + std::string(1, '\0') + ".exe\"", "application/pdf; name=\"x_.exe\"",
         "1", "", 1},
        {"same names with a NUL, check on", "attachment; filename=\"x" + std::string(1, '\0') + ".exe\"",
         "application/pdf; name=\"x" + std::string(1, '\0') + ".exe\"", "1", "x_.exe", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Set anew for each case, so that a check switched on by one row does not reach the next.
        Env::get().configure(c.check.empty() ? "" : "malformed_file_name_check=" + c.check + "\n");
        // Made from no text at all; the message still has a first node, to which the headers are
        // added by hand.
        QorMIME m(nullptr, 0);
        QorMIMENode* n = m.begin();
        if (!c.disposition.empty()) {
            EXPECT_EQ(n->addHeaderLine("Content-Disposition: " + c.disposition), 0);
        }
        if (!c.type.empty()) {
            EXPECT_EQ(n->addHeaderLine("Content-Type: " + c.type), 0);
        }
        std::string name = "stale";
        // The result is 0 even when there is no name or the names conflict, so a caller has to
        // look at the name and the malformed flag.
        EXPECT_EQ(n->getFileName(name), 0);
        EXPECT_EQ(name, c.want);
        EXPECT_EQ(m.isMalformed(), c.wantMalformed);
        // Asked again, as every filter stage does: the same answer.
        name = "stale";
        EXPECT_EQ(n->getFileName(name), 0);
        EXPECT_EQ(name, c.want);
    }
    // The last row leaves the check on; without this call it would stay on for the tests that
    // follow.
    Env::get().configure();
}

// The name is asked for many times per node; every change of the headers
// shows in the next answer.
TEST(MIMEHeaders, FileNameFollowsHeaderChanges)
{
    // With the check on, a name left over from an earlier step would also show as a conflict: had
    // b.pdf survived its removal, adding c.pdf would mark the message malformed.
    Env::get().configure("malformed_file_name_check=1\n");
    QorMIME m(nullptr, 0);
    QorMIMENode* n = m.begin();
    struct Step {
        const char* label;
        std::function<void()> change;
        const char* want;
    };
    // All steps work on the same node, so their order matters: each starts from the headers the
    // previous one left. Between them they add, set, remove and clear, the ways a name can appear,
    // change or vanish.
    const Step steps[] = {
        {"added", [&] { EXPECT_EQ(n->addHeaderLine("Content-Type: application/pdf; name=a.pdf"), 0); }, "a.pdf"},
        {"set", [&] { EXPECT_EQ(n->setHeader(kHeaderContentType, "application/pdf; name=b.pdf"), 0); }, "b.pdf"},
        {"removed", [&] { EXPECT_GE(n->removeHeader(kHeaderContentType, 0), 0); }, ""},
        {"added again", [&] { EXPECT_EQ(n->addHeaderLine("Content-Disposition: attachment; filename=c.pdf"), 0); },
         "c.pdf"},
        {"cleared", [&] { n->clearStandardHeaders(); }, ""},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.label);
        std::string name;
        // Asked first so that an answer the node may have kept exists before the headers change.
        // Without this call, a kept name that outlives a change could go unnoticed.
        EXPECT_EQ(n->getFileName(name), 0);  // the answer before the change
        step.change();
        EXPECT_EQ(n->getFileName(name), 0);
        EXPECT_EQ(name, step.want);
    }
    // No step leaves two differing names side by side, so the flag must still be clear after all
    // of them.
    EXPECT_FALSE(m.isMalformed());
    Env::get().configure();
}

}  // namespace

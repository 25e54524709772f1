// Inline stamps over message shapes: which parts take the stamp, the parts
// left as they came, the wrap into a new multipart/mixed root (once per
// message), and the whole road of a message under the memory threshold
// without the file system.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <cstddef>

#include "StampTestUtil.h"

namespace {

using namespace stamptest;
using mimetest::contentOf;

// ---------------------------------------------------------------------------
// Which parts take the stamp

std::string multipart(const std::string& type, const std::vector<std::string>& parts,
                      const std::string& boundary = "b1")
{
    // The type goes in unquoted and may carry its own parameters, as kSigned does, because the
    // boundary is simply appended as one more parameter. A multipart nested in another needs a
    // different boundary ("b2", "b3"), or its delimiter lines would also count for the outer one.
    std::string m = "Content-Type: " + type + "; boundary=\"" + boundary + "\"\n\n";
    // Each part brings its own headers and empty line and must end in a line feed, since the next
    // delimiter is put right behind it and counts only at the start of a line.
    for (const auto& part : parts) m += "--" + boundary + "\n" + part;
    return m + "--" + boundary + "--\n";
}

// The charset decides how this part fares: with it the part takes the stamp itself ("1*"), without
// it stamping the part fails and the message is wrapped ("7(1,1*)").
const std::string kPlain = "Content-Type: text/plain; charset=utf-8\n\nplain text\n";
const std::string kPlainNoCharset = "Content-Type: text/plain\n\nplain text\n";
const std::string kHtml = "Content-Type: text/html; charset=utf-8\n\n<html><body>hi</body></html>\n";
const std::string kHtmlNoCharset = "Content-Type: text/html\n\n<html><body>hi</body></html>\n";
const std::string kImage = "Content-Type: image/png\nContent-Transfer-Encoding: base64\n\niVBORw0KGgo=\n";
const std::string kPdf = "Content-Type: application/pdf; name=\"a.pdf\"\n"
                         "Content-Disposition: attachment; filename=\"a.pdf\"\n\nJVBERi0=\n";
const std::string kSignature = "Content-Type: application/pgp-signature\n\n-----BEGIN PGP SIGNATURE-----\n"
                               "iQEzBAEBCAAdFiEE\n-----END PGP SIGNATURE-----\n";
// This is a type value with parameters for the first argument of multipart(), not a whole part
// like the constants above.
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
    // In a shape each number is a node's kind, brackets hold its children and a star marks a part
    // that carries the stamp. Kinds seen here are 1 text, 2 image, 5 application, 6 ms-tnef, 7
    // multipart and 8 embedded message. For "last part fails", the plain part is stamped, the html
    // without charset is not, and the wrap then sets a stamp part beside the old root: 7(1*,1)
    // becomes 7(7(1*,1),1*). So a wrap can leave two stamped parts in one message.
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
        // The messages begin with header lines, so the Subject put in front joins the same header
        // block.
        auto p = parseText("Subject: shapes\n" + c.message);
        ASSERT_TRUE(p->isValid());
        ASSERT_EQ(p->isMalformed(), 0);
        // The pointer is taken before stamping because a wrap gives the message a new root and
        // keeps the old one as its child. A changed begin() is therefore the same fact as
        // isConverted() being 1.
        const QorMIMENode* oldRoot = p->begin();
        // Zero is expected in every row, whether a part took the stamp or the message had to be
        // wrapped to carry it.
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
    // The parts on both sides of the signed one matter: the plain part takes the stamp ahead of
    // it, and the pdf shows that what follows is kept as well.
    const std::string message =
        multipart("multipart/mixed", {kPlain, multipart(kSigned, {kPlain, kSignature}, "b2"), kPdf});
    for (int location : {kStampTop, kStampBottom}) {
        SCOPED_TRACE(location ? "bottom" : "top");
        auto p = parseText(message);
        // The reference is the message as written, not the source text, so the two outputs differ
        // only by what stamping did.
        const std::string before = mimetest::written(*p.mime);
        // The first match is the opening delimiter of the inner multipart, as the boundary
        // parameter in the header has no dashes before b2. The range up to the closing delimiter
        // thus holds the signed text and its signature with all their headers.
        const size_t from = before.find("--b2");
        const size_t to = before.find("--b2--");
        // Both positions must be real before substr() uses them: a start of npos would throw, and
        // an end of npos would stretch the range over the rest of the message.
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
        // The search starts behind the head because the first delimiter line lies inside it. The
        // next match is the one after the stamped body, so the tail holds the signed part, the pdf
        // and the closing line.
        const std::string tail = before.substr(before.find("\r\n--b1\r\n", head.size()));
        EXPECT_EQ(after.compare(0, head.size(), head), 0);
        // Without this check a shorter output would make the unsigned subtraction below wrap
        // around, and compare() would throw instead of reporting a failure.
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
    // The headers are of two sorts: Received, From, Subject and X-Mailer belong to the message and
    // must show up on the new root, while the Content- fields describe the picture and must stay
    // with the old root alone.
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
        // Plain auto makes a copy, so the comparison after the wrap would notice a header that was
        // changed in or taken from the old root.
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
        // The header and the node must name the same boundary, since a reader finds the parts by
        // the header. The tab after the semicolon is part of the value as getHeader() hands it
        // out.
        EXPECT_EQ(value, "multipart/mixed;\tboundary=\"" + root->getBoundary() + "\"");
        EXPECT_EQ(p->getBoundary().compare(0, 14, "----_NextPart_"), 0);
        // A negative result means the field is absent. The new root must not claim base64 or a
        // file name that only fits the picture inside it.
        EXPECT_LT(root->getHeader(kHeaderContentTransferEncoding, value, 0), 0);
        EXPECT_LT(root->getHeader(kHeaderContentDisposition, value, 0), 0);
        EXPECT_GE(root->getHeader(kHeaderMIMEVersion, value, 0), 0);
        EXPECT_EQ(value, c.wantVersion);
        // getHeader() returns the index of its match and takes the index to start from, so
        // searching from one past the first match proves there is just one MIME-Version. In the
        // last case the message's own "1.0 (mailer)" must be kept and not be joined by a second
        // field.
        EXPECT_LT(root->getHeader(kHeaderMIMEVersion, value, 1 + root->getHeader(kHeaderMIMEVersion, value, 0)),
                  0);
        for (int id : {kHeaderReceived, kHeaderFrom, kHeaderSubject}) EXPECT_GE(root->getHeader(id, value, 0), 0);
        EXPECT_EQ(root->getProprietaryHeaders(), oldRoot->getProprietaryHeaders());

        const auto& children = root->getChildren();
        ASSERT_EQ(children.size(), 2u);
        EXPECT_EQ(std::to_string(children[0]->getKind()) + "," + std::to_string(children[1]->getKind()),
                  c.wantOrder);
        // The sibling links are checked apart from the list of children, as both must agree after
        // the stamp part went in before or behind the old root.
        EXPECT_EQ(children[0]->getNextSibling(), children[1].get());
        EXPECT_EQ(children[1]->getNextSibling(), nullptr);
        // The stamp part's place follows from the location: index 0 for a top stamp, index 1 for a
        // bottom stamp.
        const QorMIMENode* part = children[c.location == kStampTop ? 0 : 1].get();
        EXPECT_EQ(part->getParent(), root);
        EXPECT_EQ(oldRoot->getParent(), root);
        EXPECT_EQ(part->getStandardHeaders(),
                  (std::vector<std::string>{"Content-Type: text/plain;\tcharset=\"iso-8859-1\"",
                                            "Content-Transfer-Encoding: quoted-printable"}));
        EXPECT_EQ(part->getEncoding(), kEncodingQuotedPrintable);
        // The two empty lines stand on the side facing the message: after the text for a top
        // stamp, before it for a bottom stamp. The line feed of the stamp itself comes back
        // unchanged from quoted-printable.
        EXPECT_EQ(decodedText(part), c.location == kStampTop ? "STAMP-MARK\n\r\n\r\n" : "\r\n\r\nSTAMP-MARK\n");

        // Walking the tree must meet the new root, the stamp part and the old root, three nodes in
        // all, which shows that the iterator follows the rebuilt links.
        std::vector<const QorMIMENode*> seen;
        for (QorMIME::iterator it = p->begin(); it != p->end(); ++it) seen.push_back(it);
        EXPECT_EQ(seen.size(), 3u);
        expectReadable(*p.mime);
    }
}

TEST(InlineStamp, AtMostOneConversionPerMessage)
{
    StampSetup setup;
    // Two stamps with different texts let shape() be asked about each one separately.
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
        // Without a charset this text cannot take a stamp, so the first call has to wrap and the
        // second meets a message that is already converted.
        auto p = parseText(kPlainNoCharset);
        ASSERT_EQ(p->addInlineStamp(kStampVirusFree, c.location, nullptr), 0);
        ASSERT_EQ(p->addInlineStamp(kStampDisclaimer, c.location, nullptr), 0);
        EXPECT_EQ(shape(p->begin(), "SECOND-MARK"), c.wantShape);
        // The same shape for both marks means that both texts ended up in the one stamp part and
        // the old root got neither.
        EXPECT_EQ(shape(p->begin(), "FIRST-MARK"), c.wantShape);
        const QorMIMENode* part = p->begin()->getChildren()[c.location == kStampTop ? 0 : 1].get();
        std::string text = decodedText(part);
        // The first and last match coincide only if the mark occurs once. They would also be equal
        // if it were missing, which the shape check above rules out.
        EXPECT_EQ(text.find("SECOND-MARK"), text.rfind("SECOND-MARK")) << "stamped twice";
        expectReadable(*p.mime, "SECOND-MARK");
    }

    // A stamp part that cannot be made leaves the message unwrapped, every time.
    setup.charset("x-no-such-charset");
    // An image cannot carry the text, so everything depends on the new stamp part, and the unknown
    // charset makes that fail.
    auto p = parseText(kImage);
    const std::string before = mimetest::written(*p.mime);
    // The second round shows that a failed attempt leaves nothing behind: it again returns -1,
    // does not count as a conversion and changes no byte of the output.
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
    // The message is already converted and only the image is left, so there is no part to take the
    // stamp and no second wrap: the call fails and the tree stays 7(2).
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
    // The filter is built in one pass with open jump targets. The indexes of jumps that lead to
    // code not yet laid down are kept in toFlags and toKill, and the distances are filled in at
    // the end.
    std::vector<sock_filter> prog;
    prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    // System call numbers mean different calls on different architectures, so they are compared
    // only on x86-64. A match jumps over the next instruction; anything else runs into it and is
    // allowed.
    prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0));
    prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    // The call number stays in the accumulator through all the comparisons below. Only a matching
    // open overwrites it, and that path never comes back to them.
    prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    std::vector<size_t> toFlags, toKill;
    // The second value is the index of the flags argument: open() has it after the path, openat()
    // after the directory and the path.
    const std::pair<long, int> opens[] = {{SYS_open, 1}, {SYS_openat, 2}};
    for (const auto& open : opens) {
        // When the number does not match, the jump skips two instructions, the load of the flags
        // and the jump behind it, and so reaches the next comparison with the call number still
        // loaded.
        prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(open.first), 0, 2));
        // Arguments are 8 bytes each and the load takes 4, which on this little-endian machine is
        // the low half, where the flag bits are.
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
        // Both distances are zero for now: no match simply goes on to the next comparison, and the
        // distance for a match is set once the kill instruction has its place.
        prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 0));
    }
    prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    const size_t flags = prog.size();
    // Any one of these bits leads into the kill instruction, none of them skips it. O_RDONLY is
    // zero, so a plain open for reading passes.
    prog.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_WRONLY | O_RDWR | O_CREAT, 0, 1));
    const size_t kill = prog.size();
    prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
    prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    // A jump counts from the instruction after itself, hence the minus one. The flag test is at
    // index 25 and the jump for open() at 6, so its distance is 25 - 6 - 1 = 18. The conditional
    // jumps below have only 8 bits for the distance, so a target may be at most 255 instructions
    // ahead.
    for (size_t j : toFlags) prog[j].k = static_cast<unsigned>(flags - j - 1);
    for (size_t j : toKill) prog[j].jt = static_cast<unsigned char>(kill - j - 1);
    sock_fprog fprog{static_cast<unsigned short>(prog.size()), prog.data()};
    // A process without privileges may install a filter only after giving up the gain of new ones,
    // so the order of the two calls matters. The filter cannot be taken off again, which is why
    // the caller does this in a forked child.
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
    // Every step has its own return code, which the child passes on as its exit status. In the raw
    // status a failure prints shifted by 8 bits, so code 3 shows as 768.
    if (!m.isValid() || m.isMalformed()) return 2;
    for (QorMIME::iterator it = m.begin(); it != m.end(); ++it) {
        QorFile* body = it->getBodyFile();
        // An embedded message has no body file of its own, as its content was parsed into a nested
        // message.
        if (!body) continue;
        std::unique_ptr<QorTempFile> decoded = makeWorkFile("ZEPA-DECODED-BODY", "", 4096);
        // The decoder writes into the file made just before. Being declared after it, the decoder
        // is also destroyed first, while the file still exists.
        std::unique_ptr<QorCodec> codec = makeDecoder(it->getEncoding(), decoded.get());
        if (!codec) continue;
        // The parse has written the body, so it is opened again for reading before the decoder
        // takes it. A result of zero counts as a failure too, since no encoded part here is empty.
        if (body->reopen(O_RDONLY, 4096) != 0 || codec->updateFromFile(body) <= 0) return 3;
        if (mimetest::contentOf(decoded.get()).find("attached text") == std::string::npos) return 4;
    }
    if (m.addInlineStamp(kStampDisclaimer, kStampBottom, nullptr) != 0) return 5;
    std::unique_ptr<QorTempFile> out = makeWorkFile("ZEPA-BODY-OUT", "", 4096);
    // The flush is checked as well because data still held in the buffer can be lost there after
    // write() has reported success.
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
    // The run in the parent, without any filter, shows that the message itself works with tmp_path
    // missing. A fault in a step then shows up here by its code and is not mistaken for an effect
    // of the filter.
    ASSERT_EQ(wholeRoad(text), 0);
    struct Case {
        const char* label;
        int threshold;
        bool wantKilled;
    };
    // The order counts: the first case needs the missing tmp_path set above, and the second one
    // replaces it for good.
    const Case cases[] = {{"under the threshold", 1 << 20, false}, {"everything on disk", 0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // With a usable directory the work on disk could succeed, so the death of the child is
        // owed to the filter and not to the missing path.
        if (c.wantKilled) setup.admin("");
        // The threshold, the log level and the filter are set in the child only, so the parent and
        // later tests keep theirs.
        pid_t child = fork();
        if (child == 0) {
            memFileThreshold = c.threshold;
            // Logging is turned off before the filter goes in, as opening a log file for writing
            // would kill the child too.
            QorLog::setLevel(0);
            // The value 100 lies outside the codes 0 to 7 of wholeRoad(), so the parent can tell a
            // missing filter from a failed step. Leaving by _exit() keeps the child from running
            // the parent's exit handlers and the rest of the tests.
            if (!forbidFileChanges()) _exit(100);
            _exit(wholeRoad(text));
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 100) GTEST_SKIP() << "no seccomp filter here";
        if (c.wantKilled) {
            // The filter's kill action ends the process as if by SIGSYS. This case also proves
            // that the filter works, without which the clean exit of the first case would say
            // nothing.
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS) << status;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
    }
}

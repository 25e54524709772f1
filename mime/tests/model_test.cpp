// Message model: header-id tables, encoding names, folding, the pre-order
// walk, node removal and insertion, and what destruction leaves behind.
#include <map>

#include "MimeTestUtil.h"

namespace {

using mimetest::Env;
using mimetest::parseText;

// The lookup ignores case but needs the whole name: a trailing space, a trailing colon or one
// letter more gives kHeaderNone, as does the empty name.
TEST(MIMEModel, HeaderIds)
{
    struct Case {
        const char* label;
        std::string name;
        int want;
    };
    const Case cases[] = {
        {"exact", "Content-Type", kHeaderContentType},
        {"lower case", "content-type", kHeaderContentType},
        {"upper case", "CONTENT-TRANSFER-ENCODING", kHeaderContentTransferEncoding},
        {"first once header", "Date", kHeaderDate},
        {"last once header", "Content-Disposition", kHeaderContentDisposition},
        {"mixed case Message-ID", "Message-ID", kHeaderMessageId},
        {"repeatable", "Received", kHeaderReceived},
        {"repeatable Resent", "resent-message-id", kHeaderResentMessageId},
        {"trailing space is another name", "Content-Type ", kHeaderNone},
        {"trailing colon is another name", "Content-Type:", kHeaderNone},
        {"longer name", "Content-Typex", kHeaderNone},
        {"unknown", "X-Mailer", kHeaderNone},
        {"empty", "", kHeaderNone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(QorMIMENode::getHeaderId(c.name), c.want);
    }
    // The literal ranges pin the numeric order of the header constants: 1 to 11 and 23 to 28 may
    // occur once, while 0 and 12 to 22 may repeat or name no header. Adding a constant in the
    // middle shifts the ids and fails here. The loop starts at -1 and ends at 29 so that both
    // outer edges are tried too.
    for (int id = -1; id <= 29; ++id) {
        SCOPED_TRACE(id);
        bool once = (id >= 1 && id <= 11) || (id >= 23 && id <= 28);
        EXPECT_EQ(QorMIMENode::isOnceHeader(id), once);
    }
}

// Text behind a known name does not spoil quoted-printable, whereas a shortened uuencode name such
// as X-UUENCO is refused. Case does not matter, and the x- prefix of the uuencode names is
// optional.
TEST(MIMEModel, SetEncodingByName)
{
    struct Case {
        const char* label;
        std::string name;
        int want;
    };
    const Case cases[] = {
        {"base64 capitals", "BASE64", kEncodingBase64},
        {"quoted-printable with more text", "quoted-printable; x", kEncodingQuotedPrintable},
        {"uuencode without x-", "uuencode", kEncodingUUEncode},
        {"x-uue in capitals", "X-UUE", kEncodingUUEncode},
        {"uue", "uue", kEncodingUUEncode},
        {"x-uuenco is no name", "X-UUENCO", kEncodingNone},
        {"x-uuencode", "x-uuencode", kEncodingUUEncode},
        {"7bit", "7bit", kEncoding7bit},
        {"8bit", "8BIT", kEncoding8bit},
        {"binary", "binary", kEncodingBinary},
        {"7-bit", "7-bit", kEncodingNone},
        {"empty", "", kEncodingNone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        QorMIMENode n;
        // The node starts out as base64, so a refused name is seen to reset the encoding to
        // kEncodingNone; without this line a setter that left the old value alone would pass as
        // well.
        n.setEncoding("base64");
        int r = n.setEncoding(c.name);
        EXPECT_EQ(n.getEncoding(), c.want);
        EXPECT_EQ(r == 0, c.want != kEncodingNone);
    }
}

// A tab marks a fold in a joined header line. Folding inserts CR LF in front of it and keeps the
// tab as the blank that continues the field, so two adjacent tabs yield a line holding one tab
// only. The string is changed in place.
TEST(MIMEModel, FoldHeaderLine)
{
    struct Case {
        const char* label;
        std::string line;
        std::string want;
    };
    const Case cases[] = {
        {"two tabs", "Subject: a\tb\tc", "Subject: a\r\n\tb\r\n\tc"},
        {"adjacent tabs", "a\t\tb", "a\r\n\t\r\n\tb"},
        {"no tab", "Subject: plain", "Subject: plain"},
        {"leading tab", "\tx", "\r\n\tx"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string line = c.line;
        QorMIMENode::foldHeaderLine(line);
        EXPECT_EQ(line, c.want);
    }
}

// mixed[ alternative[ plain, html ], related[ inner[ a ] ], pdf ], each node
// named by its X-Name header.
std::string treeText()
{
    // The tree has nine nodes, of which the four leaves plain, html, a and pdf have a body. There
    // is no text before a first delimiter or after a closing one, so those four bodies are its
    // only sections; the destruction test counts on that.
    return "X-Name: mixed\nContent-Type: multipart/mixed; boundary=m\n\n"
           "--m\nX-Name: alternative\nContent-Type: multipart/alternative; boundary=alt\n\n"
           "--alt\nX-Name: plain\n\nplain text\n"
           "--alt\nX-Name: html\nContent-Type: text/html\n\n<p>x</p>\n"
           "--alt--\n"
           "--m\nX-Name: related\nContent-Type: multipart/related; boundary=rel\n\n"
           "--rel\nX-Name: inner\nContent-Type: multipart/mixed; boundary=in\n\n"
           "--in\nX-Name: a\n\naaa\n--in--\n"
           "--rel--\n"
           "--m\nX-Name: pdf\nContent-Type: application/pdf\n\n%PDF\n"
           "--m--\n";
}

// Iterators are passed here as node pointers, and the end position arrives as null, which is why a
// walk that has run out reads as "end". X-Name is no standard header, so the parser files it under
// the proprietary ones; a node without it gives "?".
std::string nameOf(const QorMIMENode* n)
{
    if (!n) return "end";
    for (const auto& line : n->getProprietaryHeaders())
        if (line.compare(0, 8, "X-Name: ") == 0) return line.substr(8);
    return "?";
}

// Names are joined by single blanks in walking order; a message without nodes gives the empty
// string, which the removal test uses to recognise a removed root.
std::string walk(const QorMIME& m)
{
    std::string out;
    for (QorMIME::iterator it = m.begin(); it != m.end(); ++it) out += (out.empty() ? "" : " ") + nameOf(it);
    return out;
}

// Returns the first match in pre-order, or null. It sees just what the iterator sees, so a node
// inside an embedded message has to be sought in that message's own QorMIME. Several callers use
// the result unchecked and rely on the name being in treeText.
QorMIMENode* find(const QorMIME& m, const std::string& name)
{
    for (QorMIME::iterator it = m.begin(); it != m.end(); it++)
        if (nameOf(it) == name) return it;
    return nullptr;
}

TEST(MIMEModel, PreOrderWalk)
{
    auto p = parseText(treeText());
    ASSERT_TRUE(p->isValid());
    EXPECT_EQ(walk(*p.mime), "mixed alternative plain html related inner a pdf");

    // Postfix ++ yields the old position.
    QorMIME::iterator it = p->begin();
    QorMIME::iterator old = it++;
    EXPECT_EQ(nameOf(old), "mixed");
    EXPECT_EQ(nameOf(it), "alternative");

    auto single = parseText("X-Name: only\n\nbody\n");
    EXPECT_EQ(walk(*single.mime), "only");

    // The walk does not enter an embedded message.
    auto nested = parseText("X-Name: outer\nContent-Type: multipart/mixed; boundary=o\n\n"
                            "--o\nX-Name: msg\nContent-Type: message/rfc822\n\n"
                            "X-Name: inside\nContent-Type: multipart/mixed; boundary=i\n\n"
                            "--i\nX-Name: deep\n\nx\n--i--\n"
                            "--o\nX-Name: last\n\ny\n--o--\n");
    ASSERT_TRUE(nested->isValid());
    EXPECT_EQ(walk(*nested.mime), "outer msg last");
    // An embedded message is a QorMIME of its own hanging off the node, with its own root and
    // iterators.
    QorMIME* inner = find(*nested.mime, "msg")->getNestedMessage();
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(walk(*inner), "inside deep");
}

// removeNode returns the position that follows the whole removed subtree in pre-order. Removing
// alternative skips plain and html and yields related; removing a, the last child of a last child,
// climbs past inner and related to pdf.
TEST(MIMEModel, RemoveNode)
{
    struct Case {
        const char* label;
        std::string remove;
        std::string wantNext;
        std::string wantWalk;
    };
    const Case cases[] = {
        {"last child of a nested multipart", "html", "related",
         "mixed alternative plain related inner a pdf"},
        {"grandparent's sibling follows", "a", "pdf", "mixed alternative plain html related inner pdf"},
        {"subtree goes with its node", "alternative", "related", "mixed related inner a pdf"},
        {"last node", "pdf", "end", "mixed alternative plain html related inner a"},
        {"root", "mixed", "end", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        size_t before = mimetest::sectionFilesLeft();
        {
            auto p = parseText(treeText());
            ASSERT_TRUE(p->isValid());
            QorMIMENode* x = find(*p.mime, c.remove);
            ASSERT_NE(x, nullptr);
            // Both neighbours are looked up before the removal, because x must not be read
            // afterwards. A node has no link to its previous sibling here, so the parent's
            // children are searched for the one that points at x. The root has no parent, and a
            // first child no predecessor; prev then stays null and the link check is skipped.
            QorMIMENode* prev = nullptr;
            if (x->getParent())
                for (const auto& s : x->getParent()->getChildren())
                    if (s->getNextSibling() == x) prev = s.get();
            QorMIMENode* next = x->getNextSibling();

            EXPECT_EQ(nameOf(p->removeNode(x)), c.wantNext);
            EXPECT_EQ(walk(*p.mime), c.wantWalk);
            if (prev) {
                EXPECT_EQ(prev->getNextSibling(), next);
            }
            if (c.wantWalk.empty()) {
                EXPECT_TRUE(p->empty());
                EXPECT_TRUE(p->begin() == p->end());
            }
        }
        // The block above has destroyed the message by now, so the count covers the files of the
        // removed subtree as well as those of the nodes that stayed.
        EXPECT_EQ(mimetest::sectionFilesLeft(), before);
    }

    // A node of another message changes nothing.
    auto p = parseText(treeText());
    auto other = parseText(treeText());
    // Both messages are alive here, so an unchanged count at the end shows that neither refused
    // call released a section of either tree.
    size_t files = mimetest::sectionFilesLeft();
    EXPECT_TRUE(p->removeNode(find(*other.mime, "plain")) == p->end());
    EXPECT_TRUE(p->removeNode(nullptr) == p->end());
    EXPECT_EQ(walk(*p.mime), "mixed alternative plain html related inner a pdf");
    EXPECT_EQ(walk(*other.mime), "mixed alternative plain html related inner a pdf");
    EXPECT_EQ(mimetest::sectionFilesLeft(), files);
}

TEST(MIMEModel, RemovingASectionFreesItsFile)
{
    auto p = parseText(treeText());
    QorFile* body = find(*p.mime, "pdf")->getBodyFile();
    ASSERT_EQ(body->toDisk(), 0);
    // Counted after toDisk and before the removal, so that the difference of one at the end is
    // this body alone.
    size_t files = mimetest::sectionFilesLeft();
    // The path is copied, since the QorFile that holds it goes away with its node.
    std::string path = body->getPathCStr();
    ASSERT_TRUE(zepatest::exists(path));
    (void)p->removeNode(find(*p.mime, "pdf"));
    EXPECT_FALSE(zepatest::exists(path));
    EXPECT_EQ(mimetest::sectionFilesLeft(), files - 1);
}

// The caller owns the returned node until insertNode accepts it; from then on the tree does.
QorMIMENode* namedNode(const std::string& name)
{
    auto* n = new QorMIMENode();
    EXPECT_EQ(n->addHeaderLine("X-Name: " + name), 0);
    return n;
}

// insertNode puts the new node in front of the given one and returns the pre-order successor of
// the given one, not the new node: after html comes related, after a comes pdf, and after the old
// root comes its first child, alternative. The cases build on one another, so each expected walk
// contains the earlier insertions.
TEST(MIMEModel, InsertNode)
{
    auto p = parseText(treeText());
    ASSERT_TRUE(p->isValid());

    QorMIMENode* html = find(*p.mime, "html");
    QorMIMENode* added = namedNode("new");
    EXPECT_EQ(nameOf(p->insertNode(html, added)), "related");
    EXPECT_EQ(walk(*p.mime), "mixed alternative plain new html related inner a pdf");
    EXPECT_EQ(find(*p.mime, "plain")->getNextSibling(), added);
    EXPECT_EQ(added->getNextSibling(), html);
    EXPECT_EQ(added->getParent(), find(*p.mime, "alternative"));
    EXPECT_EQ(added->getOwner(), p.mime.get());

    // In front of a first child.
    QorMIMENode* first = namedNode("first");
    EXPECT_EQ(nameOf(p->insertNode(find(*p.mime, "a"), first)), "pdf");
    EXPECT_EQ(walk(*p.mime), "mixed alternative plain new html related inner first a pdf");

    // Above the root: the old root becomes the new root's last child.
    QorMIMENode* oldRoot = p->begin();
    QorMIMENode* top = namedNode("top");
    EXPECT_EQ(nameOf(p->insertNode(oldRoot, top)), "alternative");
    EXPECT_EQ(p->begin(), top);
    EXPECT_EQ(oldRoot->getParent(), top);
    EXPECT_EQ(top->getParent(), nullptr);
    EXPECT_EQ(walk(*p.mime), "top mixed alternative plain new html related inner first a pdf");

    // A node outside the tree, or one already in it: nothing changes and the
    // new node stays the caller's.
    auto other = parseText(treeText());
    // The smart pointer frees the node after the refused insertion. Nodes that were accepted above
    // must not be held this way, or they would be freed twice.
    std::unique_ptr<QorMIMENode> stray(namedNode("stray"));
    EXPECT_TRUE(p->insertNode(find(*other.mime, "plain"), stray.get()) == p->end());
    EXPECT_TRUE(p->insertNode(find(*p.mime, "pdf"), find(*p.mime, "plain")) == p->end());
    EXPECT_EQ(walk(*p.mime), "top mixed alternative plain new html related inner first a pdf");
    EXPECT_EQ(stray->getParent(), nullptr);
}

// A message built from no source is valid and has one text root to which headers can be added,
// whereas parsing an empty source gives an invalid message without nodes.
TEST(MIMEModel, EmptyAndDefaultMessages)
{
    QorMIME none(nullptr, 0);
    ASSERT_TRUE(none.isValid());
    ASSERT_FALSE(none.empty());
    EXPECT_EQ(none.begin()->getKind(), kNodeText);
    EXPECT_EQ(none.begin()->getEncoding(), kEncodingNone);
    EXPECT_EQ(none.isMalformed(), 0);
    EXPECT_EQ(none.isConverted(), 0);

    EXPECT_EQ(none.begin()->addHeaderLine("Subject: s"), 0);
    std::string value;
    EXPECT_EQ(none.getHeader(kHeaderSubject, value, 0), 0);
    EXPECT_EQ(value, "s");

    (void)none.removeNode(none.begin());
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(none.getBoundary(), "");
    // The value still holds "s" from the lookup above, so the next check shows that a failed
    // getHeader clears its output instead of leaving old text in it.
    EXPECT_EQ(none.getHeader(kHeaderSubject, value, 0), -1);
    EXPECT_EQ(value, "");

    auto empty = parseText("");
    EXPECT_FALSE(empty->isValid());
    EXPECT_TRUE(empty->empty());
    EXPECT_EQ(empty->getBoundary(), "");
    EXPECT_EQ(empty->getHeader(kHeaderMessageId, value, 0), -1);
}

TEST(MIMEModel, DestructionRemovesSectionsNotSource)
{
    struct Case {
        const char* label;
        std::string keep;
        bool wantKept;
    };
    const Case cases[] = {
        {"removed", "0", false},
        {"kept", "1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Env::get().configure("", "keep_tmp_file=" + c.keep + "\n");
        auto p = parseText(treeText());
        ASSERT_TRUE(p->isValid());
        // The paths are collected while the message lives, because the section objects that know
        // them are destroyed with it.
        std::map<std::string, bool> sections;
        for (QorMIME::iterator it = p->begin(); it != p->end(); ++it)
            for (QorFile* f : {it->getPreamble(), it->getBodyFile(), it->getEpilogue()})
                if (f) sections[f->getPathCStr()] = true;
        EXPECT_EQ(sections.size(), 4u);
        // The source gets a file of its own, so that its survival can be checked on disk and not
        // just in memory.
        ASSERT_EQ(p.source->toDisk(), 0);
        std::string source = p.source->getPathCStr();
        // Only the message is destroyed; the source is a separate member of p and has to outlive
        // it whatever keep_tmp_file says.
        p.mime.reset();
        EXPECT_TRUE(zepatest::exists(source));
        EXPECT_EQ(p.source->isValid(), 1);
        for (const auto& s : sections) {
            EXPECT_EQ(zepatest::exists(s.first), c.wantKept) << s.first;
            // Kept files no longer belong to any object, so the test removes them itself.
            if (c.wantKept) {
                (void)unlink(s.first.c_str());
            }
        }
    }
    // The configuration is shared by the whole process; later tests need the defaults back.
    Env::get().configure();
}

}  // namespace

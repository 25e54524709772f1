// Round trip over real mail written elsewhere (the Python email test corpus):
// parse, write back, parse again, and the trees agree; each leaf's section
// also agrees with the payload Python's email module finds, undecoded and
// decoded by its transfer encoding.
#include <dirent.h>

#include <cstdio>

#include "MimeTestUtil.h"
#include "PythonEmail.h"

namespace {

using mimetest::contentOf;
using mimetest::leaves;
using mimetest::normalized;
using mimetest::parseText;
using mimetest::pythonLeaves;

const char kCorpus[] = "/usr/lib/python3.11/test/test_email/data";

std::vector<std::string> corpusFiles()
{
    std::vector<std::string> files;
    for (const auto& name : zepatest::listDir(kCorpus))
        if (name.compare(0, 4, "msg_") == 0 && name.size() > 4 &&
            name.compare(name.size() - 4, 4, ".txt") == 0)
            files.push_back(std::string(kCorpus) + "/" + name);
    return files;
}

std::string crlfs(int n)
{
    std::string s;
    for (int i = 0; i < n; ++i) s += "\r\n";
    return s;
}

// The writer puts CR LF before every delimiter line, so a re-read section
// gains one CR LF per delimiter that follows its content: extra is that
// number for the node's last section (1 for a part with a next sibling, 2
// for a last part, 0 for the root of the message).
void compareNodes(const QorMIMENode* a, const QorMIMENode* b, int extra, const std::string& where,
                  std::vector<std::string>& diffs)
{
    auto differ = [&](const std::string& what) { diffs.push_back(where + ": " + what); };
    if (a->getKind() != b->getKind()) differ("kind");
    if (a->getEncoding() != b->getEncoding()) differ("encoding");
    if (a->getBoundary() != b->getBoundary()) differ("boundary");
    if (a->getStandardHeaders() != b->getStandardHeaders()) differ("standard headers");
    if (a->getProprietaryHeaders() != b->getProprietaryHeaders()) differ("proprietary headers");
    if (a->getChildren().size() != b->getChildren().size()) {
        differ("number of parts");
        return;
    }
    auto section = [&](const char* name, QorFile* x, QorFile* y, int crlf) {
        std::string want = contentOf(x) + crlfs(crlf);
        std::string got = contentOf(y);
        if (got != want) differ(std::string(name) + " bytes: want [" + mimetest::shown(want) +
                                "] got [" + mimetest::shown(got) + "]");
        if (want.empty() && y) differ(std::string(name) + " file where none was");
    };
    if (a->getKind() == kNodeMultipart && a->getChildren().empty()) {
        // The written closing delimiter does not end a preamble: it is read
        // back as preamble text, and the parse stops there again.
        std::string want = contentOf(a->getPreamble()) + "\r\n\r\n--" + a->getBoundary() + "--\r\n";
        if (contentOf(b->getPreamble()) != want || b->getEpilogue())
            differ("preamble of a multipart without parts");
        return;
    }
    if (a->getKind() == kNodeMultipart) {
        section("preamble", a->getPreamble(), b->getPreamble(), 1);
        const auto& ca = a->getChildren();
        const auto& cb = b->getChildren();
        for (size_t i = 0; i < ca.size(); ++i)
            compareNodes(ca[i].get(), cb[i].get(), i + 1 < ca.size() ? 1 : 2,
                         where + "/" + std::to_string(i), diffs);
        section("epilogue", a->getEpilogue(), b->getEpilogue(), extra);
        return;
    }
    const QorMIME* na = a->getNestedMessage();
    const QorMIME* nb = b->getNestedMessage();
    if (!na != !nb) {
        differ("nested message presence");
        return;
    }
    if (na) {
        if (na->isMalformed() != nb->isMalformed()) differ("nested malformed flag");
        if (na->empty() || nb->empty()) {
            if (na->empty() != nb->empty()) differ("nested root");
            return;
        }
        compareNodes(na->begin(), nb->begin(), extra, where + "/msg", diffs);
        return;
    }
    section("body", a->getBodyFile(), b->getBodyFile(), extra);
}

std::string baseName(const std::string& path)
{
    return path.substr(path.rfind('/') + 1);
}

struct CorpusNote {
    const char* file;
    const char* reason;
};

// Messages these rules find malformed: the parse stops at the fault.
const CorpusNote kMalformed[] = {
    {"msg_17.txt", "no delimiter line: the multipart never closes"},
    {"msg_20.txt", "Cc three times"},
    {"msg_25.txt", "To twice"},
    {"msg_31.txt", "the delimiter lines do not use the boundary parameter"},
    {"msg_33.txt", "RFC 2231 boundary*= is taken raw, so no delimiter line matches"},
    {"msg_41.txt", "multipart without boundary parameter and without \"--\" line"},
    {"msg_42.txt", "embedded multipart whose first delimiter is the closing one"},
};

// Messages whose structure Python's email module reads otherwise.
const CorpusNote kOtherStructure[] = {
    {"msg_15.txt", "inner and outer multipart share one boundary"},
    {"msg_16.txt", "message/delivery-status: Python splits its header blocks into parts"},
    {"msg_43.txt", "message/delivery-status: Python splits its header blocks into parts"},
    {"msg_19.txt", "a first line without colon is a header here, body text for Python"},
    {"msg_35.txt", "a line without colon is a header here, body text for Python"},
    {"msg_38.txt", "outer delimiters inside an inner part are text here"},
    {"msg_39.txt", "outer delimiters inside an inner part are text here"},
};

template <size_t N>
const char* noteFor(const CorpusNote (&notes)[N], const std::string& file)
{
    for (const auto& n : notes)
        if (file == n.file) return n.reason;
    return nullptr;
}

bool hasMultipartRootWithoutParts(const QorMIME& m)
{
    return !m.empty() && m.begin()->getKind() == kNodeMultipart && m.begin()->getChildren().empty();
}

TEST(MIMERoundTrip, PythonCorpus)
{
    const auto files = corpusFiles();
    ASSERT_EQ(files.size(), 47u) << "install libpython3.11-testsuite for " << kCorpus;
    size_t before = mimetest::sectionFilesLeft();
    for (const auto& file : files) {
        const std::string name = baseName(file);
        SCOPED_TRACE(name);
        auto first = parseText(zepatest::readFile(file));
        ASSERT_TRUE(first->isValid());
        EXPECT_EQ(first->isMalformed(), noteFor(kMalformed, name) ? 1 : 0);

        int r = 0;
        std::string out = mimetest::written(*first.mime, &r);
        ASSERT_EQ(r, static_cast<int>(out.size()));
        auto second = parseText(out);
        ASSERT_TRUE(second->isValid());
        // Only a multipart without parts reads as malformed again: its written
        // closing delimiter cannot end a preamble.
        EXPECT_EQ(second->isMalformed(), hasMultipartRootWithoutParts(*first.mime) ? 1 : 0);

        std::vector<std::string> diffs;
        compareNodes(first->begin(), second->begin(), 0, "root", diffs);
        for (const auto& d : diffs) ADD_FAILURE() << d;
    }
    EXPECT_EQ(mimetest::sectionFilesLeft(), before);
}

void compareWithPython(bool decode)
{
    std::vector<std::string> files;
    for (const auto& file : corpusFiles()) {
        const std::string name = baseName(file);
        if (!noteFor(kMalformed, name) && !noteFor(kOtherStructure, name)) files.push_back(file);
    }
    ASSERT_EQ(files.size(), 47u - 14u);
    std::vector<std::vector<std::string>> python;
    if (!pythonLeaves(mimetest::pythonLeavesScript(), files, decode, python))
        GTEST_SKIP() << "python3 not available";

    for (size_t f = 0; f < files.size(); ++f) {
        SCOPED_TRACE(baseName(files[f]));
        const std::vector<std::string>& want = python[f];
        auto p = parseText(zepatest::readFile(files[f]));
        ASSERT_TRUE(p->isValid());
        std::vector<std::string> got;
        leaves(*p.mime, got, decode);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(normalized(got[i]), normalized(want[i]));
        }
    }
}

TEST(MIMERoundTrip, LeavesMatchPythonEmail)
{
    compareWithPython(false);
}

TEST(MIMERoundTrip, DecodedLeavesMatchPythonEmail)
{
    compareWithPython(true);
}

}  // namespace

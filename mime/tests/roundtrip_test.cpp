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
using mimetest::withCRLF;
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
    {"msg_15.txt", "inner and outer multipart share one boundary"},
    {"msg_38.txt", "a delimiter line of the outer multipart inside an inner one"},
    {"msg_39.txt", "inner and outer multipart share one boundary"},
    {"msg_41.txt", "multipart without boundary parameter"},
    {"msg_42.txt", "embedded multipart whose first delimiter is the closing one"},
};

// Messages whose structure Python's email module reads otherwise.
const CorpusNote kOtherStructure[] = {
    {"msg_16.txt", "message/delivery-status: Python splits its header blocks into parts"},
    {"msg_43.txt", "message/delivery-status: Python splits its header blocks into parts"},
};

template <size_t N>
const char* noteFor(const CorpusNote (&notes)[N], const std::string& file)
{
    for (const auto& n : notes)
        if (file == n.file) return n.reason;
    return nullptr;
}


// Parse and write of an unchanged message gives the message back; a second
// rewrite equals the first. A malformed message is cut where the fault lay
// and never written back (the daemon quarantines its spool).
TEST(MIMERoundTrip, PythonCorpus)
{
    const auto files = corpusFiles();
    ASSERT_EQ(files.size(), 47u) << "install libpython3.11-testsuite for " << kCorpus;
    size_t before = mimetest::sectionFilesLeft();
    size_t identical = 0, wellFormed = 0;
    for (const auto& file : files) {
        const std::string name = baseName(file);
        SCOPED_TRACE(name);
        const bool malformed = noteFor(kMalformed, name) != nullptr;
        wellFormed += malformed ? 0 : 1;
        // As Sendmail spools it, and as written (line ends kept as they came).
        const std::string inputs[] = {withCRLF(zepatest::readFile(file)), zepatest::readFile(file)};
        for (const std::string& input : inputs) {
            auto first = parseText(input);
            ASSERT_TRUE(first->isValid());
            EXPECT_EQ(first->isMalformed(), malformed ? 1 : 0);
            if (malformed) continue;
            int r = 0;
            const std::string out = mimetest::written(*first.mime, &r);
            ASSERT_EQ(r, static_cast<int>(out.size()));
            EXPECT_EQ(out, input);
            if (out == input && &input == &inputs[0]) ++identical;
            EXPECT_EQ(mimetest::written(*first.mime), out);
        }
    }
    std::printf("byte-identical after parse and write: %zu of %zu well-formed (%zu malformed)\n", identical,
                wellFormed, files.size() - wellFormed);
    EXPECT_EQ(identical, wellFormed);
    EXPECT_EQ(mimetest::sectionFilesLeft(), before);
}

void compareWithPython(bool decode)
{
    std::vector<std::string> files;
    for (const auto& file : corpusFiles()) {
        const std::string name = baseName(file);
        if (!noteFor(kMalformed, name) && !noteFor(kOtherStructure, name)) files.push_back(file);
    }
    ASSERT_EQ(files.size(), 47u - 11u);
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

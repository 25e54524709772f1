// Taking the source: a built message never reads it again, a failed read or
// section write fails the parse, body-file suffixes, every buffer and read
// block cut gives the tree of whole lines, nested messages are not copied
// per level, long lines (their bound, their memory), a clean parse rewrites
// clean, the parser's log lines, and section files that cannot be made.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>

#include "MimeTestUtil.h"

namespace {

using mimetest::chain;
using mimetest::describe;
using mimetest::Env;
using mimetest::kMixed;
using mimetest::nestedChain;
using mimetest::parseText;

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
    ZEPA_SKIP_UNDER_SANITIZERS();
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

// Queue-file pairs: exact control and data bytes, the marker's life, and that
// every failure leaves either a whole pair or nothing at all.
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "NotificationTestUtil.h"
#include "QorQueueFile.h"

using zepatest::listDir;
using zepatest::readFile;

namespace {

std::string qfOf(const QorQueueFilePair& pair) { return "qf" + pair.baseName(); }
std::string dfOf(const QorQueueFilePair& pair) { return "df" + pair.baseName(); }

std::vector<std::string> sorted(std::vector<std::string> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

int modeOf(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// Writes one pair with hostile values and compares its bytes.
void writePairBytes(const std::string& dir, int format, const std::string& wantControl)
{
    QorQueueFilePair pair(dir, kVirusQuarantinePrefix, kQueueEolLf, format);
    ASSERT_TRUE(pair.isValid());
    EXPECT_EQ(pair.baseName().size(), std::string(kVirusQuarantinePrefix).size() + 7);
    EXPECT_EQ(pair.baseName().compare(0, 22, "ZEPA-VIRUS-QUARANTINE-"), 0);

    ASSERT_GE(pair.addLine(kQueueSender, "<s@example.org>"), 0);
    for (const char* r : {"<a@example.com>", "<b@example.net>", "<c@example.org>"}) {
        ASSERT_GE(pair.addLine(kQueueRecipient, r), 0);
    }
    ASSERT_GE(pair.addLine(kQueueReason, "The attachment x\r\nRevil@example.com\x01.exe is infected by EICAR"), 0);
    for (const char* line : {"\tleading continuation\r\n", "Subject: hi\r\n", "X-Folded: a\r\n",
                             "\tb\r\n", " c\r\n", "Bare: lf\n", "\r\n", "Inner: x\ry\x7fz\r\n",
                             "NoEnd: z"}) {
        ASSERT_GE(pair.addHeaderLine(line), 0);
    }
    std::string body = "line 1\r\n.\r\nline 3\r\n";
    ASSERT_EQ(pair.data()->write(body), static_cast<int>(body.size()));
    ASSERT_EQ(pair.commit(), 0);

    EXPECT_EQ(listDir(dir), sorted({qfOf(pair), dfOf(pair)}));
    EXPECT_EQ(pair.controlPath(), dir + "/" + qfOf(pair));
    EXPECT_EQ(pair.dataPath(), dir + "/" + dfOf(pair));
    EXPECT_EQ(readFile(pair.controlPath()), wantControl);
    EXPECT_EQ(readFile(pair.dataPath()), body);
    EXPECT_EQ(modeOf(pair.controlPath()), 0600);
    EXPECT_EQ(modeOf(pair.dataPath()), 0600);
}

}  // namespace

// LF control lines, header lines with their own line ends, one "R" line per
// recipient, values that try to add lines of their own, in both formats.
// The directory's name holds the prefix, so "qf" must go after the last "/".
TEST(QueueFilePair, PairBytes)
{
    const std::string head =
        "S<s@example.org>\n"
        "R<a@example.com>\n"
        "R<b@example.net>\n"
        "R<c@example.org>\n"
        "WThe attachment x  Revil@example.com .exe is infected by EICAR\n"
        "H\tleading continuation\r\n"
        "HSubject: hi\r\n"
        "HX-Folded: a\r\n";
    const std::string tail =
        "HBare: lf\n"
        "HInner: x y z\r\n"
        "HNoEnd: z\r\n";
    struct Case {
        const char* label;
        int format;
        std::string wantControl;
    } cases[] = {
        {"Sendmail's format", kQueueSendmailFormat, head + "\tb\r\n c\r\n" + tail + ".\n"},
        {"stored quarantine format", kQueueQuarantineFormat, head + "H\tb\r\nH c\r\n" + tail},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        zepatest::TempDir tmp;
        std::string dir = tmp / "ZEPA-VIRUS-QUARANTINE-dir";
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        writePairBytes(dir, c.format, c.wantControl);
    }
}


// The marker exists from the start until both files are complete; the control
// file has no queue name before commit; a pair never committed vanishes.
TEST(QueueFilePair, MarkerAndNamesDuringWrite)
{
    zepatest::TempDir tmp;
    {
        QorQueueFilePair pair(tmp.path(), kNotificationPrefix, kQueueEolCrLf);
        ASSERT_TRUE(pair.isValid());
        std::string marker = qfOf(pair) + ".lock";
        EXPECT_EQ(pair.markerPath(), tmp / marker);
        EXPECT_EQ(listDir(tmp.path()), sorted({pair.baseName(), dfOf(pair), marker}));

        ASSERT_GE(pair.addLine(kQueueSender, "<a@b.c>"), 0);
        ASSERT_GE(pair.data()->write(std::string(10000, 'x')), 0);
        EXPECT_EQ(listDir(tmp.path()), sorted({pair.baseName(), dfOf(pair), marker}));
        EXPECT_EQ(modeOf(pair.markerPath()), 0600);

        ASSERT_EQ(pair.commit(), 0);
        EXPECT_EQ(listDir(tmp.path()), sorted({qfOf(pair), dfOf(pair)}));
        EXPECT_EQ(readFile(pair.controlPath()), "S<a@b.c>\r\n.\r\n");
        EXPECT_EQ(readFile(pair.dataPath()).size(), 10000u);

        EXPECT_EQ(pair.commit(), -1);
        EXPECT_EQ(pair.addLine(kQueueRecipient, "<late@b.c>"), -1);
        EXPECT_EQ(pair.data(), nullptr);
    }
    EXPECT_EQ(listDir(tmp.path()).size(), 2u);  // a committed pair outlives its writer

    zepatest::TempDir other;
    {
        QorQueueFilePair pair(other.path(), kNotificationPrefix, kQueueEolCrLf);
        ASSERT_TRUE(pair.isValid());
        ASSERT_GE(pair.addLine(kQueueSender, "<a@b.c>"), 0);
        ASSERT_GE(pair.data()->write(std::string(10000, 'x')), 0);
    }
    EXPECT_TRUE(listDir(other.path()).empty());

    // A control file of the same name already there is never replaced.
    zepatest::TempDir taken;
    {
        QorQueueFilePair pair(taken.path(), kNotificationPrefix, kQueueEolCrLf);
        ASSERT_TRUE(pair.isValid());
        ASSERT_GE(pair.addLine(kQueueSender, "<a@b.c>"), 0);
        ASSERT_TRUE(zepatest::writeFile(pair.controlPath(), "theirs"));
        EXPECT_EQ(pair.commit(), -1);
        EXPECT_EQ(readFile(pair.controlPath()), "theirs");
    }
    EXPECT_EQ(listDir(taken.path()).size(), 1u);
}

// A pair that cannot be started leaves nothing behind.
TEST(QueueFilePair, UnusableDirectoryOrName)
{
    struct Case {
        const char* label;
        std::string dir;     // relative to the test directory
        std::string prefix;
    };
    const std::vector<Case> cases = {
        {"missing directory", "missing", kNotificationPrefix},
        {"directory is a file", "plain-file", kNotificationPrefix},
        {"marker name too long", ".", std::string(246, 'P')},
        {"every name too long", ".", std::string(250, 'P')},
        {"empty prefix", ".", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        zepatest::TempDir tmp;
        ASSERT_TRUE(zepatest::writeFile(tmp / "plain-file", "x"));
        {
            QorQueueFilePair pair(tmp / c.dir, c.prefix.c_str(), kQueueEolCrLf);
            EXPECT_FALSE(pair.isValid());
            EXPECT_EQ(pair.control(), nullptr);
            EXPECT_EQ(pair.data(), nullptr);
            EXPECT_EQ(pair.addLine(kQueueSender, "x"), -1);
            EXPECT_EQ(pair.commit(), -1);
        }
        EXPECT_EQ(listDir(tmp.path()), std::vector<std::string>{"plain-file"});
    }
}

namespace {

enum ChildResult { kCommitted = 0, kInvalid = 1, kWriteFailed = 2, kCommitFailed = 3 };

// Writes one pair with headerBytes of header lines and bodyBytes of body.
int writePair(const std::string& dir, size_t headerBytes, size_t bodyBytes)
{
    QorQueueFilePair pair(dir, kTypeQuarantinePrefix, kQueueEolLf);
    if (!pair.isValid()) return kInvalid;
    bool ok = pair.addLine(kQueueSender, "<s@example.org>") >= 0 &&
              pair.addLine(kQueueRecipient, "<r@example.com>") >= 0 &&
              pair.addLine(kQueueReason, "This is a malformed message.") >= 0;
    std::string header = "X-Pad: " + std::string(91, 'h') + "\r\n";  // 100 bytes
    for (size_t n = 0; ok && n < headerBytes; n += header.size()) {
        ok = pair.addHeaderLine(header) >= 0;
    }
    std::string chunk(1000, 'b');
    for (size_t n = 0; ok && n < bodyBytes; n += chunk.size()) {
        ok = pair.data()->write(chunk) == static_cast<int>(chunk.size());
    }
    if (!ok) return kWriteFailed;
    return pair.commit() == 0 ? kCommitted : kCommitFailed;
}

// Whole pair or nothing: the directory's state after a writer's result.
void expectWholeOrNothing(const std::string& dir, int result, size_t bodyBytes)
{
    std::vector<std::string> names = listDir(dir);
    if (result != kCommitted) {
        EXPECT_TRUE(names.empty()) << "left behind: " << (names.empty() ? "" : names[0]);
        return;
    }
    std::string qf = zepatest::onlyEntry(dir, "qf");
    std::string df = zepatest::onlyEntry(dir, "df");
    ASSERT_EQ(names.size(), 2u);
    ASSERT_FALSE(qf.empty());
    ASSERT_FALSE(df.empty());
    EXPECT_EQ(qf.substr(2), df.substr(2));
    std::string control = readFile(dir + "/" + qf);
    EXPECT_EQ(control.compare(0, 17, "S<s@example.org>\n"), 0);
    EXPECT_EQ(control.substr(control.size() - 2), ".\n");
    EXPECT_EQ(readFile(dir + "/" + df).size(), bodyBytes);
}

}  // namespace

// Writes that fail past a file-size limit, at any point of the pair, whether
// in the body, in the control collector or at the final flush.
TEST(QueueFilePair, FileSizeLimitLeavesWholePairOrNothing)
{
    struct Case {
        const char* label;
        size_t headerBytes;
        size_t bodyBytes;
        rlim_t limit;
        int want;
    };
    const std::vector<Case> cases = {
        {"body fails at the final flush", 100, 3000, 2000, kCommitFailed},
        {"body fails while written", 100, 20000, 9000, kWriteFailed},
        {"body exactly at the limit", 100, 6000, 6000, kCommitted},
        {"control collector fails while written", 200000, 100, 9000, kWriteFailed},
        {"control collector fails when kept at commit", 3000, 100, 2000, kCommitFailed},
        {"nothing may be written", 0, 1000, 0, kCommitFailed},
        {"no limit", 20000, 20000, RLIM_INFINITY, kCommitted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        zepatest::TempDir tmp;
        int result = zepatest::runInChild([&] {
            if (!zepatest::setSoftLimit(RLIMIT_FSIZE, c.limit)) return 99;
            return writePair(tmp.path(), c.headerBytes, c.bodyBytes);
        });
        EXPECT_EQ(result, c.want);
        expectWholeOrNothing(tmp.path(), result, c.bodyBytes);
    }
}

// Running out of descriptors at each step in turn: reservation, marker, data
// file.
TEST(QueueFilePair, DescriptorLimitLeavesWholePairOrNothing)
{
    ZEPA_SKIP_UNDER_SANITIZERS();
    std::set<int> seen;
    for (int extra = 0; extra <= 6; ++extra) {
        SCOPED_TRACE("free descriptors: " + std::to_string(extra));
        zepatest::TempDir tmp;
        int result = zepatest::runInChild([&] {
            rlim_t limit = static_cast<rlim_t>(zepatest::lowestFreeFd() + extra);
            if (!zepatest::setSoftLimit(RLIMIT_NOFILE, limit)) return 99;
            return writePair(tmp.path(), 100, 5000);
        });
        ASSERT_NE(result, 99);
        seen.insert(result);
        expectWholeOrNothing(tmp.path(), result, 5000);
    }
    EXPECT_TRUE(seen.count(kCommitted));
    EXPECT_TRUE(seen.count(kInvalid));
}

// Temporary files: naming, memory-to-disk threshold, keep, sticky failures.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "QorConfig.h"
#include "QorTempFile.h"
#include "QorTestUtil.h"

namespace {

using zepatest::TempDir;

// Takes temporary files through their life: content held in memory up to a threshold, moved to
// disk beyond it or on request, reopened for reading, and removed or kept at the end. The name is
// drawn at construction, before a file exists, and changes only if it turns out to be taken at
// creation. Failures come in two kinds: a failed move to disk makes later calls answer -1, while a
// write refused in reading mode leaves the file usable. Content is compared through readAll, which
// joins the lines with their line ends.
std::string readAll(QorFile& f)
{
    std::string all, line;
    while (f.readLine(line, 1) > 0) all += line;
    return all;
}

TEST(TempFile, NamingAndSuffix)
{
    TempDir dir;
    struct Case {
        const char* label;
        std::string suffix;
        // The suffix as it must appear in the name: unwanted bytes are replaced one for one, so a
        // two-byte UTF-8 letter gives two underscores, and only the last 64 bytes stay. 100 n's
        // and ".com" make 104, of which 60 n's and ".com" are left.
        std::string wantSuffix;
    };
    const Case cases[] = {
        {"no suffix", "", ""},
        {"extension", ".pdf", ".pdf"},
        {"path separators replaced", "./../../etc/passwd", "._.._.._etc_passwd"},
        {"control bytes, blanks and 8-bit bytes replaced", ".e\r\nx e\xC3\xA9\x7f", ".e__x_e___"},
        {"separator inside a name", "a/.exe", "a_.exe"},
        {"long: the end kept, extension and all", std::string(100, 'n') + ".com", std::string(60, 'n') + ".com"},
        {"sixty-four kept whole", std::string(60, 'n') + ".txt", std::string(60, 'n') + ".txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // After the suffix come the keep flag and the threshold in bytes: 0 has the file removed
        // at the end, and 4096 leaves the seven bytes written below in memory.
        QorTempFile f(dir.path().c_str(), "ZEPA-BODY", c.suffix.c_str(), 0, 4096, 4096);
        ASSERT_TRUE(f.isValid());
        std::string p = f.getPathCStr();
        const std::string head = dir / "ZEPA-BODY-";
        ASSERT_EQ(p.compare(0, head.size(), head), 0) << p;
        // Exactly six drawn characters stand between the prefix and the suffix.
        EXPECT_EQ(p.size(), head.size() + 6 + c.wantSuffix.size());
        EXPECT_EQ(p.substr(head.size() + 6), c.wantSuffix);
        std::string viaOut;
        f.getPath(viaOut);
        EXPECT_EQ(viaOut, p);
        // Nothing on disk until asked for; then under the name already given.
        ASSERT_EQ(f.write("content"), 7);
        EXPECT_FALSE(zepatest::exists(p));
        EXPECT_FALSE(f.onDisk());
        ASSERT_EQ(f.toDisk(), 0);
        EXPECT_TRUE(f.onDisk());
        EXPECT_EQ(f.getPathCStr(), p);
        EXPECT_EQ(zepatest::readFile(p), "content");  // whole, for readers by path
    }
    // Each f has ended with its loop pass, and with keep at 0 its destructor removed the file that
    // toDisk had made.
    EXPECT_TRUE(zepatest::listDir(dir.path()).empty());
}

// Content under the threshold needs no file system at all: a missing
// directory shows only when the file must go to disk, and then for good.
TEST(TempFile, MissingDirectoryShowsOnlyOnDisk)
{
    TempDir dir;
    const std::string missing = dir / "missing";
    QorTempFile f(missing.c_str(), "ZEPA-X", ".txt", 0, 16, 4096);
    ASSERT_TRUE(f.isValid());
    ASSERT_EQ(f.write("under"), 5);
    ASSERT_EQ(f.reopen(O_RDONLY, 0), 0);
    EXPECT_EQ(readAll(f), "under");
    ASSERT_EQ(f.reopen(O_WRONLY | O_APPEND, 0), 0);
    // The 5 bytes held and these 23 make 28, over the threshold of 16: the first call that needs
    // the directory is the first to fail.
    EXPECT_EQ(f.write(" and over the threshold"), -1);
    EXPECT_NE(f.failed(), 0);
    EXPECT_EQ(f.toDisk(), -1);
    EXPECT_EQ(f.reopen(O_RDONLY, 0), -1);
    EXPECT_EQ(f.close(), -1);

    // Kept, it must reach the disk at close: that fails too.
    QorTempFile kept(missing.c_str(), "ZEPA-K", "", 1, 4096, 4096);
    ASSERT_EQ(kept.write("x"), 1);
    EXPECT_EQ(kept.close(), -1);
    EXPECT_TRUE(zepatest::listDir(dir.path()).empty());
}

// The name chosen at construction may be taken by the time the file is made:
// creation picks a new one and never touches what is there.
TEST(TempFile, TakenNameAtCreationPicksANewOne)
{
    struct Case {
        const char* label;
        // With a link at the chosen name, a creation that followed it would write into victim;
        // that is why victim is read back too.
        bool link;
    };
    const Case cases[] = {{"a file of someone else", false}, {"a link to a victim", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        const std::string victim = dir / "victim";
        ASSERT_TRUE(zepatest::writeFile(victim, "precious"));
        QorTempFile f(dir.path().c_str(), "ZEPA-L", ".doc", 0, 4, 4096);
        // Read before the first write, while no file exists yet, so that the name can be taken
        // ahead of the creation.
        const std::string chosen = f.getPathCStr();
        if (c.link) {
            ASSERT_EQ(symlink(victim.c_str(), chosen.c_str()), 0);
        } else {
            ASSERT_TRUE(zepatest::writeFile(chosen, "theirs"));
        }
        // Eight bytes exceed the threshold of 4, so the file is created here and the name has to
        // be asked for again.
        ASSERT_EQ(f.write("spilled!"), 8);
        const std::string made = f.getPathCStr();
        EXPECT_NE(made, chosen);
        EXPECT_EQ(made.substr(made.size() - 4), ".doc");
        EXPECT_EQ(zepatest::readFile(victim), "precious");
        EXPECT_EQ(zepatest::readFile(chosen), c.link ? "precious" : "theirs");
        // Written bytes may still sit in the buffer; a reader by path sees them only after the
        // flush.
        ASSERT_EQ(f.flush(), 0);
        EXPECT_EQ(zepatest::readFile(made), "spilled!");
        EXPECT_EQ(f.close(), 0);
        EXPECT_FALSE(zepatest::exists(made));
        EXPECT_TRUE(zepatest::exists(chosen));
    }
}

// Names are never drawn twice in one process, and a forked child draws its own.
TEST(TempFile, NamesAreDistinct)
{
    std::set<std::string> names;
    for (int i = 0; i < 20000; ++i) {
        // The directory need not exist: nothing is written, so the file stays in memory and only
        // its name is drawn.
        QorTempFile f("/nonexistent", "ZEPA-N", "", 0, 4096, 16);
        ASSERT_TRUE(names.insert(f.getPathCStr()).second) << f.getPathCStr();
    }
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    if (child == 0) {
        // Drawn after the fork: a generator whose state was merely copied would give the child and
        // the parent's next file the same name.
        QorTempFile f("/nonexistent", "ZEPA-N", "", 0, 4096, 16);
        std::string name = f.getPathCStr();
        _exit(::write(fds[1], name.data(), name.size()) == static_cast<ssize_t>(name.size()) ? 0 : 1);
    }
    (void)::close(fds[1]);
    char buf[256];
    // With the parent's writing end closed, a child that dies without writing gives 0 here instead
    // of blocking the test.
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    (void)::close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_GT(n, 0);
    QorTempFile next("/nonexistent", "ZEPA-N", "", 0, 4096, 16);
    EXPECT_NE(std::string(buf, static_cast<size_t>(n)), next.getPathCStr());
}

TEST(TempFile, ThresholdTable)
{
    struct Case {
        const char* label;
        int threshold;
        std::string content;
        int wantType;
    };
    const Case cases[] = {
        {"at threshold stays in memory", 4096, std::string(4096, 'a'), kFileMemory},
        {"one byte more spills", 4096, std::string(4097, 'b'), kFileDisk},
        {"zero: disk from the start", 0, "x", kFileDisk},
        {"negative: first byte spills", -1, "y", kFileDisk},
        {"empty: in memory with a block", 4096, "", kFileMemory},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        QorTempFile f(dir.path().c_str(), "ZEPA-T", "", 0, c.threshold, 4096);
        ASSERT_TRUE(f.isValid());
        ASSERT_EQ(f.write(c.content), static_cast<int>(c.content.size()));
        EXPECT_EQ(f.getType(), c.wantType);
        EXPECT_EQ(f.size(), static_cast<int>(c.content.size()));
        // A buffer is there exactly while the content is in memory, even for empty content.
        // filterUUFiles relies on that when it searches a text without reading it line by line.
        EXPECT_EQ(f.getBuffer() != nullptr, c.wantType == kFileMemory);
        ASSERT_EQ(f.reopen(O_RDONLY, 0), 0);
        EXPECT_EQ(readAll(f), c.content);
    }
}

TEST(TempFile, SpillKeepsEveryByteAcrossWriteKinds)
{
    TempDir dir;
    QorTempFile f(dir.path().c_str(), "ZEPA-T", "", 0, 10, 4);
    // The second argument picks the line end, 1 for CR LF and 0 for LF alone, and the result
    // counts it: 5 + 2 = 7 here, 4 + 1 = 5 below.
    ASSERT_EQ(f.writeLine("12345", 1), 7);
    ASSERT_EQ(f.getType(), kFileMemory);
    ASSERT_EQ(f.writeLine("6789", 0), 5);  // 7 + 4 > 10: spills first
    EXPECT_EQ(f.getType(), kFileDisk);
    ASSERT_EQ(f.write("tail"), 4);
    EXPECT_EQ(f.size(), 16);
    // An unknown line end is refused before anything is written: the size stays 7 + 5 + 4 = 16,
    // and no x is read back.
    EXPECT_EQ(f.writeLine("x", 5), -1);
    ASSERT_EQ(f.reopen(O_RDONLY, 0), 0);
    EXPECT_EQ(readAll(f), "12345\r\n6789\ntail");
}

TEST(TempFile, CrLfReadBackMemoryAndDisk)
{
    // 4096 keeps the content in memory and 0 puts it on disk; both ways of reading must give the
    // same lines and counts.
    for (int threshold : {4096, 0}) {
        SCOPED_TRACE(threshold);
        TempDir dir;
        QorTempFile f(dir.path().c_str(), "ZEPA-T", "", 0, threshold, 4096);
        ASSERT_EQ(f.write("a\r\nb"), 4);
        ASSERT_EQ(f.reopen(O_RDONLY, 0), 0);
        std::string line;
        // The count includes the line end, and a last line without one still counts. Only the end
        // of the content gives 0, which is what stops readAll.
        EXPECT_EQ(f.readLine(line, 1), 3);
        EXPECT_EQ(line, "a\r\n");
        EXPECT_EQ(f.readLine(line, 1), 1);
        EXPECT_EQ(line, "b");
        EXPECT_EQ(f.readLine(line, 1), 0);
    }
}

TEST(TempFile, KeepAndClose)
{
    TempDir dir;
    std::string kept, dropped, empty;
    {
        QorTempFile k(dir.path().c_str(), "ZEPA-K", "", 1, 4096, 4096);
        // Well under the threshold, so nothing but the destructor can bring this content to disk.
        ASSERT_EQ(k.write("never spilled"), 13);
        kept = k.getPathCStr();
        QorTempFile d(dir.path().c_str(), "ZEPA-D", "", 0, 0, 4096);
        ASSERT_EQ(d.write("on disk"), 7);
        dropped = d.getPathCStr();
        QorTempFile e(dir.path().c_str(), "ZEPA-E", "", 1, 4096, 4096);
        // Nothing is written to e, yet a kept file must exist afterwards, if only as an empty one.
        empty = e.getPathCStr();
    }
    EXPECT_EQ(zepatest::readFile(kept), "never spilled");
    EXPECT_FALSE(zepatest::exists(dropped));
    EXPECT_TRUE(zepatest::exists(empty));
    EXPECT_EQ(zepatest::readFile(empty), "");
}

TEST(TempFile, SecondCloseDoesNotUnlinkAgain)
{
    TempDir dir;
    QorTempFile f(dir.path().c_str(), "ZEPA-C", "", 0, 4096, 4096);
    const std::string p = f.getPathCStr();
    EXPECT_EQ(f.close(), 0);
    EXPECT_FALSE(zepatest::exists(p));
    // Somebody else now owns that name.
    ASSERT_TRUE(zepatest::writeFile(p, "theirs"));
    // The first close gave up the path for good; a repeated one reports 0 and must not act on the
    // name again.
    EXPECT_EQ(f.close(), 0);
    EXPECT_EQ(zepatest::readFile(p), "theirs");
    unsigned char b;
    EXPECT_EQ(f.read(&b, 1), -1);
    EXPECT_EQ(f.write("x"), -1);
}

TEST(TempFile, FailedSpillIsSticky)
{
    TempDir dir;
    const std::string sub = dir / "sub";
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    QorTempFile f(sub.c_str(), "ZEPA-S", "", 0, 8, 4096);
    ASSERT_EQ(f.write("1234"), 4);
    // The directory vanishes: the spill cannot create the disk file.
    ASSERT_EQ(rmdir(sub.c_str()), 0);
    // 4 + 5 = 9 exceeds the threshold of 8, so this write has to create the file.
    EXPECT_EQ(f.write("56789"), -1);
    EXPECT_NE(f.failed(), 0);
    // One byte more than the first four would fit in memory, but the earlier failure decides.
    EXPECT_EQ(f.write("x"), -1);
    EXPECT_EQ(f.reopen(O_RDONLY, 0), -1);
    unsigned char b;
    EXPECT_EQ(f.read(&b, 1), -1);
    EXPECT_EQ(f.toDisk(), -1);
    // The failure is reported once more at close, so a caller that checks only there still learns
    // of it.
    EXPECT_EQ(f.close(), -1);
}

TEST(TempFile, FailedFinalFlushIsReported)
{
    TempDir dir;
    QorTempFile f(dir.path().c_str(), "ZEPA-F", "", 1, 0, 4096);
    ASSERT_EQ(f.write("pending"), 7);
    // Swap the file underneath for one that cannot take data: the buffered
    // bytes fail at close.
    const std::string p = f.getPathCStr();
    ASSERT_EQ(unlink(p.c_str()), 0);
    ASSERT_EQ(symlink("/dev/full", p.c_str()), 0);
    // Opening by path now follows the link, so later bytes go to /dev/full, where writing fails
    // for lack of space.
    ASSERT_EQ(f.reopen(O_WRONLY | O_APPEND, 0), 0);  // flushes "pending" to the old inode
    // Four bytes fit in the buffer, so the write itself succeeds and the failure shows only when
    // close flushes.
    ASSERT_EQ(f.write("more"), 4);
    EXPECT_EQ(f.close(), -1);
}

TEST(TempFile, TruncatingReopenRestartsSize)
{
    TempDir dir;
    QorTempFile f(dir.path().c_str(), "ZEPA-R", "", 0, 4096, 4096);
    ASSERT_EQ(f.write("abcdef"), 6);
    // Without O_APPEND the reopen empties the file: the size counts from 0 again, and nothing of
    // "abcdef" follows "xy".
    ASSERT_EQ(f.reopen(O_WRONLY, 0), 0);
    ASSERT_EQ(f.write("xy"), 2);
    EXPECT_EQ(f.size(), 2);
    ASSERT_EQ(f.reopen(O_RDONLY, 0), 0);
    EXPECT_EQ(readAll(f), "xy");
}


TEST(TempFile, WriteWhileReadingIsRefusedWithoutHarm)
{
    TempDir dir;
    QorTempFile f(dir.path().c_str(), "ZEPA-W", "", 0, 0, 4096);
    ASSERT_EQ(f.write("kept"), 4);
    ASSERT_EQ(f.reopen(O_RDONLY, 0), 0);
    EXPECT_EQ(f.write("x"), -1);
    // A write refused for the open mode is no failure of the file, unlike a failed spill; reading
    // goes on as before.
    EXPECT_EQ(f.failed(), 0);
    EXPECT_EQ(readAll(f), "kept");
}


size_t openDescriptors()
{
    // Listing the directory takes a descriptor itself, but the same in every count, so the numbers
    // stay comparable.
    return zepatest::listDir("/proc/self/fd").size();
}

TEST(TempFile, ParkLetsGoOfTheDescriptorAndKeepsEveryByte)
{
    TempDir dir;
    for (int threshold : {0, 4096}) {
        SCOPED_TRACE(threshold);
        // Counted before f exists, so an equal count after park means that f holds no descriptor
        // at all.
        size_t before = openDescriptors();
        QorTempFile f(dir.path().c_str(), "ZEPA-P", "", 0, threshold, 4096);
        ASSERT_EQ(f.writeLine("first", 1), 7);
        ASSERT_EQ(f.write("second"), 6);
        EXPECT_EQ(f.park(), 0);
        EXPECT_EQ(openDescriptors(), before);
        // Parked, the file takes no write until reopened, and loses nothing.
        if (threshold == 0) {
            // Tried on the disk file only; the refusal must leave failed() at 0 and the 7 + 6 = 13
            // bytes whole.
            EXPECT_EQ(f.write("x"), -1);
        }
        EXPECT_EQ(f.failed(), 0);
        EXPECT_EQ(f.size(), 13);
        ASSERT_EQ(f.reopen(O_RDONLY, 0), 0);
        EXPECT_EQ(readAll(f), "first\r\nsecond");
        EXPECT_EQ(f.close(), 0);
        EXPECT_EQ(openDescriptors(), before);
    }
}


// Working files go to [admin] tmp_path and stay only when keep_tmp_file is 1.
TEST(TempFile, WorkFilesFollowTheConfiguration)
{
    TempDir dir;
    const std::string tmp = dir / "tmp";
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
    for (const char* keep : {"0", "1"}) {
        SCOPED_TRACE(keep);
        ASSERT_TRUE(zepatest::writeFile(dir / "zepa.ini", "[admin]\ntmp_path=" + tmp +
                                                              "\nkeep_tmp_file=" + keep + "\n"));
        // The name is set first and reload then reads the file, so each keep value is in force
        // before makeWorkFile asks for it.
        ASSERT_EQ(QorConfig::setFileName((dir / "zepa.ini").c_str()), 0);
        ASSERT_EQ(QorConfig::reload(), 0);
        std::string path;
        {
            std::unique_ptr<QorTempFile> f = makeWorkFile("ZEPA-WORK", ".txt", 4096);
            ASSERT_TRUE(f->isValid());
            path = f->getPathCStr();
            // The 11 is the length of "/ZEPA-WORK-"; the drawn characters and the suffix after it
            // are left out of the comparison.
            EXPECT_EQ(path.compare(0, tmp.size() + 11, tmp + "/ZEPA-WORK-"), 0) << path;
            EXPECT_EQ(f->write("kept?"), 5);
        }
        EXPECT_EQ(zepatest::exists(path), keep[0] == '1');
        if (keep[0] == '1') {
            EXPECT_EQ(zepatest::readFile(path), "kept?");
        }
    }
}
}  // namespace

// Buffered disk files, memory files and the path helpers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>
#include <thread>

#include "QorFile.h"
#include "QorTestUtil.h"

namespace {

using zepatest::TempDir;

// Lines of a file read back with readLine until it reports the end.
std::vector<std::string> readLines(QorFile& f, int mode)
{
    // readLine returns the line's length with its terminator, so an empty line "\r\n" counts as 2
    // and does not end the loop. A negative result ends it just like 0, so a read error shows up
    // only as missing lines.
    std::vector<std::string> lines;
    std::string line;
    while (f.readLine(line, mode) > 0) lines.push_back(line);
    return lines;
}

// Runs body in a child whose files may not grow past limit bytes; returns the
// child's exit status (the body's result). Only the soft limit is lowered, so
// the body may lift it again with liftFileSizeLimit.
int withFileSizeLimit(rlim_t limit, const std::function<int()>& body)
{
    // The limit belongs to the process, so lowering it in a child leaves the test program's own
    // output and files alone.
    pid_t child = fork();
    if (child == 0) {
        // The default action of SIGXFSZ kills the process. With the signal ignored, a write past
        // the limit fails with EFBIG and the body can look at the result.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl;
        if (getrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(254);
        rl.rlim_cur = limit;
        if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(254);
        // _exit skips the exit handlers and stdio buffers inherited from the parent. Only the low
        // 8 bits of the result survive, and 254 and 255 already report trouble in this helper, so
        // a body should return small codes.
        _exit(body());
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

bool liftFileSizeLimit()
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_FSIZE, &rl) != 0) return false;
    // A process may raise its soft limit up to the hard one without privilege, which is why the
    // hard limit must stay as it was.
    rl.rlim_cur = rl.rlim_max;
    return setrlimit(RLIMIT_FSIZE, &rl) == 0;
}

// Mixes the line ends that matter: CR LF, a line that is only CR LF, a bare LF, and a last line
// with no terminator. It is 12 + 8 + 2 + 17 + 15 = 54 bytes long.
const std::string kText = "first line\r\nsecond\r\n\r\nfourth has no CR\nlast without LF";

TEST(DiskFile, EveryBufferSizeGivesTheSameLinesAndBytes)
{
    TempDir dir;
    const std::string path = dir / "text";
    ASSERT_TRUE(zepatest::writeFile(path, kText));
    const std::vector<std::string> want = {"first line\r\n", "second\r\n", "\r\n",
                                           "fourth has no CR\n", "last without LF"};
    // Capacities run from 1 to 55, so a block edge falls at each offset of the text once, between
    // a CR and its LF too, and the last round has a block with one byte to spare.
    for (int cap = 1; cap <= static_cast<int>(kText.size()) + 1; ++cap) {
        SCOPED_TRACE("capacity " + std::to_string(cap));
        for (int mode = 0; mode <= 1; ++mode) {
            QorDskFile f(path.c_str(), O_RDONLY, 0600, cap);
            ASSERT_TRUE(f.isValid());
            EXPECT_EQ(readLines(f, mode), want);
            // The old content shows that readLine empties its argument at the end of the file
            // instead of leaving the previous line in it.
            std::string line = "x";
            EXPECT_EQ(f.readLine(line, mode), 0);
            EXPECT_TRUE(line.empty());
        }
        QorDskFile f(path.c_str(), O_RDONLY, 0600, cap);
        std::string all;
        // 54 is not a multiple of 7, so the pieces cannot all be full, and with most capacities
        // they straddle block edges.
        unsigned char buf[7];
        int n;
        while ((n = f.read(buf, sizeof buf)) > 0) all.append(reinterpret_cast<char*>(buf), n);
        EXPECT_EQ(n, 0);
        EXPECT_EQ(all, kText);
    }
}

TEST(DiskFile, LoneCrAtBlockEndIsKept)
{
    TempDir dir;
    const std::string path = dir / "cr";
    // With blocks of 4 the file arrives as "abc\r", "X\nen" and "d\r". The first CR can be judged
    // only after the next block is loaded, and the last one has nothing after it at all; both must
    // come back as ordinary bytes.
    ASSERT_TRUE(zepatest::writeFile(path, "abc\rX\nend\r"));
    QorDskFile f(path.c_str(), O_RDONLY, 0600, 4);  // "abc\r" fills the first block
    EXPECT_EQ(readLines(f, 1), (std::vector<std::string>{"abc\rX\n", "end\r"}));
}

TEST(DiskFile, ExactMultipleOfCapacity)
{
    TempDir dir;
    const std::string path = dir / "eight";
    ASSERT_TRUE(zepatest::writeFile(path, "abcdefgh"));
    // Eight bytes are exactly two blocks of 4, so the end is found only by a further read that
    // gets nothing. That must give 0, not an error or the old block again.
    QorDskFile f(path.c_str(), O_RDONLY, 0600, 4);
    unsigned char buf[8];
    EXPECT_EQ(f.read(buf, 8), 8);
    EXPECT_EQ(f.read(buf, 8), 0);
    EXPECT_EQ(f.read(buf, 0), 0);
}

TEST(DiskFile, WriteSizeReopenAndModes)
{
    TempDir dir;
    const std::string path = dir / "out";
    QorDskFile f(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600, 4);
    ASSERT_TRUE(f.isValid());
    // Mode 1 appends CR LF, so "abc" counts as 3 + 2 = 5 bytes. Mode 2 is refused and must add
    // nothing, which the size of 5 + 2 = 7 below confirms.
    EXPECT_EQ(f.writeLine("abc", 1), 5);
    EXPECT_EQ(f.writeLine("x", 2), -1);
    EXPECT_EQ(f.write("12"), 2);
    EXPECT_EQ(f.size(), 7);  // pending bytes count too
    unsigned char buf[4];
    EXPECT_EQ(f.read(buf, 4), -1);
    // reopen has to write out what is still buffered before it switches to reading; otherwise the
    // tail "12" would be missing from the lines read back.
    ASSERT_EQ(f.reopen(O_RDONLY, 0), 0);
    EXPECT_EQ(readLines(f, 0), (std::vector<std::string>{"abc\r\n", "12"}));
    EXPECT_EQ(f.write("x"), -1);
    ASSERT_EQ(f.reopen(O_RDWR, 0), 0);  // opens, but without a buffer
    EXPECT_EQ(f.read(buf, 1), -1);
    EXPECT_EQ(f.write("x"), -1);

    // The constructor treats O_RDWR more strictly than reopen does: here the object is invalid
    // from the start.
    QorDskFile rdwr(path.c_str(), O_RDWR, 0600, 0);
    EXPECT_FALSE(rdwr.isValid());
    QorDskFile missing((dir / "no/such").c_str(), O_RDONLY, 0600, 0);
    EXPECT_FALSE(missing.isValid());
    QorDskFile none(nullptr, O_RDONLY, 0600, 0);
    EXPECT_FALSE(none.isValid());
}

TEST(DiskFile, SizePastTheIntRangeIsAFailure)
{
    // A sparse file: 4 GiB + 10 must not come back as 10.
    TempDir dir;
    const std::string path = dir / "huge";
    QorDskFile f(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600, 0);
    ASSERT_TRUE(f.isValid());
    // ftruncate moves the end of the file without writing data, so the test needs almost no disk
    // space. The constant is 4LL because shifting a plain int 4 by 30 would overflow.
    ASSERT_EQ(ftruncate(f.getFd(), (4LL << 30) + 10), 0);
    EXPECT_EQ(f.size(), -1);
    // The failure belongs to that one call: once the file is small again, the same object reports
    // its size.
    ASSERT_EQ(ftruncate(f.getFd(), 10), 0);
    EXPECT_EQ(f.size(), 10);
}

TEST(DiskFile, FailedWriteIsReportedAndSticky)
{
    // /dev/full opens normally but fails each write with ENOSPC. Four bytes fit in the block of 8,
    // so the error can appear only at the flush.
    QorDskFile full("/dev/full", O_WRONLY, 0600, 8);
    ASSERT_TRUE(full.isValid());
    EXPECT_EQ(full.write("1234"), 4);  // still buffered
    EXPECT_EQ(full.flush(), -1);
    // The byte is refused because of the earlier failure, before anything new is tried on the
    // device. close reports it again, so a caller that checks only close still learns of the loss.
    EXPECT_EQ(full.write("5"), -1);
    EXPECT_EQ(full.close(), -1);
}

TEST(DiskFile, ShortWriteIsNeitherLostNorRepeated)
{
    // The kernel takes 10 bytes of a 16-byte block and then refuses. Once the
    // limit is lifted, a further flush must add exactly the 6 bytes left over:
    // a block kept whole would repeat the first 10, a dropped one lose the rest.
    TempDir dir;
    const std::string path = dir / "limited";
    // gtest failures recorded in the child would not reach the parent, so each step returns a
    // number of its own and rc tells which one failed.
    int rc = withFileSizeLimit(10, [&] {
        QorDskFile f(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600, 16);
        // Sixteen bytes fill the block of 16, so write itself has to empty it and is the first to
        // meet the limit.
        if (f.write(reinterpret_cast<const unsigned char*>("0123456789abcdef"), 16) != -1) return 1;
        if (f.flush() != -1) return 2;
        // Two attempts have been made by now, yet the file must hold the 10 accepted bytes just
        // once.
        if (zepatest::readFile(path) != "0123456789") return 3;
        if (!liftFileSizeLimit()) return 4;
        // The failure stays reported even though the remainder now gets out.
        if (f.flush() != -1) return 5;
        if (f.close() != -1) return 6;
        return 0;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(zepatest::readFile(path), "0123456789abcdef");
}

// volatile sig_atomic_t is the type that the language lets a signal handler store to while other
// code polls it.
volatile sig_atomic_t writeInterrupted = 0;
void onInterrupt(int)
{
    writeInterrupted = 1;
}

// "<number> <first argument>" of the system call the thread tid sleeps in,
// "running" while it runs, "" when the kernel does not tell.
std::string blockedCall(pid_t tid)
{
    const std::string file = "/proc/self/task/" + std::to_string(tid) + "/syscall";
    std::istringstream in(zepatest::readFile(file));
    std::string number, first;
    in >> number >> first;
    // "running" has no second word and is returned alone, so it can never equal the "number
    // argument" text the test waits for.
    return first.empty() ? number : number + " " + first;
}

TEST(DiskFile, InterruptedWriteIsResumed)
{
    // A writer blocked on a full pipe gets a signal whose handler does not
    // restart system calls: write fails with EINTR having taken nothing, and
    // the flush must simply try again rather than report a failure.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Opening the /proc entry creates a new open file description for the same pipe, with status
    // flags of its own. The open does not wait for a reader, since fds[0] is already there.
    QorDskFile f(("/proc/self/fd/" + std::to_string(fds[1])).c_str(), O_WRONLY, 0600, 64);
    ASSERT_TRUE(f.isValid());
    ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);  // f has a blocking description of its own
    std::string filler;
    char chunk[4096];
    std::memset(chunk, 'f', sizeof chunk);
    ssize_t put;
    // A non-blocking write of up to PIPE_BUF bytes is taken whole or not at all, so this loop can
    // stop with up to 4095 bytes free. The single bytes below use up that rest; otherwise the
    // payload might fit and the writer would never block.
    while ((put = ::write(fds[1], chunk, sizeof chunk)) > 0)
        filler.append(chunk, static_cast<size_t>(put));
    while (::write(fds[1], chunk, 1) == 1) filler += 'f';  // the last page too
    // The read loop below ends only when no write end is open. With this one closed, f holds the
    // last, and closing f ends the stream.
    ASSERT_EQ(::close(fds[1]), 0);

    struct sigaction action = {}, saved = {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART
    ASSERT_EQ(sigaction(SIGUSR1, &action, &saved), 0);
    writeInterrupted = 0;

    // The 40 bytes fit in f's block of 64, so f.write only buffers them and the blocking system
    // call happens inside f.flush().
    const std::string payload = "every byte of this arrives exactly once\n";
    std::atomic<pid_t> writerTid{0};
    // Starts at 1 so that a thread which never gets to the flush cannot pass for success; 2 means
    // the buffering write failed.
    int flushed = 1;
    std::thread writer([&] {
        // /proc lists threads by kernel thread id, which is not what native_handle() gives.
        writerTid = static_cast<pid_t>(syscall(SYS_gettid));
        flushed = f.write(payload) == static_cast<int>(payload.size()) ? f.flush() : 2;
        (void)f.close();
    });
    while (writerTid == 0) std::this_thread::yield();
    // Only a writer asleep in write() on its descriptor is sure to see EINTR.
    char inWrite[64];
    // The kernel prints arguments in hex, so for call number 1 and descriptor 5 the text is "1
    // 0x5". Including the descriptor rules out a write to some other file.
    std::snprintf(inWrite, sizeof inWrite, "%ld 0x%x", static_cast<long>(SYS_write),
                  static_cast<unsigned>(f.getFd()));
    bool blocked = false;
    // Polls for about ten seconds at most, so a kernel that hides the information leads to a skip
    // and not to a hang.
    for (int i = 0; i < 10000 && !blocked; ++i) {
        blocked = blockedCall(writerTid) == inWrite;
        if (!blocked) usleep(1000);
    }
    if (blocked) {
        // The signal is aimed at the writer thread; one sent to the whole process could be handled
        // by this thread and leave the write undisturbed.
        EXPECT_EQ(pthread_kill(writer.native_handle(), SIGUSR1), 0);
        while (!writeInterrupted) usleep(1000);  // the handler ran: write has returned
    }
    std::string received;
    char buf[8192];
    ssize_t n;
    // Draining makes room for the writer and runs even if it was never seen blocked, because the
    // join below would otherwise wait forever.
    while ((n = ::read(fds[0], buf, sizeof buf)) != 0) {
        if (n > 0) received.append(buf, static_cast<size_t>(n));
        else if (errno != EINTR) break;
    }
    // flushed is a plain int; the join is what makes the writer's store to it visible here.
    writer.join();
    (void)::close(fds[0]);
    (void)sigaction(SIGUSR1, &saved, nullptr);
    if (!blocked) GTEST_SKIP() << "cannot see the writer block in /proc";
    EXPECT_EQ(writeInterrupted, 1);
    EXPECT_EQ(flushed, 0);
    // EXPECT_TRUE with the size keeps a failure from printing the whole pipe content.
    EXPECT_TRUE(received == filler + payload) << received.size() << " bytes received";
}

TEST(MemFile, ReopenTable)
{
    struct Case {
        const char* label;
        int first;   // flags of the reopen after writing "abc"
        int second;  // flags of a further reopen, -1 for none
        std::string write;
        std::string want;
    };
    const Case cases[] = {
        {"append keeps content", O_WRONLY | O_APPEND, -1, "de", "abcde"},
        {"write truncates", O_WRONLY, -1, "de", "de"},
        {"read then append", O_RDONLY, O_WRONLY | O_APPEND, "de", "abcde"},
        {"read then write truncates", O_RDONLY, O_WRONLY, "de", "de"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The directory does not exist, yet the object is valid: the path matters only to toDisk.
        // The step of 2 is smaller than "abc", so even the first write has to grow the block.
        QorMemFile f("/nonexistent/m", O_WRONLY, 0600, 2, nullptr);
        ASSERT_TRUE(f.isValid());
        ASSERT_EQ(f.write("abc"), 3);
        ASSERT_EQ(f.reopen(c.first, 0), 0);
        // With "read then append", "abc" survives both reopens and "de" lands behind it, giving 5
        // bytes. With a plain O_WRONLY last, the content is dropped and only the 2 new bytes
        // remain.
        if (c.second != -1) {
            ASSERT_EQ(f.reopen(c.second, 0), 0);
        }
        ASSERT_EQ(f.write(c.write), static_cast<int>(c.write.size()));
        EXPECT_EQ(f.size(), static_cast<int>(c.want.size()));
        ASSERT_EQ(f.reopen(O_RDONLY, 0), 0);
        std::string line;
        EXPECT_EQ(f.readLine(line, 0), static_cast<int>(c.want.size()));
        EXPECT_EQ(line, c.want);
    }
    QorMemFile f("m", O_WRONLY, 0600, 2, nullptr);
    // Unlike QorDskFile, whose reopen accepts O_RDWR, a memory file refuses it in reopen as well
    // as in the constructor.
    EXPECT_EQ(f.reopen(O_RDWR, 0), -1);
    QorMemFile rdwr("m", O_RDWR, 0600, 2, nullptr);
    EXPECT_FALSE(rdwr.isValid());
}

TEST(MemFile, SizeIsHighWaterMarkAndLinesSplit)
{
    QorMemFile f("m", O_WRONLY, 0600, 3, nullptr);
    ASSERT_EQ(f.writeLine("one", 1), 5);
    ASSERT_EQ(f.write("two"), 3);
    ASSERT_EQ(f.reopen(O_RDONLY, 0), 0);
    EXPECT_EQ(readLines(f, 0), (std::vector<std::string>{"one\r\n", "two"}));
    // Overwriting from the start must not count bytes twice.
    ASSERT_EQ(f.reopen(O_RDONLY, 0), 0);
    // The reopen put the position back to the start, and a memory file accepts writes even after
    // O_RDONLY. Three of the 5 + 3 = 8 bytes are replaced, so the size stays 8.
    ASSERT_EQ(f.write("ONE"), 3);
    EXPECT_EQ(f.size(), 8);
    ASSERT_EQ(f.reopen(O_RDONLY, 0), 0);
    EXPECT_EQ(readLines(f, 0), (std::vector<std::string>{"ONE\r\n", "two"}));
    f.close();
    unsigned char b;
    EXPECT_EQ(f.read(&b, 1), -1);
    EXPECT_EQ(f.write("x"), -1);
    EXPECT_EQ(f.toDisk(), -1);
}

TEST(MemFile, LentBlockIsNeverWritten)
{
    unsigned char lent[4] = {'w', 'x', 'y', 'z'};
    QorMemFile reader("m", O_RDONLY, 0600, 4, lent);
    ASSERT_TRUE(reader.isValid());
    std::string line;
    EXPECT_EQ(reader.readLine(line, 0), 4);
    EXPECT_EQ(line, "wxyz");
    // The content came from the caller's 4-byte array, so appending has to move it to a block of
    // the object's own before adding the fifth byte.
    ASSERT_EQ(reader.reopen(O_WRONLY | O_APPEND, 0), 0);
    ASSERT_EQ(reader.write("!"), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(lent), 4), "wxyz");
    ASSERT_EQ(reader.reopen(O_RDONLY, 0), 0);
    EXPECT_EQ(reader.readLine(line, 0), 5);
    EXPECT_EQ(line, "wxyz!");

    unsigned char target[2] = {'a', 'b'};
    // A block passed for writing is not used as storage: the output goes to the object's own
    // buffer, which grows from 2 to hold all ten bytes.
    QorMemFile writer("m", O_WRONLY, 0600, 2, target);
    ASSERT_TRUE(writer.isValid());
    ASSERT_EQ(writer.write("0123456789"), 10);
    EXPECT_EQ(target[0], 'a');
    EXPECT_EQ(std::string(reinterpret_cast<char*>(writer.getBuffer()), 10), "0123456789");

    // Reading needs content from the start, so O_RDONLY without a block makes the object invalid.
    QorMemFile noBlock("m", O_RDONLY, 0600, 4, nullptr);
    EXPECT_FALSE(noBlock.isValid());
}

TEST(MemFile, ToDisk)
{
    TempDir dir;
    QorMemFile f((dir / "m").c_str(), O_WRONLY, 0600, 16, nullptr);
    // An empty memory file still produces a file on disk, of zero length. toDisk can be called
    // again after more writes and then stores the whole content.
    ASSERT_EQ(f.toDisk(), 0);
    EXPECT_EQ(zepatest::readFile(dir / "m"), "");
    ASSERT_EQ(f.write("content"), 7);
    ASSERT_EQ(f.toDisk(), 0);
    EXPECT_EQ(zepatest::readFile(dir / "m"), "content");
    EXPECT_EQ(f.getDiskPath(), dir / "m");
    QorMemFile lost((dir / "no/dir").c_str(), O_WRONLY, 0600, 16, nullptr);
    EXPECT_EQ(lost.toDisk(), -1);
}

TEST(MemFile, LargeWritesGrowLinearly)
{
    // A 1-byte growth step must not mean one reallocation per write: the
    // block, and the room the allocator gives it, change only a logarithmic
    // number of times while 20 MB arrive in 1000-byte pieces.
    QorMemFile f("m", O_WRONLY, 0600, 1, nullptr);
    std::string chunk(1000, 'q');
    const unsigned char* block = f.getBuffer();
    size_t room = malloc_usable_size(f.getBuffer());
    int growths = 0;
    for (int i = 0; i < 20000; ++i) {
        ASSERT_EQ(f.write(chunk), 1000);
        size_t nowRoom = malloc_usable_size(f.getBuffer());
        // realloc can enlarge a block in place, so the address alone would miss growths; a change
        // of either address or usable size counts.
        if (f.getBuffer() != block || nowRoom != room) ++growths;
        block = f.getBuffer();
        room = nowRoom;
    }
    EXPECT_EQ(f.size(), 20000000);
    // Doubling from 1 byte passes 20,000,000 after 25 steps, and a factor of 1.5 takes about 42,
    // so 64 allows for either but not for growth by a fixed small step.
    EXPECT_LE(growths, 64);
    EXPECT_EQ(f.getBuffer()[19999999], 'q');
}

TEST(FindInBuffer, Table)
{
    // The NUL at offset 5 shows that the search goes by len and not by string end. "abc" starts at
    // 2 and needs 5 bytes, so a len of 4 must not find it.
    unsigned char buf[] = {'a', 'b', 'a', 'b', 'c', 0, 'x', 'y'};
    struct Case {
        const char* label;
        const char* needle;
        int len;
        int want;  // offset, -1 for none
    };
    const Case cases[] = {
        {"found after false start", "abc", 8, 2},
        {"past the NUL", "xy", 8, 6},
        {"cut by len", "abc", 4, -1},
        {"longer than len", "ababc", 4, -1},
        {"absent", "zz", 8, -1},
        {"empty needle", "", 8, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        unsigned char* p = findInBuffer(buf, c.needle, c.len);
        EXPECT_EQ(p ? static_cast<int>(p - buf) : -1, c.want);
    }
}

TEST(CopyFile, CopiesAndReportsFailures)
{
    TempDir dir;
    std::string big(100000, 'z');
    ASSERT_TRUE(zepatest::writeFile(dir / "src", big));
    ASSERT_TRUE(zepatest::writeFile(dir / "empty", ""));
    EXPECT_EQ(copyFile((dir / "src").c_str(), (dir / "dst").c_str(), 0600), 100000);
    EXPECT_EQ(zepatest::readFile(dir / "dst"), big);
    // 0 is a success here, an empty file copied; failures are -1, so callers must not test the
    // result for zero.
    EXPECT_EQ(copyFile((dir / "empty").c_str(), (dir / "e2").c_str(), 0600), 0);
    EXPECT_TRUE(zepatest::exists(dir / "e2"));
    EXPECT_EQ(copyFile((dir / "none").c_str(), (dir / "x").c_str(), 0600), -1);
    EXPECT_EQ(copyFile((dir / "src").c_str(), (dir / "no/x").c_str(), 0600), -1);
    EXPECT_EQ(copyFile((dir / "src").c_str(), "/dev/full", 0600), -1);
    EXPECT_TRUE(zepatest::exists("/dev/full")) << "a device is never removed";
    // Half a copy is never left behind.
    int rc = withFileSizeLimit(5000, [&] {
        // The limit stops the 100000-byte copy after 5000 bytes, when the target already exists
        // and has content.
        return copyFile((dir / "src").c_str(), (dir / "cut").c_str(), 0600) == -1 ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(zepatest::exists(dir / "cut"));
    // A directory can be opened for reading, and only the read fails, so this error can come after
    // the target was created.
    EXPECT_EQ(copyFile(dir.path().c_str(), (dir / "fromdir").c_str(), 0600), -1);
    EXPECT_FALSE(zepatest::exists(dir / "fromdir"));
}

TEST(RemoveDir, ForceAndSymlinks)
{
    TempDir dir;
    const std::string outside = dir / "outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
    ASSERT_TRUE(zepatest::writeFile(outside + "/precious", "keep"));
    const std::string tree = dir / "tree";
    ASSERT_EQ(mkdir(tree.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((tree + "/sub").c_str(), 0700), 0);
    ASSERT_TRUE(zepatest::writeFile(tree + "/sub/f", "x"));
    ASSERT_TRUE(zepatest::writeFile(tree + "/g", "y"));
    // The link leads out of the tree. Removal has to delete the link itself; following it would
    // destroy outside/precious.
    ASSERT_EQ(symlink(outside.c_str(), (tree + "/link").c_str()), 0);

    char before[4096];
    // The working directory is shared by the whole process, so a removal that walks the tree with
    // chdir must come back to where it began.
    ASSERT_NE(getcwd(before, sizeof before), nullptr);
    // Without force a directory with content is refused, and nothing in it may be gone afterwards.
    EXPECT_EQ(removeDirRecursive(tree.c_str(), 0), -1);
    EXPECT_TRUE(zepatest::exists(tree + "/g"));
    EXPECT_EQ(removeDirRecursive(tree.c_str(), 1), 0);
    EXPECT_FALSE(zepatest::exists(tree));
    EXPECT_EQ(zepatest::readFile(outside + "/precious"), "keep");
    char after[4096];
    ASSERT_NE(getcwd(after, sizeof after), nullptr);
    EXPECT_STREQ(before, after);

    const std::string empty = dir / "empty";
    ASSERT_EQ(mkdir(empty.c_str(), 0700), 0);
    EXPECT_EQ(removeDirRecursive(empty.c_str(), 0), 0);
    EXPECT_EQ(removeDirRecursive((dir / "missing").c_str(), 1), -1);
    // Force does not widen what is accepted: a plain file is still not a directory, and the call
    // fails.
    EXPECT_EQ(removeDirRecursive((outside + "/precious").c_str(), 1), -1);
}

}  // namespace

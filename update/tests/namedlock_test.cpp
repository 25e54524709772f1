// Named locks: refusals, the 64-entry table, one mutex per name across
// threads, and a lock file held by another process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "NamedLock.h"
#include "QorTestUtil.h"

namespace {

using namespace std::chrono_literals;

// Waits until flag is set, at most ten seconds.
bool waitFor(const std::atomic<bool>& flag)
{
    // At most 1000 rounds of 10 ms. The flag is read once more on return, so one set during the
    // last sleep still counts.
    for (int i = 0; i < 1000 && !flag; ++i) std::this_thread::sleep_for(10ms);
    return flag;
}

TEST(NamedLock, Refusals)
{
    zepatest::TempDir tmp;
    // The ".lock" suffix is five characters, so the full path is exactly kMaxLockPath long and
    // leaves no room for the terminating zero. The limit holds in mode 2 as well.
    const std::string tooLong(NamedLock::kMaxLockPath - 5, 'n');  // with ".lock" one byte too many
    struct Case {
        const char* label;
        int mode;
        const char* name;
    };
    const std::string missingDir = tmp / "missing/name";
    const Case cases[] = {
        {"mode 0", 0, "name"},
        {"mode 4", 4, "name"},
        {"null name", 2, nullptr},
        {"empty name", 2, ""},
        {"lock-file path does not fit", 2, tooLong.c_str()},
        {"lock file cannot be created", 1, missingDir.c_str()},
    };
    for (const Case& c : cases) {
        NamedLock lock;
        EXPECT_FALSE(lock.acquire(c.mode, c.name)) << c.label;
        EXPECT_FALSE(lock.isHeld()) << c.label;
    }
    // The failed file lock gave its entry back: the name is free again.
    NamedLock again(NamedLock::kMutexLock, missingDir.c_str());
    // A mutex lock needs no file, so the missing directory does not matter here; only an entry
    // still taken could stand in the way.
    EXPECT_TRUE(again.isHeld());
}

TEST(NamedLock, SecondAcquireOnAHandleChangesNothing)
{
    NamedLock lock(NamedLock::kMutexLock, "first");
    ASSERT_TRUE(lock.isHeld());
    // Refused because the handle already holds a lock. It keeps "first", so the release() below
    // frees that name.
    EXPECT_FALSE(lock.acquire(NamedLock::kMutexLock, "second"));
    EXPECT_TRUE(lock.isHeld());
    lock.release();
    EXPECT_FALSE(lock.isHeld());
    NamedLock other(NamedLock::kMutexLock, "first");
    EXPECT_TRUE(other.isHeld()) << "the first name was free again at once";
}

TEST(NamedLock, SixtyFourNames)
{
    std::vector<std::unique_ptr<NamedLock>> held;
    // Takes name-0 to name-63, which fills the table. Mutex locks only, so no lock files are made.
    for (int i = 0; i < NamedLock::kTableSize; ++i) {
        held.push_back(std::make_unique<NamedLock>(NamedLock::kMutexLock, ("name-" + std::to_string(i)).c_str()));
        ASSERT_TRUE(held.back()->isHeld()) << i;
    }
    NamedLock extra;
    EXPECT_FALSE(extra.acquire(NamedLock::kMutexLock, "name-64")) << "the table is full";
    held[10]->release();
    // A refused handle can be used again, and it gets the entry that name-10 gave up.
    EXPECT_TRUE(extra.acquire(NamedLock::kMutexLock, "name-64")) << "the freed entry is taken";
}

TEST(NamedLock, TwoThreadsOnOneName)
{
    NamedLock first(NamedLock::kMutexLock, "///LOADER");
    ASSERT_TRUE(first.isHeld());
    std::atomic<bool> started{false}, acquired{false}, released{false};
    // A plain bool is enough: the second thread writes it and this one reads it only after join(),
    // which orders the two.
    bool orderKept = false;
    std::thread second([&] {
        started = true;
        NamedLock lock(NamedLock::kMutexLock, "///LOADER");
        // The flag released is set before the lock is let go, so a holder that came in properly
        // always sees it true.
        orderKept = lock.isHeld() && released;
        acquired = true;
    });
    ASSERT_TRUE(waitFor(started));
    // Gives the second thread time to get through if the mutex does not hold it back.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(acquired) << "the second holder waits";
    released = true;
    first.release();
    EXPECT_TRUE(waitFor(acquired));
    second.join();
    EXPECT_TRUE(orderKept);
}

TEST(NamedLock, LockFileHeldByAnotherProcess)
{
    zepatest::TempDir tmp;
    const std::string name = tmp / "feed";
    // One pipe for each direction: the child reports through ready that it has the lock, and the
    // parent ends its wait through done.
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    // It takes a real second process, because fcntl() locks belong to a process and do not
    // conflict between threads of the same one.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The other process: a whole-file write lock until the parent says go.
        int fd = open((name + ".lock").c_str(), O_WRONLY | O_CREAT, 0600);
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        char c = 0;
        // The byte goes out only after the lock is held, so the parent cannot run ahead. _exit()
        // skips the destructors, which in the child would remove the parent's temporary directory.
        if (fd < 0 || fcntl(fd, F_SETLKW, &fl) != 0 || write(ready[1], "r", 1) != 1) _exit(1);
        // No explicit unlock is needed: the kernel drops the lock when the process ends.
        _exit(read(done[0], &c, 1) == 1 ? 0 : 1);
    }
    // Lets the child go (once more does no harm: the parent keeps the read
    // end open until here) and reaps it on every path.
    struct ChildGuard {
        pid_t pid;
        int go, goReadEnd;
        ~ChildGuard()
        {
            (void)!write(go, "g", 1);
            close(go);
            int status = 0;
            for (int i = 0; i < 1000 && waitpid(pid, &status, WNOHANG) == 0; ++i) usleep(10000);
            // Returns 0 only while the child is still running. Once the loop has reaped it the
            // answer is -1, so the kill cannot hit a process that took over the pid.
            if (waitpid(pid, &status, WNOHANG) == 0) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
            }
            close(goReadEnd);
        }
    } guard{child, done[1], done[0]};
    // The parent still holds the write end of ready, so a plain read would never see an end of
    // file if the child died; the ten-second limit covers that.
    pollfd p{ready[0], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);

    std::atomic<bool> acquired{false};
    std::thread waiter([&] {
        NamedLock lock(NamedLock::kFileLock | NamedLock::kMutexLock, name.c_str());
        acquired = lock.isHeld();
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(acquired) << "the other process holds the file";
    // The child reads this byte and exits, which frees the file for the waiting thread.
    ASSERT_EQ(write(done[1], "g", 1), 1);
    EXPECT_TRUE(waitFor(acquired));
    waiter.join();

    struct stat st;
    // The lock file is still there after both holders have let go, open to its owner alone.
    ASSERT_EQ(stat((name + ".lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    close(ready[0]);
    close(ready[1]);
}

}  // namespace

// Mutexes in shared memory across fork, conditions and fcntl lock files.
#include <gtest/gtest.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "QorMutex.h"
#include "QorTestUtil.h"

namespace {

// Exercises private and shared mutexes, a condition, a thread key and fcntl lock files, mostly
// through their return codes. The shared-memory tests first list the SysV segments this process
// owns and compare later lists with that one, so only segments made in between count. The fork
// test depends on its order: the parent takes the lock before the fork, and the child drops its
// copy before the parent checks that the segment is still there. The lock file tests look at the
// file system instead, for names left behind or kept.
struct Segment {
    int id;
    unsigned perms;  // with SHM_DEST once removal is asked for
    int attached;
};

// The SysV segments this process created that still exist and were not in
// before (a leftover of a process that had the same id before us).
std::vector<Segment> ownSegments(const std::vector<Segment>& before = {})
{
    std::vector<Segment> found;
    std::ifstream in("/proc/sysvipc/shm");
    std::string text;
    std::getline(in, text);  // column titles
    while (std::getline(in, text)) {
        std::istringstream fields(text);
        long long key, size;
        int id, cpid, lpid, attached;
        unsigned perms;
        // The perms column is octal while the others are decimal, so the base changes for that one
        // field. Read as decimal, a listed 600 would have the 512 bit set, which is SHM_DEST, and
        // a live segment would look marked for removal.
        fields >> key >> id >> std::oct >> perms >> std::dec >> size >> cpid >> lpid >> attached;
        bool old = false;
        for (const Segment& b : before) old = old || b.id == id;
        // A line that does not parse leaves the stream false and is skipped. The creator's pid
        // decides, so an attachment by a forked child does not change whose segment it is.
        if (fields && cpid == getpid() && !old) found.push_back({id, perms, attached});
    }
    return found;
}

TEST(Mutex, PrivateLockUnlock)
{
    QorMutex m;
    ASSERT_TRUE(m.isValid());
    EXPECT_EQ(m.lock(), 0);
    EXPECT_NE(m.tryLock(), 0);
    EXPECT_EQ(m.unlock(), 0);
    EXPECT_EQ(m.tryLock(), 0);
    EXPECT_EQ(m.unlock(), 0);
}

TEST(Mutex, SharedSegmentSurvivesUntilLastProcess)
{
    const std::vector<Segment> before = ownSegments();
    // On the heap so that delete sets the moment of release in each process: fork copies the
    // object, while the segment stays common to both.
    auto* m = new QorMutex(1, nullptr);
    ASSERT_TRUE(m->isValid());
    const std::vector<Segment> made = ownSegments(before);
    ASSERT_EQ(made.size(), 1u);
    ASSERT_EQ(m->lock(), 0);
    pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // Blocks until the parent unlocks: the mutex really is shared.
        int rc = m->lock();
        (void)m->unlock();
        delete m;
        // _exit skips the exit handlers and stdio buffers inherited from the parent; the exit code
        // carries the child's lock result back.
        _exit(rc == 0 ? 0 : 1);
    }
    // Gives the child 0.1 s to reach its blocking lock. A slower child finds the mutex free and
    // passes as well.
    usleep(100000);
    ASSERT_EQ(m->unlock(), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The child let go of its copy first: it must neither have destroyed the
    // mutex nor asked for the segment's removal while the parent holds it.
    EXPECT_EQ(m->lock(), 0);
    EXPECT_EQ(m->unlock(), 0);
    const std::vector<Segment> left = ownSegments(before);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].id, made[0].id);
    EXPECT_EQ(left[0].attached, 1);
    EXPECT_EQ(left[0].perms & SHM_DEST, 0u);
    delete m;
    EXPECT_TRUE(ownSegments(before).empty()) << "the last process removes the segment";
}

TEST(Mutex, FailedInitIsInvalidAndLeavesNothing)
{
    // glibc refuses robust mutexes with priority ceilings.
    const std::vector<Segment> before = ownSegments();
    for (int shared : {PTHREAD_PROCESS_PRIVATE, PTHREAD_PROCESS_SHARED}) {
        SCOPED_TRACE(shared == PTHREAD_PROCESS_SHARED ? "shared" : "private");
        pthread_mutexattr_t attributes;
        ASSERT_EQ(pthread_mutexattr_init(&attributes), 0);
        ASSERT_EQ(pthread_mutexattr_setpshared(&attributes, shared), 0);
        ASSERT_EQ(pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST), 0);
        ASSERT_EQ(pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_PROTECT), 0);
        {
            QorMutex m(0, &attributes);
            EXPECT_FALSE(m.isValid());
            EXPECT_EQ(m.native(), nullptr);
            EXPECT_EQ(m.lock(), EINVAL);
            EXPECT_EQ(m.unlock(), EINVAL);
            EXPECT_TRUE(ownSegments(before).empty());
        }
        (void)pthread_mutexattr_destroy(&attributes);
    }
}

TEST(Mutex, ConditionTimesOut)
{
    QorMutex m;
    QorCondition c(&m);
    ASSERT_TRUE(c.usable());
    ASSERT_EQ(m.lock(), 0);
    time_t start = time(nullptr);
    // A condition wait is entered with the mutex held and returns holding it again, on a timeout
    // too; hence the unlock below must give 0.
    EXPECT_EQ(c.timedWait(1, 0), ETIMEDOUT);
    EXPECT_GE(time(nullptr) - start, 0);
    EXPECT_EQ(m.unlock(), 0);
    EXPECT_EQ(c.signal(), 0);
    EXPECT_EQ(c.broadcast(), 0);
}

TEST(Mutex, ThreadKey)
{
    QorThreadKey key(nullptr);
    int v = 5;
    EXPECT_EQ(key.get(), nullptr);
    EXPECT_EQ(key.set(&v), 0);
    EXPECT_EQ(key.get(), &v);
}

TEST(FileLock, AnonymousLeavesNoFile)
{
    auto noLockFile = [] {
        for (const auto& n : zepatest::listDir("/tmp"))
            if (n.rfind("fcntl-", 0) == 0) return false;
        return true;
    };
    {
        QorFcntlFileLocking lock;
        ASSERT_TRUE(lock.isValid());
        EXPECT_EQ(lock.lock(), 0);
        // No name even while the lock is held: fcntl locks belong to an open file, which outlives
        // its directory entry.
        EXPECT_TRUE(noLockFile());
        EXPECT_EQ(lock.unlock(), 0);
    }
    EXPECT_TRUE(noLockFile());
}

TEST(FileLock, NamedFileStaysAndBadPathIsInvalid)
{
    zepatest::TempDir dir;
    std::string path = dir / "lock";
    {
        QorFcntlFileLocking lock(path.c_str());
        ASSERT_TRUE(lock.isValid());
        EXPECT_EQ(lock.lock(), 0);
        EXPECT_EQ(lock.unlock(), 0);
    }
    EXPECT_TRUE(zepatest::exists(path));
    QorFcntlFileLocking bad((dir / "missing/lock").c_str());
    EXPECT_FALSE(bad.isValid());
    // An invalid file lock answers -1, unlike an invalid QorMutex, which answers EINVAL.
    EXPECT_EQ(bad.lock(), -1);
}

}  // namespace

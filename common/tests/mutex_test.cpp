// Mutexes in shared memory across fork, conditions and fcntl lock files.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>

#include "QorMutex.h"
#include "QorTestUtil.h"

namespace {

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
    auto* m = new QorMutex(1, nullptr);
    ASSERT_TRUE(m->isValid());
    ASSERT_EQ(m->lock(), 0);
    pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // Blocks until the parent unlocks: the mutex really is shared.
        int rc = m->lock();
        (void)m->unlock();
        delete m;
        _exit(rc == 0 ? 0 : 1);
    }
    usleep(100000);
    ASSERT_EQ(m->unlock(), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The child destroyed its copy first; the parent's mutex still works.
    EXPECT_EQ(m->lock(), 0);
    EXPECT_EQ(m->unlock(), 0);
    delete m;
}

TEST(Mutex, ConditionTimesOut)
{
    QorMutex m;
    QorCondition c(&m);
    ASSERT_TRUE(c.usable());
    ASSERT_EQ(m.lock(), 0);
    time_t start = time(nullptr);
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
    EXPECT_EQ(bad.lock(), -1);
}

}  // namespace

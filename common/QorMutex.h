// Failure-reporting wrappers over pthread mutexes, conditions, thread keys and
// fcntl whole-file locks. The programs use process-private mutexes only; the
// shared-memory placement is kept for callers that fork.
#pragma once

#include <pthread.h>

#include "QorBaseObj.h"

class QorMutex : public QorBaseObj {
public:
    // shared 1 (or process-shared attributes) places the mutex in a private
    // SysV segment that forked children inherit.
    explicit QorMutex(int shared = 0, const pthread_mutexattr_t* attributes = nullptr);
    ~QorMutex() override;
    QorMutex(const QorMutex&) = delete;
    QorMutex& operator=(const QorMutex&) = delete;

    int lock();
    int tryLock();
    int unlock();
    pthread_mutex_t* native() { return mutex; }

private:
    pthread_mutex_t* mutex = nullptr;
    int segmentId = -1;
};

// Scoped lock over a QorMutex; a null or invalid mutex is a no-op.
class QorMutexGuard {
public:
    explicit QorMutexGuard(QorMutex* m) : m_(m && m->isValid() ? m : nullptr)
    {
        if (m_) (void)m_->lock();
    }
    ~QorMutexGuard()
    {
        if (m_) (void)m_->unlock();
    }
    QorMutexGuard(const QorMutexGuard&) = delete;
    QorMutexGuard& operator=(const QorMutexGuard&) = delete;

private:
    QorMutex* m_;
};

class QorCondition {
public:
    QorCondition(QorMutex* mutex, int shared = 0, const pthread_condattr_t* attributes = nullptr);
    ~QorCondition();
    QorCondition(const QorCondition&) = delete;
    QorCondition& operator=(const QorCondition&) = delete;

    int wait();
    int timedWait(unsigned seconds, long nanoseconds);
    int signal();
    int broadcast();
    bool usable() const { return condition != nullptr; }

private:
    QorMutex* mutex;
    pthread_cond_t* condition = nullptr;
    int segmentId = -1;
};

class QorThreadKey {
public:
    explicit QorThreadKey(void (*destructor)(void*));
    ~QorThreadKey();
    QorThreadKey(const QorThreadKey&) = delete;
    QorThreadKey& operator=(const QorThreadKey&) = delete;

    int set(const void* value);
    void* get() const;

private:
    pthread_key_t key{};
    void (*destructor)(void*);
    int created = 0;
};

class QorFcntlFileLocking : public QorBaseObj {
public:
    // A null path makes an anonymous lock file that exists only as the descriptor.
    explicit QorFcntlFileLocking(const char* path = nullptr);
    ~QorFcntlFileLocking() override;
    QorFcntlFileLocking(const QorFcntlFileLocking&) = delete;
    QorFcntlFileLocking& operator=(const QorFcntlFileLocking&) = delete;

    int lock();
    int unlock();

private:
    int fd = -1;
};

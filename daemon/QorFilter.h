// Base of the attachment filters: judging one file gives a node state, and
// the attachment action after a hit (pass, delete, quarantine copy) is
// shared. Also the per-process instance pool both filters keep and the
// guard through which a message thread borrows an instance.
#pragma once

#include <pthread.h>

#include <deque>
#include <memory>
#include <string>

#include "QorBaseObj.h"
#include "QorFile.h"
#include "QorLog.h"
#include "QorMutex.h"
#include "QorPipelineCodes.h"

class QorFilter : public QorBaseObj {
public:
    ~QorFilter() override = default;

    // The node state for the attachment held in file.
    [[nodiscard]] virtual int filter(QorFile* file) = 0;
    // Applies an attachment action to file after a hit: kStatePassed for
    // PASS, kStateRemove for DELETE, QUARANTINE (after the copy) and any
    // other value, kStateError when the quarantine copy cannot be made.
    [[nodiscard]] virtual int doAction(QorFile* file, int action);

    // Where this instance's last quarantine copy went; empty when the last
    // file filtered was not quarantined. The copy's name may differ from
    // the file's own when the directory already held that name.
    const std::string& quarantinedPath() const { return quarantined; }

protected:
    void forgetQuarantine() { quarantined.clear(); }

private:
    int quarantine(QorFile* file);

    std::string quarantined;
};

// Asks the engine for its version through handle; on success text becomes
// it with every "-" shown as ".". The engine's result.
int readEngineVersionText(int handle, std::string& text);

// The instances of one filter class in a worker process: a master that is
// never lent, and idle children lent one thread at a time, the most
// recently returned first. T is constructed from a parent engine handle
// and has an engineHandle and reset(). Built once under pthread_once; the
// mutex outlives the exit handler, so a late borrower never finds it gone.
template <class T>
class QorFilterPool {
public:
    QorFilterPool(std::unique_ptr<T> firstMaster, int poolCapacity)
        : master(std::move(firstMaster)), capacity(poolCapacity)
    {
    }
    QorFilterPool(const QorFilterPool&) = delete;
    QorFilterPool& operator=(const QorFilterPool&) = delete;

    T* getMaster() const { return master.get(); }
    void dropMaster() { master.reset(); }

    // Pre-creates children up to the capacity; false at the first that fails.
    bool fill()
    {
        QorMutexGuard lock(&mutex);
        while (master && static_cast<long long>(idle.size()) < capacity) {
            auto child = std::make_unique<T>(master->engineHandle);
            if (!child->isValid()) return false;
            idle.push_back(std::move(child));
        }
        return true;
    }

    // An idle instance, else a new child of the master; null (with the
    // general-log line "[ERROR]" + failure) when none can be had.
    T* borrow(const char* failure)
    {
        QorMutexGuard lock(&mutex);
        if (!idle.empty()) {
            T* lent = idle.back().release();
            idle.pop_back();
            return lent;
        }
        std::unique_ptr<T> child;
        if (master && !closed) child = std::make_unique<T>(master->engineHandle);
        if (!child || !child->isValid()) {
            if (QorLog::getLevel() > 0) QorLog::getLog(kLogGeneral) << "[ERROR]" << failure << std::endl;
            return nullptr;
        }
        return child.release();
    }

    // Pools a returned instance, reset, while there is room; else deletes it.
    void giveBack(T* lent)
    {
        std::unique_ptr<T> owned(lent);
        QorMutexGuard lock(&mutex);
        if (!owned || closed || static_cast<long long>(idle.size()) >= capacity) return;
        owned->reset();
        idle.push_back(std::move(owned));
    }

    // At exit: the idle instances and the master go; lent ones are left to
    // their borrowers, who delete them when they give them back.
    void close()
    {
        QorMutexGuard lock(&mutex);
        closed = true;
        idle.clear();
        master.reset();
    }

private:
    QorMutex mutex;
    std::unique_ptr<T> master;
    std::deque<std::unique_ptr<T>> idle;
    int capacity;
    bool closed = false;
};

// What a filter class's getInstance and releaseInstance do with its
// process's pool, which T::initPool makes on the first loan (under once) and
// which is never freed: a late borrower may still come.
template <class T>
T* borrowFromPool(pthread_once_t& once, QorFilterPool<T>*& pool, const char* failure)
{
    (void)pthread_once(&once, &T::initPool);
    return pool ? pool->borrow(failure) : nullptr;
}

template <class T>
void giveBackToPool(QorFilterPool<T>* pool, T* lent)
{
    if (pool)
        pool->giveBack(lent);
    else
        delete lent;
}

// One borrowed filter instance, given back on every path out of its scope.
template <class T>
class QorFilterLoan {
public:
    QorFilterLoan() : lent(T::getInstance()) {}
    ~QorFilterLoan()
    {
        if (lent) T::releaseInstance(lent);
    }
    QorFilterLoan(const QorFilterLoan&) = delete;
    QorFilterLoan& operator=(const QorFilterLoan&) = delete;

    T* get() const { return lent; }
    T* operator->() const { return lent; }
    explicit operator bool() const { return lent != nullptr; }

private:
    T* lent;
};

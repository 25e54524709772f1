// Mutexes and conditions on the heap or in a private SysV segment shared with
// forked children; the segment is torn down by the last process attached.
#include "QorMutex.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace {

// Attaches a fresh private segment of size bytes; null on failure.
void* attachSegment(size_t size, int& segmentId)
{
    segmentId = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (segmentId == -1) return nullptr;
    void* at = shmat(segmentId, nullptr, 0);
    if (at == reinterpret_cast<void*>(-1)) {
        (void)shmctl(segmentId, IPC_RMID, nullptr);
        segmentId = -1;
        return nullptr;
    }
    return at;
}

// True when this process is the only one still attached to the segment.
bool lastAttached(int segmentId)
{
    struct shmid_ds ds;
    return shmctl(segmentId, IPC_STAT, &ds) == 0 && ds.shm_nattch <= 1;
}

void detachSegment(void* at, int segmentId)
{
    (void)shmdt(at);
    struct shmid_ds ds;
    if (shmctl(segmentId, IPC_STAT, &ds) == 0 && ds.shm_nattch == 0)
        (void)shmctl(segmentId, IPC_RMID, nullptr);
}

}  // namespace

QorMutex::QorMutex(int shared, const pthread_mutexattr_t* attributes)
{
    valid = 1;
    bool inSegment = false;
    if (attributes) {
        int pshared = PTHREAD_PROCESS_PRIVATE;
        (void)pthread_mutexattr_getpshared(attributes, &pshared);
        inSegment = pshared == PTHREAD_PROCESS_SHARED;
    } else {
        inSegment = shared == 1;
    }

    void* storage = inSegment ? attachSegment(sizeof(pthread_mutex_t), segmentId)
                              : std::calloc(1, sizeof(pthread_mutex_t));
    if (!storage) {
        valid = 0;
        return;
    }
    mutex = static_cast<pthread_mutex_t*>(storage);

    int rc;
    if (attributes || !inSegment) {
        rc = pthread_mutex_init(mutex, attributes);
    } else {
        pthread_mutexattr_t local;
        rc = pthread_mutexattr_init(&local);
        if (rc == 0) rc = pthread_mutexattr_setpshared(&local, PTHREAD_PROCESS_SHARED);
        if (rc == 0) rc = pthread_mutex_init(mutex, &local);
        (void)pthread_mutexattr_destroy(&local);
    }
    if (rc != 0) {
        if (segmentId != -1) {
            detachSegment(mutex, segmentId);
            segmentId = -1;
        } else {
            std::free(mutex);
        }
        mutex = nullptr;
        valid = 0;
    }
}

QorMutex::~QorMutex()
{
    if (!mutex) return;
    if (segmentId == -1) {
        (void)pthread_mutex_destroy(mutex);
        std::free(mutex);
        return;
    }
    // Another process may still lock the shared mutex: only the last one
    // attached destroys it.
    if (lastAttached(segmentId)) (void)pthread_mutex_destroy(mutex);
    detachSegment(mutex, segmentId);
}

int QorMutex::lock()
{
    return mutex ? pthread_mutex_lock(mutex) : EINVAL;
}

int QorMutex::tryLock()
{
    return mutex ? pthread_mutex_trylock(mutex) : EINVAL;
}

int QorMutex::unlock()
{
    return mutex ? pthread_mutex_unlock(mutex) : EINVAL;
}

QorCondition::QorCondition(QorMutex* m, int shared, const pthread_condattr_t* attributes)
    : mutex(m)
{
    bool inSegment = false;
    if (attributes) {
        int pshared = PTHREAD_PROCESS_PRIVATE;
        (void)pthread_condattr_getpshared(attributes, &pshared);
        inSegment = pshared == PTHREAD_PROCESS_SHARED;
    } else {
        inSegment = shared == 1;
    }
    void* storage = inSegment ? attachSegment(sizeof(pthread_cond_t), segmentId)
                              : std::calloc(1, sizeof(pthread_cond_t));
    if (!storage) return;
    condition = static_cast<pthread_cond_t*>(storage);

    int rc;
    if (attributes || !inSegment) {
        rc = pthread_cond_init(condition, attributes);
    } else {
        pthread_condattr_t local;
        rc = pthread_condattr_init(&local);
        if (rc == 0) rc = pthread_condattr_setpshared(&local, PTHREAD_PROCESS_SHARED);
        if (rc == 0) rc = pthread_cond_init(condition, &local);
        (void)pthread_condattr_destroy(&local);
    }
    if (rc != 0) {
        if (segmentId != -1) {
            detachSegment(condition, segmentId);
            segmentId = -1;
        } else {
            std::free(condition);
        }
        condition = nullptr;
    }
}

QorCondition::~QorCondition()
{
    if (!condition) return;
    if (segmentId == -1) {
        (void)pthread_cond_destroy(condition);
        std::free(condition);
        return;
    }
    if (lastAttached(segmentId)) (void)pthread_cond_destroy(condition);
    detachSegment(condition, segmentId);
}

int QorCondition::wait()
{
    if (!condition || !mutex || !mutex->native()) return EINVAL;
    return pthread_cond_wait(condition, mutex->native());
}

int QorCondition::timedWait(unsigned seconds, long nanoseconds)
{
    if (!condition || !mutex || !mutex->native()) return EINVAL;
    struct timespec deadline;
    deadline.tv_sec = time(nullptr) + static_cast<time_t>(seconds);
    deadline.tv_nsec = nanoseconds;
    return pthread_cond_timedwait(condition, mutex->native(), &deadline);
}

int QorCondition::signal()
{
    return condition ? pthread_cond_signal(condition) : EINVAL;
}

int QorCondition::broadcast()
{
    return condition ? pthread_cond_broadcast(condition) : EINVAL;
}

QorThreadKey::QorThreadKey(void (*d)(void*)) : destructor(d)
{
    created = pthread_key_create(&key, destructor) == 0;
}

QorThreadKey::~QorThreadKey()
{
    if (created) (void)pthread_key_delete(key);
}

int QorThreadKey::set(const void* value)
{
    return created ? pthread_setspecific(key, value) : EINVAL;
}

void* QorThreadKey::get() const
{
    return created ? pthread_getspecific(key) : nullptr;
}

namespace {

pthread_once_t lockRecordsOnce = PTHREAD_ONCE_INIT;
struct flock lockRecord;
struct flock unlockRecord;

void fillLockRecords()
{
    lockRecord = {};
    lockRecord.l_type = F_WRLCK;
    lockRecord.l_whence = SEEK_SET;
    unlockRecord = lockRecord;
    unlockRecord.l_type = F_UNLCK;
}

}  // namespace

QorFcntlFileLocking::QorFcntlFileLocking(const char* path)
{
    valid = 1;
    (void)pthread_once(&lockRecordsOnce, fillLockRecords);
    if (path) {
        fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    } else {
        char name[] = "/tmp/fcntl-XXXXXX";
        fd = mkstemp(name);
        // Only the descriptor lives on; children forked later inherit it.
        if (fd != -1) (void)unlink(name);
    }
    if (fd == -1) valid = 0;
}

QorFcntlFileLocking::~QorFcntlFileLocking()
{
    if (fd != -1) (void)::close(fd);
}

int QorFcntlFileLocking::lock()
{
    if (fd == -1) return -1;
    int rc;
    do {
        rc = fcntl(fd, F_SETLKW, &lockRecord);
    } while (rc == -1 && errno == EINTR);
    return rc == -1 ? -1 : 0;
}

int QorFcntlFileLocking::unlock()
{
    if (fd == -1) return -1;
    return fcntl(fd, F_SETLK, &unlockRecord) == -1 ? -1 : 0;
}

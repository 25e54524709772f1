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
    // IPC_PRIVATE makes a new segment that has no key to look it up by; forked children share it
    // because they inherit the attachment.
    segmentId = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (segmentId == -1) return nullptr;
    void* at = shmat(segmentId, nullptr, 0);
    // shmat reports failure as -1 cast to a pointer, not as null. The segment already exists by
    // then and would outlive the process unless removed.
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
    // The count includes this process, so 1 means nobody else. If the query fails the answer is
    // false and the object is left undestroyed.
    struct shmid_ds ds;
    return shmctl(segmentId, IPC_STAT, &ds) == 0 && ds.shm_nattch <= 1;
}

// Detaches first, so that the count read afterwards is that of the other processes; at 0 the
// segment is removed, since the kernel does not free it by itself.
void detachSegment(void* at, int segmentId)
{
    (void)shmdt(at);
    struct shmid_ds ds;
    if (shmctl(segmentId, IPC_STAT, &ds) == 0 && ds.shm_nattch == 0)
        (void)shmctl(segmentId, IPC_RMID, nullptr);
}

// Storage and initialisation of a pthread object T with attributes A, on the
// heap or in a private segment (process-shared); the two ways of placement
// are the same for mutexes and conditions.
template <class T, class A>
struct SyncTraits;

template <>
struct SyncTraits<pthread_mutex_t, pthread_mutexattr_t> {
    static int getShared(const pthread_mutexattr_t* a, int* v) { return pthread_mutexattr_getpshared(a, v); }
    static int attrInit(pthread_mutexattr_t* a) { return pthread_mutexattr_init(a); }
    static int setShared(pthread_mutexattr_t* a) { return pthread_mutexattr_setpshared(a, PTHREAD_PROCESS_SHARED); }
    static void attrDestroy(pthread_mutexattr_t* a) { (void)pthread_mutexattr_destroy(a); }
    static int init(pthread_mutex_t* o, const pthread_mutexattr_t* a) { return pthread_mutex_init(o, a); }
    static void destroy(pthread_mutex_t* o) { (void)pthread_mutex_destroy(o); }
};

template <>
struct SyncTraits<pthread_cond_t, pthread_condattr_t> {
    static int getShared(const pthread_condattr_t* a, int* v) { return pthread_condattr_getpshared(a, v); }
    static int attrInit(pthread_condattr_t* a) { return pthread_condattr_init(a); }
    static int setShared(pthread_condattr_t* a) { return pthread_condattr_setpshared(a, PTHREAD_PROCESS_SHARED); }
    static void attrDestroy(pthread_condattr_t* a) { (void)pthread_condattr_destroy(a); }
    static int init(pthread_cond_t* o, const pthread_condattr_t* a) { return pthread_cond_init(o, a); }
    static void destroy(pthread_cond_t* o) { (void)pthread_cond_destroy(o); }
};

// Null when the storage or the initialisation failed (nothing is left behind).
template <class T, class A>
T* createSync(int shared, const A* attributes, int& segmentId)
{
    using Traits = SyncTraits<T, A>;
    // Only the exact value 1 asks for a segment, and only without attributes. Given attributes
    // decide alone: shared 1 with process-private attributes still ends up on the heap.
    bool inSegment = shared == 1;
    if (attributes) {
        int pshared = PTHREAD_PROCESS_PRIVATE;
        (void)Traits::getShared(attributes, &pshared);
        inSegment = pshared == PTHREAD_PROCESS_SHARED;
    }
    segmentId = -1;
    void* storage = inSegment ? attachSegment(sizeof(T), segmentId) : std::calloc(1, sizeof(T));
    if (!storage) return nullptr;
    T* object = static_cast<T*>(storage);

    int rc;
    if (attributes || !inSegment) {
        rc = Traits::init(object, attributes);
    } else {
        // Default attributes are process-private, so an object in a segment needs local ones
        // marked as shared before it can work across processes.
        A local;
        rc = Traits::attrInit(&local);
        if (rc == 0) rc = Traits::setShared(&local);
        if (rc == 0) rc = Traits::init(object, &local);
        Traits::attrDestroy(&local);
    }
    if (rc == 0) return object;
    // segmentId tells which kind of storage to give back, and goes back to -1 so the owner doesn't
    // hold the id of a removed segment.
    if (segmentId != -1) {
        detachSegment(object, segmentId);
        segmentId = -1;
    } else {
        std::free(object);
    }
    return nullptr;
}

template <class T, class A>
void releaseSync(T* object, int segmentId)
{
    if (!object) return;
    // -1 marks heap storage, which belongs to this process alone and is destroyed without asking
    // who else is attached.
    if (segmentId == -1) {
        SyncTraits<T, A>::destroy(object);
        std::free(object);
        return;
    }
    // Another process may still use the shared object: only the last one
    // attached destroys it.
    if (lastAttached(segmentId)) SyncTraits<T, A>::destroy(object);
    detachSegment(object, segmentId);
}

}  // namespace

QorMutex::QorMutex(int shared, const pthread_mutexattr_t* attributes)
{
    valid = 1;
    mutex = createSync<pthread_mutex_t, pthread_mutexattr_t>(shared, attributes, segmentId);
    if (!mutex) valid = 0;
}

QorMutex::~QorMutex()
{
    releaseSync<pthread_mutex_t, pthread_mutexattr_t>(mutex, segmentId);
}

// Returns 0 or an error number, as the pthread calls do, not -1 with errno; EINVAL also stands for
// a mutex whose creation failed.
int QorMutex::lock()
{
    return mutex ? pthread_mutex_lock(mutex) : EINVAL;
}

int QorMutex::tryLock()
{
    // EBUSY means that the mutex is already held.
    return mutex ? pthread_mutex_trylock(mutex) : EINVAL;
}

int QorMutex::unlock()
{
    return mutex ? pthread_mutex_unlock(mutex) : EINVAL;
}

// The mutex is borrowed and has to outlive the condition. To wait across processes, both need
// process-shared storage.
QorCondition::QorCondition(QorMutex* m, int shared, const pthread_condattr_t* attributes)
    : mutex(m)
{
    condition = createSync<pthread_cond_t, pthread_condattr_t>(shared, attributes, segmentId);
}

QorCondition::~QorCondition()
{
    releaseSync<pthread_cond_t, pthread_condattr_t>(condition, segmentId);
}

// The caller must hold the mutex; it is released during the wait and held again on return. Wakeups
// can be spurious, so the awaited state has to be tested in a loop.
int QorCondition::wait()
{
    if (!condition || !mutex || !mutex->native()) return EINVAL;
    return pthread_cond_wait(condition, mutex->native());
}

int QorCondition::timedWait(unsigned seconds, long nanoseconds)
{
    if (!condition || !mutex || !mutex->native()) return EINVAL;
    struct timespec deadline;
    // pthread_cond_timedwait takes an absolute time, so the seconds are added to the current
    // clock: at second 100, a call with 2 and 500000000 waits until 102.5. The nanoseconds must
    // lie between 0 and 999999999, or the call returns EINVAL. ETIMEDOUT reports that the deadline
    // passed.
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
    // The flag is needed because no value of a pthread_key_t is reserved to mean "no key".
    created = pthread_key_create(&key, destructor) == 0;
}

QorThreadKey::~QorThreadKey()
{
    // Deleting a key does not run the destructor for values that threads still hold; freeing those
    // is up to the users of the key.
    if (created) (void)pthread_key_delete(key);
}

int QorThreadKey::set(const void* value)
{
    return created ? pthread_setspecific(key, value) : EINVAL;
}

void* QorThreadKey::get() const
{
    // Null also means that this thread has not set a value yet.
    return created ? pthread_getspecific(key) : nullptr;
}

namespace {

pthread_once_t lockRecordsOnce = PTHREAD_ONCE_INIT;
// Shared by all lock objects and filled once; F_SETLK and F_SETLKW only read them.
struct flock lockRecord;
struct flock unlockRecord;

void fillLockRecords()
{
    // The zeroed start and length, counted from SEEK_SET, cover the whole file however long it
    // grows.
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
        // mkstemp replaces the X's in place, so the name has to be a writable array.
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

// These locks belong to the process: they keep processes apart, not threads of one process. A
// forked child inherits the descriptor but not the lock, and closing any descriptor of the file in
// this process drops the lock.
int QorFcntlFileLocking::lock()
{
    if (fd == -1) return -1;
    int rc;
    // A signal handler can interrupt the blocking wait with EINTR, which is no refusal of the
    // lock, so the call is repeated.
    do {
        rc = fcntl(fd, F_SETLKW, &lockRecord);
    } while (rc == -1 && errno == EINTR);
    return rc == -1 ? -1 : 0;
}

int QorFcntlFileLocking::unlock()
{
    if (fd == -1) return -1;
    // Releasing a lock has nothing to wait for, so the non-blocking command is enough.
    return fcntl(fd, F_SETLK, &unlockRecord) == -1 ? -1 : 0;
}

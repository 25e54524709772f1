// The named-lock table: 64 entries under one table mutex, which is never
// held while a caller waits for an entry's mutex or a file lock. Waiters of
// a name count in its reference count, so the entry outlives all of them.
#include "NamedLock.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <new>

#include "CStr.h"

namespace {

struct Entry {
    std::unique_ptr<char[]> name;  // null: entry free
    pthread_mutex_t mutex;
    bool mutexReady = false;
    int refs = 0;
    int mode = 0;                  // the creating user's mode; release acts on it
};

pthread_mutex_t tableMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_once_t tableOnce = PTHREAD_ONCE_INIT;
Entry* table = nullptr;  // guarded by tableMutex

void setUpTable()
{
    table = new (std::nothrow) Entry[NamedLock::kTableSize];
    if (table) (void)atexit(NamedLock::destroyTable);  // without it the table is only not freed
}

class TableGuard {
public:
    TableGuard() { (void)pthread_mutex_lock(&tableMutex); }
    ~TableGuard() { (void)pthread_mutex_unlock(&tableMutex); }
    TableGuard(const TableGuard&) = delete;
    TableGuard& operator=(const TableGuard&) = delete;
};

// Finds the entry of name or takes the lowest free one; -1 when the table
// is full or gone. Caller holds tableMutex.
int enter(int mode, const char* name)
{
    if (!table) return -1;
    int free = -1;
    for (int i = 0; i < NamedLock::kTableSize; ++i) {
        if (table[i].name && CStr::equals(table[i].name.get(), name, true)) {
            ++table[i].refs;
            return i;
        }
        if (!table[i].name && free < 0) free = i;
    }
    if (free < 0) return -1;
    Entry& e = table[free];
    if ((mode & NamedLock::kMutexLock) && pthread_mutex_init(&e.mutex, nullptr) != 0) return -1;
    e.name = CStr::duplicate(name);
    if (!e.name) {
        if (mode & NamedLock::kMutexLock) (void)pthread_mutex_destroy(&e.mutex);
        return -1;
    }
    e.mutexReady = (mode & NamedLock::kMutexLock) != 0;
    e.mode = mode;
    e.refs = 1;
    return free;
}

// Write lock on the whole file: at once when free, else waiting.
bool lockFile(int fd)
{
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (fcntl(fd, F_SETLK, &fl) == 0) return true;
    if (errno != EACCES && errno != EAGAIN) return false;
    int rc;
    do {
        rc = fcntl(fd, F_SETLKW, &fl);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

}  // namespace

NamedLock::NamedLock(int mode, const char* name)
{
    (void)acquire(mode, name);  // the caller tests isHeld()
}

NamedLock::~NamedLock()
{
    release();
}

bool NamedLock::initTable()
{
    (void)pthread_once(&tableOnce, setUpTable);
    TableGuard guard;
    return table != nullptr;
}

void NamedLock::destroyTable()
{
    TableGuard guard;
    if (!table) return;
    for (int i = 0; i < kTableSize; ++i) {
        if (table[i].refs != 0) return;  // still in use: its holders keep the table
    }
    delete[] table;
    table = nullptr;
}

bool NamedLock::acquire(int mode, const char* name)
{
    if (isHeld() || mode < 1 || mode > 3 || !name || !*name) return false;
    char path[kMaxLockPath];
    if (!CStr::copyBounded(path, name, sizeof path) || !CStr::appendBounded(path, ".lock", sizeof path)) {
        return false;
    }
    if (!initTable()) return false;

    pthread_mutex_t* entryMutex = nullptr;
    int entryMode = 0;
    {
        TableGuard guard;
        int index = enter(mode, name);
        if (index < 0) return false;
        index_ = index;
        entryMode = table[index].mode;
        if (entryMode & kMutexLock) entryMutex = &table[index].mutex;
    }
    // The entry stays while this handle counts in it; wait outside the table mutex.
    if (entryMutex) (void)pthread_mutex_lock(entryMutex);
    if (!(entryMode & kFileLock)) return true;

    fd_ = open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0 || !lockFile(fd_)) {
        release();
        return false;
    }
    return true;
}

void NamedLock::release()
{
    if (!isHeld()) return;
    TableGuard guard;
    if (table) {
        Entry& e = table[index_];
        if ((e.mode & kFileLock) && fd_ >= 0) (void)close(fd_);  // closing drops the file lock
        if (e.mode & kMutexLock) (void)pthread_mutex_unlock(&e.mutex);
        if (--e.refs == 0) {
            e.name.reset();
            if (e.mutexReady) (void)pthread_mutex_destroy(&e.mutex);
            e.mutexReady = false;
            e.mode = 0;
        }
    }
    index_ = -1;
    fd_ = -1;
}

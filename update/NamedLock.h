// NamedLock: a process-wide lock by name, as an in-process mutex (mode 2),
// an advisory fcntl write lock on the file name + ".lock" (mode 1), or both
// (mode 3). Users of one name share one of 64 table entries, counted, so one
// name is always one mutex. The table is set up on first use.
#pragma once

class NamedLock {
public:
    static constexpr int kFileLock = 1;
    static constexpr int kMutexLock = 2;
    static constexpr int kTableSize = 64;
    static constexpr int kMaxLockPath = 1024;  // lock-file path with its terminator

    NamedLock() = default;
    NamedLock(int mode, const char* name);
    ~NamedLock();
    NamedLock(const NamedLock&) = delete;
    NamedLock& operator=(const NamedLock&) = delete;

    // Takes the lock, waiting as long as needed. False when this handle
    // already holds one, the mode is not 1 to 3, the name is null or empty,
    // its lock-file path does not fit, the table is full, or the lock file
    // cannot be opened or locked.
    [[nodiscard]] bool acquire(int mode, const char* name);
    bool isHeld() const { return index_ >= 0; }
    // Gives the lock back; nothing when none is held.
    void release();

    // Set-up (once per process; also done by the first acquire) and the
    // exit-time tear-down, which frees the table only when no entry is in use.
    static bool initTable();
    static void destroyTable();

private:
    int index_ = -1;
    int fd_ = -1;
};

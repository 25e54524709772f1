// The pid file as the daemon's lock. The starting process opens it and takes
// an exclusive flock before it writes anything; the lock goes with the open
// file into the daemon process and stays held until the daemon ends, so a
// second start is refused by the lock itself and can never take over, or
// remove, the files of the daemon that runs. Workers drop their copy: the
// lock is the supervising parent's. The pid is written in place (truncate,
// then the number), as a rename would leave the lock on the old file.
#pragma once

#include <string>

// Opens path (created 0600 when missing) and locks it, emptied; 0, or -1
// with refusal set to the line to print: the daemon that holds it, or why
// the file cannot be used. A file removed by a daemon that ended meanwhile
// is opened again.
[[nodiscard]] int lockPidFile(const std::string& path, std::string& refusal);
// Writes this process's pid into the locked file; 0, or -1 without a lock
// or when the write failed.
[[nodiscard]] int writeLockedPid();
// In a forked worker: closes its copy of the locked file.
void dropPidFileLock();
// After a refused start: removes the locked file and lets the lock go.
void abandonPidFile(const std::string& path);

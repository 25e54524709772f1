// The pid-file lock. A starter that loses the race waits a moment for the
// winner to write its pid, so that its refusal can name the daemon.
#include "QorPidFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "QorProcess.h"

namespace {

int lockedFd = -1;
// Opens of a file that keeps being replaced under us before we give up.
constexpr int kLockTries = 5;
// How long a refused start waits for the running daemon's pid: 20 x 100 ms.
constexpr int kPidWaits = 20;
constexpr long kPidWaitNs = 100L * 1000 * 1000;

std::string fileRefusal(const std::string& path, const char* what, int error)
{
    return "admin:zepa_pid_file isn't correct: " + path + " " + what + " (" + std::strerror(error) + "). <exit>";
}

std::string runningRefusal(const std::string& path)
{
    const struct timespec pause = {0, kPidWaitNs};
    for (int i = 0; i < kPidWaits; ++i) {
        const pid_t pid = readDaemonPid(path.c_str());
        if (pid > 0) return "zepad is already running (pid " + std::to_string(pid) + "). <exit>";
        (void)nanosleep(&pause, nullptr);
    }
    return "zepad is already running (its pid file " + path + " is locked). <exit>";
}

bool sameFile(int fd, const std::string& path)
{
    struct stat held, named;
    return fstat(fd, &held) == 0 && stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

}  // namespace

int lockPidFile(const std::string& path, std::string& refusal)
{
    for (int attempt = 0; attempt < kLockTries; ++attempt) {
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            refusal = fileRefusal(path, "can't be opened", errno);
            return -1;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            (void)close(fd);
            refusal = error == EWOULDBLOCK ? runningRefusal(path) : fileRefusal(path, "can't be locked", error);
            return -1;
        }
        if (sameFile(fd, path)) {
            if (ftruncate(fd, 0) != 0) {
                refusal = fileRefusal(path, "can't be written", errno);
                (void)close(fd);
                return -1;
            }
            lockedFd = fd;
            return 0;
        }
        (void)close(fd);
    }
    refusal = "admin:zepa_pid_file isn't correct: " + path + " keeps being replaced. <exit>";
    return -1;
}

int writeLockedPid()
{
    if (lockedFd < 0) return -1;
    const std::string text = std::to_string(getpid());
    if (ftruncate(lockedFd, 0) != 0) return -1;
    return pwrite(lockedFd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()) ? 0 : -1;
}

void dropPidFileLock()
{
    if (lockedFd >= 0) (void)close(lockedFd);
    lockedFd = -1;
}

void abandonPidFile(const std::string& path)
{
    if (lockedFd < 0) return;
    (void)unlink(path.c_str());
    dropPidFileLock();
}

// Parent-side signal handling and signalling the daemon's processes by name.
// Handlers touch only sig_atomic_t flags and kill(2): no configuration, no
// log, no allocation, so a signal can arrive anywhere in the loop.
#include "QorSignal.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "QorLog.h"
#include "QorMilterServer.h"
#include "QorProcess.h"

volatile sig_atomic_t termFlag = kTermRespawn;
volatile sig_atomic_t childPid = 0;
volatile sig_atomic_t signalPending = 0;

namespace {

constexpr const char* kSource = "../daemon/c_c++/src/QorSignal";

const int kDaemonSignals[] = {SIGTERM, SIGHUP, SIGINT};

sigset_t daemonSignalSet()
{
    sigset_t set;
    sigemptyset(&set);
    for (int s : kDaemonSignals) sigaddset(&set, s);
    return set;
}

// Passes SIGTERM to the worker; a pid of 0 or below would reach a group.
void stopWorker()
{
    const pid_t pid = childPid;
    if (pid > 0) (void)kill(pid, SIGTERM);
}

// A /proc entry name that is a whole decimal pid above 1.
pid_t pidOfEntry(const char* name)
{
    if (!name[0]) return 0;
    long v = 0;
    for (const char* p = name; *p; ++p) {
        if (*p < '0' || *p > '9') return 0;
        v = v * 10 + (*p - '0');
        if (v > INT_MAX) return 0;
    }
    return v > 1 ? static_cast<pid_t>(v) : 0;
}

}  // namespace

QorSignalHandler setSignalHandler(int signalNumber, QorSignalHandler handler)
{
    struct sigaction action, previous;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    action.sa_mask = daemonSignalSet();
    action.sa_flags = 0;  // no restart: wait() must return EINTR
    if (sigaction(signalNumber, &action, &previous) == -1) return SIG_ERR;
    return previous.sa_handler;
}

int installSignalHandlers()
{
    (void)setSignalHandler(SIGTERM, onTerminateSignal);
    (void)setSignalHandler(SIGINT, onTerminateSignal);
    (void)setSignalHandler(SIGHUP, onHangupSignal);
    return 0;
}

int resetSignalHandlers()
{
    for (int s : kDaemonSignals) (void)setSignalHandler(s, SIG_DFL);
    return 0;
}

void initSignalsOnce()
{
    (void)installSignalHandlers();
}

void onTerminateSignal(int)
{
    const int saved = errno;
    termFlag = kTermStop;
    signalPending = 1;
    stopWorker();
    errno = saved;
}

void onHangupSignal(int)
{
    const int saved = errno;
    // A stop already asked for is not turned into a reload.
    if (termFlag != kTermStop) termFlag = kTermReload;
    signalPending = 1;
    stopWorker();
    errno = saved;
}

void blockDaemonSignals(bool block)
{
    sigset_t set = daemonSignalSet();
    (void)sigprocmask(block ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

std::vector<pid_t> findProcessesByName(const std::string& exePath, const char* programName)
{
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    if (!proc) return found;
    const pid_t self = getpid();
    while (dirent* e = readdir(proc)) {
        const pid_t pid = pidOfEntry(e->d_name);
        if (pid == 0 || pid == self) continue;
        const bool sameExe = !exePath.empty() && processExecutable(pid) == exePath;
        const bool sameName = programName && programName[0] && processFirstArgument(pid) == programName;
        if (!sameExe && !sameName) continue;
        found.push_back(pid);
        if (found.size() >= kMaxListed) break;
    }
    closedir(proc);
    return found;
}

void signalProcessesByName(int signalNumber)
{
    const std::vector<pid_t> pids = findProcessesByName(processExecutable(getpid()), programPath);
    const bool debug = QorLog::getLevel() > 2;
    for (size_t i = 0; i < pids.size() && debug; ++i) {
        QorLog::getLog(kLogDebug) << QOR_SITE(kSource) << "Add child " << static_cast<int>(pids[i])
                                  << " to the pid_list[" << static_cast<int>(i) << "]" << std::endl;
    }
    for (pid_t pid : pids) {
        (void)kill(pid, signalNumber);
        if (debug) {
            QorLog::getLog(kLogDebug) << QOR_SITE(kSource) << "Send signal " << signalNumber
                                      << " to process " << static_cast<int>(pid) << std::endl;
        }
    }
}

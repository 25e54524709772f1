// Start-up, supervisor and worker of zepad. The supervising parent is
// single-threaded and only waits for its worker; the worker runs libmilter.
// Every path read from the configuration is used whole (no fixed buffers),
// and no pid of 0 or below is ever signalled.
#include "QorMilterServer.h"

#include <dirent.h>
#include <libmilter/mfdef.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "QorCommandLine.h"
#include "QorConfig.h"
#include "QorConfigKeys.h"
#include "QorLog.h"
#include "QorMessageVerdict.h"
#include "QorMilterCallbacks.h"
#include "QorPidFile.h"
#include "QorProcess.h"
#include "QorSignal.h"
#include "QorStartupChecks.h"
#include "QorTempFile.h"
#include "QorVirusFilter.h"

int isChild = 0;
char* programPath = nullptr;
// Never destroyed: a connection thread still finishing at exit may hold it.
QorMutex& processedCounterMutex = *new QorMutex(0, nullptr);

namespace {

char kFilterName[] = "ZEPA";
// The milter protocol version the banner names: the one libmilter offers
// an MTA in the negotiation (zepad registers the current descriptor and a
// negotiate callback); an MTA that speaks an older one gets that.
constexpr int kMilterVersion = SMFI_PROT_VERSION;
constexpr unsigned long kMilterActions = SMFIF_ADDHDRS | SMFIF_CHGBODY | SMFIF_CHGHDRS;
// Steps zepad registers no callback for: Sendmail skips them where it can.
constexpr unsigned long kSkippedSteps = SMFIP_NOHELO | SMFIP_NOUNKNOWN | SMFIP_NODATA;
// Steps whose answer is always CONTINUE (a failure there waits for the body
// or the end of the message): their callbacks answer NOREPLY, so these are
// asked for whatever the MTA offers; libmilter answers CONTINUE itself to
// an MTA that waits for them.
constexpr unsigned long kNoReplySteps = SMFIP_NR_MAIL | SMFIP_NR_RCPT | SMFIP_NR_HDR | SMFIP_NR_EOH;

}  // namespace

sfsistat onNegotiate(SMFICTX*, unsigned long actions, unsigned long steps, unsigned long, unsigned long,
                     unsigned long* wantActions, unsigned long* wantSteps, unsigned long* want2,
                     unsigned long* want3)
{
    // An MTA that cannot take zepad's changes is refused as version 2 refused it.
    if ((actions & kMilterActions) != kMilterActions) return SMFIS_REJECT;
    *wantActions = kMilterActions;
    *wantSteps = (steps & kSkippedSteps) | kNoReplySteps;
    *want2 = 0;
    *want3 = 0;
    return SMFIS_CONTINUE;
}

struct smfiDesc milterDescriptor = {
    kFilterName,
    SMFI_VERSION,
    kMilterActions,
    onConnect,
    nullptr,
    onEnvFrom,
    onEnvRcpt,
    onHeader,
    onEndOfHeaders,
    onBody,
    onEndOfMessage,
    onAbort,
    onClose,
    nullptr,
    nullptr,
    onNegotiate,
};

namespace {

constexpr const char* kSource = "../daemon/c_c++/src/QorMilterServer";
constexpr const char* kCallerId = "VkHalvaneAntiVirus";
constexpr const char* kVirusPatternPrefix = "vkvptn.";
constexpr const char* kMalwarePatternPrefix = "vkaptn.";
constexpr const char* kTmpFilePrefix = "ZEPA-";
constexpr int kMainLoopRetries = 5;
constexpr unsigned kMainLoopPause = 2;
constexpr double kShortLife = 1.0;  // seconds; a worker dying sooner is respawned after a pause
constexpr unsigned long kShownLimitMax = 4294967295UL;
// Waking a stopping worker's listener: at most this many sessions, this far
// apart, each waiting this long for the answer.
constexpr int kWakeTries = 100;
constexpr long kWakePauseMs = 20;
constexpr int kWakeAnswerMs = 50;
constexpr int kConnectMs = 200;  // a TCP connect to the milter's own address
constexpr char kUsage[] = "usage: zepad -c <zepa.ini> [-t]";
// libmilter stops on SIGHUP as on SIGTERM; only a supervising parent reloads.
constexpr char kForegroundSignals[] =
    "zepad -t: SIGHUP, SIGTERM and SIGINT each stop it; there is no supervising parent to reload.";
constexpr char kForegroundStopped[] = "zepad -t stopped by a signal.";
// The sections zepad reads; a file with none of them is not its configuration.
const char* const kDaemonSections[] = {"logs",       "admin",        "message", "milter", "virus_filter",
                                       "type_filter", "attachment", "notification", "ZELQA"};

// -t: the worker runs in the starting process, with no supervising parent.
bool foregroundRun = false;

// Process start of the current worker, for the respawn pause.
struct timespec workerStarted;

void flushGeneralLog()
{
    QorLog::getLog(kLogGeneral).flush();
}

struct timespec monotonicNow()
{
    struct timespec now;
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

double secondsSince(const struct timespec& start)
{
    const struct timespec now = monotonicNow();
    return static_cast<double>(now.tv_sec - start.tv_sec) +
           static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

bool firstCharIs(const char* section, const char* key, char c)
{
    return config()->getString(section, key)[0] == c;
}

// Callbacks running in the worker; read when it stops.
std::atomic<int> callbacksRunning{0};

// Descriptors 0 to 2 go to /dev/null, so no later file can take their
// numbers and catch stray output. Then the starting process forks:
// 1 in the process that goes on, 0 in the starting one, -1 on failure.
int daemonize()
{
    const int null = open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; ++fd) {
        if (null >= 0)
            (void)dup2(null, fd);
        else
            (void)close(fd);
    }
    if (null > 2) (void)close(null);
    const pid_t pid = fork();
    if (pid == -1) return -1;
    return pid == 0 ? 1 : 0;
}

void writeBanner()
{
    if (logAbove(0)) {
        const std::string rule(59, '=');
        const std::string lines[] = {
            rule,
            "  Halvane AntiVirus for Sendmail Milter server starts.",
            "  Milter version = " + std::to_string(kMilterVersion),
            std::string("  Milter parameter = ") + config()->getString("milter", "milter_conn"),
            "  Master PID = " + std::to_string(getpid()),
            rule,
        };
        for (const std::string& line : lines) QorLog::getLog(kLogGeneral) << line << std::endl;
    }
    flushGeneralLog();
}

void logResourceLimits()
{
    if (!logAbove(1)) return;
    const struct {
        int resource;
        const char* label;
    } limits[] = {
        {RLIMIT_DATA, " RLIMIT_DATA = "},
        {RLIMIT_FSIZE, " RLIMIT_FSIZE = "},
        {RLIMIT_NOFILE, " RLIMIT_NOFILE = "},
        {RLIMIT_STACK, " RLIMIT_STACK = "},
    };
    for (const auto& l : limits) {
        struct rlimit rl;
        if (getrlimit(l.resource, &rl) != 0) continue;
        const unsigned long shown =
            rl.rlim_cur >= kShownLimitMax ? kShownLimitMax : static_cast<unsigned long>(rl.rlim_cur);
        QorLog::getLog(kLogDebug) << QOR_SITE(kSource) << l.label << shown << std::endl;
    }
}

bool readPattern(int handle, const char* prefix, const char* failure)
{
    const int ret = ZelReadVirusPattern(handle, 0, prefix, nullptr);
    if (ret == 0) return true;
    char current[kZelPathMax];
    if (ZelGetPatternPath(handle, current, sizeof current) != 0) current[0] = '\0';
    std::fprintf(stderr, "%s%d\nCurrent pattern path: %s\n", failure, ret, current);
    return false;
}

bool engineCall(int ret, const char* failure)
{
    if (ret != 0) std::fprintf(stderr, "%s%d\n", failure, ret);
    return ret == 0;
}

// A milter connection as libmilter reads it: a unix-domain path ("unix:",
// "local:" or no kind at all) or "inet:"/"inet6:" port@host.
struct MilterAddress {
    int family = AF_UNSPEC;  // AF_UNSPEC: a kind libmilter does not know
    std::string path;        // AF_UNIX
    std::string port, host;  // AF_INET, AF_INET6; no host: any address
};

MilterAddress parseMilterConn(const std::string& conn)
{
    MilterAddress a;
    const size_t colon = conn.find(':');
    std::string kind = colon == std::string::npos ? std::string() : conn.substr(0, colon);
    toLower(kind);
    const std::string rest = colon == std::string::npos ? conn : conn.substr(colon + 1);
    if (kind.empty() || kind == "unix" || kind == "local") {
        a.family = AF_UNIX;
        a.path = rest;
    } else if (kind == "inet" || kind == "inet6") {
        a.family = kind == "inet" ? AF_INET : AF_INET6;
        const size_t at = rest.find('@');
        a.port = rest.substr(0, at);
        if (at != std::string::npos) a.host = rest.substr(at + 1);
        // An address may come in brackets.
        if (a.host.size() >= 2 && a.host.front() == '[' && a.host.back() == ']')
            a.host = a.host.substr(1, a.host.size() - 2);
    }
    return a;
}

// The socket address of a unix-domain path; false when it does not fit.
bool unixAddress(const std::string& path, struct sockaddr_un& addr)
{
    if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// The addresses of an inet connection, to connect to (a missing host is this
// host) or to listen on (any address); null when none, with the reason.
struct addrinfo* inetAddresses(const MilterAddress& a, bool listen, std::string& why)
{
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = a.family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = listen ? AI_PASSIVE : 0;
    struct addrinfo* found = nullptr;
    const int rc = getaddrinfo(a.host.empty() ? nullptr : a.host.c_str(), a.port.c_str(), &hints, &found);
    if (rc != 0) {
        why = gai_strerror(rc);
        return nullptr;
    }
    return found;
}

// True when fd is ready for events within timeoutMs; signals do not cut
// the wait short.
bool pollWithin(int fd, short events, int timeoutMs)
{
    struct pollfd p = {fd, events, 0};
    const struct timespec start = monotonicNow();
    int ready;
    do {
        const int left = timeoutMs - static_cast<int>(secondsSince(start) * 1000);
        ready = left > 0 ? poll(&p, 1, left) : 0;
    } while (ready == -1 && errno == EINTR);
    return ready == 1;
}

// Connects a non-blocking socket, waiting at most timeoutMs: a host that
// drops packets must not hold up the supervising parent.
bool connectedWithin(int fd, const struct sockaddr* addr, socklen_t length, int timeoutMs)
{
    if (connect(fd, addr, length) == 0) return true;
    if (errno != EINPROGRESS) return false;
    const bool ready = pollWithin(fd, POLLOUT, timeoutMs);
    int error = 0;
    socklen_t size = sizeof error;
    return ready && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

// A socket connected to the milter connection: unix paths and "inet:" or
// "inet6:" port@host; -1 for any other kind or when nobody accepts.
int connectMilter(const std::string& conn)
{
    const MilterAddress where = parseMilterConn(conn);
    if (where.family == AF_UNIX) {
        struct sockaddr_un addr;
        if (!unixAddress(where.path, addr)) return -1;
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd != -1 && connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0) return fd;
        if (fd != -1) (void)close(fd);
        return -1;
    }
    std::string why;
    struct addrinfo* found = where.family == AF_UNSPEC ? nullptr : inetAddresses(where, false, why);
    if (!found) return -1;
    int fd = -1;
    for (struct addrinfo* a = found; a && fd == -1; a = a->ai_next) {
        fd = socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd != -1 && !connectedWithin(fd, a->ai_addr, a->ai_addrlen, kConnectMs)) {
            (void)close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    return fd;
}

// True when a process listens on the milter connection: a unix socket then is
// never removed. A socket nobody listens on is left over by a killed worker.
bool milterListening(const std::string& conn)
{
    const int fd = connectMilter(conn);
    if (fd != -1) (void)close(fd);
    return fd != -1;
}

// Binds a socket of the family to addr as libmilter would: "" when that
// works now (the socket is closed again), else the reason.
std::string bindError(int family, const struct sockaddr* addr, socklen_t length)
{
    const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1) return std::strerror(errno);
    const int on = 1;
    if (family != AF_UNIX) (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const int rc = bind(fd, addr, length);
    const int err = errno;
    (void)close(fd);
    return rc == 0 ? std::string() : std::strerror(err);
}

// Why libmilter could not open the milter connection, found by opening it
// the same way; libmilter itself tells only syslog.
std::string milterOpenError(const std::string& conn)
{
    const MilterAddress a = parseMilterConn(conn);
    std::string why;
    if (conn.empty()) {
        why = "no connection given";
    } else if (a.family == AF_UNSPEC) {
        why = "unknown connection kind";
    } else if (a.family == AF_UNIX) {
        struct sockaddr_un addr;
        if (!unixAddress(a.path, addr)) return a.path.empty() ? "no socket path" : "socket path too long";
        why = bindError(AF_UNIX, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr);
        if (why.empty()) (void)unlink(a.path.c_str());  // the probe's own socket
    } else if (struct addrinfo* found = inetAddresses(a, true, why)) {
        for (struct addrinfo* i = found; i; i = i->ai_next) {
            why = bindError(i->ai_family, i->ai_addr, i->ai_addrlen);
            if (why.empty()) break;
        }
        freeaddrinfo(found);
    }
    return why.empty() ? "libmilter could not open it (see the system log)" : why;
}

bool sendAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// One milter session that only negotiates and quits, as Sendmail's would,
// waiting at most timeoutMs for the answer: false when nobody accepts it.
bool openShortSession(const std::string& conn, int timeoutMs)
{
    const int fd = connectMilter(conn);
    if (fd == -1) return false;
    // Length, command 'O', version, actions and protocol flags, big-endian.
    const unsigned char negotiate[] = {0, 0, 0, 13, 'O', 0, 0, 0, 2, 0, 0, 0, 0x3f, 0, 0, 0, 0};
    const unsigned char quit[] = {0, 0, 0, 1, 'Q'};
    bool answered = sendAll(fd, reinterpret_cast<const char*>(negotiate), sizeof negotiate);
    if (answered) {
        char reply[64];
        answered = pollWithin(fd, POLLIN, timeoutMs) && recv(fd, reply, sizeof reply, MSG_DONTWAIT) > 0;
    }
    if (answered) (void)sendAll(fd, reinterpret_cast<const char*>(quit), sizeof quit);
    (void)close(fd);
    return true;
}

// True once the worker has ended; it stays to be reaped by wait().
bool workerEnded(pid_t pid)
{
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    const int r = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    return r == -1 ? errno != EINTR : info.si_pid == pid;
}

// libmilter's listener looks at a stop request only between connections or
// every few seconds; until it does, the socket stays taken and Sendmail's
// connections wait. Sessions of our own wake it, until nobody accepts them
// any more or the worker has ended (an answered session may have been taken
// just before the stop, and a busy worker may not answer in time).
void wakeStoppingWorker(pid_t pid)
{
    const std::string conn = config()->getString("milter", "milter_conn");
    const struct timespec pause = {0, kWakePauseMs * 1000 * 1000};
    for (int i = 0; i < kWakeTries && pid > 0; ++i) {
        if (workerEnded(pid) || !openShortSession(conn, kWakeAnswerMs)) return;
        (void)nanosleep(&pause, nullptr);
    }
}

void finishActiveCallbacks(int timeout)
{
    const int count = activeCallbacks();
    if (count == 0) return;
    logGeneral(1, "Wait up to " + std::to_string(timeout) + "s for " + std::to_string(count) +
                      " running callbacks before exit.");
    const int left = waitForActiveCallbacks(timeout);
    if (left > 0) {
        logGeneral(0, "[ERROR] " + std::to_string(left) + " callbacks still running after " +
                          std::to_string(timeout) + "s, exit anyway.");
    }
}

// Waits for the worker; a signal that interrupts the wait may call for the
// signalling by name that the handler leaves to this loop.
pid_t waitForWorker(int& status)
{
    for (;;) {
        const pid_t pid = wait(&status);
        const int err = errno;
        if (signalPending) {
            signalPending = 0;
            if (firstCharIs("admin", "thread_type", '0')) signalProcessesByName(SIGTERM);
            if (termFlag != kTermRespawn) wakeStoppingWorker(childPid);
        }
        if (pid != -1 || err != EINTR) return pid;
    }
}

// One second before respawning a worker that died at once; a signal that
// arrives meanwhile ends the pause.
void pauseBeforeRespawn()
{
    logGeneral(0, "Child process lived less than a second, respawn in one second.");
    struct timespec left = {1, 0};
    while (nanosleep(&left, &left) == -1 && errno == EINTR && termFlag == kTermRespawn) {
    }
}

// Forks a new worker: 0 in the worker, its pid in the parent, -1 (logged)
// when fork fails. The three daemon signals are blocked until the worker has
// reset its handlers; the parent gets them back blocked and unblocks them
// once its handlers are in place and it knows the worker's pid.
pid_t forkWorker()
{
    blockDaemonSignals(true);
    flushGeneralLog();  // the cache must not be written twice
    const pid_t pid = fork();
    if (pid == -1) {
        logGeneral(0, "[FATAL] Can't create child process. <exit>");
        return -1;
    }
    if (pid == 0) {
        childPid = 0;
        isChild = 1;
        dropPidFileLock();  // the lock is the parent's alone
        (void)resetSignalHandlers();
        blockDaemonSignals(false);
        return 0;
    }
    childPid = pid;
    workerStarted = monotonicNow();
    return pid;
}

}  // namespace

bool logAbove(int level)
{
    return QorLog::getLevel() > level;
}

void logGeneral(int level, const std::string& line)
{
    if (logAbove(level)) QorLog::getLog(kLogGeneral) << line << std::endl;
}

int checkConfigFile()
{
    struct stat st;
    const std::string& path = QorConfig::fileName;
    if (path.empty() || stat(path.c_str(), &st) == -1) {
        std::fprintf(stderr, "Can't find zepa.ini. <exit>\n");
        return -1;
    }
    const std::string unreadable = readableFileProblem(path);
    if (!unreadable.empty()) {
        std::fprintf(stderr, "Can't read zepa.ini: %s %s. <exit>\n", path.c_str(), unreadable.c_str());
        return -1;
    }
    // A file that cannot be parsed would read as every key missing.
    if (!config()->isValid()) {
        std::fprintf(stderr, "Can't parse zepa.ini. <exit>\n");
        return -1;
    }
    // So would another program's file, and zepad would run on no settings.
    bool any = false;
    for (const char* section : kDaemonSections) any = any || config()->hasSection(section);
    if (!any) {
        std::fprintf(stderr, "zepa.ini has none of the sections zepad reads. <exit>\n");
        return -1;
    }
    // A misspelt key reads as missing, which switches things off: say so.
    for (const std::string& line : unknownConfigEntries(*config(), path)) std::fprintf(stderr, "%s\n", line.c_str());
    return 0;
}

int checkNotRunning()
{
    const std::string conn = config()->getString("milter", "milter_conn");
    if (!conn.empty() && milterListening(conn)) {
        std::fprintf(stderr, "milter:milter_conn %s is in use by another process. <exit>\n", conn.c_str());
        return -1;
    }
    return 0;
}

int checkPaths()
{
    const std::vector<std::string> refusals = pathRefusals(*config());
    for (const std::string& line : refusals) std::fprintf(stderr, "%s\n", line.c_str());
    return refusals.empty() ? 0 : -1;
}

int checkScanEngine()
{
    int handle = 0;
    int ret = ZelInit(0, kCallerId, 0, &handle);
    if (ret != 0) {
        std::fprintf(stderr, "Initalize Virus Filter error. ret=%d\n", ret);
        return -1;
    }
    const std::string path = config()->getString("ZELQA", "pattern_path");
    ret = ZelSetPatternPath(handle, path.c_str());
    bool ok = ret == 0;
    if (!ok) std::fprintf(stderr, "Set pattern path [%s] to virus filter error. ret=%d\n", path.c_str(), ret);
    ok = ok && readPattern(handle, kVirusPatternPrefix, "Read vkv pattern error. ret=");
    ok = ok && readPattern(handle, kMalwarePatternPrefix, "Read vka pattern error. ret=");
    ok = ok && engineCall(ZelSetProcessFileCallBackFunc(handle, QorVirusFilter::processFileCallback),
                          "Set ProcessFileCallBackFunc to virus filter error. ret=");
    ok = ok && engineCall(ZelSetPostExtractArchFunc(handle, postExtractArchCallback),
                          "Set PostExtractArchFunc to virus filter error. ret=");
    (void)ZelQuit(handle);
    return ok ? 0 : -1;
}

int sanityCheck()
{
    if (checkConfigFile() == -1) return -1;
    if (checkPaths() == -1) return -1;
    if (checkScanEngine() == -1) return -1;
    // The lock is the running-daemon check: nothing is written before it.
    const std::string pidPath = config()->getString("admin", "zepa_pid_file");
    std::string refusal;
    if (lockPidFile(pidPath, refusal) == -1) {
        std::fprintf(stderr, "%s\n", refusal.c_str());
        return -1;
    }
    if (checkNotRunning() == -1) {
        abandonPidFile(pidPath);
        return -1;
    }
    return 0;
}

std::string milterSocketPath(const std::string& conn)
{
    const MilterAddress a = parseMilterConn(conn);
    return a.family == AF_UNIX ? a.path : std::string();
}

int postExtractArchCallback(int, PFCB*)
{
    return 0;
}

int loadSettings()
{
    QorConfig* c = config();
    QorLog::setLevel(c->getInt("logs", "log_level"));
    memFileThreshold = c->getInt("admin", "mem_file_threshold");
    parserOptions.layerLimit = c->getInt("message", "max_layer_limit");
    // With 0 no multipart message would parse.
    if (parserOptions.layerLimit <= 0) {
        parserOptions.layerLimit = kDefaultMaxLayerLimit;
        logGeneral(0, "[message] max_layer_limit is missing or not positive, use " +
                          std::to_string(kDefaultMaxLayerLimit) + ".");
    }

    const std::string pidPath = c->getString("admin", "zepa_pid_file");
    if (writeLockedPid() == -1) {
        logGeneral(0, "[FATAL]Can't create/write pid file " + pidPath);
        (void)unlink(pidPath.c_str());
        return -1;
    }
    const int counter = open(c->getString("notification", "zepa_processed_num_file"),
                             O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (counter == -1)
        logGeneral(0, "Can't create zepa_processed_num_file, give up.");
    else
        (void)close(counter);
    (void)atexit(removePidFiles);
    return 0;
}

void removePidFiles()
{
    if (isChild) return;
    QorConfig* c = config();
    const char* pidFile = c->getString("admin", "zepa_pid_file");
    // Files that another daemon has taken over since are its own.
    const pid_t named = readDaemonPid(pidFile);
    if (named > 0 && named != getpid()) return;
    (void)unlink(pidFile);
    (void)unlink(c->getString("notification", "zepa_processed_num_file"));
}

int milterServerMain(int argc, char** argv)
{
    opterr = 0;  // one usage line of our own instead
    int opt;
    while ((opt = getopt(argc, argv, ":c:t")) != -1) {
        if (opt == 'c')
            (void)QorConfig::setFileName(optarg);  // a bad path is reported by the check
        else if (opt == 't')
            foregroundRun = true;
        else
            reportBadOption("zepad", opt, optopt, kUsage);
    }
    if (sanityCheck() == -1) return -1;
    if (!foregroundRun) {
        const int role = daemonize();
        if (role <= 0) return role;
    }
    (void)setsid();
    static char noName[] = "";
    programPath = argc > 0 && argv[0] ? argv[0] : noName;
    if (loadSettings() == -1) return -1;
    writeBanner();
    logConfigurationNotes();
    logResourceLimits();

    if (foregroundRun) {
        logGeneral(0, kForegroundSignals);
        isChild = 1;
        return run();
    }
    const pid_t pid = forkWorker();
    if (pid <= 0) return pid == 0 ? run() : -1;
    isChild = 0;
    return run();
}

int run()
{
    return isChild ? runChild() : runParent();
}

int runChild()
{
    if (logAbove(2)) QorLog::getLog(kLogDebug) << "ZEPA runChild() starts." << std::endl;
    if (smfi_register(milterDescriptor) == MI_FAILURE) {
        logGeneral(0, "[FATAL] Can't register callback functions to milter library. <exit>");
        return -1;
    }
    QorConfig* c = config();
    std::string conn = c->getString("milter", "milter_conn");
    (void)smfi_setconn(&conn[0]);
    const int timeout = c->getInt("milter", "milter_timeout");
    logGeneral(1, "Set milter timeout in child process [" + std::to_string(timeout) + "s]");
    (void)smfi_settimeout(timeout);
    logGeneral(1, "Start milter main loop in child process with param [" + conn + "]");
    flushGeneralLog();
    openProcessedCounter();

    int ret = 0;
    bool openFailed = false;
    for (int attempt = 0;; ++attempt) {
        openFailed = smfi_opensocket(!milterListening(conn)) == MI_FAILURE;
        ret = smfi_main();
        if (ret == 0 || attempt >= kMainLoopRetries) break;
        if (logAbove(2)) {
            QorLog::getLog(kLogDebug) << "Start milter main loop failed, ret=" << ret
                                      << ", retry_num=" << attempt << std::endl;
        }
        (void)sleep(kMainLoopPause);
    }
    if (ret != 0 && openFailed) {
        logGeneral(0, "[FATAL] Can't open milter connection " + conn + ": " + milterOpenError(conn) + ". <exit>");
    }
    // libmilter's main loop ends well only when its signal thread stops it.
    if (ret == 0 && foregroundRun) logGeneral(0, kForegroundStopped);
    if (ret == 0) finishActiveCallbacks(timeout);
    return ret;
}

int runParent()
{
    logGeneral(1, "ZEPA runParent() starts.");
    static pthread_once_t signalsOnce = PTHREAD_ONCE_INIT;
    (void)pthread_once(&signalsOnce, initSignalsOnce);
    termFlag = kTermRespawn;
    blockDaemonSignals(false);  // blocked since the first fork

    for (;;) {
        int status = 0;
        const pid_t pid = waitForWorker(status);
        childPid = 0;
        const double lived = secondsSince(workerStarted);
        const std::string worker = std::to_string(static_cast<int>(pid));

        if (!firstCharIs("admin", "keep_tmp_file", '1')) {
            if (logAbove(2))
                QorLog::getLog(kLogDebug) << QOR_SITE(kSource) << "Start to clean tmp files." << std::endl;
            cleanTmpFiles();
        }
        if (pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) != 0) {
            termFlag = kTermStop;
            logGeneral(0, "Child process " + worker + " died.");
        }
        if (termFlag == kTermRespawn) {
            logGeneral(0, "[FATAL] Child process " + worker + " died unexpectedly. Respawn child process.");
            if (firstCharIs("admin", "thread_type", '0')) signalProcessesByName(SIGKILL);
            if (lived < kShortLife) pauseBeforeRespawn();
        }

        // From here to the fork termFlag holds still; later signals wait.
        blockDaemonSignals(true);
        if (termFlag == kTermStop) {
            logGeneral(0, "ZEPA daemon is terminated.");
            return 0;
        }
        if (termFlag == kTermReload) {
            if (QorConfig::reload() == -1)
                logGeneral(0, "[ERROR] Can't reload zepa.ini, keep the current settings.");
            else
                logConfigurationNotes();
            logGeneral(0, "Caught signal. Restart child process.");
        }
        termFlag = kTermRespawn;
        const pid_t next = forkWorker();
        if (next <= 0) return next == 0 ? run() : -1;
        blockDaemonSignals(false);
    }
}

void cleanTmpFiles()
{
    const std::string dir = config()->getString("admin", "tmp_path");
    DIR* d = dir.empty() ? nullptr : opendir(dir.c_str());
    if (!d) return;
    const size_t prefixLength = std::strlen(kTmpFilePrefix);
    while (dirent* e = readdir(d)) {
        if (std::strncmp(e->d_name, kTmpFilePrefix, prefixLength) != 0) continue;
        // Directories stay: unlinkat without AT_REMOVEDIR refuses them.
        if (unlinkat(dirfd(d), e->d_name, 0) == 0 && logAbove(2)) {
            QorLog::getLog(kLogDebug) << QOR_SITE(kSource) << "Delete tmp file " << dir << "/"
                                      << e->d_name << std::endl;
        }
    }
    closedir(d);
}

QorActiveCallback::QorActiveCallback() noexcept
{
    callbacksRunning.fetch_add(1);
}

QorActiveCallback::~QorActiveCallback()
{
    callbacksRunning.fetch_sub(1);
}

int activeCallbacks()
{
    return callbacksRunning.load();
}

int waitForActiveCallbacks(int seconds)
{
    const struct timespec start = monotonicNow();
    const struct timespec pause = {0, 10 * 1000 * 1000};
    while (callbacksRunning.load() > 0 && secondsSince(start) < seconds) (void)nanosleep(&pause, nullptr);
    return callbacksRunning.load();
}

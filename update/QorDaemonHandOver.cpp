// Pid-file reading, the zepad check behind every signal, and the init-script
// run. The pid file is read within a small bound; the init script runs
// without a shell, with stdout flushed first so its lines follow ours.
#include "QorDaemonHandOver.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

extern char** environ;

namespace {

constexpr size_t kMaxPidFileRead = 64;
constexpr char kDaemonName[] = "zepad";

std::string initScript;

std::string baseName(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Up to max bytes of a file; false when it cannot be opened or read.
bool readHead(const std::string& path, size_t max, std::string& out)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    out.assign(max, '\0');
    ssize_t n;
    do {
        n = read(fd, &out[0], max);
    } while (n < 0 && errno == EINTR);
    (void)close(fd);
    if (n < 0) return false;
    out.resize(static_cast<size_t>(n));
    return true;
}

}  // namespace

pid_t parseDaemonPid(const std::string& text)
{
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long value = 0;
    size_t digits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
        value = value * 10 + (text[i] - '0');
        if (value > INT_MAX) return -1;
    }
    if (digits == 0) return -1;
    return static_cast<pid_t>(negative ? -value : value);
}

pid_t readDaemonPid(const char* path)
{
    std::string text;
    if (!path || !*path || !readHead(path, kMaxPidFileRead, text)) return -1;
    return parseDaemonPid(text);
}

bool isZepadProcess(pid_t pid)
{
    if (pid <= 1) return false;
    const std::string proc = "/proc/" + std::to_string(pid);
    char target[PATH_MAX];
    ssize_t n = readlink((proc + "/exe").c_str(), target, sizeof target - 1);
    std::string program;
    if (n > 0) {
        program.assign(target, static_cast<size_t>(n));
    } else if (readHead(proc + "/cmdline", PATH_MAX, program)) {
        program = program.c_str();  // the first argument
    }
    return baseName(program).compare(0, sizeof kDaemonName - 1, kDaemonName) == 0;
}

bool signalDaemon(pid_t pid)
{
    return isZepadProcess(pid) && kill(pid, SIGHUP) == 0;
}

void setInitScriptPath(const char* path)
{
    initScript = path ? path : "";
}

const std::string& initScriptPath()
{
    return initScript;
}

int runInitScript(const char* action)
{
    if (initScript.empty() || !action) return -1;
    (void)std::fflush(stdout);
    std::string script = initScript;
    std::string argument = action;
    char* argv[] = {&script[0], &argument[0], nullptr};
    pid_t child;
    if (posix_spawn(&child, script.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
    int status = 0;
    pid_t got;
    do {
        got = waitpid(child, &status, 0);
    } while (got < 0 && errno == EINTR);
    if (got != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

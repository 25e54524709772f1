// The zepad check behind every signal, and the init-script run: the script
// runs without a shell, with stdout flushed first so its lines follow ours.
#include "QorDaemonHandOver.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

extern char** environ;

namespace {

constexpr char kDaemonProgram[] = "zepad";
std::string initScript;

}  // namespace

bool signalDaemon(pid_t pid)
{
    return isProcessOf(pid, kDaemonProgram) && kill(pid, SIGHUP) == 0;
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

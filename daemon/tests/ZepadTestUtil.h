// Fixtures for running the built zepad as a real process: a private base
// directory with configuration, logs, patterns and a copy of the program
// under a unique "zepad-" name (so signalling by name never leaves the
// test), processes started and reaped with bounded waits, and /proc look-ups.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "QorTestUtil.h"
#include "ZelqaTestUtil.h"

namespace zepadtest {

using zepatest::TempDir;

constexpr double kWait = 10.0;  // seconds any single wait may take

inline double now()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Polls cond every 10 ms for at most seconds; its last result.
template <class F>
bool waitFor(F cond, double seconds = kWait)
{
    const double end = now() + seconds;
    for (;;) {
        if (cond()) return true;
        if (now() > end) return cond();
        usleep(10000);
    }
}

// Orphaned descendants (the daemon after its first fork) become children of
// the test, so their exit status can be read and none is left a zombie.
inline void adoptOrphans()
{
    (void)prctl(PR_SET_CHILD_SUBREAPER, 1);
}

// Starts program with argv (argv[0] included), its output in outPath.
inline pid_t spawn(const std::string& program, const std::vector<std::string>& argv,
                   const std::string& outPath, const std::vector<std::pair<std::string, std::string>>& env = {})
{
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int in = open("/dev/null", O_RDONLY);
        if (out < 0 || in < 0) _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        for (const auto& e : env) setenv(e.first.c_str(), e.second.c_str(), 1);
        execv(program.c_str(), args.data());
        _exit(127);
    }
    return pid;
}

// Exit status of a child (128 + signal when killed), or -1 when it has not
// ended within seconds.
inline int reap(pid_t pid, double seconds = kWait)
{
    int status = 0;
    pid_t got = 0;
    waitFor([&] {
        got = waitpid(pid, &status, WNOHANG);
        return got != 0;
    }, seconds);
    if (got != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The process state letter from /proc, '\0' when the process does not exist.
inline char procState(pid_t pid)
{
    const std::string stat = zepatest::readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '\0' : stat[close + 2];
}

// True while signal is pending for the process as a whole (not yet handled).
inline bool signalQueued(pid_t pid, int signal)
{
    const std::string status = zepatest::readFile("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("ShdPnd:");
    if (at == std::string::npos) return false;
    const unsigned long long mask = std::strtoull(status.c_str() + at + 7, nullptr, 16);
    return (mask >> (signal - 1)) & 1;
}

inline bool gone(pid_t pid)
{
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid) return true;
    const char state = procState(pid);
    return state == '\0' || state == 'Z';
}

inline std::vector<pid_t> childrenOf(pid_t parent)
{
    std::vector<pid_t> kids;
    for (const std::string& name : zepatest::listDir("/proc")) {
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = zepatest::readFile("/proc/" + name + "/stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent &&
            state != 'Z')
            kids.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return kids;
}

// Processes running the executable at exePath.
inline std::vector<pid_t> processesOf(const std::string& exePath)
{
    std::vector<pid_t> found;
    for (const std::string& name : zepatest::listDir("/proc")) {
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        char target[4096];
        const ssize_t n = readlink(("/proc/" + name + "/exe").c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == exePath)
            found.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return found;
}

inline bool socketAccepts(const std::string& path)
{
    struct sockaddr_un addr;
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    const bool ok = fd >= 0 && connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0) close(fd);
    return ok;
}

inline int readPid(const std::string& path)
{
    const std::string text = zepatest::readFile(path);
    return text.empty() || text.find_first_not_of("0123456789") != std::string::npos ? 0 : std::stoi(text);
}

using Settings = std::map<std::string, std::map<std::string, std::string>>;

inline std::string iniText(const Settings& settings)
{
    std::string text;
    for (const auto& section : settings) {
        text += "[" + section.first + "]\n";
        for (const auto& kv : section.second) text += kv.first + "=" + kv.second + "\n";
    }
    return text;
}

// A private installation: base directory, configuration, standard patterns
// and a copy of zepad. Kills whatever still runs the copy when it goes.
class ZepadEnv {
public:
    ZepadEnv()
    {
        adoptOrphans();
        for (const char* d : {"log", "tmp", "run", "patterns"}) mkdir((dir / d).c_str(), 0700);
        zelqatest::writeStandardPatterns(dir / "patterns");
        static int copies = 0;
        program = dir / ("zepad-" + std::to_string(getpid()) + "-" + std::to_string(++copies));
        const std::string built = std::string(ZEPA_BINARY_ROOT) + "/daemon/zepad";
        zepatest::writeFile(program, zepatest::readFile(built));
        chmod(program.c_str(), 0755);
        settings = {
            {"logs", {{"log_path", dir / "log"}, {"log_level", "3"}, {"internal_cache_size", "0"},
                      {"zepa_general_log_prefix", "general"}, {"zepa_debug_log_prefix", "debug"}}},
            {"admin", {{"tmp_path", dir / "tmp"}, {"zepa_pid_file", pidFile()}, {"keep_tmp_file", "0"},
                       {"thread_type", "1"}, {"mem_file_threshold", "64k"}}},
            {"message", {{"max_layer_limit", "20"}}},
            {"notification", {{"zepa_processed_num_file", counterFile()}}},
            {"milter", {{"milter_conn", "unix:" + socketPath()}, {"milter_timeout", "5"}}},
            {"ZELQA", {{"pattern_path", dir / "patterns"}}},
        };
    }
    ~ZepadEnv()
    {
        for (int round = 0; round < 3; ++round) {
            for (pid_t pid : processesOf(program)) kill(pid, SIGKILL);
            for (pid_t pid : processesOf(program)) (void)reap(pid, 2);
        }
    }
    ZepadEnv(const ZepadEnv&) = delete;
    ZepadEnv& operator=(const ZepadEnv&) = delete;

    std::string pidFile() const { return dir / "run/zepad.pid"; }
    std::string counterFile() const { return dir / "run/processed"; }
    std::string socketPath() const { return dir / "run/zepad.sock"; }
    std::string ini() const { return dir / "zepa.ini"; }
    std::string out() const { return dir / "out.txt"; }

    void writeIni() const { zepatest::writeFile(ini(), iniText(settings)); }

    std::string messageQuarantine() const { return dir / "mquarantine"; }
    std::string attachmentQuarantine() const { return dir / "aquarantine"; }
    std::string queue() const { return dir / "queue"; }

    // Both filters on: a cleanable virus is cleaned and any other deleted,
    // executables deleted; quarantines, notification queue and x_header set.
    void enableScanning()
    {
        for (const std::string& d : {messageQuarantine(), attachmentQuarantine(), queue()}) mkdir(d.c_str(), 0700);
        settings["logs"]["zepa_type_log_prefix"] = "type";
        settings["logs"]["zepa_virus_log_prefix"] = "virus";
        settings["milter"]["virus_filter"] = "1";
        settings["milter"]["type_filter"] = "1";
        settings["virus_filter"] = {{"general_first_action", "3"}, {"general_second_action", "1"},
                                    {"other_threat_first_action", "3"}, {"grey_area_scan", "1"},
                                    {"multiple_scan_times", "1"}, {"stack_size", "2"}};
        settings["type_filter"] = {{"block_type", "4"}, {"general_first_action", "1"}, {"stack_size", "2"}};
        settings["message"]["general_action"] = "2";
        settings["message"]["malformed_action"] = "2";
        settings["message"]["quarantine_path"] = messageQuarantine();
        settings["message"]["x_header"] = "X-ZEPA-Scanned: yes";
        settings["attachment"]["quarantine_path"] = attachmentQuarantine();
        settings["notification"]["notification_queue"] = queue();
        settings["notification"]["sender"] = "zepa@example.org";
        settings["notification"]["charset"] = "UTF-8";
    }

    // Runs zepad with args; the starting process's pid.
    pid_t launch(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), args.begin(), args.end());
        return spawn(program, argv, out());
    }

    // Starts the daemon on the configuration; the supervising parent's pid
    // once it listens, 0 on failure.
    pid_t startDaemon()
    {
        writeIni();
        return awaitDaemon(launch({"-c", ini()}));
    }

    // The supervising parent's pid once the starting process has ended well
    // and the daemon listens, 0 on failure.
    pid_t awaitDaemon(pid_t starter)
    {
        if (reap(starter) != 0) return 0;
        pid_t parent = 0;
        if (!waitFor([&] { return (parent = readPid(pidFile())) > 0; })) return 0;
        return listening() ? parent : 0;
    }

    bool listening() const
    {
        return waitFor([&] { return socketAccepts(socketPath()); });
    }

    // The single worker of parent, other than `old`; 0 when none shows.
    pid_t worker(pid_t parent, pid_t old = 0) const
    {
        pid_t found = 0;
        waitFor([&] {
            const std::vector<pid_t> kids = childrenOf(parent);
            found = kids.size() == 1 && kids[0] != old ? kids[0] : 0;
            return found != 0;
        });
        return found;
    }

    // Everything the general log files hold.
    std::string generalLog() const
    {
        std::string text;
        for (const std::string& name : zepatest::listDir(dir / "log"))
            if (name.compare(0, 8, "general.") == 0) text += zepatest::readFile(dir / ("log/" + name));
        return text;
    }

    bool logShows(const std::string& line) const
    {
        return waitFor([&] { return generalLog().find(line) != std::string::npos; });
    }

    TempDir dir;
    std::string program;
    Settings settings;
};

}  // namespace zepadtest

// Fixtures of the update tests: a host with the stand-in engine, its pattern
// files and a configuration in a temporary directory; feeds made by the feed
// maker; running zepaupdate and reading what it printed.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "QorConfig.h"
#include "QorTestUtil.h"
#include "ZelqaTestUtil.h"
#include "ZepadTestUtil.h"

namespace updatetest {

using zepatest::readFile;
using zepatest::writeFile;

const std::string kBuiltEngine = ZEPA_BINARY_ROOT "/standin/zelqa/libzelqa.so";
const std::string kFeedMaker = ZEPA_BINARY_ROOT "/standin/vkfeed/vkfeed-make";
const std::string kClientDir = ZEPA_BINARY_ROOT "/standin/vkfeed";
const std::string kUpdateTool = ZEPA_BINARY_ROOT "/update/zepaupdate";

// Installed on every host: the stand-in's standard patterns.
constexpr uint32_t kVirusNumber = zelqatest::kVirusPatternNumber;      // 12.345.67
constexpr uint32_t kMalwareNumber = zelqatest::kMalwarePatternNumber;  // 23.456.78
const std::string kVirusText = "12.345.67";
const std::string kMalwareText = "23.456.78";
const std::string kEngineText = "1.000.1001";
// A signature only the next virus pattern knows.
inline const zelqatest::Sig kNewSig{"ZEPA.Test.Charlie", false, false, "ZEPA-TEST-MARKER-CHARLIE-5B81"};

struct Result {
    int status = -1;  // exit status, 128 + signal when killed
    std::string out;
    std::string err;
};

inline std::string quoted(const std::string& s)
{
    return "'" + s + "'";
}

// Seconds a run of zepaupdate may take, init-script runs included.
constexpr double kToolWait = 120;

// Starts program with args (argv[0] is the program), stdout and stderr into
// the files outPath and errPath.
inline pid_t startProgram(const std::string& program, const std::vector<std::string>& args,
                          const std::string& outPath, const std::string& errPath)
{
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0) _exit(126);
        dup2(out, 1);
        dup2(err, 2);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    return pid;
}

// Sets an environment variable for one scope.
class EnvGuard {
public:
    EnvGuard(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
    ~EnvGuard() { unsetenv(name_); }
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

private:
    const char* name_;
};

// The shell command that writes the first 16 hexadecimal digits of a file's
// SHA-256, as the tests' init scripts note the installed engine.
inline std::string digestCommand(const std::string& path)
{
    return "sha256sum < " + quoted(path) + " | cut -c1-16";
}

// That digest, read back through scratch (a file the test may overwrite).
inline std::string shortDigest(const std::string& path, const std::string& scratch)
{
    if (std::system((digestCommand(path) + " > " + quoted(scratch)).c_str()) != 0) return "";
    std::string text = readFile(scratch);
    return text.substr(0, text.find('\n'));
}

// A copy of sleep under name in dir, running "60" until a signal ends it;
// named "zepad-..." it passes for the daemon. Killed and reaped at the end.
class Sleeper {
public:
    Sleeper(const std::string& dir, const std::string& name)
    {
        const std::string program = dir + "/" + name;
        if (!writeFile(program, readFile("/bin/sleep")) || chmod(program.c_str(), 0755) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            execl(program.c_str(), program.c_str(), "60", static_cast<char*>(nullptr));
            _exit(127);
        }
        // Ready once the copy runs: before, the child is still this test.
        const std::string exe = "/proc/" + std::to_string(pid_) + "/exe";
        char target[4096];
        for (int i = 0; pid_ > 0 && i < 500; ++i) {
            ssize_t n = readlink(exe.c_str(), target, sizeof target - 1);
            if (n > 0 && std::string(target, static_cast<size_t>(n)) == program) break;
            usleep(10000);
        }
    }
    ~Sleeper()
    {
        if (pid_ <= 0 || ended_) return;
        kill(pid_, SIGKILL);
        (void)zepadtest::reap(pid_);
    }
    Sleeper(const Sleeper&) = delete;
    Sleeper& operator=(const Sleeper&) = delete;

    pid_t pid() const { return pid_; }
    // The signal that ended it within seconds; 0 while it still runs.
    int endedBy(double seconds)
    {
        if (!ended_) {
            const int status = zepadtest::reap(pid_, seconds);
            ended_ = status != -1;
            signal_ = status > 128 ? status - 128 : status == -1 ? 0 : -1;
        }
        return signal_;
    }

private:
    pid_t pid_ = -1;
    bool ended_ = false;
    int signal_ = 0;
};

// One temporary directory laid out as a host: engine/, pattern/, feed/,
// download/ (the configured download directory, not made), run/ (pid file
// and run lock) and zepa.ini written from the ini map.
class Host {
public:
    Host()
    {
        for (const std::string& d : {engine, pattern, feed, run, src}) ok_ = ok_ && mkdir(d.c_str(), 0755) == 0;
        ok_ = ok_ && writeFile(engine + "/libzelqa.so", readFile(kBuiltEngine));
        ok_ = ok_ && zelqatest::writeStandardPatterns(pattern);
        ini["ZELQA"] = {{"engine_path", engine}, {"pattern_path", pattern}};
        ini["live_feed"] = {{"lf_path", kClientDir},
                            {"lf_server_url", "file://" + feed},
                            {"tmp_path", download},
                            {"virus_pattern_last_update", "1000"},
                            {"malware_pattern_last_update", "2000"},
                            {"scan_engine_last_update", "3000"}};
        ini["admin"] = {{"zepa_pid_file", run + "/zepad.pid"}, {"num_pattern_kept", "1"}};
    }
    bool ok() const { return ok_; }

    // A pattern file in src/ for makeFeed: the next virus pattern by default.
    bool sourcePattern(const std::string& name, uint32_t number, const std::vector<zelqatest::Sig>& sigs)
    {
        return zelqatest::writePattern(src, name, number, sigs);
    }
    // The feed from the installed engine (unless engineFile names another)
    // and the given files of src/.
    bool makeFeed(const std::vector<std::string>& patterns, const std::string& engineFile = "")
    {
        std::string cmd = quoted(kFeedMaker) + " -e " + quoted(engineFile.empty() ? engine + "/libzelqa.so" : engineFile);
        for (const std::string& p : patterns) cmd += " -p " + quoted(src + "/" + p);
        return std::system((cmd + " " + quoted(feed) + " >/dev/null 2>&1").c_str()) == 0;
    }
    // The feed offers what is installed, and a new virus pattern vkvptn.101.
    bool offerNextVirusPattern()
    {
        return sourcePattern("vkvptn.101", kVirusNumber + 1, {zelqatest::kAlpha, zelqatest::kBravo, kNewSig}) &&
               sourcePattern("vkaptn.100", kMalwareNumber, {zelqatest::kSpy}) &&
               makeFeed({"vkvptn.101", "vkaptn.100"});
    }

    std::string writeIni() const { return writeFile(iniPath, zepadtest::iniText(ini)) ? iniPath : ""; }
    // The ini written and made the configuration of this process.
    bool load() const
    {
        return !writeIni().empty() && QorConfig::setFileName(iniPath.c_str()) == 0 && QorConfig::reload() == 0;
    }
    // A key as the file holds it now, "" when missing.
    std::string iniValue(const std::string& key) const
    {
        std::string text = readFile(iniPath);
        size_t at = text.find("\n" + key + "=");
        if (at == std::string::npos) return "";
        at += key.size() + 2;
        return text.substr(at, text.find('\n', at) - at);
    }

    // Runs program (zepaupdate unless given) on this host's ini with args.
    Result tool(const std::vector<std::string>& args, const std::string& program = kUpdateTool) const
    {
        Result r;
        r.status = zepadtest::reap(startProgram(program, args, tmp / "tool.out", tmp / "tool.err"), kToolWait);
        r.out = readFile(tmp / "tool.out");
        r.err = readFile(tmp / "tool.err");
        return r;
    }
    Result update(const std::string& mask, bool debug = true) const
    {
        writeIni();
        std::vector<std::string> args{"-c", iniPath, "-a", "1", "-p", mask};
        if (debug) args.push_back("-d");
        return tool(args);
    }

    zepatest::TempDir tmp;
    const std::string engine = tmp / "engine";
    const std::string pattern = tmp / "pattern";
    const std::string feed = tmp / "feed";
    const std::string download = tmp / "download";
    const std::string run = tmp / "run";
    const std::string src = tmp / "src";
    const std::string iniPath = tmp / "zepa.ini";
    zepadtest::Settings ini;

private:
    bool ok_ = true;
};

}  // namespace updatetest

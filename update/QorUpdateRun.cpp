// main's logic, the scheduled update and the update run. The command line and
// a configuration that cannot be read fail the program; an update that did
// not happen is one line on standard error and its own exit status, so that
// a cron job does not fail unseen; the steps are told in debug mode.
#include "QorUpdateRun.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>

#include "NamedLock.h"
#include "QorCommandLine.h"
#include "QorConfig.h"
#include "QorDaemonHandOver.h"
#include "QorDownloadDir.h"
#include "QorFile.h"
#include "QorInstall.h"
#include "QorLF.h"
#include "QorVersionQuery.h"

int updateDebug = 0;

namespace {

constexpr char kRunLockName[] = "zepaupdate";
constexpr char kProgram[] = "zepaupdate";
constexpr char kUsage[] = "usage: zepaupdate -c <zepa.ini> [-a 0|1|2] [-p <mask>] [-d]";

struct CommandLine {
    std::string config;
    long action = 0;
    long mask = 0;
    bool help = false;
};

// Components in the order a run decides on them, with their debug labels.
struct Decision {
    int id;
    const char* label;
};
const Decision kDecisions[] = {
    {COMPONENT_VIRUS_PATTERN, "Get Virus Pattern:"},
    {COMPONENT_MALWARE_PATTERN, "Get Malware Pattern:"},
    {COMPONENT_SCAN_ENGINE, "Get Engine:"},
};

void parseCommandLine(int argc, char** argv, CommandLine& line)
{
    opterr = 0;  // one usage line of our own instead
    int option;
    while ((option = getopt(argc, argv, ":c:a:p:dh")) != -1) {
        switch (option) {
        case 'c':
            line.config = optarg;
            break;
        case 'a':
            line.action = std::strtol(optarg, nullptr, 10);
            break;
        case 'p':
            line.mask = std::strtol(optarg, nullptr, 16);
            break;
        case 'd':
            std::fputs("Turn on debug mode.\n", stdout);
            (void)std::fflush(stdout);
            updateDebug = 1;
            break;
        case 'h':
            line.help = true;
            break;
        default:
            reportBadOption(kProgram, option, optopt, kUsage);  // parsing goes on
            break;
        }
    }
}

std::string refusal(const std::string& what)
{
    return what + "; nothing updated";
}

// One update action: under the run lock, in a download directory of its own
// that is removed (unless in debug mode) after everything else. What failed,
// or "".
std::string runExclusive(const std::function<std::string()>& run)
{
    QorConfig* c = config();
    const std::string lockName = updateLockName(c->getString("admin", "zepa_pid_file"));
    NamedLock lock;
    if (lockName.empty() || !lock.acquire(NamedLock::kFileLock, lockName.c_str())) {
        return refusal(lockName.empty() ? std::string("no [admin] zepa_pid_file to lock beside")
                                        : "cannot lock " + lockName + ".lock");
    }
    const std::string path = c->getString("live_feed", "tmp_path");
    QorDownloadDir dir;
    std::string why;
    if (!dir.prepare(path, {c->getString("ZELQA", "pattern_path"), c->getString("ZELQA", "engine_path")}, why))
        return refusal("download directory \"" + path + "\" refused: " + why);
    if (updateDebug) dir.keep();
    return run();
}

}  // namespace

void debugLine(const std::string& line)
{
    if (!updateDebug) return;
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    (void)std::fflush(stdout);
}

std::string updateLockName(const std::string& pidFile)
{
    return pidFile.empty() ? "" : dirOf(pidFile) + "/" + kRunLockName;
}

int updateToolMain(int argc, char** argv, const char* initScript)
{
    setInitScriptPath(initScript);
    CommandLine line;
    parseCommandLine(argc, argv, line);
    if (line.help) {
        std::printf("%s\n", kUsage);
        return 0;
    }
    if (line.config.empty()) {
        std::fprintf(stderr, "zepaupdate: no configuration file; %s\n", kUsage);
        return -1;
    }
    if (line.action == 1 && line.mask == 0) {
        std::fprintf(stderr, "zepaupdate: -a 1 needs a component mask -p (1 engine, 2 virus pattern, "
                             "4 malware pattern); %s\n", kUsage);
        return -1;
    }
    // Read as empty, it would show no versions and update nothing, silently.
    if (QorConfig::setFileName(line.config.c_str()) != 0 || !config()->isValid()) {
        std::fprintf(stderr, "zepaupdate: can't read the configuration file %s.\n", line.config.c_str());
        return -1;
    }

    std::string failure;
    try {
        switch (line.action) {
        case 0:
            queryVersions();
            break;
        case 1:
            debugLine("Perform GUI UpdateNow!!");
            failure = runExclusive([&line] { return runUpdate(line.mask); });
            break;
        case 2:
            debugLine("Perform Cron UpdateNow!!");
            failure = runExclusive(runCronUpdate);
            break;
        default:
            break;
        }
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure.empty()) return 0;
    std::fprintf(stderr, "zepaupdate: update failed: %s.\n", failure.c_str());
    return kUpdateFailed;
}

std::string runCronUpdate()
{
    long mask = std::strtol(config()->getString("live_feed", "schedule_update_component"), nullptr, 16);
    debugLine("Crontab Parameter: " + std::to_string(mask));
    return runUpdate(mask);
}

std::string runUpdate(long mask)
{
    QorVersionMap installed;
    for (int id : {COMPONENT_SCAN_ENGINE, COMPONENT_VIRUS_PATTERN, COMPONENT_MALWARE_PATTERN}) {
        if (mask & id) installed[id] = "";
    }
    QorLF agent;
    (void)agent.getVersion(installed, 0);  // what cannot be read stays ""
    QorVersionMap downloaded = installed;

    (void)agent.init(0);
    int status = agent.update(downloaded);
    (void)agent.uninit();
    if (status != 0) {
        debugLine("Fail, LF ret=" + std::to_string(status));
        return agent.failure.empty() ? "the update client failed" : agent.failure;
    }

    for (const Decision& d : kDecisions) {
        auto now = downloaded.find(d.id);
        if (!(mask & d.id)) {
            if (now != downloaded.end()) downloaded.erase(now);
            continue;
        }
        auto before = installed.find(d.id);
        const std::string oldText = before != installed.end() ? before->second : "";
        const std::string newText = now != downloaded.end() ? now->second : "";
        if (oldText == newText) {
            if (now != downloaded.end()) downloaded.erase(now);
        } else {
            debugLine(d.label + newText);
        }
    }
    return downloaded.empty() ? std::string() : installComponents(downloaded);
}

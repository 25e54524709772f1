// Component installation and daemon hand-over. A pattern's install time is
// recorded, and old patterns pruned, only after its file is in place; pruning
// keeps at least one file and never the one just installed. A host's first
// engine goes in before the patterns, which only an engine can name.
#include "QorInstall.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "QorConfig.h"
#include "QorDaemonHandOver.h"
#include "QorFile.h"
#include "QorUpdateNotification.h"
#include "QorUpdateRun.h"

namespace {

constexpr char kInstallPrefix[] = "/ZEPA-INSTALL-XXXXXX";

constexpr char kEngineLastUpdateKey[] = "scan_engine_last_update";

struct PatternKind {
    int id;
    const char* prefix;
    const char* lastUpdateKey;
};
const PatternKind kPatternKinds[] = {
    {COMPONENT_VIRUS_PATTERN, "vkvptn", "virus_pattern_last_update"},
    {COMPONENT_MALWARE_PATTERN, "vkaptn", "malware_pattern_last_update"},
};

// name in the directory of a [ZELQA] key; "" when none is configured, so
// nothing is ever installed into "/".
std::string installTarget(const char* key, const std::string& name)
{
    const char* dir = config()->getString("ZELQA", key);
    return *dir ? std::string(dir) + "/" + name : "";
}

// Prunes the kind's pattern files down to [admin] num_pattern_kept (at least
// one), but only while the file just installed is the newest: the engine
// keeps the newest ones, so it is kept too.
void prunePatterns(QorLF& agent, const PatternKind& kind, const std::string& installed)
{
    const char* dir = config()->getString("ZELQA", "pattern_path");
    std::string newest;
    if (agent.getLastPattern(dir, kind.prefix, newest) != 0 || newest != installed) {
        debugLine("No pruning: " + installed + " is not the newest " + kind.prefix + " file.");
        return;
    }
    int keep = std::max(config()->getInt("admin", "num_pattern_kept"), 1);
    (void)agent.deleteUnusedPattern(dir, kind.prefix, keep);  // pruning is housekeeping only
}

// The install time into the configuration, as seconds since the epoch.
void recordInstallTime(const char* key)
{
    char now[16];
    std::snprintf(now, sizeof now, "%lu", static_cast<unsigned long>(time(nullptr)));
    if (config()->setValue("live_feed", key, now) != 0) debugLine(std::string("Can't record ") + key + ".");
}

// "" once the file is in place, else what failed.
std::string installed(const std::string& target, int copied, const std::string& source)
{
    if (target.empty()) return "no directory is configured for " + source;
    return copied < 0 ? "can't install " + source + " as " + target : "";
}

std::string installPattern(QorLF& agent, const PatternKind& kind)
{
    const std::string downloadDir = config()->getString("live_feed", "tmp_path");
    std::string name;
    getComponentFileName(kind.id, downloadDir.c_str(), name);
    if (name.empty()) return "no downloaded " + std::string(kind.prefix) + " file in " + downloadDir;
    const std::string source = downloadDir + "/" + name;
    const std::string target = installTarget("pattern_path", name);
    int ret = target.empty() ? -1 : installFile(source, target, kInstalledFileMode);
    debugLine("Old file name:" + source);
    debugLine("New file name:" + target);
    debugLine("ret=" + std::to_string(ret));
    if (ret < 0) return installed(target, ret, source);
    recordInstallTime(kind.lastUpdateKey);
    prunePatterns(agent, kind, name);
    return "";
}

std::string installEngine()
{
    const std::string downloadDir = config()->getString("live_feed", "tmp_path");
    std::string name;
    getComponentFileName(COMPONENT_SCAN_ENGINE, downloadDir.c_str(), name);
    const std::string source = downloadDir + "/" + name;
    const std::string target = installTarget("engine_path", name);
    // A failed install leaves the old engine in place for the start below.
    const std::string failure = installed(target, target.empty() ? -1 : installFile(source, target, kInstalledFileMode), source);
    if (failure.empty()) recordInstallTime(kEngineLastUpdateKey);
    return failure;
}

}  // namespace

int installFile(const std::string& from, const std::string& to, mode_t newMode)
{
    struct stat old;
    const bool replacing = stat(to.c_str(), &old) == 0;
    if (replacing && !S_ISREG(old.st_mode)) return -1;  // never over a directory or device
    const std::string dir = dirOf(to);
    std::string tmp = dir + kInstallPrefix;
    int fd = mkstemp(&tmp[0]);
    if (fd < 0) return -1;
    (void)close(fd);

    int copied = copyFile(from.c_str(), tmp.c_str(), 0600);
    bool ok = copied >= 0;
    // Owner first: chown clears set-id bits that chmod then puts back.
    if (ok && replacing) ok = chown(tmp.c_str(), old.st_uid, old.st_gid) == 0;
    if (ok) ok = chmod(tmp.c_str(), replacing ? old.st_mode & 07777 : newMode) == 0;
    if (ok) ok = syncFile(tmp) == 0;
    if (ok) ok = rename(tmp.c_str(), to.c_str()) == 0;
    if (!ok) {
        (void)unlink(tmp.c_str());
        return -1;
    }
    (void)syncFile(dir);  // the rename is done; a lost directory sync only delays it on disk
    return copied;
}

void getComponentFileName(int id, const char* dir, std::string& out)
{
    out.clear();
    if (id == COMPONENT_SCAN_ENGINE) {
        out = kEngineFileName;
        return;
    }
    for (const PatternKind& kind : kPatternKinds) {
        if (kind.id != id) continue;
        QorLF agent;
        (void)agent.getLastPattern(dir, kind.prefix, out);  // out stays empty when none is found
    }
}

std::string installComponents(const QorVersionMap& versions)
{
    QorLF agent;
    std::string failure;
    const auto note = [&failure](const std::string& what) {
        if (failure.empty()) failure = what;
    };
    const bool restart = versions.count(COMPONENT_SCAN_ENGINE) != 0;
    // Only an engine names pattern files, and without one no daemon can run:
    // a first engine goes in before the patterns.
    const bool firstEngine = restart && !agent.hasEngine();
    if (firstEngine) note(installEngine());
    const bool named = agent.hasEngine();
    for (const PatternKind& kind : kPatternKinds) {
        if (!versions.count(kind.id)) continue;
        if (named)
            note(installPattern(agent, kind));
        else
            note("no scan engine in [ZELQA] engine_path to name the downloaded pattern files; none is installed");
    }

    const char* pidFile = config()->getString("admin", "zepa_pid_file");
    pid_t pid = readDaemonPid(pidFile);
    if (!restart) {
        if (!signalDaemon(pid)) debugLine("No SIGHUP: " + std::string(pidFile) + " names no running zepad.");
    } else {
        (void)runInitScript("stop");  // the start below follows whatever stop did
        if (!firstEngine) note(installEngine());
        const int started = runInitScript("start");
        if (started != 0)
            note(initScriptPath() + " start failed (status " + std::to_string(started) + ") after the engine update");
    }

    if (config()->getString("notification", "schedule_update_admin_notification")[0] == '1') {
        sendScheduleUpdateNotification();
    }
    return failure;
}

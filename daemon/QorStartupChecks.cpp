// Start-up checks of the paths the configuration names, and the notes on
// the configuration itself. A probe file proves a directory writable for the
// user zepad runs as (root passes every permission bit, not a read-only or
// full file system).
#include "QorStartupChecks.h"

#include "QorConfig.h"
#include "QorConfigKeys.h"
#include "QorFile.h"
#include "QorMilterServer.h"
#include "QorNotification.h"

namespace {

// Attachment actions that may quarantine, by section and key.
const QorConfigKey kAttachmentActions[] = {
    {"virus_filter", "general_first_action"},   {"virus_filter", "general_second_action"},
    {"virus_filter", "other_threat_first_action"}, {"virus_filter", "password_protected_file_action"},
    {"virus_filter", "ccv_file_action"},        {"type_filter", "general_first_action"},
};
constexpr int kActionQuarantine = 2;

// The notices zepad makes (the notification kinds up to this one; the
// update notice is zepaupdate's) and the stamps it adds: each read from its
// file while its switch is on, both keys of [notification].
constexpr int kLastDaemonNotice = QorNotification::kBlockedRecipient;
struct Switched {
    const char* on;
    const char* file;
};
const Switched kStamps[] = {
    {"inline_virus_free", "inline_virus_free_msg"},
    {"inline_virus_detected", "inline_virus_detected_msg"},
    {"inline_file_blocked", "inline_file_blocked_msg"},
    {"inline_disclaimer", "inline_disclaimer_msg"},
};

class Refusals {
public:
    explicit Refusals(const QorConfig& c) : config(c) {}

    // A directory zepad writes into; needed: it must be set.
    void directory(const char* section, const char* key, bool needed)
    {
        const std::string dir = config.getString(section, key);
        if (dir.empty()) {
            if (needed) refuse(section, key, "it is not set.");
        } else if (dir[0] != '/') {
            refuse(section, key, dir + " is not an absolute path.");
        } else {
            problem(section, key, dir, directoryProblem(dir));
        }
    }

    // A file zepad creates: its directory must take it.
    void fileToWrite(const char* section, const char* key, const std::string& path)
    {
        if (path.empty()) return refuse(section, key, "it is not set.");
        const std::string dir = dirOf(path);
        const std::string why = directoryProblem(dir);
        if (!why.empty()) refuse(section, key, "the directory " + dir + " of " + path + " " + why + ".");
    }

    // A file zepad reads while it is switched on.
    void fileToRead(const Switched& sw)
    {
        if (config.getString("notification", sw.on)[0] != '1') return;
        const std::string path = config.getString("notification", sw.file);
        if (path.empty()) return refuse("notification", sw.file, std::string("it is not set, but ") + sw.on + " is on.");
        problem("notification", sw.file, path, readableFileProblem(path));
    }

    std::vector<std::string> lines;

private:
    void problem(const char* section, const char* key, const std::string& path, const std::string& why)
    {
        if (!why.empty()) refuse(section, key, path + " " + why + ".");
    }
    void refuse(const char* section, const char* key, const std::string& why)
    {
        lines.push_back(std::string(section) + ":" + key + " isn't correct: " + why);
    }

    const QorConfig& config;
};

}  // namespace

std::vector<std::string> pathRefusals(const QorConfig& config)
{
    Refusals r(config);
    r.directory("logs", "log_path", true);
    r.directory("admin", "tmp_path", true);
    r.fileToWrite("admin", "zepa_pid_file", config.getString("admin", "zepa_pid_file"));
    const std::string conn = config.getString("milter", "milter_conn");
    const std::string socket = milterSocketPath(conn);
    if (conn.empty() || !socket.empty()) r.fileToWrite("milter", "milter_conn", socket);

    const bool wholeMessages = config.getInt("message", "malformed_action") == kActionQuarantine ||
                               config.getInt("message", "general_action") == kActionQuarantine;
    r.directory("message", "quarantine_path", wholeMessages);
    bool attachments = false;
    for (const QorConfigKey& action : kAttachmentActions)
        attachments = attachments || config.getInt(action.section, action.key) == kActionQuarantine;
    r.directory("attachment", "quarantine_path", attachments);

    std::vector<Switched> notices;
    for (int kind = 0; kind <= kLastDaemonNotice; ++kind)
        if (const QorNotificationKeys* keys = notificationKeys(kind)) notices.push_back({keys->on, keys->body});
    bool anyNotice = false;
    for (const Switched& notice : notices)
        anyNotice = anyNotice || config.getString("notification", notice.on)[0] == '1';
    r.directory("notification", "notification_queue", anyNotice);
    for (const Switched& notice : notices) r.fileToRead(notice);
    for (const Switched& stamp : kStamps) r.fileToRead(stamp);
    return r.lines;
}

void logConfigurationNotes()
{
    const QorConfig& config = *QorConfig::getInstance();
    for (const std::string& line : unknownConfigEntries(config, QorConfig::fileName)) logGeneral(0, line);
    // After a reload nothing can be refused any more, but mail must not be
    // the first to find a path that does not work.
    for (const std::string& line : pathRefusals(config)) logGeneral(0, "[ERROR]" + line);
    if (config.getInt("milter", "virus_filter") != 1 && config.getInt("milter", "type_filter") != 1)
        logGeneral(0, "Both [milter] virus_filter and type_filter are off: every message passes unscanned.");
}

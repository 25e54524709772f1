// Helpers for the notification tests: the configuration keys of each kind,
// running a writer in a child process under a resource limit, and looking at
// what a queue directory holds.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "QorTestUtil.h"

namespace zepatest {

// The [notification] subject and template keys of kinds 0 to 6, spelled out
// here as the configuration file names them, apart from the code's own table.
struct NotificationKeys {
    const char* subject;
    const char* body;
};
inline constexpr NotificationKeys kNotificationKeys[] = {
    {"email_virus_detected_admin_subject", "email_virus_detected_admin_msg"},
    {"email_virus_detected_sender_subject", "email_virus_detected_sender_msg"},
    {"email_virus_detected_recipient_subject", "email_virus_detected_recipient_msg"},
    {"email_file_blocked_admin_subject", "email_file_blocked_admin_msg"},
    {"email_file_blocked_sender_subject", "email_file_blocked_sender_msg"},
    {"email_file_blocked_recipient_subject", "email_file_blocked_recipient_msg"},
    {"schedule_update_admin_notification_subject", "schedule_update_admin_notification_msg"},
};
inline constexpr int kNotificationKinds = 7;

// Runs fn in a forked child; its exit status, or -1 when it did not exit
// normally. A write past RLIMIT_FSIZE fails there instead of killing it.
inline int runInChild(const std::function<int()>& fn)
{
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        _exit(fn());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Sets the soft limit of a resource (in a child: it is never given back).
inline bool setSoftLimit(int resource, rlim_t limit)
{
    struct rlimit rl;
    if (getrlimit(resource, &rl) != 0) return false;
    rl.rlim_cur = limit;
    return setrlimit(resource, &rl) == 0;
}

// Lowest descriptor number that is free now.
inline int lowestFreeFd()
{
    int fd = open("/dev/null", O_RDONLY);
    if (fd >= 0) close(fd);
    return fd;
}

// The one entry of dir that starts with tag, or "" when there is not exactly one.
inline std::string onlyEntry(const std::string& dir, const std::string& tag)
{
    std::string found;
    int count = 0;
    for (const std::string& name : listDir(dir)) {
        if (name.compare(0, tag.size(), tag) == 0) {
            found = name;
            ++count;
        }
    }
    return count == 1 ? found : "";
}

}  // namespace zepatest

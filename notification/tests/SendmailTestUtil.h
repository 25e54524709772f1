// Running the real peer, Sendmail 8.17, on a private queue directory: its
// queue lister and queue runner, with a service-switch file of local files,
// in private UTS and network namespaces where the host allows them (a
// qualified host name spares the 60-second wait for an unqualified one, and
// no mail can leave the machine). Shared by every test that queues mail.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "QorTestUtil.h"

namespace zepatest {

inline std::string findSendmail()
{
    for (const char* path : {"/usr/sbin/sendmail-mta", "/usr/lib/sendmail", "/usr/sbin/sendmail"}) {
        if (access(path, X_OK) == 0) return path;
    }
    return "";
}

inline std::string trimmed(std::string s)
{
    size_t a = s.find_first_not_of(" \t");
    size_t b = s.find_last_not_of(" \t");
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// The queue lister's entry of one id: the sender on the id's line and the
// recipients on the indented lines after it.
inline bool listedEntry(const std::vector<std::string>& out, const std::string& id, std::string& sender,
                        std::vector<std::string>& rcpts)
{
    for (size_t i = 0; i < out.size(); ++i) {
        if (trimmed(out[i]).compare(0, id.size() + 1, id + " ") != 0) continue;
        // "<id> <size> <weekday> <month> <day> <hh:mm> <sender>"
        std::istringstream fields(trimmed(out[i]));
        std::string skip;
        for (int f = 0; f < 6; ++f) fields >> skip;
        std::getline(fields, sender);
        sender = trimmed(sender);
        for (size_t j = i + 1; j < out.size() && out[j].compare(0, 3, "\t\t\t") == 0; ++j) {
            std::string r = trimmed(out[j]);
            // Shown for a control file without a queue-time line.
            const std::string note = " (no control file)";
            if (r.size() > note.size() && r.compare(r.size() - note.size(), note.size(), note) == 0) {
                r.resize(r.size() - note.size());
            }
            rcpts.push_back(r);
        }
        return true;
    }
    return false;
}

struct SendmailOutput {
    bool ran = false;       // Sendmail was found and the script ran
    bool queueRun = false;  // a queue run was made (only in a private network)
    std::string listing;    // what "sendmail -bp" printed
    std::string run;        // what "sendmail -q -v" printed
};

// Lists the queue directory with Sendmail and, when it can be kept off the
// network, runs it once. Working files go to work (an existing directory).
inline SendmailOutput runSendmail(const std::string& work, const std::string& queue, bool wantQueueRun)
{
    SendmailOutput result;
    const std::string sendmail = findSendmail();
    if (sendmail.empty()) return result;
    const bool namespaces = std::system("unshare --uts --net true >/dev/null 2>&1") == 0;
    result.queueRun = wantQueueRun && namespaces;  // without a private network no queue run is safe
    if (!namespaces) {
        char name[256] = {0};
        if (gethostname(name, sizeof(name) - 1) != 0 || std::string(name).find('.') == std::string::npos) {
            std::printf("no private namespaces: the queue lister waits 60 s for the host name\n");
        }
    }
    const std::string sw = work + "/service.switch";
    if (!writeFile(sw, "hosts files\naliases files\n")) return result;
    const std::string options = " -OQueueDirectory=" + queue + " -OServiceSwitchFile=" + sw;
    std::string script = sendmail + " -bp" + options + " >" + work + "/list.out 2>&1\n";
    if (result.queueRun) script += sendmail + " -q -v" + options + " >" + work + "/run.out 2>&1\n";
    if (namespaces) script = "hostname zepa-test.example.org || exit 97\n" + script;
    script += "exit 0\n";  // the outputs tell what went wrong
    if (!writeFile(work + "/peer.sh", script)) return result;
    const std::string command = std::string("timeout 300 ") + (namespaces ? "unshare --uts --net " : "") +
                                "/bin/sh " + work + "/peer.sh";
    result.ran = std::system(command.c_str()) == 0;
    result.listing = readFile(work + "/list.out");
    if (result.queueRun) result.run = readFile(work + "/run.out");
    return result;
}

}  // namespace zepatest

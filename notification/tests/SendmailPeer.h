// The real peer of the queue-file pairs: Sendmail 8.17's queue lister and
// queue runner on a private queue directory, with a service-switch file of
// local files, in private UTS and network namespaces where the machine
// allows them (a qualified host name spares the 60-second wait for an
// unqualified one, and no mail can leave the machine).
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

inline bool qualifiedHostName()
{
    char name[256] = {0};
    return gethostname(name, sizeof(name) - 1) == 0 && std::string(name).find('.') != std::string::npos;
}

inline std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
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

// What Sendmail made of a queue directory.
struct SendmailRun {
    bool namespaces = false;  // private namespaces were had
    bool queueRun = false;    // a queue run was made (only in a private network)
    std::string listing;      // the queue lister's output
    std::string run;          // the queue run's output
};

// Lists queue with Sendmail (and runs it once when withQueueRun and a
// private network is had); work is a scratch directory. False when the
// script could not be run at all.
inline bool runSendmail(const std::string& sendmail, const std::string& queue, const std::string& work,
                        bool withQueueRun, SendmailRun& out)
{
    out.namespaces = std::system("unshare --uts --net true >/dev/null 2>&1") == 0;
    out.queueRun = withQueueRun && out.namespaces;  // without a private network no queue run is safe
    if (!out.namespaces && !qualifiedHostName()) {
        std::printf("no private namespaces: the queue lister waits 60 s for the host name\n");
    }
    const std::string sw = work + "/service.switch";
    if (!writeFile(sw, "hosts files\naliases files\n")) return false;
    const std::string options = " -OQueueDirectory=" + queue + " -OServiceSwitchFile=" + sw;
    std::string script = sendmail + " -bp" + options + " >" + work + "/list.out 2>&1\n";
    if (out.queueRun) script += sendmail + " -q -v" + options + " >" + work + "/run.out 2>&1\n";
    if (out.namespaces) script = "hostname zepa-test.example.org || exit 97\n" + script;
    script += "exit 0\n";  // the outputs tell what went wrong
    if (!writeFile(work + "/peer.sh", script)) return false;
    const std::string command = std::string("timeout 300 ") + (out.namespaces ? "unshare --uts --net " : "") +
                                "/bin/sh " + work + "/peer.sh";
    if (std::system(command.c_str()) != 0) return false;
    out.listing = readFile(work + "/list.out");
    out.run = readFile(work + "/run.out");
    return true;
}

}  // namespace zepatest

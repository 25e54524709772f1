// The real peer: Sendmail 8.17 must list every notification pair with its
// sender and recipients and read it in a queue run without complaint. It runs
// on a private queue directory with a service-switch file of local files, in
// private UTS and network namespaces: a qualified host name spares the
// 60-second wait for an unqualified one, and no mail can leave the machine.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "NotificationTestUtil.h"
#include "QorConfig.h"
#include "QorNotification.h"
#include "QorQueueFile.h"

using zepatest::kNotificationKeys;
using zepatest::listDir;
using zepatest::readFile;
using zepatest::writeFile;

namespace {

std::string findSendmail()
{
    for (const char* path : {"/usr/sbin/sendmail-mta", "/usr/lib/sendmail", "/usr/sbin/sendmail"}) {
        if (access(path, X_OK) == 0) return path;
    }
    return "";
}

bool qualifiedHostName()
{
    char name[256] = {0};
    return gethostname(name, sizeof(name) - 1) == 0 && std::string(name).find('.') != std::string::npos;
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::string trimmed(std::string s)
{
    size_t a = s.find_first_not_of(" \t");
    size_t b = s.find_last_not_of(" \t");
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

struct Expected {
    std::string id;
    std::string sender;
    std::vector<std::string> rcpts;
    std::string subject;
    std::string body;
};

// The queue lister's entry of one id: the sender on the id's line and the
// recipients on the indented lines after it.
bool listedEntry(const std::vector<std::string>& out, const std::string& id, std::string& sender,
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

}  // namespace

TEST(SendmailPeer, AcceptsEveryNotificationPair)
{
    std::string sendmail = findSendmail();
    if (sendmail.empty()) GTEST_SKIP() << "Sendmail is not installed";
    bool namespaces = std::system("unshare --uts --net true >/dev/null 2>&1") == 0;
    bool queueRun = namespaces;  // without a private network no queue run is safe
    if (!namespaces && !qualifiedHostName()) {
        std::printf("no private namespaces: the queue lister waits 60 s for the host name\n");
    }

    zepatest::TempDir tmp;
    std::string queue = tmp / "mqueue";
    ASSERT_EQ(mkdir(queue.c_str(), 0700), 0);
    std::string ini = "[notification]\nnotification_queue = " + queue + "\n";
    for (int kind = 0; kind < zepatest::kNotificationKinds; ++kind) {
        std::string k = std::to_string(kind);
        ini += std::string(kNotificationKeys[kind].subject) + " = Notice " + k + " from ZEPA\n";
        ini += std::string(kNotificationKeys[kind].body) + " = " + (tmp / ("tmpl-" + k)) + "\n";
        ASSERT_TRUE(writeFile(tmp / ("tmpl-" + k),
                              "Kind " + k + ": %FILE_NAME% from %SENDER% to %RCPTS%\n.\nEnd\n"));
    }
    ASSERT_TRUE(writeFile(tmp / "zepa.ini", ini));
    ASSERT_EQ(QorConfig::setFileName((tmp / "zepa.ini").c_str()), 0);
    ASSERT_EQ(QorConfig::reload(), 0);

    // What the pipeline and the update tool queue: bracketed addresses, the
    // recipients joined by ";", unbracketed addresses from the update tool.
    struct Notice {
        int kind;
        std::string sender;
        std::string recipient;
        std::vector<std::string> rcpts;
    };
    const std::vector<Notice> notices = {
        {0, "<zepa@example.org>", "<admin@example.com>", {"<admin@example.com>"}},
        {1, "<zepa@example.org>", "<s@example.net>", {"<s@example.net>"}},
        {2, "<zepa@example.org>", "<a@example.com>;<b@example.net>;<c@example.org>",
         {"<a@example.com>", "<b@example.net>", "<c@example.org>"}},
        {3, "<zepa@example.org>", "<admin@example.com>", {"<admin@example.com>"}},
        {4, "<zepa@example.org>", "<s@example.net>", {"<s@example.net>"}},
        {5, "<zepa@example.org>", "<a@example.com>", {"<a@example.com>"}},
        {6, "zepa@example.org", "admin@example.com", {"admin@example.com"}},
    };
    std::vector<Expected> expected;
    for (const Notice& n : notices) {
        std::set<std::string> before;
        for (const std::string& name : listDir(queue)) before.insert(name);
        {
            QorNotification note(n.kind);
            note.setSender(n.sender);
            note.setRecipient(n.recipient);
            note.setVariable(kVarFileName, "eicar.com");
            note.setVariable(kVarSender, "<s@example.net>");
        }
        std::string id;
        for (const std::string& name : listDir(queue)) {
            if (!before.count(name) && name.compare(0, 2, "qf") == 0) id = name.substr(2);
        }
        ASSERT_FALSE(id.empty()) << "kind " << n.kind << " queued nothing";
        std::string k = std::to_string(n.kind);
        expected.push_back({id, n.sender, n.rcpts, "Notice " + k + " from ZEPA",
                            "Kind " + k + ": eicar.com from <s@example.net> to \n.\nEnd\n"});
    }

    // A quarantine pair's name is longer than Sendmail takes: never run by mistake.
    std::string quarantineId;
    {
        QorQueueFilePair pair(queue, kVirusQuarantinePrefix, kQueueEolLf);
        ASSERT_TRUE(pair.isValid());
        ASSERT_GE(pair.addLine(kQueueSender, "<s@example.net>"), 0);
        ASSERT_GE(pair.addLine(kQueueRecipient, "<a@example.com>"), 0);
        ASSERT_GE(pair.addLine(kQueueReason, "The attachment eicar.com is infected by EICAR"), 0);
        ASSERT_GE(pair.addHeaderLine("Subject: quarantined\r\n"), 0);
        ASSERT_GE(pair.data()->write(std::string("body\r\n")), 0);
        ASSERT_EQ(pair.commit(), 0);
        quarantineId = pair.baseName();
    }

    std::string sw = tmp / "service.switch";
    ASSERT_TRUE(writeFile(sw, "hosts files\naliases files\n"));
    std::string options = " -OQueueDirectory=" + queue + " -OServiceSwitchFile=" + sw;
    std::string script = sendmail + " -bp" + options + " >" + (tmp / "list.out") + " 2>&1\n";
    if (queueRun) script += sendmail + " -q -v" + options + " >" + (tmp / "run.out") + " 2>&1\n";
    if (namespaces) script = "hostname zepa-test.example.org || exit 97\n" + script;
    script += "exit 0\n";  // the outputs below tell what went wrong
    ASSERT_TRUE(writeFile(tmp / "peer.sh", script));
    std::string command = std::string("timeout 300 ") + (namespaces ? "unshare --uts --net " : "") +
                          "/bin/sh " + (tmp / "peer.sh");
    ASSERT_EQ(std::system(command.c_str()), 0) << command;

    std::string listing = readFile(tmp / "list.out");
    SCOPED_TRACE("queue listing:\n" + listing);
    std::vector<std::string> listed = lines(listing);
    for (const char* complaint : {"bad line", "incomplete", "syntax error", "too long"}) {
        EXPECT_EQ(listing.find(complaint), std::string::npos) << complaint;
    }
    EXPECT_NE(listing.find("Total requests: " + std::to_string(expected.size())), std::string::npos);
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.id);
        std::string sender;
        std::vector<std::string> rcpts;
        ASSERT_TRUE(listedEntry(listed, e.id, sender, rcpts));
        EXPECT_EQ(sender, e.sender);
        EXPECT_EQ(rcpts, e.rcpts);
    }
    std::string unusedSender;
    std::vector<std::string> unusedRcpts;
    EXPECT_FALSE(listedEntry(listed, quarantineId, unusedSender, unusedRcpts));

    if (!queueRun) {
        std::printf("no private network namespace: queue run skipped\n");
        return;
    }
    // The queue run reads each pair, tries every recipient, finds no network
    // and keeps the pair for later, rewritten in its own format.
    std::string run = readFile(tmp / "run.out");
    SCOPED_TRACE("queue run:\n" + run);
    for (const char* complaint : {"bad line", "incomplete", "syntax error", "readqf"}) {
        EXPECT_EQ(run.find(complaint), std::string::npos) << complaint;
    }
    EXPECT_NE(run.find(quarantineId + " too long"), std::string::npos);
    EXPECT_EQ(run.find("Running " + queue + "/" + quarantineId), std::string::npos);
    for (const std::string& name : listDir(queue)) EXPECT_NE(name[0], 'Q') << name << " was lost";
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.id);
        EXPECT_NE(run.find("Running " + queue + "/" + e.id), std::string::npos);
        std::string control = readFile(queue + "/qf" + e.id);
        ASSERT_FALSE(control.empty());
        EXPECT_EQ(readFile(queue + "/df" + e.id), e.body);
        std::string to;
        for (const std::string& r : e.rcpts) {
            EXPECT_NE(run.find(r + "... Deferred"), std::string::npos) << r;
            to += (to.empty() ? "" : ", ") + r;
        }
        EXPECT_NE(control.find("\nS" + e.sender + "\n"), std::string::npos);
        EXPECT_NE(control.find("H??To: " + to + "\n"), std::string::npos);
        EXPECT_NE(control.find("H??Subject: " + e.subject + "\n"), std::string::npos);
        EXPECT_EQ(control.substr(control.size() - 2), ".\n");
    }
}

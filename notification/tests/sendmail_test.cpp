// The real peer: Sendmail 8.17 must list every notification pair with its
// sender and recipients and read it in a queue run without complaint.
#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "NotificationTestUtil.h"
#include "SendmailTestUtil.h"
#include "QorConfig.h"
#include "QorNotification.h"
#include "QorQueueFile.h"

using zepatest::kNotificationKeys;
using zepatest::listDir;
using zepatest::listedEntry;
using zepatest::readFile;
using zepatest::writeFile;

namespace {

// What Sendmail must show for one queued notice. The id is the file name without its "qf", so it
// can be filled in only after the pair exists.
struct Expected {
    std::string id;
    std::string sender;
    std::vector<std::string> rcpts;
    std::string subject;
    std::string body;
};

}  // namespace

// One notice of each kind and one quarantine pair go into the same queue, and Sendmail then works
// on that directory. Its listing is checked first; the queue run is checked only where one was
// possible, since those checks read control files that Sendmail has rewritten by then.
TEST(SendmailPeer, AcceptsEveryNotificationPair)
{
    if (zepatest::findSendmail().empty()) GTEST_SKIP() << "Sendmail is not installed";

    zepatest::TempDir tmp;
    std::string queue = tmp / "mqueue";
    ASSERT_EQ(mkdir(queue.c_str(), 0700), 0);
    std::string ini = "[notification]\nnotification_queue = " + queue + "\n";
    for (int kind = 0; kind < zepatest::kNotificationKinds; ++kind) {
        std::string k = std::to_string(kind);
        ini += std::string(kNotificationKeys[kind].subject) + " = Notice " + k + " from ZEPA\n";
        ini += std::string(kNotificationKeys[kind].body) + " = " + (tmp / ("tmpl-" + k)) + "\n";
        // The body holds a line with just ".", the same text that ends a control file. It must
        // come through the data file unchanged and not cut the message short.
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
        // The pairs pile up in one queue, so a new one is found by comparing the names from before
        // and after.
        std::set<std::string> before;
        for (const std::string& name : listDir(queue)) before.insert(name);
        {
            // The pair is queued when note goes out of scope, so this block has to close before
            // the directory is read again.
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
        // No value is set for kVarRcpts, so %RCPTS% renders empty and the first body line ends in
        // "to " with its trailing blank.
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
        // The committed files stay in the queue after the pair object is gone; only the name is
        // kept for the checks below.
        quarantineId = pair.baseName();
    }

    const zepatest::SendmailOutput peer = zepatest::runSendmail(tmp.path(), queue, true);
    ASSERT_TRUE(peer.ran);

    const std::string& listing = peer.listing;
    SCOPED_TRACE("queue listing:\n" + listing);
    std::vector<std::string> listed = zepatest::lines(listing);
    for (const char* complaint : {"bad line", "incomplete", "syntax error", "too long"}) {
        EXPECT_EQ(listing.find(complaint), std::string::npos) << complaint;
    }
    // The total counts the notices alone, which shows that the quarantine pair beside them was
    // passed over.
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

    // Without a queue run the test still counts as passed, because the listing has already been
    // checked in full.
    if (!peer.queueRun) {
        std::printf("no private network namespace: queue run skipped\n");
        return;
    }
    // The queue run reads each pair, tries every recipient, finds no network
    // and keeps the pair for later, rewritten in its own format.
    const std::string& run = peer.run;
    SCOPED_TRACE("queue run:\n" + run);
    // The phrase "too long" is not among these complaints, as it was for the listing: the run has
    // to say it once about the quarantine pair, which the check below looks for.
    for (const char* complaint : {"bad line", "incomplete", "syntax error", "readqf"}) {
        EXPECT_EQ(run.find(complaint), std::string::npos) << complaint;
    }
    EXPECT_NE(run.find(quarantineId + " too long"), std::string::npos);
    EXPECT_EQ(run.find("Running " + queue + "/" + quarantineId), std::string::npos);
    // Sendmail renames a control file it can't use so that it starts with "Q", which makes such a
    // name the sign of a rejected pair.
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
        // The leading line feed ties the match to the start of a line. For kind 6 the sender is
        // still without brackets here, while its From header below has them.
        EXPECT_NE(control.find("\nS" + e.sender + "\n"), std::string::npos);
        EXPECT_NE(control.find("H??To: " + to + "\n"), std::string::npos);
        EXPECT_NE(control.find("H??Subject: " + e.subject + "\n"), std::string::npos);
        // A valid From (the update tool's address bracketed too), a Date and a Message-ID.
        std::string from = e.sender;
        bracketAddress(from);
        EXPECT_NE(control.find("H??From: \"Halvane AntiVirus for Sendmail\" " + from + "\n"), std::string::npos);
        EXPECT_NE(control.find("H??Date: "), std::string::npos);
        EXPECT_NE(control.find("H??Message-ID: <ZEPA."), std::string::npos);
        // The closing "." line shows that the rewritten file is complete.
        EXPECT_EQ(control.substr(control.size() - 2), ".\n");
    }
}

// Message post-processing: the message action, stamps, notifications,
// report records and the whole-message quarantine over the flags and events
// the walk leaves; the stored quarantine pair byte for byte and as a reader
// sees it; failures that must keep the message; hostile values in reports;
// Sendmail's queue lister on the notifications.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <regex>

#include "PipelineTestUtil.h"
#include "QorQueueFile.h"
#include "SendmailTestUtil.h"

using namespace pipetest;
using daemontest::contains;
using daemontest::inChild;
using daemontest::LevelGuard;
using daemontest::LogMark;
using zepatest::count;
using zepatest::listDir;
using zepatest::readFile;

namespace {

// The line that closes a report record, so counting it counts records; a mail value that got it
// through unchanged would raise the count.
const std::string kRule(34, '-');

std::string postMessage(const std::string& extraHeaders = "")
{
    // extraHeaders must be whole lines with their newlines, as Content-Type follows directly. The
    // double brackets around Hello let stampsIn show the text among the stamps.
    return "From: Sender <sender@example.org>\nTo: a@example.com\nSubject: Quarterly report\n"
           "Message-Id: <post-test@example.org>\nMIME-Version: 1.0\n" +
           extraHeaders + "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 7bit\n\n((Hello))\n";
}

// Action and its name are set together; sender, recipients and message action stay empty for
// postProcess to fill in.
QorFilterEvent blocked(const std::string& file, int action)
{
    QorFilterEvent e;
    e.fileName = file;
    e.fileType = "Executable";
    e.action = action;
    e.actionName = attachmentActionName(action);
    return e;
}

QorFilterEvent virus(const std::string& file, const std::string& name, int action)
{
    // fileType stays empty, which gives the empty field between a.doc and V1 in the notification
    // text.
    QorFilterEvent e;
    e.fileName = file;
    e.virusName = name;
    e.action = action;
    e.actionName = attachmentActionName(action);
    return e;
}

// The stamp tokens and the "((Hello))" text in the order the reader sees them.
std::string stampsIn(const std::string& message)
{
    // Read through Python, so that transfer encodings are undone and a stamp counts where a mail
    // reader would show it; parts of another type are ignored.
    std::string text;
    for (const PyPart& part : readWithPython(message).parts) {
        if (part.type == "text/plain") text += part.payload;
    }
    // Matches [[...]] without a closing square bracket inside, or ((...)) without a closing round
    // one: "((Hello))\n[[V V1]]" gives "((Hello)) [[V V1]]". File and virus names in the tests
    // must keep to that, or their stamp isn't seen.
    static const std::regex token(R"(\[\[[^\]]*\]\]|\(\([^)]*\)\))");
    std::string out;
    for (std::sregex_iterator it(text.begin(), text.end(), token), end; it != end; ++it) {
        out += (out.empty() ? "" : " ") + it->str();
    }
    return out;
}

std::vector<std::string> withPrefix(const std::string& dir, const std::string& prefix)
{
    std::vector<std::string> out;
    for (const std::string& name : listDir(dir)) {
        if (name.compare(0, prefix.size(), prefix) == 0) out.push_back(name);
    }
    return out;
}

class PostProcess : public daemontest::ConfiguredTest {
protected:
    void SetUp() override
    {
        Env::get().configure(postIni());
        // Emptied before as well as after a test, since the tests count files here and one left by
        // a run that stopped early would be counted.
        emptyDir(queueDir());
        emptyDir(messageQuarantineDir());
    }
    void TearDown() override
    {
        emptyDir(queueDir());
        emptyDir(messageQuarantineDir());
        ConfiguredTest::TearDown();
    }
};

}  // namespace

TEST_F(PostProcess, StampsNotificationsReportsAndQuarantineOverFlagsAndEvents)
{
    const std::string on = "1";
    // Both kinds are switched on together, so a case with blocked files also shows that no virus
    // notice is made, and the other way round.
    const Ini allNotices = {{"notification",
                             {{"email_file_blocked_admin", on},
                              {"email_file_blocked_sender", on},
                              {"email_file_blocked_recipient", on},
                              {"email_virus_detected_admin", on},
                              {"email_virus_detected_sender", on},
                              {"email_virus_detected_recipient", on}}}};
    // The forms notices carry: in angle brackets, even for a recipient given bare, and joined by a
    // semicolon without a space when one notice goes to several.
    const std::string admin = "<admin@example.com>", snd = "<sender@example.org>", rcpt = "<a@example.com>";
    const std::string two = "<a@example.com>;<b@example.net>";
    struct Case {
        const char* label;
        Ini settings;
        // What the walk would leave: actionNeeded 1 for a hit that was let through, modified 1 for
        // a message already changed. With actionNeeded 0 the message is delivered even under
        // general_action QUARANTINE.
        int actionNeeded, modified;
        QorFilterEventList blockedEvents, virusEvents;
        std::vector<std::string> rcpts;
        std::string wantStamps;
        // Kinds 0, 1 and 2 are the virus notices to administrator, sender and recipients; 3, 4 and
        // 5 are those for blocked files. They come event by event, so two files give 3 4 5 3 4 5.
        std::vector<std::string> wantNotices;  // "kind recipient"
        size_t wantTypeRecords, wantVirusRecords;
        bool wantQuarantine;
        // A stamp counts as a change: a message that came with modified 0 leaves with 1 once a
        // stamp is added, while quarantining alone leaves it at 0.
        int wantModified;
        std::string wantAction;
        // 0 rejects, 2 quarantines and 3 delivers. A setting that isn't a known number as a whole,
        // such as 20 or 2k, is named UNKNOWN and rejected, so a leading 2 must not be enough to
        // quarantine.
        int wantMessageAction;
    } cases[] = {
        {"no hit, switches off", {}, 0, 0, {}, {}, {rcpt}, "((Hello))", {}, 0, 0, false, 0, "DELIVER", 3},
        {"no hit, virus-free stamp at the bottom by default",
         {{"notification", {{"inline_virus_free", "1"}}}}, 0, 0, {}, {}, {rcpt}, "((Hello)) [[F]]", {}, 0, 0, false,
         1, "DELIVER", 3},
        {"no hit, virus-free stamp on top",
         {{"notification", {{"inline_virus_free", "1"}, {"inline_msg_location", "0"}}}}, 0, 0, {}, {}, {rcpt},
         "[[F]] ((Hello))", {}, 0, 0, false, 1, "DELIVER", 3},
        {"cleaned virus: detected stamp, no virus-free stamp",
         {{"notification", {{"inline_virus_free", "1"}, {"inline_virus_detected", "1"}}}}, 0, 1, {},
         {virus("a.doc", "V1", 3)}, {rcpt}, "((Hello)) [[V V1]]", {}, 0, 1, false, 1, "DELIVER", 3},
        {"three blocked files: one stamp each, in order", {{"notification", {{"inline_file_blocked", "1"}}}}, 0, 1,
         {blocked("a.exe", 1), blocked("b.exe", 1), blocked("c.exe", 1)}, {}, {rcpt},
         "((Hello)) [[B a.exe DELETE DELIVER]] [[B b.exe DELETE DELIVER]] [[B c.exe DELETE DELIVER]]", {}, 3, 0,
         false, 1, "DELIVER", 3},
        {"disclaimer after the other stamps",
         {{"notification", {{"inline_file_blocked", "1"}, {"inline_virus_detected", "1"}, {"inline_disclaimer", "1"}}}},
         0, 1, {blocked("a.exe", 1)}, {virus("b.zip", "V2", 1)}, {rcpt},
         "((Hello)) [[B a.exe DELETE DELIVER]] [[V V2]] [[D]]", {}, 1, 1, false, 1, "DELIVER", 3},
        {"disclaimer alone on a message without hits, on top",
         {{"notification", {{"inline_disclaimer", "1"}, {"inline_disclaimer_msg_location", "0"}}}}, 0, 0, {}, {},
         {rcpt}, "[[D]] ((Hello))", {}, 0, 0, false, 1, "DELIVER", 3},
        {"QUARANTINE with a passed hit", {{"message", {{"general_action", "2"}}}}, 1, 0, {blocked("a.exe", 0)}, {},
         {rcpt}, "((Hello))", {}, 1, 0, true, 0, "QUARANTINE", 2},
        // A passed hit whose events name another action: the message is
        // kept all the same, never deferred for good.
        {"QUARANTINE, passed hit without a PASS event", {{"message", {{"general_action", "2"}}}}, 1, 0, {},
         {virus("a.doc", "V1", 1)}, {rcpt}, "((Hello))", {}, 0, 1, true, 0, "QUARANTINE", 2},
        {"QUARANTINE, passed hit without any event", {{"message", {{"general_action", "2"}}}}, 1, 0, {}, {}, {rcpt},
         "((Hello))", {}, 0, 0, true, 0, "QUARANTINE", 2},
        {"QUARANTINE without a passed hit", {{"message", {{"general_action", "2"}}}}, 0, 1, {},
         {virus("a.doc", "V1", 1)}, {rcpt}, "((Hello))", {}, 0, 1, false, 1, "DELIVER", 3},
        {"general_action missing: REJECT", {{"message", {{"general_action", ""}}}}, 1, 0, {blocked("a.exe", 0)}, {},
         {rcpt}, "((Hello))", {}, 1, 0, false, 0, "REJECT", 0},
        {"general_action DELIVER", {{"message", {{"general_action", "3"}}}}, 1, 0, {blocked("a.exe", 0)}, {}, {rcpt},
         "((Hello))", {}, 1, 0, false, 0, "DELIVER", 3},
        {"general_action \"20\": no quarantine, rejected", {{"message", {{"general_action", "20"}}}}, 1, 0,
         {blocked("a.exe", 0)}, {}, {rcpt}, "((Hello))", {}, 1, 0, false, 0, "UNKNOWN", 0},
        {"general_action \"2k\"", {{"message", {{"general_action", "2k"}}}}, 1, 0, {}, {virus("a", "V", 0)}, {rcpt},
         "((Hello))", {}, 0, 1, false, 0, "UNKNOWN", 0},
        {"every notification, two blocked files, two recipients", allNotices, 0, 1,
         {blocked("a.exe", 1), blocked("b.exe", 1)}, {}, {"a@example.com", "<b@example.net>"}, "((Hello))",
         {"3 " + admin, "4 " + snd, "5 " + two, "3 " + admin, "4 " + snd, "5 " + two}, 2, 0, false, 1, "DELIVER",
         3},
        {"virus notifications, one recipient", allNotices, 0, 1, {}, {virus("a.doc", "V1", 1)}, {rcpt}, "((Hello))",
         {"0 " + admin, "1 " + snd, "2 " + rcpt}, 0, 1, false, 1, "DELIVER", 3},
        {"no envelope recipient: no recipients' notification", allNotices, 0, 1, {}, {virus("a.doc", "V1", 1)}, {},
         "((Hello))", {"0 " + admin, "1 " + snd}, 0, 1, false, 1, "DELIVER", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Env::get().configure(postIni(c.settings));
        LevelGuard level(1);
        LogMark general(kLogGeneral), typeLog(kLogType), virusLog(kLogVirus);
        Pipeline p(postMessage(), c.rcpts);
        // The walk isn't run: flags and events are put in directly, which allows combinations such
        // as a passed hit without an event.
        p->actionNeeded = c.actionNeeded;
        p->modified = c.modified;
        p->blockedEvents = c.blockedEvents;
        p->virusEvents = c.virusEvents;
        // A rejected message gives kStageGoOn too, as the rejection is told by messageAction; a
        // quarantine that failed is what gives kStageFail.
        ASSERT_EQ(p->postProcess(), kStageGoOn);

        EXPECT_EQ(stampsIn(p.written()), c.wantStamps);
        std::vector<std::string> notices;
        for (const auto& n : p->notifications) notices.push_back(std::to_string(n->getKind()) + " " + n->getRecipient());
        EXPECT_EQ(notices, c.wantNotices);
        EXPECT_EQ(count(typeLog.since(), kRule), c.wantTypeRecords);
        EXPECT_EQ(count(virusLog.since(), kRule), c.wantVirusRecords);
        EXPECT_EQ(withPrefix(messageQuarantineDir(), "qf").size(), c.wantQuarantine ? 1u : 0u);
        EXPECT_EQ(p->modified, c.wantModified);
        EXPECT_EQ(p->messageAction, c.wantMessageAction);
        for (const QorFilterEventList* list : {&p->blockedEvents, &p->virusEvents}) {
            for (const QorFilterEvent& e : *list) {
                EXPECT_EQ(e.messageActionName, c.wantAction);
                EXPECT_EQ(e.sender, "<sender@example.org>");
                // Joined by a comma and a space and left as given, so the bare address gets no
                // brackets here, unlike in the notices.
                EXPECT_EQ(e.recipients, c.rcpts.size() == 2 ? "a@example.com, <b@example.net>"
                                                            : (c.rcpts.empty() ? "" : rcpt));
            }
        }
        EXPECT_EQ(count(general.since(), "is no message action"), c.wantAction == "UNKNOWN" ? 1u : 0u);
        // The notices reach the queue in finish(), so the queue is counted after it; a notice to
        // two recipients is one qf file.
        p.finish();
        EXPECT_EQ(withPrefix(queueDir(), "qf").size(), c.wantNotices.size());
        emptyDir(queueDir());
        emptyDir(messageQuarantineDir());
    }
}

// The stored pair: "S", one "R" with the recipients joined by ", ", one "W"
// (the reason kept to its line), "H" before every physical header line, no
// closing line; its data file with those headers reads as the stamped message.
TEST_F(PostProcess, QuarantinedPairIsTheStampedMessage)
{
    Env::get().configure(postIni({{"message", {{"general_action", "2"}}},
                                  {"notification", {{"inline_virus_detected", "1"}, {"inline_disclaimer", "1"}}}}));
    // A folded field is one header but two physical lines, and the control file needs an H for
    // both.
    Pipeline p(postMessage("X-Folded: first\n\tsecond\n"), {"<a@example.com>", "<b@example.net>"});
    p->actionNeeded = 1;
    // The first virus was deleted and the second passed, and the reason line names the passed one.
    // Its CR and LF turn into a space each, so "b\r\nWforged.doc" becomes "b  Wforged.doc" and
    // can't start a W line of its own.
    p->virusEvents = {virus("a.doc", "V1", 1), virus("b\r\nWforged.doc", "V2", 0)};
    ASSERT_EQ(p->postProcess(), kStageGoOn);

    const std::vector<std::string> controls = withPrefix(messageQuarantineDir(), "qf");
    ASSERT_EQ(controls.size(), 1u);
    EXPECT_EQ(controls[0].compare(0, 24, "qfZEPA-VIRUS-QUARANTINE-"), 0);
    EXPECT_EQ(listDir(messageQuarantineDir()).size(), 2u);  // no marker, no header dump
    QorMemFile headers("", O_WRONLY, 0600, 4096, nullptr);
    ASSERT_GT(p.mime->writeHeaders(&headers), 0);
    const std::string headerText(reinterpret_cast<char*>(headers.getBuffer()), static_cast<size_t>(headers.size()));
    std::string hLines;
    // lines() leaves the CR at the end, so adding a newline brings back the CR LF of the header.
    for (const std::string& line : zepatest::lines(headerText)) hLines += "H" + line + "\n";
    const std::string control = readFile(messageQuarantineDir() + "/" + controls[0]);
    // Compared whole, so an extra line at the end or a second R would fail.
    EXPECT_EQ(control, "S<sender@example.org>\nR<a@example.com>, <b@example.net>\n"
                       "WThe attachment b  Wforged.doc is infected by V2\n" +
                           hLines);
    EXPECT_TRUE(contains(control, "\nHX-Folded: first\r\nH\tsecond\r\n"));

    const std::string data = readFile(messageQuarantineDir() + "/df" + controls[0].substr(2));
    // The data file holds the body alone; the blank line between it and the headers is in neither
    // file and is put back here.
    const std::string stored = headerText + "\r\n" + data;
    EXPECT_EQ(stored, p.written());
    // Both events are stamped, though just one gave the reason for the quarantine.
    EXPECT_EQ(stampsIn(stored), "((Hello)) [[V V1]] [[V V2]] [[D]]");
    EXPECT_EQ(readWithPython(stored).defects, 0);
}

// A quarantine that fails keeps the message: result kStageFail, the failure
// line, no notification (the retry makes them), nothing left in either
// directory; the report records are written all the same, so a message
// deferred again and again still shows in the logs.
TEST_F(PostProcess, FailedQuarantineKeepsTheMessage)
{
    // Well above the limit of 65536 bytes in the full disk case, so writing the message must run
    // into it partway.
    const std::string big(200000, 'x');
    struct Case {
        const char* label;
        // Used as quarantine_path as it stands; a relative path has to fail, not be taken from the
        // current directory.
        std::string dir;
        rlim_t fileSizeLimit;  // 0: none
    } cases[] = {
        {"missing directory", Env::get().root() + "/missing", 0},
        {"relative directory", "mquarantine", 0},
        {"full disk", messageQuarantineDir(), 65536},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // In a child process, as the file size limit and the ignored signal hold for a whole
        // process and would disturb later tests.
        inChild([&] {
            Env::get().configure(postIni({{"message", {{"general_action", "2"}, {"quarantine_path", c.dir}}},
                                          {"notification", {{"email_virus_detected_admin", "1"}}}}));
            LevelGuard level(1);
            LogMark general(kLogGeneral), virusLog(kLogVirus);
            Pipeline p(postMessage() + big + "\n");
            p->actionNeeded = 1;
            p->virusEvents = {virus("a.doc", "V1", 0)};
            if (c.fileSizeLimit != 0) {
                // By default SIGXFSZ ends the process; ignored, it lets the write fail with an
                // error, much as on a full disk.
                signal(SIGXFSZ, SIG_IGN);
                struct rlimit rl;
                ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &rl), 0);
                // Set after the Pipeline has taken in the message, so it strikes in postProcess
                // and not while the message is set up. The hard limit stays as it was.
                rl.rlim_cur = c.fileSizeLimit;
                ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &rl), 0);
            }
            EXPECT_EQ(p->postProcess(), kStageFail);
            EXPECT_TRUE(p->notifications.empty());
            EXPECT_TRUE(
                contains(general.since(), "Quarantine failed, MESSAGE_ID=<post-test@example.org>, grop it. "
                                          "QUEUE_ID=NOQUEUE <TEMPFAIL>\n"));
            const std::string records = virusLog.since();
            EXPECT_EQ(count(records, kRule), 1u);
            // The record tells the intended action, QUARANTINE, although the message was not
            // stored.
            EXPECT_TRUE(contains(records, "\nFile\t: a.doc\nVirus\t: V1\nAction\t: PASS\nMAction\t: QUARANTINE\n"
                                          "QueueID\t: NOQUEUE\n"))
                << records;
            // finish() comes before the listings, since the working directory has to be empty
            // after it, with no half-written file left from the attempt.
            p.finish();
            EXPECT_EQ(listDir(messageQuarantineDir()), std::vector<std::string>{});
            EXPECT_EQ(listDir(Env::get().tmpDir()), std::vector<std::string>{});
        });
    }
}

// Values from mail never add a line or a record: each record is ten lines,
// the last but one Sendmail's queue id.
TEST_F(PostProcess, ReportRecordsStayTenLinesWhateverTheValues)
{
    // Looks like the end of one record and the start of another: a field line, the closing rule
    // and a date.
    const std::string forged = "x\r\nFrom\t: forged\n" + kRule + "\nDate\t: 0";
    // The subject replaced is 16 characters long. The new one hides line breaks in an encoded
    // word: =0D=0A decodes to CR LF and =09 to a tab, so a check of the raw header would see none.
    Pipeline p(postMessage().replace(postMessage().find("Quarterly report"), 16,
                                     "=?UTF-8?Q?a=0D=0AFile=09:_forged=0A" + std::string(10, '-') + "?="),
               {"<a@example.com>", "b\n@example.net"}, "<s\r\n@example.org>");
    p->actionNeeded = 0;
    p->modified = 1;
    p->blockedEvents = {blocked(forged, 1)};
    p->virusEvents = {virus(forged, "V\nVirus\t: fake", 1)};
    p->blockedEvents[0].fileType = "Exe\ncutable";
    p->queueId = "4BQ2Xk0A1234";
    LogMark typeLog(kLogType), virusLog(kLogVirus);
    ASSERT_EQ(p->postProcess(), kStageGoOn);
    for (const std::string& record : {typeLog.since(), virusLog.since()}) {
        SCOPED_TRACE(record);
        const std::vector<std::string> lines = zepatest::lines(record);
        ASSERT_EQ(lines.size(), 10u);
        // The sixth line is Type for a blocked file and Virus for a virus, so the start is chosen
        // by what stands there.
        const char* const starts[] = {"Date\t: ", "From\t: ", "To\t: ", "Subject\t: ", "File\t: ",
                                      lines[5].compare(0, 4, "Type") == 0 ? "Type\t: " : "Virus\t: ",
                                      "Action\t: DELETE", "MAction\t: DELIVER", nullptr};
        for (size_t i = 0; i < 8; ++i) EXPECT_EQ(lines[i].compare(0, strlen(starts[i]), starts[i]), 0) << lines[i];
        EXPECT_EQ(lines[8], "QueueID\t: 4BQ2Xk0A1234");
        EXPECT_EQ(lines[9], kRule);
        // A line break inside a recipient is replaced by a question mark, and the list is joined
        // by a semicolon here.
        EXPECT_EQ(lines[2], "To\t: <a@example.com>; b?@example.net");
    }
}

// Of many recipients, each event keeps what a stamp shows, not the whole
// list once per event; stamps and the notification show what they did.
TEST_F(PostProcess, ManyRecipientsAreHeldOnceNotPerEvent)
{
    // A template with nothing but the recipients, so what a stamp shows of the list can be
    // compared exactly.
    const std::string stamp = Env::get().root() + "/stamp-rcpts";
    ASSERT_TRUE(zepatest::writeFile(stamp, "[[B %RCPTS%]]"));
    Env::get().configure(postIni({{"notification",
                                   {{"inline_file_blocked", "1"},
                                    {"inline_file_blocked_msg", stamp},
                                    {"email_file_blocked_admin", "1"}}}}));
    std::vector<std::string> rcpts;
    for (int i = 0; i < 2000; ++i) rcpts.push_back("<r" + std::to_string(i) + "@example.com>");
    std::string all;
    for (const std::string& r : rcpts) all += (all.empty() ? "" : ", ") + r;
    LevelGuard level(1);
    Pipeline p(postMessage(), rcpts);
    p->modified = 1;
    // 150 events are more than the bound, so this also checks that stamps and notices stop there.
    for (int i = 0; i < 150; ++i) p->blockedEvents.push_back(blocked("f" + std::to_string(i) + ".exe", 1));
    ASSERT_EQ(p->postProcess(), kStageGoOn);
    for (const QorFilterEvent& e : p->blockedEvents) ASSERT_EQ(e.recipients, all.substr(0, kMaxStampValue + 1));
    EXPECT_EQ(count(stampsIn(p.written()), "[[B " + all.substr(0, kMaxStampValue) + "]]"), kMaxNotifiedEvents);
    ASSERT_EQ(p->notifications.size(), kMaxNotifiedEvents);
    p.finish();
    std::string notice;
    for (const std::string& name : withPrefix(queueDir(), "df")) notice = zepatest::readFile(queueDir() + "/" + name);
    // The notice has the full list, uncut, while the stamps show its first kMaxStampValue bytes.
    EXPECT_NE(notice.find("|" + joinRecipients(rcpts, "; ") + "|"), std::string::npos);
    emptyDir(queueDir());
}

// Past the bound, events get report records only, and one line says so.
TEST_F(PostProcess, StampsAndNotificationsStopAtTheBound)
{
    // postProcess still succeeds with the queue missing, as the notices are made there but written
    // in finish().
    Env::get().configure(postIni({{"notification",
                                   {{"inline_virus_detected", "1"},
                                    {"email_virus_detected_admin", "1"},
                                    {"notification_queue", Env::get().root() + "/missing"}}}}));
    LevelGuard level(1);
    LogMark general(kLogGeneral), virusLog(kLogVirus);
    Pipeline p(postMessage());
    p->modified = 1;
    p->blockedEvents = {blocked("a.exe", 1)};
    // With the blocked file before them this makes 150 events; 50 are past the bound, so the bound
    // is 100. The blocked file takes one of these places though its stamp and notice are off,
    // which leaves 99 for the viruses.
    for (int i = 0; i < 149; ++i) p->virusEvents.push_back(virus("m" + std::to_string(i), "V", 1));
    ASSERT_EQ(p->postProcess(), kStageGoOn);
    EXPECT_EQ(count(stampsIn(p.written()), "[[V V]]"), kMaxNotifiedEvents - 1);
    EXPECT_EQ(p->notifications.size(), kMaxNotifiedEvents - 1);
    EXPECT_EQ(count(virusLog.since(), kRule), 149u);
    EXPECT_EQ(count(general.since(), "No stamps and notifications for 50 more events"), 1u);

    // The queue is missing: each notice that cannot be made is logged at
    // level 1 with the reason, the path and the queue id.
    p->queueId = "4BQ2Xk0A1234";
    p.finish();
    // One line for a notice, 99 in all. The queue id was set after postProcess, so it has to be
    // taken at the time of finish().
    EXPECT_EQ(count(general.since(), "[ERROR]Can't queue the virus notice to the administrator: queue " +
                                         Env::get().root() + "/missing is missing. QUEUE_ID=4BQ2Xk0A1234\n"),
              kMaxNotifiedEvents - 1);
}

// The notifications as queued: every template value of its own event and of
// the message, and Sendmail's lister shows every recipient of the shared one.
TEST_F(PostProcess, NotificationsReachEveryRecipient)
{
    Env::get().configure(postIni({{"notification",
                                   {{"email_virus_detected_admin", "1"}, {"email_virus_detected_recipient", "1"}}}}));
    // Bare and bracketed addresses are mixed: the notice text keeps them as given, while
    // Sendmail's listing is expected to show them all in brackets.
    const std::vector<std::string> rcpts = {"a@example.com", "<b@example.net>", "c@example.org"};
    Pipeline p(postMessage().replace(postMessage().find("Quarterly report"), 16, "=?UTF-8?B?UXVhcnRhbA==?= x"),
               rcpts);
    p->modified = 1;
    p->virusEvents = {virus("a.doc", "V1", 1)};
    // Taken before postProcess as the lower bound, since the exact second in the notice can't be
    // known beforehand.
    const long long before = time(nullptr);
    ASSERT_EQ(p->postProcess(), kStageGoOn);
    p.finish();

    std::vector<std::string> bodies;
    for (const std::string& df : withPrefix(queueDir(), "df")) bodies.push_back(readFile(queueDir() + "/" + df));
    ASSERT_EQ(bodies.size(), 2u);
    for (const std::string& body : bodies) {
        // The last field is a time and can't be compared with a fixed text, so it is cut off at
        // the last bar. The first two characters are left out of the comparison.
        const size_t at = body.rfind('|');
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(body.substr(2, at - 2),
                  "|a.doc||V1|DELETE|DELIVER|<sender@example.org>|a@example.com; <b@example.net>; "
                  "c@example.org|Quartal")
            << body;
        // stoll stops at the first character that is no digit, so a newline at the end does no
        // harm.
        const long long stamp = std::stoll(body.substr(at + 1));
        EXPECT_GE(stamp, before);
        EXPECT_LE(stamp, time(nullptr));
    }

    // GTEST_SKIP leaves the test, so it stands after the checks of the text, which need no
    // Sendmail.
    if (zepatest::findSendmail().empty()) GTEST_SKIP() << "Sendmail is not installed";
    zepatest::TempDir work;
    const zepatest::SendmailOutput peer = zepatest::runSendmail(work.path(), queueDir(), false);
    ASSERT_TRUE(peer.ran);
    SCOPED_TRACE(peer.listing);
    std::vector<std::string> listed;
    const std::vector<std::string> listing = zepatest::lines(peer.listing);
    for (const std::string& qf : withPrefix(queueDir(), "qf")) {
        std::string from;
        std::vector<std::string> to;
        ASSERT_TRUE(zepatest::listedEntry(listing, qf.substr(2), from, to));
        EXPECT_EQ(from, "<zepa@example.org>");
        for (const std::string& r : to) listed.push_back(r);
    }
    // Sorted so that the order of the queue files doesn't matter. Two entries give four
    // recipients: the administrator and the three who share a notice.
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"<a@example.com>", "<admin@example.com>", "<b@example.net>",
                                                 "<c@example.org>"}));
}

// With working files kept, the final message is dumped for the administrator.
TEST_F(PostProcess, KeptWorkingFilesIncludeTheFinalMessage)
{
    Env::get().configure(postIni({{"admin", {{"keep_tmp_file", "1"}}}, {"notification", {{"inline_disclaimer", "1"}}}}));
    {
        Pipeline p(postMessage());
        ASSERT_EQ(p->postProcess(), kStageGoOn);
        const std::vector<std::string> dumps = withPrefix(Env::get().tmpDir(), "ZEPA-MIME-DUMP-");
        ASSERT_EQ(dumps.size(), 1u);
        EXPECT_EQ(dumps[0].size(), std::string("ZEPA-MIME-DUMP-").size() + 6);
        // The dump is taken after stamping, so it has to hold the disclaimer too.
        EXPECT_EQ(readFile(Env::get().tmpDir() + "/" + dumps[0]), p.written());
    }
    // The kept files outlive the Pipeline, and the test of a failed quarantine expects this
    // directory empty.
    emptyDir(Env::get().tmpDir());
}

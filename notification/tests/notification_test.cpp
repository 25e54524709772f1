// Notifications: the pair each kind queues, placeholder passes, recipients,
// values that try to add control lines, and the failures that are told.
#include <sys/stat.h>

#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "NotificationTestUtil.h"
#include "QorConfig.h"
#include "QorNotification.h"

using zepatest::kNotificationKeys;
using zepatest::listDir;
using zepatest::readFile;
using zepatest::writeFile;

namespace {

using Values = std::vector<std::pair<int, std::string>>;

// A queue directory, one template file per kind ("tmpl-<kind>") and the
// configuration naming them; configure's extra lines override single keys.
class NotificationTest : public ::testing::Test {
protected:
    // Runs before each test. A fatal failure here or inside configure keeps the test body from
    // running, so a test can rely on a queue directory and a loaded configuration.
    void SetUp() override
    {
        queue = tmp / "queue";
        ASSERT_EQ(mkdir(queue.c_str(), 0700), 0);
        configure("");
    }

    // Rewrites every template and the whole ini file, so each call also undoes the overrides of
    // the call before. A test that wants its own template text must write it after this call, not
    // before.
    void configure(const std::string& extra)
    {
        std::string ini = "[notification]\nnotification_queue = " + queue + "\n";
        for (int kind = 0; kind < zepatest::kNotificationKinds; ++kind) {
            std::string k = std::to_string(kind);
            ini += std::string(kNotificationKeys[kind].subject) + " = Subject of kind " + k + "\n";
            ini += std::string(kNotificationKeys[kind].body) + " = " + (tmp / ("tmpl-" + k)) + "\n";
            // The body names its kind and holds one placeholder, so a comparison shows both which
            // template was read and that values were filled in.
            ASSERT_TRUE(writeFile(tmp / ("tmpl-" + k), "Body of kind " + k + " for %SENDER%\n"));
        }
        // No other section has been opened by now, so bare keys in extra land in [notification],
        // where they come after the defaults they replace.
        ini += extra;
        ASSERT_TRUE(writeFile(tmp / "zepa.ini", ini));
        ASSERT_EQ(QorConfig::setFileName((tmp / "zepa.ini").c_str()), 0);
        ASSERT_EQ(QorConfig::reload(), 0);
    }

    // Queues one notification and hands back its control and data file, then
    // empties the queue; both empty when nothing was queued.
    void queueOne(int kind, const std::string& sender, const std::string& recipient,
                  const Values& values, std::string& control, std::string& data)
    {
        {
            // No test step calls send here: the notification queues its pair when it goes out of
            // scope, so this block must end before the queue is listed. Even a kind that queues
            // nothing, such as 7 or -1, has to report itself valid.
            QorNotification n(kind);
            EXPECT_TRUE(n.isValid());
            n.setSender(sender);
            n.setRecipient(recipient);
            // Values are set in the order given, duplicates included, which the case about the
            // last value set depends on.
            for (const auto& v : values) n.setVariable(v.first, v.second);
        }
        control.clear();
        data.clear();
        std::vector<std::string> names = listDir(queue);
        if (names.empty()) return;
        // The pair is taken in name order, "df" before "qf". A failed assertion returns from this
        // helper only; the caller then goes on with empty strings and its own comparison fails as
        // well.
        ASSERT_EQ(names.size(), 2u) << names[0];
        const std::string& df = names[0];
        const std::string& qf = names[1];
        ASSERT_EQ(df.compare(0, 12, "dfZEPA-NOTI-"), 0) << df;
        ASSERT_EQ(qf, "qf" + df.substr(2));
        // The fixed start takes 12 characters, which leaves 6 for the part that tells one pair
        // from another: 12 + 6 = 18.
        ASSERT_EQ(df.size(), 18u);
        control = normalised(readFile(queue + "/" + qf));
        data = readFile(queue + "/" + df);
        // The tables run many cases through one queue directory, so a pair left here would be
        // counted in the next case.
        for (const std::string& name : names) unlink((queue + "/" + name).c_str());
    }

    // The Date and Message-ID lines, checked for their form, as "<date>" and
    // "<id>", so that whole control files can be compared.
    static std::string normalised(std::string control)
    {
        const std::regex date("\r\nHDate: [A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                              "[+-][0-9]{4}\r\n");
        // Three decimal numbers, then exactly 16 hex digits, then a host part without brackets,
        // blanks or line ends.
        const std::regex id("\r\nHMessage-ID: <ZEPA\\.[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9a-f]{16}@[^<>@ \r\n]+>\r\n");
        EXPECT_TRUE(std::regex_search(control, date)) << control;
        EXPECT_TRUE(std::regex_search(control, id)) << control;
        // Each pattern takes in the CR LF on both sides of its line, so the replacement has to put
        // them back. Without that the Message-ID pattern, which starts with the line end of the
        // Date line, would no longer match.
        control = std::regex_replace(control, date, "\r\nHDate: <date>\r\n");
        return std::regex_replace(control, id, "\r\nHMessage-ID: <id>\r\n");
    }

    zepatest::TempDir tmp;
    // Full path of the queue directory. It stays the same when a case points notification_queue
    // elsewhere, so listing it still shows whether anything was queued here.
    std::string queue;
};

std::string controlFile(const std::string& sender, const std::vector<std::string>& rcpts,
                        const std::string& to, const std::string& subject)
{
    std::string out = "S" + sender + "\r\n";
    for (const std::string& r : rcpts) out += "R" + r + "\r\n";
    std::string from = sender;
    // bracketAddress changes its argument, hence the copy.
    bracketAddress(from);
    out += "HFrom: \"Halvane AntiVirus for Sendmail\" " + from + "\r\n";
    out += "HTo: " + to + "\r\n";
    out += "HSubject: " + subject + "\r\n";
    out += "HDate: <date>\r\nHMessage-ID: <id>\r\n.\r\n";
    return out;
}

}  // namespace

// Each kind reads its own subject and template keys; other kinds queue nothing.
TEST_F(NotificationTest, EachKindQueuesItsPair)
{
    struct Case {
        const char* label;
        int kind;
        bool queued;
    };
    // The seven real kinds, then one number on each side of their range.
    const std::vector<Case> cases = {
        {"virus, administrator", QorNotification::kVirusAdmin, true},
        {"virus, sender", QorNotification::kVirusSender, true},
        {"virus, recipients", QorNotification::kVirusRecipient, true},
        {"blocked, administrator", QorNotification::kBlockedAdmin, true},
        {"blocked, sender", QorNotification::kBlockedSender, true},
        {"blocked, recipients", QorNotification::kBlockedRecipient, true},
        {"scheduled update", QorNotification::kScheduleUpdateAdmin, true},
        {"kind 7", 7, false},
        {"kind -1", -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string control, data;
        queueOne(c.kind, "<zepa@example.org>", "<admin@example.com>",
                 {{kVarSender, "<s@example.net>"}}, control, data);
        if (!c.queued) {
            // queueOne leaves control empty when the queue was empty, so this one check stands for
            // the absence of both files.
            EXPECT_EQ(control, "");
            continue;
        }
        std::string k = std::to_string(c.kind);
        EXPECT_EQ(control, controlFile("<zepa@example.org>", {"<admin@example.com>"},
                                       "<admin@example.com>", "Subject of kind " + k));
        EXPECT_EQ(data, "Body of kind " + k + " for <s@example.net>\n");
    }
}

// Each case replaces the template of kind 0 and compares the rendered body. Together they fix the
// rule that inserted text is never read as template text, whatever the order of the ids.
TEST_F(NotificationTest, PlaceholderPasses)
{
    struct Case {
        const char* label;
        std::string tmpl;
        Values values;
        std::string want;
    };
    std::string all;
    Values allValues;
    std::string allWant;
    // Each placeholder gets a value made from its own table index, so the wanted body reads
    // "v0|v1|v2|" and so on. An entry out of step with its id would show up as the wrong number.
    for (int id = 0; id < kNotificationVariableCount; ++id) {
        all += std::string(notificationVariables[id]) + "|";
        allValues.emplace_back(id, "v" + std::to_string(id));
        allWant += "v" + std::to_string(id) + "|";
    }
    // A known placeholder without a value renders empty, while an unknown name such as %FOO%, or
    // one without its closing "%", stays as text. The template with a NUL is built with its
    // length, 6 + 1 + 14 = 21, because a plain literal would end at the NUL. A NUL in the template
    // ends the body there; one in a value becomes a blank.
    const std::vector<Case> cases = {
        {"every placeholder", all, allValues, allWant},
        {"twice", "%SENDER% and %SENDER%", {{kVarSender, "<s@x>"}}, "<s@x> and <s@x>"},
        {"adjacent and cut short", "%SENDER%%SENDER%%SENDER", {{kVarSender, "s"}}, "ss%SENDER"},
        {"a value holding its own placeholder is inserted once", "[%SUBJECT%]",
         {{kVarSubject, "%SUBJECT%"}}, "[%SUBJECT%]"},
        {"a placeholder inside a value is never filled", "%FILE_NAME%",
         {{kVarFileName, "x %RCPTS% y"}, {kVarRcpts, "<bcc@x>"}}, "x %RCPTS% y"},
        {"an earlier pass is over for a later value", "%SENDER%",
         {{kVarAction, "A"}, {kVarSender, "%ACTION%"}}, "%ACTION%"},
        {"unset ids render empty", "<%MESSAGE_ID%|%QUARANTINE_PATH%|%SCAN_ENGINE_VER%>", {},
         "<||>"},
        {"ids outside the table are never rendered", "%FOO% %ACTION%",
         {{14, "x"}, {-1, "y"}}, "%FOO% "},
        {"the last value set wins", "%FILE_NAME%",
         {{kVarFileName, "a.exe"}, {kVarFileName, "b.exe"}}, "b.exe"},
        {"empty template", "", {{kVarSender, "s"}}, ""},
        {"NUL in the template cuts the body", std::string("before\0%SENDER% after", 21),
         {{kVarSender, "s"}}, "before"},
        {"NUL in a value does not", "[%SUBJECT%] end", {{kVarSubject, std::string("a\0b", 3)}},
         "[a b] end"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Only the file's content changes, and the configuration holds just its path, so no reload
        // is needed.
        ASSERT_TRUE(writeFile(tmp / "tmpl-0", c.tmpl));
        std::string control, data;
        queueOne(QorNotification::kVirusAdmin, "<z@x>", "<a@x>", c.values, control, data);
        EXPECT_EQ(data, c.want);
        // The control file is the same in every case: a value set for kVarSubject fills the body's
        // placeholder and leaves the Subject header alone.
        EXPECT_EQ(control, controlFile("<z@x>", {"<a@x>"}, "<a@x>", "Subject of kind 0"));
    }
}

// One "R" line per address of the recipient string; no pair without one.
TEST_F(NotificationTest, Recipients)
{
    struct Case {
        const char* label;
        std::string recipient;
        // The expected addresses, one per "R" line; empty means that no pair may be queued.
        std::vector<std::string> rcpts;
    };
    // In the case with quoted and bracketed semicolons there are three of them, but only the
    // middle one separates addresses: the first is inside <"a;b"@x>, the last inside "c;d". A
    // display name stays on the "R" line with its address.
    const std::vector<Case> cases = {
        {"one bracketed", "<a@example.com>", {"<a@example.com>"}},
        {"unbracketed, as the update tool passes it", "admin@example.com", {"admin@example.com"}},
        {"two joined by the pipeline", "<a@example.com>;<b@example.net>",
         {"<a@example.com>", "<b@example.net>"}},
        {"blanks around", " <a@x> ; <b@y>;<c@z> ", {"<a@x>", "<b@y>", "<c@z>"}},
        {"semicolons quoted or bracketed", "<\"a;b\"@x>;\"c;d\" <e@y>",
         {"<\"a;b\"@x>", "\"c;d\" <e@y>"}},
        {"null address dropped", "<>;<a@x>", {"<a@x>"}},
        {"null sender", "<>", {}},
        {"missing address", "", {}},
        {"only separators", " ; ;", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string control, data;
        queueOne(QorNotification::kBlockedRecipient, "<z@x>", c.recipient, {}, control, data);
        if (c.rcpts.empty()) {
            EXPECT_EQ(control, "");
            continue;
        }
        std::string to;
        // To lists the same addresses in the same order, joined by a comma and a blank: "<a@x>,
        // <b@y>, <c@z>" for three.
        for (const std::string& r : c.rcpts) to += (to.empty() ? "" : ", ") + r;
        EXPECT_EQ(control, controlFile("<z@x>", c.rcpts, to, "Subject of kind 5"));
    }
}

// Sender, recipients and subject reach the control file on one line each.
TEST_F(NotificationTest, ValuesCannotAddControlLines)
{
    // The literal is split after \x01 because a hex escape takes in every hex digit that follows,
    // and the "f" of "found" is one.
    configure(std::string(kNotificationKeys[1].subject) + " = Virus\rRevil@x\x01" "found\n");
    std::string control, data;
    // The NUL is added as a single character, since appending a literal would stop at it. The
    // string splits at its one semicolon, which leaves a line feed inside the first address and a
    // NUL inside the second.
    std::string recipient = std::string("<a@x>\nHBcc: evil@x;<b") + '\0' + "@y>";
    queueOne(QorNotification::kVirusSender, "<z@x>\r\nRevil@x", recipient, {}, control, data);
    // Each control character becomes one blank and runs are not merged, so CR LF in the sender
    // gives two blanks.
    EXPECT_EQ(control, controlFile("<z@x>  Revil@x", {"<a@x> HBcc: evil@x", "<b @y>"},
                                   "<a@x> HBcc: evil@x, <b @y>", "Virus Revil@x found"));
}

// A notice that cannot be made leaves no file and says why, with the path;
// one to the null sender is none to make.
TEST_F(NotificationTest, FailuresLeaveNothingAndSayWhy)
{
    struct Case {
        const char* label;
        std::string config;  // extra lines, later keys replace earlier ones
        std::string tmpl;    // content of tmpl-3
        Values values;
        std::string recipient;
        std::string failure;
    };
    std::string blowUp;
    // The template is 1000 times 11 characters, 11,000 bytes, and loads without trouble. With a
    // value of 5000 bytes it would render to 5,000,000, so the limit is met during expansion and
    // the message differs from that of an oversized file.
    for (int i = 0; i < 1000; ++i) blowUp += "%FILE_NAME%";
    const std::string notice = "Can't queue the blocked-file notice to the administrator: ";
    // The operator / binds tighter than +, so each path is joined before it becomes part of the
    // line. The oversized template is just one byte above kMaxNotificationBody.
    const std::vector<Case> cases = {
        {"missing queue directory", "notification_queue = " + tmp / "missing" + "\n", "t", {}, "<a@x>",
         notice + "queue " + (tmp / "missing") + " is missing."},
        {"queue not set", "notification_queue =\n", "t", {}, "<a@x>",
         notice + "[notification] notification_queue is not set."},
        {"queue is a file", "notification_queue = " + tmp / "tmpl-0" + "\n", "t", {}, "<a@x>",
         notice + "queue " + (tmp / "tmpl-0") + " is not a directory."},
        {"missing template key", std::string(kNotificationKeys[3].body) + " =\n", "t", {}, "<a@x>",
         notice + "its template key is not set."},
        {"missing template file", std::string(kNotificationKeys[3].body) + " = " + tmp / "none" + "\n", "t", {},
         "<a@x>", notice + "template " + (tmp / "none") + " is missing."},
        {"template is a directory", std::string(kNotificationKeys[3].body) + " = " + tmp.path() + "\n", "t", {},
         "<a@x>", notice + "template " + tmp.path() + " is not a regular file."},
        {"template too large", "", std::string(kMaxNotificationBody + 1, 't'), {}, "<a@x>",
         notice + "template " + (tmp / "tmpl-3") + " is too large."},
        {"expansion past the body limit", "", blowUp, {{kVarFileName, std::string(5000, 'x')}}, "<a@x>",
         notice + "template " + (tmp / "tmpl-3") + " renders too large a body."},
        {"no administrator address", "", "t", {}, "", notice + "no recipient ([admin] email_address is empty)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // This must come before the template is written, because configure puts the default text
        // back into tmpl-3.
        configure(c.config);
        ASSERT_TRUE(writeFile(tmp / "tmpl-3", c.tmpl));
        std::string failure;
        {
            // send is called directly because that is how the reason comes back. The block ends
            // before the checks below, so they also cover anything the destructor might leave
            // behind.
            QorNotification n(QorNotification::kBlockedAdmin);
            n.setSender("<z@x>");
            n.setRecipient(c.recipient);
            for (const auto& v : c.values) n.setVariable(v.first, v.second);
            EXPECT_EQ(n.send(failure), -1);
            // The second call makes no new attempt and leaves the text of the first in place, as
            // the comparison below needs.
            EXPECT_EQ(n.send(failure), 0);  // once only
        }
        EXPECT_EQ(failure, c.failure);
        EXPECT_EQ(listDir(queue), std::vector<std::string>{});
        // One queue directory, one ini file and seven templates make 9. A missing queue directory
        // that got created on the way would make it 10.
        EXPECT_EQ(listDir(tmp.path()).size(), 9u);  // queue, ini and the templates only
    }
    // To the null sender there is nothing to send.
    QorNotification none(QorNotification::kVirusSender);
    none.setSender("<z@x>");
    none.setRecipient("<>");
    std::string failure;
    // Null sender and missing address are told apart: "<>" returns 0 with no text, while the empty
    // administrator address above returns -1 with a reason.
    EXPECT_EQ(none.send(failure), 0);
    EXPECT_EQ(failure, "");
    EXPECT_EQ(listDir(queue), std::vector<std::string>{});
}

// Each notice has a Message-ID of its own.
TEST_F(NotificationTest, MessageIdsDiffer)
{
    // Both notices are made back to back in one process, so the time and the process id alone
    // might not tell them apart. queueOne is no use here, because it replaces the id with "<id>".
    for (int i = 0; i < 2; ++i) {
        QorNotification n(QorNotification::kVirusAdmin);
        n.setSender("zepa@example.org");
        n.setRecipient("<a@x>");
    }
    std::set<std::string> ids;
    for (const std::string& name : listDir(queue)) {
        if (name.compare(0, 2, "qf") != 0) continue;
        const std::string control = readFile(queue + "/" + name);
        const size_t at = control.find("HMessage-ID: ");
        ASSERT_NE(at, std::string::npos);
        // Takes the header up to its CR. The set drops duplicates, so a size of 2 proves that both
        // control files were there and that their ids differ.
        ids.insert(control.substr(at, control.find('\r', at) - at));
    }
    EXPECT_EQ(ids.size(), 2u);
}

// Out of descriptors or of file size at every step: a whole pair or nothing.
TEST_F(NotificationTest, ResourceLimitsLeaveWholePairOrNothing)
{
    ZEPA_SKIP_UNDER_SANITIZERS();
    // The body has no placeholders, so the data file must match it byte for byte. Its 6000 bytes
    // fit the last file-size limit exactly and miss the one before by a single byte.
    std::string body(6000, 'b');
    ASSERT_TRUE(writeFile(tmp / "tmpl-0", body));
    struct Case {
        std::string label;
        int resource;
        rlim_t limit;  // descriptors: above the lowest free one
    };
    std::vector<Case> cases;
    // The limit is one above the highest descriptor allowed. Set to the lowest free number plus
    // extra, it leaves room for at most extra new descriptors: none at 0, up to four at 4.
    for (rlim_t extra = 0; extra <= 4; ++extra) {
        cases.push_back({"descriptors +" + std::to_string(extra), RLIMIT_NOFILE, extra});
    }
    for (rlim_t size : {0, 100, 4096, 5999, 6000}) {
        cases.push_back({"file size " + std::to_string(size), RLIMIT_FSIZE, size});
    }
    int queued = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The limits are set in a child process, so they end with it and the parent can still list
        // and read the queue.
        int status = zepatest::runInChild([&] {
            rlim_t limit = c.limit;
            if (c.resource == RLIMIT_NOFILE) limit += static_cast<rlim_t>(zepatest::lowestFreeFd());
            if (!zepatest::setSoftLimit(c.resource, limit)) return 99;
            {
                QorNotification n(QorNotification::kVirusAdmin);
                n.setSender("<z@x>");
                n.setRecipient("<a@x>");
            }
            // The child returns 0 whether or not it queued a pair; the parent finds that out from
            // the directory. Only a limit that could not be set gives 99, which stops the test
            // below.
            return 0;
        });
        ASSERT_EQ(status, 0);
        std::vector<std::string> names = listDir(queue);
        if (names.empty()) continue;
        ++queued;
        ASSERT_EQ(names.size(), 2u);
        EXPECT_EQ(readFile(queue + "/" + names[0]), body);
        EXPECT_EQ(normalised(readFile(queue + "/" + names[1])),
                  controlFile("<z@x>", {"<a@x>"}, "<a@x>", "Subject of kind 0"));
        for (const std::string& name : names) unlink((queue + "/" + name).c_str());
    }
    // Both outcomes have to occur. If all cases queued, the limits never took hold; if none did,
    // the check for whole pairs never ran.
    EXPECT_GT(queued, 0);
    EXPECT_LT(queued, static_cast<int>(cases.size()));
}

TEST(BracketAddress, Cases)
{
    struct Case {
        const char* label;
        std::string input;
        std::string want;
    };
    // Strings shorter than two characters stay as they are. The opening bracket decides the rest:
    // an address that has only the closing one gets a full pair and ends in ">>".
    const std::vector<Case> cases = {
        {"empty", "", ""},
        {"one character", "a", "a"},
        {"two characters", "ab", "<ab>"},
        {"plain address", "a@example.com", "<a@example.com>"},
        {"already bracketed", "<a@example.com>", "<a@example.com>"},
        {"only the closing bracket", "a@example.com>", "<a@example.com>>"},
        {"null sender", "<>", "<>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string address = c.input;
        bracketAddress(address);
        EXPECT_EQ(address, c.want);
    }
}

// RFC 5322 dates in the zone's local time, English names whatever the locale.
TEST(MailDate, LocalTimeWithItsOffset)
{
    struct Case {
        const char* zone;
        time_t when;
        const char* want;
    };
    // In these POSIX zone strings the sign is reversed, so "IST-5:30" lies east of UTC and gives
    // +0530. The EST5EDT string carries its own daylight-saving rules: 1700000000 is 22:13:20 UTC
    // in November and becomes 17:13:20 -0500, while 1690000000 is 04:26:40 UTC in July and becomes
    // 00:26:40 -0400.
    const Case cases[] = {
        {"UTC0", 0, "Thu, 01 Jan 1970 00:00:00 +0000"},
        {"EST5EDT,M3.2.0,M11.1.0", 1700000000, "Tue, 14 Nov 2023 17:13:20 -0500"},
        {"EST5EDT,M3.2.0,M11.1.0", 1690000000, "Sat, 22 Jul 2023 00:26:40 -0400"},
        {"IST-5:30", 0, "Thu, 01 Jan 1970 05:30:00 +0530"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.zone);
        // The guard lives for one pass of the loop, so each case sees its own zone.
        zepatest::ZoneGuard zone(c.zone);
        EXPECT_EQ(mailDate(c.when), c.want);
    }
}

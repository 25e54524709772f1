// Notifications: the pair each kind queues, placeholder passes, recipients,
// values that try to add control lines, and the silent failure paths.
#include <sys/stat.h>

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
    void SetUp() override
    {
        queue = tmp / "queue";
        ASSERT_EQ(mkdir(queue.c_str(), 0700), 0);
        configure("");
    }

    void configure(const std::string& extra)
    {
        std::string ini = "[notification]\nnotification_queue = " + queue + "\n";
        for (int kind = 0; kind < zepatest::kNotificationKinds; ++kind) {
            std::string k = std::to_string(kind);
            ini += std::string(kNotificationKeys[kind].subject) + " = Subject of kind " + k + "\n";
            ini += std::string(kNotificationKeys[kind].body) + " = " + (tmp / ("tmpl-" + k)) + "\n";
            ASSERT_TRUE(writeFile(tmp / ("tmpl-" + k), "Body of kind " + k + " for %SENDER%\n"));
        }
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
            QorNotification n(kind);
            EXPECT_TRUE(n.isValid());
            n.setSender(sender);
            n.setRecipient(recipient);
            for (const auto& v : values) n.setVariable(v.first, v.second);
        }
        control.clear();
        data.clear();
        std::vector<std::string> names = listDir(queue);
        if (names.empty()) return;
        ASSERT_EQ(names.size(), 2u) << names[0];
        const std::string& df = names[0];
        const std::string& qf = names[1];
        ASSERT_EQ(df.compare(0, 12, "dfZEPA-NOTI-"), 0) << df;
        ASSERT_EQ(qf, "qf" + df.substr(2));
        ASSERT_EQ(df.size(), 18u);
        control = readFile(queue + "/" + qf);
        data = readFile(queue + "/" + df);
        for (const std::string& name : names) unlink((queue + "/" + name).c_str());
    }

    zepatest::TempDir tmp;
    std::string queue;
};

std::string controlFile(const std::string& sender, const std::vector<std::string>& rcpts,
                        const std::string& to, const std::string& subject)
{
    std::string out = "S" + sender + "\r\n";
    for (const std::string& r : rcpts) out += "R" + r + "\r\n";
    out += "HFrom: \"Halvane AntiVirus for Sendmail\"" + sender + "\r\n";
    out += "HTo: " + to + "\r\n";
    out += "HSubject: " + subject + "\r\n.\r\n";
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
            EXPECT_EQ(control, "");
            continue;
        }
        std::string k = std::to_string(c.kind);
        EXPECT_EQ(control, controlFile("<zepa@example.org>", {"<admin@example.com>"},
                                       "<admin@example.com>", "Subject of kind " + k));
        EXPECT_EQ(data, "Body of kind " + k + " for <s@example.net>\n");
    }
}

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
    for (int id = 0; id < kNotificationVariableCount; ++id) {
        all += std::string(notificationVariables[id]) + "|";
        allValues.emplace_back(id, "v" + std::to_string(id));
        allWant += "v" + std::to_string(id) + "|";
    }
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
        ASSERT_TRUE(writeFile(tmp / "tmpl-0", c.tmpl));
        std::string control, data;
        queueOne(QorNotification::kVirusAdmin, "<z@x>", "<a@x>", c.values, control, data);
        EXPECT_EQ(data, c.want);
        EXPECT_EQ(control, controlFile("<z@x>", {"<a@x>"}, "<a@x>", "Subject of kind 0"));
    }
}

// One "R" line per address of the recipient string; no pair without one.
TEST_F(NotificationTest, Recipients)
{
    struct Case {
        const char* label;
        std::string recipient;
        std::vector<std::string> rcpts;
    };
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
        for (const std::string& r : c.rcpts) to += (to.empty() ? "" : ", ") + r;
        EXPECT_EQ(control, controlFile("<z@x>", c.rcpts, to, "Subject of kind 5"));
    }
}

// Sender, recipients and subject reach the control file on one line each.
TEST_F(NotificationTest, ValuesCannotAddControlLines)
{
    configure(std::string(kNotificationKeys[1].subject) + " = Virus\rRevil@x\x01" "found\n");
    std::string control, data;
    std::string recipient = std::string("<a@x>\nHBcc: evil@x;<b") + '\0' + "@y>";
    queueOne(QorNotification::kVirusSender, "<z@x>\r\nRevil@x", recipient, {}, control, data);
    EXPECT_EQ(control, controlFile("<z@x>  Revil@x", {"<a@x> HBcc: evil@x", "<b @y>"},
                                   "<a@x> HBcc: evil@x, <b @y>", "Virus Revil@x found"));
}

// Every failure drops the mail without leaving a file.
TEST_F(NotificationTest, SilentFailures)
{
    struct Case {
        const char* label;
        std::string config;  // extra lines, later keys replace earlier ones
        std::string tmpl;    // content of tmpl-3
        Values values;
    };
    std::string blowUp;
    for (int i = 0; i < 1000; ++i) blowUp += "%FILE_NAME%";
    const std::vector<Case> cases = {
        {"missing queue directory", "notification_queue = " + tmp / "missing" + "\n", "t", {}},
        {"missing template key", std::string(kNotificationKeys[3].body) + " =\n", "t", {}},
        {"missing template file",
         std::string(kNotificationKeys[3].body) + " = " + tmp / "none" + "\n", "t", {}},
        {"template is a directory",
         std::string(kNotificationKeys[3].body) + " = " + tmp.path() + "\n", "t", {}},
        {"template too large", "", std::string(kMaxNotificationBody + 1, 't'), {}},
        {"expansion past the body limit", "", blowUp,
         {{kVarFileName, std::string(5000, 'x')}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        configure(c.config);
        ASSERT_TRUE(writeFile(tmp / "tmpl-3", c.tmpl));
        std::string control, data;
        queueOne(QorNotification::kBlockedAdmin, "<z@x>", "<a@x>", c.values, control, data);
        EXPECT_EQ(control, "");
        EXPECT_EQ(listDir(tmp.path()).size(), 9u);  // queue, ini and the templates only
    }
}

// Out of descriptors or of file size at every step: a whole pair or nothing.
TEST_F(NotificationTest, ResourceLimitsLeaveWholePairOrNothing)
{
    std::string body(6000, 'b');
    ASSERT_TRUE(writeFile(tmp / "tmpl-0", body));
    struct Case {
        std::string label;
        int resource;
        rlim_t limit;  // descriptors: above the lowest free one
    };
    std::vector<Case> cases;
    for (rlim_t extra = 0; extra <= 4; ++extra) {
        cases.push_back({"descriptors +" + std::to_string(extra), RLIMIT_NOFILE, extra});
    }
    for (rlim_t size : {0, 100, 4096, 5999, 6000}) {
        cases.push_back({"file size " + std::to_string(size), RLIMIT_FSIZE, size});
    }
    int queued = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        int status = zepatest::runInChild([&] {
            rlim_t limit = c.limit;
            if (c.resource == RLIMIT_NOFILE) limit += static_cast<rlim_t>(zepatest::lowestFreeFd());
            if (!zepatest::setSoftLimit(c.resource, limit)) return 99;
            {
                QorNotification n(QorNotification::kVirusAdmin);
                n.setSender("<z@x>");
                n.setRecipient("<a@x>");
            }
            return 0;
        });
        ASSERT_EQ(status, 0);
        std::vector<std::string> names = listDir(queue);
        if (names.empty()) continue;
        ++queued;
        ASSERT_EQ(names.size(), 2u);
        EXPECT_EQ(readFile(queue + "/" + names[0]), body);
        EXPECT_EQ(readFile(queue + "/" + names[1]),
                  controlFile("<z@x>", {"<a@x>"}, "<a@x>", "Subject of kind 0"));
        for (const std::string& name : names) unlink((queue + "/" + name).c_str());
    }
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

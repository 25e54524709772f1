// zepad behind a real Sendmail 8.17 in private UTS and network namespaces:
// each site is one Sendmail on loopback (its .cf generated from the
// sendmail-cf macros with the milter at F=T, delivery deferred, so every
// accepted message stays in its queue) in front of one zepad. Messages go in
// over SMTP from Python's smtplib; what Sendmail queued is read back from
// its qf and df files and by Python's email module.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>

#include "MilterTestUtil.h"
#include "PipelineTestUtil.h"
#include "SendmailTestUtil.h"

using miltertest::Mail;
using miltertest::mailOf;
using miltertest::ScanningDaemon;
using miltertest::Settings;
using zelqatest::kAlpha;
using zepatest::listDir;
using zepatest::readFile;
using zepatest::writeFile;

namespace {

constexpr int kFirstPort = 2525;

constexpr const char kClient[] = R"PY(
import os, smtplib, socket, sys, threading, time
jobs = []
for line in open(sys.argv[1], encoding='utf-8'):
    name, port, group, sender, rcpts, path = line.rstrip('\n').split('\t')
    jobs.append((name, int(port), group, sender, [r for r in rcpts.split(',') if r], path))
deadline = time.time() + 30
for port in sorted({j[1] for j in jobs}):
    while True:
        try:
            socket.create_connection(('127.0.0.1', port), 1).close()
            break
        except OSError:
            if time.time() > deadline:
                sys.exit('no Sendmail on port %d' % port)
            time.sleep(0.02)
def text(t):
    return t.decode('utf-8', 'replace') if isinstance(t, bytes) else str(t)
def send(job):
    name, port, _, sender, rcpts, path = job
    try:
        with smtplib.SMTP('127.0.0.1', port, timeout=120) as s:
            s.sendmail(sender, rcpts, open(path, 'rb').read())
        return '250 accepted'
    except smtplib.SMTPRecipientsRefused as e:
        code, why = next(iter(e.recipients.values()))
        return '%d %s' % (code, text(why))
    except smtplib.SMTPResponseException as e:
        return '%d %s' % (e.smtp_code, text(e.smtp_error))
    except (OSError, smtplib.SMTPException) as e:
        return '0 %s' % e
results = {}
def run(group):
    # Groups named "after<phase>..." wait for the test's go-ahead: the file
    # gate<phase> (the group "after": the gate file itself).
    name = group[0][2]
    if name.startswith('after'):
        gate = sys.argv[3] + name[5:].split('-')[0]
        end = time.time() + 60
        while not os.path.exists(gate) and time.time() < end:
            time.sleep(0.01)
    for job in group:
        results[job[0]] = send(job).replace('\n', ' ')
groups = {}
for job in jobs:
    groups.setdefault(job[2], []).append(job)
# The group "after" goes once every other group is done.
last = groups.pop('after', None)
threads = [threading.Thread(target=run, args=(g,)) for g in groups.values()]
for t in threads: t.start()
for t in threads: t.join()
if last:
    run(last)
with open(sys.argv[2], 'w') as out:
    for job in jobs:
        out.write(job[0] + '\t' + results.get(job[0], '0 not sent') + '\n')
)PY";

// The .mc of one site: loopback port, milter socket, private files. The
// load average is the machine's, raised by whatever else runs: Sendmail
// would refuse connections from 12 per processor on, so no threshold of it
// applies here (as in the end-to-end benchmark), and no ident query waits.
std::string mcText(const std::string& dir, int port, const std::string& socket)
{
    return "divert(-1)\ndivert(0)dnl\n"
           "include(`/usr/share/sendmail/cf/m4/cf.m4')dnl\n"
           "VERSIONID(`zepa test')dnl\n"
           "OSTYPE(`linux')dnl\n"
           "define(`QUEUE_DIR', `" + dir + "/queue')dnl\n"
           "define(`confPID_FILE', `" + dir + "/sendmail.pid')dnl\n"
           "define(`STATUS_FILE', `" + dir + "/statistics')dnl\n"
           "define(`HELP_FILE', `" + dir + "/helpfile')dnl\n"
           "define(`ALIAS_FILE', `')dnl\n"
           "define(`confSERVICE_SWITCH_FILE', `" + dir + "/service.switch')dnl\n"
           "define(`confHOSTS_FILE', `" + dir + "/hosts')dnl\n"
           "define(`confDELIVERY_MODE', `deferred')dnl\n"
           "define(`confDONT_PROBE_INTERFACES', `True')dnl\n"
           "define(`confDONT_BLAME_SENDMAIL', `TrustStickyBit')dnl\n"
           "define(`confREFUSE_LA', `1000')dnl\n"
           "define(`confQUEUE_LA', `1000')dnl\n"
           "define(`confDELAY_LA', `0')dnl\n"
           "define(`confTO_IDENT', `0')dnl\n"
           "FEATURE(`no_default_msa')dnl\n"
           "FEATURE(`promiscuous_relay')dnl\n"
           "FEATURE(`accept_unresolvable_domains')dnl\n"
           "FEATURE(`nocanonify')dnl\n"
           "DAEMON_OPTIONS(`Family=inet, Name=MTA, Port=" + std::to_string(port) + ", Addr=127.0.0.1')dnl\n"
           "INPUT_MAIL_FILTER(`ZEPA', `S=unix:" + socket + ", F=T, T=S:30s;R:2m;E:5m')dnl\n"
           "MAILER(`local')dnl\nMAILER(`smtp')dnl\n";
}

// One message as Sendmail queued it: unconditional header lines (with their
// continuation lines) and the df file.
struct Queued {
    std::string id;
    std::string headers;
    std::string body;
    std::string text() const { return headers + "\n" + body; }
    bool hasHeader(const std::string& line) const { return headers.find(line + "\n") != std::string::npos; }
};

std::vector<Queued> queuedIn(const std::string& queue)
{
    std::vector<Queued> out;
    for (const std::string& name : listDir(queue)) {
        if (name.compare(0, 2, "qf") != 0) continue;
        Queued q;
        q.id = name.substr(2);
        bool inHeader = false;
        for (const std::string& line : zepatest::lines(readFile(queue + "/" + name))) {
            if (line.compare(0, 3, "H??") == 0) {
                q.headers += line.substr(3) + "\n";
                inHeader = true;
            } else if (inHeader && !line.empty() && (line[0] == '\t' || line[0] == ' ')) {
                q.headers += line + "\n";
            } else {
                inHeader = false;
            }
        }
        q.body = readFile(queue + "/df" + q.id);
        out.push_back(q);
    }
    return out;
}

std::string lf(const std::string& crlfText)
{
    std::string out;
    for (size_t i = 0; i < crlfText.size(); ++i) {
        if (crlfText[i] == '\r' && i + 1 < crlfText.size() && crlfText[i + 1] == '\n') continue;
        out += crlfText[i];
    }
    return out;
}

std::string messageIdOf(const Mail& m)
{
    for (const auto& h : m.headers) {
        if (h.first == "Message-Id") return h.second;
    }
    return "";
}

// The sites of one run, each a Sendmail in front of its own zepad, and the
// messages sent to them; run() sends everything over SMTP inside private
// namespaces and lists each Sendmail queue afterwards.
class SendmailRun {
public:
    struct Job {
        std::string name;
        size_t site;
        Mail mail;
        std::string group;  // jobs of one group go one after another, groups at once
    };

    // False (the test is skipped) where Sendmail or private namespaces are missing.
    static bool available()
    {
        return !zepatest::findSendmail().empty() &&
               std::system("unshare --uts --net true >/dev/null 2>&1") == 0;
    }

    size_t addSite(std::unique_ptr<ScanningDaemon> daemon)
    {
        const size_t i = daemons.size();
        const std::string site = dir / ("site" + std::to_string(i));
        mkdir(site.c_str(), 0700);
        mkdir((site + "/queue").c_str(), 0700);
        EXPECT_TRUE(writeFile(site + "/service.switch", "hosts files\naliases files\n"));
        EXPECT_TRUE(writeFile(site + "/hosts", "127.0.0.1 zepa-test.example.org localhost\n"));
        EXPECT_TRUE(writeFile(site + "/sendmail.mc", mcText(site, kFirstPort + static_cast<int>(i),
                                                             daemon->env.socketPath())));
        EXPECT_EQ(std::system(("m4 '" + site + "/sendmail.mc' > '" + site + "/sendmail.cf' 2>/dev/null").c_str()),
                  0);
        daemons.push_back(std::move(daemon));
        return i;
    }

    void add(const std::string& name, size_t site, const Mail& mail, const std::string& group = "")
    {
        jobs.push_back({name, site, mail, group.empty() ? name : group});
    }

    // Starts the run in the background; finish() waits for it.
    void start()
    {
        for (auto& d : daemons) ASSERT_TRUE(d->ready()) << readFile(d->env.out());
        std::string jobList;
        for (const Job& j : jobs) {
            const std::string data = dir / (j.name + ".eml");
            ASSERT_TRUE(writeFile(data, j.mail.text()));
            std::string rcpts;
            for (const std::string& r : j.mail.rcpts) rcpts += (rcpts.empty() ? "" : ",") + r;
            jobList += j.name + "\t" + std::to_string(kFirstPort + static_cast<int>(j.site)) + "\t" + j.group +
                       "\t" + j.mail.from + "\t" + rcpts + "\t" + data + "\n";
        }
        ASSERT_TRUE(writeFile(dir / "jobs.txt", jobList));
        ASSERT_TRUE(writeFile(dir / "client.py", kClient));
        std::string script = "hostname zepa-test.example.org || exit 97\nip link set lo up || exit 98\npids=\n";
        for (size_t i = 0; i < daemons.size(); ++i) {
            const std::string site = siteDir(i);
            script += "/usr/sbin/sendmail -bD -C '" + site + "/sendmail.cf' >'" + site + "/sendmail.out' 2>&1 &\n"
                      "pids=\"$pids $!\"\n";
        }
        script += "python3 '" + (dir / "client.py") + "' '" + (dir / "jobs.txt") + "' '" + (dir / "results.txt") +
                  "' '" + gate() + "'\nstatus=$?\nkill $pids\nwait\n" + afterClient;
        for (size_t i = 0; i < daemons.size(); ++i) {
            script += "/usr/sbin/sendmail -bp -C '" + siteDir(i) + "/sendmail.cf' >'" + siteDir(i) +
                      "/list.out' 2>&1\n";
        }
        script += "exit $status\n";
        ASSERT_TRUE(writeFile(dir / "run.sh", script));
        runner = zepadtest::spawn("/usr/bin/timeout",
                                  {"timeout", "300", "unshare", "--uts", "--net", "sh", dir / "run.sh"},
                                  dir / "run.out");
    }

    bool finish()
    {
        const int status = zepadtest::reap(runner, 310);
        EXPECT_EQ(status, 0) << readFile(dir / "run.out");
        for (const std::string& line : zepatest::lines(readFile(dir / "results.txt"))) {
            const size_t tab = line.find('\t');
            if (tab != std::string::npos) results[line.substr(0, tab)] = line.substr(tab + 1);
        }
        return status == 0;
    }

    void run()
    {
        start();
        ASSERT_TRUE(finish());
    }

    // Jobs of groups named "after<phase>..." are sent once this file exists.
    std::string gate(const std::string& phase = "") const { return dir / ("gate" + phase); }
    std::string siteDir(size_t site) const { return dir / ("site" + std::to_string(site)); }
    std::vector<Queued> queued(size_t site) const { return queuedIn(siteDir(site) + "/queue"); }
    std::string listing(size_t site) const { return readFile(siteDir(site) + "/list.out"); }
    // The first digit of the final reply, 0 without one.
    int replyClass(const std::string& name) const
    {
        auto it = results.find(name);
        return it == results.end() || it->second.empty() ? 0 : it->second[0] - '0';
    }

    zepatest::TempDir dir;
    std::vector<std::unique_ptr<ScanningDaemon>> daemons;
    std::vector<Job> jobs;
    std::string afterClient;  // shell lines run once the client is done, before the queues are listed
    std::map<std::string, std::string> results;
    pid_t runner = 0;
};

// Settings for a site's zepad that waits for Sendmail's next command as long
// as Sendmail waits for its reply (R:2m): between two commands of a message
// lies the client's DATA and Sendmail's writing of it, a few seconds on a
// machine busy with other work, which the tests' usual 5 s would turn into
// a 4xx.
Settings patient(Settings settings)
{
    settings["milter"]["milter_timeout"] = "120";
    return settings;
}

const Queued* findQueued(const std::vector<Queued>& queue, const Mail& m)
{
    for (const Queued& q : queue) {
        if (q.hasHeader("Message-Id: " + messageIdOf(m))) return &q;
    }
    return nullptr;
}

// At least size bytes of 76-character lines of c, each ended by CR LF.
std::string lines(size_t size, char c)
{
    std::string body;
    while (body.size() < size) body += std::string(76, c) + "\r\n";
    return body;
}

Mail withId(Mail m, const std::string& id)
{
    for (auto& h : m.headers) {
        if (h.first == "Message-Id") h.second = "<" + id + "@example.org>";
    }
    return m;
}

Mail zipMail(const std::string& id)
{
    // Stored, not deflated: a signature left anywhere shows in the bytes.
    const std::string zip = zelqatest::makeZip({{"report.txt", daemontest::infected(kAlpha), ZIP_CM_STORE}});
    return withId(mailOf(pipetest::message(
                      pipetest::multipart({pipetest::textPart("See the report.\n"),
                                           pipetest::attachment("report.zip", zip, kEncodingBase64,
                                                                "application/zip")}))),
                  id);
}

bool anywhere(const pipetest::PyMessage& py, const std::string& bytes)
{
    for (const pipetest::PyPart& p : py.parts) {
        if (p.payload.find(bytes) != std::string::npos) return true;
    }
    return false;
}

// After a run with faults: every message accepted is queued whole, every
// other one got a 4xx, and the group "after" all went through.
void checkFaultRun(SendmailRun& run, size_t site, const std::vector<Mail>& mails, int& accepted, int& deferred)
{
    const std::vector<Queued> queue = run.queued(site);
    for (size_t i = 0; i < run.jobs.size(); ++i) {
        const std::string& name = run.jobs[i].name;
        SCOPED_TRACE(name + " " + run.results[name]);
        const int reply = run.replyClass(name);
        if (run.jobs[i].group == "after") {
            EXPECT_EQ(reply, 2);
        } else {
            EXPECT_TRUE(reply == 2 || reply == 4);
        }
        const Queued* q = findQueued(queue, mails[i]);
        EXPECT_EQ(q != nullptr, reply == 2);
        if (q) {
            EXPECT_EQ(q->body, lf(mails[i].body));
        }
        accepted += reply == 2;
        deferred += reply == 4;
    }
    EXPECT_EQ(queue.size(), static_cast<size_t>(accepted));
}

// How README says to release a quarantined message: rebuilt from its pair
// and handed to Sendmail as the MTA with no milter, for the pair in $q.
const char kReleaseRecipe[] = R"SH(
(sed -n 's/^H//p' "$q"; printf '\r\n'; cat "df${q#qf}") |
  sendmail -Am -OInputMailFilters= -i -f "$(sed -n 's/^S//p' "$q")" -- $(sed -n 's/^R//p' "$q" | tr -d ,)
)SH";

std::vector<std::string> linesOfLogs(const std::string& dir, const std::string& prefix)
{
    std::vector<std::string> out;
    for (const std::string& name : listDir(dir)) {
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        for (const std::string& line : zepatest::lines(readFile(dir + "/" + name))) out.push_back(line);
    }
    return out;
}

}  // namespace

TEST(SendmailMilter, MessagesReachTheQueueAsConfigured)
{
    if (!SendmailRun::available()) GTEST_SKIP() << "Sendmail or private namespaces missing";
    zepatest::TempDir files;
    ASSERT_TRUE(writeFile(files / "admin.txt", "%VIRUS_NAME% in %FILE_NAME%\n"));
    SendmailRun run;
    const size_t cleaning = run.addSite(std::make_unique<ScanningDaemon>(
        patient({{"notification",
                  {{"email_virus_detected_admin", "1"},
                   {"email_virus_detected_admin_subject", "Virus found"},
                   {"email_virus_detected_admin_msg", files / "admin.txt"}}},
                 {"admin", {{"email_address", "postmaster@example.org"}}}})));
    const size_t deleting =
        run.addSite(std::make_unique<ScanningDaemon>(patient({{"virus_filter", {{"general_first_action", "1"}}}})));
    const size_t quarantining =
        run.addSite(std::make_unique<ScanningDaemon>(patient({{"virus_filter", {{"general_first_action", "2"}}}})));
    const size_t rejecting = run.addSite(std::make_unique<ScanningDaemon>(
        patient({{"type_filter", {{"general_first_action", "0"}}}, {"message", {{"general_action", "0"}}}})));
    const size_t fullDisk = run.addSite(std::make_unique<ScanningDaemon>(
        patient({{"admin", {{"mem_file_threshold", "0"}}}}), ScanningDaemon::kSmallTmpfs, 64 * 1024));

    const Mail clean = withId(mailOf(pipetest::message(pipetest::textPart("Hello,\nnothing attached.\n"))), "clean");
    Mail malformed = withId(clean, "malformed");
    malformed.headers.emplace_back("Subject", "a second subject");
    const std::string exe = std::string("MZ\x90\0\3\0\0\0", 8) + std::string(64, '\x01');
    const Mail blocked = withId(
        mailOf(pipetest::message(pipetest::multipart(
            {pipetest::textPart("Run this.\n"), pipetest::attachment("tool.exe", exe)}))),
        "blocked");
    Mail large = withId(clean, "large");
    large.body = lines(200000, 'x');

    struct Case {
        const char* name;
        size_t site;
        Mail mail;
        int replyClass;
        // Checks the queued copy; null: the message must not be queued.
        std::function<void(const Queued&)> queued;
        // Cases of one group are sent one after another, in this order;
        // every other case at the same time as the rest.
        const char* group = "";
    };
    const auto python = [](const Queued& q) { return pipetest::readWithPython(q.text()); };
    // The infected attachment taken out, the text kept.
    const auto attachmentGone = [&](const Queued& q) {
        const pipetest::PyMessage py = python(q);
        EXPECT_FALSE(anywhere(py, kAlpha.bytes));
        EXPECT_EQ(py.parts.at(0).payload.compare(0, 16, "See the report.\n"), 0);
        EXPECT_EQ(py.defects, 0);
    };
    const Case cases[] = {
        {"clean", cleaning, clean, 2,
         [&](const Queued& q) {
             EXPECT_EQ(q.body, lf(clean.body));
             EXPECT_TRUE(q.hasHeader("X-ZEPA-Scanned: yes")) << q.headers;
         }},
        {"zip-cleaned", cleaning, zipMail("zip-cleaned"), 2,
         [&](const Queued& q) {
             const pipetest::PyMessage py = python(q);
             EXPECT_EQ(pipetest::leaves(py),
                       (std::vector<std::string>{"text/plain ", "application/zip report.zip"}));
             EXPECT_FALSE(anywhere(py, kAlpha.bytes));
             EXPECT_EQ(py.parts.at(1).payload.compare(0, 4, "PK\3\4"), 0);
             EXPECT_EQ(py.defects, 0);
         }},
        {"zip-deleted", deleting, zipMail("zip-deleted"), 2, attachmentGone},
        {"zip-quarantined", quarantining, zipMail("zip-quarantined"), 2, attachmentGone},
        // Quarantined and discarded, then released by the README's recipe:
        // queued as it came.
        {"malformed", cleaning, malformed, 2,
         [&](const Queued& q) {
             EXPECT_EQ(q.body, lf(malformed.body));
             EXPECT_TRUE(q.hasHeader("Subject: a second subject")) << q.headers;
         }},
        {"blocked", rejecting, blocked, 5, nullptr},
        // The small working directory is the two messages' shared resource:
        // at the same time, the large one's spool could fill it under the
        // small one. One after the other, the small one also shows that the
        // large one's spool was freed.
        {"large-on-full-disk", fullDisk, large, 4, nullptr, "full-disk"},
        {"small-on-full-disk", fullDisk, withId(clean, "small"), 2,
         [&](const Queued& q) { EXPECT_EQ(q.body, lf(clean.body)); }, "full-disk"},
    };
    for (const Case& c : cases) run.add(c.name, c.site, c.mail, c.group);
    // The quarantined malformed message released by the README's recipe.
    run.afterClient = "sendmail() { /usr/sbin/sendmail -C '" + run.siteDir(cleaning) + "/sendmail.cf' \"$@\"; }\n"
                      "cd '" + run.daemons[cleaning]->env.messageQuarantine() + "' || exit 96\n"
                      "for q in qf*; do " + kReleaseRecipe + "done\n";
    run.run();

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run.replyClass(c.name), c.replyClass) << run.results[c.name];
        const std::vector<Queued> queue = run.queued(c.site);
        const Queued* q = findQueued(queue, c.mail);
        ASSERT_EQ(q != nullptr, c.queued != nullptr);
        if (!q) continue;
        c.queued(*q);
        EXPECT_NE(run.listing(c.site).find(q->id), std::string::npos) << run.listing(c.site);
    }

    // What the sites kept beside the mail: the malformed message's quarantine
    // pair, the attachment's quarantined copy, the administrator's notice.
    const auto& cleaningEnv = run.daemons[cleaning]->env;
    std::vector<std::string> pair = listDir(cleaningEnv.messageQuarantine());
    ASSERT_EQ(pair.size(), 2u);
    const std::string control = readFile(cleaningEnv.messageQuarantine() + "/" + pair[1]);
    EXPECT_NE(control.find("HSubject: a second subject\r\n"), std::string::npos);
    EXPECT_NE(control.find("\nWThis is a malformed message. Multiple once-only headers.\n"), std::string::npos);

    // The release went past zepad: three envelopes counted, the three sent.
    EXPECT_EQ(readFile(cleaningEnv.counterFile()), "3");

    // Lines about a message carry Sendmail's queue id: the virus record of
    // the cleaned message names the id it was queued under.
    const std::vector<Queued> cleaningQueue = run.queued(cleaning);
    const Queued* cleaned = findQueued(cleaningQueue, zipMail("zip-cleaned"));
    ASSERT_NE(cleaned, nullptr);
    const std::vector<std::string> records = linesOfLogs(cleaningEnv.dir / "log", "virus.");
    EXPECT_NE(std::find(records.begin(), records.end(), "QueueID\t: " + cleaned->id), records.end());
    std::string malformedLine;
    for (const std::string& line : linesOfLogs(cleaningEnv.dir / "log", "general."))
        if (line.find("Malformed message [message construction].") != std::string::npos) malformedLine = line;
    EXPECT_NE(malformedLine.find(" QUEUE_ID="), std::string::npos) << malformedLine;
    EXPECT_EQ(malformedLine.find("QUEUE_ID=NOQUEUE"), std::string::npos) << malformedLine;
    const auto& quarantineEnv = run.daemons[quarantining]->env;
    const std::vector<std::string> copies = listDir(quarantineEnv.attachmentQuarantine());
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_NE(readFile(quarantineEnv.attachmentQuarantine() + "/" + copies[0]).find(kAlpha.bytes),
              std::string::npos);
    const zepatest::SendmailOutput notices = zepatest::runSendmail(files.path(), cleaningEnv.queue(), false);
    ASSERT_TRUE(notices.ran);
    EXPECT_NE(notices.listing.find("postmaster@example.org"), std::string::npos) << notices.listing;
}

// The worker dies while messages are in flight: Sendmail (F=T) refuses
// those with 4xx, the supervising parent starts a new worker, and every
// message accepted is in the queue whole. Messages sent once the new worker
// listens all go through.
TEST(SendmailMilter, KilledWorkerLosesNoAcceptedMessage)
{
    if (!SendmailRun::available()) GTEST_SKIP() << "Sendmail or private namespaces missing";
    SendmailRun run;
    const size_t site = run.addSite(std::make_unique<ScanningDaemon>(Settings{}, ScanningDaemon::kDaemon));
    ScanningDaemon& d = *run.daemons[site];
    ASSERT_GT(d.pid, 0) << readFile(d.env.out());
    const pid_t worker = d.env.worker(d.pid);
    ASSERT_NE(worker, 0);

    constexpr int kSenders = 6, kEach = 6, kAfter = 3;
    std::vector<Mail> mails;
    auto add = [&](const std::string& id, const std::string& group, char fill) {
        Mail m = withId(mailOf(pipetest::message(pipetest::textPart("text\n"))), id);
        m.body = lines(300000, fill);
        run.add(id, site, m, group);
        mails.push_back(m);
    };
    for (int s = 0; s < kSenders; ++s) {
        for (int i = 0; i < kEach; ++i)
            add("m" + std::to_string(s) + "-" + std::to_string(i), "sender" + std::to_string(s),
                static_cast<char>('a' + i));
    }
    for (int i = 0; i < kAfter; ++i) add("after" + std::to_string(i), "after", 'z');
    run.start();
    // Kill half-way, while every sender has a message under way.
    ASSERT_TRUE(zepadtest::waitFor(
        [&] { return std::atoi(readFile(d.env.counterFile()).c_str()) >= kSenders * kEach / 2; }, 60));
    ASSERT_EQ(kill(worker, SIGKILL), 0);
    ASSERT_NE(d.env.worker(d.pid, worker), 0);
    ASSERT_TRUE(d.env.listening());
    ASSERT_TRUE(writeFile(run.gate(), ""));
    ASSERT_TRUE(run.finish());

    int accepted = 0, deferred = 0;
    checkFaultRun(run, site, mails, accepted, deferred);
    EXPECT_GE(deferred, 1) << "the kill met no message in flight";
    std::printf("%d accepted, %d deferred\n", accepted, deferred);
}

// Load faults at small scale, eight senders at once in four phases: larger
// messages that fill the small tmpfs under tmp_path, then the worker killed,
// the daemon reloaded and the worker killed again while mail flows. Every
// message accepted is queued whole, every other one got a 4xx, a new worker
// serves after each signal, and nothing is left in tmp_path; once the load
// is over every message goes through again.
TEST(SendmailMilter, LoadFaultsLoseNoAcceptedMessage)
{
    if (!SendmailRun::available()) GTEST_SKIP() << "Sendmail or private namespaces missing";
    SendmailRun run;
    const size_t site = run.addSite(
        std::make_unique<ScanningDaemon>(Settings{}, ScanningDaemon::kDaemonSmallTmpfs, 320 * 1024));
    ScanningDaemon& d = *run.daemons[site];
    ASSERT_GT(d.pid, 0) << readFile(d.env.out());
    pid_t worker = d.env.worker(d.pid);
    ASSERT_NE(worker, 0);

    // Past the 64 KiB memory threshold a message is spooled in tmp_path:
    // a few large ones at once do not fit, and one sender's in the first
    // phase never does, so the tmpfs fills however the senders interleave.
    constexpr size_t kTooLarge = 400000, kLarge = 120000, kSmall = 1000;
    constexpr int kSenders = 8, kEach = 6, kAfter = 4;
    enum Fault { kNone, kKill, kReload };
    const struct {
        const char* phase;  // the gate the phase waits for, "" for none
        Fault fault;
    } phases[] = {{"", kNone}, {"2", kKill}, {"3", kReload}, {"4", kKill}};
    std::vector<Mail> mails;
    auto add = [&](const std::string& id, const std::string& group, size_t size, char fill) {
        Mail m = withId(mailOf(pipetest::message(pipetest::textPart("text\n"))), id);
        m.body = lines(size, fill);
        run.add(id, site, m, group);
        mails.push_back(m);
    };
    for (const auto& p : phases) {
        for (int s = 0; s < kSenders; ++s) {
            const std::string sender = std::string(p.phase[0] ? "after" : "") + p.phase + "-sender" + std::to_string(s);
            for (int i = 0; i < kEach; ++i) {
                add("m" + std::string(p.phase) + "-" + std::to_string(s) + "-" + std::to_string(i), sender,
                    p.fault == kNone ? (s == 0 ? kTooLarge : kLarge) : i % 2 ? kLarge : kSmall,
                    static_cast<char>('a' + i));
            }
        }
    }
    for (int i = 0; i < kAfter; ++i) add("after" + std::to_string(i), "after", i % 2 ? kLarge : kSmall, 'z');
    run.start();

    // Every message counts at its envelope, whatever its fate: the first
    // phase runs to its end, the others get their signal under way.
    const auto processed = [&] { return std::atoi(readFile(d.env.counterFile()).c_str()); };
    for (const auto& p : phases) {
        SCOPED_TRACE(std::string("phase ") + p.phase);
        const int before = processed();
        if (p.phase[0]) {
            ASSERT_TRUE(writeFile(run.gate(p.phase), ""));
        }
        const int wait = p.fault == kNone ? kSenders * kEach : kSenders;
        ASSERT_TRUE(zepadtest::waitFor([&] { return processed() >= before + wait; }, 60));
        if (p.fault == kNone) continue;
        ASSERT_EQ(kill(p.fault == kReload ? d.pid : worker, p.fault == kReload ? SIGHUP : SIGKILL), 0);
        const pid_t next = d.env.worker(d.pid, worker);
        ASSERT_NE(next, 0);
        worker = next;
        ASSERT_TRUE(d.env.listening());
    }
    ASSERT_TRUE(writeFile(run.gate(), ""));
    ASSERT_TRUE(run.finish());

    int accepted = 0, deferred = 0;
    checkFaultRun(run, site, mails, accepted, deferred);
    // The tmpfs filled in the first phase, and was emptied: as the daemon
    // sees it, in its own mount namespace.
    EXPECT_NE(d.env.generalLog().find("<TEMPFAIL>"), std::string::npos);
    const std::string tmp = "/proc/" + std::to_string(d.pid) + "/root" + d.env.dir / "tmp";
    struct stat st;
    ASSERT_EQ(stat(tmp.c_str(), &st), 0) << tmp;
    EXPECT_TRUE(zepadtest::waitFor([&] { return listDir(tmp).empty(); }, 10)) << listDir(tmp).size();
    std::printf("%d accepted, %d deferred\n", accepted, deferred);
}

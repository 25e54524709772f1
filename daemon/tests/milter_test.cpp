// zepad answering a real milter client (miltertest): the reply table, the
// malformed-message actions, the recipient and size limits on one
// connection, header and body changes, and aborts in every phase. Each
// configuration runs in a daemon of its own; all of them start at once.
#include <gtest/gtest.h>

#include <memory>

#include "MilterTestUtil.h"
#include "PipelineTestUtil.h"

using miltertest::luaMail;
using miltertest::Mail;
using miltertest::mailOf;
using miltertest::ScanningDaemon;
using miltertest::Settings;
using zelqatest::kAlpha;
using zepatest::listDir;

namespace {

const Mail kClean = mailOf(pipetest::message(pipetest::textPart("Hello, nothing attached.\n"), "clean"));

Mail infectedMail()
{
    return mailOf(pipetest::message(
        pipetest::multipart({pipetest::textPart("See the report.\n"),
                             pipetest::attachment("report.txt", daemontest::infected(kAlpha))}),
        "infected"));
}

// Two Subject fields: malformed from the start.
Mail malformedMail()
{
    Mail m = kClean;
    m.headers.emplace_back("Subject", "second subject");
    return m;
}

// Starts one daemon per settings at once; each is ready or the test fails.
std::vector<std::unique_ptr<ScanningDaemon>> startDaemons(const std::vector<Settings>& settings)
{
    std::vector<std::unique_ptr<ScanningDaemon>> daemons;
    for (const Settings& s : settings) daemons.push_back(std::make_unique<ScanningDaemon>(s));
    for (auto& d : daemons) EXPECT_TRUE(d->ready()) << zepatest::readFile(d->env.out());
    return daemons;
}

// Sends one message on a connection of its own and checks the reply and
// what the end of the message changed.
struct Expect {
    const char* reply;  // SMFIR_ name
    int body;           // 0 kept, 1 replaced, 2 replaced by an empty body
    bool header;        // x_header added (before any reply)
};

std::string oneMessage(const Mail& mail, const Expect& want)
{
    std::string lua = "local conn = open()\nlocal r = send(conn, " + luaMail(mail) + ")\n";
    lua += std::string("expect(\"reply\", r, ") + want.reply + ")\n";
    const char* bodyCheck[] = {"not mt.eom_check(conn, MT_BODYCHANGE)", "mt.eom_check(conn, MT_BODYCHANGE)",
                               "mt.eom_check(conn, MT_BODYCHANGE, \"\")"};
    lua += std::string("check(") + bodyCheck[want.body] + ", \"body change\")\n";
    lua += std::string("check(") + (want.header ? "" : "not ") +
           "mt.eom_check(conn, MT_HDRADD, \"X-ZEPA-Scanned\", \"yes\"), \"x_header\")\n";
    return lua + "mt.disconnect(conn)\n";
}

size_t pairsIn(const std::string& dir)
{
    size_t files = 0;
    for (const std::string& name : listDir(dir)) files += name.compare(0, 2, "qf") == 0 ? 1 : 0;
    return files;
}

// One message to a daemon of its own settings.
struct Row {
    const char* label;
    Settings settings;
    Mail mail;
    Expect want;
    size_t quarantined;              // pairs in the message quarantine
    const char* logLine = nullptr;  // in the general log
    // The message quarantine taken away once the daemon runs (a directory
    // missing at start is refused at start).
    bool quarantineGone = false;
};

void runRows(const std::vector<Row>& rows)
{
    std::vector<Settings> settings;
    for (const Row& r : rows) settings.push_back(r.settings);
    auto daemons = startDaemons(settings);
    for (size_t i = 0; i < daemons.size(); ++i) {
        const Row& r = rows[i];
        SCOPED_TRACE(r.label);
        if (r.quarantineGone) {
            EXPECT_EQ(rmdir(daemons[i]->env.messageQuarantine().c_str()), 0);
        }
        EXPECT_EQ(daemons[i]->run(oneMessage(r.mail, r.want)), "");
        EXPECT_EQ(pairsIn(daemons[i]->env.messageQuarantine()), r.quarantined);
        if (r.logLine) {
            EXPECT_TRUE(daemons[i]->env.logShows(r.logLine)) << daemons[i]->env.generalLog();
        }
    }
}

}  // namespace

TEST(Milter, ReplyTable)
{
    const Settings passHits = {{"virus_filter", {{"general_first_action", "0"}}}};
    auto with = [&](const char* generalAction) {
        Settings s = passHits;
        s["message"]["general_action"] = generalAction;
        return s;
    };
    Mail singlePart = mailOf(pipetest::message(pipetest::attachment("virus.bin", daemontest::infected(kAlpha))));
    runRows({
        {"clean message: unchanged, header added", {}, kClean, {"SMFIR_CONTINUE", 0, true}, 0},
        {"virus cleaned: new body whatever general_action says", {{"message", {{"general_action", "0"}}}},
         infectedMail(), {"SMFIR_CONTINUE", 1, true}, 0},
        {"deleted single-part root: an empty body replaces the old one",
         {{"virus_filter", {{"general_first_action", "1"}}}}, singlePart, {"SMFIR_CONTINUE", 2, true}, 0},
        {"hit passed, general_action 0", with("0"), infectedMail(), {"SMFIR_REJECT", 0, true}, 0},
        {"hit passed, general_action 1", with("1"), infectedMail(), {"SMFIR_DISCARD", 0, true}, 0},
        {"hit passed, general_action 2", with("2"), infectedMail(), {"SMFIR_DISCARD", 0, true}, 1},
        {"hit passed, general_action 2, quarantine fails", with("2"), infectedMail(),
         {"SMFIR_TEMPFAIL", 0, false}, 0, nullptr, true},
        {"hit passed, general_action 3: body sent though unchanged", with("3"), infectedMail(),
         {"SMFIR_CONTINUE", 1, true}, 0},
        {"hit passed, general_action 7", with("7"), infectedMail(), {"SMFIR_REJECT", 0, true}, 0},
        {"hit passed, general_action missing", with(""), infectedMail(), {"SMFIR_REJECT", 0, true}, 0},
        {"both filters off", {{"milter", {{"virus_filter", "0"}, {"type_filter", "0"}}}}, infectedMail(),
         {"SMFIR_CONTINUE", 0, false}, 0},
    });
}

TEST(Milter, MalformedActions)
{
    auto action = [](const char* value) { return Settings{{"message", {{"malformed_action", value}}}}; };
    Settings tooDeep = action("1");
    tooDeep["message"]["max_layer_limit"] = "2";
    runRows({
        {"0 rejects", action("0"), malformedMail(), {"SMFIR_REJECT", 0, false}, 0, nullptr},
        {"1 discards", action("1"), malformedMail(), {"SMFIR_DISCARD", 0, false}, 0, nullptr},
        {"2 quarantines and discards", action("2"), malformedMail(), {"SMFIR_DISCARD", 0, false}, 1, nullptr},
        {"2 with a failed quarantine waits", action("2"), malformedMail(), {"SMFIR_TEMPFAIL", 0, false}, 0,
         "Quarantine malformed message fail. QUEUE_ID=NOQUEUE <TEMPFAIL>", true},
        {"3 passes unscanned, no header", action("3"), malformedMail(), {"SMFIR_CONTINUE", 0, false}, 0, nullptr},
        {"missing rejects", action(""), malformedMail(), {"SMFIR_REJECT", 0, false}, 0,
         "Malformed message [message construction]. Multiple once-only headers. ACTION=, "
         "MESSAGE_ID=<pipeline-test@example.org>, QUEUE_ID=NOQUEUE"},
        {"unknown value rejects", action("9"), malformedMail(), {"SMFIR_REJECT", 0, false}, 0, nullptr},
        {"nested past the layer limit is the message's fault", tooDeep,
         mailOf(pipetest::message(pipetest::multipart({pipetest::multipart({pipetest::textPart("deep\n")})}))),
         {"SMFIR_DISCARD", 0, false}, 0,
         "Malformed message [message construction]. The MIME layer of this message exceeds the limitation. "
         "ACTION=1, MESSAGE_ID=, QUEUE_ID=NOQUEUE"},
    });
}

// zepad asks the MTA to skip the steps it has no callback for and not to
// wait for the envelope and header answers, which are always CONTINUE. An
// MTA that offers only the version 2 steps gets every answer as before
// (libmilter gives them). The replies and changes are the same either way.
TEST(Milter, NegotiationSkipsOnlyWaitsForAlwaysContinue)
{
    auto daemons = startDaemons({{}});
    const std::string lua =
        "local m = " + luaMail(infectedMail()) + "\n" +
        "for _, o in ipairs({{label='current MTA', steps=nil}, {label='version 2 steps', steps=0x7f}}) do\n"
        "  local conn = mt.connect('unix:' .. SOCKET, 200, 0.05)\n"
        "  check(conn ~= nil, 'connect')\n"
        // miltertest reads the steps from the third argument, not the fourth
        // its manual names; 0x7f holds every action zepad needs as well.
        "  check(mt.negotiate(conn, nil, o.steps, o.steps) == nil, o.label .. ': negotiate')\n"
        "  if o.steps == nil then\n"
        "    for _, opt in ipairs({SMFIP_NR_MAIL, SMFIP_NR_RCPT, SMFIP_NR_HDR, SMFIP_NR_EOH, SMFIP_NOHELO,\n"
        "                          SMFIP_NOUNKNOWN, SMFIP_NODATA}) do\n"
        "      check(mt.test_option(conn, opt), 'option ' .. opt .. ' asked for')\n"
        "    end\n"
        "    for _, opt in ipairs({SMFIP_NOCONNECT, SMFIP_NOMAIL, SMFIP_NORCPT, SMFIP_NOHDRS, SMFIP_NOEOH,\n"
        "                          SMFIP_NOBODY, SMFIP_NR_CONN, SMFIP_NR_BODY}) do\n"
        "      check(not mt.test_option(conn, opt), 'option ' .. opt .. ' not asked for')\n"
        "    end\n"
        "  end\n"
        "  step(conn, 'conninfo', mt.conninfo(conn, 'localhost', '127.0.0.1'))\n"
        "  expect(o.label, send(conn, m), SMFIR_CONTINUE)\n"
        "  check(mt.eom_check(conn, MT_BODYCHANGE), o.label .. ': cleaned')\n"
        "  check(mt.eom_check(conn, MT_HDRADD, 'X-ZEPA-Scanned', 'yes'), o.label .. ': x_header')\n"
        "  mt.disconnect(conn)\n"
        "end\n";
    EXPECT_EQ(daemons[0]->run(lua), "");
}

// Size at the limit and one byte over, the recipient limit, and every
// envelope counted: one connection carries all the messages.
TEST(Milter, LimitsOnOneConnection)
{
    auto daemons = startDaemons({{{"message",
                                   {{"max_size", "1"}, {"max_size_limit", "1"}, {"max_recipient", "1"},
                                    {"max_recipient_num", "2"}}}}});
    ScanningDaemon& d = *daemons[0];
    // Spooled: every "name: value\r\n", the empty line, the body.
    auto sized = [](size_t spooled) {
        Mail m = kClean;
        m.body.clear();
        size_t head = 2;
        for (const auto& h : m.headers) head += h.first.size() + 2 + h.second.size() + 2;
        const std::string line = std::string(76, 'x') + "\r\n";
        while (head + m.body.size() + line.size() <= spooled) m.body += line;
        m.body += std::string(spooled - head - m.body.size(), 'y');
        return m;
    };
    Mail three = kClean;
    three.rcpts = {"<a@example.com>", "<b@example.com>", "<c@example.com>"};
    Mail two = kClean;
    two.rcpts = {"<a@example.com>", "<b@example.com>"};
    const std::string lua = "local conn = open()\n"
                            "expect(\"exactly the limit\", send(conn, " + luaMail(sized(1048576)) + "), SMFIR_CONTINUE)\n"
                            "expect(\"one byte over\", send(conn, " + luaMail(sized(1048577)) + "), SMFIR_REJECT)\n"
                            "expect(\"three recipients\", send(conn, " + luaMail(three) + "), SMFIR_REJECT)\n"
                            "expect(\"two recipients\", send(conn, " + luaMail(two) + "), SMFIR_CONTINUE)\n"
                            "mt.disconnect(conn)\n";
    EXPECT_EQ(d.run(lua), "");
    EXPECT_TRUE(zepadtest::waitFor([&] { return zepatest::readFile(d.env.counterFile()) == "4"; }))
        << zepatest::readFile(d.env.counterFile());
}

// A stamp wraps a single-part message: Sendmail is told the new
// Content-Type, loses the old part's Content-Disposition and
// Content-Transfer-Encoding, and gets MIME-Version.
TEST(Milter, StampedSinglePartChangesItsTopHeaders)
{
    zepatest::TempDir files;
    ASSERT_TRUE(zepatest::writeFile(files / "stamp.txt", "Scanned, no virus found.\n"));
    ScanningDaemon d({{"notification", {{"inline_virus_free", "1"}, {"inline_virus_free_msg", files / "stamp.txt"}}}});
    ASSERT_TRUE(d.ready());
    Mail pdf = mailOf("From: <sender@example.org>\nSubject: scan\nContent-Type: application/pdf; name=\"a.pdf\"\n"
                      "Content-Transfer-Encoding: base64\nContent-Disposition: attachment; filename=\"a.pdf\"\n\n" +
                      pipetest::encoded("%PDF-1.4 nothing here\n", kEncodingBase64));
    const std::string lua = "local conn = open()\n"
                            "expect(\"reply\", send(conn, " + luaMail(pdf) + "), SMFIR_CONTINUE)\n"
                            "check(mt.eom_check(conn, MT_HDRADD, \"X-ZEPA-Scanned\", \"yes\"), \"x_header\")\n"
                            "check(mt.eom_check(conn, MT_HDRCHANGE, \"Content-Type\"), \"Content-Type\")\n"
                            "check(mt.eom_check(conn, MT_HDRDELETE, \"Content-Disposition\"), \"disposition\")\n"
                            "check(mt.eom_check(conn, MT_HDRDELETE, \"Content-Transfer-Encoding\"), \"encoding\")\n"
                            "check(mt.eom_check(conn, MT_HDRADD, \"MIME-Version\", \"1.0\"), \"MIME-Version\")\n"
                            "check(mt.eom_check(conn, MT_BODYCHANGE), \"body\")\n"
                            "mt.disconnect(conn)\n";
    EXPECT_EQ(d.run(lua), "");
}

// An abort after each phase ends that message; the next one on the
// connection goes through, and no spool is left behind.
TEST(Milter, AbortInEveryPhase)
{
    ScanningDaemon d({{"admin", {{"mem_file_threshold", "0"}}}});
    ASSERT_TRUE(d.ready());
    const std::string m = luaMail(infectedMail());
    const std::string lua =
        "local conn = open()\nlocal m = " + m + "\n" +
        "local phases = {\n"
        "  function() envelope(conn, {from=m.from, rcpts={}}) end,\n"
        "  function() envelope(conn, m) end,\n"
        "  function() envelope(conn, m); step(conn, \"header\", mt.header(conn, \"Subject\", \"x\")) end,\n"
        "  function() envelope(conn, m); headers(conn, m) end,\n"
        "  function() envelope(conn, m); headers(conn, m); check(body(conn, m.body) == SMFIR_CONTINUE, \"body\") end,\n"
        "}\n"
        "for i, phase in ipairs(phases) do\n"
        "  phase()\n"
        "  check(mt.abort(conn) == nil, \"abort \" .. i)\n"
        "end\n"
        "expect(\"after the aborts\", send(conn, m), SMFIR_CONTINUE)\n"
        "check(mt.eom_check(conn, MT_BODYCHANGE), \"cleaned\")\n"
        "mt.disconnect(conn)\n";
    EXPECT_EQ(d.run(lua), "");
    EXPECT_TRUE(zepadtest::waitFor([&] { return listDir(d.env.dir / "tmp").empty(); }))
        << testing::PrintToString(listDir(d.env.dir / "tmp"));
    EXPECT_EQ(zepatest::readFile(d.env.counterFile()), "6");
}

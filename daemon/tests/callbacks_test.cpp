// The milter callbacks in-process, against a fake libmilter context that
// records every change asked of Sendmail: a missing record, the release on
// every path, lost spool bytes, the new body sent whole or not at all, the
// Content-Type repair, the processed-mail counter, the malformed quarantine
// pair byte for byte, and the mappings behind the replies.
#include <gtest/gtest.h>
#include <libmilter/mfapi.h>
#include <sys/resource.h>

#include <csignal>
#include <functional>

#include "FakeMilter.h"
#include "MilterTestUtil.h"
#include "PipelineTestUtil.h"
#include "QorCallbackObject.h"
#include "QorMalformedMessage.h"
#include "QorMessageVerdict.h"
#include "QorMilterCallbacks.h"

using namespace pipetest;
using daemontest::contains;
using fakemilter::ctxOf;
using fakemilter::FakeContext;
using daemontest::LevelGuard;
using daemontest::LogMark;
using miltertest::Mail;
using miltertest::mailOf;
using zepatest::listDir;
using zepatest::readFile;

namespace {

// Starts a message: envfrom and the recipients, steps Sendmail does not
// wait for (NOREPLY, else what went wrong).
sfsistat begin(FakeContext& f, const Mail& m)
{
    std::string from = m.from;
    char* fromArgv[] = {&from[0], nullptr};
    (void)onConnect(ctxOf(f), nullptr, nullptr);
    sfsistat r = onEnvFrom(ctxOf(f), fromArgv);
    for (std::string rcpt : m.rcpts) {
        char* argv[] = {&rcpt[0], nullptr};
        if (r == SMFIS_NOREPLY) r = onEnvRcpt(ctxOf(f), argv);
    }
    return r;
}

// Headers and body up to the end of the message; the first reply that is
// neither NOREPLY (headers) nor CONTINUE (body), else the end of message's.
sfsistat finish(FakeContext& f, const Mail& m)
{
    sfsistat r = SMFIS_NOREPLY;
    for (auto h : m.headers) {
        if (r == SMFIS_NOREPLY) r = onHeader(ctxOf(f), &h.first[0], &h.second[0]);
    }
    if (r == SMFIS_NOREPLY) r = onEndOfHeaders(ctxOf(f));
    if (r != SMFIS_NOREPLY) return r;
    r = SMFIS_CONTINUE;
    std::string body = m.body;
    for (size_t at = 0; r == SMFIS_CONTINUE && at < body.size(); at += 65535) {
        const size_t n = std::min<size_t>(65535, body.size() - at);
        r = onBody(ctxOf(f), reinterpret_cast<unsigned char*>(&body[at]), n);
    }
    return r == SMFIS_CONTINUE ? onEndOfMessage(ctxOf(f)) : r;
}

sfsistat deliver(FakeContext& f, const Mail& m)
{
    const sfsistat r = begin(f, m);
    return r == SMFIS_NOREPLY ? finish(f, m) : r;
}

const Mail kPlain = mailOf(message(textPart("Hello.\n"), "plain"));

class Callbacks : public daemontest::ConfiguredTest {
protected:
    void SetUp() override { configure(); }

    // The pipeline's settings and what the end of a message reads.
    static void configure(const Ini& overrides = {})
    {
        Ini ini = pipelineIni({{"message",
                                {{"x_header", "X-ZEPA-Scanned: yes"},
                                 {"malformed_action", "2"},
                                 {"quarantine_path", messageQuarantineDir()}}},
                               {"notification",
                                {{"zepa_processed_num_file", Env::get().root() + "/processed"},
                                 {"charset", "UTF-8"}}}});
        for (const auto& section : overrides) {
            for (const auto& kv : section.second) ini[section.first][kv.first] = kv.second;
        }
        Env::get().configure(ini);
    }

    void TearDown() override
    {
        emptyDir(messageQuarantineDir());
        emptyDir(Env::get().tmpDir());
        daemontest::ConfiguredTest::TearDown();
    }

    static std::vector<std::string> spools() { return listDir(Env::get().tmpDir()); }
};

// Writes past limit bytes fail with EFBIG instead of killing the process.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t limit)
    {
        (void)getrlimit(RLIMIT_FSIZE, &saved);
        oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit r = saved;
        r.rlim_cur = limit;
        (void)setrlimit(RLIMIT_FSIZE, &r);
    }
    ~FileSizeLimit()
    {
        (void)setrlimit(RLIMIT_FSIZE, &saved);
        (void)std::signal(SIGXFSZ, oldHandler);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit saved{};
    sighandler_t oldHandler;
};

}  // namespace

// Without a record (an abort in between, or after an envfrom that failed)
// nothing can be scanned. The envelope and header steps, whose answer
// Sendmail does not wait for, answer NOREPLY and keep the failure, also
// one thrown in them; the body or the end of the message answers it with a
// temporary failure, also with both filters off. No callback crashes or
// asks Sendmail for a change.
TEST_F(Callbacks, WithoutARecordNothingPassesUnscanned)
{
    std::string arg = "<rcpt@example.com>", name = "Subject", value = "x";
    unsigned char chunk[] = "body\r\n";
    char* argv[] = {&arg[0], nullptr};
    const auto body = [&](SMFICTX* c) { return onBody(c, chunk, sizeof chunk - 1); };
    struct Case {
        const char* label;
        std::function<sfsistat(SMFICTX*)> call;
        sfsistat want;
        bool kept;               // a failure is kept for the next step that replies
        bool begun = false;      // the message has a record before the call
        const char* logLine = nullptr;
    };
    const Case cases[] = {
        {"envrcpt", [&](SMFICTX* c) { return onEnvRcpt(c, argv); }, SMFIS_NOREPLY, true},
        {"header", [&](SMFICTX* c) { return onHeader(c, &name[0], &value[0]); }, SMFIS_NOREPLY, true},
        {"eoh", onEndOfHeaders, SMFIS_NOREPLY, true},
        {"envrcpt that throws",
         [&](SMFICTX* c) {
             fakemilter::fake(c).throwOnGetPriv = 1;
             return onEnvRcpt(c, argv);
         },
         SMFIS_NOREPLY, true, true, "[ERROR]Unexpected failure in envrcpt. QUEUE_ID=NOQUEUE <TEMPFAIL>"},
        {"body", body, SMFIS_TEMPFAIL, false},
        {"abort", onAbort, SMFIS_CONTINUE, false},
        {"close", onClose, SMFIS_ACCEPT, false},
    };
    const struct {
        const char* label;
        Ini settings;
    } filters[] = {{"filters on", {}}, {"filters off", {{"milter", {{"virus_filter", "0"}, {"type_filter", "0"}}}}}};
    const std::function<sfsistat(SMFICTX*)> answers[] = {body, onEndOfMessage};
    for (const auto& fs : filters) {
        configure(fs.settings);
        for (const Case& c : cases) {
            for (const auto& answer : answers) {
                SCOPED_TRACE(std::string(fs.label) + ", " + c.label);
                LevelGuard level(1);
                LogMark general(kLogGeneral);
                FakeContext f;
                if (c.begun) {
                    ASSERT_EQ(begin(f, kPlain), SMFIS_NOREPLY);
                }
                EXPECT_EQ(c.call(ctxOf(f)), c.want);
                if (c.logLine) {
                    EXPECT_TRUE(contains(general.since(), c.logLine));
                }
                if (c.kept) {
                    EXPECT_EQ(answer(ctxOf(f)), SMFIS_TEMPFAIL);
                }
                EXPECT_EQ(f.priv, nullptr);
                EXPECT_TRUE(f.changes.empty());
                EXPECT_TRUE(spools().empty());
            }
        }
        // The end of a message with nothing kept: with both filters off it
        // is not scanned anyway.
        FakeContext f;
        EXPECT_EQ(onEndOfMessage(ctxOf(f)), fs.settings.empty() ? SMFIS_TEMPFAIL : SMFIS_CONTINUE);
    }
}

// The record and its spool go on every path that ends a message.
// A step Sendmail does not wait for answers NOREPLY whatever its body says;
// only CONTINUE goes no further. Any other answer is given at the next step
// that replies, as it came (one no later step may give becomes a temporary
// failure), and stands over the failures of the steps after it, which find
// no record; a new envelope starts afresh.
TEST_F(Callbacks, NoReplyStepsKeepEveryAnswerButContinue)
{
    struct Case {
        const char* label;
        sfsistat answer;
        sfsistat want;  // at the next step that replies
    };
    const Case cases[] = {
        {"continue", SMFIS_CONTINUE, SMFIS_CONTINUE},  {"temporary failure", SMFIS_TEMPFAIL, SMFIS_TEMPFAIL},
        {"reject", SMFIS_REJECT, SMFIS_REJECT},        {"discard", SMFIS_DISCARD, SMFIS_DISCARD},
        {"accept", SMFIS_ACCEPT, SMFIS_ACCEPT},        {"skip", SMFIS_SKIP, SMFIS_TEMPFAIL},
        {"noreply", SMFIS_NOREPLY, SMFIS_TEMPFAIL},
    };
    std::string rcpt = "<other@example.com>";
    char* argv[] = {&rcpt[0], nullptr};
    unsigned char chunk[] = "Hello.\r\n";
    const struct {
        const char* label;
        std::function<sfsistat(SMFICTX*)> call;
    } steps[] = {{"body", [&](SMFICTX* c) { return onBody(c, chunk, sizeof chunk - 1); }},
                 {"eom", onEndOfMessage}};
    for (const Case& c : cases) {
        for (const auto& step : steps) {
            SCOPED_TRACE(std::string(c.label) + " answered at " + step.label);
            FakeContext f;
            ASSERT_EQ(begin(f, kPlain), SMFIS_NOREPLY);
            EXPECT_EQ(runNoReplyCallback(ctxOf(f), "test", [&] { return c.answer; }), SMFIS_NOREPLY);
            EXPECT_EQ(onEnvRcpt(ctxOf(f), argv), SMFIS_NOREPLY);
            if (c.answer == SMFIS_CONTINUE) {
                EXPECT_EQ(callbackObject(ctxOf(f))->recipients.size(), 2u);
                (void)onAbort(ctxOf(f));
                continue;
            }
            EXPECT_EQ(step.call(ctxOf(f)), c.want);
            EXPECT_EQ(f.priv, nullptr);
            EXPECT_TRUE(spools().empty());
        }
    }
    // A kept answer is gone with the next envelope.
    FakeContext f;
    ASSERT_EQ(begin(f, kPlain), SMFIS_NOREPLY);
    (void)runNoReplyCallback(ctxOf(f), "test", [] { return SMFIS_REJECT; });
    std::string from = kPlain.from;
    char* fromArgv[] = {&from[0], nullptr};
    ASSERT_EQ(onEnvFrom(ctxOf(f), fromArgv), SMFIS_NOREPLY);
    EXPECT_EQ(finish(f, kPlain), SMFIS_CONTINUE);
}

TEST_F(Callbacks, RecordIsReleasedOnEveryPathThatEndsAMessage)
{
    ThresholdGuard onDisk(0);
    Mail three = kPlain;
    three.rcpts = {"<a@example.com>", "<b@example.com>", "<c@example.com>"};
    Mail threeNoBody = three;
    threeNoBody.body.clear();
    struct Case {
        const char* label;
        Ini settings;
        const Mail& mail;
        std::function<sfsistat(FakeContext&)> end;
        sfsistat want;
        bool newRecord;  // the end is the next message's start
    };
    const Case cases[] = {
        {"abort", {}, kPlain, [](FakeContext& f) { return onAbort(ctxOf(f)); }, SMFIS_CONTINUE, false},
        {"close", {}, kPlain, [](FakeContext& f) { return onClose(ctxOf(f)); }, SMFIS_ACCEPT, false},
        {"next envelope on the connection", {}, kPlain,
         [](FakeContext& f) {
             std::string from = "<next@example.org>";
             char* argv[] = {&from[0], nullptr};
             return onEnvFrom(ctxOf(f), argv);
         },
         SMFIS_NOREPLY, true},
        {"end of message", {}, kPlain, [](FakeContext& f) { return finish(f, kPlain); }, SMFIS_CONTINUE, false},
        {"recipient limit at the body", {{"message", {{"max_recipient", "1"}, {"max_recipient_num", "2"}}}}, three,
         [&](FakeContext& f) { return finish(f, three); }, SMFIS_REJECT, false},
        // Sendmail hands an empty body over in no body step at all.
        {"recipient limit without a body", {{"message", {{"max_recipient", "1"}, {"max_recipient_num", "2"}}}},
         threeNoBody, [&](FakeContext& f) { return finish(f, threeNoBody); }, SMFIS_REJECT, false},
        {"failure inside the end of message", {}, kPlain,
         [](FakeContext& f) {
             f.throwOnAdd = true;
             return finish(f, kPlain);
         },
         SMFIS_TEMPFAIL, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        configure(c.settings);
        FakeContext f;
        ASSERT_EQ(begin(f, c.mail), SMFIS_NOREPLY);
        std::string name = "X-Spooled", value = "yes";
        ASSERT_EQ(onHeader(ctxOf(f), &name[0], &value[0]), SMFIS_NOREPLY);
        ASSERT_EQ(spools().size(), 1u);
        LevelGuard level(1);
        LogMark general(kLogGeneral);
        EXPECT_EQ(c.end(f), c.want);
        EXPECT_TRUE(spools().empty());
        if (c.newRecord) {
            EXPECT_NE(f.priv, nullptr);
            EXPECT_EQ(onAbort(ctxOf(f)), SMFIS_CONTINUE);
        }
        EXPECT_EQ(f.priv, nullptr);
        if (f.throwOnAdd) {
            EXPECT_TRUE(contains(general.since(), "[ERROR]Unexpected failure in eom. QUEUE_ID=NOQUEUE <TEMPFAIL>"));
        }
    }
}

// A spool that lost bytes is not the message: it is never scanned or
// written back, and the message waits.
TEST_F(Callbacks, LostSpoolBytesMakeTheMessageWait)
{
    ThresholdGuard onDisk(0);
    Mail big = kPlain;
    big.body = std::string(100000, 'a') + "\r\n";
    struct Case {
        const char* label;
        std::string tmpPath;
        rlim_t fileLimit;  // 0: none
    };
    const Case cases[] = {
        {"working directory missing", Env::get().root() + "/missing", 0},
        {"disk full halfway through the body", Env::get().tmpDir(), 16384},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        configure({{"admin", {{"tmp_path", c.tmpPath}}}});
        FakeContext f;
        LevelGuard level(1);
        LogMark general(kLogGeneral);
        sfsistat reply;
        {
            std::unique_ptr<FileSizeLimit> limit(c.fileLimit ? new FileSizeLimit(c.fileLimit) : nullptr);
            reply = deliver(f, big);
        }
        EXPECT_EQ(reply, SMFIS_TEMPFAIL);
        EXPECT_TRUE(f.changes.empty());
        // Under the file size limit the log may have lost its line too.
        if (c.fileLimit == 0) {
            EXPECT_TRUE(contains(general.since(), "The message could not be spooled whole. QUEUE_ID=NOQUEUE <TEMPFAIL>"));
        }
        EXPECT_EQ(f.priv, nullptr);
        EXPECT_TRUE(spools().empty());
    }
}

// A working file that cannot be made while the tree is built is a
// temporary cause: the message waits; it is not handed to malformed_action.
TEST_F(Callbacks, TreeThatCannotBeBuiltForNowWaits)
{
    ThresholdGuard inMemory(1 << 20);
    FakeContext f;
    ASSERT_EQ(begin(f, kPlain), SMFIS_NOREPLY);
    configure({{"admin", {{"tmp_path", Env::get().root() + "/missing"}}}});
    memFileThreshold = 0;
    LevelGuard level(2);
    LogMark general(kLogGeneral);
    EXPECT_EQ(finish(f, kPlain), SMFIS_TEMPFAIL);
    EXPECT_TRUE(contains(general.since(), "Can't construct MIME structure, send SMFIS_TEMPFAIL back."));
    EXPECT_TRUE(listDir(messageQuarantineDir()).empty());
}

TEST_F(Callbacks, NewBodyIsSentWholeOrTheMessageWaits)
{
    std::string large;
    for (int i = 0; large.size() < 200000; ++i) large += "line " + std::to_string(i) + "\r\n";
    struct Case {
        const char* label;
        std::string body;
        int refuseCall;
        bool dumpFails;
        sfsistat want;
        int calls;  // smfi_replacebody calls that succeeded
    };
    const Case cases[] = {
        {"empty body: one empty chunk", "", 0, false, SMFIS_CONTINUE, 1},
        {"large body in chunks", large, 0, false, SMFIS_CONTINUE, 4},
        {"libmilter refuses a chunk", large, 2, false, SMFIS_TEMPFAIL, 1},
        {"new body cannot be written", large, 0, true, SMFIS_TEMPFAIL, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Pipeline p("Subject: x\r\n\r\n" + c.body);
        ThresholdGuard threshold(c.dumpFails ? 0 : 1 << 30);
        if (c.dumpFails) configure({{"admin", {{"tmp_path", Env::get().root() + "/missing"}}}});
        FakeContext f;
        f.refuseBodyCall = c.refuseCall;
        EXPECT_EQ(replaceBody(ctxOf(f), p.mime.get(), kNoQueueId), c.want);
        EXPECT_EQ(static_cast<int>(f.changes.size()), c.calls);
        for (const std::string& change : f.changes) EXPECT_LE(std::stoi(change.substr(5)), 65535) << change;
        if (c.want == SMFIS_CONTINUE) {
            EXPECT_EQ(f.newBody, c.body);
        }
        configure();
        p.finish();
        EXPECT_TRUE(spools().empty());
    }
}

// The new body's working file follows the one rule of working files: kept
// only when [admin] keep_tmp_file begins with "1".
TEST_F(Callbacks, NewBodyWorkingFileIsKeptOnlyWhenAskedFor)
{
    struct Case {
        const char* keep;  // "" removes the key
        size_t left;
    };
    const Case cases[] = {{"", 0}, {"0", 0}, {"yes", 0}, {"1", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keep);
        Pipeline p("Subject: x\r\n\r\nbody\r\n");
        configure({{"admin", {{"keep_tmp_file", c.keep}}}});
        ThresholdGuard onDisk(0);
        FakeContext f;
        EXPECT_EQ(replaceBody(ctxOf(f), p.mime.get(), kNoQueueId), SMFIS_CONTINUE);
        size_t dumps = 0;
        for (const std::string& name : spools()) dumps += name.compare(0, 16, "ZEPA-MILTER-DUMP") == 0;
        EXPECT_EQ(dumps, c.left);
        p.finish();
        emptyDir(Env::get().tmpDir());
    }
}

TEST_F(Callbacks, ContentTypeRepairRemovesEveryHeaderOfTheOldPart)
{
    const std::string type = "change Content-Type 1 multipart/mixed;\n\tboundary=\"b1\"";
    struct Case {
        const char* label;
        int encodings, dispositions, versions;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"one of each", 1, 1, 1, {type, "delete Content-Disposition 1", "delete Content-Transfer-Encoding 1"}},
        {"two of each, last first", 2, 2, 1,
         {type, "delete Content-Disposition 2", "delete Content-Disposition 1", "delete Content-Transfer-Encoding 2",
          "delete Content-Transfer-Encoding 1"}},
        {"no MIME-Version", 0, 0, 0, {type, "delete Content-Disposition 1", "add MIME-Version: 1.0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        QorCallbackObject record;
        record.transferEncodingHeaders = c.encodings;
        record.dispositionHeaders = c.dispositions;
        record.mimeVersionHeaders = c.versions;
        FakeContext f;
        EXPECT_TRUE(repairContentType(ctxOf(f), record, "b1"));
        EXPECT_EQ(f.changes, c.want);
    }
}

// A single-part message that a stamp made multipart, end to end through the
// callbacks: Sendmail's headers are repaired before the new body goes.
TEST_F(Callbacks, StampedSinglePartMessageChangesInOrder)
{
    const std::string stamp = Env::get().root() + "/stamp-free";
    ASSERT_TRUE(zepatest::writeFile(stamp, "No virus found.\n"));
    configure({{"notification", {{"inline_virus_free", "1"}, {"inline_virus_free_msg", stamp}}}});
    Mail pdf = mailOf("From: <sender@example.org>\nSubject: scan\nContent-Type: application/pdf\n"
                      "Content-Transfer-Encoding: base64\nContent-Disposition: attachment; filename=\"a.pdf\"\n\n" +
                      encoded("%PDF-1.4\n", kEncodingBase64));
    FakeContext f;
    ASSERT_EQ(deliver(f, pdf), SMFIS_CONTINUE);
    ASSERT_GE(f.changes.size(), 6u) << testing::PrintToString(f.changes);
    EXPECT_EQ(f.changes[0], "add X-ZEPA-Scanned: yes");
    const std::string newType = "change Content-Type 1 multipart/mixed;\n\tboundary=\"----_NextPart_";
    EXPECT_EQ(f.changes[1].compare(0, newType.size(), newType), 0) << f.changes[1];
    EXPECT_EQ(f.changes[2], "delete Content-Disposition 1");
    EXPECT_EQ(f.changes[3], "delete Content-Transfer-Encoding 1");
    EXPECT_EQ(f.changes[4], "add MIME-Version: 1.0");
    EXPECT_EQ(f.changes[5].compare(0, 5, "body "), 0);
    // The new body read under the new headers: the old part and the stamp.
    std::string headers = "Subject: scan\r\nMIME-Version: 1.0\r\nContent-Type: " +
                          f.changes[1].substr(22) + "\r\n\r\n";
    PyMessage py = readWithPython(headers + f.newBody);
    EXPECT_EQ(leaves(py), (std::vector<std::string>{"application/pdf a.pdf", "text/plain "}));
    EXPECT_EQ(py.defects, 0);
}

// The count starts from the file's value when a worker starts and is kept
// in memory; every envelope writes it whole.
TEST_F(Callbacks, ProcessedCounter)
{
    const std::string counter = Env::get().root() + "/processed";
    const auto envelopes = [](int n) {
        for (int i = 0; i < n; ++i) {
            FakeContext f;
            ASSERT_EQ(begin(f, kPlain), SMFIS_NOREPLY);
            EXPECT_EQ(onAbort(ctxOf(f)), SMFIS_CONTINUE);
        }
    };
    struct Case {
        const char* label;
        const char* before;  // null: no file
        int envelopes;
        std::string after;
    };
    const Case cases[] = {
        {"no file yet", nullptr, 1, "1"},
        {"empty", "", 10, "10"},
        {"a count", "41", 1, "42"},
        {"40 digits: read 31, too large, start again", "9999999999999999999999999999999999999999", 1, "1"},
        {"not a number", "garbage", 2, "2"},
        {"not a number, no envelope yet", "garbage", 0, "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        (void)unlink(counter.c_str());
        if (c.before) {
            ASSERT_TRUE(zepatest::writeFile(counter, c.before));
        }
        openProcessedCounter();
        envelopes(c.envelopes);
        EXPECT_EQ(readFile(counter), c.after);
    }
    // A running worker counts on from its own value; the next worker goes
    // on from what the file holds.
    ASSERT_TRUE(zepatest::writeFile(counter, "7"));
    envelopes(1);
    EXPECT_EQ(readFile(counter), "1");
    openProcessedCounter();
    envelopes(1);
    EXPECT_EQ(readFile(counter), "2");

    // A counter that cannot be written changes nothing for the mail.
    configure({{"notification", {{"zepa_processed_num_file", Env::get().root() + "/missing/processed"}}}});
    openProcessedCounter();
    LevelGuard level(1);
    LogMark general(kLogGeneral);
    FakeContext f;
    EXPECT_EQ(deliver(f, kPlain), SMFIS_CONTINUE);
    EXPECT_TRUE(contains(general.since(), "Can't update mail processed number, give up."));
}

// The pair holds the message as Sendmail sent it: "H" before every spooled
// header line, continuation lines too, and the body as the data file; the
// reason and the level-1 line name the rule it broke, the line Sendmail's
// queue id too.
TEST_F(Callbacks, MalformedQuarantinePairByteForByte)
{
    struct Case {
        const char* label;
        std::vector<std::string> rcpts;
        std::string body;
        std::string control;
        int logLevel;  // 4 traces every line (and copies the body by lines)
    };
    const std::string headerLines = "HSubject: one\r\nHX-Folded: first\r\nH\tsecond\r\nHSubject: two\r\n";
    const std::string reason = "WThis is a malformed message. Multiple once-only headers.\n";
    const std::string two = "S<sender@example.org>\nR<a@example.com>, <b@example.com>\n" + reason;
    const Case cases[] = {
        {"two recipients, three body lines", {"<a@example.com>", "<b@example.com>"}, "one\r\ntwo\r\nthree\r\n",
         two + headerLines, 4},
        {"body copied in blocks", {"<a@example.com>", "<b@example.com>"},
         "one\r\n" + std::string(10000, 'x') + "\r\nthree", two + headerLines, 0},
        {"no body", {"<a@example.com>"}, "",
         "S<sender@example.org>\nR<a@example.com>\n" + reason + headerLines, 4},
        {"no recipient", {}, "x\r\n", "S<sender@example.org>\nR\n" + reason + headerLines, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        LevelGuard level(c.logLevel);
        Mail m;
        m.rcpts = c.rcpts;
        m.headers = {{"Subject", "one"}, {"X-Folded", "first\n\tsecond"}, {"Subject", "two"}};
        m.body = c.body;
        FakeContext f;
        f.macros["i"] = "4BQ2Xk0A1234";
        LogMark debug(kLogDebug);
        LogMark general(kLogGeneral);
        EXPECT_EQ(deliver(f, m), SMFIS_DISCARD);
        EXPECT_EQ(contains(general.since(), "Malformed message [message construction]. Multiple once-only headers. "
                                            "ACTION=2, MESSAGE_ID=, QUEUE_ID=4BQ2Xk0A1234\n"),
                  c.logLevel > 0);
        std::vector<std::string> files = listDir(messageQuarantineDir());
        ASSERT_EQ(files.size(), 2u);
        ASSERT_EQ(files[0].compare(0, 27, "dfZEPA-MALFORMED-QUARANTINE"), 0) << files[0];
        EXPECT_EQ(readFile(messageQuarantineDir() + "/" + files[1]), c.control);
        EXPECT_EQ(readFile(messageQuarantineDir() + "/" + files[0]), c.body);
        EXPECT_EQ(contains(debug.since(), "[H]X-Folded: first"), c.logLevel > 3);
        if (!c.body.empty() && c.logLevel > 3) {
            EXPECT_TRUE(contains(debug.since(), "[B]" + c.body.substr(0, c.body.find('\r'))));
        }
        emptyDir(messageQuarantineDir());
    }
    // A quarantine that cannot be written leaves nothing and keeps the message.
    configure({{"message", {{"quarantine_path", Env::get().root() + "/missing"}}}});
    Mail m = kPlain;
    m.headers.emplace_back("Subject", "again");
    FakeContext f;
    LevelGuard quiet(1);
    LogMark general(kLogGeneral);
    EXPECT_EQ(deliver(f, m), SMFIS_TEMPFAIL);
    EXPECT_TRUE(contains(general.since(), "Quarantine malformed message fail. QUEUE_ID=NOQUEUE <TEMPFAIL>"));
    EXPECT_TRUE(listDir(messageQuarantineDir()).empty());
}

TEST(MessageReply, OneMappingFromOutcomeToReply)
{
    struct Case {
        const char* label;
        int stage, actionNeeded, modified, messageAction;
        sfsistat want;
    };
    const Case cases[] = {
        {"break", kStageBreak, 1, 1, kMessageReject, SMFIS_CONTINUE},
        {"failure", kStageFail, 0, 0, kMessageDeliver, SMFIS_TEMPFAIL},
        {"unknown stage result", 9, 1, 0, kMessageReject, SMFIS_CONTINUE},
        {"nothing found", kStageGoOn, 0, 0, kMessageDeliver, SMFIS_CONTINUE},
        {"changed", kStageGoOn, 0, 1, kMessageReject, kReplyNewBody},
        {"hit passed, reject", kStageGoOn, 1, 1, kMessageReject, SMFIS_REJECT},
        {"hit passed, drop", kStageGoOn, 1, 0, kMessageDrop, SMFIS_DISCARD},
        {"hit passed, quarantined", kStageGoOn, 1, 0, kMessageQuarantine, SMFIS_DISCARD},
        {"hit passed, deliver unchanged", kStageGoOn, 1, 0, kMessageDeliver, kReplyNewBody},
        {"hit passed, no such action", kStageGoOn, 1, 0, 12, SMFIS_REJECT},
        {"actionNeeded out of range", kStageGoOn, 5, 1, kMessageReject, SMFIS_CONTINUE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(messageReply(c.stage, c.actionNeeded, c.modified, c.messageAction), c.want);
    }
}

TEST(MessageReply, ExtraHeaderSplit)
{
    struct Case {
        const char* input;
        bool ok;
        const char* name;
        const char* value;
    };
    const Case cases[] = {
        {"X-ZEPA-Scanned: yes", true, "X-ZEPA-Scanned", "yes"},
        {"X-Scanned by: ZEPA", true, "X-Scanned by", "ZEPA"},
        {"X-Scanned ZEPA", true, "X-Scanned", "ZEPA"},
        {"X-Scanned", true, "X-Scanned", ""},
        {"X-Scanned:: : spaced", true, "X-Scanned", "spaced"},
        {"X-Scanned:", true, "X-Scanned", ""},
        {"", false, "", ""},
        {": no name", false, "", "no name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        std::string name, value;
        EXPECT_EQ(splitExtraHeader(c.input, name, value), c.ok);
        EXPECT_EQ(name, c.name);
        EXPECT_EQ(value, c.value);
    }
}

TEST(MessageReply, SizeLimitIn64Bits)
{
    struct Case {
        const char* megabytes;
        unsigned long long want;
    };
    const Case cases[] = {
        {"1", 1048576ULL},
        {"2048", 2147483648ULL},
        {"4096", 4294967296ULL},
        {"0", 0},
        {"", 0},
        {"-1", 0},
        {"99999999999999999999", 0},
        {"17592186044415", 17592186044415ULL * 1048576ULL},
        {"17592186044416", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.megabytes);
        EXPECT_EQ(sizeLimitBytes(c.megabytes), c.want);
    }
}

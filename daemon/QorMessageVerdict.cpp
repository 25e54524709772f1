// The end-of-message callback: parse, stages, malformed action, header
// changes, new body, reply. Every path ends with the record released; the
// processor, whose destruction queues the notifications, goes before the
// reply does.
#include "QorMessageVerdict.h"

#include <fcntl.h>
#include <libmilter/mfdef.h>

#include <memory>
#include <vector>

#include "Qor822MsgProcessor.h"
#include "QorCallbackObject.h"
#include "QorConfig.h"
#include "QorLog.h"
#include "QorMIMEParser.h"
#include "QorMalformedMessage.h"
#include "QorMilterCallbacks.h"

namespace {

constexpr const char* kSource = "../daemon/c_c++/src/QorMilterServer";
constexpr int kBlock = 4096;
constexpr const char* kDumpPrefix = "ZEPA-MILTER-DUMP";
constexpr const char* kTooDeepRule = "The MIME layer of this message exceeds the limitation.";

void debugLine(int level, const std::string& text)
{
    if (logAbove(level)) QorLog::getLog(kLogDebug) << QOR_SITE(kSource) << text << std::endl;
}

// "Malformed message [where]. <rule> ACTION=..., MESSAGE_ID=..." and the
// queue id at level 1, then the action the configuration asks for.
sfsistat malformedMessage(SMFICTX* ctx, const QorCallbackObject& record, const char* where, const char* rule,
                          const std::string& messageId)
{
    logMessageLine(record.queueId, std::string("Malformed message [") + where + "]. " + rule + " ACTION=" +
                                       logSafe(config()->getString("message", "malformed_action")) +
                                       ", MESSAGE_ID=" + logSafe(messageId) + ",");
    return malformedAction(ctx, rule);
}

// libmilter takes texts it never writes to as char*.
int addHeader(SMFICTX* ctx, std::string name, std::string value)
{
    return smfi_addheader(ctx, &name[0], &value[0]);
}

int changeHeader(SMFICTX* ctx, std::string name, int index, const std::string* value)
{
    std::string v = value ? *value : std::string();
    return smfi_chgheader(ctx, &name[0], index, value ? &v[0] : nullptr);
}

// Deletes every header of that name, the last first, so each index still
// names the header it was counted for.
bool deleteHeaders(SMFICTX* ctx, const char* name, int count)
{
    bool ok = true;
    for (int index = count; index >= 1; --index) ok = changeHeader(ctx, name, index, nullptr) == MI_SUCCESS && ok;
    return ok;
}

// What the end of a message reads from the configuration, once per instance.
struct QorVerdictSettings {
    explicit QorVerdictSettings(const QorConfig& config)
        : scanning(config.getInt("milter", "virus_filter") == 1 || config.getInt("milter", "type_filter") == 1)
    {
        extraHeader = splitExtraHeader(config.getString("message", "x_header"), headerName, headerValue);
    }
    bool scanning;
    bool extraHeader = false;
    std::string headerName;
    std::string headerValue;
};

const QorVerdictSettings& settings()
{
    return config()->derived<QorVerdictSettings>();
}

struct Stage {
    int (Qor822MsgProcessor::*run)();
    const char* name;
    int lineLevel;  // the break and error lines show above it
};

const Stage kStages[] = {
    {&Qor822MsgProcessor::preProcess, "preProcess()", 2},
    {&Qor822MsgProcessor::process, "process()", 1},
    {&Qor822MsgProcessor::postProcess, "postProcess()", 1},
};

// The stages in order, with the malformed test after each, then what goes
// to Sendmail before the reply.
sfsistat runStages(SMFICTX* ctx, const QorCallbackObject& record, QorMIME& mime, const std::string& messageId)
{
    Qor822MsgProcessor processor(&mime);
    processor.sender = record.sender;
    processor.recipients = record.recipients;
    processor.queueId = record.queueId;
    for (const Stage& stage : kStages) {
        const int result = (processor.*stage.run)();
        if (mime.isMalformed()) return malformedMessage(ctx, record, stage.name, mime.malformedRule(), messageId);
        if (result == kStageBreak) debugLine(stage.lineLevel, std::string("Break in message ") + stage.name + ".");
        // The administrator hears of every message Sendmail must keep.
        if (result == kStageFail)
            logMessageLine(record.queueId, std::string("[ERROR]Error in message ") + stage.name + ".", true);
        if (result != kStageGoOn) return messageReply(result, 0, 0, 0);
    }

    if (settings().extraHeader)  // a missing header is no reason to hold the message
        (void)addHeader(ctx, settings().headerName, settings().headerValue);
    // A body that says multipart under headers that say otherwise would be
    // read as something else entirely.
    if (mime.isConverted() && !repairContentType(ctx, record, mime.getBoundary())) {
        logMessageLine(record.queueId, "[ERROR]Can't change the Content-Type of a stamped message.", true);
        return SMFIS_TEMPFAIL;
    }
    if (processor.actionNeeded == 1) debugLine(2, "action=" + std::to_string(processor.messageAction));
    const sfsistat reply =
        messageReply(kStageGoOn, processor.actionNeeded, processor.modified, processor.messageAction);
    return reply == kReplyNewBody ? replaceBody(ctx, &mime, record.queueId) : reply;
}

sfsistat endMessage(SMFICTX* ctx)
{
    if (!settings().scanning) return SMFIS_CONTINUE;
    if (logAbove(3)) QorLog::getLog(kLogDebug) << QOR_SITE(kSource) << "Start to process message..." << std::endl;

    QorCallbackObject* record = callbackObject(ctx);
    if (!record || !record->spool) {
        logMessageLine(queueIdOf(ctx), "[ERROR]No spooled message to scan.", true);
        return SMFIS_TEMPFAIL;
    }
    // Sendmail may name the queue id only after the envelope.
    if (record->queueId == kNoQueueId) record->queueId = queueIdOf(ctx);
    if (record->spoolFailed || record->spool->failed() || record->spool->reopen(O_RDONLY, kBlock) != 0) {
        logMessageLine(record->queueId, "[ERROR]The message could not be spooled whole.", true);
        return SMFIS_TEMPFAIL;
    }

    QorMIME mime(record->spool.get(), 0, parserOptions);
    if (!mime.isValid()) {
        // The message itself is at fault: a retry would fail the same way.
        if (mime.parseFailure() == kParseTooDeep)
            return malformedMessage(ctx, *record, "message construction", kTooDeepRule, "");
        logMessageLine(record->queueId, "Can't construct MIME structure, send SMFIS_TEMPFAIL back.", true);
        return SMFIS_TEMPFAIL;
    }
    std::string messageId;
    (void)mime.getHeader(kHeaderMessageId, messageId, 0);  // empty when there is none
    if (mime.isMalformed())
        return malformedMessage(ctx, *record, "message construction", mime.malformedRule(), messageId);
    return runStages(ctx, *record, mime, messageId);
}

}  // namespace

QorMIMEOptions parserOptions;

sfsistat messageReply(int stageResult, int actionNeeded, int modified, int messageAction)
{
    if (stageResult == kStageFail) return SMFIS_TEMPFAIL;
    if (stageResult != kStageGoOn) return SMFIS_CONTINUE;
    if (actionNeeded == 0) return modified ? kReplyNewBody : SMFIS_CONTINUE;
    if (actionNeeded != 1) return SMFIS_CONTINUE;
    switch (messageAction) {
    case kMessageDrop:
    case kMessageQuarantine:  // quarantined by post-processing, which fails the stage otherwise
        return SMFIS_DISCARD;
    case kMessageDeliver:
        return kReplyNewBody;
    default:  // REJECT, and any value that names no action
        return SMFIS_REJECT;
    }
}

sfsistat replaceBody(SMFICTX* ctx, QorMIME* mime, const std::string& queueId)
{
    std::unique_ptr<QorTempFile> dump = makeWorkFile(kDumpPrefix, "", kBlock);
    if (!dump->isValid() || mime->writeBody(dump.get()) < 0 || dump->reopen(O_RDONLY, kBlock) != 0) {
        logMessageLine(queueId, "[ERROR]Can't write the new message body.", true);
        return SMFIS_TEMPFAIL;
    }
    std::vector<unsigned char> chunk(MILTER_CHUNK_SIZE);
    bool sent = false;
    for (;;) {
        const int n = dump->read(chunk.data(), MILTER_CHUNK_SIZE);
        if (n < 0) {
            logMessageLine(queueId, "[ERROR]Can't read the new message body back.", true);
            return SMFIS_TEMPFAIL;
        }
        if (n == 0 && sent) return SMFIS_CONTINUE;
        if (smfi_replacebody(ctx, chunk.data(), n) != MI_SUCCESS) {
            debugLine(2, "action fail!!!");
            return SMFIS_TEMPFAIL;
        }
        if (n == 0) return SMFIS_CONTINUE;
        sent = true;
    }
}

bool splitExtraHeader(const std::string& text, std::string& name, std::string& value)
{
    size_t cut = text.find(':');
    if (cut == std::string::npos) cut = text.find(' ');
    name = text.substr(0, cut);
    value = cut == std::string::npos ? std::string() : text.substr(cut);
    const size_t start = value.find_first_not_of(": ");
    value.erase(0, start == std::string::npos ? value.size() : start);
    return !name.empty();
}

bool repairContentType(SMFICTX* ctx, const QorCallbackObject& record, const std::string& boundary)
{
    const std::string type = "multipart/mixed;\n\tboundary=\"" + boundary + "\"";
    bool ok = changeHeader(ctx, "Content-Type", 1, &type) == MI_SUCCESS;
    ok = deleteHeaders(ctx, "Content-Disposition", record.dispositionHeaders > 0 ? record.dispositionHeaders : 1) && ok;
    ok = deleteHeaders(ctx, "Content-Transfer-Encoding", record.transferEncodingHeaders) && ok;
    if (record.mimeVersionHeaders == 0) ok = addHeader(ctx, "MIME-Version", "1.0") == MI_SUCCESS && ok;
    return ok;
}

sfsistat onEndOfMessage(SMFICTX* ctx)
{
    return runCallback(ctx, "eom", [&] {
        if (replyKept(ctx)) return takeKeptReply(ctx);
        if (QorCallbackObject* record = callbackObject(ctx)) {
            const sfsistat limits = limitsReply(ctx, *record);
            if (limits != SMFIS_CONTINUE) return limits;
        }
        const sfsistat reply = endMessage(ctx);
        (void)releaseCallbackObject(ctx);
        return reply;
    });
}

// The malformed-message action and quarantine. The copy is the spool as
// Sendmail sent it, written through the queue-file writer in the stored
// quarantine format: a complete pair or nothing.
#include "QorMalformedMessage.h"

#include <fcntl.h>

#include <string>

#include "Qor822MsgProcessor.h"
#include "QorCallbackObject.h"
#include "QorConfig.h"
#include "QorFilterEvents.h"
#include "QorLog.h"
#include "QorQueueFile.h"

namespace {

constexpr const char* kSource = "../daemon/c_c++/src/QorMilterServer";
constexpr int kBlock = 4096;

void trace(const char* tag, const std::string& line)
{
    if (QorLog::getLevel() > 3) QorLog::getLog(kLogDebug) << QOR_SITE(kSource) << tag << logSafe(line) << std::endl;
}

// The spool's header lines up to the empty line as "H" lines, the rest as
// the data file; false when a read or a write failed. The body goes in
// blocks (a body line may be as long as the message) unless traced.
bool copySpool(QorFile& spool, QorQueueFilePair& pair)
{
    if (spool.reopen(O_RDONLY, kBlock) != 0) return false;
    std::string line;
    int n;
    while ((n = spool.readLine(line, 0)) > 0 && line != "\r\n") {
        trace("[H]", line);
        if (pair.addHeaderLine(line) < 0) return false;
    }
    if (n < 0) return false;
    QorFile* data = pair.data();
    if (QorLog::getLevel() > 3) {
        while ((n = spool.readLine(line, 0)) > 0) {
            trace("[B]", line);
            if (data->write(line) != n) return false;
        }
        return n == 0;
    }
    unsigned char block[kBlock];
    while ((n = spool.read(block, kBlock)) > 0) {
        if (data->write(block, n) != n) return false;
    }
    return n == 0;
}

}  // namespace

std::string malformedReason(const char* rule)
{
    return rule && *rule ? std::string(kMalformedReason) + " " + rule : kMalformedReason;
}

int quarantineMalformedMessage(SMFICTX* ctx, const char* rule)
{
    const QorCallbackObject* record = callbackObject(ctx);
    if (!record || !record->spool) return -1;
    // Only an absolute directory: an empty one would name "/".
    const std::string dir = QorConfig::getInstance()->getString("message", "quarantine_path");
    if (dir.empty() || dir[0] != '/') return -1;

    QorQueueFilePair pair(dir, kMalformedQuarantinePrefix, kQueueEolLf, kQueueQuarantineFormat);
    if (!pair.isValid()) return -1;
    const bool written = pair.addLine(kQueueSender, record->sender) >= 0 &&
                         pair.addLine(kQueueRecipient, joinRecipients(record->recipients, ", ")) >= 0 &&
                         pair.addLine(kQueueReason, malformedReason(rule)) >= 0 && copySpool(*record->spool, pair);
    // A pair not committed removes every file it made.
    return written && pair.commit() == 0 ? 0 : -1;
}

sfsistat malformedAction(SMFICTX* ctx, const char* rule)
{
    switch (QorConfig::getInstance()->getInt("message", "malformed_action")) {
    case 1:
        return SMFIS_DISCARD;
    case 2:
        if (quarantineMalformedMessage(ctx, rule) != 0) {
            const QorCallbackObject* record = callbackObject(ctx);
            logMessageLine(record ? record->queueId : queueIdOf(ctx), "Quarantine malformed message fail.", true);
            return SMFIS_TEMPFAIL;
        }
        return SMFIS_DISCARD;
    case 3:
        return SMFIS_CONTINUE;
    default:  // 0, and every value that names no action
        return SMFIS_REJECT;
    }
}

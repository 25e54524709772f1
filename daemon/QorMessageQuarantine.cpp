// Whole-message quarantine: the message as it stands after attachment
// actions and stamps, stored as a queue-file pair in [message]
// quarantine_path in the stored quarantine format. The pair writer publishes
// a complete pair or nothing; the header lines pass through a working file
// in [admin] tmp_path, never a file in the quarantine directory.
#include "Qor822MsgProcessor.h"
#include "QorConfig.h"
#include "QorQueueFile.h"

namespace {

constexpr int kBlock = 4096;

struct Reason {
    const char* prefix;
    std::string text;
};

Reason typeReason(const QorFilterEvent& e)
{
    return {kTypeQuarantinePrefix, "The type of attachment " + e.fileName + " is " + e.fileType};
}

Reason virusReason(const QorFilterEvent& e)
{
    return {kVirusQuarantinePrefix, "The attachment " + e.fileName + " is infected by " + e.virusName};
}

// The first event let pass, blocked events first. A passed hit that left no
// such event still has its message kept: it is named by the first event
// there is, or by a plain reason.
Reason reasonFor(const QorFilterEventList& blocked, const QorFilterEventList& virus)
{
    for (const QorFilterEvent& e : blocked) {
        if (e.action == kActionPass) return typeReason(e);
    }
    for (const QorFilterEvent& e : virus) {
        if (e.action == kActionPass) return virusReason(e);
    }
    if (!blocked.empty()) return typeReason(blocked.front());
    if (!virus.empty()) return virusReason(virus.front());
    return {kVirusQuarantinePrefix, "An attachment was passed after a filter hit."};
}

// Every physical header line of the message into the pair, through a
// working file; false when any of it failed.
bool addHeaders(QorMIME& mime, QorQueueFilePair& pair)
{
    std::unique_ptr<QorTempFile> headers = makeWorkFile("ZEPA-HEADER-DUMP", "", kBlock);
    if (!headers->isValid() || mime.writeHeaders(headers.get()) < 0 || headers->reopen(O_RDONLY, kBlock) != 0) {
        return false;
    }
    std::string line;
    int n;
    while ((n = headers->readLine(line, 0)) > 0) {
        if (pair.addHeaderLine(line) < 0) return false;
    }
    return n == 0;
}

}  // namespace

int Qor822MsgProcessor::quarantineMessage(std::string& messageId)
{
    if (!mime || mime->empty()) return -1;
    std::string id;
    if (mime->getHeader(kHeaderMessageId, id, 0) >= 0) {
        trimLeft(id, " \t");
        trimRight(id, " \t");
        if (!id.empty()) messageId = id;
    }
    const Reason reason = reasonFor(blockedEvents, virusEvents);
    // Only an absolute directory: an empty one would name "/".
    const std::string dir = QorConfig::getInstance()->getString("message", "quarantine_path");
    if (dir.empty() || dir[0] != '/') return -1;

    QorQueueFilePair pair(dir, reason.prefix, kQueueEolLf, kQueueQuarantineFormat);
    if (!pair.isValid()) return -1;
    const bool written = pair.addLine(kQueueSender, sender) >= 0 &&
                         pair.addLine(kQueueRecipient, joinRecipients(recipients, ", ")) >= 0 &&
                         pair.addLine(kQueueReason, reason.text) >= 0 && addHeaders(*mime, pair) &&
                         mime->writeBody(pair.data()) >= 0;
    // A pair not committed removes every file it made.
    return written && pair.commit() == 0 ? 0 : -1;
}

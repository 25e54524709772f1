// What happens to the message as a whole after the walk: the message action
// (read once, a single digit), the completed events, the inline stamps with
// the disclaimer last, the whole-message quarantine, the notifications and
// report records, and the MIME dump. Stamps and notifications are made for
// at most kMaxNotifiedEvents events; a failed quarantine stops after the
// report records.
#include <time.h>

#include <algorithm>

#include "Qor822MsgProcessor.h"
#include "QorConfig.h"
#include "QorLog.h"

namespace {

constexpr const char* kSource = "../daemon/c_c++/src/Qor822MsgProcessor";
constexpr int kBlock = 4096;

// What the message's end reads from the configuration, once per instance.
struct QorPostSettings {
    explicit QorPostSettings(const QorConfig& c)
        : generalAction(c.getString("message", "general_action")),
          virusFree(switchOn(c, "inline_virus_free")),
          fileBlocked(switchOn(c, "inline_file_blocked")),
          virusDetected(switchOn(c, "inline_virus_detected")),
          disclaimer(switchOn(c, "inline_disclaimer")),
          location(locationOf(c, "inline_msg_location")),
          disclaimerLocation(locationOf(c, "inline_disclaimer_msg_location")),
          dump(c.getString("admin", "keep_tmp_file")[0] == '1')
    {
    }
    static bool switchOn(const QorConfig& c, const char* key) { return c.getString("notification", key)[0] == '1'; }
    // A location key: "0" puts stamps at the top, anything else at the bottom.
    static int locationOf(const QorConfig& c, const char* key)
    {
        return c.getString("notification", key)[0] == '0' ? kStampTop : kStampBottom;
    }

    std::string generalAction;
    bool virusFree, fileBlocked, virusDetected, disclaimer;
    int location, disclaimerLocation;
    bool dump;  // [admin] keep_tmp_file keeps working files: the final message too
};

const QorPostSettings& settings()
{
    return config()->derived<QorPostSettings>();
}

void debugLine(const char* text)
{
    if (QorLog::getLevel() > 2) QorLog::getLog(kLogDebug) << QOR_SITE(kSource) << text << std::endl;
}

}  // namespace

int Qor822MsgProcessor::postProcess()
{
    try {
        return finishMessage();
    } catch (...) {
        logMessageLine(queueId, "[ERROR]Unexpected failure after the message was scanned.", true);
        return kStageFail;
    }
}

int Qor822MsgProcessor::finishMessage()
{
    const std::string timeText = std::to_string(static_cast<long long>(time(nullptr)));
    const std::string actionName = decideMessageAction();
    completeEvents(actionName);

    const size_t blockedShown = std::min(blockedEvents.size(), kMaxNotifiedEvents);
    const size_t virusShown = std::min(virusEvents.size(), kMaxNotifiedEvents - blockedShown);
    const size_t leftOut = blockedEvents.size() + virusEvents.size() - blockedShown - virusShown;
    if (leftOut > 0) {
        logMessageLine(queueId, "No stamps and notifications for " + std::to_string(leftOut) +
                                    " more events of this message; their reports are written.");
    }
    addStamps(blockedShown, virusShown);

    // After the stamps, so the stored copy carries them. Without its copy the
    // message must not be dropped: the caller answers a temporary failure,
    // and the notifications wait for the try that succeeds. The detections
    // are reported all the same, or a message deferred for good never shows.
    if (actionNeeded == 1 && messageAction == kMessageQuarantine) {
        std::string messageId = "NO-MESSAGE-ID";
        if (quarantineMessage(messageId) != 0) {
            logMessageLine(queueId, "Quarantine failed, MESSAGE_ID=" + logSafe(messageId) + ", grop it.", true);
            notifyAndReport(timeText, actionName, 0, 0);
            return kStageFail;
        }
    }
    notifyAndReport(timeText, actionName, blockedShown, virusShown);
    dumpMessage();
    return kStageGoOn;
}

// DELIVER when nothing was passed after a hit; else [message] general_action,
// read once: a missing key is REJECT, a value that is no single digit 0 to 3
// is logged and rejects the message under the name "UNKNOWN".
std::string Qor822MsgProcessor::decideMessageAction()
{
    messageAction = kMessageDeliver;
    if (actionNeeded != 1) return messageActionName(messageAction);
    const std::string& value = settings().generalAction;
    if (value.empty()) {
        messageAction = kMessageReject;
        return messageActionName(messageAction);
    }
    if (value.size() == 1 && value[0] >= '0' && value[0] <= '3') {
        messageAction = value[0] - '0';
        return messageActionName(messageAction);
    }
    messageAction = kMessageReject;
    if (QorLog::getLevel() > 0) {
        QorLog::getLog(kLogGeneral) << "[ERROR][message] general_action \"" << logSafe(value)
                                    << "\" is no message action; the message is rejected." << std::endl;
    }
    return kUnknownActionName;
}

// The message-level facts every stamp and notification of an event shows.
void Qor822MsgProcessor::completeEvents(const std::string& actionName)
{
    // Only what a stamp shows: the whole list once per event would hold it
    // a hundred times over for a message of many recipients and attachments.
    std::string rcpts = joinRecipients(recipients, ", ");
    if (rcpts.size() > kMaxStampValue + 1) rcpts.resize(kMaxStampValue + 1);
    for (QorFilterEventList* list : {&blockedEvents, &virusEvents}) {
        for (QorFilterEvent& event : *list) {
            event.messageActionName = actionName;
            event.sender = sender;
            event.recipients = rcpts;
        }
    }
}

// A virus-free stamp for a message without hits, else one stamp per shown
// event; the disclaimer always comes last. The MIME engine logs its own
// stamp failures; modified is set for each group either way.
void Qor822MsgProcessor::addStamps(size_t blockedShown, size_t virusShown)
{
    if (!mime) return;
    const QorPostSettings& s = settings();
    const int location = s.location;
    if (actionNeeded == 0 && modified == 0) {
        if (s.virusFree && virusEvents.empty()) {
            debugLine("Add virus free stamp.");
            (void)mime->addInlineStamp(kStampVirusFree, location, nullptr);
            modified = 1;
        }
    } else {
        if (!blockedEvents.empty() && s.fileBlocked) {
            debugLine("Add file blocked stamp.");
            for (size_t i = 0; i < blockedShown; ++i)
                (void)mime->addInlineStamp(kStampFileBlocked, location, &blockedEvents[i]);
            modified = 1;
        }
        if (!virusEvents.empty() && s.virusDetected) {
            debugLine("Add virus detected stamp.");
            for (size_t i = 0; i < virusShown; ++i)
                (void)mime->addInlineStamp(kStampVirusDetected, location, &virusEvents[i]);
            modified = 1;
        }
    }
    if (s.disclaimer) {
        (void)mime->addInlineStamp(kStampDisclaimer, s.disclaimerLocation, nullptr);
        modified = 1;
    }
}

// The final message, after attachment actions and stamps, kept in [admin]
// tmp_path when [admin] keep_tmp_file asks for working files to stay.
void Qor822MsgProcessor::dumpMessage()
{
    if (!mime || !settings().dump) return;
    std::unique_ptr<QorTempFile> dump = makeWorkFile("ZEPA-MIME-DUMP", "", kBlock);
    if (!dump->isValid() || mime->write(dump.get()) < 0 || dump->close() != 0) {
        if (QorLog::getLevel() > 0) QorLog::getLog(kLogGeneral) << "[ERROR]Can't write the MIME dump." << std::endl;
    }
}

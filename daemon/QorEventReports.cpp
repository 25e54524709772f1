// Per event of the message: up to three notifications (administrator,
// envelope sender, all envelope recipients) and one ten-line report record
// in the type or the virus log. Every value from mail or the engine goes
// into its record line through the one-line sanitiser, so no file name,
// subject or virus name can add a line or forge a record.
#include "Qor822MsgProcessor.h"
#include "QorConfig.h"
#include "QorLog.h"

namespace {

constexpr const char* kSource = "../daemon/c_c++/src/Qor822MsgProcessor";
// Longest value in one line of a report record.
constexpr size_t kMaxReportValue = 1024;
constexpr size_t kReportReserve = 1024;
const std::string kReportRule(34, '-');

// The kinds and switches of one event list: administrator, sender, recipients.
struct NoticeKinds {
    int kind[3];
    const char* key[3];
};
const NoticeKinds kBlockedNotices = {
    {QorNotification::kBlockedAdmin, QorNotification::kBlockedSender, QorNotification::kBlockedRecipient},
    {"email_file_blocked_admin", "email_file_blocked_sender", "email_file_blocked_recipient"}};
const NoticeKinds kVirusNotices = {
    {QorNotification::kVirusAdmin, QorNotification::kVirusSender, QorNotification::kVirusRecipient},
    {"email_virus_detected_admin", "email_virus_detected_sender", "email_virus_detected_recipient"}};

std::string bracketed(std::string address)
{
    bracketAddress(address);
    return address;
}

// The Subject decoded into charset, else as it stands.
std::string subjectIn(const std::string& raw, const char* charset)
{
    std::string decoded;
    return QorMIME::decodeSubject(raw, decoded, charset) > 0 ? decoded : raw;
}

std::string reportValue(const std::string& value)
{
    return logSafe(value, kMaxReportValue);
}

}  // namespace

void Qor822MsgProcessor::notifyAndReport(const std::string& timeText, const std::string& actionName,
                                         size_t blockedShown, size_t virusShown)
{
    if (blockedEvents.empty() && virusEvents.empty()) return;
    std::string rawSubject;
    if (mime) (void)mime->getHeader(kHeaderSubject, rawSubject, 0);
    const std::string noticeSubject = subjectIn(rawSubject, config()->getString("notification", "charset"));
    // The lines every record of this message shares.
    const std::string head = "Date\t: " + timeText + "\nFrom\t: " + reportValue(sender) + "\nTo\t: " +
                             reportValue(joinRecipients(recipients, "; ")) + "\nSubject\t: " +
                             reportValue(subjectIn(rawSubject, "UTF-8"));
    // So that a record can be matched with the MTA's log.
    const std::string queueLine = "\nQueueID\t: " + queueId + "\n";
    for (int blocked = 1; blocked >= 0; --blocked) {
        const QorFilterEventList& events = blocked ? blockedEvents : virusEvents;
        const size_t shown = blocked ? blockedShown : virusShown;
        for (size_t i = 0; i < events.size(); ++i) {
            const QorFilterEvent& event = events[i];
            if (i < shown) notify(event, blocked != 0, timeText, noticeSubject, actionName);
            std::string record;
            record.reserve(kReportReserve);
            record += head;
            record += "\nFile\t: " + reportValue(event.fileName);
            record += blocked ? "\nType\t: " + reportValue(event.fileType) : "\nVirus\t: " + reportValue(event.virusName);
            record += "\nAction\t: " + event.actionName + "\nMAction\t: " + actionName + queueLine + kReportRule;
            QorLog::getLog(blocked ? kLogType : kLogVirus) << record << std::endl;
        }
    }
}

// The notifications the switches ask for, in the order administrator,
// sender, recipients. All recipients share one notification; a message
// without recipients gets none of that kind.
void Qor822MsgProcessor::notify(const QorFilterEvent& event, bool blocked, const std::string& timeText,
                                const std::string& subject, const std::string& actionName)
{
    const NoticeKinds& kinds = blocked ? kBlockedNotices : kVirusNotices;
    const std::string from = bracketed(config()->getString("notification", "sender"));
    for (int who = 0; who < 3; ++who) {
        if (config()->getString("notification", kinds.key[who])[0] != '1') continue;
        std::string to;
        if (who == 0) {
            to = bracketed(config()->getString("admin", "email_address"));
        } else if (who == 1) {
            to = bracketed(sender);
        } else {
            if (recipients.empty()) continue;
            std::vector<std::string> addresses;
            for (const std::string& r : recipients) addresses.push_back(bracketed(r));
            to = joinRecipients(addresses, ";");
            if (QorLog::getLevel() > 2) {
                QorLog::getLog(kLogDebug) << QOR_SITE(kSource) << "Recipient:" << logSafe(to) << std::endl;
            }
        }
        auto notice = std::make_unique<QorNotification>(kinds.kind[who]);
        notice->setSender(from);
        notice->setRecipient(to);
        notice->setVariable(kVarDateTime, timeText);
        notice->setVariable(kVarSender, sender);
        notice->setVariable(kVarRcpts, joinRecipients(recipients, "; "));
        notice->setVariable(kVarSubject, subject);
        notice->setVariable(kVarFileName, event.fileName);
        notice->setVariable(blocked ? kVarFileType : kVarVirusName, blocked ? event.fileType : event.virusName);
        notice->setVariable(kVarAction, event.actionName);
        notice->setVariable(kVarMessageAction, actionName);
        notifications.push_back(std::move(notice));
    }
}

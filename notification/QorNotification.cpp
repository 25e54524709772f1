// Notification rendering: the kind's subject and template keys, placeholder
// passes over the template, and the queue-file pair in the notification queue.
#include "QorNotification.h"

#include <fcntl.h>

#include <cstring>

#include "QorConfig.h"
#include "QorQueueFile.h"

namespace {

constexpr const char* kSection = "notification";
constexpr const char* kQueueKey = "notification_queue";
constexpr const char* kFromName = "\"Halvane AntiVirus for Sendmail\"";
constexpr int kTemplateBufferSize = 4096;

struct KindKeys {
    const char* subject;
    const char* body;
};

constexpr KindKeys kKindKeys[] = {
    {"email_virus_detected_admin_subject", "email_virus_detected_admin_msg"},
    {"email_virus_detected_sender_subject", "email_virus_detected_sender_msg"},
    {"email_virus_detected_recipient_subject", "email_virus_detected_recipient_msg"},
    {"email_file_blocked_admin_subject", "email_file_blocked_admin_msg"},
    {"email_file_blocked_sender_subject", "email_file_blocked_sender_msg"},
    {"email_file_blocked_recipient_subject", "email_file_blocked_recipient_msg"},
    {"schedule_update_admin_notification_subject", "schedule_update_admin_notification_msg"},
};
constexpr int kKindCount = sizeof(kKindKeys) / sizeof(kKindKeys[0]);

// The whole template file, cut at its first NUL; false when it cannot be read
// or is larger than limit.
bool readTemplate(const char* path, std::string& text, size_t limit)
{
    QorDskFile file(path, O_RDONLY, 0600, kTemplateBufferSize);
    if (!file.isValid()) return false;
    int size = file.size();
    if (size < 0 || static_cast<size_t>(size) > limit) return false;
    text.assign(static_cast<size_t>(size), '\0');
    int got = 0;
    while (got < size) {
        int n = file.read(reinterpret_cast<unsigned char*>(&text[got]), size - got);
        if (n < 0) return false;
        if (n == 0) break;  // the file shrank meanwhile
        got += n;
    }
    text.resize(static_cast<size_t>(got));
    size_t nul = text.find('\0');
    if (nul != std::string::npos) text.resize(nul);
    return true;
}

std::string joined(const std::vector<std::string>& items, const char* separator)
{
    std::string out;
    for (const std::string& item : items) {
        if (!out.empty()) out += separator;
        out += item;
    }
    return out;
}

}  // namespace

void bracketAddress(std::string& address)
{
    if (address.size() >= 2 && address[0] != '<') address = "<" + address + ">";
}

std::vector<std::string> notificationRecipients(const std::string& recipient)
{
    std::vector<std::string> out;
    std::string current;
    bool inAngle = false;
    bool inQuote = false;
    auto finish = [&]() {
        trimLeft(current, " \t");
        trimRight(current, " \t");
        if (!current.empty() && current != "<>") out.push_back(current);
        current.clear();
    };
    for (size_t i = 0; i < recipient.size(); ++i) {
        char c = recipient[i];
        if (inQuote) {
            if (c == '\\' && i + 1 < recipient.size()) {
                current += c;
                c = recipient[++i];
            } else if (c == '"') {
                inQuote = false;
            }
        } else if (c == '"') {
            inQuote = true;
        } else if (c == '<') {
            inAngle = true;
        } else if (c == '>') {
            inAngle = false;
        } else if (c == ';' && !inAngle) {
            finish();
            continue;
        }
        current += c;
    }
    finish();
    return out;
}

int renderNotificationBody(std::string& text, const std::map<int, std::string>& values, size_t limit)
{
    auto fill = [&values](int id, std::string& out) {
        auto it = values.find(id);
        if (it != values.end()) out += it->second;
        return true;  // an unset variable renders empty
    };
    return fillPlaceholders(text, fill, false, limit) ? 0 : -1;
}

QorNotification::QorNotification(int k, size_t limit) : kind(k), bodyLimit(limit) { valid = 1; }

QorNotification::~QorNotification()
{
    try {
        queue();
    } catch (...) {
        // Out of memory while rendering: the mail is dropped like any failure.
    }
}

void QorNotification::setVariable(int id, const std::string& value) { values[id] = value; }

void QorNotification::setSender(const std::string& address) { sender = address; }

void QorNotification::setRecipient(const std::string& r) { recipient = r; }

int QorNotification::writeQueueFiles(QorFile* control, QorFile* data, const char* subject,
                                     const char* body)
{
    std::vector<std::string> recipients = notificationRecipients(recipient);
    if (control == nullptr || data == nullptr || recipients.empty()) return -1;
    const int eol = kQueueEolCrLf;
    bool ok = writeQueueLine(*control, kQueueSender, sender, eol) >= 0;
    for (const std::string& r : recipients) {
        ok = ok && writeQueueLine(*control, kQueueRecipient, r, eol) >= 0;
    }
    ok = ok && writeQueueLine(*control, kQueueHeader, std::string("From: ") + kFromName + sender,
                              eol) >= 0;
    ok = ok && writeQueueLine(*control, kQueueHeader, "To: " + joined(recipients, ", "), eol) >= 0;
    ok = ok && writeQueueLine(*control, kQueueHeader,
                              std::string("Subject: ") + (subject ? subject : ""), eol) >= 0;
    if (ok && body != nullptr && *body != '\0') {
        int len = static_cast<int>(std::strlen(body));
        ok = data->write(reinterpret_cast<const unsigned char*>(body), len) == len;
    }
    return ok ? 0 : -1;
}

void QorNotification::queue()
{
    if (kind < 0 || kind >= kKindCount) return;
    if (notificationRecipients(recipient).empty()) return;

    const QorConfig* config = QorConfig::getInstance();
    std::string subject = config->getString(kSection, kKindKeys[kind].subject);
    std::string templatePath = config->getString(kSection, kKindKeys[kind].body);
    std::string queueDir = config->getString(kSection, kQueueKey);

    std::string body;
    if (!readTemplate(templatePath.c_str(), body, bodyLimit)) return;
    if (renderNotificationBody(body, values, bodyLimit) < 0) return;
    // A NUL from a value would cut the body short when it is written.
    for (char& c : body) {
        if (c == '\0') c = ' ';
    }

    QorQueueFilePair pair(queueDir, kNotificationPrefix, kQueueEolCrLf);
    if (!pair.isValid()) return;
    if (writeQueueFiles(pair.control(), pair.data(), subject.c_str(), body.c_str()) < 0) return;
    (void)pair.commit();  // a failed pair has removed itself; nothing to report
}

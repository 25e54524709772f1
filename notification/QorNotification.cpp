// Notification rendering: the kind's subject and template keys, placeholder
// passes over the template, and the queue-file pair in the notification queue.
#include "QorNotification.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "QorConfig.h"
#include "QorLog.h"
#include "QorQueueFile.h"

namespace {

constexpr const char* kSection = "notification";
constexpr const char* kQueueKey = "notification_queue";
constexpr const char* kFromName = "\"Halvane AntiVirus for Sendmail\" ";
constexpr int kTemplateBufferSize = 4096;

// The name is spliced into the sentence send() builds, "Can't queue the " + name + ": " + reason,
// so it reads as a noun phrase without an article. toAdministrator decides in queue() whether a
// missing recipient is a failure or simply nothing to send.
struct KindKeys {
    const char* subject;
    const char* body;
    const char* name;  // as a failure names the notice
    bool toAdministrator;
};

// Indexed directly by a notification's kind, so the row order is part of the contract: moving a
// row gives existing kinds another subject, template and failure name.
constexpr KindKeys kKindKeys[] = {
    {"email_virus_detected_admin_subject", "email_virus_detected_admin_msg", "virus notice to the administrator", true},
    {"email_virus_detected_sender_subject", "email_virus_detected_sender_msg", "virus notice to the sender", false},
    {"email_virus_detected_recipient_subject", "email_virus_detected_recipient_msg", "virus notice to the recipients",
     false},
    {"email_file_blocked_admin_subject", "email_file_blocked_admin_msg", "blocked-file notice to the administrator",
     true},
    {"email_file_blocked_sender_subject", "email_file_blocked_sender_msg", "blocked-file notice to the sender", false},
    {"email_file_blocked_recipient_subject", "email_file_blocked_recipient_msg",
     "blocked-file notice to the recipients", false},
    {"schedule_update_admin_notification_subject", "schedule_update_admin_notification_msg",
     "scheduled-update notice to the administrator", true},
};
// Taken from the table, so the range check in queue() follows when a row is added.
constexpr int kKindCount = sizeof(kKindKeys) / sizeof(kKindKeys[0]);

// Fixed English names, because a mail date must not follow the locale as strftime's names do.
// Indexed by tm_wday (Sunday is 0) and tm_mon (January is 0).
const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The whole template file, cut at its first NUL; "" when it was read, else
// why it could not be. A file larger than limit cannot be.
std::string readTemplate(const std::string& path, std::string& text, size_t limit)
{
    if (path.empty()) return "its template key is not set";
    const std::string problem = readableFileProblem(path);
    if (!problem.empty()) return "template " + path + " " + problem;
    QorDskFile file(path.c_str(), O_RDONLY, 0600, kTemplateBufferSize);
    if (!file.isValid()) return "template " + path + " is unreadable";
    int size = file.size();
    // Must come before the cast below, which would turn a negative size into a huge one.
    if (size < 0) return "template " + path + " is unreadable";
    if (static_cast<size_t>(size) > limit) return "template " + path + " is too large";
    text.assign(static_cast<size_t>(size), '\0');
    int got = 0;
    // A read may deliver fewer bytes than asked, so each round continues at got until the size
    // measured above is reached.
    while (got < size) {
        int n = file.read(reinterpret_cast<unsigned char*>(&text[got]), size - got);
        if (n < 0) return "template " + path + " is unreadable";
        if (n == 0) break;  // the file shrank meanwhile
        got += n;
    }
    text.resize(static_cast<size_t>(got));
    size_t nul = text.find('\0');
    if (nul != std::string::npos) text.resize(nul);
    return "";
}

std::string hostName()
{
    // One byte more than gethostname may fill stays zero, so a name cut to fit is still
    // terminated.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || !name[0]) return "localhost";
    // A host name holds no character that would end the header or the id.
    std::string host = name;
    // The name ends up between '@' and '>' in newMessageId(). Spaces and control characters are
    // replaced too: "my host" becomes "my-host".
    for (char& c : host) {
        if (c <= ' ' || c == '<' || c == '>' || c == '@' || c == 0x7f) c = '-';
    }
    return host;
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

// Turns "a@b" into "<a@b>". "<>" already starts with a bracket and stays as it is, as do strings
// shorter than two characters.
void bracketAddress(std::string& address)
{
    if (address.size() >= 2 && address[0] != '<') address = "<" + address + ">";
}

// Splits at each ';' that is outside quotes and angle brackets. For example, "A;B" <a@x>; <>; c@y
// gives two entries: "A;B" <a@x> with its quotes kept, and c@y.
std::vector<std::string> notificationRecipients(const std::string& recipient)
{
    std::vector<std::string> out;
    std::string current;
    bool inAngle = false;
    bool inQuote = false;
    // Blank entries and the null address "<>" are dropped here, so an empty result means there is
    // nobody to write to; queue() and writeQueueFiles() both depend on that.
    auto finish = [&]() {
        trimLeft(current, " \t");
        trimRight(current, " \t");
        if (!current.empty() && current != "<>") out.push_back(current);
        current.clear();
    };
    for (size_t i = 0; i < recipient.size(); ++i) {
        char c = recipient[i];
        if (inQuote) {
            // An escaped character is copied together with its backslash, so \" inside a quoted
            // name does not end the quote.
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
    // The last address has no ';' after it and would otherwise be lost.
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

std::string mailDate(time_t when)
{
    struct tm t {};
    localtime_r(&when, &t);
    // tm_gmtoff is in seconds east of UTC. The sign is split off before dividing, since a negative
    // remainder would print its own minus: -12600 s gives -210 min, shown is 210, and the text
    // ends in -0330.
    const long offset = t.tm_gmtoff / 60;
    const long shown = offset < 0 ? -offset : offset;
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", kDays[t.tm_wday % 7], t.tm_mday,
                  kMonths[t.tm_mon % 12], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec, offset < 0 ? '-' : '+',
                  shown / 60, shown % 60);
    return text;
}

std::string newMessageId()
{
    // Atomic, so threads of one process draw different numbers even within the same second.
    static std::atomic<unsigned long> made{0};
    unsigned long long unique = 0;
    // GRND_NONBLOCK makes the call fail rather than wait while the random pool is not ready; the
    // process id and counter then stand in for the random part.
    if (getrandom(&unique, sizeof unique, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof unique))
        unique = (static_cast<unsigned long long>(getpid()) << 32) ^ made.load();
    char text[96];
    std::snprintf(text, sizeof text, "<ZEPA.%lld.%d.%lu.%016llx@", static_cast<long long>(time(nullptr)),
                  static_cast<int>(getpid()), made.fetch_add(1), unique);
    return text + hostName() + ">";
}

QorNotification::QorNotification(int k, size_t limit) : kind(k), bodyLimit(limit) { valid = 1; }

// Sends the notice if send() was never called, so the variables and addresses must be set before
// the object goes away. With no caller left to receive the failure, it is logged. Exceptions are
// caught because one leaving a destructor would end the process.
QorNotification::~QorNotification()
{
    try {
        std::string failure;
        if (!sent && send(failure) < 0 && QorLog::getLevel() > 0)
            QorLog::getLog(kLogGeneral) << "[ERROR]" << failure << std::endl;
    } catch (...) {
        // Out of memory while rendering: nothing more can be done.
    }
}

int QorNotification::send(std::string& failure)
{
    if (sent) return 0;
    // Set before the attempt, so a failed notice is not tried again by the destructor. A later
    // send() returns 0 whatever the first one gave.
    sent = true;
    const std::string why = queue();
    if (why.empty()) return 0;
    // The index is in range here: queue() returns an empty reason for an unknown kind.
    failure = std::string("Can't queue the ") + kKindKeys[kind].name + ": " + why + ".";
    return -1;
}

void QorNotification::setVariable(int id, const std::string& value) { values[id] = value; }

void QorNotification::setSender(const std::string& address) { sender = address; }

void QorNotification::setRecipient(const std::string& r) { recipient = r; }

// Writes the envelope lines (sender, then one per recipient) and the headers to control, and the
// body to data. Once one write fails, ok skips the rest and the result is -1, on which queue()
// does not commit the pair.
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
    // The address in angle brackets, as a display name asks (RFC 5322).
    std::string from = sender.empty() ? "<>" : sender;
    bracketAddress(from);
    ok = ok && writeQueueLine(*control, kQueueHeader, std::string("From: ") + kFromName + from, eol) >= 0;
    ok = ok && writeQueueLine(*control, kQueueHeader, "To: " + joined(recipients, ", "), eol) >= 0;
    ok = ok && writeQueueLine(*control, kQueueHeader,
                              std::string("Subject: ") + (subject ? subject : ""), eol) >= 0;
    ok = ok && writeQueueLine(*control, kQueueHeader, "Date: " + mailDate(time(nullptr)), eol) >= 0;
    ok = ok && writeQueueLine(*control, kQueueHeader, "Message-ID: " + newMessageId(), eol) >= 0;
    // An empty body leaves the data file untouched and still counts as success.
    if (ok && body != nullptr && *body != '\0') {
        int len = static_cast<int>(std::strlen(body));
        ok = data->write(reinterpret_cast<const unsigned char*>(body), len) == len;
    }
    return ok ? 0 : -1;
}

// Returns the reason for a failure, or "" both when the pair was committed and when there was
// nothing to send.
std::string QorNotification::queue()
{
    if (kind < 0 || kind >= kKindCount) return "";
    // A notice to the null sender is none to send; one to the administrator is.
    if (notificationRecipients(recipient).empty())
        return kKindKeys[kind].toAdministrator ? "no recipient ([admin] email_address is empty)" : "";

    const QorConfig* config = QorConfig::getInstance();
    std::string subject = config->getString(kSection, kKindKeys[kind].subject);
    std::string templatePath = config->getString(kSection, kKindKeys[kind].body);
    std::string queueDir = config->getString(kSection, kQueueKey);

    std::string body;
    const std::string unread = readTemplate(templatePath, body, bodyLimit);
    if (!unread.empty()) return unread;
    // bodyLimit applies twice: to the template file as read and to the text after the values are
    // filled in.
    if (renderNotificationBody(body, values, bodyLimit) < 0)
        return "template " + templatePath + " renders too large a body";
    // A NUL from a value would cut the body short when it is written.
    for (char& c : body) {
        if (c == '\0') c = ' ';
    }

    if (queueDir.empty()) return "[notification] notification_queue is not set";
    QorQueueFilePair pair(queueDir, kNotificationPrefix, kQueueEolCrLf);
    // A failed pair removes itself.
    if (pair.isValid() && writeQueueFiles(pair.control(), pair.data(), subject.c_str(), body.c_str()) == 0 &&
        pair.commit() == 0)
        return "";
    // The directory is examined only after the attempt failed, to give a more precise reason; if
    // it shows no problem, the general wording is used.
    const std::string problem = directoryProblem(queueDir);
    return "queue " + queueDir + " " + (problem.empty() ? "could not take the files" : problem);
}

// A notification mail of one of seven kinds. The caller sets the addresses and
// the template variables; send(), or else destroying the object, renders the
// kind's subject and template from [notification] and queues the mail as a
// queue-file pair in [notification] notification_queue, with the headers a
// mail needs (From with its address in angle brackets, To, Subject, Date,
// Message-ID). A notice that cannot be made is never dropped without a word:
// send() says why, and the destructor logs it at level 1.
#pragma once

#include <time.h>

#include <map>
#include <string>
#include <vector>

#include "QorBaseObj.h"
#include "QorFile.h"
#include "QorNotificationVariables.h"

// Largest template, and largest body after placeholder replacement: a value
// from mail may fill many placeholders of one template.
constexpr size_t kMaxNotificationBody = 4u << 20;

class QorNotification : public QorBaseObj {
public:
    enum Kind {
        kVirusAdmin = 0,
        kVirusSender = 1,
        kVirusRecipient = 2,
        kBlockedAdmin = 3,
        kBlockedSender = 4,
        kBlockedRecipient = 5,
        kScheduleUpdateAdmin = 6,
    };

    // bodyLimit bounds the template and the rendered body.
    explicit QorNotification(int kind, size_t bodyLimit = kMaxNotificationBody);
    // Sends the mail unless send() did; a failure goes to the general log.
    // Never throws.
    ~QorNotification() override;
    QorNotification(const QorNotification&) = delete;
    QorNotification& operator=(const QorNotification&) = delete;

    // A second call for an id replaces the value; ids outside 0..13 are kept
    // but never rendered.
    void setVariable(int id, const std::string& value);
    void setSender(const std::string& address);
    // One string; several addresses are joined with ";".
    void setRecipient(const std::string& recipient);

    // Renders and queues the mail, once: 0 when it was queued or there is
    // nobody to send it to (a sender or recipients notice for the null
    // address); -1 with failure naming the notice, the reason and the path.
    [[nodiscard]] int send(std::string& failure);

    int getKind() const { return kind; }
    const std::string& getSender() const { return sender; }
    const std::string& getRecipient() const { return recipient; }
    const std::map<int, std::string>& getVariables() const { return values; }

    // The notification's control lines ("S", one "R" per recipient, "HFrom: ",
    // "HTo: ", "HSubject: ", "HDate: ", "HMessage-ID: ", each ending CR LF)
    // into control and the body into data; -1 when any write failed or there
    // is no recipient.
    [[nodiscard]] int writeQueueFiles(QorFile* control, QorFile* data, const char* subject,
                                      const char* body);

private:
    // The reason it cannot be queued, "" once it is.
    std::string queue();

    int kind;
    size_t bodyLimit;
    bool sent = false;
    std::map<int, std::string> values;
    std::string sender;
    std::string recipient;
};

// "<" + address + ">" unless the address is shorter than 2 characters or
// already starts with "<".
void bracketAddress(std::string& address);

// A Date header's value for when (RFC 5322, local time with its offset,
// English names whatever the locale).
std::string mailDate(time_t when);
// A Message-ID header's value: "<" unique text "@" host ">".
std::string newMessageId();

// The addresses of a recipient string: split at ";" outside angle brackets
// and double quotes, trimmed of blanks; empty ones and the null address "<>"
// are dropped.
std::vector<std::string> notificationRecipients(const std::string& recipient);

// Replaces the placeholders of ids 0..13 in one pass left to right; inserted
// values are never searched again, and an id without a value gives "". -1,
// text unchanged, when the result would pass limit.
[[nodiscard]] int renderNotificationBody(std::string& text, const std::map<int, std::string>& values,
                                         size_t limit = kMaxNotificationBody);

// Template rendering, recipient splitting, queued notifications and
// queue-file control lines fed with arbitrary templates, variable values,
// recipient strings and header lines: the rendered body stays within its
// limit, the split loses nothing but blanks, separators and null addresses, a
// notification is queued exactly when it has a recipient and its body fits,
// with that body, and no value can add a control line of its own.
// Byte 0 is a knob: the kind (bits 0-2, 7 none), no queue directory (bit 3),
// no template file (bit 4), the pair's line ends (bit 5) and format (bit 6),
// and a body limit lowered to 4 KiB (bit 7); 0xFD to 0xFF pad the template to
// one byte under, at and over that limit.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "FuzzEnv.h"
#include "QorNotification.h"
#include "QorQueueFile.h"

namespace {

std::vector<std::string> pieces(const uint8_t* data, size_t size)
{
    std::vector<std::string> out(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0xff) {
            out.emplace_back();
        } else {
            out.back() += static_cast<char>(data[i]);
        }
    }
    return out;
}

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Every control line starts with a known letter, or continues a header line;
// the quarantine format has "H" on every header line and no closing line.
void checkControl(const std::string& control, bool quarantine)
{
    std::istringstream in(control);
    std::string line;
    bool afterHeader = false;
    bool sawEnd = false;
    while (std::getline(in, line)) {
        if (sawEnd) abort();
        char c = line.empty() ? '\0' : line[0];
        if (c == '.' && line.size() <= 2) {
            sawEnd = true;
        } else if (c == 'S' || c == 'R' || c == 'W') {
            afterHeader = false;
        } else if (c == 'H') {
            afterHeader = true;
        } else if (quarantine || !((c == ' ' || c == '\t') && afterHeader)) {
            abort();
        }
    }
    if (sawEnd == quarantine) abort();
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// What the split promises: every address is trimmed, neither empty nor "<>";
// it loses only blanks, ";" separators and null addresses; and a ";" inside an
// address sits in brackets or quotes, so joining the addresses with ";" splits
// back into the same list.
void checkRecipients(const std::string& input, const std::vector<std::string>& addresses)
{
    size_t count[256] = {};
    for (unsigned char c : input) ++count[c];
    std::string joined;
    for (const std::string& a : addresses) {
        if (a.empty() || a == "<>" || isBlank(a.front()) || isBlank(a.back())) abort();
        for (unsigned char c : a) {
            if (count[c] == 0) abort();  // more of a byte than the input holds
            --count[c];
        }
        if (!joined.empty()) joined += ';';
        joined += a;
    }
    for (int c = 0; c < 256; ++c) {
        if (count[c] != 0 && !isBlank(static_cast<char>(c)) && c != ';' && c != '<' && c != '>') abort();
    }
    if (count[static_cast<unsigned char>('<')] != count[static_cast<unsigned char>('>')]) abort();
    if (!addresses.empty() && addresses.size() - 1 > count[static_cast<unsigned char>(';')]) abort();
    if (notificationRecipients(joined) != addresses) abort();
}

// A notification's control lines: "S", one "R" per recipient, then the From,
// To, Subject, Date and Message-ID headers, each a line of its own ending CR LF.
void checkNotificationControl(const std::string& control, size_t recipients)
{
    std::vector<std::string> lines;
    for (size_t from = 0; from < control.size();) {
        size_t end = control.find("\r\n", from);
        if (end == std::string::npos) abort();
        lines.push_back(control.substr(from, end - from));
        from = end + 2;
    }
    if (lines.size() != recipients + 6) abort();
    for (const std::string& line : lines) {
        if (line.empty() || line.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) abort();
    }
    if (lines[0][0] != kQueueSender) abort();
    for (size_t i = 1; i <= recipients; ++i) {
        if (lines[i][0] != kQueueRecipient) abort();
    }
    if (lines[recipients + 1].compare(0, 7, "HFrom: ") != 0 || lines[recipients + 2].compare(0, 5, "HTo: ") != 0 ||
        lines[recipients + 3].compare(0, 10, "HSubject: ") != 0 || lines[recipients + 4].compare(0, 7, "HDate: ") != 0 ||
        lines[recipients + 5].compare(0, 13, "HMessage-ID: ") != 0) {
        abort();
    }
}

constexpr uint8_t kPadUnder = 0xFD;
constexpr size_t kLowBodyLimit = 4096;

std::string templatePath()
{
    return fuzzenv::baseDir() + "/template.txt";
}

std::string queueDir()
{
    return fuzzenv::baseDir() + "/queue";
}

// A notification of the knob's kind with the input's template, values,
// sender and recipients, under the body limit, is queued, once, exactly when
// it can be.
void checkQueued(uint8_t knob, size_t limit, std::string templ, const std::map<int, std::string>& values,
                 const std::string& sender, const std::string& recipient)
{
    const bool padded = knob >= kPadUnder;
    if (padded) templ.resize(limit - kPadUnder - 1 + knob, '.');
    const int kind = padded ? 0 : knob & 7;
    const bool noQueue = !padded && (knob & 8);
    const bool noTemplate = !padded && (knob & 16);
    if (noTemplate) {
        (void)remove(templatePath().c_str());
    } else {
        fuzzenv::writeText(templatePath(), templ);
    }
    if (noQueue) (void)rmdir(queueDir().c_str());
    else (void)mkdir(queueDir().c_str(), 0700);
    {
        QorNotification mail(kind, limit);
        for (const auto& v : values) mail.setVariable(v.first, v.second);
        mail.setSender(sender);
        mail.setRecipient(recipient);
    }
    std::string body = templ.substr(0, templ.find('\0'));
    const bool fits = templ.size() <= limit && renderNotificationBody(body, values, limit) == 0;
    const bool queued = kind < 7 && !noQueue && !noTemplate && fits && !notificationRecipients(recipient).empty();
    const std::vector<std::string> files = fuzzenv::filesIn(queueDir());
    if (files.size() != (queued ? 2u : 0u)) abort();
    for (const std::string& path : files) {
        const std::string name = path.substr(queueDir().size() + 1);
        if (name.compare(0, 2, "df") == 0) {
            for (char& c : body)
                if (c == '\0') c = ' ';
            if (slurp(path) != body) abort();
        } else if (name.compare(0, 2, "qf") != 0) {
            abort();
        }
        (void)unlink(path.c_str());
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzenv::setUp("notification", "");
    std::string keys;
    for (const char* kind : {"email_virus_detected_admin", "email_virus_detected_sender", "email_virus_detected_recipient",
                             "email_file_blocked_admin", "email_file_blocked_sender", "email_file_blocked_recipient",
                             "schedule_update_admin_notification"}) {
        keys += std::string(kind) + "_subject=Notice %SUBJECT%\n" + kind + "_msg=" + templatePath() + "\n";
    }
    fuzzenv::configure("[notification]\nnotification_queue=" + queueDir() + "\n" + keys);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t length)
{
    if (length == 0) return 0;
    const uint8_t knob = bytes[0];
    const uint8_t* data = bytes + 1;
    const size_t size = length - 1;
    const size_t limit = knob & 0x80 ? kLowBodyLimit : kMaxNotificationBody;
    std::vector<std::string> parts = pieces(data, size);

    std::string body = parts[0];
    std::map<int, std::string> values;
    for (size_t i = 1; i < parts.size() && i <= kNotificationVariableCount; ++i) {
        values[static_cast<int>(i - 1)] = parts[i];
    }
    if (renderNotificationBody(body, values, limit) == 0 && body.size() > limit) abort();

    // The whole input as one recipient string, the pieces as sender and subject.
    const std::string recipient(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> addresses = notificationRecipients(recipient);
    checkRecipients(recipient, addresses);
    {
        // Kind 7 is no kind: destroying it queues nothing.
        QorNotification mail(7);
        mail.setRecipient(recipient);
        mail.setSender(parts.back());
        QorMemFile control("", O_WRONLY, 0600, 4096, nullptr);
        QorMemFile text("", O_WRONLY, 0600, 4096, nullptr);
        const char* dataText = parts.size() > 1 ? parts[1].c_str() : nullptr;
        const int n = mail.writeQueueFiles(&control, &text, parts[0].c_str(), dataText);
        if (n != (addresses.empty() ? -1 : 0)) abort();
        if (n == 0) {
            checkNotificationControl(std::string(reinterpret_cast<char*>(control.getBuffer()),
                                                 static_cast<size_t>(control.size())),
                                     addresses.size());
            const std::string written(reinterpret_cast<char*>(text.getBuffer()), static_cast<size_t>(text.size()));
            if (written != (dataText ? std::string(dataText) : std::string())) abort();
        }
    }
    checkQueued(knob, limit, parts[0], values, parts.back(), recipient);

    {
        QorQueueFilePair pair(fuzzenv::tmpDir(), kVirusQuarantinePrefix, knob & 32 ? kQueueEolCrLf : kQueueEolLf,
                              knob & 64 ? kQueueQuarantineFormat : kQueueSendmailFormat);
        if (!pair.isValid()) abort();
        const char letters[] = {kQueueSender, kQueueRecipient, kQueueReason};
        for (size_t i = 0; i < parts.size(); ++i) {
            int n = i % 2 == 0 ? pair.addLine(letters[i % 3], parts[i]) : pair.addHeaderLine(parts[i]);
            if (n < 0) abort();
        }
        if (pair.commit() != 0) abort();
        checkControl(slurp(pair.controlPath()), knob & 64);
        unlink(pair.controlPath().c_str());
        unlink(pair.dataPath().c_str());
    }
    if (fuzzenv::entriesIn(fuzzenv::tmpDir()) != 0) abort();  // the pair left more than its two files
    return 0;
}

// Action names of the events: one table of eight names, entries 0 to 3 for
// attachment actions and 4 + m for message action m; any other value is
// named "UNKNOWN", never read past the table.
#include "QorFilterEvents.h"

#include "QorLog.h"

namespace {

constexpr int kAttachmentActions = 4;
constexpr int kMessageActions = 4;
const char* const kActionNames[kAttachmentActions + kMessageActions] = {
    "PASS", "DELETE", "QUARANTINE", "CLEAN", "REJECT", "DROP", "QUARANTINE", "DELIVER",
};

}  // namespace

const char* attachmentActionName(int action)
{
    return action >= 0 && action < kAttachmentActions ? kActionNames[action] : kUnknownActionName;
}

const char* messageActionName(int action)
{
    return action >= 0 && action < kMessageActions ? kActionNames[kAttachmentActions + action]
                                                   : kUnknownActionName;
}

std::string eventText(const std::string& text)
{
    // Names are UTF-8 as readers decode them: a cut never splits a character.
    size_t cut = text.size() < kMaxEventText ? text.size() : kMaxEventText;
    if (cut < text.size()) {
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    }
    std::string safe = logSafe(text.substr(0, cut), cut);
    // C1 controls too: NEL ends a line for some readers.
    std::string out;
    out.reserve(safe.size());
    for (size_t i = 0; i < safe.size(); ++i) {
        const unsigned char next = i + 1 < safe.size() ? static_cast<unsigned char>(safe[i + 1]) : 0;
        if (static_cast<unsigned char>(safe[i]) == 0xC2 && next >= 0x80 && next <= 0x9F) {
            out += '?';
            ++i;
        } else {
            out += safe[i];
        }
    }
    return out;
}

std::string joinRecipients(const std::vector<std::string>& recipients, const char* separator)
{
    std::string out;
    for (size_t i = 0; i < recipients.size(); ++i) {
        if (i > 0) out += separator;
        out += recipients[i];
    }
    return out;
}

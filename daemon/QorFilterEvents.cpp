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
    return logSafe(text, kMaxEventText);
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

// The template variables shared by notifications and inline stamps: one
// placeholder per id, 0 to 13. The id is also the key under which a
// notification holds the variable's value.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

enum QorNotificationVariable {
    kVarAction = 0,
    kVarDateTime = 1,
    kVarFileName = 2,
    kVarMessageAction = 3,
    kVarMessageId = 4,
    kVarQuarantinePath = 5,
    kVarRcpts = 6,
    kVarSender = 7,
    kVarSubject = 8,
    kVarVirusName = 9,
    kVarFileType = 10,
    kVarVirusPatternNum = 11,
    kVarAdditionalThreatsPatternNum = 12,
    kVarScanEngineVer = 13,
};

constexpr int kNotificationVariableCount = 14;

inline constexpr const char* notificationVariables[kNotificationVariableCount] = {
    "%ACTION%",
    "%DATE_TIME%",
    "%FILE_NAME%",
    "%MESSAGE_ACTION%",
    "%MESSAGE_ID%",
    "%QUARANTINE_PATH%",
    "%RCPTS%",
    "%SENDER%",
    "%SUBJECT%",
    "%VIRUS_NAME%",
    "%FILE_TYPE%",
    "%VIRUS_PATTERN_NUM%",
    "%ADDITIONAL_THREATS_PATTERN_NUM%",
    "%SCAN_ENGINE_VER%",
};

// Fills the placeholders of text in one pass, left to right. A value is never
// searched again, so text from mail (a file name "%RCPTS%", say) cannot pull
// other values into a notification or stamp. fill(id, out) appends the value
// of id to out, or returns false to leave that placeholder as it stands. With
// firstOnly only the first occurrence of a placeholder is filled. False, with
// text unchanged, when the result would pass limit bytes.
template <class F>
bool fillPlaceholders(std::string& text, F&& fill, bool firstOnly, size_t limit)
{
    std::string out;
    bool filled[kNotificationVariableCount] = {};
    size_t from = 0;  // text before this is in out
    size_t pos = text.find('%');
    while (pos != std::string::npos) {
        int id = 0;
        size_t len = 0;
        for (; id < kNotificationVariableCount; ++id) {
            len = std::strlen(notificationVariables[id]);
            if (!(firstOnly && filled[id]) && text.compare(pos, len, notificationVariables[id]) == 0)
                break;
        }
        if (id == kNotificationVariableCount) {
            pos = text.find('%', pos + 1);
            continue;
        }
        out.append(text, from, pos - from);
        const size_t mark = out.size();
        if (fill(id, out)) {
            filled[id] = true;
        } else {
            out.resize(mark);
            out.append(text, pos, len);
        }
        if (out.size() > limit) return false;
        from = pos + len;
        pos = text.find('%', from);
    }
    if (out.size() + (text.size() - from) > limit) return false;
    out.append(text, from, std::string::npos);
    text.swap(out);
    return true;
}

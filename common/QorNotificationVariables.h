// The template variables shared by notifications and inline stamps: one
// placeholder per id, 0 to 13. The id is also the key under which a
// notification holds the variable's value.
#pragma once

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

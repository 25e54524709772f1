// The record the scanning pipeline keeps for each blocked attachment and for
// each virus found; inline stamps read its seven strings and change nothing.
#pragma once

#include <cstddef>
#include <string>

// Longest value (file name, subject, ...) that goes into one stamp.
constexpr size_t kMaxStampValue = 1024;

struct QorFilterEvent {
    // The attachment's name; for an archive member: member " (in " attachment ")".
    std::string fileName;
    // Blocked category ("Executable", ...); empty in virus events.
    std::string fileType;
    // One virus name; empty in blocked events.
    std::string virusName;
    // "PASS", "DELETE", "QUARANTINE" or "CLEAN".
    std::string actionName;
    // "REJECT", "DROP", "QUARANTINE" or "DELIVER".
    std::string messageActionName;
    // Envelope sender as the milter recorded it.
    std::string sender;
    // Envelope recipients in their order, joined with ", "; no more than a
    // stamp shows (kMaxStampValue bytes and the one after, where a stamp
    // looks for a character's end).
    std::string recipients;
    // Code of the attachment action that actionName names.
    int action = 0;
    // Kept for the pipeline; the MIME engine never reads it.
    int reserved = 0;
};

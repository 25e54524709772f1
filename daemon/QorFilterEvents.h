// Filter events of one message: the action-name table that events and the
// message action are named from, and the one rule for text from mail or the
// engine (file and virus names) that goes into an event: one line, bounded.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "QorFilterEvent.h"

using QorFilterEventList = std::vector<QorFilterEvent>;

// Name of an action value that the table does not hold.
constexpr const char* kUnknownActionName = "UNKNOWN";
// Virus name of a detection the engine gave no name (a heuristic or generic
// detection): it is reported like any other. A name with a blank is no
// engine's virus name.
constexpr const char* kUnknownThreatName = "Unknown threat";
// Longest file or virus name kept in an event.
constexpr size_t kMaxEventText = 1024;

// "PASS", "DELETE", "QUARANTINE", "CLEAN" for attachment actions 0 to 3.
const char* attachmentActionName(int action);
// "REJECT", "DROP", "QUARANTINE", "DELIVER" for message actions 0 to 3.
const char* messageActionName(int action);

// Text made fit for an event: control bytes (C1 controls of UTF-8 too)
// shown as "?", cut to at most kMaxEventText bytes between two UTF-8
// characters, so it can break no log line, stamp or queue line.
std::string eventText(const std::string& text);

// The envelope recipients joined by separator (", " in events, "; " in
// reports and notification texts); empty without recipients.
std::string joinRecipients(const std::vector<std::string>& recipients, const char* separator);

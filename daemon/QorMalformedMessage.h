// What becomes of a message the MIME engine found malformed: [message]
// malformed_action, and the quarantine copy of the message as Sendmail
// sent it, taken from the per-message record's spool.
#pragma once

#include <libmilter/mfapi.h>

#include <string>

// What the stored reason of a malformed message starts with.
constexpr const char* kMalformedReason = "This is a malformed message.";

// The reply [message] malformed_action asks for: 0 (and any unknown value)
// reject, 1 discard, 2 quarantine and discard, 3 pass unscanned. A
// quarantine that fails answers a temporary failure: a malformed message is
// never dropped without its copy. rule says why the message is malformed.
sfsistat malformedAction(SMFICTX* ctx, const char* rule);

// The stored reason: kMalformedReason, then the rule the message broke.
std::string malformedReason(const char* rule);

// Stores the spooled message as a quarantine pair in [message]
// quarantine_path: "S", "R" and "W" (malformedReason) lines, "H" before every
// spooled header line, the body as the data file. 0, or -1 with nothing left
// behind.
[[nodiscard]] int quarantineMalformedMessage(SMFICTX* ctx, const char* rule);

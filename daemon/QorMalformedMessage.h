// What becomes of a message the MIME engine found malformed: [message]
// malformed_action, and the quarantine copy of the message as Sendmail
// sent it, taken from the per-message record's spool.
#pragma once

#include <libmilter/mfapi.h>

// The reply [message] malformed_action asks for: 0 (and any unknown value)
// reject, 1 discard, 2 quarantine and discard, 3 pass unscanned. A
// quarantine that fails answers a temporary failure: a malformed message is
// never dropped without its copy.
sfsistat malformedAction(SMFICTX* ctx);

// Stores the spooled message as a quarantine pair in [message]
// quarantine_path: "S", "R" and "W" lines, "H" before every spooled header
// line, the body as the data file. 0, or -1 with nothing left behind.
[[nodiscard]] int quarantineMalformedMessage(SMFICTX* ctx);

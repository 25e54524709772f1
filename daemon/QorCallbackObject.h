// The per-message record of a milter connection: envelope, spool and the
// counts of the top-level headers that the verdict may have to change. It
// hangs on the connection's private pointer from envfrom to the end of the
// message; only that connection's thread touches it. Spool writes are
// checked: a lost byte marks the record, and such a message is never scanned.
#pragma once

#include <libmilter/mfapi.h>

#include <memory>
#include <string>
#include <vector>

#include "QorMilterServer.h"
#include "QorTempFile.h"

// Working-file prefix of the message spool.
constexpr const char* kSpoolPrefix = "ZEPA-MFLI";

struct QorCallbackObject {
    std::string sender;
    // Sendmail's queue id, as every line about the message shows it.
    std::string queueId;
    std::vector<std::string> recipients;
    std::unique_ptr<QorTempFile> spool;
    // Bytes spooled (header lines and body), counted in 64 bits: the size
    // limit holds past 2 GiB too.
    unsigned long long spooled = 0;
    // A spool write failed: the spool is not the message.
    int spoolFailed = 0;
    // Top-level headers of these names that Sendmail holds.
    int transferEncodingHeaders = 0;
    int dispositionHeaders = 0;
    int mimeVersionHeaders = 0;

    // Appends to the spool; false (and spoolFailed set) when a byte was lost.
    bool append(const void* bytes, size_t length);
};

// The record of the connection, null when there is none (also while an
// answer is kept).
QorCallbackObject* callbackObject(SMFICTX* ctx);
// Destroys the record (its spool is removed unless kept) and clears the
// private pointer; safe without a record and on every path. 0.
int releaseCallbackObject(SMFICTX* ctx) noexcept;

// Sendmail does not wait for the answer of the envelope and header steps,
// which is CONTINUE unless something failed or the message is refused: any
// other answer replaces the record on the private pointer and is given at
// the next step that replies (body or end of message). The first answer
// kept for a message stands; REJECT, DISCARD, ACCEPT and TEMPFAIL are kept
// as they are, anything else as TEMPFAIL.
void keepReply(SMFICTX* ctx, sfsistat reply) noexcept;
// True when an answer is kept for this message.
bool replyKept(SMFICTX* ctx);
// Ends a message at a step that replies: the answer kept for it, or
// TEMPFAIL when none is; the record, if any, is released.
sfsistat takeKeptReply(SMFICTX* ctx) noexcept;

// Sendmail's queue id of the message in ctx (macro "i", made fit for a log
// line), or kNoQueueId when Sendmail sent none.
std::string queueIdOf(SMFICTX* ctx);

// "[ERROR]Unexpected failure in " + name + "." with the queue id, a temporary
// failure, in the general log.
void logCallbackFailure(SMFICTX* ctx, const char* name) noexcept;

// Runs one callback's body: the callback counts as running meanwhile (a
// stopping worker waits for it), and anything thrown ends in the general
// log and a temporary failure, with the record released.
template <class Body>
sfsistat runCallback(SMFICTX* ctx, const char* name, Body body) noexcept
{
    QorActiveCallback active;
    try {
        return body();
    } catch (...) {
        logCallbackFailure(ctx, name);
        (void)releaseCallbackObject(ctx);
        return SMFIS_TEMPFAIL;
    }
}

// The same for a step whose answer Sendmail does not wait for: it answers
// NOREPLY (the negotiation asked for that; any other answer costs an error
// line in syslog from libmilter). Only CONTINUE goes no further: any other
// answer of the body, and a temporary failure for anything it throws, is
// kept for the next step that replies.
template <class Body>
sfsistat runNoReplyCallback(SMFICTX* ctx, const char* name, Body body) noexcept
{
    QorActiveCallback active;
    sfsistat reply = SMFIS_TEMPFAIL;
    try {
        reply = body();
        if (reply == SMFIS_CONTINUE) return SMFIS_NOREPLY;
    } catch (...) {
        logCallbackFailure(ctx, name);
    }
    keepReply(ctx, reply);
    return SMFIS_NOREPLY;
}

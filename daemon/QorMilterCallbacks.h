// The libmilter callbacks registered through milterDescriptor. Each one is
// answered inside its own file and never lets an exception reach libmilter.
#pragma once

#include <libmilter/mfapi.h>

sfsistat onConnect(SMFICTX* ctx, char* hostName, _SOCK_ADDR* address);
sfsistat onEnvFrom(SMFICTX* ctx, char** argv);
sfsistat onEnvRcpt(SMFICTX* ctx, char** argv);
sfsistat onHeader(SMFICTX* ctx, char* name, char* value);
sfsistat onEndOfHeaders(SMFICTX* ctx);
sfsistat onBody(SMFICTX* ctx, unsigned char* chunk, size_t length);
sfsistat onEndOfMessage(SMFICTX* ctx);
sfsistat onAbort(SMFICTX* ctx);
sfsistat onClose(SMFICTX* ctx);

struct QorCallbackObject;
// The recipient and size limits over what the message has so far: REJECT
// (the record released) past either, else CONTINUE. Checked with every body
// chunk and again at the end, which a message without a body reaches alone.
sfsistat limitsReply(SMFICTX* ctx, const QorCallbackObject& record);

// Worker start: opens the processed-mail counter file and takes its count,
// which the envelopes then raise (the file counts since the daemon's
// start-up, across workers). Opened again at the next envelope when it fails.
void openProcessedCounter();

// [message] max_size_limit, a number of megabytes, as bytes; 0 (no limit)
// for 0 and for a value below 0 or too large to count, which is logged once.
unsigned long long sizeLimitBytes(const char* megabytes);

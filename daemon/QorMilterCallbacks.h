// The libmilter callbacks registered through milterDescriptor. Each one is
// answered inside this file and never lets an exception reach libmilter.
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

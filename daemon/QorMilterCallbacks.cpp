// The libmilter callbacks. For now every message passes unchanged. Each
// callback holds a QorActiveCallback, so a stopping worker waits for it.
#include "QorMilterCallbacks.h"

#include "QorMilterServer.h"

sfsistat onConnect(SMFICTX* ctx, char*, _SOCK_ADDR*)
{
    QorActiveCallback active;
    (void)smfi_setpriv(ctx, nullptr);
    return SMFIS_CONTINUE;
}

sfsistat onEnvFrom(SMFICTX*, char**)
{
    QorActiveCallback active;
    return SMFIS_CONTINUE;
}

sfsistat onEnvRcpt(SMFICTX*, char**)
{
    QorActiveCallback active;
    return SMFIS_CONTINUE;
}

sfsistat onHeader(SMFICTX*, char*, char*)
{
    QorActiveCallback active;
    return SMFIS_CONTINUE;
}

sfsistat onEndOfHeaders(SMFICTX*)
{
    QorActiveCallback active;
    return SMFIS_CONTINUE;
}

sfsistat onBody(SMFICTX*, unsigned char*, size_t)
{
    QorActiveCallback active;
    return SMFIS_CONTINUE;
}

sfsistat onEndOfMessage(SMFICTX*)
{
    QorActiveCallback active;
    return SMFIS_CONTINUE;
}

sfsistat onAbort(SMFICTX*)
{
    QorActiveCallback active;
    return SMFIS_CONTINUE;
}

sfsistat onClose(SMFICTX*)
{
    QorActiveCallback active;
    return SMFIS_ACCEPT;
}

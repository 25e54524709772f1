// A milter that answers CONTINUE to every callback: the cost of the milter
// protocol itself. It registers the callbacks, flags and version 2
// descriptor that zepad registered before it negotiated, so Sendmail talks
// to it as it talked to zepad then: every step sent, every answer awaited.
// Usage: zepa_null_milter <unix socket path>
#include <libmilter/mfapi.h>

#include "MilterMain.h"

namespace {

sfsistat onConnect(SMFICTX*, char*, _SOCK_ADDR*)
{
    return SMFIS_CONTINUE;
}

sfsistat onArgs(SMFICTX*, char**)
{
    return SMFIS_CONTINUE;
}

sfsistat onHeader(SMFICTX*, char*, char*)
{
    return SMFIS_CONTINUE;
}

sfsistat onStep(SMFICTX*)
{
    return SMFIS_CONTINUE;
}

sfsistat onBody(SMFICTX*, unsigned char*, size_t)
{
    return SMFIS_CONTINUE;
}

char kName[] = "ZEPA-NULL";

}  // namespace

int main(int argc, char** argv)
{
    struct smfiDesc desc = {
        kName,
        2,  // the descriptor version zepad registered
        SMFIF_ADDHDRS | SMFIF_CHGBODY | SMFIF_CHGHDRS,
        onConnect,
        nullptr,  // helo: zepad registers none
        onArgs,
        onArgs,
        onHeader,
        onStep,
        onBody,
        onStep,
        onStep,
        onStep,
        nullptr,
        nullptr,
        nullptr,
    };
    return serveMilter(argc, argv, desc, "zepa_null_milter");
}

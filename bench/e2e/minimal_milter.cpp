// The least a milter can cost behind Sendmail: it registers only the body
// and end-of-message callbacks with the library's current descriptor, so
// libmilter asks Sendmail to skip every other step, and answers CONTINUE.
// Usage: zepa_minimal_milter <absolute unix socket path>
#include <libmilter/mfapi.h>

#include "MilterMain.h"

namespace {

sfsistat onBody(SMFICTX*, unsigned char*, size_t)
{
    return SMFIS_CONTINUE;
}

sfsistat onEndOfMessage(SMFICTX*)
{
    return SMFIS_CONTINUE;
}

char kName[] = "ZEPA-MINIMAL";

}  // namespace

int main(int argc, char** argv)
{
    struct smfiDesc desc = {};
    desc.xxfi_name = kName;
    desc.xxfi_version = SMFI_VERSION;
    desc.xxfi_body = onBody;
    desc.xxfi_eom = onEndOfMessage;
    return serveMilter(argc, argv, desc, "zepa_minimal_milter");
}

// The least a milter can cost behind Sendmail: it registers only the body
// and end-of-message callbacks with the library's current descriptor, so
// libmilter asks Sendmail to skip every other step, and answers CONTINUE.
// Usage: zepa_minimal_milter <absolute unix socket path>
#include <libmilter/mfapi.h>

#include <cstdio>
#include <string>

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
    if (argc != 2 || argv[1][0] != '/') {
        std::fprintf(stderr, "usage: %s <absolute unix socket path>\n", argc > 0 ? argv[0] : "zepa_minimal_milter");
        return 2;
    }
    struct smfiDesc desc = {};
    desc.xxfi_name = kName;
    desc.xxfi_version = SMFI_VERSION;
    desc.xxfi_body = onBody;
    desc.xxfi_eom = onEndOfMessage;
    std::string conn = std::string("unix:") + argv[1];
    if (smfi_register(desc) == MI_FAILURE || smfi_setconn(&conn[0]) == MI_FAILURE ||
        smfi_opensocket(true) == MI_FAILURE) {
        std::fprintf(stderr, "cannot register or open %s\n", conn.c_str());
        return 1;
    }
    return smfi_main() == MI_SUCCESS ? 0 : 1;
}

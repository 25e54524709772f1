// A milter that answers CONTINUE to every callback: the cost of the milter
// protocol itself, the floor for any milter. It registers the callbacks,
// flags and descriptor version that zepad registers, so Sendmail talks to
// it exactly as it talks to zepad.
// Usage: zepa_null_milter <unix socket path>
#include <libmilter/mfapi.h>
#include <unistd.h>

#include <cstdio>
#include <string>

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
    if (argc != 2 || argv[1][0] != '/') {
        std::fprintf(stderr, "usage: %s <absolute unix socket path>\n", argc > 0 ? argv[0] : "zepa_null_milter");
        return 2;
    }
    struct smfiDesc desc = {
        kName,
        2,  // the descriptor version zepad registers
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
    std::string conn = std::string("unix:") + argv[1];
    if (smfi_register(desc) == MI_FAILURE || smfi_setconn(&conn[0]) == MI_FAILURE ||
        smfi_opensocket(true) == MI_FAILURE) {
        std::fprintf(stderr, "cannot register or open %s\n", conn.c_str());
        return 1;
    }
    return smfi_main() == MI_SUCCESS ? 0 : 1;
}

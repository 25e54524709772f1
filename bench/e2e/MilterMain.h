// The main loop of the benchmark's own milters: the usage check, the
// registration of desc on the unix socket named by the one argument, and
// libmilter's main loop. Returns the program's exit status.
#pragma once

#include <libmilter/mfapi.h>

#include <cstdio>
#include <string>

inline int serveMilter(int argc, char** argv, struct smfiDesc& desc, const char* program)
{
    if (argc != 2 || argv[1][0] != '/') {
        std::fprintf(stderr, "usage: %s <absolute unix socket path>\n", argc > 0 ? argv[0] : program);
        return 2;
    }
    std::string conn = std::string("unix:") + argv[1];
    if (smfi_register(desc) == MI_FAILURE || smfi_setconn(&conn[0]) == MI_FAILURE ||
        smfi_opensocket(true) == MI_FAILURE) {
        std::fprintf(stderr, "cannot register or open %s\n", conn.c_str());
        return 1;
    }
    return smfi_main() == MI_SUCCESS ? 0 : 1;
}

// Command-line diagnostics shared by the programs.
#include "QorCommandLine.h"

#include <cstdio>

void reportBadOption(const char* program, int opt, int optopt, const char* usage)
{
    std::fprintf(stderr, "%s: %s -%c ignored; %s\n", program, opt == ':' ? "missing argument of" : "unknown option",
                 optopt, usage);
}

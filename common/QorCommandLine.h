// What the three programs say about a command line they cannot take whole:
// one line on standard error that names the program, the option and the
// usage. The caller names its program; the foundation knows none.
#pragma once

// After getopt (opterr 0, option string starting with ":") returned opt for
// an option it does not know ('?') or one missing its argument (':'):
// "<program>: unknown option -x ignored; <usage>".
void reportBadOption(const char* program, int opt, int optopt, const char* usage);

// Other processes as every program sees them: a pid file, read within a
// small bound, and /proc look-ups of a process's program. A pid counts as a
// program's only when its program's file name says so, so a stale pid that
// now belongs to another program is never mistaken for the one looked for.
#pragma once

#include <sys/types.h>

#include <string>

// The pid a pid file's text starts with, as "%d" reads it (leading blanks,
// a sign, digits); -1 when it starts with no number or the number passes int.
pid_t parseDaemonPid(const std::string& text);
// The pid in the file, or -1 when it cannot be read.
pid_t readDaemonPid(const char* path);

// The executable of pid ("" when it cannot be read), and the first word of
// its command line (bounded; "" when none).
std::string processExecutable(pid_t pid);
std::string processFirstArgument(pid_t pid);
// True when pid is above 1 and its program (its executable, else its first
// argument) has a file name that starts with program.
bool isProcessOf(pid_t pid, const char* program);

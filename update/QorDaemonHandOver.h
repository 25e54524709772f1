// Handing new components over to the running zepad: the pid from its pid file
// (signalled only when that process really is zepad, never a stale pid's new
// owner) and its init script, whose path is fixed when the program is built.
#pragma once

#include <sys/types.h>

#include <string>

// The pid a pid file's text starts with, as "%d" reads it (leading blanks,
// a sign, digits); -1 when it starts with no number or the number passes int.
pid_t parseDaemonPid(const std::string& text);
// The pid in the file, or -1 when it cannot be read.
pid_t readDaemonPid(const char* path);
// True when the program of pid (its executable, else its first argument) has
// a file name that starts with "zepad".
bool isZepadProcess(pid_t pid);
// SIGHUP to pid when it is above 1 and is zepad; false when nothing was sent.
bool signalDaemon(pid_t pid);

// The init script run around an engine update; empty: none is run.
void setInitScriptPath(const char* path);
const std::string& initScriptPath();
// Runs the init script with one argument and waits for it; its exit status,
// or -1 when it could not be run or did not exit.
int runInitScript(const char* action);

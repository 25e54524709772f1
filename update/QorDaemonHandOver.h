// Handing new components over to the running zepad: the pid from its pid file
// (signalled only when that process really is zepad, never a stale pid's new
// owner) and its init script, whose path is fixed when the program is built.
#pragma once

#include <sys/types.h>

#include <string>

#include "QorProcess.h"

// SIGHUP to pid when it is above 1 and is zepad; false when nothing was sent.
bool signalDaemon(pid_t pid);

// The init script run around an engine update; empty: none is run.
void setInitScriptPath(const char* path);
const std::string& initScriptPath();
// Runs the init script with one argument and waits for it; its exit status,
// or -1 when it could not be run or did not exit.
int runInitScript(const char* action);

// zepaupdate's command line and update run: action 0 shows versions, 1
// updates the components of a mask now, 2 runs the scheduled update of
// [live_feed] schedule_update_component. Updates run one at a time under a
// file lock beside [admin] zepa_pid_file.
#pragma once

#include <string>

// 1 after -d: diagnostics on standard output, download directory kept.
extern int updateDebug;

// In debug mode: line and a newline on standard output, flushed.
void debugLine(const std::string& line);

// Exit status of an update that did not happen (no update client, a failed
// download or install, a download directory refused), after one line on
// standard error.
constexpr int kUpdateFailed = 1;

// The program: 255 (-1) when the command line is refused or the configuration
// cannot be read, kUpdateFailed when an update failed, else 0. initScript
// is the zepad init script run around an engine update.
int updateToolMain(int argc, char** argv, const char* initScript);

// The update runs: "" when nothing failed (nothing new is no failure), else
// what failed first.
std::string runCronUpdate();
std::string runUpdate(long mask);

// Name of the run lock (its file adds ".lock"): "zepaupdate" in the pid
// file's directory; "" when no pid file is configured.
std::string updateLockName(const std::string& pidFile);

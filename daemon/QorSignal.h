// Signals of the supervising parent: the handlers only record what arrived
// and pass SIGTERM on to the worker by its pid; the parent's loop does the
// rest (configuration, logs, signalling by name). The by-name search reads
// /proc and never reaches the caller, pid 1 or a process of another program.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

// termFlag values.
enum QorTermFlag { kTermRespawn = 0, kTermStop = 1, kTermReload = 2 };

// Written by the handlers, read by the parent's loop.
extern volatile sig_atomic_t termFlag;
extern volatile sig_atomic_t childPid;
// Set by a handler; the loop clears it once it has signalled by name.
extern volatile sig_atomic_t signalPending;

using QorSignalHandler = void (*)(int);

// The previous handler, or SIG_ERR when sigaction fails. The three daemon
// signals are masked while a handler runs and no call is restarted.
QorSignalHandler setSignalHandler(int signalNumber, QorSignalHandler handler);
int installSignalHandlers();
int resetSignalHandlers();
void initSignalsOnce();
void onTerminateSignal(int signalNumber);
void onHangupSignal(int signalNumber);

// Blocks (true) or unblocks SIGTERM, SIGHUP and SIGINT in this thread, so
// that none is handled between a fork and the child's handler reset.
void blockDaemonSignals(bool block);

// Processes other than the caller (and above pid 1) whose executable is
// exePath or whose first argument is exactly programName; at most kMaxListed.
constexpr size_t kMaxListed = 256;
std::vector<pid_t> findProcessesByName(const std::string& exePath, const char* programName);
// Sends signalNumber to every process of the program (programPath and this
// process's own executable), never to the caller.
void signalProcessesByName(int signalNumber);

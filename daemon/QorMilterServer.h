// The zepad daemon: command line, start-up checks, daemonising, pid and
// counter files, the supervising parent that respawns, reloads and stops
// the worker, and the worker that runs libmilter's main loop. The
// process-wide settings read at start-up keep their values across reloads.
#pragma once

#include <libmilter/mfapi.h>

#include <string>

#include "QorMutex.h"
#include "zelqa.h"

// 1 in the worker (also with -t), 0 in the supervising parent.
extern int isChild;
// argv[0] as given; the program's name for signalling by name.
extern char* programPath;
// Serialises the processed-mail counter file among one worker's threads.
extern QorMutex& processedCounterMutex;
extern struct smfiDesc milterDescriptor;
// libmilter's protocol negotiation: zepad's changes, the steps it skips and
// those it does not answer (see milterDescriptor).
sfsistat onNegotiate(SMFICTX* ctx, unsigned long actions, unsigned long steps, unsigned long, unsigned long,
                     unsigned long* wantActions, unsigned long* wantSteps, unsigned long* want2,
                     unsigned long* want3);

// The daemon's log lines: a line is written only when the log level is
// above the line's level.
bool logAbove(int level);
void logGeneral(int level, const std::string& line);

// Layer limit used when [message] max_layer_limit is missing or not positive.
constexpr int kDefaultMaxLayerLimit = 20;

// The program: returns its exit status (255 after a failed start-up check).
int milterServerMain(int argc, char** argv);

// The checks in order, each failure on standard error: configuration file,
// the paths it names, the scan engine, then the pid-file lock (a daemon that
// runs holds it) and the milter connection. Once it returns 0 this process
// holds the lock.
[[nodiscard]] int sanityCheck();
[[nodiscard]] int checkConfigFile();
// Refuses a start whose milter connection something else listens on.
[[nodiscard]] int checkNotRunning();
[[nodiscard]] int checkPaths();
[[nodiscard]] int checkScanEngine();
// Log level, memory threshold and layer limit, then the pid (into the locked
// pid file) and the counter file; -1 when the pid cannot be written (the
// program then ends).
[[nodiscard]] int loadSettings();
void removePidFiles();
// The unix-domain socket path of a milter connection as libmilter reads it
// ("unix:", "local:" or no kind, in any case); "" for an inet one or a kind
// it does not know.
std::string milterSocketPath(const std::string& conn);
// Handed to the scan engine; the daemon needs nothing after an archive.
int postExtractArchCallback(int handle, PFCB* block);

int run();
int runChild();
int runParent();
void cleanTmpFiles();

// Marks a libmilter callback as running for its lifetime. libmilter stops
// serving connections once the worker is told to stop, so the worker can
// only wait for the callbacks already running before its exit handlers run.
class QorActiveCallback {
public:
    QorActiveCallback() noexcept;
    ~QorActiveCallback();
    QorActiveCallback(const QorActiveCallback&) = delete;
    QorActiveCallback& operator=(const QorActiveCallback&) = delete;
};
int activeCallbacks();
// Waits up to seconds for the running callbacks; the number still running.
int waitForActiveCallbacks(int seconds);

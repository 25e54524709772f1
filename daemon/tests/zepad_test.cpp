// The built zepad as a real process: start-up checks, the daemon's files,
// the supervising parent's answers to signals and worker deaths, a real
// milter client, the sample run script and the init script.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>

#include "ZepadTestUtil.h"

namespace {

using namespace zepadtest;
using zepatest::exists;
using zepatest::readFile;
using zepatest::writeFile;

// Ends in a newline, so a test can append the next expected line straight after it; zepad prints
// it on the same line as the complaint about an option.
const char kUsage[] = "usage: zepad -c <zepa.ini> [-t]\n";
const char kNoSections[] = "zepa.ini has none of the sections zepad reads. <exit>\n";

// Each row gets a fresh environment with a working configuration, spoils one thing or a few, and
// runs zepad to its end. The whole output must match, so a message too many fails as much as a
// missing one.
TEST(Zepad, StartupCheckFailuresStopBeforeAnythingIsWritten)
{
    struct Case {
        const char* label;
        // False leaves the file off the command line altogether; the row that passes "-t", "-c"
        // relies on this to leave -c as the last word without its argument.
        bool withConfig;  // -c with the configuration file, after the options
        std::vector<std::string> options;
        // Runs after the configuration is written; may rewrite it.
        std::function<void(ZepadEnv&)> arrange;
        // A function rather than a string, because the expected text names paths in a directory
        // that exists only once the row's environment has been built.
        std::function<std::string(ZepadEnv&)> want;
    };
    // Wraps a fixed expectation. The string is captured by value, so the returned function stays
    // valid after the argument is gone.
    const auto text = [](const std::string& s) { return [s](ZepadEnv&) { return s; }; };
    // Holds a bare pointer, which is fine for the string literals passed here but would dangle for
    // the c_str() of a temporary.
    const auto patternError = [](const char* which) {
        return [which](ZepadEnv& e) {
            return std::string("Read ") + which + " pattern error. ret=-4\nCurrent pattern path: " +
                   (e.dir / "patterns") + "\n";
        };
    };
    const Case cases[] = {
        {"no -c", false, {}, [](ZepadEnv&) {}, text("Can't find zepa.ini. <exit>\n")},
        {"unknown option, no -c", false, {"-x"}, [](ZepadEnv&) {},
         text(std::string("zepad: unknown option -x ignored; ") + kUsage + "Can't find zepa.ini. <exit>\n")},
        {"-c without its file", false, {"-t", "-c"}, [](ZepadEnv&) {},
         text(std::string("zepad: missing argument of -c ignored; ") + kUsage + "Can't find zepa.ini. <exit>\n")},
        {"missing file", true, {}, [](ZepadEnv& e) { unlink(e.ini().c_str()); }, text("Can't find zepa.ini. <exit>\n")},
        {"unparsable file", true, {}, [](ZepadEnv& e) { writeFile(e.ini(), "[logs\nlog_path=/tmp\n"); },
         text("Can't parse zepa.ini. <exit>\n")},
        {"empty file", true, {}, [](ZepadEnv& e) { writeFile(e.ini(), ""); }, text(kNoSections)},
        {"another program's file", true, {},
         [](ZepadEnv& e) { writeFile(e.ini(), "# update only\n[live_feed]\nlf_path=/tmp\n[proxy]\n"); },
         text(kNoSections)},
        {"directory instead of a configuration file", true, {},
         [](ZepadEnv& e) {
             // A regular file already sits at this path, written just before arrange runs, and
             // mkdir would fail on it.
             unlink(e.ini().c_str());
             mkdir(e.ini().c_str(), 0700);
         },
         [](ZepadEnv& e) { return "Can't read zepa.ini: " + e.ini() + " is not a regular file. <exit>\n"; }},
        {"log path missing", true, {},
         [](ZepadEnv& e) {
             // Changing the settings map does nothing to the file on disk; zepad sees the change
             // only after writeIni().
             e.settings["logs"]["log_path"] = e.dir / "nolog";
             e.writeIni();
         },
         [](ZepadEnv& e) { return "logs:log_path isn't correct: " + (e.dir / "nolog") + " is missing.\n"; }},
        {"log path is a file, working directory not set", true, {},
         [](ZepadEnv& e) {
             // Two faults in one configuration: both must be reported, log path first, which shows
             // that the checks go on after the first failure.
             writeFile(e.dir / "plain", "x");
             e.settings["logs"]["log_path"] = e.dir / "plain";
             e.settings["admin"].erase("tmp_path");
             e.writeIni();
         },
         [](ZepadEnv& e) {
             return "logs:log_path isn't correct: " + (e.dir / "plain") + " is not a directory.\n"
                    "admin:tmp_path isn't correct: it is not set.\n";
         }},
        {"pid file and socket directories missing", true, {},
         [](ZepadEnv& e) {
             // The files themselves need not exist before a start, but their directories must. The
             // message about the socket gives the bare path, without the "local:" prefix.
             e.settings["admin"]["zepa_pid_file"] = e.dir / "norun/zepad.pid";
             e.settings["milter"]["milter_conn"] = "local:" + (e.dir / "nosock/zepad.sock");
             e.writeIni();
         },
         [](ZepadEnv& e) {
             return "admin:zepa_pid_file isn't correct: the directory " + (e.dir / "norun") + " of " +
                    (e.dir / "norun/zepad.pid") + " is missing.\n"
                    "milter:milter_conn isn't correct: the directory " + (e.dir / "nosock") + " of " +
                    (e.dir / "nosock/zepad.sock") + " is missing.\n";
         }},
        {"quarantines and queue the actions and notices need", true, {},
         [](ZepadEnv& e) {
             // Three settings lead to four complaints: each action set to 2 needs a quarantine,
             // and the one notice needs both the queue and its own message template.
             e.settings["message"]["general_action"] = "2";
             e.settings["virus_filter"]["ccv_file_action"] = "2";
             e.settings["notification"]["email_file_blocked_sender"] = "1";
             e.writeIni();
         },
         text("message:quarantine_path isn't correct: it is not set.\n"
              "attachment:quarantine_path isn't correct: it is not set.\n"
              "notification:notification_queue isn't correct: it is not set.\n"
              "notification:email_file_blocked_sender_msg isn't correct: it is not set, but "
              "email_file_blocked_sender is on.\n")},
        {"quarantine relative, queue missing, template missing, stamp a directory", true, {},
         [](ZepadEnv& e) {
             // Four different reasons in one run: a relative path, a missing directory, a missing
             // template, and a template path that leads to something other than a regular file.
             e.settings["message"]["quarantine_path"] = "quarantine";
             e.settings["notification"]["notification_queue"] = e.dir / "noqueue";
             e.settings["notification"]["email_virus_detected_admin"] = "1";
             e.settings["notification"]["email_virus_detected_admin_msg"] = e.dir / "virus-admin.txt";
             e.settings["notification"]["inline_disclaimer"] = "1";
             // The log directory serves as a path that exists but is not a regular file.
             e.settings["notification"]["inline_disclaimer_msg"] = e.dir / "log";
             e.writeIni();
         },
         [](ZepadEnv& e) {
             return "message:quarantine_path isn't correct: quarantine is not an absolute path.\n"
                    "notification:notification_queue isn't correct: " + (e.dir / "noqueue") + " is missing.\n"
                    "notification:email_virus_detected_admin_msg isn't correct: " + (e.dir / "virus-admin.txt") +
                    " is missing.\n"
                    "notification:inline_disclaimer_msg isn't correct: " + (e.dir / "log") +
                    " is not a regular file.\n";
         }},
        {"pattern directory missing", true, {},
         [](ZepadEnv& e) {
             // A missing directory is reported with ret=-6 and the path that was set; a missing
             // pattern file inside an existing directory, as in the two rows below, gives ret=-4.
             e.settings["ZELQA"]["pattern_path"] = e.dir / "nopatterns";
             e.writeIni();
         },
         [](ZepadEnv& e) {
             return "Set pattern path [" + (e.dir / "nopatterns") + "] to virus filter error. ret=-6\n";
         }},
        {"no virus pattern", true, {}, [](ZepadEnv& e) { unlink((e.dir / "patterns/vkvptn.100").c_str()); },
         patternError("vkv")},
        {"no malware pattern", true, {}, [](ZepadEnv& e) { unlink((e.dir / "patterns/vkaptn.100").c_str()); },
         patternError("vka")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ZepadEnv env;
        env.writeIni();
        // Must come after writeIni(), since rows delete, replace or rewrite the file it has just
        // made.
        c.arrange(env);
        std::vector<std::string> args = c.options;
        // Appending puts -c and its file behind the row's own options.
        if (c.withConfig) args.insert(args.end(), {"-c", env.ini()});
        // An exit status keeps only its low eight bits, so a status of -1 would be seen here as
        // 255.
        EXPECT_EQ(reap(env.launch(args)), 255);
        EXPECT_EQ(readFile(env.out()), c.want(env));
        // Empty run and log directories prove that the refusal came before any pid file, counter,
        // socket or log was created there.
        EXPECT_TRUE(zepatest::listDir(env.dir / "run").empty());
        EXPECT_TRUE(zepatest::listDir(env.dir / "log").empty());
        // Catches a start that had already put a process into the background before its check
        // failed.
        EXPECT_TRUE(processesOf(env.program).empty());
    }
}

TEST(Zepad, DaemonDetachesAndWritesItsFiles)
{
    ZepadEnv env;
    // Without this key zepad has to fall back to 20 and say so in the log, which is checked
    // further down.
    env.settings["message"].erase("max_layer_limit");
    // A leftover count from an earlier run. The start must empty the file, neither carrying on
    // from 41 nor removing it.
    writeFile(env.counterFile(), "41");
    const pid_t parent = env.startDaemon();
    ASSERT_GT(parent, 0) << readFile(env.out());

    // A process whose session id equals its own pid leads a session of its own, so it is detached
    // from the one the test runs in.
    EXPECT_EQ(getsid(parent), parent);
    for (int fd = 0; fd <= 2; ++fd) {
        // readlink() adds no terminating null; the zeroed buffer and the size less one guarantee
        // it.
        char target[64] = {};
        ASSERT_GT(readlink(("/proc/" + std::to_string(parent) + "/fd/" + std::to_string(fd)).c_str(), target,
                           sizeof target - 1), 0);
        EXPECT_STREQ(target, "/dev/null") << "descriptor " << fd;
    }
    EXPECT_EQ(readFile(env.counterFile()), "");
    EXPECT_NE(env.worker(parent), 0);
    EXPECT_TRUE(env.logShows("  Master PID = " + std::to_string(parent) + "\n"));
    // The protocol Sendmail 8.17 and libmilter agree on, not the old API generation.
    EXPECT_TRUE(env.logShows("  Milter version = 6\n"));
    EXPECT_TRUE(env.logShows("[message] max_layer_limit is missing or not positive, use 20."));
    // The fallback to 20 is reported in the log alone; nothing reaches the output of the starting
    // command.
    EXPECT_EQ(readFile(env.out()), "");
}

// The first loop starts and signals each daemon, the second collects the results, so the slow
// shutdowns overlap instead of adding up. Both loops use the same index into the cases and the
// runs.
TEST(Zepad, StopSignalEndsWorkerAndParentAndRemovesTheirFiles)
{
    struct Case {
        const char* label;
        int signal;
        // Value for admin:thread_type; "0" is the row in which processes are signalled by name.
        const char* threadType;
        int then;  // a second signal right after, 0 for none
    };
    const Case cases[] = {
        {"SIGTERM", SIGTERM, "1", 0},
        {"SIGINT", SIGINT, "1", 0},
        {"SIGTERM, signalled by name", SIGTERM, "0", 0},
        {"SIGHUP after SIGTERM does not undo the stop", SIGTERM, "1", SIGHUP},
    };
    // All daemons stop at once: libmilter takes a few seconds to notice a stop.
    struct Running {
        // Runs before the env member is destroyed, so tail has ended by the time its directory is
        // cleaned up, also when an ASSERT leaves the test early.
        ~Running()
        {
            if (bystander > 0 && !gone(bystander)) kill(bystander, SIGKILL);
            if (bystander > 0) (void)reap(bystander);
        }
        ZepadEnv env;
        pid_t parent = 0, worker = 0, bystander = 0;
    };
    // Held by pointer so that growth of the vector moves just the pointers: the destructor above
    // kills a process and must run once for each daemon, at the end of the test.
    std::vector<std::unique_ptr<Running>> runs;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        runs.push_back(std::make_unique<Running>());
        Running& r = *runs.back();
        // Has to be set before startDaemon(), which starts zepad on the settings as they stand.
        r.env.settings["admin"]["thread_type"] = c.threadType;
        r.parent = r.env.startDaemon();
        ASSERT_GT(r.parent, 0) << readFile(r.env.out());
        r.worker = r.env.worker(r.parent);
        ASSERT_NE(r.worker, 0);
        // Follows a log named after the program: signalling by name leaves it alone.
        writeFile(r.env.program + ".log", "");
        // The program's path is part of tail's command line but not its name, so a match on whole
        // command lines would hit this process too.
        r.bystander = spawn("/usr/bin/tail", {"tail", "-f", r.env.program + ".log"}, r.env.dir / "tail.out");
        // The parent alone gets the signal; that the worker ends as well is the parent's doing and
        // is checked in the second loop.
        ASSERT_EQ(kill(r.parent, c.signal), 0);
        if (c.then) {
            // Only once the first one was handled: pending together, SIGHUP would come first.
            ASSERT_TRUE(waitFor([&] { return !signalQueued(r.parent, c.signal); }));
            // By number SIGHUP is 1 and SIGTERM 15, and Linux delivers the lower of two pending
            // standard signals first.
            ASSERT_EQ(kill(r.parent, c.then), 0);
        }
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(cases[i].label);
        Running& r = *runs[i];
        EXPECT_EQ(reap(r.parent), 0);
        // The worker is the daemon's child, so the test watches for its end rather than collecting
        // a status.
        EXPECT_TRUE(waitFor([&] { return gone(r.worker); }));
        EXPECT_FALSE(exists(r.env.pidFile()));
        EXPECT_FALSE(exists(r.env.counterFile()));
        EXPECT_TRUE(r.env.logShows("ZEPA daemon is terminated."));
        // Still running means that the stop reached zepad's processes and not everything that
        // mentions the program's path.
        EXPECT_FALSE(gone(r.bystander));
    }
}

// The reload is recognised by pid: a worker other than the first must appear under the same
// parent, and its log lines must show the new settings.
TEST(Zepad, HangupStartsOneNewWorkerOnTheRereadConfiguration)
{
    ZepadEnv env;
    env.settings["logs"]["log_level"] = "2";
    const pid_t parent = env.startDaemon();
    ASSERT_GT(parent, 0) << readFile(env.out());
    const pid_t first = env.worker(parent);
    ASSERT_NE(first, 0);
    // A marker for the reload: a start empties this file, a reload has to leave the 5 in place.
    writeFile(env.counterFile(), "5");

    // The log level is read at start only: level 0 must not silence the new worker.
    env.settings["logs"]["log_level"] = "0";
    // A value to look for in the log: the line with [7s] can come only from a worker that runs on
    // the rewritten file.
    env.settings["milter"]["milter_timeout"] = "7";
    // The file must be complete before the signal is sent, or the parent could reread the old one.
    env.writeIni();
    ASSERT_EQ(kill(parent, SIGHUP), 0);

    // Passing the first pid makes the lookup pass over the old worker, which may still be there
    // just after the signal.
    const pid_t second = env.worker(parent, first);
    ASSERT_NE(second, 0);
    // No waiting here: once the new worker is seen, the old one must already have ended.
    EXPECT_TRUE(gone(first));
    EXPECT_TRUE(env.logShows("Caught signal. Restart child process."));
    EXPECT_TRUE(env.logShows("Set milter timeout in child process [7s]"));
    EXPECT_TRUE(env.listening());
    // One child exactly, so the reload has neither left the old worker behind nor started two new
    // ones.
    EXPECT_EQ(childrenOf(parent).size(), 1u);
    EXPECT_EQ(readPid(env.pidFile()), parent);
    EXPECT_EQ(readFile(env.counterFile()), "5");
}

// A free loopback port held by a socket that does not listen: nobody answers
// there, yet it cannot be bound.
class HeldPort {
public:
    // The port in the address is left at 0, which lets the kernel pick a free one; getsockname()
    // then reads back which. If a step fails, port_ stays 0, and the tests assert on that before
    // they use it.
    HeldPort()
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Goes in as the size of the buffer and comes back as the length of the address.
        socklen_t size = sizeof addr;
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0 &&
            getsockname(fd_, reinterpret_cast<struct sockaddr*>(&addr), &size) == 0)
            port_ = ntohs(addr.sin_port);
    }
    ~HeldPort()
    {
        // Closing the socket is what gives the port back, so the object must live as long as the
        // port is to stay occupied.
        if (fd_ >= 0) close(fd_);
    }
    // A copy would close the same descriptor a second time and release the port while the original
    // still counts on holding it.
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    // Zero means that no port was obtained; a successful bind never yields it.
    int port_ = 0;
};

// A free loopback port.
int freePort()
{
    // The temporary is destroyed after port() has been read, so the port can be bound again by the
    // time the caller passes it to a daemon.
    return HeldPort().port();
}

// True when something listens on the port of the loopback address. A connection that succeeds is
// closed at once without a word of the milter protocol; a socket that can't be created counts as
// not accepting.
bool tcpAccepts(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = fd >= 0 && connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0) close(fd);
    return ok;
}

// On a TCP connection the parent reaches the old worker's listener too: a
// reload brings up a new worker on the port, a stop ends both.
TEST(Zepad, HangupAndStopOnATcpConnection)
{
    const int port = freePort();
    ASSERT_NE(port, 0);
    ZepadEnv env;
    env.settings["milter"]["milter_conn"] = "inet:" + std::to_string(port) + "@127.0.0.1";
    env.writeIni();
    // The launched process exits with 0 once the daemon is on its way, so its pid is of no use
    // later; the daemon's own comes from the pid file.
    ASSERT_EQ(reap(env.launch({"-c", env.ini()})), 0) << readFile(env.out());
    pid_t daemon = 0;
    // The predicate also stores the pid it read, so the value that ended the wait is the one used
    // below.
    ASSERT_TRUE(waitFor([&] { return (daemon = readPid(env.pidFile())) > 0; }));
    ASSERT_TRUE(waitFor([&] { return tcpAccepts(port); }));
    const pid_t first = env.worker(daemon);
    ASSERT_NE(first, 0);

    ASSERT_EQ(kill(daemon, SIGHUP), 0);
    ASSERT_NE(env.worker(daemon, first), 0);
    EXPECT_TRUE(gone(first));
    // A new worker's pid can be visible before it has opened its listener, hence the wait.
    EXPECT_TRUE(waitFor([&] { return tcpAccepts(port); }));

    ASSERT_EQ(kill(daemon, SIGTERM), 0);
    EXPECT_TRUE(waitFor([&] { return gone(daemon); }));
    // A single probe without waiting: when the parent has gone, nothing may be listening on the
    // port any more.
    EXPECT_FALSE(tcpAccepts(port));
}

// A worker killed with SIGKILL cannot tidy up, so it leaves its socket file and spool behind. The
// parent has to respawn it, and the keep_tmp_file setting decides whether the spool survives.
TEST(Zepad, KilledWorkerIsReplacedOnItsStaleSocketAndItsWorkingFilesCleaned)
{
    struct Case {
        const char* label;
        // Null removes the key from the settings, which is not the same as an empty value; the row
        // expects it to act like 0.
        const char* keep;  // null: key missing
        bool removed;
    };
    const Case cases[] = {
        {"keep_tmp_file missing", nullptr, true},
        {"keep_tmp_file 0", "0", true},
        {"keep_tmp_file 1", "1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ZepadEnv env;
        if (c.keep)
            env.settings["admin"]["keep_tmp_file"] = c.keep;
        else
            env.settings["admin"].erase("keep_tmp_file");
        const pid_t parent = env.startDaemon();
        ASSERT_GT(parent, 0) << readFile(env.out());
        const pid_t first = env.worker(parent);
        ASSERT_NE(first, 0);
        // A spool of the kind a killed worker leaves, told by its name; the file next to it has no
        // such name and must survive in each row.
        writeFile(env.dir / "tmp/ZEPA-MFLI-abc123", "spool");
        writeFile(env.dir / "tmp/other", "kept");

        ASSERT_EQ(kill(first, SIGKILL), 0);
        // Asks for a worker other than the killed one, so the dead pid cannot satisfy the check.
        const pid_t second = env.worker(parent, first);
        ASSERT_NE(second, 0);
        // The new worker accepts on the path where the killed one left its socket file, so that
        // file did not block it.
        EXPECT_TRUE(env.listening());
        EXPECT_TRUE(env.logShows("[FATAL] Child process " + std::to_string(first) +
                                 " died unexpectedly. Respawn child process."));
        // A death is logged differently from a reload; this line would mean that the parent had
        // taken it for a SIGHUP.
        EXPECT_EQ(env.generalLog().find("Caught signal."), std::string::npos);
        EXPECT_EQ(exists(env.dir / "tmp/ZEPA-MFLI-abc123"), !c.removed);
        EXPECT_TRUE(exists(env.dir / "tmp/other"));
        EXPECT_EQ(readPid(env.pidFile()), parent);
    }
}

TEST(Zepad, WorkerDyingAtOnceIsRespawnedAfterAPause)
{
    ZepadEnv env;
    const pid_t parent = env.startDaemon();
    ASSERT_GT(parent, 0) << readFile(env.out());
    const pid_t first = env.worker(parent);
    ASSERT_NE(first, 0);
    // Read before the kill, so the measured span covers the death, the parent's reaction and the
    // whole pause. The worker has to die within its first second for the pause to apply, so
    // nothing slow belongs between the start and the kill.
    const double killed = now();
    ASSERT_EQ(kill(first, SIGKILL), 0);
    ASSERT_NE(env.worker(parent, first), 0);
    // A little under the full second, to allow for differences in timing.
    EXPECT_GE(now() - killed, 0.9);
    EXPECT_TRUE(env.logShows("Child process lived less than a second, respawn in one second."));
    EXPECT_TRUE(env.listening());
}

// A second start on a running daemon's files or socket is refused before
// it writes anything; the running daemon's files and socket stay its own.
TEST(Zepad, SecondStartIsRefusedAndTheRunningDaemonKeepsItsFiles)
{
    // The daemon under protection; it runs through all the rows, and each row tries a start
    // against it from an environment of its own.
    ZepadEnv live;
    const pid_t parent = live.startDaemon();
    ASSERT_GT(parent, 0) << readFile(live.out());
    const pid_t worker = live.worker(parent);
    ASSERT_NE(worker, 0);
    // A tripwire: a start that got as far as preparing its files would empty this one, and the 7
    // would be gone.
    writeFile(live.counterFile(), "7");

    struct Case {
        const char* label;
        // When false, the second start reads the running daemon's own configuration and so meets
        // its pid file; when true it gets past the pid file and is stopped by the socket.
        bool ownFiles;  // a configuration of its own on the live socket
        std::vector<std::string> options;
        std::string want;
    };
    const std::string running = "zepad is already running (pid " + std::to_string(parent) + "). <exit>\n";
    const Case cases[] = {
        {"same configuration", false, {}, running},
        {"same configuration, foreground", false, {"-t"}, running},
        {"own pid file, same socket", true, {},
         "milter:milter_conn unix:" + live.socketPath() + " is in use by another process. <exit>\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Needed even where its configuration goes unused: it supplies the program copy that is
        // launched and the file that catches its output.
        ZepadEnv second;
        if (c.ownFiles) second.settings["milter"]["milter_conn"] = "unix:" + live.socketPath();
        second.writeIni();
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"-c", c.ownFiles ? second.ini() : live.ini()});
        EXPECT_EQ(reap(second.launch(args)), 255);
        EXPECT_EQ(readFile(second.out()), c.want);
        EXPECT_TRUE(zepatest::listDir(second.dir / "run").empty());
        EXPECT_EQ(readPid(live.pidFile()), parent);
        EXPECT_EQ(readFile(live.counterFile()), "7");
        // A start that removed the socket file before it noticed the owner would make this fail,
        // although the daemon was still alive.
        EXPECT_TRUE(socketAccepts(live.socketPath()));
        // The same worker pid as before shows that the attempt did not even cause a respawn.
        EXPECT_EQ(childrenOf(parent), std::vector<pid_t>{worker});
    }

    // A pid file that names another process by now is not this daemon's to remove.
    writeFile(live.pidFile(), std::to_string(getpid()));
    ASSERT_EQ(kill(parent, SIGTERM), 0);
    EXPECT_EQ(reap(parent), 0);
    // At its stop the daemon compares the pid file with itself. The file names the test process
    // here, so both it and the counter stay, whereas the ordinary stop above removes the two.
    EXPECT_EQ(readPid(live.pidFile()), getpid());
    EXPECT_EQ(readFile(live.counterFile()), "7");
}

// Starts that race on one configuration: the pid-file lock lets exactly one
// through, and the others name it and leave its files alone.
TEST(Zepad, RacingStartsLeaveOneDaemonWithItsFiles)
{
    constexpr int kStarts = 4;
    // A race may not show in one attempt, so it is run three times, each in a new environment.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ZepadEnv env;
        env.writeIni();
        pid_t starters[kStarts];
        // Each start writes to its own file, start0 to start3, so that every message can be
        // matched with the exit status of the process that printed it.
        for (int i = 0; i < kStarts; ++i)
            starters[i] = spawn(env.program, {env.program, "-c", env.ini()}, env.dir / ("start" + std::to_string(i)));
        int statuses[kStarts];
        // All the starts have ended before the pid file is read, so the winner is settled by then.
        for (int i = 0; i < kStarts; ++i) statuses[i] = reap(starters[i]);
        pid_t daemon = 0;
        ASSERT_TRUE(waitFor([&] { return (daemon = readPid(env.pidFile())) > 0; }));
        ASSERT_TRUE(env.listening());
        int started = 0;
        for (int i = 0; i < kStarts; ++i) {
            const std::string out = readFile(env.dir / ("start" + std::to_string(i)));
            if (statuses[i] == 0) {
                ++started;
                EXPECT_EQ(out, "");
            } else {
                EXPECT_EQ(statuses[i], 255);
                // The losers must name the surviving daemon's pid, the one in the pid file, and
                // not that of the short-lived command that launched it.
                EXPECT_EQ(out, "zepad is already running (pid " + std::to_string(daemon) + "). <exit>\n");
            }
        }
        EXPECT_EQ(started, 1);
        EXPECT_NE(env.worker(daemon), 0);
        // A losing start that cleaned up on its way out would have removed this file from under
        // the winner.
        EXPECT_TRUE(exists(env.counterFile()));
        EXPECT_EQ(readPid(env.pidFile()), daemon);

        ASSERT_EQ(kill(daemon, SIGTERM), 0);
        EXPECT_TRUE(waitFor([&] { return gone(daemon); }));
        EXPECT_FALSE(exists(env.pidFile()));
        EXPECT_FALSE(exists(env.counterFile()));
    }
}

// A misspelt key or section reads as missing, which may switch a filter off:
// zepad names each at start (standard error and level 1) and at every reload,
// and says when both filters are off.
TEST(Zepad, UnknownKeysAndFiltersOffAreNamedAtStartAndReload)
{
    ZepadEnv env;
    // The lowest level used in these tests apart from 0; the warnings have to appear even here.
    env.settings["logs"]["log_level"] = "1";
    // One misspelt key in a known section and, on the next line, one misspelt section; they
    // produce different messages, and the section is named once rather than key by key.
    env.settings["milter"]["virus_filtr"] = "1";
    env.settings["virus_filer"]["general_first_action"] = "3";
    const pid_t parent = env.startDaemon();
    ASSERT_GT(parent, 0) << readFile(env.out());
    const pid_t first = env.worker(parent);
    ASSERT_NE(first, 0);
    const std::string key = env.ini() + ": unknown key virus_filtr in [milter], ignored.\n";
    const std::string section = env.ini() + ": unknown section [virus_filer], its keys are ignored.\n";
    const std::string off = "Both [milter] virus_filter and type_filter are off: every message passes unscanned.\n";
    // Standard error gets the two spelling warnings and nothing more; the line about both filters
    // being off goes to the log alone.
    EXPECT_EQ(readFile(env.out()), key + section);
    EXPECT_TRUE(env.logShows(key));
    EXPECT_TRUE(env.logShows(section));
    EXPECT_TRUE(env.logShows(off));

    // The key mended, the section not, the working directory gone: the
    // reload names what is left.
    env.settings["milter"].erase("virus_filtr");
    // With this filter on, the warning that messages pass unscanned must not come a second time.
    env.settings["milter"]["virus_filter"] = "1";
    // At a start an unusable working directory ends zepad with 255; at a reload it is logged as an
    // error and a new worker is started all the same.
    env.settings["admin"]["tmp_path"] = env.dir / "notmp";
    env.writeIni();
    ASSERT_EQ(kill(parent, SIGHUP), 0);
    ASSERT_NE(env.worker(parent, first), 0);
    ASSERT_TRUE(env.logShows("Caught signal. Restart child process."));
    // Counts how often a line occurs, reading the log afresh at each call and searching on from
    // one character past the last hit.
    const auto count = [&](const std::string& line) {
        const std::string log = env.generalLog();
        size_t n = 0;
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
        return n;
    };
    // Two means once at the start and once at the reload; one, for the mended key and the filters,
    // means at the start alone.
    EXPECT_EQ(count(section), 2u);
    EXPECT_EQ(count(key), 1u);
    EXPECT_EQ(count(off), 1u);
    EXPECT_EQ(count("[ERROR]admin:tmp_path isn't correct: " + (env.dir / "notmp") + " is missing.\n"), 1u);
}

TEST(Zepad, StalePidFileIsNoObstacle)
{
    const pid_t ended = fork();
    // _exit() ends the child without running the exit handlers and buffer flushes it inherited
    // from the test program.
    if (ended == 0) _exit(0);
    // Once reaped, the pid belongs to no process, which is what the first case needs.
    ASSERT_EQ(reap(ended), 0);
    // Covers a dead pid, two pids that are alive but are not zepad, and text that is no number at
    // all. None may stop the start or cause a message.
    const std::string cases[] = {
        std::to_string(ended),     // no such process
        std::to_string(getpid()),  // a process of another program
        "1",
        "zepad",
    };
    for (const std::string& stale : cases) {
        SCOPED_TRACE(stale);
        ZepadEnv env;
        writeFile(env.pidFile(), stale);
        const pid_t parent = env.startDaemon();
        ASSERT_GT(parent, 0) << readFile(env.out());
        EXPECT_EQ(readFile(env.out()), "");
    }
}

// The daemon starts, its worker tries its connection for about ten seconds
// and ends; the general log says which connection and why.
TEST(Zepad, WorkerThatCannotOpenItsConnectionSaysWhy)
{
    // Lives to the end of the test, because the port must stay occupied for all the time the
    // worker keeps trying to bind it.
    HeldPort held;
    ASSERT_NE(held.port(), 0);
    struct Case {
        const char* label;
        std::function<std::string(ZepadEnv&)> conn;
        // The first text is the system's message for a failed bind, the second the resolver's
        // message for a service name it does not know.
        const char* reason;
    };
    const Case cases[] = {
        {"address in use", [&](ZepadEnv&) { return "inet:" + std::to_string(held.port()) + "@127.0.0.1"; },
         "Address already in use"},
        {"port that is no number", [](ZepadEnv&) { return std::string("inet:notaport@127.0.0.1"); },
         "Servname not supported for ai_socktype"},
    };
    struct Run {
        ZepadEnv env;
        std::string conn;
        pid_t parent = 0;
    };
    // All at once: each worker takes about ten seconds to give up.
    std::vector<std::unique_ptr<Run>> runs;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        runs.push_back(std::make_unique<Run>());
        Run& r = *runs.back();
        r.conn = c.conn(r.env);
        r.env.settings["milter"]["milter_conn"] = r.conn;
        r.env.writeIni();
        // The start itself succeeds: the connection is opened later by the worker, so the failure
        // can only show up in the log.
        ASSERT_EQ(reap(r.env.launch({"-c", r.env.ini()})), 0) << readFile(r.env.out());
        ASSERT_TRUE(waitFor([&] { return (r.parent = readPid(r.env.pidFile())) > 0; }));
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(cases[i].label);
        Run& r = *runs[i];
        // The limit of 30 seconds leaves room for the roughly ten the worker spends trying. The
        // parent then ends with 0 instead of respawning a worker that would fail in the same way.
        EXPECT_EQ(reap(r.parent, 30), 0);
        const std::string log = r.env.generalLog();
        const std::string line =
            "[FATAL] Can't open milter connection " + r.conn + ": " + cases[i].reason + ". <exit>\n";
        const size_t at = log.find(line);
        EXPECT_NE(at, std::string::npos) << log;
        // The cause has to stand in the log before the notice that the daemon has ended.
        EXPECT_LT(at, log.find("ZEPA daemon is terminated."));
        EXPECT_FALSE(exists(r.env.pidFile()));
    }
}

// Without a supervising parent SIGHUP stops the worker as SIGTERM does: the
// log says so at start and says that a signal stopped it; an unknown option
// only costs a usage line, and the pid file stays.
TEST(Zepad, ForegroundRunSaysWhichSignalsStopItAndPassesOverUnknownOptions)
{
    const std::string signalsLine =
        "zepad -t: SIGHUP, SIGTERM and SIGINT each stop it; there is no supervising parent to reload.\n";
    // Looked for twice: absent while zepad runs, present after the signal, so it cannot be a line
    // written at the start.
    const std::string stoppedLine = "zepad -t stopped by a signal.\n";
    const int signals[] = {SIGTERM, SIGHUP};
    // Both at once: libmilter takes a few seconds to notice a stop.
    ZepadEnv envs[2];
    pid_t pids[2];
    for (int i = 0; i < 2; ++i) {
        envs[i].writeIni();
        // With -t there is no detaching: the launched pid is zepad itself, so it is the one in the
        // pid file and the one signalled and reaped below.
        pids[i] = envs[i].launch({"-q", "-t", "-c", envs[i].ini()});
        ASSERT_TRUE(envs[i].listening()) << readFile(envs[i].out());
        EXPECT_EQ(readPid(envs[i].pidFile()), pids[i]);
        EXPECT_EQ(readFile(envs[i].out()), std::string("zepad: unknown option -q ignored; ") + kUsage);
        EXPECT_TRUE(envs[i].logShows(signalsLine));
        EXPECT_EQ(envs[i].generalLog().find(stoppedLine), std::string::npos);
        ASSERT_EQ(kill(pids[i], signals[i]), 0);
    }
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(strsignal(signals[i]));
        EXPECT_EQ(reap(pids[i]), 0);
        // Unlike a supervised daemon, a foreground run leaves both its pid file and its counter
        // file behind.
        EXPECT_EQ(readPid(envs[i].pidFile()), pids[i]);
        EXPECT_TRUE(exists(envs[i].counterFile()));
        // The process has been reaped, so everything it logged is already in the file and one look
        // is enough.
        EXPECT_NE(envs[i].generalLog().find(stoppedLine), std::string::npos);
    }
}

// Run as a dedicated user, zepad and its init script say what that user
// cannot use: a configuration it cannot read is unreadable, not missing; a
// directory it cannot write and a template it cannot read are named with
// their keys. Once that user owns them, it starts.
TEST(Zepad, DedicatedUserIsToldWhatItCannotUse)
{
    // The same number is written out in the chown command and the setpriv options below; change
    // all of them together.
    constexpr uid_t kNobody = 65534;
    ZepadEnv env;
    env.settings["notification"]["email_virus_detected_admin"] = "1";
    env.settings["notification"]["email_virus_detected_admin_msg"] = env.dir / "virus-admin.txt";
    env.settings["notification"]["notification_queue"] = env.queue();
    env.writeIni();
    mkdir(env.queue().c_str(), 0700);
    writeFile(env.dir / "virus-admin.txt", "%VIRUS_NAME%\n");
    // Comes after every file and directory has been made, so the dedicated user owns them all; the
    // stages below then take single paths away from it.
    ASSERT_EQ(std::system(("chown -R 65534:65534 '" + env.dir.path() + "'").c_str()), 0);
    // Runs a command under the dedicated user's ids, with its output in the usual file. The
    // supplementary groups are dropped because root's could still grant access. setpriv replaces
    // itself with the command, so the status returned is the command's own.
    const auto asNobody = [&](const std::vector<std::string>& args) {
        std::vector<std::string> argv{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        argv.insert(argv.end(), args.begin(), args.end());
        return reap(spawn("/usr/bin/setpriv", argv, env.out()), 30);
    };
    const std::string script = std::string(ZEPA_BINARY_ROOT) + "/samples/zepad.init";
    // The settings go through /usr/bin/env because asNobody() has no way to pass environment
    // variables.
    const auto initStart = [&] {
        return asNobody({"/usr/bin/env", "ZEPAD=" + env.program, "ZEPA_CONFIG=" + env.ini(), "/bin/sh", script,
                         "start"});
    };

    ASSERT_EQ(chown(env.ini().c_str(), 0, 0), 0);
    // Mode 0600 under root shuts the user out of the contents, while its directory still lets it
    // see that the file exists; that is how unreadable differs from missing.
    ASSERT_EQ(chmod(env.ini().c_str(), 0600), 0);
    EXPECT_EQ(asNobody({env.program, "-c", env.ini()}), 255);
    EXPECT_EQ(readFile(env.out()), "Can't read zepa.ini: " + env.ini() + " is unreadable (Permission denied). <exit>\n");
    EXPECT_EQ(initStart(), 4);
    EXPECT_EQ(readFile(env.out()), "zepad: " + env.ini() + " is unreadable.\n");

    // Handed back so that the next start gets past the configuration and reaches the checks on
    // single paths.
    ASSERT_EQ(chown(env.ini().c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chown((env.dir / "tmp").c_str(), 0, 0), 0);
    // With 0755 under root the user can enter and list the directory but not create files in it.
    ASSERT_EQ(chmod((env.dir / "tmp").c_str(), 0755), 0);
    ASSERT_EQ(chown((env.dir / "virus-admin.txt").c_str(), 0, 0), 0);
    ASSERT_EQ(chmod((env.dir / "virus-admin.txt").c_str(), 0600), 0);
    EXPECT_EQ(asNobody({env.program, "-c", env.ini()}), 255);
    // Both problems appear in one run, each with its key and the system's reason.
    EXPECT_EQ(readFile(env.out()), "admin:tmp_path isn't correct: " + (env.dir / "tmp") +
                                       " is not writable (Permission denied).\n"
                                       "notification:email_virus_detected_admin_msg isn't correct: " +
                                       (env.dir / "virus-admin.txt") + " is unreadable (Permission denied).\n");
    EXPECT_TRUE(zepatest::listDir(env.dir / "run").empty());

    // Changing the owner is enough: 0755 and 0600 both give an owner the access that is needed.
    ASSERT_EQ(chown((env.dir / "tmp").c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chown((env.dir / "virus-admin.txt").c_str(), kNobody, kNobody), 0);
    EXPECT_EQ(initStart(), 0) << readFile(env.out());
    EXPECT_EQ(readFile(env.out()), "zepad started.\n");
    const pid_t parent = readPid(env.pidFile());
    ASSERT_GT(parent, 0);
    ASSERT_EQ(kill(parent, SIGTERM), 0);
    EXPECT_TRUE(waitFor([&] { return gone(parent); }));
}

// The sample configuration and run script, answered by a real milter client.
TEST(Zepad, SampleRunAnswersMiltertest)
{
    ZepadEnv env;
    // Handed to the script in ZEPA_RUN_BASE, which keeps the sample's socket and pid file inside
    // the test's own directory.
    const std::string base = env.dir / "base";
    const std::string script = std::string(ZEPA_SOURCE_ROOT) + "/samples/run-zepad";
    const pid_t pid = spawn(script, {script, ZEPA_BINARY_ROOT}, env.out(), {{"ZEPA_RUN_BASE", base}});
    // Runs the built program itself, not the fixture's copy.
    struct KillOnExit {
        pid_t pid;
        // Matters when an ASSERT returns early. After a normal end the process has been reaped and
        // gone() is true, so nothing is signalled. Declared after env, the guard is destroyed
        // first, and zepad has ended before its directory goes.
        ~KillOnExit()
        {
            if (!gone(pid)) kill(pid, SIGKILL);
            (void)reap(pid);
        }
    } guard{pid};
    const std::string socket = base + "/run/zepad.sock";
    ASSERT_TRUE(waitFor([&] { return socketAccepts(socket); })) << readFile(env.out());
    // The script prints the line to paste into the Sendmail configuration, with m4's backquote and
    // quote; it must name the socket that is really in use.
    EXPECT_NE(readFile(env.out()).find("INPUT_MAIL_FILTER(`ZEPA', `S=unix:" + socket + ", F=T,"),
              std::string::npos)
        << readFile(env.out());

    const std::string lua = env.dir / "message.lua";
    // A raw string, so \r\n reaches Lua as an escape. Each step sends one milter command, which
    // returns nil when sent, and insists on the reply to continue; after the end of the message
    // accept is allowed too, but a changed body is not.
    writeFile(lua, R"(
local conn = mt.connect("unix:" .. SOCKET)
if conn == nil then error("connect failed") end
local function step(name, result)
  if result ~= nil then error(name .. ": " .. result) end
  local reply = mt.getreply(conn)
  if reply ~= SMFIR_CONTINUE then error(name .. " reply " .. tostring(reply)) end
end
step("conninfo", mt.conninfo(conn, "localhost", "127.0.0.1"))
step("mailfrom", mt.mailfrom(conn, "<sender@example.org>"))
step("rcptto", mt.rcptto(conn, "<rcpt@example.org>"))
step("header", mt.header(conn, "Subject", "hello"))
step("eoh", mt.eoh(conn))
step("body", mt.bodystring(conn, "Hello.\r\n"))
if mt.eom(conn) ~= nil then error("eom") end
local reply = mt.getreply(conn)
if reply ~= SMFIR_CONTINUE and reply ~= SMFIR_ACCEPT then error("eom reply " .. tostring(reply)) end
if mt.eom_check(conn, MT_BODYCHANGE) then error("body changed") end
mt.disconnect(conn)
)");
    // The -D option defines SOCKET for the script. An error() in the script makes miltertest fail,
    // and its message is shown from mt.out.
    const pid_t client =
        spawn("/usr/bin/miltertest", {"miltertest", "-D", "SOCKET=" + socket, "-s", lua}, env.dir / "mt.out");
    EXPECT_EQ(reap(client, 30), 0) << readFile(env.dir / "mt.out");

    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(reap(pid), 0);
    EXPECT_TRUE(exists(base + "/run/zepad.pid"));
}

TEST(Zepad, InitScriptStartsReloadsAndStopsByThePidFile)
{
    ZepadEnv env;
    env.writeIni();
    const std::string script = std::string(ZEPA_BINARY_ROOT) + "/samples/zepad.init";
    // Runs one action of the init script, with the program and configuration passed through the
    // environment. Each call replaces init.out, so a later read shows the output of the last
    // action only.
    const auto run = [&](const std::string& action) {
        return reap(spawn("/bin/sh", {"sh", script, action}, env.dir / "init.out",
                          {{"ZEPAD", env.program}, {"ZEPA_CONFIG", env.ini()}}),
                    30);
    };
    // The script's codes match the usual ones for init scripts: 3 for a status of not running and,
    // further down, 6 for not configured and 7 for not running.
    EXPECT_EQ(run("status"), 3);
    ASSERT_EQ(run("start"), 0) << readFile(env.dir / "init.out");
    const pid_t parent = readPid(env.pidFile());
    ASSERT_GT(parent, 0);
    EXPECT_EQ(run("status"), 0);
    EXPECT_EQ(readFile(env.dir / "init.out"), "zepad is running (pid " + std::to_string(parent) + ").\n");
    // Starting a daemon that already runs counts as success and must leave the same pid in place.
    EXPECT_EQ(run("start"), 0);
    EXPECT_EQ(readPid(env.pidFile()), parent);

    const pid_t first = env.worker(parent);
    ASSERT_NE(first, 0);
    EXPECT_EQ(run("reload"), 0);
    EXPECT_NE(env.worker(parent, first), 0);

    EXPECT_EQ(run("stop"), 0) << readFile(env.dir / "init.out");
    // No waiting here: stop may return only after the daemon has really ended.
    EXPECT_TRUE(gone(parent));
    EXPECT_FALSE(exists(env.pidFile()));
    EXPECT_EQ(run("status"), 3);
    EXPECT_EQ(run("reload"), 7);

    // A configuration that is not there is said to be missing.
    const std::string ini = env.ini();
    // Moved aside rather than deleted, so that the same file can be put back for the steps that
    // follow.
    ASSERT_EQ(rename(ini.c_str(), (ini + ".away").c_str()), 0);
    EXPECT_EQ(run("start"), 6);
    EXPECT_EQ(readFile(env.dir / "init.out"), "zepad: " + ini + " is missing.\n");
    ASSERT_EQ(rename((ini + ".away").c_str(), ini.c_str()), 0);

    // A start-up check that fails is printed at once.
    env.settings["milter"]["milter_conn"] = "unix:" + (env.dir / "nodir/zepad.sock");
    env.writeIni();
    EXPECT_EQ(run("start"), 1);
    // What zepad itself printed comes first, then the script's own line.
    EXPECT_EQ(readFile(env.dir / "init.out"), "milter:milter_conn isn't correct: the directory " +
                                                  (env.dir / "nodir") + " of " + (env.dir / "nodir/zepad.sock") +
                                                  " is missing.\nzepad failed to start.\n");
    EXPECT_FALSE(exists(env.pidFile()));

    // A daemon that ends while it starts: start waits for that and says why,
    // with the log's error lines since the start only (last December's is
    // older, whatever the month).
    HeldPort held;
    // Ends up as the last name in the listing that starts with the eight characters "general.",
    // the log the earlier steps wrote to.
    std::string newest;
    for (const std::string& name : zepatest::listDir(env.dir / "log"))
        if (name.compare(0, 8, "general.") == 0) newest = name;
    ASSERT_FALSE(newest.empty());
    time_t now = time(nullptr);
    struct tm today;
    localtime_r(&now, &today);
    // tm_year counts from 1900, so 100 means 2000 and the line is dated 1999. As plain text
    // 12/31/1999 sorts after 01/05/2000, so the script has to compare years first. The line stands
    // at the end of the log, so its position does not give it away either.
    ASSERT_TRUE(writeFile(env.dir / ("log/" + newest),
                          readFile(env.dir / ("log/" + newest)) + "[12/31/" + std::to_string(today.tm_year + 1900 - 1) +
                              " 23:59:59][1|1][FATAL] A line from last year. <exit>\n"));
    ASSERT_NE(held.port(), 0);
    const std::string conn = "inet:" + std::to_string(held.port()) + "@127.0.0.1";
    env.settings["milter"]["milter_conn"] = conn;
    env.writeIni();
    // Start returns once the daemon has given up on the port, which must happen within the 30
    // seconds run() allows.
    EXPECT_EQ(run("start"), 1);
    // The log line is repeated without its time and level fields, and the line from last year must
    // not appear.
    EXPECT_EQ(readFile(env.dir / "init.out"), "zepad failed to start.\n[FATAL] Can't open milter connection " + conn +
                                                  ": Address already in use. <exit>\n");
    EXPECT_FALSE(exists(env.pidFile()));
}

}  // namespace

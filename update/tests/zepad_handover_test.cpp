// zepaupdate with a running zepad: a new pattern is installed and the daemon
// reloads into a new worker; a new engine goes in while the daemon's own init
// script (called through a test script that notes each call) has it stopped,
// a copy that fails leaves the old engine to start again, and a host's first
// update leaves a daemon that starts and scans.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "MilterTestUtil.h"
#include "UpdateTestUtil.h"

using updatetest::Host;
using updatetest::Result;
using zepadtest::ZepadEnv;
using zepatest::listDir;
using zepatest::readFile;
using zepatest::writeFile;

namespace {

const std::string kNextEngine = ZEPA_BINARY_ROOT "/update/tests/next-engine/libzelqa.so";
const std::string kTestInitTool = ZEPA_BINARY_ROOT "/update/tests/zepaupdate-testinit";
const std::string kDaemonInit = ZEPA_BINARY_ROOT "/samples/zepad.init";

// The update settings of host on the daemon's configuration.
void shareSettings(ZepadEnv& env, Host& host)
{
    env.settings["ZELQA"] = host.ini["ZELQA"];
    env.settings["live_feed"] = host.ini["live_feed"];
    env.settings["admin"]["num_pattern_kept"] = "1";
    env.writeIni();
}

// Inode of the engine file a process has mapped from dir, 0 when none.
ino_t mappedEngine(pid_t pid, const std::string& dir)
{
    for (const std::string& line : zepatest::lines(readFile("/proc/" + std::to_string(pid) + "/maps"))) {
        std::istringstream fields(line);
        std::string address, perms, offset, device, path;
        unsigned long long inode = 0;
        fields >> address >> perms >> offset >> device >> inode >> path;
        if (path == dir + "/libzelqa.so") return static_cast<ino_t>(inode);
    }
    return 0;
}

ino_t inodeOf(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace

// A message with a signature that only the next virus pattern knows; the
// daemon rejects a message whose infected attachment it lets pass.
std::string sendNewSignature(const ZepadEnv& env, const char* want, const std::string& name)
{
    const miltertest::Mail m = miltertest::mailOf("From: <sender@example.org>\nSubject: new\n\nhello " +
                                                  updatetest::kNewSig.bytes + "\n");
    return miltertest::runMiltertest(env,
                                     "local conn = open()\nexpect(\"reply\", send(conn, " + miltertest::luaMail(m) +
                                         "), " + want + ")\nmt.disconnect(conn)\n",
                                     name);
}

TEST(DaemonHandOver, ANewPatternReloadsTheRunningDaemon)
{
    ZepadEnv env;
    Host host;
    ASSERT_TRUE(host.ok());
    ASSERT_TRUE(host.offerNextVirusPattern());
    env.enableScanning();
    env.settings["virus_filter"]["general_first_action"] = "0";
    env.settings["message"]["general_action"] = "0";
    shareSettings(env, host);
    const pid_t parent = env.startDaemon();
    ASSERT_GT(parent, 0) << readFile(env.out());
    const pid_t first = env.worker(parent);
    ASSERT_NE(first, 0);
    // The virus filter starts, and shows its patterns, with the first message.
    EXPECT_EQ(sendNewSignature(env, "SMFIR_CONTINUE", "before"), "");
    EXPECT_TRUE(env.logShows("  Virus Pattern Version: " + updatetest::kVirusText + "\n"));

    Result r = host.tool({"-c", env.ini(), "-a", "1", "-p", "2"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(listDir(host.pattern), (std::vector<std::string>{"vkaptn.100", "vkvptn.101"}));
    EXPECT_NE(readFile(env.ini()).find("\nvirus_pattern_last_update="), std::string::npos);
    EXPECT_EQ(readFile(env.ini()).find("\nvirus_pattern_last_update=1000\n"), std::string::npos);

    // SIGHUP: the parent stays and a new worker reads the patterns again.
    EXPECT_NE(env.worker(parent, first), 0);
    EXPECT_TRUE(zepadtest::gone(first));
    EXPECT_EQ(zepadtest::readPid(env.pidFile()), parent);
    EXPECT_TRUE(env.listening());
    // The new worker reads the new pattern: the new signature is caught.
    EXPECT_EQ(sendNewSignature(env, "SMFIR_REJECT", "after"), "");
    EXPECT_TRUE(env.logShows("  Virus Pattern Version: 12.345.68\n"));
}

TEST(DaemonHandOver, ANewEngineGoesInWhileTheInitScriptHasTheDaemonStopped)
{
    ZepadEnv env;
    Host host;
    ASSERT_TRUE(host.ok());
    ASSERT_TRUE(host.sourcePattern("vkvptn.100", updatetest::kVirusNumber, {zelqatest::kAlpha}));
    ASSERT_TRUE(host.sourcePattern("vkaptn.100", updatetest::kMalwareNumber, {zelqatest::kSpy}));
    ASSERT_TRUE(host.makeFeed({"vkvptn.100", "vkaptn.100"}, kNextEngine));
    shareSettings(env, host);

    // Notes each call with the installed engine's digest, makes the engine
    // copy fail while the file "sabotage" exists, then runs the daemon's own
    // init script on this installation.
    const std::string engine = host.engine + "/libzelqa.so";
    const std::string log = host.tmp / "init.log";
    const std::string script = host.tmp / "init";
    ASSERT_TRUE(writeFile(script, "#!/bin/sh\n"
                                  "echo \"$1 $(" + updatetest::digestCommand(engine) + ")\" >> " + log + "\n"
                                  "[ \"$1\" = stop ] && [ -e " + (host.tmp / "sabotage") + " ] && rm " +
                                  host.download + "/libzelqa.so\n"
                                  "ZEPAD=" + env.program + " ZEPA_CONFIG=" + env.ini() + " exec /bin/sh " +
                                  kDaemonInit + " \"$1\"\n"));
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    updatetest::EnvGuard init("ZEPA_TEST_INIT", script.c_str());  // what zepaupdate-testinit runs
    auto digest = [&](const std::string& path) { return updatetest::shortDigest(path, host.tmp / "digest"); };
    const std::string oldDigest = digest(engine);
    const std::string newDigest = digest(kNextEngine);
    ASSERT_NE(oldDigest, newDigest);

    // The daemon runs the installed engine, as the init script starts it.
    ASSERT_EQ(zepadtest::reap(zepadtest::spawn(script, {script, "start"}, host.tmp / "start.out")), 0)
        << readFile(host.tmp / "start.out");
    const pid_t first = zepadtest::readPid(env.pidFile());
    ASSERT_GT(first, 0);
    EXPECT_EQ(mappedEngine(first, host.engine), inodeOf(engine));
    ASSERT_TRUE(writeFile(log, ""));

    // A copy that fails: stopped, the old engine kept, started again, and
    // the update said to have failed.
    ASSERT_TRUE(writeFile(host.tmp / "sabotage", ""));
    Result r = host.tool({"-c", env.ini(), "-a", "1", "-p", "1"}, kTestInitTool);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.err, "zepaupdate: update failed: can't install " + host.download + "/libzelqa.so as " + engine + ".\n");
    EXPECT_EQ(readFile(log), "stop " + oldDigest + "\nstart " + oldDigest + "\n");
    EXPECT_TRUE(zepadtest::gone(first));
    const pid_t second = zepadtest::readPid(env.pidFile());
    ASSERT_GT(second, 0);
    EXPECT_NE(second, first);
    EXPECT_EQ(mappedEngine(second, host.engine), inodeOf(engine));
    EXPECT_EQ(digest(engine), oldDigest);

    // The copy that works: stop, install, start, in that order.
    ASSERT_EQ(unlink((host.tmp / "sabotage").c_str()), 0);
    ASSERT_TRUE(writeFile(log, ""));
    r = host.tool({"-c", env.ini(), "-a", "1", "-p", "1"}, kTestInitTool);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(readFile(log), "stop " + oldDigest + "\nstart " + newDigest + "\n");
    EXPECT_TRUE(zepadtest::gone(second));
    const pid_t third = zepadtest::readPid(env.pidFile());
    ASSERT_GT(third, 0);
    EXPECT_TRUE(env.listening());
    EXPECT_EQ(mappedEngine(third, host.engine), inodeOf(engine));
    EXPECT_EQ(digest(engine), newDigest);
    EXPECT_EQ(zepatest::lines(host.tool({"-c", env.ini()}).out).at(6), "1.000.1002");

    // Nothing newer now: no restart.
    ASSERT_TRUE(writeFile(log, ""));
    r = host.tool({"-c", env.ini(), "-a", "1", "-p", "1"}, kTestInitTool);
    EXPECT_EQ(readFile(log), "");
    EXPECT_EQ(zepadtest::readPid(env.pidFile()), third);
}

// A host with neither engine nor patterns: one update of all three puts them
// in place, and the init script's start brings up a daemon that scans.
TEST(DaemonHandOver, AFirstUpdateLeavesADaemonThatStartsAndScans)
{
    ZepadEnv env;
    Host host;
    ASSERT_TRUE(host.ok());
    ASSERT_TRUE(host.sourcePattern("vkvptn.100", updatetest::kVirusNumber, {zelqatest::kAlpha, updatetest::kNewSig}));
    ASSERT_TRUE(host.sourcePattern("vkaptn.100", updatetest::kMalwareNumber, {zelqatest::kSpy}));
    ASSERT_TRUE(host.makeFeed({"vkvptn.100", "vkaptn.100"}));
    const std::string engine = host.engine + "/libzelqa.so";
    ASSERT_EQ(unlink(engine.c_str()), 0);
    for (const std::string& name : listDir(host.pattern)) ASSERT_EQ(unlink((host.pattern + "/" + name).c_str()), 0);
    env.enableScanning();
    env.settings["virus_filter"]["general_first_action"] = "0";
    env.settings["message"]["general_action"] = "0";
    shareSettings(env, host);
    const std::string script = host.tmp / "init";
    ASSERT_TRUE(writeFile(script, "#!/bin/sh\nZEPAD=" + env.program + " ZEPA_CONFIG=" + env.ini() +
                                      " exec /bin/sh " + kDaemonInit + " \"$1\"\n"));
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    updatetest::EnvGuard init("ZEPA_TEST_INIT", script.c_str());

    Result r = host.tool({"-c", env.ini(), "-a", "1", "-p", "7"}, kTestInitTool);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(listDir(host.pattern), (std::vector<std::string>{"vkaptn.100", "vkvptn.100"}));
    const pid_t daemon = zepadtest::readPid(env.pidFile());
    ASSERT_GT(daemon, 0) << r.out;
    EXPECT_TRUE(env.listening());
    EXPECT_EQ(mappedEngine(daemon, host.engine), inodeOf(engine));
    EXPECT_EQ(sendNewSignature(env, "SMFIR_REJECT", "first"), "");
}

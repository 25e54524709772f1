// The system as `cmake --install` leaves it, installed into a private root
// (DESTDIR) and run where it belongs: in private mount and pid namespaces,
// read-only overlays put the root's /etc, /var and /opt over the host's and
// bind mounts make its configuration and data directories writable. The
// installed init script starts the installed daemon on the installed
// configuration, a test signature is scanned, a second start is refused and
// the daemon is still managed by status, reload and stop.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "MilterTestUtil.h"

namespace {

using zepadtest::reap;
using zepadtest::spawn;
using zepatest::exists;
using zepatest::listDir;
using zepatest::readFile;
using zepatest::writeFile;

const char kPrefix[] = "/opt/zepa";
const char kConfig[] = "/etc/zepa/zepa.ini";  // ZEPA_CONFIG_FILE of the tests' build
const char kInit[] = "/etc/init.d/zepad";     // ZEPA_INIT_SCRIPT of the tests' build

mode_t modeOf(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

bool namespacesAvailable(const std::string& work)
{
    const std::string probe = work + "/probe";
    if (mkdir(probe.c_str(), 0700) != 0) return false;
    const std::string command = "unshare --mount --pid --fork --mount-proc sh -c 'mount -t overlay probe -o "
                                "lowerdir=" + probe + ":/opt /opt' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// cmake --install of the tests' build into root, with extra arguments; its output.
int install(const std::string& root, const std::string& extra, const std::string& out)
{
    const std::string command = "DESTDIR='" + root + "' '" ZEPA_CMAKE "' --install '" ZEPA_BINARY_ROOT
                                "' --prefix " + kPrefix + " " + extra + " >'" + out + "' 2>&1";
    return std::system(command.c_str());
}

// What runs inside the namespaces; every step leaves <name>.out and <name>.rc
// in the work directory.
const char kScript[] = R"SH(
root=$1 work=$2
for d in /etc /var /opt; do
  mount -t overlay zepa-install -o "lowerdir=$root$d:$d" "$d" || exit 90
done
mount --bind "$root/etc/zepa" /etc/zepa && mount --bind "$root/var/zepa" /var/zepa || exit 91
run() { name=$1; shift; "$@" >"$work/$name.out" 2>&1; echo $? >"$work/$name.rc"; }
scan() { run "$1" miltertest -D SOCKET=/var/zepa/run/zepad.sock -s "$work/scan.lua"; }
run start /etc/init.d/zepad start
scan scan
cp /var/zepa/run/zepad.pid "$work/pid.before"
cp /var/zepa/run/processed "$work/counter.before"
run second env LD_LIBRARY_PATH=/var/zepa/engine /opt/zepa/sbin/zepad -c /etc/zepa/zepa.ini
cp /var/zepa/run/zepad.pid "$work/pid.after"
cp /var/zepa/run/processed "$work/counter.after"
run status /etc/init.d/zepad status
run reload /etc/init.d/zepad reload
# A session the stopping worker took during the reload ends unanswered:
# the new worker serves within seconds.
for try in 1 2 3 4 5 6 7 8 9 10; do scan rescan && [ "$(cat "$work/rescan.rc")" = 0 ] && break; sleep 0.5; done
run query /opt/zepa/sbin/zepaupdate -c /etc/zepa/zepa.ini
run stop /etc/init.d/zepad stop
ls /var/zepa/run >"$work/run.left"
)SH";

TEST(InstalledSystem, StartsScansRefusesASecondStartAndStaysManaged)
{
    zepatest::TempDir work;
    if (!namespacesAvailable(work.path())) GTEST_SKIP() << "no mount and pid namespaces with overlays here";
    const std::string root = work / "root";

    // The default install: programs, init script, configuration, directories;
    // no engine (the administrator provides one, or the stand-in component).
    ASSERT_EQ(install(root, "", work / "install.out"), 0) << readFile(work / "install.out");
    for (const char* program : {"zepad", "zepaupdate", "zepapurge"}) {
        EXPECT_EQ(modeOf(root + kPrefix + "/sbin/" + program), 0755u) << program;
    }
    EXPECT_EQ(modeOf(root + kInit), 0755u);
    EXPECT_NE(readFile(root + kInit).find("ZEPAD=\"${ZEPAD:-" + std::string(kPrefix) + "/sbin/zepad}\""),
              std::string::npos);
    EXPECT_EQ(modeOf(root + kConfig), 0600u);
    EXPECT_EQ(readFile(root + kConfig), readFile(ZEPA_SOURCE_ROOT "/samples/zepa.ini"));
    for (const char* dir : {"log", "tmp", "run", "quarantine/message", "quarantine/attachment", "queue", "patterns",
                            "engine", "download"}) {
        EXPECT_EQ(modeOf(root + "/var/zepa/" + dir), 0700u) << dir;
    }
    EXPECT_TRUE(listDir(root + "/var/zepa/engine").empty());
    EXPECT_TRUE(listDir(root + "/var/zepa/patterns").empty());

    // Installing again keeps an administrator's configuration.
    ASSERT_TRUE(writeFile(root + kConfig, readFile(root + kConfig) + "# edited\n"));
    ASSERT_EQ(install(root, "", work / "install.out"), 0) << readFile(work / "install.out");
    EXPECT_NE(readFile(root + kConfig).find("\n# edited\n"), std::string::npos);

    // The stand-in engine and its sample patterns, where the configuration points.
    ASSERT_EQ(install(root, "--component standin", work / "standin.out"), 0) << readFile(work / "standin.out");
    EXPECT_EQ(readFile(root + "/var/zepa/engine/libzelqa.so"),
              readFile(ZEPA_BINARY_ROOT "/standin/zelqa/libzelqa.so"));
    EXPECT_EQ(listDir(root + "/var/zepa/patterns"), (std::vector<std::string>{"vkaptn.100", "vkvptn.100"}));

    const miltertest::Mail mail =
        miltertest::mailOf("From: <sender@example.org>\nSubject: test signature\n\nHello " + zelqatest::kAlpha.bytes +
                           "\n");
    ASSERT_TRUE(writeFile(work / "scan.lua", std::string(miltertest::kLuaPrelude) +
                                                 "local conn = open()\nexpect(\"reply\", send(conn, " +
                                                 miltertest::luaMail(mail) + "), SMFIR_CONTINUE)\n"
                                                 "check(mt.eom_check(conn, MT_BODYCHANGE), \"body cleaned\")\n"
                                                 "mt.disconnect(conn)\n"));
    ASSERT_TRUE(writeFile(work / "run.sh", kScript));
    const pid_t runner = spawn("/usr/bin/timeout", {"timeout", "120", "unshare", "--mount", "--pid", "--fork",
                                                    "--mount-proc", "--kill-child", "sh", work / "run.sh", root,
                                                    work.path()},
                               work / "run.out");
    ASSERT_EQ(reap(runner, 130), 0) << readFile(work / "run.out");

    const auto step = [&](const std::string& name) {
        return readFile(work / (name + ".rc")) + readFile(work / (name + ".out"));
    };
    const std::string pid = readFile(work / "pid.before");
    EXPECT_EQ(step("start"), "0\nzepad started.\n");
    EXPECT_EQ(step("scan"), "0\n");
    EXPECT_EQ(step("second"), "255\nzepad is already running (pid " + pid + "). <exit>\n");
    EXPECT_EQ(readFile(work / "pid.after"), pid);
    EXPECT_EQ(readFile(work / "counter.after"), readFile(work / "counter.before"));
    EXPECT_EQ(step("status"), "0\nzepad is running (pid " + pid + ").\n");
    EXPECT_EQ(step("reload"), "0\nzepad reloads its configuration and patterns.\n");
    EXPECT_EQ(step("rescan"), "0\n");
    const std::vector<std::string> versions = zepatest::lines(readFile(work / "query.out"));
    ASSERT_EQ(versions.size(), 9u) << step("query");
    EXPECT_EQ(versions[6], "1.000.1001");
    EXPECT_EQ(step("stop"), "0\nzepad stopped.\n");
    EXPECT_EQ(readFile(work / "run.left"), "zepad.sock\n") << "pid and counter files removed";

    std::string virusLog;
    for (const std::string& name : listDir(root + "/var/zepa/log")) {
        if (name.compare(0, 11, "zepa-virus.") == 0) virusLog += readFile(root + "/var/zepa/log/" + name);
    }
    EXPECT_NE(virusLog.find(zelqatest::kAlpha.name), std::string::npos);
}

}  // namespace

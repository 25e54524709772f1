// The system as README installs and runs it: `cmake --install` into a
// private root (DESTDIR) with the default prefix, then README's commands run
// where they belong, in private mount, pid, network and host-name
// namespaces: read-only overlays put the root's /etc, /var and /usr/local
// over the host's, bind mounts make its configuration and data directories
// writable. The administrator switches a notice on, starts zepad with the
// init script, a test signature is scanned and its notice queued and read by
// Sendmail, a second start is refused, the first update comes from the
// installed update client and its sample feed, the purge runs, and the
// daemon reloads and stops; after each reload the new worker's listener is
// waited for once and one scan must pass.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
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

const char kSbin[] = "/usr/local/sbin";       // the default prefix's, as README has it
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
    const std::string command = "unshare --mount --pid --net --uts --fork --mount-proc sh -c 'mount -t overlay "
                                "probe -o lowerdir=" + probe + ":/opt /opt' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// cmake --install of the tests' build into root, with extra arguments; its output.
int install(const std::string& root, const std::string& extra, const std::string& out)
{
    const std::string command = "DESTDIR='" + root + "' '" ZEPA_CMAKE "' --install '" ZEPA_BINARY_ROOT "' " + extra +
                                " >'" + out + "' 2>&1";
    return std::system(command.c_str());
}

// What runs inside the namespaces; every step leaves <name>.out and <name>.rc
// in the work directory.
const char kScript[] = R"SH(
root=$1 work=$2
hostname zepa-test.example.org && ip link set lo up || exit 89
for d in /etc /var /usr/local; do
  mount -t overlay zepa-install -o "lowerdir=$root$d:$d" "$d" || exit 90
done
mount --bind "$root/etc/zepa" /etc/zepa && mount --bind "$root/var/zepa" /var/zepa || exit 91
run() { name=$1; shift; "$@" >"$work/$name.out" 2>&1; echo $? >"$work/$name.rc"; }
scan() { run "$1" miltertest -D SOCKET=/var/zepa/run/zepad.sock -s "$work/scan.lua"; }
# The workers of daemon $1 (a daemon has one).
workers() {
  for f in /proc/[0-9]*/stat; do
    read -r pid comm state ppid rest <"$f" 2>/dev/null && [ "$ppid" = "$1" ] && echo "$pid"
  done
}
# True when process $1 listens on the milter socket.
listens() {
  ls -l "/proc/$1/fd" 2>/dev/null | sed -n 's/.*socket:\[\([0-9]*\)\]$/\1/p' >"$work/inodes"
  awk -v path=/var/zepa/run/zepad.sock 'NR == FNR { own[$1] = 1; next }
    FNR > 1 && $4 == "00010000" && $8 == path && ($7 in own) { found = 1 } END { exit !found }' \
    "$work/inodes" /proc/net/unix
}
# Waits once, up to 20 s, until a worker of daemon $1 other than $2 listens;
# its pid in $work/$3.
await_worker() {
  n=0
  while [ "$n" -lt 200 ]; do
    for w in $(workers "$1"); do
      [ "$w" != "$2" ] && listens "$w" && { echo "$w" >"$work/$3"; return 0; }
    done
    n=$((n + 1))
    sleep 0.1
  done
  echo none >"$work/$3"
}

# The administrator switches the virus notice on, to an address of theirs.
sed -i -e 's/^email_virus_detected_admin=0$/email_virus_detected_admin=1/' \
       -e 's/^email_address=.*/email_address=admin@example.com/' /etc/zepa/zepa.ini
run start /etc/init.d/zepad start
daemon=$(cat /var/zepa/run/zepad.pid)
scan scan
run listing /usr/sbin/sendmail -bp -OQueueDirectory=/var/zepa/queue
cat /var/zepa/queue/qf* >"$work/notice.qf"
cp /var/zepa/run/zepad.pid "$work/pid.before"
cp /var/zepa/run/processed "$work/counter.before"
run second env LD_LIBRARY_PATH=/var/zepa/engine /usr/local/sbin/zepad -c /etc/zepa/zepa.ini
cp /var/zepa/run/zepad.pid "$work/pid.after"
cp /var/zepa/run/processed "$work/counter.after"
run status /etc/init.d/zepad status

# The first update, which reloads zepad: its new worker serves.
run query /usr/local/sbin/zepaupdate -c /etc/zepa/zepa.ini
first=$(workers "$daemon")
run update /usr/local/sbin/zepaupdate -c /etc/zepa/zepa.ini -a 1 -p 6
await_worker "$daemon" "$first" updated
scan updatedscan
run updatedquery /usr/local/sbin/zepaupdate -c /etc/zepa/zepa.ini
ls /var/zepa/patterns >"$work/patterns"

run purge /usr/local/sbin/zepapurge -c /etc/zepa/zepa.ini
ls /var/zepa/log >"$work/logs"

second=$(cat "$work/updated")
run reload /etc/init.d/zepad reload
await_worker "$daemon" "$second" reloaded
scan rescan
run stop /etc/init.d/zepad stop
ls /var/zepa/run >"$work/run.left"
)SH";

TEST(InstalledSystem, ReadmeInstallStartScanNoticeUpdatePurgeReloadStop)
{
    zepatest::TempDir work;
    if (!namespacesAvailable(work.path())) GTEST_SKIP() << "no private namespaces with overlays here";
    const std::string root = work / "root";

    // The default install: programs, init script, configuration, directories,
    // templates; no engine (the administrator provides one, or the stand-in).
    ASSERT_EQ(install(root, "", work / "install.out"), 0) << readFile(work / "install.out");
    for (const char* program : {"zepad", "zepaupdate", "zepapurge"}) {
        EXPECT_EQ(modeOf(root + kSbin + "/" + program), 0755u) << program;
    }
    EXPECT_EQ(modeOf(root + kInit), 0755u);
    EXPECT_NE(readFile(root + kInit).find("ZEPAD=\"${ZEPAD:-" + std::string(kSbin) + "/zepad}\""),
              std::string::npos);
    EXPECT_EQ(modeOf(root + kConfig), 0600u);
    EXPECT_EQ(readFile(root + kConfig), readFile(ZEPA_SOURCE_ROOT "/samples/zepa.ini"));
    for (const char* dir : {"log", "tmp", "run", "quarantine/message", "quarantine/attachment", "queue", "patterns",
                            "engine", "lib", "download", "templates"}) {
        EXPECT_EQ(modeOf(root + "/var/zepa/" + dir), 0700u) << dir;
    }
    const std::string templates = root + "/var/zepa/templates";
    EXPECT_EQ(listDir(templates), listDir(ZEPA_SOURCE_ROOT "/samples/templates"));
    EXPECT_EQ(readFile(templates + "/virus-admin.txt"), readFile(ZEPA_SOURCE_ROOT "/samples/templates/virus-admin.txt"));
    EXPECT_EQ(modeOf(templates + "/virus-admin.txt"), 0644u);
    EXPECT_TRUE(listDir(root + "/var/zepa/engine").empty());
    EXPECT_TRUE(listDir(root + "/var/zepa/patterns").empty());

    // Installing again keeps an administrator's configuration and templates.
    ASSERT_TRUE(writeFile(root + kConfig, readFile(root + kConfig) + "# edited\n"));
    ASSERT_TRUE(writeFile(templates + "/stamp-disclaimer.txt", "Our own disclaimer.\n"));
    ASSERT_EQ(install(root, "", work / "install.out"), 0) << readFile(work / "install.out");
    EXPECT_NE(readFile(root + kConfig).find("\n# edited\n"), std::string::npos);
    EXPECT_EQ(readFile(templates + "/stamp-disclaimer.txt"), "Our own disclaimer.\n");

    // The stand-ins, where the configuration points: engine, patterns, the
    // update client and its sample feed.
    ASSERT_EQ(install(root, "--component standin", work / "standin.out"), 0) << readFile(work / "standin.out");
    EXPECT_EQ(readFile(root + "/var/zepa/engine/libzelqa.so"), readFile(ZEPA_BINARY_ROOT "/standin/zelqa/libzelqa.so"));
    EXPECT_EQ(listDir(root + "/var/zepa/patterns"), (std::vector<std::string>{"vkaptn.100", "vkvptn.100"}));
    EXPECT_EQ(readFile(root + "/var/zepa/lib/libvkfeed.so"), readFile(ZEPA_BINARY_ROOT "/standin/vkfeed/libvkfeed.so"));
    EXPECT_EQ(listDir(root + "/var/zepa/feed"), listDir(ZEPA_BINARY_ROOT "/standin/vkfeed/sample-feed"));

    const miltertest::Mail mail =
        miltertest::mailOf("From: <sender@example.org>\nSubject: test signature\n\nHello " + zelqatest::kAlpha.bytes +
                           "\n");
    ASSERT_TRUE(writeFile(work / "scan.lua", std::string(miltertest::kLuaPrelude) +
                                                 "local conn = open()\nexpect(\"reply\", send(conn, " +
                                                 miltertest::luaMail(mail) + "), SMFIR_CONTINUE)\n"
                                                 "check(mt.eom_check(conn, MT_BODYCHANGE), \"body cleaned\")\n"
                                                 "mt.disconnect(conn)\n"));
    // A log from long ago for the purge.
    ASSERT_TRUE(writeFile(root + "/var/zepa/log/zepa-general.0000-01.01.2000", "old\n"));
    ASSERT_TRUE(writeFile(work / "run.sh", kScript));
    const time_t start = time(nullptr);
    const pid_t runner = spawn("/usr/bin/timeout", {"timeout", "180", "unshare", "--mount", "--pid", "--net", "--uts",
                                                    "--fork", "--mount-proc", "--kill-child", "sh", work / "run.sh",
                                                    root, work.path()},
                               work / "run.out");
    ASSERT_EQ(reap(runner, 190), 0) << readFile(work / "run.out");

    const auto step = [&](const std::string& name) {
        return readFile(work / (name + ".rc")) + readFile(work / (name + ".out"));
    };
    const std::string pid = readFile(work / "pid.before");
    EXPECT_EQ(step("start"), "0\nzepad started.\n");
    EXPECT_EQ(step("scan"), "0\n");

    // The notice, with the headers a mail needs, as Sendmail lists it.
    const std::string notice = readFile(work / "notice.qf");
    EXPECT_NE(notice.find("HFrom: \"Halvane AntiVirus for Sendmail\" <zepa@localhost>\r\n"), std::string::npos)
        << notice;
    EXPECT_NE(notice.find("\r\nHDate: "), std::string::npos) << notice;
    EXPECT_NE(notice.find("\r\nHMessage-ID: <ZEPA."), std::string::npos) << notice;
    const std::string listing = step("listing");
    EXPECT_EQ(listing.compare(0, 2, "0\n"), 0) << listing;
    EXPECT_NE(listing.find("<zepa@localhost>"), std::string::npos) << listing;
    EXPECT_NE(listing.find("<admin@example.com>"), std::string::npos) << listing;
    EXPECT_NE(listing.find("Total requests: 1"), std::string::npos) << listing;

    EXPECT_EQ(step("second"), "255\nzepad is already running (pid " + pid + "). <exit>\n");
    EXPECT_EQ(readFile(work / "pid.after"), pid);
    EXPECT_EQ(readFile(work / "counter.after"), readFile(work / "counter.before"));
    EXPECT_EQ(step("status"), "0\nzepad is running (pid " + pid + ").\n");

    // The first update from the installed client and feed.
    EXPECT_EQ(step("query"), "0\n12.345.67\n12.346.00\n\n23.456.78\n23.457.00\n\n1.000.1001\n1.000.1001\n\n");
    EXPECT_EQ(step("update"), "0\n");
    EXPECT_NE(readFile(work / "updated"), "none\n") << "no new worker listens after the update";
    EXPECT_EQ(step("updatedscan"), "0\n");
    const std::vector<std::string> updated = zepatest::lines(step("updatedquery"));
    ASSERT_EQ(updated.size(), 10u) << step("updatedquery");
    EXPECT_EQ(updated[1], "12.346.00");
    EXPECT_GE(std::stoll(updated[3]), static_cast<long long>(start));
    EXPECT_EQ(updated[4], "23.457.00");
    EXPECT_GE(std::stoll(updated[6]), static_cast<long long>(start));
    EXPECT_EQ(updated[9], "") << "no engine installed yet";
    EXPECT_EQ(readFile(work / "patterns"), "vkaptn.100\nvkaptn.101\nvkvptn.100\nvkvptn.101\n");

    EXPECT_EQ(step("purge"), "0\n");
    EXPECT_EQ(readFile(work / "logs").find("zepa-general.0000-01.01.2000"), std::string::npos);

    EXPECT_EQ(step("reload"), "0\nzepad reloads its configuration and patterns.\n");
    EXPECT_NE(readFile(work / "reloaded"), "none\n") << "no new worker listens after the reload";
    EXPECT_EQ(step("rescan"), "0\n");
    EXPECT_EQ(step("stop"), "0\nzepad stopped.\n");
    EXPECT_EQ(readFile(work / "run.left"), "zepad.sock\nzepaupdate.lock\n") << "pid and counter files removed";

    std::string virusLog;
    for (const std::string& name : listDir(root + "/var/zepa/log")) {
        if (name.compare(0, 11, "zepa-virus.") == 0) virusLog += readFile(root + "/var/zepa/log/" + name);
    }
    EXPECT_NE(virusLog.find(zelqatest::kAlpha.name), std::string::npos);

    // A later install (the stand-in option is remembered) leaves the patterns
    // zepaupdate installed and the engine alone.
    ASSERT_TRUE(writeFile(root + "/var/zepa/engine/libzelqa.so", "the vendor's engine"));
    ASSERT_EQ(install(root, "--component standin", work / "standin.out"), 0) << readFile(work / "standin.out");
    EXPECT_EQ(readFile(root + "/var/zepa/engine/libzelqa.so"), "the vendor's engine");
    EXPECT_EQ(listDir(root + "/var/zepa/patterns"),
              (std::vector<std::string>{"vkaptn.100", "vkaptn.101", "vkvptn.100", "vkvptn.101"}));
}

// The install reads the configuration as the programs do: a value holding
// ";", an unbalanced "[" or a "\" at its end neither splits nor swallows a
// line.
TEST(InstallFiles, ValuesWithSemicolonsBracketsAndBackslashesStayWhole)
{
    zepatest::TempDir work;
    const std::string root = work / "root";
    const std::string config = work / "zepa.ini";
    ASSERT_TRUE(writeFile(config, "[message]\n"
                                  "x_header=X-Scanned: [zepa; by us\n"
                                  "quarantine_path=/var/q;message\n"
                                  "[proxy]\n"
                                  "proxy_user_password=a]b;[c\n"
                                  "proxy_user_name=domain\\\n"
                                  "[logs]\n"
                                  "log_path=/var/l[og]\n"));
    const std::string command = "DESTDIR='" + root + "' '" ZEPA_CMAKE "' -DZEPA_INSTALL_STEP=config "
                                "-DZEPA_CONFIG_FILE=/etc/zepa.ini -DZEPA_SAMPLE_CONFIG='" + config +
                                "' -DZEPA_SAMPLE_TEMPLATES=" ZEPA_SOURCE_ROOT "/samples/templates -P '" ZEPA_INSTALL_FILES
                                "' >'" + (work / "out") + "' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << readFile(work / "out");
    EXPECT_EQ(modeOf(root + "/var/q;message"), 0700u) << readFile(work / "out");
    EXPECT_EQ(modeOf(root + "/var/l[og]"), 0700u) << readFile(work / "out");
    EXPECT_EQ(listDir(root + "/var"), (std::vector<std::string>{"l[og]", "q;message"}));
}

}  // namespace

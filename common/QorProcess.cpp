// Pid-file reading and /proc look-ups; every read is bounded.
#include "QorProcess.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace {

constexpr size_t kMaxPidFileRead = 64;
constexpr size_t kMaxCmdline = 4096;

// A path without a slash is returned whole, and one that ends in a slash gives an empty name.
std::string baseName(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string procPath(pid_t pid, const char* entry)
{
    return "/proc/" + std::to_string(pid) + "/" + entry;
}

// Up to max bytes of a file; false when it cannot be opened or read.
bool readHead(const std::string& path, size_t max, std::string& out)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // Sized up front so that read can write straight into the string; the later resize cuts it to
    // the bytes that arrived.
    out.assign(max, '\0');
    size_t got = 0;
    bool ok = true;
    // One read may return fewer bytes than asked for, so reading goes on until max, end of file or
    // an error.
    while (got < max) {
        const ssize_t n = read(fd, &out[got], max - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    (void)close(fd);
    out.resize(got);
    return ok;
}

}  // namespace

pid_t parseDaemonPid(const std::string& text)
{
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long value = 0;
    size_t digits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
        value = value * 10 + (text[i] - '0');
        // Checked after each digit, so value cannot overflow however long the number is:
        // 2147483648 fails at its last digit. The bound applies before the sign, so -2147483648
        // fails too.
        if (value > INT_MAX) return -1;
    }
    if (digits == 0) return -1;
    // A text of "-1" gives the same result as a failure; isProcessOf turns down both.
    return static_cast<pid_t>(negative ? -value : value);
}

pid_t readDaemonPid(const char* path)
{
    std::string text;
    if (!path || !*path || !readHead(path, kMaxPidFileRead, text)) return -1;
    return parseDaemonPid(text);
}

std::string processExecutable(pid_t pid)
{
    std::string target(PATH_MAX, '\0');
    const ssize_t n = readlink(procPath(pid, "exe").c_str(), &target[0], target.size());
    // readlink neither terminates nor reports a cut target, so a result that fills the buffer
    // counts as unreadable.
    if (n <= 0 || static_cast<size_t>(n) >= target.size()) return std::string();
    target.resize(static_cast<size_t>(n));
    return target;
}

std::string processFirstArgument(pid_t pid)
{
    std::string words;
    if (!readHead(procPath(pid, "cmdline"), kMaxCmdline, words)) return std::string();
    // Arguments are separated by NUL bytes; without one, everything read is returned.
    return words.substr(0, words.find('\0'));
}

bool isProcessOf(pid_t pid, const char* program)
{
    if (pid <= 1 || !program || !*program) return false;
    std::string path = processExecutable(pid);
    // The exe link of another user's process is often unreadable while its cmdline is not.
    if (path.empty()) path = processFirstArgument(pid);
    // Comparing only the prefix also accepts the " (deleted)" that Linux adds to the link once the
    // executable has been replaced. An empty path never matches, since program is not empty here.
    return baseName(path).compare(0, std::strlen(program), program) == 0;
}

// Attachment actions after a filter hit. The quarantine copy never
// replaces an earlier copy and never follows a link: a name already taken
// gets a unique prefix, and a copy that fails halfway is removed.
#include "QorFilter.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "QorConfig.h"
#include "zelqa.h"

namespace {

constexpr const char* kSource = "../daemon/c_c++/src/QorFilter";
constexpr int kCopyChunk = 4096;
// A clash keeps the attachment's name at the end: "XXXXXX-" + name.
const char kUniqueLead[] = "XXXXXX-";

bool writeAll(int fd, const unsigned char* p, size_t len)
{
    while (len > 0) {
        ssize_t n = ::write(fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Creates dest exclusively, or on a clash a new name in the same
// directory; the descriptor, or -1. dest becomes the name created.
int createCopy(const std::string& dir, const std::string& name, std::string& dest)
{
    int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
    std::string unique = dir + "/" + kUniqueLead + name;
    fd = mkostemps(&unique[0], static_cast<int>(name.size() + 1), O_CLOEXEC);
    if (fd >= 0) dest = unique;
    return fd;
}

// The whole file from its start into fd; false on any read or write error.
bool copyInto(QorFile* file, int fd)
{
    if (file->reopen(O_RDONLY, kCopyChunk) == -1) return false;
    unsigned char buf[kCopyChunk];
    for (;;) {
        int n = file->read(buf, kCopyChunk);
        if (n == 0) return true;
        if (n < 0 || !writeAll(fd, buf, static_cast<size_t>(n))) return false;
    }
}

void logFailure(const std::string& path, const std::string& dest, const char* why)
{
    if (QorLog::getLevel() > 0) {
        QorLog::getLog(kLogGeneral) << "Unable to quarantine " << logSafe(path, PATH_MAX) << " to "
                                    << logSafe(dest, PATH_MAX) << why << std::endl;
    }
}

}  // namespace

int readEngineVersionText(int handle, std::string& text)
{
    ZelEngineInfo info{};
    info.handle = handle;
    int rc = ZelGetEngineInfo(&info);
    if (rc != kZelOk) return rc;
    text.assign(info.version, strnlen(info.version, sizeof info.version));
    for (char& c : text) {
        if (c == '-') c = '.';
    }
    return rc;
}

int QorFilter::doAction(QorFile* file, int action)
{
    forgetQuarantine();
    switch (action) {
    case kActionPass:
        return kStatePassed;
    case kActionDelete:
        return kStateRemove;
    case kActionQuarantine:
        return quarantine(file);
    default:
        if (QorLog::getLevel() > 2) {
            QorLog::getLog(kLogDebug) << QOR_SITE(kSource) << "Unknown action, drop this mime node." << std::endl;
        }
        return kStateRemove;
    }
}

// Copies the file into [attachment] quarantine_path under the last
// component of its path (a decoded attachment's ends with its own name).
int QorFilter::quarantine(QorFile* file)
{
    const std::string dir = QorConfig::getInstance()->getString("attachment", "quarantine_path");
    const std::string path = file ? file->getPathCStr() : "";
    std::vector<std::string> parts;
    tokenize(path, parts, "/", 1);
    const std::string name = parts.empty() ? std::string() : parts.back();
    std::string dest = dir + "/" + name;
    // Only an absolute directory: an empty one would write into "/", a
    // relative one wherever the daemon happens to run.
    const bool usable = !dir.empty() && dir[0] == '/' && !name.empty() && name != "." && name != "..";
    const int fd = usable ? createCopy(dir, name, dest) : -1;
    if (fd < 0) {
        logFailure(path, dest, ", create file error.");
        return kStateError;
    }
    const bool copied = copyInto(file, fd);
    if (::close(fd) != 0 || !copied) {
        (void)unlink(dest.c_str());
        logFailure(path, dest, ", copy error.");
        return kStateError;
    }
    if (QorLog::getLevel() > 2) {
        QorLog::getLog(kLogDebug) << QOR_SITE(kSource) << logSafe(path, PATH_MAX) << " is quarantined to "
                                  << logSafe(dest, PATH_MAX) << std::endl;
    }
    quarantined = dest;
    return kStateRemove;
}

// Temporary files: named with mkstemp at once, content in memory up to the
// threshold, then on disk. Errors are sticky so that a file which lost bytes
// is never read back as whole.
#include "QorTempFile.h"

#include <unistd.h>

#include <cctype>

#include "QorConfig.h"

int memFileThreshold = 4096;

namespace {

constexpr int kSpillChunk = 4096;
// The name is ours from mkstemp; never follow a link put in its place.
constexpr int kDiskFlags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW;

}  // namespace

std::string sanitizeTempSuffix(const std::string& suffix)
{
    std::string out;
    for (unsigned char c : suffix) {
        if (out.size() >= kMaxTempSuffix) break;
        if (std::isalnum(c) || c == '.' || c == '_' || c == '-') out.push_back(static_cast<char>(c));
    }
    return out;
}

QorTempFile::QorTempFile(const char* dir, const char* prefix, const char* suffix, int k,
                         int thresh, int bufSize)
    : keep(k), threshold(thresh), bufferSize(bufSize > 0 ? bufSize : 4096)
{
    valid = 1;
    oflag = O_WRONLY;
    // The suffix is part of the exclusive create: a rename to the longer name
    // would replace a live file that got the same six characters earlier.
    std::string clean = sanitizeTempSuffix(suffix ? suffix : "");
    std::string name =
        std::string(dir ? dir : "") + "/" + (prefix ? prefix : "") + "-XXXXXX" + clean;
    int fd = mkstemps(name.data(), static_cast<int>(clean.size()));
    if (fd == -1) {
        valid = 0;
        closed = 1;
        return;
    }
    (void)::close(fd);
    path = name;
    named = 1;

    if (threshold == 0) {
        type = kFileDisk;
        dskFile = std::make_unique<QorDskFile>(path.c_str(), kDiskFlags, 0600,
                                               bufferSize);
        if (!dskFile->isValid()) valid = 0;
    } else {
        type = kFileMemory;
        memFile = std::make_unique<QorMemFile>(path.c_str(), O_WRONLY, 0600, bufferSize, nullptr);
        if (!memFile->isValid()) valid = 0;
    }
}

QorTempFile::~QorTempFile()
{
    (void)close();
}

QorFile* QorTempFile::current() const
{
    if (error) return nullptr;
    if (type == kFileMemory) return memFile.get();
    return dskFile.get();
}

// A write refused because the file is open for reading loses nothing; any
// other failed write does.
int QorTempFile::failWrite()
{
    if (type == kFileMemory || (dskFile && dskFile->writable())) error = 1;
    return -1;
}

bool QorTempFile::spillNeeded(size_t extra) const
{
    return type == kFileMemory && written + static_cast<long long>(extra) > threshold;
}

int QorTempFile::read(unsigned char* buf, int len)
{
    QorFile* f = current();
    return f ? f->read(buf, len) : -1;
}

int QorTempFile::readLine(std::string& line, int m)
{
    QorFile* f = current();
    if (!f) {
        line.clear();
        return -1;
    }
    return f->readLine(line, m);
}

int QorTempFile::write(const unsigned char* buf, int len)
{
    if (len < 0 || (spillNeeded(static_cast<size_t>(len)) && toDisk() == -1)) return -1;
    QorFile* f = current();
    if (!f) return -1;
    int n = f->write(buf, len);
    if (n == -1) return failWrite();
    written += n;
    return n;
}

int QorTempFile::writeLine(const std::string& line, int eol)
{
    if (eol != 0 && eol != 1) return -1;
    if (spillNeeded(line.size()) && toDisk() == -1) return -1;
    QorFile* f = current();
    if (!f) return -1;
    int n = f->writeLine(line, eol);
    if (n == -1) return failWrite();
    written += n;
    return n;
}

int QorTempFile::reopen(int flags, int bufSize)
{
    QorFile* f = current();
    if (!f) return -1;
    // A reopen that empties the content starts the count again.
    bool truncates = (flags & O_ACCMODE) == O_WRONLY &&
                     (type == kFileMemory ? !(flags & O_APPEND) : (flags & O_TRUNC) != 0);
    if (truncates) written = 0;
    if (f->reopen(flags, bufSize) == -1) {
        error = 1;
        return -1;
    }
    oflag = flags;
    return 0;
}

int QorTempFile::flush()
{
    if (error) return -1;
    if (dskFile && dskFile->flush() == -1) {
        error = 1;
        return -1;
    }
    return 0;
}

int QorTempFile::toDisk()
{
    if (error) return -1;
    if (!memFile) return 0;
    type = kFileDisk;
    (void)memFile->reopen(O_RDONLY, 0);
    dskFile = std::make_unique<QorDskFile>(path.c_str(), kDiskFlags, 0600,
                                           bufferSize);
    bool ok = dskFile->isValid();
    unsigned char chunk[kSpillChunk];
    while (ok) {
        int n = memFile->read(chunk, kSpillChunk);
        if (n < 1) break;
        ok = dskFile->write(chunk, n) == n;
    }
    if (ok) ok = dskFile->flush() == 0;
    memFile.reset();
    if (!ok) {
        error = 1;
        return -1;
    }
    return 0;
}

int QorTempFile::park()
{
    if (error) return -1;
    if (type != kFileDisk || !dskFile) return 0;
    if (dskFile->close() == -1) {
        error = 1;
        return -1;
    }
    return 0;
}

unsigned char* QorTempFile::getBuffer()
{
    return (type == kFileMemory && memFile) ? memFile->getBuffer() : nullptr;
}

int QorTempFile::close()
{
    if (closed) return error ? -1 : 0;
    closed = 1;
    if (keep && type == kFileMemory && memFile) (void)toDisk();
    if (dskFile && dskFile->close() == -1) error = 1;
    memFile.reset();
    dskFile.reset();
    if (!keep && named) (void)unlink(path.c_str());
    named = 0;
    return error ? -1 : 0;
}

std::unique_ptr<QorTempFile> makeWorkFile(const char* prefix, const char* suffix, int bufferSize)
{
    QorConfig* config = QorConfig::getInstance();
    const int keep = config->getString("admin", "keep_tmp_file")[0] == '1' ? 1 : 0;
    return std::make_unique<QorTempFile>(config->getString("admin", "tmp_path"), prefix, suffix,
                                         keep, memFileThreshold, bufferSize);
}

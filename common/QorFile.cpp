// Disk files on a buffered descriptor, memory files on a growable block, and
// the path helpers copyFile and removeDirRecursive.
#include "QorFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Gives disk and memory files the same read, line, write, reopen and close operations, and adds
// path helpers for copying, syncing, removing and checking. A disk file owns its descriptor and
// puts one buffer on it, for reading or for writing, so each change of direction goes through
// reopen, which flushes first. A memory file keeps one block with a cursor and a content length;
// reopen only moves these, and toDisk writes the content out. Write failures are remembered in
// writeError or valid, so that later writes are refused.
constexpr int kDefaultBuffer = 4096;
constexpr size_t kCopyChunk = 4096;

// The access mode is a field of values, not a set of flags, so it has to be masked and compared;
// O_RDONLY is commonly 0 and can't be tested as a bit.
int accessMode(int oflag)
{
    return oflag & O_ACCMODE;
}

// Writes all of buf; false on any error.
bool writeAll(int fd, const unsigned char* buf, size_t len)
{
    while (len > 0) {
        ssize_t n = ::write(fd, buf, len);
        if (n == -1 && errno == EINTR) continue;
        // A write that takes nothing counts as a failure, or the loop might never end.
        if (n <= 0) return false;
        buf += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

// ---- QorDskFile ----

QorDskFile::QorDskFile()
{
    // Valid although nothing is open yet; reads and writes give -1 until open has made a buffer.
    valid = 1;
    type = kFileDisk;
}

// O_RDWR is refused because a file has a buffer for one direction only.
QorDskFile::QorDskFile(const char* p, int flags, int m, int bufferSize)
{
    valid = 1;
    type = kFileDisk;
    mode = m;
    oflag = flags;
    if (!p || accessMode(flags) == O_RDWR || open(p, flags, m, bufferSize) == -1) valid = 0;
}

// A flush that fails here can't be reported any more; callers who need to know call flush or close
// first.
QorDskFile::~QorDskFile()
{
    dropBuffers();
    if (fd != -1) (void)::close(fd);
}

// Pending bytes go out while the descriptor is still open, so this has to run before ::close.
void QorDskFile::dropBuffers()
{
    if (writeBuffer) {
        if (writeBuffer->flush() == -1) writeError = 1;
        writeBuffer.reset();
    }
    readBuffer.reset();
}

int QorDskFile::open(const char* p, int flags, int m, int bufferSize)
{
    // reopen passes the text of path itself; std::string copes with being assigned from its own
    // buffer.
    path = p;
    mode = m;
    oflag = flags;
    readBuffer.reset();
    writeBuffer.reset();
    fd = ::open(p, flags | O_CLOEXEC, m);
    if (fd == -1) return -1;
    int cap = bufferSize > 0 ? bufferSize : kDefaultBuffer;
    if (accessMode(flags) == O_RDONLY)
        readBuffer = std::make_unique<QorFDReadBuffer<QorFile>>(fd, cap);
    else if (accessMode(flags) == O_WRONLY)
        writeBuffer = std::make_unique<QorFDWriteBuffer<QorFile>>(fd, cap);
    if ((readBuffer && !readBuffer->isValid()) || (writeBuffer && !writeBuffer->isValid())) {
        readBuffer.reset();
        writeBuffer.reset();
        (void)::close(fd);
        fd = -1;
        return -1;
    }
    return 0;
}

int QorDskFile::read(unsigned char* buf, int len)
{
    return readBuffer ? readBuffer->read(buf, len) : -1;
}

int QorDskFile::readLine(std::string& line, int m)
{
    if (!readBuffer) {
        line.clear();
        return -1;
    }
    return readBuffer->readLine(line, m);
}

int QorDskFile::write(const unsigned char* buf, int len)
{
    // After one failed write all later ones are refused, so that no data is added behind a gap.
    if (!writeBuffer || writeError) return -1;
    int n = writeBuffer->write(buf, len);
    if (n == -1) writeError = 1;
    return n;
}

int QorDskFile::writeLine(const std::string& line, int eol)
{
    if (!writeBuffer || writeError) return -1;
    int n = writeBuffer->writeLine(line, eol);
    // With any other eol the -1 means a bad argument, not lost data, so the file stays writable.
    if (n == -1 && eol >= 0 && eol <= 1) writeError = 1;
    return n;
}

int QorDskFile::flush()
{
    if (!writeBuffer) return 0;
    if (writeBuffer->flush() == -1) writeError = 1;
    // Reports an earlier failure too, even when this flush went through.
    return writeError ? -1 : 0;
}

int QorDskFile::reopen(int flags, int bufferSize)
{
    int rc = flush();
    dropBuffers();
    if (fd != -1) (void)::close(fd);
    fd = -1;
    if (open(path.c_str(), flags, mode, bufferSize) == -1) return -1;
    // Reading back what failed to be written must not look like success.
    return rc == -1 ? -1 : 0;
}

int QorDskFile::close()
{
    // The buffers go too: they hold the descriptor number, which the next
    // open anywhere in the process may reuse.
    dropBuffers();
    if (fd != -1) (void)::close(fd);
    // Without the -1 the destructor would close the number again, which may belong to another file
    // by then.
    fd = -1;
    return writeError ? -1 : 0;
}

int QorDskFile::size()
{
    // Buffered bytes must reach the file first, or fstat would count too few.
    if (flush() == -1 || fd == -1) return -1;
    struct stat st;
    if (fstat(fd, &st) == -1) return -1;
    return sizeResult(static_cast<long long>(st.st_size));
}

// ---- QorMemFile ----

QorMemFile::QorMemFile(const char* p, int flags, int m, int step, unsigned char* lent)
{
    valid = 1;
    type = kFileMemory;
    path = p ? p : "";
    mode = m;
    oflag = flags;
    // step has two roles: the length of a lent block, or the first size of a block of the file's
    // own.
    capacity = step > 0 ? static_cast<size_t>(step) : 0;
    growStep = capacity > 0 ? capacity : kDefaultBuffer;
    if (accessMode(flags) == O_RDWR || !init(flags, lent)) valid = 0;
}

QorMemFile::~QorMemFile()
{
    if (!borrowed) std::free(block);
}

bool QorMemFile::init(int flags, unsigned char* lent)
{
    cursor = 0;
    contentSize = 0;
    switch (accessMode(flags)) {
    case O_RDONLY:
        if (!lent) return false;
        block = lent;
        borrowed = 1;
        // A block lent for reading is full from the start, so its whole capacity is content.
        contentSize = capacity;
        return true;
    case O_WRONLY:
        if (lent) {
            block = lent;
            borrowed = 1;
            return true;
        }
        borrowed = 0;
        // malloc(0) may return null, which would look like a failure; hence at least 1 byte.
        block = static_cast<unsigned char*>(std::malloc(capacity > 0 ? capacity : 1));
        return block != nullptr;
    default:
        return false;
    }
}

// Makes room for extra bytes at the cursor. Grows geometrically so that a
// large file is not copied over and over; a lent block is never written:
// the first write copies it into a block of the file's own.
bool QorMemFile::reserve(size_t extra)
{
    size_t need = cursor + extra;
    if (!borrowed && need <= capacity) return true;
    size_t next = capacity;
    // Doubles the block, or adds growStep where that is more: 4096 becomes 8192, then 16384. If
    // even that is short, need itself is taken.
    if (need > capacity) next = capacity + (growStep > capacity ? growStep : capacity);
    if (next < need) next = need;
    if (next == 0) next = 1;
    unsigned char* grown;
    if (borrowed) {
        grown = static_cast<unsigned char*>(std::malloc(next));
        if (grown && contentSize > 0) std::memcpy(grown, block, contentSize);
    } else {
        grown = static_cast<unsigned char*>(std::realloc(block, next));
    }
    // A failed realloc leaves the old block alive, so block still points to it and the content
    // stays readable; only writes are refused from here on.
    if (!grown) {
        valid = 0;
        return false;
    }
    block = grown;
    borrowed = 0;
    capacity = next;
    return true;
}

int QorMemFile::read(unsigned char* buf, int len)
{
    if (closed || len < 0) return -1;
    // Both are unsigned, so a plain subtraction would wrap if the cursor stood beyond the content.
    size_t avail = contentSize > cursor ? contentSize - cursor : 0;
    size_t take = static_cast<size_t>(len) < avail ? static_cast<size_t>(len) : avail;
    if (take > 0) std::memcpy(buf, block + cursor, take);
    cursor += take;
    return static_cast<int>(take);
}

int QorMemFile::readLine(std::string& line, int /*mode*/)
{
    line.clear();
    if (closed) return -1;
    if (cursor >= contentSize) return 0;
    size_t avail = contentSize - cursor;
    auto* lf = static_cast<unsigned char*>(std::memchr(block + cursor, '\n', avail));
    // A last line without LF is returned as it is: "ab\ncd" gives 3, then 2, then 0.
    size_t take = lf ? static_cast<size_t>(lf - (block + cursor)) + 1 : avail;
    line.assign(reinterpret_cast<char*>(block + cursor), take);
    cursor += take;
    return static_cast<int>(take);
}

int QorMemFile::write(const unsigned char* buf, int len)
{
    if (closed || len < 0 || !valid) return -1;
    if (!reserve(static_cast<size_t>(len))) return -1;
    if (len > 0) std::memcpy(block + cursor, buf, static_cast<size_t>(len));
    cursor += static_cast<size_t>(len);
    if (cursor > contentSize) contentSize = cursor;
    return len;
}

int QorMemFile::writeLine(const std::string& line, int eol)
{
    if (eol != 0 && eol != 1) return -1;
    // The 2 spared bytes leave room for CR LF, so the length returned still fits an int.
    if (closed || !valid || line.size() > static_cast<size_t>(INT_MAX - 2)) return -1;
    const size_t t = eol == 0 ? 1 : 2;
    if (!reserve(line.size() + t)) return -1;
    if (!line.empty()) std::memcpy(block + cursor, line.data(), line.size());
    std::memcpy(block + cursor + line.size(), eol == 0 ? "\n" : "\r\n", t);
    cursor += line.size() + t;
    if (cursor > contentSize) contentSize = cursor;
    return static_cast<int>(line.size() + t);
}

// Keeps the same block and only sets cursor and length. Reading starts at the front, O_APPEND at
// the end, and plain O_WRONLY empties the content without needing O_TRUNC.
int QorMemFile::reopen(int flags, int /*bufferSize*/)
{
    int from = accessMode(oflag);
    int to = accessMode(flags);
    if (from == O_RDWR || to == O_RDWR) return -1;
    if (to == O_RDONLY) {
        cursor = 0;
    } else if (flags & O_APPEND) {
        cursor = contentSize;
    } else {
        contentSize = 0;
        cursor = 0;
    }
    oflag = flags;
    return 0;
}

// The block stays allocated until reset or the destructor; reset also opens the file again.
int QorMemFile::close()
{
    closed = 1;
    return 0;
}

int QorMemFile::toDisk()
{
    if (closed) return -1;
    QorDskFile disk(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode, kDefaultBuffer);
    if (!disk.isValid()) return -1;
    // Goes straight to the descriptor, past the buffer of disk, so nothing is left to flush when
    // disk is destroyed.
    bool ok = contentSize == 0 || writeAll(disk.getFd(), block, contentSize);
    // Set even after a failed write, because the file exists on disk by then.
    diskPath = path;
    return ok ? 0 : -1;
}

int QorMemFile::reset()
{
    if (!borrowed) std::free(block);
    // Cleared before init so that the freed or lent block can't be used again. init allocates the
    // present capacity, including what earlier writes added.
    block = nullptr;
    closed = 0;
    if (!init(O_WRONLY, nullptr)) {
        valid = 0;
        return -1;
    }
    oflag = O_WRONLY;
    return 0;
}

// ---- helpers ----

unsigned char* findInBuffer(unsigned char* buffer, const char* needle, int len)
{
    if (!buffer || !needle || len <= 0) return nullptr;
    size_t n = std::strlen(needle);
    if (n == 0 || n > static_cast<size_t>(len)) return nullptr;
    unsigned char* end = buffer + len;
    unsigned char* p = buffer;
    while (static_cast<size_t>(end - p) >= n) {
        // Looks only at starts where the whole needle still fits: with 10 bytes left and a needle
        // of 3 that is 10 - 3 + 1 = 8 places, so memcmp stays inside the buffer.
        p = static_cast<unsigned char*>(std::memchr(p, needle[0], static_cast<size_t>(end - p) - n + 1));
        if (!p) return nullptr;
        if (std::memcmp(p, needle, n) == 0) return p;
        ++p;
    }
    return nullptr;
}

// "a.ini" gives ".", "/a.ini" gives "/" and "/etc/a.ini" gives "/etc".
std::string dirOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// fsync works on the file, not on one descriptor's writes, so a fresh read-only descriptor also
// covers data written and closed before.
int syncFile(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    int rc = ::fsync(fd);
    (void)::close(fd);
    return rc == 0 ? 0 : -1;
}

int copyFile(const char* from, const char* to, int m)
{
    int in = ::open(from, O_RDONLY | O_CLOEXEC);
    if (in == -1) return -1;
    int out = ::open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, m);
    if (out == -1) {
        (void)::close(in);
        return -1;
    }
    unsigned char buf[kCopyChunk];
    long long total = 0;
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n == -1 && errno == EINTR) continue;
        if (n == 0) break;
        if (n < 0 || !writeAll(out, buf, static_cast<size_t>(n))) {
            ok = false;
            break;
        }
        total += n;
    }
    // Only a regular file is ours to remove: a device such as /dev/full is not.
    struct stat st;
    bool regular = fstat(out, &st) == 0 && S_ISREG(st.st_mode);
    // Some file systems report a failed write only at close, so the result counts.
    if (::close(out) == -1) ok = false;
    (void)::close(in);
    if (!ok && regular) (void)::unlink(to);
    // The count must fit an int: a copy above 2147483647 bytes gives -1, although the finished
    // file stays.
    if (!ok || total > 0x7fffffffLL) return -1;
    return static_cast<int>(total);
}

namespace {

// Removes the entries of the directory open as dirFd, then the directory
// name itself relative to parentFd. Works on descriptors so that no symbolic
// link is ever followed out of the tree.
int removeTree(int parentFd, const char* name, int force)
{
    int dirFd = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd == -1) return -1;
    // On success dir takes over dirFd, and closedir closes both; only the failure branch closes it
    // by hand.
    DIR* dir = fdopendir(dirFd);
    if (!dir) {
        (void)::close(dirFd);
        return -1;
    }
    int result = 0;
    while (dirent* e = readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        // Without force the first real entry ends the work, so only an empty directory is removed.
        if (!force) {
            result = -1;
            break;
        }
        struct stat st;
        if (fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == -1) {
            result = -1;
            break;
        }
        // A link to a directory is not a directory for this fstatat, so the link itself is
        // unlinked and its target stays.
        int rc = S_ISDIR(st.st_mode) ? removeTree(dirFd, e->d_name, force)
                                     : unlinkat(dirFd, e->d_name, 0);
        if (rc == -1) {
            result = -1;
            break;
        }
    }
    (void)closedir(dir);
    // If readdir stopped early, entries are left and this removal fails, so an incomplete run
    // isn't taken for success.
    if (result == 0 && unlinkat(parentFd, name, AT_REMOVEDIR) == -1) result = -1;
    return result;
}

}  // namespace

int removeDirRecursive(const char* path, int force)
{
    if (!path || !*path) return -1;
    struct stat st;
    // lstat doesn't follow links, so a path that is itself a link to a directory is refused.
    if (lstat(path, &st) == -1 || !S_ISDIR(st.st_mode)) return -1;
    return removeTree(AT_FDCWD, path, force);
}

namespace {

// error is passed by value, so errno is read before building the text can change it.
std::string reasonWith(const char* problem, int error)
{
    return std::string(problem) + " (" + std::strerror(error) + ")";
}

}  // namespace

std::string directoryProblem(const std::string& dir)
{
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) return errno == ENOENT ? "is missing" : reasonWith("can't be looked at", errno);
    if (!S_ISDIR(st.st_mode)) return "is not a directory";
    // A name of our own: no existing file is truncated or removed.
    std::string probe = dir + "/sanitycheck-XXXXXX";
    // Creating a file tests what permission bits alone don't show, such as a read-only file
    // system. mkostemp writes the chosen name into probe, which unlink needs.
    const int fd = mkostemp(&probe[0], O_CLOEXEC);
    if (fd < 0) return reasonWith("is not writable", errno);
    (void)close(fd);
    (void)unlink(probe.c_str());
    return "";
}

std::string readableFileProblem(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return errno == ENOENT ? "is missing" : reasonWith("is unreadable", errno);
    if (!S_ISREG(st.st_mode)) return "is not a regular file";
    // O_NONBLOCK keeps open from hanging if a FIFO has taken the place of the file since stat.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return reasonWith("is unreadable", errno);
    (void)close(fd);
    return "";
}

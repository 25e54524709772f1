// One file interface for everything the system reads and writes: disk files
// on a buffered descriptor and growable memory files. Operations return a
// count or 0, -1 on failure; constructors report failure via the valid flag.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <climits>
#include <memory>
#include <string>

#include "QorBaseObj.h"
#include "QorBuffer.h"

enum QorFileType { kFileDisk = 0, kFileMemory = 1 };

class QorFile : public virtual QorBaseObj {
public:
    ~QorFile() override = default;

    [[nodiscard]] virtual int read(unsigned char* buf, int len) = 0;
    // The next line with its LF; below 1 at end of data or on error.
    [[nodiscard]] virtual int readLine(std::string& line, int mode) = 0;
    [[nodiscard]] virtual int write(const unsigned char* buf, int len) = 0;
    // eol 0 appends "\n", 1 "\r\n"; any other value fails.
    [[nodiscard]] virtual int writeLine(const std::string& line, int eol) = 0;
    [[nodiscard]] virtual int reopen(int oflag, int bufferSize) = 0;
    // Flushes and closes; -1 when buffered bytes could not be written out.
    virtual int close() = 0;
    [[nodiscard]] virtual int size() = 0;
    virtual int flush() = 0;
    [[nodiscard]] virtual int toDisk() = 0;
    virtual int getType() const { return type; }
    virtual void getPath(std::string& out) const { out = path; }
    virtual const char* getPathCStr() const { return path.c_str(); }
    virtual unsigned char* getBuffer() { return nullptr; }
    // Flushes and lets go of the descriptor, keeping the file; the next
    // reopen opens it again by name. Files that hold none do nothing.
    virtual int park() { return flush(); }

    // Convenience for callers holding text.
    [[nodiscard]] int write(const std::string& s)
    {
        if (s.size() > static_cast<size_t>(INT_MAX)) return -1;
        return write(reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
    }

protected:
    // A size past the int range is a failure, never a wrapped count.
    static int sizeResult(long long n) { return n > INT_MAX ? -1 : static_cast<int>(n); }

    int type = kFileDisk;
    std::string path;
    int mode = 0600;
    int oflag = O_RDONLY;
};

class QorDskFile : public QorFile {
public:
    QorDskFile();
    QorDskFile(const char* path, int oflag, int mode, int bufferSize);
    ~QorDskFile() override;
    QorDskFile(const QorDskFile&) = delete;
    QorDskFile& operator=(const QorDskFile&) = delete;

    using QorFile::write;
    [[nodiscard]] int read(unsigned char* buf, int len) override;
    [[nodiscard]] int readLine(std::string& line, int mode) override;
    [[nodiscard]] int write(const unsigned char* buf, int len) override;
    [[nodiscard]] int writeLine(const std::string& line, int eol) override;
    [[nodiscard]] int reopen(int oflag, int bufferSize) override;
    int close() override;
    [[nodiscard]] int size() override;
    int flush() override;
    [[nodiscard]] int toDisk() override { return 0; }
    int park() override { return close(); }
    int getFd() const { return fd; }
    bool writable() const { return writeBuffer != nullptr; }

private:
    int open(const char* path, int oflag, int mode, int bufferSize);
    void dropBuffers();

    int fd = -1;
    std::unique_ptr<QorFDReadBuffer<QorFile>> readBuffer;
    std::unique_ptr<QorFDWriteBuffer<QorFile>> writeBuffer;
    int writeError = 0;  // sticky: a lost write is never forgotten
};

class QorMemFile : public QorFile {
public:
    // With O_RDONLY a lent block holds growStep bytes of content. A lent block
    // is never written, reallocated or freed by the file.
    QorMemFile(const char* path, int oflag, int mode, int growStep, unsigned char* block);
    ~QorMemFile() override;
    QorMemFile(const QorMemFile&) = delete;
    QorMemFile& operator=(const QorMemFile&) = delete;

    using QorFile::write;
    [[nodiscard]] int read(unsigned char* buf, int len) override;
    [[nodiscard]] int readLine(std::string& line, int mode) override;
    [[nodiscard]] int write(const unsigned char* buf, int len) override;
    [[nodiscard]] int writeLine(const std::string& line, int eol) override;
    [[nodiscard]] int reopen(int oflag, int bufferSize) override;
    int close() override;
    [[nodiscard]] int size() override { return sizeResult(static_cast<long long>(contentSize)); }
    int flush() override { return 0; }
    // Writes the content to the file's path.
    [[nodiscard]] int toDisk() override;
    unsigned char* getBuffer() override { return block; }
    const std::string& getDiskPath() const { return diskPath; }
    // Frees an owned block and starts again empty.
    int reset();

private:
    bool init(int oflag, unsigned char* lent);
    bool reserve(size_t extra);

    int closed = 0;
    unsigned char* block = nullptr;
    size_t capacity = 0;
    size_t growStep = 0;
    int borrowed = 0;
    size_t cursor = 0;       // offset of the next byte read or written
    size_t contentSize = 0;  // high-water mark of the bytes written
    std::string diskPath;
};

// First occurrence of needle wholly inside the first len bytes of buffer, or null.
unsigned char* findInBuffer(unsigned char* buffer, const char* needle, int len);
// Bytes copied, or -1 when any read or write fails (a partial target is removed).
int copyFile(const char* from, const char* to, int mode);
// The directory part of a path: "." when it has no "/", "/" for a file in the root.
std::string dirOf(const std::string& path);
// Forces a written file's bytes to disk before it is renamed into place;
// 0, or -1 when it cannot be opened or synced.
int syncFile(const std::string& path);
// Removes an empty directory (force 0) or a whole tree (force 1); never
// follows a symbolic link out of the tree.
int removeDirRecursive(const char* path, int force);

// Why dir cannot take new files, as an administrator reads it: "" when it
// can; else "is missing", "is not a directory" or "is not writable (why)",
// proved by a probe file made and removed again (root passes every
// permission bit, not a read-only or full file system).
std::string directoryProblem(const std::string& dir);
// Why path cannot be read: "" when it can; else "is missing", "is not a
// regular file" or "is unreadable (why)".
std::string readableFileProblem(const std::string& path);

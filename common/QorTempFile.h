// The working file of the mail path: named when it is made, held in memory
// until a write would pass the threshold, and only then created on disk
// (exclusively, never through a link); removed at close unless kept. A file
// whose content stays under the threshold makes no system call at all. A
// failed creation, spill or flush is sticky: every later read and write fails
// instead of continuing past lost bytes.
#pragma once

#include <memory>
#include <string>

#include "QorFile.h"

// Process-wide memory threshold for temporary files of the mail path; the
// daemon overwrites it once at start-up, before any connection thread exists.
extern int memFileThreshold;

// Longest suffix (the end of an attachment's name) that goes into a
// temp-file name.
constexpr size_t kMaxTempSuffix = 64;
// Smallest buffer of a temporary file's disk side: few system calls per file.
constexpr int kMinTempDiskBuffer = 128 * 1024;

// A suffix taken from mail made safe for a file name: every byte but an ASCII
// letter, digit, '.', '_' or '-' becomes '_', and a longer suffix keeps its
// last kMaxTempSuffix bytes. No name can escape or break the directory, and
// an attachment's extension, which the filters read, survives any name.
std::string sanitizeTempSuffix(const std::string& suffix);

// Naming and lifetime:
// - The name is dir "/" prefix "-" six characters, then the cleaned suffix.
//   It is chosen in the constructor, distinct from every other name this
//   process chooses, and nothing exists at that path yet.
// - The file is created (O_EXCL|O_NOFOLLOW, 0600) when the content first
//   passes the threshold (threshold 0 or less: at the first write), on
//   toDisk, or at close when kept. Should the name be taken by then, a new
//   one is chosen: getPath gives the final name once onDisk() is true.
//   Callers that need the name reserved at once, or a real file to hand on
//   by its path, call toDisk right after construction.
// - getType() is kFileMemory until the file is created (with threshold 0
//   too, before the first write) and kFileDisk after; getBuffer() gives the
//   content while memory-held. The disk side is buffered by at least
//   kMinTempDiskBuffer bytes.
// - The constructor fails (valid flag 0) only when memory runs out; a
//   missing or unwritable directory shows at creation, as a failed write or
//   toDisk.
class QorTempFile : public QorFile {
public:
    QorTempFile(const char* dir, const char* prefix, const char* suffix, int keep, int threshold,
                int bufferSize);
    ~QorTempFile() override;
    QorTempFile(const QorTempFile&) = delete;
    QorTempFile& operator=(const QorTempFile&) = delete;

    using QorFile::write;
    [[nodiscard]] int read(unsigned char* buf, int len) override;
    [[nodiscard]] int readLine(std::string& line, int mode) override;
    [[nodiscard]] int write(const unsigned char* buf, int len) override;
    [[nodiscard]] int writeLine(const std::string& line, int eol) override;
    [[nodiscard]] int reopen(int oflag, int bufferSize) override;
    int close() override;
    [[nodiscard]] int size() override { return sizeResult(written); }
    int flush() override;
    // Creates the file if needed and puts every byte written so far into it;
    // the file is then open for writing at its end (reopen O_RDONLY to read).
    [[nodiscard]] int toDisk() override;
    // The content while memory-held and sound (a block also when empty),
    // else null.
    unsigned char* getBuffer() override;

    // A message of many parts would otherwise hold a descriptor per part on
    // disk until it is done.
    int park() override;

    void setKeep(int k) { keep = k; }
    int getKeep() const { return keep; }
    // Nonzero once a creation, spill, write or flush has failed.
    int failed() const { return error; }
    // True once the file exists on disk at getPath().
    bool onDisk() const { return named != 0; }

private:
    bool usable() const;
    bool spillNeeded(size_t extra) const;
    QorFile* memory(size_t firstWrite);
    int spill();
    bool create();
    int failWrite();

    std::unique_ptr<QorMemFile> memFile;  // null while memory-held and never written
    std::unique_ptr<QorDskFile> dskFile;  // null until created
    size_t nameAt = 0;                    // where the six name characters stand in path
    long long written = 0;
    int keep = 0;
    int threshold = 0;
    int bufferSize = 4096;
    int error = 0;
    int closed = 0;
    int named = 0;  // the path exists on disk and is ours to unlink
};

// A working file of the mail path: in [admin] tmp_path, held in memory up to
// memFileThreshold, kept at close when [admin] keep_tmp_file is 1. Check
// isValid() as with the constructor.
std::unique_ptr<QorTempFile> makeWorkFile(const char* prefix, const char* suffix, int bufferSize);

// The working file of the mail path: uniquely named on disk at once, held in
// memory until a write would pass the threshold, then moved to disk; removed
// at close unless kept. A failed spill or flush is sticky: every later read
// and write fails instead of continuing past lost bytes.
#pragma once

#include <memory>
#include <string>

#include "QorFile.h"

// Process-wide memory threshold for temporary files of the mail path; the
// daemon overwrites it once at start-up, before any connection thread exists.
extern int memFileThreshold;

// Longest suffix (an attachment's extension) that goes into a temp-file name.
constexpr size_t kMaxTempSuffix = 16;

// Keeps only letters, digits, '.', '_' and '-' of a suffix taken from mail, at
// most kMaxTempSuffix of them, so no name can escape or break the directory.
std::string sanitizeTempSuffix(const std::string& suffix);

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
    [[nodiscard]] int toDisk() override;
    unsigned char* getBuffer() override;

    // A message of many parts would otherwise hold a descriptor per part on
    // disk until it is done.
    int park() override;

    void setKeep(int k) { keep = k; }
    int getKeep() const { return keep; }
    // Nonzero once a spill, write or flush has failed.
    int failed() const { return error; }

private:
    QorFile* current() const;
    bool spillNeeded(size_t extra) const;
    int failWrite();

    std::unique_ptr<QorMemFile> memFile;
    std::unique_ptr<QorDskFile> dskFile;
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

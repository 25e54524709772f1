// Where a ZIP archive lies inside a file, found as unzip finds it: from the
// end-of-central-directory record near the file's end, so bytes in front of
// the archive (a self-extractor's program, junk) do not hide it. Reads at
// most the record's search window, the central directory and one local
// header; the count of directory entries walked is bounded by its size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zelqa {

// Bytes at a file's end that can hold the end record: the record and the
// longest comment.
constexpr size_t kZipTailBytes = 22 + 65535;

// Random access to the bytes of a file or memory block.
class RandomReader {
public:
    virtual ~RandomReader() = default;
    virtual uint64_t size() const = 0;
    // Exactly n bytes at offset; false when they cannot all be read.
    virtual bool readAt(uint64_t offset, unsigned char* out, size_t n) = 0;
};

class FdReader : public RandomReader {
public:
    // The descriptor stays the caller's; size 0 when it cannot be examined.
    explicit FdReader(int fd);
    uint64_t size() const override { return size_; }
    bool readAt(uint64_t offset, unsigned char* out, size_t n) override;

private:
    int fd_;
    uint64_t size_ = 0;
};

class MemReader : public RandomReader {
public:
    MemReader(const unsigned char* block, size_t size) : block_(block), size_(size) {}
    uint64_t size() const override { return size_; }
    bool readAt(uint64_t offset, unsigned char* out, size_t n) override;

private:
    const unsigned char* block_;
    size_t size_;
};

struct ZipSpan {
    // Where the archive's own offsets count from: the bytes in front that
    // its offsets leave out (0 when they count them, as in a self-extractor
    // made with "zip -A").
    uint64_t base = 0;
    // The archive's first byte: its first local header (its central
    // directory when it has no members). Everything before is not archive.
    uint64_t start = 0;
};

// The archive at the end of the file; false when there is none: no end
// record, a directory that does not fit the file, a multi-disk archive, or
// no local header where its first member should be.
bool locateZip(RandomReader& file, ZipSpan& span);

// Watches a file read as a stream for an end-record signature near its
// end: only then is it worth locating an archive in it.
class EndRecordWatch {
public:
    void add(const unsigned char* p, size_t n);
    // A signature with room for its record lies in the file's last
    // kZipTailBytes.
    bool mayHoldZip() const;

private:
    uint64_t seen_ = 0;     // bytes added
    uint64_t last_ = 0;     // offset of the last signature
    bool found_ = false;
    unsigned char carry_[3] = {};  // the last bytes added, for a signature cut between two adds
    size_t carryLen_ = 0;
};

}  // namespace zelqa

// Locating a ZIP archive from its end record, as unzip does: the last end
// record whose central directory is where the record says, its offsets
// taken relative to wherever the directory really ends, and the archive's
// first byte the lowest local-header offset the directory names.
#include "ZelZipLocate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace zelqa {

namespace {

constexpr size_t kEndRecordBytes = 22;
constexpr size_t kZip64LocatorBytes = 20;
constexpr size_t kZip64RecordBytes = 56;
constexpr size_t kCentralEntryBytes = 46;
constexpr uint16_t kZip64ExtraId = 0x0001;
// Directory bytes read at once while walking it.
constexpr size_t kWalkBuffer = 128 * 1024;

const unsigned char kEndSig[] = {'P', 'K', 5, 6};
const unsigned char kZip64LocatorSig[] = {'P', 'K', 6, 7};
const unsigned char kZip64RecordSig[] = {'P', 'K', 6, 6};
const unsigned char kCentralSig[] = {'P', 'K', 1, 2};
const unsigned char kLocalSig[] = {'P', 'K', 3, 4};

uint64_t le(const unsigned char* p, int bytes)
{
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

bool hasSig(RandomReader& file, uint64_t offset, const unsigned char* sig)
{
    unsigned char got[4];
    return file.readAt(offset, got, sizeof got) && std::memcmp(got, sig, sizeof got) == 0;
}

// The directory as its end record (or the ZIP64 record) describes it.
struct Directory {
    uint64_t entries = 0;
    uint64_t size = 0;
    uint64_t offset = 0;   // as written, relative to the archive's base
    uint64_t endsAt = 0;   // where it really ends in the file
};

// The ZIP64 record of an end record at end, when the record asks for one.
bool readZip64(RandomReader& file, uint64_t end, Directory& dir)
{
    if (end < kZip64LocatorBytes + kZip64RecordBytes) return false;
    const uint64_t locator = end - kZip64LocatorBytes;
    if (!hasSig(file, locator, kZip64LocatorSig)) return false;
    // The record stands right before its locator.
    const uint64_t at = locator - kZip64RecordBytes;
    unsigned char r[kZip64RecordBytes];
    if (!file.readAt(at, r, sizeof r) || std::memcmp(r, kZip64RecordSig, 4) != 0) return false;
    if (le(r + 16, 4) != 0 || le(r + 20, 4) != 0) return false;
    dir.entries = le(r + 32, 8);
    dir.size = le(r + 40, 8);
    dir.offset = le(r + 48, 8);
    dir.endsAt = at;
    return true;
}

// The directory of the end record at end; false for a record that cannot be
// one: another disk, or a directory that would not fit before it.
bool readEndRecord(RandomReader& file, uint64_t end, Directory& dir)
{
    unsigned char r[kEndRecordBytes];
    if (!file.readAt(end, r, sizeof r)) return false;
    if (le(r + 4, 2) != 0 || le(r + 6, 2) != 0) return false;
    dir.entries = le(r + 10, 2);
    dir.size = le(r + 12, 4);
    dir.offset = le(r + 16, 4);
    dir.endsAt = end;
    const bool wide = dir.entries == 0xFFFF || dir.size == 0xFFFFFFFF || dir.offset == 0xFFFFFFFF;
    if (wide && !readZip64(file, end, dir)) return false;
    if (dir.size > dir.endsAt || dir.offset > dir.endsAt - dir.size) return false;
    return dir.entries == 0 ? dir.size == 0 : hasSig(file, dir.endsAt - dir.size, kCentralSig);
}

// Sequential reads through the directory, a buffer at a time.
class Walker {
public:
    Walker(RandomReader& file, uint64_t from, uint64_t to) : file_(file), at_(from), end_(to) {}

    // n bytes at the current place (n <= kWalkBuffer); false past the end.
    bool take(size_t n, const unsigned char*& out)
    {
        if (n > end_ - at_) return false;
        if (at_ < bufAt_ || at_ + n > bufAt_ + buf_.size()) {
            const size_t fill = static_cast<size_t>(std::min<uint64_t>(kWalkBuffer, end_ - at_));
            buf_.resize(fill);
            if (n > fill || !file_.readAt(at_, buf_.data(), fill)) return false;
            bufAt_ = at_;
        }
        out = buf_.data() + (at_ - bufAt_);
        at_ += n;
        return true;
    }
    bool skip(uint64_t n)
    {
        if (n > end_ - at_) return false;
        at_ += n;
        return true;
    }

private:
    RandomReader& file_;
    uint64_t at_;
    uint64_t end_;
    uint64_t bufAt_ = 0;
    std::vector<unsigned char> buf_;
};

// The local-header offset of one entry, from its ZIP64 extra field when the
// header holds the 0xFFFFFFFF marker. False for a damaged entry.
bool entryOffset(Walker& w, const unsigned char* h, uint64_t& offset)
{
    const size_t nameLen = le(h + 28, 2), extraLen = le(h + 30, 2), commentLen = le(h + 32, 2);
    offset = le(h + 42, 4);
    if (!w.skip(nameLen)) return false;
    if (offset != 0xFFFFFFFF) return w.skip(extraLen + commentLen);
    const unsigned char* extra = nullptr;
    if (!w.take(extraLen, extra)) return false;
    // Of the ZIP64 fields only those whose header field is the marker appear.
    for (size_t p = 0; p + 4 <= extraLen;) {
        const size_t id = le(extra + p, 2), len = le(extra + p + 2, 2);
        if (len > extraLen - p - 4) return false;
        if (id == kZip64ExtraId) {
            size_t at = p + 4;
            if (le(h + 24, 4) == 0xFFFFFFFF) at += 8;
            if (le(h + 20, 4) == 0xFFFFFFFF) at += 8;
            if (at + 8 > p + 4 + len) return false;
            offset = le(extra + at, 8);
            return w.skip(commentLen);
        }
        p += 4 + len;
    }
    return false;
}

// The lowest local-header offset of the directory's entries.
bool lowestOffset(RandomReader& file, const Directory& dir, uint64_t base, uint64_t& lowest)
{
    Walker w(file, base + dir.offset, dir.endsAt);
    lowest = UINT64_MAX;
    // Every entry takes at least its fixed header: no count can make the
    // walk longer than the directory.
    for (uint64_t i = 0; i < dir.entries; ++i) {
        const unsigned char* h = nullptr;
        uint64_t offset = 0;
        if (!w.take(kCentralEntryBytes, h) || std::memcmp(h, kCentralSig, 4) != 0 || !entryOffset(w, h, offset)) {
            return false;
        }
        lowest = std::min(lowest, offset);
    }
    return true;
}

}  // namespace

FdReader::FdReader(int fd) : fd_(fd)
{
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_size > 0) size_ = static_cast<uint64_t>(st.st_size);
}

bool FdReader::readAt(uint64_t offset, unsigned char* out, size_t n)
{
    if (offset > size_ || n > size_ - offset) return false;
    while (n > 0) {
        const ssize_t got = pread(fd_, out, n, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        out += got;
        n -= static_cast<size_t>(got);
        offset += static_cast<uint64_t>(got);
    }
    return true;
}

bool MemReader::readAt(uint64_t offset, unsigned char* out, size_t n)
{
    if (offset > size_ || n > size_ - offset) return false;
    if (n > 0) std::memcpy(out, block_ + offset, n);
    return true;
}

bool locateZip(RandomReader& file, ZipSpan& span)
{
    const uint64_t size = file.size();
    if (size < kEndRecordBytes) return false;
    const size_t window = static_cast<size_t>(std::min<uint64_t>(size, kZipTailBytes));
    const uint64_t windowAt = size - window;
    std::unique_ptr<unsigned char[]> tail(new unsigned char[window]);
    if (!file.readAt(windowAt, tail.get(), window)) return false;

    // The last record that fits wins, as with unzip. The search runs on the
    // signature's rare byte 5, which most files do not hold near their end.
    for (size_t left = window - kEndRecordBytes + 3; left > 2;) {
        const void* found = memrchr(tail.get() + 2, kEndSig[2], left - 2);
        if (!found) break;
        left = static_cast<size_t>(static_cast<const unsigned char*>(found) - tail.get());
        const size_t p = left - 2;
        if (std::memcmp(&tail[p], kEndSig, sizeof kEndSig) != 0) continue;
        Directory dir;
        if (!readEndRecord(file, windowAt + p, dir)) continue;
        const uint64_t base = dir.endsAt - dir.size - dir.offset;
        uint64_t lowest = 0;
        if (!lowestOffset(file, dir, base, lowest)) return false;
        if (dir.entries == 0) lowest = dir.offset;
        if (lowest > dir.offset) return false;
        if (dir.entries > 0 && !hasSig(file, base + lowest, kLocalSig)) return false;
        span.base = base;
        span.start = base + lowest;
        return true;
    }
    return false;
}

void EndRecordWatch::add(const unsigned char* p, size_t n)
{
    // Signatures that begin in the carried bytes and end in these.
    unsigned char joint[6];
    const size_t head = std::min<size_t>(n, 3);
    std::memcpy(joint, carry_, carryLen_);
    std::memcpy(joint + carryLen_, p, head);
    for (size_t i = 0; i < carryLen_ && i + sizeof kEndSig <= carryLen_ + head; ++i) {
        if (std::memcmp(joint + i, kEndSig, sizeof kEndSig) == 0) {
            found_ = true;
            last_ = seen_ - carryLen_ + i;
        }
    }
    // Those within, found by their rare byte 5.
    for (size_t from = 2; from + 1 < n;) {
        const void* hit = std::memchr(p + from, kEndSig[2], n - 1 - from);
        if (!hit) break;
        const size_t i = static_cast<size_t>(static_cast<const unsigned char*>(hit) - p);
        if (std::memcmp(p + i - 2, kEndSig, sizeof kEndSig) == 0) {
            found_ = true;
            last_ = seen_ + i - 2;
        }
        from = i + 1;
    }
    // Keep the last three bytes seen.
    if (n >= 3) {
        std::memcpy(carry_, p + n - 3, 3);
        carryLen_ = 3;
    } else {
        unsigned char keep[6];
        std::memcpy(keep, carry_, carryLen_);
        std::memcpy(keep + carryLen_, p, n);
        const size_t total = carryLen_ + n;
        carryLen_ = std::min<size_t>(total, 3);
        std::memcpy(carry_, keep + total - carryLen_, carryLen_);
    }
    seen_ += n;
}

bool EndRecordWatch::mayHoldZip() const
{
    return found_ && seen_ - last_ >= kEndRecordBytes && seen_ - last_ <= kZipTailBytes;
}

}  // namespace zelqa

// Signature index and streaming matcher. Signatures are at least
// kMinSignatureBytes long, so every candidate position has four bytes to hash.
#include "ZelMatcher.h"

#include <algorithm>
#include <cstring>

namespace zelqa {

namespace {

uint32_t load32(const unsigned char* p)
{
    // The copy makes unaligned positions fine to load; index and input use the same byte order, so
    // their hashes agree.
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

}  // namespace

SignatureIndex::SignatureIndex(std::vector<std::shared_ptr<const Pattern>> patterns)
    : patterns_(std::move(patterns))
{
    for (const auto& p : patterns_) {
        for (const auto& s : p->signatures) {
            // These pointers stay valid because patterns_ shares ownership of the patterns.
            sigs_.push_back(&s);
            // emplace keeps the existing entry, so a name found in several patterns resolves to
            // the first one loaded.
            byName_.emplace(s.name, &s);
        }
    }
    std::vector<uint32_t> counts(65536, 0);
    minLen_ = sigs_.empty() ? 0 : SIZE_MAX;
    for (const Signature* s : sigs_) {
        minLen_ = std::min(minLen_, s->bytes.size());
        maxLen_ = std::max(maxLen_, s->bytes.size());
        uint32_t h = hash(load32(reinterpret_cast<const unsigned char*>(s->bytes.data())));
        // One bit per 16-bit hash: h = 130 sets bit 2 of word 2.
        bloom_[h >> 6] |= uint64_t(1) << (h & 63);
        ++counts[h];
    }
    bucketStart_.assign(65537, 0);
    // Running sums turn counts into ranges: if bucket 5 starts at 3 and holds two signatures,
    // bucket 6 starts at 5.
    for (size_t h = 0; h < 65536; ++h) bucketStart_[h + 1] = bucketStart_[h] + counts[h];
    bucketSigs_.resize(sigs_.size());
    std::vector<uint32_t> fill(bucketStart_.begin(), bucketStart_.end() - 1);
    // Filling in ascending i keeps load order within a bucket. Signatures matching at the same
    // position share their first four bytes and so their bucket, which lets matchAt return the
    // first loaded.
    for (uint32_t i = 0; i < sigs_.size(); ++i) {
        uint32_t h = hash(load32(reinterpret_cast<const unsigned char*>(sigs_[i]->bytes.data())));
        bucketSigs_[fill[h]++] = i;
    }
}

const Signature* SignatureIndex::matchAt(const unsigned char* p, size_t avail) const
{
    uint32_t h = hash(load32(p));
    for (uint32_t k = bucketStart_[h]; k < bucketStart_[h + 1]; ++k) {
        const Signature* s = sigs_[bucketSigs_[k]];
        if (s->bytes.size() <= avail && std::memcmp(s->bytes.data(), p, s->bytes.size()) == 0) return s;
    }
    return nullptr;
}

const Signature* SignatureIndex::findByName(const std::string& name) const
{
    auto it = byName_.find(name);
    return it == byName_.end() ? nullptr : it->second;
}

Matcher::Matcher(const SignatureIndex& index, bool findAll) : index_(index), findAll_(findAll) {}

// Callers leave at least minLength() bytes from last onward, so load32 stays inside the buffer.
void Matcher::scanPositions(const unsigned char* p, size_t len, size_t last)
{
    for (size_t s = 0; s <= last; ++s) {
        if (!index_.mayMatch(load32(p + s))) continue;
        if (base_ + s < skipUntil_) continue;
        const Signature* sig = index_.matchAt(p + s, len - s);
        if (!sig) continue;
        if (!first_) first_ = sig;
        if (!findAll_) return;
        // Only a match beyond the limit sets overflow_; exactly kMaxMatchOffsets matches are still
        // a full result.
        if (offsets_.size() == kMaxMatchOffsets) {
            overflow_ = true;
            return;
        }
        offsets_.push_back(base_ + s);
        // A stream offset, so it holds across chunks: an 8-byte match at 100 blocks starts before
        // 108.
        skipUntil_ = base_ + s + sig->bytes.size();
    }
}

// Checks every position that has the longest signature's length ahead of it
// and keeps the rest as the carry.
void Matcher::scanChunk(const unsigned char* p, size_t len)
{
    const size_t maxLen = index_.maxLength();
    if (len < maxLen) {
        carry_.assign(reinterpret_cast<const char*>(p), len);
        return;
    }
    // With maxLen 10 and len 25, positions 0 to 15 are checked, base_ moves by 16 and 9 bytes are
    // carried.
    size_t last = len - maxLen;
    scanPositions(p, len, last);
    base_ += last + 1;
    carry_.assign(reinterpret_cast<const char*>(p) + last + 1, len - last - 1);
}

void Matcher::feed(const unsigned char* data, size_t len)
{
    if (index_.empty() || done() || len == 0) return;
    const size_t maxLen = index_.maxLength();
    if (carry_.empty()) {
        scanChunk(data, len);
        return;
    }
    if (len < maxLen - 1) {
        // Too little to finish the carry's positions: collect and retry.
        std::string joined = carry_;
        joined.append(reinterpret_cast<const char*>(data), len);
        scanChunk(reinterpret_cast<const unsigned char*>(joined.data()), joined.size());
        return;
    }
    // Every carry position now has maxLen bytes ahead of it.
    std::string joined = carry_;
    // With maxLen 10 and 9 carried bytes, the joined 18 bytes give the last carried position, 8,
    // exactly 10 bytes. Positions in data itself are left to scanChunk, so none is checked twice.
    joined.append(reinterpret_cast<const char*>(data), maxLen - 1);
    const size_t carried = carry_.size();
    scanPositions(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), carried - 1);
    base_ += carried;
    carry_.clear();
    if (done()) return;
    scanChunk(data, len);
}

void Matcher::finish()
{
    if (index_.empty() || done()) return;
    const size_t minLen = index_.minLength();
    if (carry_.size() >= minLen) {
        // Shorter signatures can still fit in the tail: 9 bytes with a minimum of 8 leave
        // positions 0 and 1.
        scanPositions(reinterpret_cast<const unsigned char*>(carry_.data()), carry_.size(),
                      carry_.size() - minLen);
    }
    base_ += carry_.size();
    carry_.clear();
}

}  // namespace zelqa

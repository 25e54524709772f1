// Signature search: an index over the loaded signatures (a bitmap and
// buckets keyed by a hash of their first four bytes) and a streaming matcher
// that finds them across any cut of the input.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "ZelPattern.h"

namespace zelqa {

class SignatureIndex {
public:
    // Keeps the patterns alive; their signatures are searched in pattern order.
    explicit SignatureIndex(std::vector<std::shared_ptr<const Pattern>> patterns);
    SignatureIndex(const SignatureIndex&) = delete;
    SignatureIndex& operator=(const SignatureIndex&) = delete;

    bool empty() const { return sigs_.empty(); }
    size_t minLength() const { return minLen_; }
    size_t maxLength() const { return maxLen_; }
    // First signature (in load order) that matches at p, given avail bytes.
    const Signature* matchAt(const unsigned char* p, size_t avail) const;
    bool mayMatch(uint32_t head) const
    {
        uint32_t h = hash(head);
        return (bloom_[h >> 6] >> (h & 63)) & 1;
    }
    const Signature* findByName(const std::string& name) const;

private:
    static uint32_t hash(uint32_t head) { return (head * 2654435761u) >> 16; }

    std::vector<std::shared_ptr<const Pattern>> patterns_;
    std::vector<const Signature*> sigs_;
    std::array<uint64_t, 1024> bloom_{};
    std::vector<uint32_t> bucketStart_;  // 65537 offsets into bucketSigs_
    std::vector<uint32_t> bucketSigs_;
    std::unordered_map<std::string, const Signature*> byName_;
    size_t minLen_ = 0;
    size_t maxLen_ = 0;
};

// Feeds bytes in any cuts; reports the first match, or with findAll every
// non-overlapping match offset (at most kMaxMatchOffsets of them).
constexpr size_t kMaxMatchOffsets = size_t(1) << 20;

class Matcher {
public:
    explicit Matcher(const SignatureIndex& index, bool findAll = false);

    void feed(const unsigned char* data, size_t len);
    void finish();

    const Signature* first() const { return first_; }
    const std::vector<uint64_t>& offsets() const { return offsets_; }
    bool overflow() const { return overflow_; }
    bool done() const { return findAll_ ? overflow_ : first_ != nullptr; }

private:
    // Checks start positions [0, last] of p, whose byte 0 sits at base_.
    void scanPositions(const unsigned char* p, size_t len, size_t last);
    void scanChunk(const unsigned char* p, size_t len);

    const SignatureIndex& index_;
    bool findAll_;
    std::string carry_;   // unchecked tail, shorter than the longest signature
    uint64_t base_ = 0;   // stream offset of carry_[0] (or of the next chunk)
    uint64_t skipUntil_ = 0;
    const Signature* first_ = nullptr;
    std::vector<uint64_t> offsets_;
    bool overflow_ = false;
};

}  // namespace zelqa

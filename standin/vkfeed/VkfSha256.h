// SHA-256 (FIPS 180-4), streaming: any cut of the input gives the digest of
// the whole.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vkfeed {

using Digest = std::array<uint8_t, 32>;

class Sha256 {
public:
    Sha256();
    void update(const void* data, size_t size);
    Digest finish();  // the object must be reset before it is used again
    void reset();

    static std::string hex(const Digest& digest);
    static bool fromHex(const std::string& text, Digest& digest);

private:
    void block(const uint8_t* p);
    uint32_t state_[8];
    uint8_t buffer_[64];
    size_t used_ = 0;
    uint64_t bytes_ = 0;
};

}  // namespace vkfeed

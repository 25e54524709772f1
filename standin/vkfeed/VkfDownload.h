// One component file on its way into a download directory: written under a
// temporary name, never past the size the manifest gives, and renamed to its
// plain name only after its size and SHA-256 match. Anything not published
// is removed when the object goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "VkfManifest.h"

namespace vkfeed {

class Download {
public:
    Download(const std::string& dir, const ManifestEntry& entry);
    ~Download();
    Download(const Download&) = delete;
    Download& operator=(const Download&) = delete;

    // kVkuOk, kVkuErrWrite (directory unusable) or kVkuErrParam (name not plain).
    [[nodiscard]] int open();
    // False once the data would pass the expected size or a write failed;
    // status() then says which.
    [[nodiscard]] bool write(const void* data, size_t size);
    // Checks size and digest and renames into place: kVkuOk, kVkuErrVerify
    // or kVkuErrWrite.
    [[nodiscard]] int finish();
    int status() const { return status_; }
    const std::string& path() const { return target_; }

private:
    void discard();

    std::string dir_;
    const ManifestEntry& entry_;
    std::string temp_;
    std::string target_;
    int fd_ = -1;
    uint64_t written_ = 0;
    int status_ = 0;
    Sha256 sha_;
};

}  // namespace vkfeed

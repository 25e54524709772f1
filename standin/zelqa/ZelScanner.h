// Scan of one resource: a plain file or memory block searched for the
// signatures, ZIP archives entered depth-first through libzip under the
// layer, member-count, size and ratio limits, and the per-file callback's
// clean and delete actions carried out on disk files.
#pragma once

#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "ZelMatcher.h"
#include "zelqa.h"

namespace zelqa {

// Bytes one scan may unpack from archive members, whatever the configured
// limits: beyond it the scan reports the member as too big and stops.
constexpr uint64_t kMaxUnpackedBytes = uint64_t(1) << 30;

// Opens a disk resource (access O_RDONLY or O_RDWR); -1 unless it is a
// regular file, so a FIFO or device named by a caller never blocks or feeds
// a scan forever.
int openRegularFile(const std::string& path, int access = O_RDONLY);

// What a scan reads of its handle's settings, copied when the scan starts.
struct ScanSettings {
    std::shared_ptr<const SignatureIndex> index;
    int layerLimit = kZelDefaultLayerLimit;
    int countLimit = 0;     // 0: none
    int sizeLimit = 0;      // bytes; 0: none
    int ratioLimit = 0;     // uncompressed / compressed; 0: none
    std::string tempPath;   // nested archives are unpacked here
    ZelProcessFileCallBack fileCallback = nullptr;
    ZelPostExtractArchFunc postCallback = nullptr;
};

struct ResourceData {
    int type = kZelResourceDisk;
    std::string path;                     // disk
    bool writable = false;                // disk opened with kZelOpenWritable
    const unsigned char* block = nullptr; // memory
    size_t size = 0;
};

// Returns kZelOk when the whole scan ran (detections go to the callback),
// else a kZelErr* value.
int scanResource(int handle, const ScanSettings& settings, const ResourceData& resource,
                 const char* name, void* userData);

}  // namespace zelqa

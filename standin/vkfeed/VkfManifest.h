// The feed manifest "vkfeed.manifest": what a feed offers, one line per
// component beside the component files. The library runs as root and writes
// these names into the download directory, so every field is bounded here:
//
//   VKFEED 1
//   <kind> <version> <build> <size> <sha256> <name>
//   end
//
// kind is "engine", "virus-pattern" or "malware-pattern", each at most once;
// version is "M.mmm" for the engine and the pattern number for a pattern;
// build is decimal (0 for patterns); size is the file's byte count (at most
// kMaxComponentBytes); sha256 is 64 hexadecimal digits; name is a plain file
// name of at most kMaxNameLength characters from [A-Za-z0-9._+-] that does
// not start with "." (so never "." or ".."), and no two components share one. Fields are separated by
// one space, lines end with "\n", nothing follows "end".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "VkfSha256.h"

namespace vkfeed {

constexpr char kManifestName[] = "vkfeed.manifest";
constexpr size_t kMaxManifestBytes = 64 * 1024;
constexpr size_t kMaxNameLength = 64;
constexpr uint64_t kMaxComponentBytes = 256ull << 20;

struct ManifestEntry {
    uint32_t type = 0;     // kVkuType*
    uint32_t subtype = 0;  // kVkuSubtype*
    uint32_t version = 0;  // packed engine version or pattern number
    uint32_t build = 0;
    uint64_t size = 0;
    Digest sha256{};
    std::string name;
};

bool isPlainName(const std::string& name);

// kVkuOk with the entries, or kVkuErrManifest (entries cleared).
int parseManifest(const std::string& text, std::vector<ManifestEntry>& entries);
std::string formatManifest(const std::vector<ManifestEntry>& entries);

// The entry of a type and subtype, or null.
const ManifestEntry* findEntry(const std::vector<ManifestEntry>& entries, uint32_t type, uint32_t subtype);

}  // namespace vkfeed

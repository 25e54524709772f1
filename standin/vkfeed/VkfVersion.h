// Version texts of the stand-in update client: the packed engine version
// ("M.mmm" <-> 32 bits), the engine text "M.mmm.B" of the update agent, and
// the scan engine's own "M-mmm-B". See vkfeed.h for the packing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vkfeed.h"

namespace vkfeed {

// "M.mmm" with M at most 65535 and one to four digits after the ".".
std::optional<uint32_t> packVersion(const std::string& text);
// "%u.%04x" of the halves less up to three trailing "0".
std::string versionString(uint32_t packed);
// "M.mmm.B" as the update agent shows an installed engine; nullopt otherwise.
std::optional<LivefeedVersionBuild> parseEngineText(const std::string& text);
// versionString with the part after its "." padded to three digits ("1.000").
std::string shownVersion(uint32_t packed);
// How the update agent shows an offered engine: shownVersion, ".", the build.
std::string offeredEngineText(uint32_t packed, uint32_t build);
// A decimal number of digits only, at most max.
std::optional<uint64_t> parseDecimal(const std::string& text, uint64_t max);
// A decimal number of at most 32 bits, digits only.
std::optional<uint32_t> parseUint32(const std::string& text);

}  // namespace vkfeed

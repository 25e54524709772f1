// Version packing and the engine texts; every field is checked for its
// digits and range before it is used.
#include "VkfVersion.h"

#include <cstdio>

namespace vkfeed {

// Leading zeros are accepted but count toward the 19 characters. The limit is tested on the
// finished value, so a number above max gives nullopt and is not clamped.
std::optional<uint64_t> parseDecimal(const std::string& text, uint64_t max)
{
    if (text.empty() || text.size() > 19) return std::nullopt;  // 19 digits cannot overflow 64 bits
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value <= max ? std::optional<uint64_t>(value) : std::nullopt;
}

std::optional<uint32_t> parseUint32(const std::string& text)
{
    std::optional<uint64_t> v = parseDecimal(text, UINT32_MAX);
    return v ? std::optional<uint32_t>(static_cast<uint32_t>(*v)) : std::nullopt;
}

// Keeps each minor digit in its own four bits: "6.5" gives major 6 and minor "5000", so
// 0x00065000.
std::optional<uint32_t> packVersion(const std::string& text)
{
    size_t dot = text.find('.');
    if (dot == std::string::npos) return std::nullopt;
    std::optional<uint32_t> major = parseUint32(text.substr(0, dot));
    std::string minor = text.substr(dot + 1);
    // parseUint32(minor) only tests for digits; the length limit keeps the padding count from
    // wrapping and the minor part within 16 bits.
    if (!major || *major > 0xFFFF || minor.empty() || minor.size() > 4 || !parseUint32(minor)) {
        return std::nullopt;
    }
    // Zeros go on the right because the digits are a fraction: "6.5" and "6.500" pack alike.
    minor.append(4 - minor.size(), '0');
    uint32_t low = 0;
    for (char c : minor) low = low << 4 | static_cast<uint32_t>(c - '0');
    return *major << 16 | low;
}

std::string versionString(uint32_t packed)
{
    char text[32];
    int n = std::snprintf(text, sizeof text, "%u.%04x", packed >> 16, packed & 0xFFFF);
    std::string out(text, n > 0 ? static_cast<size_t>(n) : 0);
    // Three at most, so one digit stays after the "." and packVersion can read the text again.
    for (int i = 0; i < 3 && !out.empty() && out.back() == '0'; ++i) out.pop_back();
    return out;
}

std::optional<LivefeedVersionBuild> parseEngineText(const std::string& text)
{
    // Cutting at the last "." leaves "1.000" and "1001" of "1.000.1001"; a text with one "." fails
    // in packVersion.
    size_t last = text.rfind('.');
    if (last == std::string::npos) return std::nullopt;
    std::optional<uint32_t> packed = packVersion(text.substr(0, last));
    std::optional<uint32_t> build = parseUint32(text.substr(last + 1));
    if (!packed || !build) return std::nullopt;
    return LivefeedVersionBuild{*packed, *build, 0};
}

std::string shownVersion(uint32_t packed)
{
    std::string text = versionString(packed);
    size_t dot = text.rfind('.');
    // "6.5" becomes "6.500", while four digits as in "6.5101" stay.
    if (dot != std::string::npos) {
        while (text.size() - dot - 1 < 3) text.push_back('0');
    }
    return text;
}

std::string offeredEngineText(uint32_t packed, uint32_t build)
{
    return shownVersion(packed) + "." + std::to_string(build);
}

}  // namespace vkfeed

// Pattern file naming, listing and parsing. The text format, one item a line:
//   ZELQA-PATTERN 1
//   number <pattern number>
//   signatures <count>
//   sig <virus name> <cleanable 0|1> <spyware 0|1> <bytes in hex> [heuristic]   (count lines)
//   end
// Blank lines and lines starting with "#" may stand between the items; a
// file that stops before "end" or holds anything else is rejected whole.
// A heuristic signature names a family, not a known virus: its detections
// carry no virus information and it cannot be marked cleanable.
#include "ZelPattern.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "zelqa.h"

namespace zelqa {

namespace {

const char kPatternMagic[] = "ZELQA-PATTERN 1";

bool allDigits(const std::string& s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Decimal without sign, at most maxValue.
std::optional<uint64_t> parseDecimal(const std::string& s, uint64_t maxValue)
{
    if (!allDigits(s) || s.size() > 19) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > maxValue) return std::nullopt;
    return v;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> parseHex(const std::string& s)
{
    if (s.size() % 2 != 0) return std::nullopt;
    std::string out;
    out.reserve(s.size() / 2);
    for (size_t i = 0; i < s.size(); i += 2) {
        int hi = hexValue(s[i]);
        int lo = hexValue(s[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return out;
}

bool validVirusName(const std::string& name)
{
    if (name.empty() || name.size() >= kZelVirusNameSize) return false;
    return std::all_of(name.begin(), name.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

std::vector<std::string> splitFields(const std::string& line)
{
    std::vector<std::string> fields;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

// Lines of the file without their LF (and one CR before it); false when a
// line is too long or holds a control character.
bool splitLines(const std::string& text, std::vector<std::string>& lines)
{
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        size_t end = eol == std::string::npos ? text.size() : eol;
        std::string line = text.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > kMaxPatternLine) return false;
        for (char c : line) {
            if (static_cast<unsigned char>(c) < 0x20 && c != '\t') return false;
        }
        lines.push_back(std::move(line));
        if (eol == std::string::npos) break;
        pos = eol + 1;
    }
    return true;
}

bool isFiller(const std::string& line)
{
    return splitFields(line).empty() || line[line.find_first_not_of(" \t")] == '#';
}

bool parseSignature(const std::vector<std::string>& f, Signature& sig)
{
    if ((f.size() != 5 && f.size() != 6) || f[0] != "sig") return false;
    if (!validVirusName(f[1])) return false;
    if ((f[2] != "0" && f[2] != "1") || (f[3] != "0" && f[3] != "1")) return false;
    sig.heuristic = f.size() == 6;
    if (sig.heuristic && (f[5] != "heuristic" || f[2] != "0")) return false;
    auto bytes = parseHex(f[4]);
    if (!bytes || bytes->size() < kMinSignatureBytes || bytes->size() > kMaxSignatureBytes) return false;
    sig.name = f[1];
    sig.cleanable = f[2] == "1";
    sig.spyware = f[3] == "1";
    sig.bytes = std::move(*bytes);
    return true;
}

}  // namespace

std::optional<std::string> normalizePrefix(const char* prefix)
{
    if (!prefix) return std::nullopt;
    std::string p = prefix;
    if (!p.empty() && p.back() == '.') p.pop_back();
    // Room for "." and at least one digit within the file-name limit.
    if (p.empty() || p.size() + 2 > kMaxPatternFileName) return std::nullopt;
    for (char c : p) {
        if (c == '/' || static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
    }
    return p;
}

int listPatternFiles(const std::string& dir, const std::string& prefix,
                     std::vector<PatternFile>& files)
{
    files.clear();
    DIR* d = opendir(dir.c_str());
    if (!d) return kZelErrPath;
    const std::string lead = prefix + ".";
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name.size() > kMaxPatternFileName || name.compare(0, lead.size(), lead) != 0) continue;
        std::string suffix = name.substr(lead.size());
        auto number = parseDecimal(suffix, UINT64_MAX / 10);
        if (!number) continue;
        struct stat st;
        std::string path = dir + "/" + name;
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        files.push_back({name, *number});
    }
    closedir(d);
    std::sort(files.begin(), files.end(), [](const PatternFile& a, const PatternFile& b) {
        return a.number != b.number ? a.number > b.number : a.name > b.name;
    });
    return kZelOk;
}

int parsePattern(const std::string& text, Pattern& pattern)
{
    std::vector<std::string> lines;
    if (!splitLines(text, lines) || lines.empty() || lines[0] != kPatternMagic) return kZelErrBadPattern;

    // The items after the magic line, blank and comment lines skipped.
    std::vector<std::vector<std::string>> items;
    for (size_t i = 1; i < lines.size(); ++i) {
        if (!isFiller(lines[i])) items.push_back(splitFields(lines[i]));
    }
    if (items.size() < 3) return kZelErrBadPattern;
    const auto& numberItem = items[0];
    const auto& countItem = items[1];
    if (numberItem.size() != 2 || numberItem[0] != "number") return kZelErrBadPattern;
    if (countItem.size() != 2 || countItem[0] != "signatures") return kZelErrBadPattern;
    auto number = parseDecimal(numberItem[1], UINT32_MAX);
    auto count = parseDecimal(countItem[1], kMaxSignatures);
    if (!number || !count) return kZelErrBadPattern;
    // Exactly count signatures, then "end" as the last item.
    if (items.size() != *count + 3) return kZelErrBadPattern;
    if (items.back().size() != 1 || items.back()[0] != "end") return kZelErrBadPattern;

    Pattern parsed;
    parsed.number = static_cast<uint32_t>(*number);
    std::set<std::string> names;
    for (size_t i = 0; i < *count; ++i) {
        Signature sig;
        if (!parseSignature(items[2 + i], sig) || !names.insert(sig.name).second) return kZelErrBadPattern;
        sig.id = static_cast<uint32_t>(i + 1);
        parsed.signatures.push_back(std::move(sig));
    }
    pattern.number = parsed.number;
    pattern.signatures = std::move(parsed.signatures);
    return kZelOk;
}

int loadPatternFile(const std::string& path, Pattern& pattern)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return kZelErrFail;
    std::string text;
    char buf[65536];
    int result = kZelOk;
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) { result = kZelErrFail; break; }
        if (n == 0) break;
        if (static_cast<size_t>(n) > kMaxPatternFileBytes - text.size()) { result = kZelErrBadPattern; break; }
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    if (result != kZelOk) return result;
    return parsePattern(text, pattern);
}

}  // namespace zelqa

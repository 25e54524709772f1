// Manifest reader and writer; the reader accepts only what the writer can
// produce and refuses the whole manifest at the first doubtful field.
#include "VkfManifest.h"

#include "VkfVersion.h"
#include "vkfeed.h"

namespace vkfeed {
namespace {

// Converts between manifest text and entries: a header line, one line of six fields per component,
// and an end line. parseManifest() splits the text and has parseLine() check each line against the
// kKinds table, which formatManifest() uses in the other direction. The end line reveals a text
// that was cut off at a line break.
constexpr char kHeader[] = "VKFEED 1";
constexpr char kEnd[] = "end";

struct Kind {
    const char* name;
    uint32_t type;
    uint32_t subtype;
};
const Kind kKinds[] = {
    {"engine", kVkuTypeEngine, kVkuSubtypeEngine},
    {"virus-pattern", kVkuTypePattern, kVkuSubtypeVirusPattern},
    {"malware-pattern", kVkuTypePattern, kVkuSubtypeMalwarePattern},
};

const Kind* kindByName(const std::string& name)
{
    for (const Kind& k : kKinds) {
        if (name == k.name) return &k;
    }
    return nullptr;
}

const Kind* kindOf(uint32_t type, uint32_t subtype)
{
    for (const Kind& k : kKinds) {
        if (k.type == type && k.subtype == subtype) return &k;
    }
    return nullptr;
}

// Fields separated by single spaces; false for empty fields.
bool splitFields(const std::string& line, std::vector<std::string>& fields)
{
    fields.clear();
    size_t start = 0;
    // A leading, trailing or doubled space produces an empty field and so fails the line: "a  b"
    // splits into "a", "" and "b".
    for (;;) {
        size_t space = line.find(' ', start);
        std::string field = line.substr(start, space == std::string::npos ? std::string::npos : space - start);
        if (field.empty()) return false;
        fields.push_back(field);
        if (space == std::string::npos) return true;
        start = space + 1;
    }
}

bool parseLine(const std::string& line, ManifestEntry& entry)
{
    std::vector<std::string> f;
    if (!splitFields(line, f) || f.size() != 6) return false;
    const Kind* kind = kindByName(f[0]);
    if (!kind) return false;
    // The kind decides how the version is read: engines through packVersion(), patterns as a plain
    // number.
    std::optional<uint32_t> version = kind->type == kVkuTypeEngine ? packVersion(f[1]) : parseUint32(f[1]);
    std::optional<uint32_t> build = parseUint32(f[2]);
    std::optional<uint64_t> size = parseDecimal(f[3], kMaxComponentBytes);
    // The digest may already be stored in entry when a later check fails, so entry is usable only
    // after true.
    if (!version || !build || !size || !Sha256::fromHex(f[4], entry.sha256) || !isPlainName(f[5])) return false;
    entry.type = kind->type;
    entry.subtype = kind->subtype;
    entry.version = *version;
    entry.build = *build;
    entry.size = *size;
    entry.name = f[5];
    return true;
}

}  // namespace

bool isPlainName(const std::string& name)
{
    // No leading ".": not ".", "..", a hidden file or a download's temporary name.
    if (name.empty() || name.size() > kMaxNameLength || name[0] == '.') return false;
    // Explicit ASCII ranges do not depend on the locale. With "/" and space excluded, a name
    // cannot leave its directory or split into two fields.
    for (char c : name) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '_' || c == '+' || c == '-';
        if (!ok) return false;
    }
    return true;
}

int parseManifest(const std::string& text, std::vector<ManifestEntry>& entries)
{
    entries.clear();
    // The required final newline also means the find below always succeeds.
    if (text.size() > kMaxManifestBytes || text.empty() || text.back() != '\n') return kVkuErrManifest;
    std::vector<std::string> lines;
    for (size_t start = 0; start < text.size();) {
        size_t nl = text.find('\n', start);
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    if (lines.size() < 2 || lines.front() != kHeader || lines.back() != kEnd) return kVkuErrManifest;
    std::vector<ManifestEntry> parsed;
    // Skips the header and end lines; a manifest with nothing between them is valid and empty.
    for (size_t i = 1; i + 1 < lines.size(); ++i) {
        ManifestEntry e;
        // One entry per kind, so the first match findEntry() returns is the only one.
        if (!parseLine(lines[i], e) || findEntry(parsed, e.type, e.subtype)) return kVkuErrManifest;
        for (const ManifestEntry& other : parsed) {
            // Two components with one name would overwrite each other in a shared download
            // directory.
            if (other.name == e.name) return kVkuErrManifest;
        }
        parsed.push_back(std::move(e));
    }
    // Filled only after every line passed; on failure the caller's list stays empty.
    entries = std::move(parsed);
    return kVkuOk;
}

std::string formatManifest(const std::vector<ManifestEntry>& entries)
{
    std::string text = std::string(kHeader) + "\n";
    for (const ManifestEntry& e : entries) {
        const Kind* kind = kindOf(e.type, e.subtype);
        if (!kind) continue;
        std::string version = e.type == kVkuTypeEngine ? shownVersion(e.version) : std::to_string(e.version);
        text += std::string(kind->name) + " " + version + " " + std::to_string(e.build) + " " +
                std::to_string(e.size) + " " + Sha256::hex(e.sha256) + " " + e.name + "\n";
    }
    return text + kEnd + "\n";
}

// The result points into entries and is valid only while that vector is unchanged.
const ManifestEntry* findEntry(const std::vector<ManifestEntry>& entries, uint32_t type, uint32_t subtype)
{
    for (const ManifestEntry& e : entries) {
        if (e.type == type && e.subtype == subtype) return &e;
    }
    return nullptr;
}

}  // namespace vkfeed

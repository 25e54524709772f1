// Pattern files of the stand-in engine: the "<prefix>.<number>" naming, the
// directory listing (newest = highest number) and the text format parser.
// Every count, length and number read from a file is bounded here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zelqa {

constexpr size_t kMaxPatternFileBytes = 16u << 20;
constexpr size_t kMaxPatternLine = 1024;
constexpr size_t kMaxSignatures = 65535;  // the pattern information holds a 16-bit count
constexpr size_t kMinSignatureBytes = 8;  // keeps chance hits out of ordinary files
constexpr size_t kMaxSignatureBytes = 256;
constexpr size_t kMaxPatternFileName = 15;

struct Signature {
    uint32_t id = 0;           // position in its pattern file, from 1
    std::string name;
    std::string bytes;
    bool cleanable = false;
    bool spyware = false;
    bool heuristic = false;    // reported without virus information, never cleanable
};

struct Pattern {
    int id = 0;                // process-wide id handed to callers
    uint32_t number = 0;       // pattern number written in the file
    std::vector<Signature> signatures;
};

struct PatternFile {
    std::string name;
    uint64_t number = 0;
};

// Strips one trailing "." ("vkvptn" and "vkvptn." name the same files);
// nullopt for an empty prefix or one that cannot lead a short file name.
std::optional<std::string> normalizePrefix(const char* prefix);

// Regular files named "<prefix>.<digits>" of at most 15 characters, newest
// first (ties broken by name). Returns kZelOk or kZelErrPath.
int listPatternFiles(const std::string& dir, const std::string& prefix,
                     std::vector<PatternFile>& files);

// Parses the text of one pattern file; kZelOk or kZelErrBadPattern.
int parsePattern(const std::string& text, Pattern& pattern);

// Reads and parses a pattern file; kZelOk, kZelErrFail or kZelErrBadPattern.
int loadPatternFile(const std::string& path, Pattern& pattern);

}  // namespace zelqa

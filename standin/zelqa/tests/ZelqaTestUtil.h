// Fixtures for tests and benchmarks of the stand-in scan engine and of its
// callers: pattern files holding the project's own marker signatures (never
// a real virus), and ZIP archives built in memory with libzip.
#pragma once

#include <zip.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace zelqatest {

struct Sig {
    std::string name;
    bool cleanable;
    bool spyware;
    std::string bytes;
    bool heuristic = false;  // detections without virus information
};

// The marker signatures of the standard pattern set.
inline const Sig kAlpha{"ZEPA.Test.Alpha", true, false, "ZEPA-TEST-MARKER-ALPHA-7F3C"};
inline const Sig kBravo{"ZEPA.Test.Bravo", false, false, "ZEPA-TEST-MARKER-BRAVO-19D2"};
inline const Sig kSpy{"ZEPA.Test.Spy", true, true, "ZEPA-TEST-MARKER-SPY-4A6E"};

inline const char kVirusPatternFile[] = "vkvptn.100";
inline const char kMalwarePatternFile[] = "vkaptn.100";
constexpr uint32_t kVirusPatternNumber = 1234567;    // shown as 12.345.67
constexpr uint32_t kMalwarePatternNumber = 2345678;  // shown as 23.456.78

inline std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

inline std::string patternText(uint32_t number, const std::vector<Sig>& sigs)
{
    std::string text = "ZELQA-PATTERN 1\nnumber " + std::to_string(number) + "\nsignatures " +
                       std::to_string(sigs.size()) + "\n";
    for (const Sig& s : sigs) {
        text += "sig " + s.name + (s.cleanable ? " 1" : " 0") + (s.spyware ? " 1 " : " 0 ") + hex(s.bytes) +
                (s.heuristic ? " heuristic\n" : "\n");
    }
    return text + "end\n";
}

inline bool writeBytes(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    return static_cast<bool>(out);
}

inline bool writePattern(const std::string& dir, const std::string& fileName, uint32_t number,
                         const std::vector<Sig>& sigs)
{
    return writeBytes(dir + "/" + fileName, patternText(number, sigs));
}

// kVirusPatternFile with Alpha and Bravo, kMalwarePatternFile with Spy.
inline bool writeStandardPatterns(const std::string& dir)
{
    return writePattern(dir, kVirusPatternFile, kVirusPatternNumber, {kAlpha, kBravo}) &&
           writePattern(dir, kMalwarePatternFile, kMalwarePatternNumber, {kSpy});
}

struct Member {
    std::string name;  // a trailing "/" makes a directory entry
    std::string content;
    int method = ZIP_CM_DEFLATE;
    bool encrypted = false;
};

// Words of mail-like text from rng, cut to size; no signature among them.
inline std::string mailText(size_t size, std::mt19937& rng)
{
    static const char* const words[] = {"invoice", "meeting", "Regards,", "the", "attached", "report\n",
                                        "ZEPA", "quarterly", "PK", "please", "find", "2024", "MZ"};
    std::string text;
    text.reserve(size + 16);
    while (text.size() < size) {
        text += words[rng() % (sizeof words / sizeof words[0])];
        text += ' ';
    }
    text.resize(size);
    return text;
}

// The archive's bytes; empty when libzip fails.
inline std::string makeZip(const std::vector<Member>& members)
{
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &err);
    zip_t* za = buffer ? zip_open_from_source(buffer, ZIP_TRUNCATE, &err) : nullptr;
    zip_error_fini(&err);
    if (!za) {
        if (buffer) zip_source_free(buffer);
        return {};
    }
    zip_source_keep(buffer);
    bool ok = true;
    for (const Member& m : members) {
        if (!m.name.empty() && m.name.back() == '/') {
            ok = zip_dir_add(za, m.name.c_str(), ZIP_FL_ENC_UTF_8) >= 0;
        } else {
            zip_source_t* s = zip_source_buffer(za, m.content.data(), m.content.size(), 0);
            zip_int64_t index = s ? zip_file_add(za, m.name.c_str(), s, ZIP_FL_ENC_UTF_8) : -1;
            if (s && index < 0) zip_source_free(s);
            ok = index >= 0 && zip_set_file_compression(za, index, m.method, 0) == 0 &&
                 (!m.encrypted || zip_file_set_encryption(za, index, ZIP_EM_AES_256, "zepa-secret") == 0);
        }
        if (!ok) break;
    }
    if (!ok || zip_close(za) != 0) {
        zip_discard(za);
        zip_source_free(buffer);
        return {};
    }
    std::string out;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_source_stat(buffer, &st) == 0 && zip_source_open(buffer) == 0) {
        out.resize(st.size);
        if (zip_source_read(buffer, &out[0], st.size) != static_cast<zip_int64_t>(st.size)) out.clear();
        zip_source_close(buffer);
    }
    zip_source_free(buffer);
    return out;
}

// Rewrites a member's compression method in its local and central headers,
// for methods libzip cannot write.
inline bool patchMethod(std::string& zip, const std::string& member, uint16_t method)
{
    struct Header {
        const char* magic;
        size_t methodAt, nameLenAt, nameAt;
    };
    const Header headers[] = {{"PK\x03\x04", 8, 26, 30}, {"PK\x01\x02", 10, 28, 46}};
    int patched = 0;
    for (const Header& h : headers) {
        for (size_t i = 0; i + h.nameAt <= zip.size(); ++i) {
            if (zip.compare(i, 4, h.magic) != 0) continue;
            size_t nameLen = static_cast<unsigned char>(zip[i + h.nameLenAt]) |
                             static_cast<unsigned char>(zip[i + h.nameLenAt + 1]) << 8;
            if (nameLen != member.size() || zip.compare(i + h.nameAt, nameLen, member) != 0) continue;
            zip[i + h.methodAt] = static_cast<char>(method & 0xff);
            zip[i + h.methodAt + 1] = static_cast<char>(method >> 8);
            ++patched;
        }
    }
    return patched == 2;
}

}  // namespace zelqatest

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

// Bytes in front of an archive, as a self-extractor or a sender's junk puts
// them: the archive's offsets moved by them ("zip -A") when adjust is set,
// else left counting from the archive's own start. zip64 writes the end
// records and every local-header offset in their ZIP64 form. The archive
// must have no comment; empty when it cannot be read.
inline std::string withFront(const std::string& front, const std::string& zip, bool adjust, bool zip64 = false)
{
    auto le = [&zip](size_t at, int n) {
        uint64_t v = 0;
        for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(zip[at + i]);
        return v;
    };
    auto put = [](std::string& s, size_t at, uint64_t v, int n) {
        for (int i = 0; i < n; ++i) s[at + i] = static_cast<char>(v >> (8 * i) & 0xff);
    };
    auto append = [&put](std::string& s, uint64_t v, int n) {
        s.append(static_cast<size_t>(n), '\0');
        put(s, s.size() - n, v, n);
    };
    if (zip.size() < 22 || zip.compare(zip.size() - 22, 4, "PK\x05\x06") != 0) return {};
    const size_t end = zip.size() - 22;
    const uint64_t count = le(end + 10, 2), cdOffset = le(end + 16, 4);
    const uint64_t shift = adjust ? front.size() : 0;
    std::string central;
    for (size_t p = cdOffset, i = 0; i < count; ++i) {
        if (p + 46 > end || zip.compare(p, 4, "PK\x01\x02") != 0) return {};
        const size_t nameLen = le(p + 28, 2), total = 46 + nameLen + le(p + 30, 2) + le(p + 32, 2);
        std::string entry = zip.substr(p, total);
        const uint64_t offset = le(p + 42, 4) + shift;
        if (zip64) {
            std::string extra;
            append(extra, 0x0001, 2);
            append(extra, 8, 2);
            append(extra, offset, 8);
            entry.insert(46 + nameLen, extra);
            put(entry, 30, le(p + 30, 2) + extra.size(), 2);
            put(entry, 42, 0xFFFFFFFF, 4);
        } else {
            put(entry, 42, offset, 4);
        }
        central += entry;
        p += total;
    }
    std::string out = front + zip.substr(0, cdOffset) + central;
    std::string tail = zip.substr(end);
    put(tail, 12, central.size(), 4);
    put(tail, 16, cdOffset + shift, 4);
    if (zip64) {
        const uint64_t record = shift + cdOffset + central.size();
        std::string r = "PK\x06\x06";
        append(r, 44, 8);
        append(r, 45, 2);
        append(r, 45, 2);
        append(r, 0, 8);
        append(r, count, 8);
        append(r, count, 8);
        append(r, central.size(), 8);
        append(r, cdOffset + shift, 8);
        r += "PK\x06\x07";
        append(r, 0, 4);
        append(r, record, 8);
        append(r, 1, 4);
        out += r;
        put(tail, 8, 0xFFFF, 2);
        put(tail, 10, 0xFFFF, 2);
        put(tail, 12, 0xFFFFFFFF, 4);
        put(tail, 16, 0xFFFFFFFF, 4);
    }
    return out + tail;
}

}  // namespace zelqatest

// Magic-number table of the stand-in engine: at least one data type of each
// category the type filter blocks, a type outside them, and the RIFF
// sub types (0 WAVE, 1 AVI, 2 WEBP, 3 any other form).
#include "ZelDataType.h"

#include <algorithm>
#include <cstring>

#include "zelqa.h"

namespace zelqa {

namespace {

struct Magic {
    int type;
    const char* bytes;
    size_t length;
    const char* name;
};

#define ZEL_MAGIC(type, text, name) {type, text, sizeof(text) - 1, name}

// First match wins; longer magics of a family stand before shorter ones.
const Magic kMagics[] = {
    ZEL_MAGIC(kZelTypeOle2, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", "MS Office compound document"),
    ZEL_MAGIC(kZelTypeRtf, "{\\rtf", "RTF"),
    ZEL_MAGIC(kZelTypePdf, "%PDF-", "PDF"),
    ZEL_MAGIC(kZelTypeMzExe, "MZ", "MZ executable"),
    ZEL_MAGIC(kZelTypeGif, "GIF87a", "GIF"),
    ZEL_MAGIC(kZelTypeGif, "GIF89a", "GIF"),
    ZEL_MAGIC(kZelTypeJpeg, "\xFF\xD8\xFF", "JPEG"),
    ZEL_MAGIC(kZelTypePng, "\x89PNG\r\n\x1A\n", "PNG"),
    ZEL_MAGIC(kZelTypeZip, "PK\x03\x04", "ZIP"),
    ZEL_MAGIC(kZelTypeZip, "PK\x05\x06", "ZIP"),
    ZEL_MAGIC(kZelTypeGzip, "\x1F\x8B\x08", "GZIP"),
    ZEL_MAGIC(kZelTypeRar, "Rar!\x1A\x07", "RAR"),
    ZEL_MAGIC(kZelType7z, "7z\xBC\xAF\x27\x1C", "7-Zip"),
    ZEL_MAGIC(kZelTypeJavaClass, "\xCA\xFE\xBA\xBE", "Java class"),
    ZEL_MAGIC(kZelTypeMidi, "MThd", "MIDI"),
    ZEL_MAGIC(kZelTypeMp3, "ID3", "MP3"),
    ZEL_MAGIC(kZelTypeMpeg, "\x00\x00\x01\xBA", "MPEG"),
    ZEL_MAGIC(kZelTypeMpeg, "\x00\x00\x01\xB3", "MPEG"),
};

#undef ZEL_MAGIC

bool at(const unsigned char* head, size_t len, size_t offset, const char* bytes, size_t n)
{
    return len >= offset + n && std::memcmp(head + offset, bytes, n) == 0;
}

bool detectRiff(const unsigned char* head, size_t len, DataTypeResult& r)
{
    if (!at(head, len, 0, "RIFF", 4) || len < 12) return false;
    r.type = kZelTypeRiff;
    if (at(head, len, 8, "WAVE", 4)) {
        r.subType = 0;
        r.name = "RIFF WAVE";
    } else if (at(head, len, 8, "AVI ", 4)) {
        r.subType = 1;
        r.name = "RIFF AVI";
    } else if (at(head, len, 8, "WEBP", 4)) {
        r.subType = 2;
        r.name = "RIFF WEBP";
    } else {
        r.subType = 3;
        r.name = "RIFF";
    }
    return true;
}

bool detectBzip2(const unsigned char* head, size_t len, DataTypeResult& r)
{
    if (!at(head, len, 0, "BZh", 3) || len < 4 || head[3] < '1' || head[3] > '9') return false;
    r.type = kZelTypeBzip2;
    r.name = "BZIP2";
    return true;
}

// "BM" with the two reserved header words zero.
bool detectBmp(const unsigned char* head, size_t len, DataTypeResult& r)
{
    static const char kZero[4] = {0, 0, 0, 0};
    if (!at(head, len, 0, "BM", 2) || !at(head, len, 6, kZero, 4) || len < 14) return false;
    r.type = kZelTypeBmp;
    r.name = "BMP";
    return true;
}

// A DOS .COM program has no header; an opening near or short jump makes a
// file a candidate, and only its name decides (the caller's rule).
bool detectDosCom(const unsigned char* head, size_t len, DataTypeResult& r)
{
    if (len < 2 || (head[0] != 0xE9 && head[0] != 0xEB)) return false;
    r.type = kZelTypeDosCom;
    r.name = "DOS COM";
    return true;
}

}  // namespace

bool looksLikeZip(const unsigned char* head, size_t len)
{
    return at(head, len, 0, "PK\x03\x04", 4) || at(head, len, 0, "PK\x05\x06", 4);
}

DataTypeResult detectDataType(const unsigned char* head, size_t len)
{
    DataTypeResult r;
    for (const Magic& m : kMagics) {
        if (at(head, len, 0, m.bytes, m.length)) {
            r.type = m.type;
            r.name = m.name;
            return r;
        }
    }
    if (detectRiff(head, len, r) || detectBzip2(head, len, r) || detectBmp(head, len, r) ||
        detectDosCom(head, len, r)) {
        return r;
    }
    return DataTypeResult{};
}

bool detectFileType(RandomReader& file, DataTypeResult& r)
{
    unsigned char head[kDataTypeHeadBytes];
    const size_t len = static_cast<size_t>(std::min<uint64_t>(file.size(), sizeof head));
    if (!file.readAt(0, head, len)) return false;
    r = detectDataType(head, len);
    ZipSpan span;
    if (r.type != kZelTypeZip && r.type != kZelTypeMzExe && locateZip(file, span)) {
        r = DataTypeResult{};
        r.type = kZelTypeZip;
        r.name = "ZIP";
    }
    return true;
}

}  // namespace zelqa

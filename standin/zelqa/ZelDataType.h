// True-type detection by the leading bytes of a file (magic numbers).
#pragma once

#include <cstddef>
#include <cstdint>

#include "ZelZipLocate.h"

namespace zelqa {

// Bytes of a file that detection looks at.
constexpr size_t kDataTypeHeadBytes = 64;

struct DataTypeResult {
    int type = 0;          // kZelType*, 0 when none
    int16_t subType = 0;
    const char* name = "";
};

DataTypeResult detectDataType(const unsigned char* head, size_t len);

// The true type of a whole file: that of its leading bytes, except that a
// file unzip opens (an archive behind bytes in front) is a ZIP, unless those
// bytes make it a program: a self-extractor is run, not unpacked. False
// when the file cannot be read; the result's type is 0 for no known type.
bool detectFileType(RandomReader& file, DataTypeResult& r);

// "PK\3\4" or "PK\5\6": what the scanner opens as a ZIP archive.
bool looksLikeZip(const unsigned char* head, size_t len);

}  // namespace zelqa

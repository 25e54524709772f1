// Charset conversion over ICU's ucnv_convert. The result is all or nothing:
// an ICU error of any kind (unknown charset, buffer overflow) leaves out empty.
#pragma once

#include <string>

// Longest source string converted; larger inputs fail with -1.
constexpr size_t kMaxConvertInput = 64u << 20;

// Converts in from the charset named from into the charset named to (ICU
// converter names, target first). out is emptied first. Returns the length of
// out; 0 when ICU reports an error, a name is missing or unfit (a path, a
// control character, over 60 bytes) or the input is empty (out stays empty);
// -1 when the input passes kMaxConvertInput or no work buffer can be had.
[[nodiscard]] int convertCharset(const char* to, const char* from, const std::string& in,
                                 std::string& out);

// Bounded helpers for NUL-terminated texts: copy and append that never write
// past the given size and say when they had to cut, ASCII case-insensitive
// comparison and search, and an owned copy.
#pragma once

#include <cstddef>
#include <memory>

class CStr {
public:
    // out, or null when the text did not fit (out then holds its first
    // size - 1 bytes) or an argument is null or size is 0.
    static char* copyBounded(char* out, const char* text, size_t size);
    // out, or null when nothing could be appended (out already full) or the
    // text was cut; out always stays terminated within size.
    static char* appendBounded(char* out, const char* text, size_t size);
    // exact: byte difference of the first differing bytes; else ASCII letters
    // fold to lower case first. A null sorts before any text.
    static int compareNoCase(const char* a, const char* b, bool exact);
    static bool equals(const char* a, const char* b, bool exact);
    // Null for a null text or when memory runs out.
    static std::unique_ptr<char[]> duplicate(const char* text);
    // Index of the first occurrence of part in text, -1 when none or a null.
    static int find(const char* text, const char* part, bool exact);
};

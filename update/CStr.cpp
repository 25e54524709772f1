// Bounded text helpers of the update tool.
#include "CStr.h"

#include <climits>
#include <cstring>
#include <new>

namespace {

// Taking unsigned char keeps bytes from 0x80 up positive, so they pass through unchanged; without
// exact, 'Q' (81) becomes 81 - 65 + 97 = 113, 'q'.
int fold(unsigned char c, bool exact)
{
    return !exact && c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
}

}  // namespace

char* CStr::copyBounded(char* out, const char* text, size_t size)
{
    if (!out || !text || size == 0) return nullptr;
    // The scan stops after size bytes, so n == size means there is no room for the terminator:
    // "abc" fits size 4, but size 3 cuts it to "ab".
    size_t n = strnlen(text, size);
    if (n < size) {
        std::memcpy(out, text, n + 1);
        return out;
    }
    std::memcpy(out, text, size - 1);
    out[size - 1] = '\0';
    return nullptr;
}

char* CStr::appendBounded(char* out, const char* text, size_t size)
{
    if (!out || !text || size == 0) return nullptr;
    size_t used = strnlen(out, size);
    if (used >= size - 1) {
        if (used == size) out[size - 1] = '\0';  // an unterminated buffer is terminated, never read past
        return nullptr;
    }
    // At least two bytes remain here. With "ab" in a buffer of 5, three are left: "cd" fits, while
    // "cde" leaves "abcd" and gives null.
    return copyBounded(out + used, text, size - used) ? out : nullptr;
}

int CStr::compareNoCase(const char* a, const char* b, bool exact)
{
    if (!a) return b ? -1 : 0;
    if (!b) return 1;
    for (;; ++a, ++b) {
        int ca = fold(static_cast<unsigned char>(*a), exact);
        int cb = fold(static_cast<unsigned char>(*b), exact);
        if (ca != cb || ca == 0) return ca - cb;
    }
}

bool CStr::equals(const char* a, const char* b, bool exact)
{
    return compareNoCase(a, b, exact) == 0;
}

std::unique_ptr<char[]> CStr::duplicate(const char* text)
{
    if (!text) return nullptr;
    size_t n = std::strlen(text);
    std::unique_ptr<char[]> copy(new (std::nothrow) char[n + 1]);
    if (copy) std::memcpy(copy.get(), text, n + 1);
    return copy;
}

int CStr::find(const char* text, const char* part, bool exact)
{
    if (!text || !part) return -1;
    size_t partLen = std::strlen(part);
    // The bound on i keeps the cast to int below from overflowing.
    for (size_t i = 0; text[i] && i <= INT_MAX; ++i) {
        size_t k = 0;
        while (k < partLen && text[i + k] &&
               fold(static_cast<unsigned char>(text[i + k]), exact) ==
                   fold(static_cast<unsigned char>(part[k]), exact)) {
            ++k;
        }
        if (k == partLen) return static_cast<int>(i);
    }
    // An empty text skips the loop, so an empty part is matched at 0 here.
    return partLen == 0 && !text[0] ? 0 : -1;
}

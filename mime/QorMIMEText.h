// Byte-level text helpers the MIME readers share: ASCII case folding and
// comparison (header names, media types, parameter names are ASCII and
// compared without case), hexadecimal digits, control characters replaced,
// and byte counts given back as int results.
#pragma once

#include <climits>
#include <string>
#include <string_view>

inline unsigned char lowerAscii(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// s with its ASCII letters in lower case.
inline std::string lowered(std::string_view s)
{
    std::string out(s);
    for (char& c : out) c = static_cast<char>(lowerAscii(static_cast<unsigned char>(c)));
    return out;
}

inline bool equalsNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lowerAscii(static_cast<unsigned char>(a[i])) != lowerAscii(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

inline bool startsWithNoCase(std::string_view s, std::string_view prefix)
{
    return s.size() >= prefix.size() && equalsNoCase(s.substr(0, prefix.size()), prefix);
}

// Whether s holds word (lower case, not empty) anywhere, ASCII case ignored.
inline bool containsNoCase(std::string_view s, std::string_view word)
{
    const unsigned char first = static_cast<unsigned char>(word[0]);
    for (size_t i = 0; i + word.size() <= s.size(); ++i)
        if (lowerAscii(static_cast<unsigned char>(s[i])) == first && equalsNoCase(s.substr(i, word.size()), word))
            return true;
    return false;
}

// Whether s holds any of a few bytes: one memchr each, where the standard
// find_first_of looks up every byte of s in the set.
inline bool holdsAnyOf(std::string_view s, std::string_view bytes)
{
    for (char c : bytes)
        if (s.find(c) != std::string_view::npos) return true;
    return false;
}

// Value of a hexadecimal digit (either case), -1 for any other byte.
inline int hexDigitValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Appends text (UTF-8) to out with every control character, C0 (TAB too
// unless keepTab), DEL and C1 (two bytes as UTF-8 writes it), as the one
// byte with: decoded text that reaches a header, a log line or a file name
// must not end a line or hide bytes there.
inline void appendControlsAs(std::string& out, std::string_view text, char with, bool keepTab)
{
    size_t from = 0;  // the first byte not yet appended
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const unsigned char next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        const bool c1 = c == 0xC2 && next >= 0x80 && next <= 0x9F;
        if ((c < 0x20 && !(keepTab && c == '\t')) || c == 0x7F || c1) {
            out.append(text, from, i - from);
            out += with;
            if (c1) ++i;
            from = i + 1;
        }
    }
    out.append(text, from, text.size() - from);
}

// A byte count as an int result, capped at INT_MAX.
inline int clampToInt(long long n)
{
    return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

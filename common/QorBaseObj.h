// Root of the system's own classes and the shared string utilities.
// Constructors never throw: they report failure through the valid flag.
#pragma once

#include <string>
#include <string_view>
#include <vector>

class QorBaseObj {
public:
    virtual ~QorBaseObj() = default;
    int isValid() const { return valid; }

protected:
    int valid = 0;
};

// In-place case mapping of ASCII letters; returns s.
std::string& toUpper(std::string& s);
std::string& toLower(std::string& s);

// Remove the longest leading / trailing run of bytes found in set; returns s.
std::string& trimLeft(std::string& s, const char* set);
std::string& trimRight(std::string& s, const char* set);

// Position of the first set character (in set order) that occurs anywhere in s,
// so "\t=" cuts a configuration line at a TAB before an "=". -1 when none.
int findFirstOf(const std::string& s, const char* set);

// Cuts src at the delimiter findFirstOf finds; the delimiter belongs to neither
// half. Returns the delimiter position (in the optionally left-trimmed copy) or -1.
int split(const std::string& src, std::string& first, std::string& second,
          const char* set, int trimFirst);

// Appends the non-empty tokens of src separated by runs of set bytes.
void tokenize(const std::string& src, std::vector<std::string>& out, const char* set,
              int clearFirst);
void splitTokens(const std::string& src, std::vector<std::string>& out, const char* set,
                 int clearFirst);

// Whether c is one of the bytes of set (a NUL byte never is).
inline bool inCharSet(char c, const char* set)
{
    for (; *set; ++set)
        if (*set == c) return true;
    return false;
}

// Calls take(token) for each token of src cut at set bytes outside double
// quotes, quotes kept, without copying; take returns false to stop. The
// cutting of tokenizeQuoted.
template <class Take>
void forEachQuotedToken(std::string_view src, const char* set, Take take)
{
    const size_t end = src.size();
    size_t i = 0;
    while (i < end) {
        while (i < end && inCharSet(src[i], set)) ++i;
        if (i >= end) break;
        const size_t start = i;
        bool quoted = false;
        for (; i < end; ++i) {
            const char c = src[i];
            if (!quoted && inCharSet(c, set)) break;
            if (c != '"') continue;
            if (!quoted)
                quoted = true;
            else if (!(i > start && src[i - 1] == '\\'))
                quoted = false;
        }
        if (!take(src.substr(start, i - start))) return;
        if (i < end) ++i;  // the delimiter that ended the token
    }
}

// As tokenize, but a double-quoted run stays inside one token; unquote removes
// the unescaped quotes.
void tokenizeQuoted(const std::string& src, std::vector<std::string>& out, const char* set,
                    int clearFirst, int unquote);
void splitQuotedTokens(const std::string& src, std::vector<std::string>& out,
                       const char* set, int clearFirst, int unquote);

// Text of an error number, safe to call from any thread (strerror is not).
std::string errnoText(int err);

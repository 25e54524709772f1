// String utilities on std::string used to trim, cut and tokenise header
// values, configuration lines and paths.
#include "QorBaseObj.h"

#include <cstring>

namespace {

// Sets are a few characters: a plain walk beats a call per byte.
inline bool inSet(char c, const char* set)
{
    return inCharSet(c, set);
}

// strerror_r comes in two flavours, one returning the text, one an int.
[[maybe_unused]] const char* errorTextOf(const char* text, const char*) { return text; }
// The return type of strerror_r picks the overload at compile time and leaves the other unused. A
// non-zero result gives null, which errnoText turns into a number.
[[maybe_unused]] const char* errorTextOf(int rc, const char* buffer) { return rc == 0 ? buffer : nullptr; }

}  // namespace

std::string& toUpper(std::string& s)
{
    // Plain range checks ignore the locale and leave bytes of UTF-8 sequences alone.
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

std::string& toLower(std::string& s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string& trimLeft(std::string& s, const char* set)
{
    size_t i = 0;
    while (i < s.size() && inSet(s[i], set)) ++i;
    // One erase after the scan moves the remaining text only once; a string made up entirely of
    // set bytes becomes empty.
    s.erase(0, i);
    return s;
}

std::string& trimRight(std::string& s, const char* set)
{
    size_t n = s.size();
    while (n > 0 && inSet(s[n - 1], set)) --n;
    s.resize(n);
    return s;
}

int findFirstOf(const std::string& s, const char* set)
{
    // The order of set decides, not the order in s: for "a=b\tc" and "\t=" the result is 3, the
    // TAB, although the "=" stands at 1.
    for (const char* p = set; *p; ++p) {
        size_t pos = s.find(*p);
        if (pos != std::string::npos) return static_cast<int>(pos);
    }
    return -1;
}

int split(const std::string& src, std::string& first, std::string& second, const char* set,
          int trimFirst)
{
    // Working on a copy lets src be the same string as first or second.
    std::string copy = src;
    // Trimming uses the same set as cutting. With " =", "  key=val" gives "key" and "val";
    // untrimmed, it would be cut at the first space and leave first empty.
    if (trimFirst) trimLeft(copy, set);
    int pos = findFirstOf(copy, set);
    if (pos < 0) {
        first = copy;
        second.clear();
    } else {
        first = copy.substr(0, static_cast<size_t>(pos));
        second = copy.substr(static_cast<size_t>(pos) + 1);
    }
    return pos;
}

void tokenize(const std::string& src, std::vector<std::string>& out, const char* set,
              int clearFirst)
{
    if (clearFirst) out.clear();
    // Like strtok_r, the text ends at its first NUL.
    const size_t end = std::strlen(src.c_str());
    size_t i = 0;
    while (i < end) {
        while (i < end && inSet(src[i], set)) ++i;
        size_t start = i;
        while (i < end && !inSet(src[i], set)) ++i;
        // Delimiters at the end of the text leave start equal to i, so no empty token is added:
        // ",,a,b," gives "a" and "b".
        if (i > start) out.push_back(src.substr(start, i - start));
    }
}

void splitTokens(const std::string& src, std::vector<std::string>& out, const char* set,
                 int clearFirst)
{
    tokenize(src, out, set, clearFirst);
}

void tokenizeQuoted(const std::string& src, std::vector<std::string>& out, const char* set,
                    int clearFirst, int unquote)
{
    if (clearFirst) out.clear();
    // The tokens are views into src and are copied here. Unlike in tokenize, a NUL does not end
    // the text, and with unquote a token of just two quotes is added as an empty string.
    forEachQuotedToken(src, set, [&](std::string_view token) {
        if (!unquote) {
            out.emplace_back(token);
            return true;
        }
        // Every quote goes but one escaped by a backslash before it.
        std::string text;
        size_t run = 0;
        for (size_t i = 0; i < token.size(); ++i) {
            // An escaped quote stays together with its backslash: "a\"b" in quotes becomes a\"b.
            if (token[i] != '"' || (i > 0 && token[i - 1] == '\\')) continue;
            text.append(token.data() + run, i - run);
            run = i + 1;
        }
        // Adds what follows the last removed quote, or the whole token if none was removed.
        text.append(token.data() + run, token.size() - run);
        out.push_back(std::move(text));
        return true;
    });
}

void splitQuotedTokens(const std::string& src, std::vector<std::string>& out, const char* set,
                       int clearFirst, int unquote)
{
    tokenizeQuoted(src, out, set, clearFirst, unquote);
}

std::string errnoText(int err)
{
    char buffer[256] = "";
    // The text may lie outside buffer, as the GNU flavour can return a string of its own, so only
    // the returned pointer is used.
    const char* text = errorTextOf(strerror_r(err, buffer, sizeof buffer), buffer);
    // Without a usable text the number is still reported, as in "error 5".
    if (!text || !*text) return "error " + std::to_string(err);
    return text;
}

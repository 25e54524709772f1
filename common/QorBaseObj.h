// Root of the system's own classes and the shared string utilities.
// Constructors never throw: they report failure through the valid flag.
#pragma once

#include <string>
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

// As tokenize, but a double-quoted run stays inside one token; unquote removes
// the unescaped quotes.
void tokenizeQuoted(const std::string& src, std::vector<std::string>& out, const char* set,
                    int clearFirst, int unquote);
void splitQuotedTokens(const std::string& src, std::vector<std::string>& out,
                       const char* set, int clearFirst, int unquote);

// Text of an error number, safe to call from any thread (strerror is not).
std::string errnoText(int err);

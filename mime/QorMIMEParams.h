// The one reader of Content-Type and Content-Disposition parameters
// (boundary, name, filename, charset, total): values read as Python's email
// module reads them, RFC 2231 continuations and extended values included,
// so that the engine splits and names parts as mail readers do. Works on a
// header value of at most kMaxHeaderField bytes; owns copies of its pieces.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// One parameter after decoding: a plain one unquoted, an RFC 2231 one with
// its continuations joined in order and its percent escapes decoded.
struct QorMIMEParam {
    std::string name;     // lower case; an RFC 2231 one without its "*" part
    std::string value;    // as Python's get_param gives it (quotes removed)
    bool rfc2231 = false;
    bool extended = false;  // a "*" value: charset and language are read
    bool hasCharset = false;
    std::string charset;
    std::string language;
};

class QorMIMEParams {
public:
    // Parameters of a header value (the text after the colon); with only,
    // those called only alone (RFC 2231 ones included): each lookup of that
    // name gives what it gives for all of them, at the cost of that one.
    explicit QorMIMEParams(std::string_view headerValue, std::string_view only = {});

    // The parameter that Python's get_param returns for name (any case):
    // the first plain one, else the RFC 2231 one; null when there is none.
    // The result points into this object: none may be had from a temporary.
    const QorMIMEParam* find(std::string_view name) const&;
    // The first plain, and the RFC 2231, parameter called name.
    const QorMIMEParam* findPlain(std::string_view name) const&;
    const QorMIMEParam* findRFC2231(std::string_view name) const&;
    const QorMIMEParam* find(std::string_view name) const&& = delete;
    const QorMIMEParam* findPlain(std::string_view name) const&& = delete;
    const QorMIMEParam* findRFC2231(std::string_view name) const&& = delete;
    // RFC 2231 continuations that Python cannot put in order (one without a
    // number beside numbered ones): its reader then fails on the header.
    bool broken() const { return unordered; }
    // broken() of headerValue's parameters, read at the cost of its RFC 2231
    // ones alone.
    static bool unjoinable(std::string_view headerValue);

    // The text of a parameter as Python's collapse_rfc2231_value gives it:
    // an extended value converted from its charset to UTF-8 (its bytes as
    // they are when the charset is unknown).
    static std::string text(const QorMIMEParam& param);
    // The value find(name) gives for a header value that holds no "*" (so
    // no RFC 2231 parameter), without reading every parameter; false when
    // there is no such parameter.
    static bool firstPlain(std::string_view headerValue, std::string_view name, std::string& value);
    // The media type or disposition type: the text before the first ";",
    // blanks cut, lower case.
    static std::string mediaType(std::string_view headerValue);

private:
    QorMIMEParams(std::string_view headerValue, std::string_view only, bool rfc2231Only);

    std::vector<QorMIMEParam> params;  // in the order get_param walks them
    bool unordered = false;
};

// Python's str.strip() over ASCII: the blanks and controls it removes.
bool isPythonBlank(unsigned char c);
std::string_view pythonStripped(std::string_view s);
std::string pythonStrip(std::string_view s);
std::string pythonRightStrip(std::string_view s);
// urllib.parse.unquote: "%" and two hexadecimal digits give that byte.
std::string percentDecoded(std::string_view s);

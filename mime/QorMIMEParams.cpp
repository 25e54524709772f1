// Header parameters split, unquoted and joined step by step as Python's email
// module does it (_parseparam, decode_params, get_param and
// collapse_rfc2231_value): its quirks included, since a name or boundary read
// otherwise than a mail reader reads it is a part or a name the filters miss.
// Every step is linear in the value's length.
#include "QorMIMEParams.h"

#include <algorithm>
#include <map>
#include <optional>

#include "QorICUWrapper.h"
#include "QorMIMEText.h"

namespace {

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to)
{
    if (s.find(from) == std::string_view::npos) return std::string(s);
    std::string out;
    out.reserve(s.size());
    size_t pos = 0;
    for (;;) {
        size_t at = s.find(from, pos);
        if (at == std::string_view::npos) break;
        out.append(s.substr(pos, at - pos));
        out.append(to);
        pos = at + from.size();
    }
    out.append(s.substr(pos));
    return out;
}

// email.utils.unquote and quote.
std::string unquote(std::string_view s)
{
    if (s.size() > 1) {
        if (s.front() == '"' && s.back() == '"') {
            std::string_view inner = s.substr(1, s.size() - 2);
            if (inner.find('\\') == std::string_view::npos) return std::string(inner);
            return replaceAll(replaceAll(inner, "\\\\", "\\"), "\\\"", "\"");
        }
        if (s.front() == '<' && s.back() == '>') return std::string(s.substr(1, s.size() - 2));
    }
    return std::string(s);
}

std::string quote(std::string_view s)
{
    return replaceAll(replaceAll(s, "\\", "\\\\"), "\"", "\\\"");
}

struct Piece {
    std::string name;  // blanks cut, lower case
    std::string_view raw;  // the value, blanks cut
};

// Calls take(name, value) for each piece of "; " + value, a ";" inside an
// odd number of quotes not cutting (quotes after a backslash do not count);
// each piece is cut at its first "=" into a name and a value, both with
// blanks cut. take returns false to stop.
template <class Take>
void forEachPiece(std::string_view value, Take take)
{
    size_t start = 0;
    bool more = true;  // the text at start follows a ";"
    while (more) {
        // s = value[start..]; end = the ";" that closes the piece.
        size_t end = value.find(';', start);
        if (end != std::string_view::npos && end > start) {
            long long quotes = 0;
            size_t scanned = start;
            for (;;) {
                for (; scanned < end; ++scanned) {
                    if (value[scanned] != '"') continue;
                    if (scanned > start && value[scanned - 1] == '\\')
                        continue;  // counted and taken off again
                    ++quotes;
                }
                if (quotes % 2 == 0) break;
                end = value.find(';', end + 1);
                if (end == std::string_view::npos) break;
            }
        }
        if (end == std::string_view::npos) end = value.size();
        std::string_view f = value.substr(start, end - start);
        const size_t eq = f.find('=');
        if (!take(pythonStripped(eq == std::string_view::npos ? f : f.substr(0, eq)),
                  eq == std::string_view::npos ? std::string_view() : pythonStripped(f.substr(eq + 1))))
            return;
        more = end < value.size();
        start = end + 1;
    }
}

// The pieces of value, the first (the media type) and those keep(name)
// takes.
template <class Keep>
std::vector<Piece> parseParam(std::string_view value, Keep keep)
{
    std::vector<Piece> pieces;
    forEachPiece(value, [&](std::string_view name, std::string_view raw) {
        if (pieces.empty() || keep(name)) pieces.push_back({lowered(name), raw});
        return true;
    });
    return pieces;
}

// A plain parameter's value as get_param gives it: unquoted, quoted again
// and unquoted, as Python does (only a backslash or a quote can change).
std::string plainValue(std::string_view raw)
{
    std::string value = unquote(raw);
    if (!holdsAnyOf(value, "\\\"")) return value;
    return unquote("\"" + quote(value) + "\"");
}

bool isWordChar(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// An RFC 2231 name: word "*" [digits ["*"]]. Its base and number.
bool rfc2231Name(std::string_view name, std::string& base, std::optional<unsigned long>& number)
{
    size_t star = name.find('*');
    if (star == std::string_view::npos || star == 0) return false;
    for (size_t i = 0; i < star; ++i)
        if (!isWordChar(static_cast<unsigned char>(name[i]))) return false;
    std::string_view rest = name.substr(star + 1);
    number.reset();
    if (!rest.empty()) {
        size_t digits = 0;
        while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
        if (digits == 0) return false;
        if (digits < rest.size() && !(digits + 1 == rest.size() && rest[digits] == '*')) return false;
        // A number past the range still sorts after every smaller one.
        unsigned long n = 0;
        for (size_t i = 0; i < digits; ++i) n = n > 100000000UL ? n : n * 10 + static_cast<unsigned long>(rest[i] - '0');
        number = n;
    }
    base.assign(name.substr(0, star));
    return true;
}

struct Continuation {
    std::optional<unsigned long> number;
    std::string value;
    bool encoded;
    bool operator<(const Continuation& o) const
    {
        if (number != o.number) return number < o.number;
        if (value != o.value) return value < o.value;
        return encoded < o.encoded;
    }
};

}  // namespace

bool isPythonBlank(unsigned char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f);
}

std::string_view pythonStripped(std::string_view s)
{
    size_t b = 0, e = s.size();
    while (b < e && isPythonBlank(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && isPythonBlank(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

std::string pythonStrip(std::string_view s)
{
    return std::string(pythonStripped(s));
}

std::string pythonRightStrip(std::string_view s)
{
    size_t e = s.size();
    while (e > 0 && isPythonBlank(static_cast<unsigned char>(s[e - 1]))) --e;
    return std::string(s.substr(0, e));
}

std::string percentDecoded(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            const int hi = hexDigitValue(s[i + 1]), lo = hexDigitValue(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

QorMIMEParams::QorMIMEParams(std::string_view headerValue, std::string_view only)
    : QorMIMEParams(headerValue, only, false)
{
}

bool QorMIMEParams::unjoinable(std::string_view headerValue)
{
    return QorMIMEParams(headerValue, {}, true).broken();
}

// A parameter that is none of those wanted costs its cut alone: no copy,
// nothing decoded.
QorMIMEParams::QorMIMEParams(std::string_view headerValue, std::string_view only, bool rfc2231Only)
{
    std::vector<Piece> pieces = parseParam(headerValue, [&](std::string_view name) {
        const size_t star = name.find('*');
        if (rfc2231Only) return star != std::string_view::npos;
        return only.empty() || equalsNoCase(name.substr(0, star), only);
    });
    std::vector<std::string> order;  // RFC 2231 names as first met
    std::map<std::string, std::vector<Continuation>> continuations;
    params.reserve(pieces.size());
    for (size_t i = 0; i < pieces.size(); ++i) {
        Piece& p = pieces[i];
        QorMIMEParam param;
        if (i == 0) {
            // The media type stands first and is never decoded.
            param.name = std::move(p.name);
            param.value = unquote(p.raw);
            params.push_back(std::move(param));
            continue;
        }
        const bool encoded = !p.name.empty() && p.name.back() == '*';
        std::string base;
        std::optional<unsigned long> number;
        if (encoded || p.name.find('*') != std::string::npos) {
            if (rfc2231Name(p.name, base, number)) {
                auto found = continuations.find(base);
                if (found == continuations.end()) {
                    order.push_back(base);
                    found = continuations.emplace(base, std::vector<Continuation>()).first;
                }
                found->second.push_back({number, unquote(p.raw), encoded});
                continue;
            }
        }
        param.name = std::move(p.name);
        param.value = plainValue(p.raw);
        params.push_back(std::move(param));
    }
    for (const std::string& base : order) {
        std::vector<Continuation>& parts = continuations[base];
        bool numbered = false, plain = false;
        for (const auto& c : parts) (c.number ? numbered : plain) = true;
        if (numbered && plain) {
            unordered = true;
            continue;
        }
        std::stable_sort(parts.begin(), parts.end());
        std::string joined;
        bool extended = false;
        for (const auto& c : parts) {
            if (c.encoded) {
                joined += percentDecoded(c.value);
                extended = true;
            } else {
                joined += c.value;
            }
        }
        QorMIMEParam param;
        param.name = base;
        param.rfc2231 = true;
        param.extended = extended;
        std::string value = quote(joined);
        if (extended) {
            size_t first = value.find('\'');
            size_t second = first == std::string::npos ? first : value.find('\'', first + 1);
            if (second != std::string::npos) {
                param.hasCharset = true;
                param.charset = value.substr(0, first);
                param.language = value.substr(first + 1, second - first - 1);
                value = value.substr(second + 1);
            }
        }
        param.value = unquote("\"" + value + "\"");
        params.push_back(std::move(param));
    }
}

const QorMIMEParam* QorMIMEParams::find(std::string_view name) const&
{
    for (const auto& p : params)
        if (equalsNoCase(p.name, name)) return &p;
    return nullptr;
}

const QorMIMEParam* QorMIMEParams::findPlain(std::string_view name) const&
{
    for (const auto& p : params)
        if (!p.rfc2231 && equalsNoCase(p.name, name)) return &p;
    return nullptr;
}

const QorMIMEParam* QorMIMEParams::findRFC2231(std::string_view name) const&
{
    for (const auto& p : params)
        if (p.rfc2231 && equalsNoCase(p.name, name)) return &p;
    return nullptr;
}

std::string QorMIMEParams::text(const QorMIMEParam& param)
{
    if (!param.extended) return unquote(param.value);
    const std::string charset = param.hasCharset ? param.charset : "us-ascii";
    if (param.value.empty()) return std::string();
    std::string utf8;
    if (convertCharset("UTF-8", charset.c_str(), param.value, utf8) > 0) return utf8;
    return unquote(param.value);
}

bool QorMIMEParams::firstPlain(std::string_view headerValue, std::string_view name, std::string& value)
{
    bool found = false;
    bool first = true;
    forEachPiece(headerValue, [&](std::string_view pieceName, std::string_view raw) {
        if (equalsNoCase(pieceName, name)) {
            value = first ? unquote(raw) : plainValue(raw);
            found = true;
            return false;
        }
        first = false;
        return true;
    });
    return found;
}

std::string QorMIMEParams::mediaType(std::string_view headerValue)
{
    return lowered(pythonStripped(headerValue.substr(0, headerValue.find(';'))));
}

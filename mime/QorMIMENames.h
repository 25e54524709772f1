// File names from Content-Type and Content-Disposition values, decoded as
// mail readers show them: the plain parameter with its RFC 2047 words
// decoded, the RFC 2231 one joined and converted, and the one readers of the
// header grammar give. Reads only the parameter asked for (a value without
// "name" in it costs one scan); names come back in UTF-8, made safe to log.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The names a header value gives for a parameter, each when present.
struct QorGivenNames {
    bool named = false;  // the value holds "name" at all
    std::optional<std::string> plain;     // RFC 2047 words decoded
    std::optional<std::string> extended;  // RFC 2231
    // The one Python's email takes: the plain one first.
    const std::optional<std::string>& chosen() const { return plain ? plain : extended; }
};
QorGivenNames namesIn(const std::string& headerValue, const char* parameter);

// The name a reader of the header grammar gives for a parameter of header
// (kHeaderContentType or kHeaderContentDisposition); none when the value
// names none, or when that reader reads the value as received (its name is
// then among namesIn's already).
std::optional<std::string> nameByGrammar(std::string_view value, int header, const char* parameter);

// Control characters (C0, DEL, and C1 as UTF-8 writes them) become "_":
// callers use the name as C text, in log lines and in file names.
void sanitizeName(std::string& name);

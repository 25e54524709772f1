// Mail text as the daemon spools it: Sendmail hands the milter every line
// ending in CR LF. Shared by the tests and benchmarks that feed the parser.
#pragma once

#include <string>

namespace mimetest {

// text with every LF that follows no CR made CR LF.
inline std::string withCRLF(const std::string& text)
{
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
        out += text[i];
    }
    return out;
}

}  // namespace mimetest

// Texts the update tool reads from outside: the daemon's pid file, version
// texts of patterns, and the engine's fixed-size version field. Whatever is
// accepted must be what the bytes say, within its bounds.
#include <cctype>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "QorDaemonHandOver.h"
#include "QorLF.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);

    // A pid is a number the text starts with, written back the same.
    const pid_t pid = parseDaemonPid(text);
    if (pid != -1) {
        const std::string digits = std::to_string(pid < 0 ? -static_cast<long long>(pid) : pid);
        if (text.find(digits) == std::string::npos) abort();
    }

    // A pattern number survives its own text.
    const unsigned number = patternNumberFromText(text);
    if (number != 0 && patternNumberFromText(patternVersionText(number)) != number) abort();

    // An engine text is taken only up to a terminator inside the field and
    // only when printable, with every "-" made ".".
    std::string shown;
    if (engineVersionText(text.data(), text.size(), shown)) {
        if (shown.size() >= size || text[shown.size()] != '\0') abort();
        for (unsigned char c : shown) {
            if (!std::isgraph(c) || c == '-') abort();
        }
    }
    return 0;
}

// Log-file names as found in the log directory: whatever logFileDate accepts
// must end in digits at the date's places and dots between them, naming a
// day that exists (the date comes back the same from its time).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "QorPurgeTool.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (setenv("TZ", "UTC0", 1) != 0) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string name(reinterpret_cast<const char*>(data), size);
    const std::optional<time_t> date = logFileDate(name);
    if (!date) return 0;
    if (name.size() < 10) abort();
    const std::string tail = name.substr(name.size() - 10);
    for (size_t i : {0, 1, 3, 4, 6, 7, 8, 9}) {
        if (tail[i] < '0' || tail[i] > '9') abort();
    }
    if (tail[2] != '.' || tail[5] != '.') abort();
    const int month = std::atoi(tail.substr(0, 2).c_str());
    const int day = std::atoi(tail.substr(3, 2).c_str());
    const int year = std::atoi(tail.substr(6, 4).c_str());
    struct tm back {};
    if (!gmtime_r(&*date, &back)) abort();
    if (back.tm_mon != month - 1 || back.tm_mday != day || back.tm_year != year - 1900) abort();
    return 0;
}

// Template rendering and queue-file control lines fed with arbitrary
// templates, variable values and header lines: the rendered body stays within
// its limit, and no value can add a control line of its own.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "QorNotification.h"
#include "QorQueueFile.h"

namespace {

std::vector<std::string> pieces(const uint8_t* data, size_t size)
{
    std::vector<std::string> out(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0xff) {
            out.emplace_back();
        } else {
            out.back() += static_cast<char>(data[i]);
        }
    }
    return out;
}

const std::string& queueDir()
{
    static std::string dir = [] {
        char tmpl[] = "/tmp/zepa-fuzz-XXXXXX";
        const char* made = mkdtemp(tmpl);
        if (!made) abort();
        return std::string(made);
    }();
    return dir;
}

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Every control line starts with a known letter, or continues a header line.
void checkControl(const std::string& control)
{
    std::istringstream in(control);
    std::string line;
    bool afterHeader = false;
    bool sawEnd = false;
    while (std::getline(in, line)) {
        if (sawEnd) abort();
        char c = line.empty() ? '\0' : line[0];
        if (c == '.' && line.size() <= 2) {
            sawEnd = true;
        } else if (c == 'S' || c == 'R' || c == 'W') {
            afterHeader = false;
        } else if (c == 'H') {
            afterHeader = true;
        } else if (!((c == ' ' || c == '\t') && afterHeader)) {
            abort();
        }
    }
    if (!sawEnd) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<std::string> parts = pieces(data, size);

    std::string body = parts[0];
    std::map<int, std::string> values;
    for (size_t i = 1; i < parts.size() && i <= kNotificationVariableCount; ++i) {
        values[static_cast<int>(i - 1)] = parts[i];
    }
    if (renderNotificationBody(body, values) == 0 && body.size() > kMaxNotificationBody) abort();

    QorQueueFilePair pair(queueDir(), kVirusQuarantinePrefix, kQueueEolLf);
    if (!pair.isValid()) abort();
    const char letters[] = {kQueueSender, kQueueRecipient, kQueueReason};
    for (size_t i = 0; i < parts.size(); ++i) {
        int n = i % 2 == 0 ? pair.addLine(letters[i % 3], parts[i]) : pair.addHeaderLine(parts[i]);
        if (n < 0) abort();
    }
    if (pair.commit() != 0) abort();
    checkControl(slurp(pair.controlPath()));
    unlink(pair.controlPath().c_str());
    unlink(pair.dataPath().c_str());
    return 0;
}

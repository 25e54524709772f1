// Shared set-up of the MIME benchmarks: a private working directory with the
// configuration that points [admin] tmp_path into it (removed at exit), the
// Python email test messages, and a message of one generated base64
// attachment.
#pragma once

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "QorCodec.h"
#include "QorConfig.h"
#include "QorFile.h"

namespace mimebench {

// A directory with tmp/ for working files and the configuration naming it.
class WorkDir {
public:
    explicit WorkDir(const char* name)
    {
        std::string tmpl = std::string("/tmp/zepa-") + name + "-bench-XXXXXX";
        if (!mkdtemp(&tmpl[0])) abort();
        base = tmpl;
        tmp = base + "/tmp";
        (void)mkdir(tmp.c_str(), 0700);
        const std::string ini = base + "/zepa.ini";
        std::ofstream(ini) << "[admin]\ntmp_path=" << tmp << "\n[logs]\nlog_path=" << base << "\n";
        if (QorConfig::setFileName(ini.c_str()) != 0 || QorConfig::reload() != 0) abort();
    }
    ~WorkDir() { (void)removeDirRecursive(base.c_str(), 1); }
    WorkDir(const WorkDir&) = delete;
    WorkDir& operator=(const WorkDir&) = delete;

    std::string base;
    std::string tmp;
};

// Python's 47 test messages in name order; empty without libpython3.11-testsuite.
inline std::vector<std::string> pythonCorpus()
{
    const char dir[] = "/usr/lib/python3.11/test/test_email/data";
    std::vector<std::string> names;
    if (DIR* d = opendir(dir)) {
        while (dirent* e = readdir(d))
            if (std::strncmp(e->d_name, "msg_", 4) == 0) names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    std::vector<std::string> messages;
    for (const auto& n : names) {
        std::ifstream in(std::string(dir) + "/" + n, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        messages.push_back(s.str());
    }
    return messages;
}

// A message with one base64 attachment of size random bytes (seeded: every
// run measures the same bytes).
inline std::string attachmentMessage(size_t size)
{
    std::mt19937 random(12345);
    std::string raw(size, '\0');
    for (char& c : raw) c = static_cast<char>(random() & 0xFF);
    QorMemFile encoded("", O_WRONLY, 0600, 1 << 20, nullptr);
    QorBase64Enc encoder(&encoded);
    if (encoder.start() < 0 || encoder.finish(raw.data(), static_cast<unsigned>(raw.size())) < 0) abort();
    std::string text =
        "From: a@example.org\r\nTo: b@example.org\r\nSubject: report\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"----_NextPart_1_2.3\"\r\n\r\n"
        "------_NextPart_1_2.3\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n"
        "See the attachment.\r\n\r\n"
        "------_NextPart_1_2.3\r\nContent-Type: application/octet-stream; name=\"data.bin\"\r\n"
        "Content-Transfer-Encoding: base64\r\n"
        "Content-Disposition: attachment; filename=\"data.bin\"\r\n\r\n";
    text.append(reinterpret_cast<const char*>(encoded.getBuffer()), static_cast<size_t>(encoded.size()));
    text += "\r\n------_NextPart_1_2.3--\r\n";
    return text;
}

}  // namespace mimebench

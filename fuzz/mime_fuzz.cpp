// libFuzzer target for the MIME engine: any bytes as a spooled message are
// parsed, walked the way the scanning pipeline walks them, written back and
// parsed again. Section files must all be gone once a message is destroyed,
// and writing one tree twice must give the same bytes.
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "QorConfig.h"
#include "QorFile.h"
#include "QorMIMEParser.h"
#include "QorTempFile.h"

namespace {

std::string baseDir;
std::string tmpDir;

void removeBaseDir()
{
    (void)removeDirRecursive(baseDir.c_str(), 1);
}

size_t entriesIn(const std::string& dir)
{
    size_t n = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

void walk(QorMIME& m)
{
    for (QorMIME::iterator it = m.begin(); it != m.end(); ++it) {
        std::string value;
        (void)it->getFileName(value);
        (void)it->getHeader(kHeaderMessageId, value, 0);
        (void)it->getHeader(kHeaderSubject, value, 0);
        if (it->getNestedMessage()) walk(*it->getNestedMessage());
    }
}

std::string writeOut(QorMIME& m)
{
    QorMemFile out("", O_WRONLY, 0600, 4096, nullptr);
    int r = m.write(&out);
    if (r < 0) return std::string();
    if (r != out.size()) abort();
    return std::string(reinterpret_cast<char*>(out.getBuffer()), static_cast<size_t>(out.size()));
}

void roundTrip(const unsigned char* data, size_t size, int again)
{
    static unsigned char none = 0;
    QorMemFile source("", O_RDONLY, 0600, static_cast<int>(size),
                      size ? const_cast<unsigned char*>(data) : &none);
    QorMIME m(&source, 0);
    if (!m.isValid()) return;
    walk(m);
    std::string first = writeOut(m);
    if (writeOut(m) != first) abort();
    if (again && !first.empty())
        roundTrip(reinterpret_cast<const unsigned char*>(first.data()), first.size(), 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char base[] = "/tmp/zepa-mime-fuzz-XXXXXX";
    if (!mkdtemp(base)) abort();
    baseDir = base;
    (void)atexit(removeBaseDir);
    tmpDir = baseDir + "/tmp";
    if (mkdir(tmpDir.c_str(), 0700) != 0) abort();
    std::string ini = std::string(base) + "/zepa.ini";
    FILE* f = fopen(ini.c_str(), "w");
    if (!f) abort();
    fprintf(f, "[admin]\ntmp_path=%s\n[logs]\nlog_path=%s\n[message]\nmalformed_file_name_check=1\n",
            tmpDir.c_str(), base);
    fclose(f);
    if (QorConfig::setFileName(ini.c_str()) != 0 || QorConfig::reload() != 0) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 20)) return 0;
    // The input's length picks the memory threshold and the layer limit, so
    // spills to disk and the deepest nesting are explored without spending
    // input bytes on settings.
    static const int kThresholds[] = {64 * 1024, 0, 1, 4096};
    memFileThreshold = kThresholds[size % 4];
    maxLayerLimit = (size / 4) % 2 ? kMaxLayerLimit : 20;
    roundTrip(data, size, 1);
    if (entriesIn(tmpDir) != 0) abort();  // a section file outlived its tree
    return 0;
}

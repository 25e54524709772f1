// libFuzzer target over tnefDecodeFile: every input must end with 0 or -1,
// write no more bytes than it holds, and leave no file behind on failure.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "FuzzEnv.h"
#include "tnef.h"

namespace {

int countFile(const char*, TnefExtractContext*, void* userData)
{
    ++*static_cast<unsigned*>(userData);
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzenv::setUp("tnef", "");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input = fuzzenv::baseDir() + "/in.tnef";
    fuzzenv::writeText(input, std::string(reinterpret_cast<const char*>(data), size));

    unsigned calls = 0;
    TnefExtractContext context;
    context.onFile = countFile;
    context.userData = &calls;
    int rc = tnefDecodeFile(input.c_str(), &context);
    if (rc != 0 && rc != -1) abort();

    std::vector<std::string> files = fuzzenv::filesIn(fuzzenv::tmpDir());
    if (rc == -1 && !files.empty()) abort();
    if (rc == 0 && files.size() != calls) abort();
    uint64_t total = 0;
    for (const auto& path : files) {
        struct stat st;
        if (stat(path.c_str(), &st) != 0) abort();
        total += static_cast<uint64_t>(st.st_size);
        (void)unlink(path.c_str());
    }
    if (total > size) abort();
    return 0;
}

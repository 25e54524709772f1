// Pattern files as an update might deliver them: whatever loads must hold
// only what the format allows, and must scan.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzEnv.h"
#include "ZelqaTestUtil.h"
#include "zelqa.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzenv::makeBaseDir("zelqa-pattern");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string& dir = fuzzenv::baseDir();
    if (!zelqatest::writeBytes(dir + "/vkvptn.1", std::string(reinterpret_cast<const char*>(data), size))) abort();
    int h = 0;
    if (ZelInit(0, "fuzz", 0, &h) != kZelOk || ZelSetPatternPath(h, dir.c_str()) != kZelOk) abort();
    int id = 0;
    int rc = ZelReadVirusPattern(h, 0, "vkvptn.", &id);
    if (rc != kZelOk && rc != kZelErrBadPattern) abort();
    if (rc == kZelOk) {
        ZelPatternInfo info;
        if (ZelGetVirusPatternInfoEx(id, &info) != kZelOk) abort();
        const std::string sample(reinterpret_cast<const char*>(data), size);
        int res = 0;
        if (ZelOpenResource(sample.data(), kZelResourceMemory, 0, 0, static_cast<int64_t>(sample.size()), &res) != 0) {
            abort();
        }
        ZelResource record{"", "", res, kZelResourceMemory};
        if (ZelScanResource(h, &record, nullptr) != kZelOk) abort();
        (void)ZelCloseResource(res);
    }
    if (ZelQuit(h) != kZelOk) abort();
    return 0;
}

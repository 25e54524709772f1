// Pattern files as an update might deliver them: whatever loads must hold
// only what the format allows, and must scan.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ZelqaTestUtil.h"
#include "zelqa.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string dir = [] {
        char tmpl[] = "/tmp/zelqa-pattern-fuzz-XXXXXX";
        if (!mkdtemp(tmpl)) abort();
        return std::string(tmpl);
    }();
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

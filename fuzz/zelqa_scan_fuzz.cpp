// Hostile attachments for the stand-in scan engine: any bytes, scanned from
// memory or as a writable disk file whose callback asks for clean and
// delete, and typed. The callback checks every block it is handed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FuzzEnv.h"
#include "ZelqaTestUtil.h"
#include "zelqa.h"

namespace {

int check(int, PFCB* b, int phase, int* action)
{
    if (b->layer < 0 || b->layer >= kZelMaxLayers || !b->fileName) abort();
    for (int l = 0; l <= b->layer; ++l) {
        if (!b->layerNames[l]) abort();
    }
    if (b->layer + 1 < kZelMaxLayers && b->layerNames[b->layer + 1]) abort();
    if (std::strcmp(b->fileName, b->layerNames[b->layer]) != 0) abort();
    if (phase == kZelPhaseBefore && b->status > 0) {
        if (!b->virusInfo || std::strlen(b->virusInfo->name) >= kZelVirusNameSize) abort();
        *action = b->layer == 0 ? kZelActionClean : kZelActionDelete;
    }
    return 0;
}

struct Engine {
    std::string dir;
    int handle = 0;
    Engine()
    {
        fuzzenv::makeBaseDir("zelqa-scan");
        dir = fuzzenv::baseDir();
        // Tight limits keep each input quick.
        if (!zelqatest::writeStandardPatterns(dir) || ZelInit(0, "fuzz", 0, &handle) != kZelOk ||
            ZelSetPatternPath(handle, dir.c_str()) != kZelOk ||
            ZelReadVirusPattern(handle, 0, "vkvptn.", nullptr) != kZelOk ||
            ZelReadVirusPattern(handle, 0, "vkaptn.", nullptr) != kZelOk || ZelSetTempPath(handle, dir.c_str()) != 0 ||
            ZelSetDecompressLayer(handle, 6) != kZelOk || ZelSetExtractFileCountLimit(handle, 200, nullptr) != 0 ||
            ZelSetExtractFileSizeLimit(handle, 4 << 20) != kZelOk ||
            ZelSetExtractFileRatioLimit(handle, 200, nullptr) != kZelOk ||
            ZelSetProcessFileCallBackFunc(handle, check) != kZelOk) {
            abort();
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Engine engine;
    if (size == 0) return 0;
    const bool onDisk = data[0] & 1;
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string path = engine.dir + "/input";
    int res = 0;
    int rc;
    if (onDisk) {
        if (!zelqatest::writeBytes(path, bytes)) abort();
        rc = ZelOpenResource(path.c_str(), kZelResourceDisk, kZelOpenWritable, 0, 0, &res);
    } else {
        rc = ZelOpenResource(bytes.data(), kZelResourceMemory, 0, 0, static_cast<int64_t>(bytes.size()), &res);
    }
    if (rc != kZelOk) abort();
    ZelResource record{"input", "input", res, static_cast<int16_t>(onDisk ? kZelResourceDisk : kZelResourceMemory)};
    rc = ZelScanResource(engine.handle, &record, nullptr);
    if (rc != kZelOk && rc != kZelErrFail) abort();
    if (ZelCloseResource(res) != kZelOk) abort();
    ZelDataType type;
    rc = ZelResourceDataType(engine.handle, bytes.data(), kZelResourceMemory, 0, static_cast<int64_t>(bytes.size()),
                             &type);
    if (rc == 0 || rc < kZelErrNoDataType || (rc > 0 && type.dataType != rc)) abort();
    return 0;
}

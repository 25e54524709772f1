// Hostile attachments for the stand-in scan engine: any bytes, scanned from
// memory or as a writable disk file, then typed. Five leading bytes set what
// a caller sets: byte 0 disk or memory (bit 0), the action asked for a virus
// (bits 1-2), a post-extract callback (bit 3) and the callback call that stops
// the scan (bits 4-7, 0 never); bytes 1 to 4 the layer, member-count, size
// (times 64 bytes) and ratio limits, so every limit is met within a small
// archive. The callbacks check every block they are handed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FuzzEnv.h"
#include "ZelqaTestUtil.h"
#include "zelqa.h"

namespace {

constexpr size_t kKnobs = 5;

struct Run {
    int actionMode = 0;
    unsigned stopAt = 0;  // the call that returns nonzero; 0 never
    unsigned calls = 0;
    bool stopped = false;
};

int actionFor(const Run& run, int layer)
{
    switch (run.actionMode) {
    case 0: return layer == 0 ? kZelActionClean : kZelActionDelete;
    case 1: return kZelActionLeave;
    case 2: return kZelActionClean;
    default: return kZelActionDelete;
    }
}

void checkBlock(const PFCB* b)
{
    if (b->layer < 0 || b->layer >= kZelMaxLayers || !b->fileName) abort();
    for (int l = 0; l <= b->layer; ++l) {
        if (!b->layerNames[l]) abort();
    }
    if (b->layer + 1 < kZelMaxLayers && b->layerNames[b->layer + 1]) abort();
    if (std::strcmp(b->fileName, b->layerNames[b->layer]) != 0) abort();
}

// Nonzero once the chosen call is reached.
int stopHere(Run& run)
{
    if (run.stopAt == 0 || ++run.calls < run.stopAt) return 0;
    run.stopped = true;
    return 1;
}

int check(int, PFCB* b, int phase, int* action)
{
    checkBlock(b);
    Run& run = *static_cast<Run*>(b->userData);
    if (run.stopped || (phase != kZelPhaseBefore && phase != kZelPhaseAfter)) abort();
    if (phase == kZelPhaseBefore && b->status > 0) {
        // The standard patterns hold no heuristic signature.
        if (!b->virusInfo || std::strlen(b->virusInfo->name) >= kZelVirusNameSize) abort();
        *action = actionFor(run, b->layer);
    }
    return stopHere(run);
}

int afterArchive(int, PFCB* b)
{
    checkBlock(b);
    Run& run = *static_cast<Run*>(b->userData);
    if (run.stopped || b->status != kZelStatusClean) abort();
    return stopHere(run);
}

struct Engine {
    std::string dir;
    int handle = 0;
    Engine()
    {
        fuzzenv::makeBaseDir("zelqa-scan");
        dir = fuzzenv::baseDir();
        if (!zelqatest::writeStandardPatterns(dir) || ZelInit(0, "fuzz", 0, &handle) != kZelOk ||
            ZelSetPatternPath(handle, dir.c_str()) != kZelOk ||
            ZelReadVirusPattern(handle, 0, "vkvptn.", nullptr) != kZelOk ||
            ZelReadVirusPattern(handle, 0, "vkaptn.", nullptr) != kZelOk || ZelSetTempPath(handle, dir.c_str()) != 0 ||
            ZelSetProcessFileCallBackFunc(handle, check) != kZelOk) {
            abort();
        }
    }
};

// The limits of this input; a layer limit above the engine's maximum is
// taken clamped.
void setLimits(int handle, const uint8_t* knobs)
{
    const int layers = knobs[1] % (kZelMaxLayers + 2);
    const int rc = ZelSetDecompressLayer(handle, layers);
    if (rc != (layers >= kZelMaxLayers ? kZelValueClamped : kZelOk)) abort();
    if (ZelSetExtractFileCountLimit(handle, knobs[2], nullptr) != kZelOk ||
        ZelSetExtractFileSizeLimit(handle, knobs[3] * 64) != kZelOk ||
        ZelSetExtractFileRatioLimit(handle, knobs[4], nullptr) != kZelOk ||
        ZelSetPostExtractArchFunc(handle, (knobs[0] & 8) ? afterArchive : nullptr) != kZelOk) {
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Engine engine;
    if (size < kKnobs) return 0;
    setLimits(engine.handle, data);
    const bool onDisk = data[0] & 1;
    Run run;
    run.actionMode = data[0] >> 1 & 3;
    run.stopAt = data[0] >> 4;
    const std::string bytes(reinterpret_cast<const char*>(data) + kKnobs, size - kKnobs);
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
    rc = ZelScanResource(engine.handle, &record, &run);
    // A stopped scan says so, and only a stopped one.
    if (rc != (run.stopped ? kZelErrAborted : kZelOk) && !(rc == kZelErrFail && !run.stopped)) abort();
    if (ZelCloseResource(res) != kZelOk) abort();
    // A clean or delete rewrites the archive in place: no copy is left beside it.
    for (const std::string& left : fuzzenv::filesIn(engine.dir)) {
        const std::string name = left.substr(engine.dir.size() + 1);
        if (name != "input" && name != zelqatest::kVirusPatternFile && name != zelqatest::kMalwarePatternFile) abort();
    }
    ZelDataType type;
    rc = ZelResourceDataType(engine.handle, bytes.data(), kZelResourceMemory, 0, static_cast<int64_t>(bytes.size()),
                             &type);
    if (rc == 0 || rc < kZelErrNoDataType || (rc > 0 && type.dataType != rc)) abort();
    return 0;
}

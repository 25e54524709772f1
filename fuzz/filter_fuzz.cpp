// libFuzzer target over the two attachment filters on hostile attachments,
// borrowed from their pools as a message thread borrows them (the engine is
// set up once per process). Byte 0 chooses memory or disk (bit 0), the
// rescans (bits 1-2), every log line (bit 3) and the first and second
// actions (bits 4-5, 6-7); bytes
// 1 to 3 the archive limits the engine applies: layers (low nibble) and
// members (high nibble, 15 for none) of byte 1, the size in units of 64
// bytes (byte 2) and the ratio (bits 0-6 of byte 3), 0 leaving the
// configured one; bit 7 of byte 3 takes the quarantine directory away. The
// rest is the
// attachment. Every outcome must be a node state, the counts must agree with
// it, the file must come back rewound and whole, and no working file or
// quarantine copy may be left behind.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "FuzzEnv.h"
#include "QorTempFile.h"
#include "QorTypeFilter.h"
#include "QorVirusFilter.h"
#include "ZelqaTestUtil.h"

namespace {

constexpr size_t kKnobs = 4;
// The configured limits, as the set-up gave them to the engine.
constexpr int kLayers = 6, kMembers = 200, kBytes = 4 << 20, kRatio = 200;

std::string quarantineDir()
{
    return fuzzenv::baseDir() + "/quarantine";
}

std::string settings(unsigned char choice)
{
    const std::string first = std::to_string(choice >> 4 & 3);
    return "[ZELQA]\npattern_path=" + fuzzenv::baseDir() +
           "\ndecompress_layer=1\ndecompress_layer_limit=" + std::to_string(kLayers) +
           "\ndecompress_number=1\ndecompress_number_limit=" + std::to_string(kMembers) +
           "\ndecompress_size=1\ndecompress_size_limit=" + std::to_string(kBytes) +
           "\ndecompress_ratio=1\ndecompress_ratio_limit=" + std::to_string(kRatio) +
           "\n[virus_filter]\nstack_size=1\ngrey_area_scan=1\ngeneral_first_action=" + first +
           "\ngeneral_second_action=" + std::to_string(choice >> 6) +
           "\nother_threat_first_action=3\nmultiple_scan_times=" + std::to_string(choice >> 1 & 3) +
           "\npassword_protected_file_action=1\nccv_file_action=2\n"
           "[type_filter]\nstack_size=1\nblock_type=3d\ngeneral_first_action=" + first +
           "\n[attachment]\nquarantine_path=" + quarantineDir() + "\n";
}

// The actions are read from the configuration on every use: it is written
// again only when they change.
void configure(unsigned char choice)
{
    static int current = -1;
    const int actions = choice & 0xF6;
    if (actions == current) return;
    current = actions;
    fuzzenv::configure(settings(choice));
}

void setLimits(int handle, const uint8_t* knobs)
{
    const int layers = knobs[1] & 15, members = knobs[1] >> 4;
    if (ZelSetDecompressLayer(handle, layers ? layers : kLayers) != kZelOk ||
        ZelSetExtractFileCountLimit(handle, members == 15 ? 0 : members ? members : kMembers, nullptr) != kZelOk ||
        ZelSetExtractFileSizeLimit(handle, knobs[2] ? knobs[2] * 64 : kBytes) != kZelOk ||
        ZelSetExtractFileRatioLimit(handle, knobs[3] & 127 ? knobs[3] & 127 : kRatio, nullptr) != kZelOk) {
        abort();
    }
}

bool isState(int s)
{
    return s >= kStateRemove && s <= kStateError;
}

std::string whole(QorFile& f)
{
    std::string all;
    unsigned char buf[4096];
    int n;
    while ((n = f.read(buf, sizeof buf)) > 0) all.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
    return all;
}

// Masters of other settings, made and dropped once, before the pools: the
// set-up's branches and its refusals. Each must be valid exactly as wanted.
void trySetUps()
{
    const std::string onlyVirus = fuzzenv::baseDir() + "/only-virus";
    if (mkdir(onlyVirus.c_str(), 0700) != 0 ||
        !zelqatest::writePattern(onlyVirus, zelqatest::kVirusPatternFile, 1, {zelqatest::kAlpha})) {
        abort();
    }
    const std::string usual = settings(0);
    struct Variant {
        std::string from, to;
        bool valid;
    };
    const Variant variants[] = {
        {"pattern_path=" + fuzzenv::baseDir(), "pattern_path=" + fuzzenv::baseDir() + "/none", false},
        {"pattern_path=" + fuzzenv::baseDir(), "pattern_path=" + onlyVirus, false},  // no malware pattern
        {"grey_area_scan=1", "grey_area_scan=0\nscan_level=2\nscan_extension=exe com zip", true},
        {"decompress_layer_limit=6", "decompress_layer_limit=-1", false},
        {"decompress_number_limit=200", "decompress_number_limit=-1", false},
        {"decompress_size_limit=4194304", "decompress_size_limit=-1", false},
        {"decompress_ratio_limit=200", "decompress_ratio_limit=-1", false},
    };
    for (const Variant& v : variants) {
        std::string ini = usual;
        const size_t at = ini.find(v.from);
        if (at == std::string::npos) abort();
        fuzzenv::configure(ini.replace(at, v.from.size(), v.to));
        QorVirusFilter master(0);
        if (master.isValid() != v.valid) abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzenv::setUp("filter", "");
    // The standard set plus a heuristic signature: detections without a name.
    const zelqatest::Sig heuristic{"ZEPA.Test.Heuristic", false, false, "ZEPA-TEST-MARKER-HEURISTIC-3E07", true};
    if (!zelqatest::writeStandardPatterns(fuzzenv::baseDir()) ||
        !zelqatest::writePattern(fuzzenv::baseDir(), zelqatest::kVirusPatternFile, zelqatest::kVirusPatternNumber,
                                 {zelqatest::kAlpha, zelqatest::kBravo, heuristic}) ||
        mkdir(quarantineDir().c_str(), 0700) != 0) {
        abort();
    }
    QorLog::setLevel(4);
    trySetUps();
    configure(0);
    {
        // The pools, with their banners.
        QorFilterLoan<QorTypeFilter> type;
        QorFilterLoan<QorVirusFilter> virus;
        if (!type || !virus) abort();
    }
    QorLog::setLevel(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < kKnobs) return 0;
    const unsigned char choice = data[0];
    const bool onDisk = choice & 1;
    const std::string bytes(reinterpret_cast<const char*>(data) + kKnobs, size - kKnobs);
    configure(choice);
    QorLog::setLevel(choice & 8 ? 4 : 0);
    const bool noQuarantine = data[3] & 128;
    if (noQuarantine) (void)rmdir(quarantineDir().c_str());
    {
        QorFilterLoan<QorTypeFilter> type;
        QorFilterLoan<QorVirusFilter> virus;
        if (!type || !virus) abort();
        // A child shares its master's settings: these limits hold for the scan.
        setLimits(virus->engineHandle, data);
        QorTempFile file(fuzzenv::tmpDir().c_str(), "ZEPA-DECODED-BODY", "-input.bin", 0, onDisk ? 0 : 1 << 24, 4096);
        if (!file.isValid() || file.write(bytes) != static_cast<int>(bytes.size())) abort();
        if ((onDisk && file.toDisk() != 0) || file.reopen(O_RDONLY, 4096) != 0) abort();

        const int typeState = type->filter(&file);
        if (!isState(typeState) || typeState == kStateCleaned) abort();
        if ((type->matchedCategory == -1) != (typeState == kStateUntouched)) abort();
        if (whole(file) != bytes || file.reopen(O_RDONLY, 4096) != 0) abort();

        const int state = virus->filter(&file);
        const QorVirusResult& r = *virus->getResult();
        if (!isState(state) || r.cleanedCount > r.detectedCount) abort();
        if (!virus->quarantinedPath().empty() && noQuarantine) abort();
        // Every detection recorded (up to the cap), none twice over the rescans.
        if (r.records.size() != std::min(static_cast<size_t>(r.detectedCount), QorVirusFilter::kMaxRecords)) abort();
        if (state == kStateCleaned && (r.detectedCount == 0 || r.detectedCount != r.cleanedCount)) abort();
        if (state == kStateUntouched && r.detectedCount != 0) abort();
        const std::string after = whole(file);
        // Only the engine changes the file, and only when it cleaned or deleted something.
        if (state != kStateError && r.cleanedCount == 0 && after != bytes) abort();
    }
    if (fuzzenv::entriesIn(fuzzenv::tmpDir()) != 0) abort();
    for (const std::string& copy : fuzzenv::filesIn(quarantineDir())) (void)unlink(copy.c_str());
    if (noQuarantine && mkdir(quarantineDir().c_str(), 0700) != 0) abort();
    return 0;
}

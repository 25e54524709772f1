// libFuzzer target over the two attachment filters on hostile attachments:
// the first byte chooses memory or disk and the actions, the rest is the
// attachment. Every outcome must be a node state, the counts must agree
// with it and with the records, the file must come back rewound and whole, and no working file
// or quarantine copy may be left behind.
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

std::string quarantineDir()
{
    return fuzzenv::baseDir() + "/quarantine";
}

void configure(unsigned char choice)
{
    const std::string first = std::to_string(choice >> 4 & 3);
    fuzzenv::configure("keep_tmp_file=0\n[ZELQA]\npattern_path=" + fuzzenv::baseDir() +
                       "\ndecompress_layer=1\ndecompress_layer_limit=6\ndecompress_number=1\n"
                       "decompress_number_limit=200\ndecompress_size=1\ndecompress_size_limit=4m\n"
                       "decompress_ratio=1\ndecompress_ratio_limit=200\n"
                       "[virus_filter]\ngrey_area_scan=1\ngeneral_first_action=" + first +
                       "\ngeneral_second_action=" + std::to_string(choice >> 6) +
                       "\nother_threat_first_action=3\nmultiple_scan_times=" + std::to_string(choice >> 1 & 3) +
                       "\npassword_protected_file_action=1\nccv_file_action=2\n"
                       "[type_filter]\nblock_type=3d\ngeneral_first_action=" + first +
                       "\n[attachment]\nquarantine_path=" + quarantineDir() + "\n");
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
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const unsigned char choice = data[0];
    const bool onDisk = choice & 1;
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    configure(choice);
    {
        // Masters of their own: the pools would keep the first configuration.
        QorTypeFilter type(0);
        QorVirusFilter virus(0);
        if (!type.isValid() || !virus.isValid()) abort();
        QorTempFile file(fuzzenv::tmpDir().c_str(), "ZEPA-DECODED-BODY", "-input.bin", 0, onDisk ? 0 : 1 << 24, 4096);
        if (!file.isValid() || file.write(bytes) != static_cast<int>(bytes.size())) abort();
        if ((onDisk && file.toDisk() != 0) || file.reopen(O_RDONLY, 4096) != 0) abort();

        const int typeState = type.filter(&file);
        if (!isState(typeState) || typeState == kStateCleaned) abort();
        if ((type.matchedCategory == -1) != (typeState == kStateUntouched)) abort();
        if (whole(file) != bytes || file.reopen(O_RDONLY, 4096) != 0) abort();

        const int state = virus.filter(&file);
        const QorVirusResult& r = *virus.getResult();
        if (!isState(state) || r.cleanedCount > r.detectedCount) abort();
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
    return 0;
}

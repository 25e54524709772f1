// The stand-in scan engine: a 100 MiB file searched for the standard
// signatures (MB/s), and a ZIP of 1,000 members walked member by member
// (members/s), each from disk and from memory.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>

#include "ZelqaTestUtil.h"
#include "zelqa.h"

namespace {

// Measures scanning through the engine's resource interface, on inputs that each hold one
// signature at the very end. Setup makes the inputs and a ready engine handle once; scanLoop then
// opens, scans and closes a resource in every iteration. Hits come back through countVirus, which
// the engine calls during the scan and which raises the counter scanLoop checks. A set-up failure
// is kept as text and reported by the benchmark that runs into it.
constexpr int64_t kFileBytes = 100LL << 20;
constexpr int kMembers = 1000;

int countVirus(int, PFCB* pfcb, int phase, int*)
{
    // Counting in one phase only keeps a file that is reported in several phases from counting
    // twice.
    if (phase == kZelPhaseBefore && pfcb->status > 0) ++*static_cast<int*>(pfcb->userData);
    return 0;
}

// Pattern directory, engine handle and the two inputs, made once.
struct Setup {
    std::string dir;
    // Zero means no engine was started, and the destructor then skips ZelQuit.
    int handle = 0;
    std::string file;
    std::string zip;
    std::string error;

    Setup()
    {
        char tmpl[] = "/tmp/zepa-bench-XXXXXX";
        if (!mkdtemp(tmpl)) {
            error = "mkdtemp";
            return;
        }
        dir = tmpl;
        // The fixed seed starts the generator in the same state on every run, so results can be
        // compared.
        std::mt19937 rng(20240611);
        // The signature sits at the end, so every byte is searched.
        file = zelqatest::mailText(kFileBytes - zelqatest::kAlpha.bytes.size(), rng) + zelqatest::kAlpha.bytes;
        std::vector<zelqatest::Member> members;
        for (int i = 0; i < kMembers; ++i) {
            std::string content = zelqatest::mailText(2048, rng);
            // Only the last member, part-999.txt, carries a signature, so the hit comes after the
            // other 999 have been walked.
            if (i == kMembers - 1) content += zelqatest::kBravo.bytes;
            members.push_back({"part-" + std::to_string(i) + ".txt", content});
        }
        zip = zelqatest::makeZip(members);
        // The chain stops at the first failure and its order matters: files are written before the
        // engine reads them, ZelInit supplies the handle for the later calls, and the pattern path
        // is set before the patterns are read.
        if (!zelqatest::writeStandardPatterns(dir) || zip.empty() ||
            !zelqatest::writeBytes(dir + "/big.txt", file) || !zelqatest::writeBytes(dir + "/many.zip", zip) ||
            ZelInit(0, "bench", 0, &handle) != kZelOk || ZelSetPatternPath(handle, dir.c_str()) != kZelOk ||
            ZelReadVirusPattern(handle, 0, "vkvptn.", nullptr) != kZelOk ||
            ZelReadVirusPattern(handle, 0, "vkaptn.", nullptr) != kZelOk ||
            ZelSetTempPath(handle, dir.c_str()) != kZelOk ||
            ZelSetProcessFileCallBackFunc(handle, countVirus) != kZelOk) {
            error = "set-up";
        }
    }
    ~Setup()
    {
        // The engine goes first, since its pattern and temporary paths both point into dir.
        if (handle) (void)ZelQuit(handle);
        if (!dir.empty()) (void)!std::system(("rm -rf '" + dir + "'").c_str());
    }
};

Setup& setup()
{
    static Setup s;
    return s;
}

// range(0): 1 = memory block, 0 = disk file. One virus expected.
void scanLoop(benchmark::State& state, const std::string& bytes, const std::string& name)
{
    Setup& s = setup();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    const bool memory = state.range(0) == 1;
    const std::string path = s.dir + "/" + name;
    for (auto _ : state) {
        int res = 0;
        int rc = memory ? ZelOpenResource(bytes.data(), kZelResourceMemory, 0, 0,
                                          static_cast<int64_t>(bytes.size()), &res)
                        : ZelOpenResource(path.c_str(), kZelResourceDisk, 0, 0,
                                          static_cast<int64_t>(bytes.size()), &res);
        ZelResource record{name.c_str(), name.c_str(), res,
                           static_cast<int16_t>(memory ? kZelResourceMemory : kZelResourceDisk)};
        // Starts afresh for each scan, so 0 means a missed signature and 2 a double count; either
        // is an error.
        int found = 0;
        if (rc != kZelOk || ZelScanResource(s.handle, &record, &found) != kZelOk || found != 1) {
            state.SkipWithError("scan");
        }
        (void)ZelCloseResource(res);
    }
}

void BM_ScanFile100MiB(benchmark::State& state)
{
    scanLoop(state, setup().file, "big.txt");
    // The counter takes the amount for one iteration; the library multiplies by the iterations and
    // divides by the time. MB is decimal here: 100 MiB is 104.8576.
    state.counters["MB"] =
        benchmark::Counter(static_cast<double>(kFileBytes) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ScanZip1000Members(benchmark::State& state)
{
    scanLoop(state, setup().zip, "many.zip");
    state.counters["members"] = benchmark::Counter(kMembers, benchmark::Counter::kIsIterationInvariantRate);
    // Counts the unpacked text, 2.048 MB per pass, not the size of the ZIP.
    state.counters["MB"] = benchmark::Counter(kMembers * 2048.0 / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

BENCHMARK(BM_ScanFile100MiB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanZip1000Members)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();

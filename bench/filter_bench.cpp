// Type filter + virus filter on one attachment, as the node processor runs
// them (borrow, rewind, filter, give back), beside the stand-in engine's own
// work on the same bytes (data-type query and scan): 1 MiB and 10 MiB of
// clean mail text and a ZIP of 100 members, held in memory and on disk.
// ZIP figures count the archive's own (compressed) bytes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "BenchEnv.h"
#include "QorTempFile.h"
#include "QorTypeFilter.h"
#include "QorVirusFilter.h"
#include "ZelqaTestUtil.h"
#include "zelqa.h"

namespace {

int ignoreCallback(int, PFCB*, int, int*)
{
    return 0;
}

struct Input {
    const char* label;
    std::string bytes;
    std::unique_ptr<QorTempFile> memory;
    std::unique_ptr<QorTempFile> disk;
};

// The configuration, pattern files, a bare engine handle and the inputs, made once.
struct Setup {
    benchenv::ConfiguredDir dirGuard{"filter", [](const std::string& d) {
                                         return "[admin]\ntmp_path=" + d + "\n[logs]\nlog_path=" + d +
                                                "\n[ZELQA]\npattern_path=" + d +
                                                "\n[virus_filter]\ngrey_area_scan=1\ngeneral_first_action=3\n"
                                                "general_second_action=1\nstack_size=1\n"
                                                "[type_filter]\nblock_type=3d\ngeneral_first_action=1\nstack_size=1\n";
                                     }};
    std::string dir = dirGuard.path;
    int engine = 0;
    std::vector<Input> inputs;
    std::string error = dirGuard.error;

    Setup()
    {
        if (!error.empty()) return;
        std::mt19937 rng(20240611);
        std::vector<zelqatest::Member> members;
        for (int i = 0; i < 100; ++i) {
            members.push_back({"part-" + std::to_string(i) + ".txt", zelqatest::mailText(20 << 10, rng)});
        }
        inputs.push_back({"1 MiB", zelqatest::mailText(1 << 20, rng), nullptr, nullptr});
        inputs.push_back({"10 MiB", zelqatest::mailText(10 << 20, rng), nullptr, nullptr});
        inputs.push_back({"ZIP of 100", zelqatest::makeZip(members), nullptr, nullptr});
        for (Input& in : inputs) {
            in.memory = makeFile(in.bytes, false);
            in.disk = makeFile(in.bytes, true);
            if (!in.memory || !in.disk) error = "working files";
        }
        if (ZelInit(0, "bench", 0, &engine) != kZelOk || ZelSetPatternPath(engine, dir.c_str()) != kZelOk ||
            ZelReadVirusPattern(engine, 0, "vkvptn.", nullptr) != kZelOk ||
            ZelReadVirusPattern(engine, 0, "vkaptn.", nullptr) != kZelOk ||
            ZelSetTempPath(engine, dir.c_str()) != kZelOk ||
            ZelSetProcessFileCallBackFunc(engine, ignoreCallback) != kZelOk) {
            error = "engine";
        }
    }
    ~Setup()
    {
        inputs.clear();
        if (engine) (void)ZelQuit(engine);
    }

    std::unique_ptr<QorTempFile> makeFile(const std::string& bytes, bool onDisk) const
    {
        auto f = std::make_unique<QorTempFile>(dir.c_str(), "ZEPA-DECODED-BODY", "-attachment.bin", 0,
                                               onDisk ? 0 : 64 << 20, 4096);
        if (!f->isValid() || f->write(bytes) != static_cast<int>(bytes.size())) return nullptr;
        if ((onDisk && f->toDisk() != 0) || f->reopen(O_RDONLY, 4096) != 0) return nullptr;
        return f;
    }
};

Setup& setup()
{
    static Setup s;
    return s;
}

// The engine alone: the data-type query and the scan, on a bare handle.
bool engineWork(QorTempFile* file, bool memory, int64_t size)
{
    const void* source = memory ? static_cast<const void*>(file->getBuffer()) : file->getPathCStr();
    const int type = memory ? kZelResourceMemory : kZelResourceDisk;
    ZelDataType record{};
    benchmark::DoNotOptimize(ZelResourceDataType(setup().engine, source, type, 0, size, &record));
    ZelResource res{memory ? "" : file->getPathCStr(), nullptr, 0, static_cast<int16_t>(type)};
    if (ZelOpenResource(source, type, memory ? kZelOpenReadOnly : kZelOpenWritable, 0, size, &res.resource) !=
        kZelOk) {
        return false;
    }
    const bool scanned = ZelScanResource(setup().engine, &res, nullptr) == kZelOk;
    (void)ZelCloseResource(res.resource);
    return scanned;
}

// Both filters as the node processor runs them on one leaf.
bool filterWork(QorTempFile* file)
{
    QorFilterLoan<QorTypeFilter> type;
    if (!type || file->reopen(O_RDONLY, 4096) != 0 || type->filter(file) != kStateUntouched) return false;
    QorFilterLoan<QorVirusFilter> virus;
    return virus && file->reopen(O_RDONLY, 4096) == 0 && virus->filter(file) == kStateUntouched;
}

// Each iteration runs the engine alone and the filters on the same file,
// in turns first, so that a change of load on a shared machine falls on
// both. The time reported is the filters'; "ratio" is filters / engine.
void BM_FiltersBesideEngine(benchmark::State& state)
{
    Setup& s = setup();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    Input& input = s.inputs[static_cast<size_t>(state.range(0))];
    const bool memory = state.range(1) != 0;
    QorTempFile* file = memory ? input.memory.get() : input.disk.get();
    const auto size = static_cast<int64_t>(input.bytes.size());
    double engine = 0;
    double filters = 0;
    if (!benchenv::inTurns(
            state, [&] { return engineWork(file, memory, size); }, [&] { return filterWork(file); }, engine, filters,
            "scan")) {
        return;
    }
    state.SetLabel(std::string(input.label) + (memory ? " in memory" : " on disk"));
    state.SetBytesProcessed(state.iterations() * size);
    const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(size);
    if (engine > 0 && filters > 0) {
        state.counters["engine_MB/s"] = bytes / engine / 1e6;
        state.counters["filters_MB/s"] = bytes / filters / 1e6;
        state.counters["ratio"] = filters / engine;
    }
}

}  // namespace

// range(0): 0 1 MiB, 1 10 MiB, 2 ZIP of 100 members; range(1): 1 memory, 0 disk.
BENCHMARK(BM_FiltersBesideEngine)
    ->ArgsProduct({{0, 1, 2}, {1, 0}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();

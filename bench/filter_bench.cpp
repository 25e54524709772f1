// Type filter + virus filter on one attachment, as the node processor runs
// them (borrow, rewind, filter, give back), beside the stand-in engine's own
// work on the same bytes (data-type query and scan): 1 MiB and 10 MiB of
// clean mail text and a ZIP of 100 members, held in memory and on disk.
// After the runs, the filters' cost on top of the engine is printed per case
// (the median of --benchmark_repetitions when given). On a shared machine run
// with --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true,
// so that a change of load does not fall on one side only.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "QorConfig.h"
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
    std::string dir;
    int engine = 0;
    std::vector<Input> inputs;
    std::string error;

    Setup()
    {
        char tmpl[] = "/tmp/zepa-filter-bench-XXXXXX";
        if (!mkdtemp(tmpl)) {
            error = "mkdtemp";
            return;
        }
        dir = tmpl;
        const std::string ini = dir + "/zepa.ini";
        const std::string text = "[admin]\ntmp_path=" + dir + "\n[logs]\nlog_path=" + dir +
                                 "\n[ZELQA]\npattern_path=" + dir +
                                 "\n[virus_filter]\ngrey_area_scan=1\ngeneral_first_action=3\n"
                                 "general_second_action=1\nstack_size=1\n"
                                 "[type_filter]\nblock_type=3d\ngeneral_first_action=1\nstack_size=1\n";
        if (!zelqatest::writeStandardPatterns(dir) || !zelqatest::writeBytes(ini, text) ||
            QorConfig::setFileName(ini.c_str()) != 0 || QorConfig::reload() != 0) {
            error = "configuration";
            return;
        }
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
        if (!dir.empty()) (void)removeDirRecursive(dir.c_str(), 1);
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

// range(0): input index; range(1): 1 memory, 0 disk.
QorTempFile* fileFor(benchmark::State& state, Input*& input)
{
    Setup& s = setup();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return nullptr;
    }
    input = &s.inputs[static_cast<size_t>(state.range(0))];
    state.SetLabel(std::string(input->label) + (state.range(1) ? " in memory" : " on disk"));
    return state.range(1) ? input->memory.get() : input->disk.get();
}

// The engine alone: the data-type query and the scan, on a bare handle.
void BM_Engine(benchmark::State& state)
{
    Input* input = nullptr;
    QorTempFile* file = fileFor(state, input);
    if (!file) return;
    const bool memory = state.range(1) != 0;
    const void* source = memory ? static_cast<const void*>(file->getBuffer()) : file->getPathCStr();
    const int type = memory ? kZelResourceMemory : kZelResourceDisk;
    const int64_t size = static_cast<int64_t>(input->bytes.size());
    for (auto _ : state) {
        ZelDataType record{};
        benchmark::DoNotOptimize(ZelResourceDataType(setup().engine, source, type, 0, size, &record));
        ZelResource res{memory ? "" : file->getPathCStr(), nullptr, 0, static_cast<int16_t>(type)};
        if (ZelOpenResource(source, type, memory ? kZelOpenReadOnly : kZelOpenWritable, 0, size, &res.resource) !=
                kZelOk ||
            ZelScanResource(setup().engine, &res, nullptr) != kZelOk) {
            state.SkipWithError("scan");
        }
        (void)ZelCloseResource(res.resource);
    }
    state.SetBytesProcessed(state.iterations() * size);
}

// Both filters as the node processor runs them on one leaf.
void BM_Filters(benchmark::State& state)
{
    Input* input = nullptr;
    QorTempFile* file = fileFor(state, input);
    if (!file) return;
    for (auto _ : state) {
        QorFilterLoan<QorTypeFilter> type;
        if (!type || file->reopen(O_RDONLY, 4096) != 0 || type->filter(file) != kStateUntouched) {
            state.SkipWithError("type filter");
            break;
        }
        QorFilterLoan<QorVirusFilter> virus;
        if (!virus || file->reopen(O_RDONLY, 4096) != 0 || virus->filter(file) != kStateUntouched) {
            state.SkipWithError("virus filter");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(input->bytes.size()));
}

void cases(benchmark::internal::Benchmark* b)
{
    for (int input = 0; input < 3; ++input) {
        for (int memory : {1, 0}) b->Args({input, memory});
    }
}

// Keeps each run's time per iteration, to print filter over engine at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            // With --benchmark_repetitions the median stands for the case.
            const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            if ((r.run_type != Run::RT_Iteration && !median) || r.error_occurred) continue;
            const std::string name = r.run_name.str();
            const size_t slash = name.find('/');
            const std::string key = name.substr(slash);
            const std::string kind = name.substr(0, slash);
            if (!median && medians.count(key + kind)) continue;
            if (median) medians.insert(key + kind);
            times[key][kind] = r.GetAdjustedRealTime();
            labels[key] = r.report_label;
        }
    }
    void printRatios() const
    {
        std::printf("\nfilters / engine, real time:\n");
        for (const auto& entry : times) {
            auto engine = entry.second.find("BM_Engine");
            auto filters = entry.second.find("BM_Filters");
            if (engine == entry.second.end() || filters == entry.second.end() || engine->second <= 0) continue;
            std::printf("  %-22s %.3f\n", labels.at(entry.first).c_str(), filters->second / engine->second);
        }
    }

private:
    std::map<std::string, std::map<std::string, double>> times;
    std::map<std::string, std::string> labels;
    std::set<std::string> medians;
};

}  // namespace

BENCHMARK(BM_Engine)->Apply(cases)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Filters)->Apply(cases)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    benchmark::Shutdown();
    return 0;
}

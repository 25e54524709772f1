// Writes and reads back a 64 MiB temporary file, line by line and in 64 KiB
// blocks, held in memory and on disk.
#include <benchmark/benchmark.h>

#include <string>

#include "QorTempFile.h"

namespace {

constexpr int kTotal = 64 << 20;
constexpr int kBlock = 64 << 10;
const char* const kDir = "/tmp";

// range(0): 1 = memory-held (threshold above the size), 0 = on disk.
void BM_TempFileLines(benchmark::State& state)
{
    const int threshold = state.range(0) ? kTotal + 1 : 0;
    const std::string text(77, 'x');
    for (auto _ : state) {
        QorTempFile f(kDir, "ZEPA-BENCH", "", 0, threshold, 4096);
        long long written = 0;
        while (written < kTotal) written += f.writeLine(text, 1);
        if (f.reopen(O_RDONLY, 4096) != 0) state.SkipWithError("reopen");
        std::string line;
        long long read = 0;
        int n;
        while ((n = f.readLine(line, 1)) > 0) read += n;
        benchmark::DoNotOptimize(read);
    }
    state.SetBytesProcessed(state.iterations() * 2LL * kTotal);
}

void BM_TempFileBlocks(benchmark::State& state)
{
    const int threshold = state.range(0) ? kTotal + 1 : 0;
    std::string block(kBlock, 'y');
    std::string back(kBlock, '\0');
    for (auto _ : state) {
        QorTempFile f(kDir, "ZEPA-BENCH", "", 0, threshold, 4096);
        for (int done = 0; done < kTotal; done += kBlock)
            benchmark::DoNotOptimize(f.write(block));
        if (f.reopen(O_RDONLY, 4096) != 0) state.SkipWithError("reopen");
        long long read = 0;
        int n;
        while ((n = f.read(reinterpret_cast<unsigned char*>(&back[0]), kBlock)) > 0) read += n;
        benchmark::DoNotOptimize(read);
    }
    state.SetBytesProcessed(state.iterations() * 2LL * kTotal);
}

}  // namespace

BENCHMARK(BM_TempFileLines)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TempFileBlocks)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();

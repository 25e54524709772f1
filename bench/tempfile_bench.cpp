// Writes and reads back a 64 MiB temporary file, line by line and in 64 KiB
// blocks, held in memory and on disk; cat of a 64 MiB file in a child process
// gives the reference for the same amount of data.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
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
        while (written < kTotal) {
            int n = f.writeLine(text, 1);
            if (n < 1) break;
            written += n;
        }
        if (written < kTotal) {
            state.SkipWithError("write");
            break;
        }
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
        bool ok = true;
        for (int done = 0; done < kTotal && ok; done += kBlock) ok = f.write(block) == kBlock;
        if (!ok) {
            state.SkipWithError("write");
            break;
        }
        if (f.reopen(O_RDONLY, 4096) != 0) state.SkipWithError("reopen");
        long long read = 0;
        int n;
        while ((n = f.read(reinterpret_cast<unsigned char*>(&back[0]), kBlock)) > 0) read += n;
        benchmark::DoNotOptimize(read);
    }
    state.SetBytesProcessed(state.iterations() * 2LL * kTotal);
}

// Runs "cat source > target"; true when cat succeeded.
bool runCat(const char* source, const char* target)
{
    pid_t child = fork();
    if (child == -1) return false;
    if (child == 0) {
        int out = ::open(target, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out == -1 || dup2(out, STDOUT_FILENO) == -1) _exit(126);
        execlp("cat", "cat", source, static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// range(0): 1 = cat into a new file (read and write, as the temp files above),
// 0 = cat into /dev/null (read only). The source is written once, outside the
// timing, so it is read back from the page cache as the temp files are. Note
// that cat copies file to file inside the kernel (copy_file_range) where it can.
void BM_CatReference(benchmark::State& state)
{
    const bool toFile = state.range(0) != 0;
    char source[] = "/tmp/ZEPA-BENCH-cat-XXXXXX";
    int fd = mkstemp(source);
    if (fd == -1) {
        state.SkipWithError("mkstemp");
        return;
    }
    std::string block;
    while (block.size() < static_cast<size_t>(kBlock)) block += std::string(77, 'x') + "\r\n";
    block.resize(kBlock);
    bool written = true;
    for (int done = 0; done < kTotal && written; done += kBlock)
        written = ::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
    (void)::close(fd);
    if (!written) {
        (void)unlink(source);
        state.SkipWithError("writing the source");
        return;
    }
    const std::string target = toFile ? std::string(source) + ".out" : "/dev/null";
    for (auto _ : state) {
        if (!runCat(source, target.c_str())) {
            state.SkipWithError("cat failed");
            break;
        }
        if (toFile) (void)unlink(target.c_str());
    }
    (void)unlink(source);
    state.SetLabel(toFile ? "into a file" : "into /dev/null");
    state.SetBytesProcessed(state.iterations() * (toFile ? 2LL : 1LL) * kTotal);
}

}  // namespace

BENCHMARK(BM_TempFileLines)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TempFileBlocks)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
// The work happens in a child: only the wall clock sees it.
BENCHMARK(BM_CatReference)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();

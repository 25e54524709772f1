// The purge tool on 100,000 files, half of them older than the age, beside
// `find DIR -mtime +N -delete` on the same tree. Wall time: find runs in a
// child process, the purge in-process through its program entry.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "QorFile.h"
#include "QorLog.h"
#include "QorPurgeTool.h"

namespace {

// Fills a scratch directory with files of which half are past the age limit, times one deletion
// pass over them and checks that exactly half remain. timePurge drives the three benchmarks: each
// hands it a fill step and a purge step, and it keeps filling and checking off the clock. They
// share the one tree() for the whole process, so a fill first empties its directory of what the
// last pass left.
const int kFiles = 100000;
const int kAgeDays = 30;
// Ten days beyond the limit, so rounding cannot move a file to the other half: find counts whole
// days, and -mtime +30 first matches at 31.
const int kOldDays = 40;

// A scratch tree and the configuration every run of the purge reads.
class BenchTree {
public:
    BenchTree()
    {
        char tmpl[] = "/tmp/zepa-purge-bench-XXXXXX";
        root = mkdtemp(tmpl) ? tmpl : "";
        logs = root + "/logs";
        quarantine = root + "/quarantine";
        config = root + "/zepa.ini";
        mkdir(logs.c_str(), 0700);
        mkdir(quarantine.c_str(), 0700);
        const std::string n = std::to_string(kAgeDays);
        const std::string text = "[logs]\nlog_purge=1\nlog_path=" + logs +
                                 "\nlog_purge_unit=0\nlog_purge_num=" + n +
                                 "\nzepa_general_log_prefix=zepa-general\n"
                                 "[attachment]\nquarantine_purge=1\nquarantine_path=" +
                                 quarantine + "\nquarantine_purge_unit=0\nquarantine_purge_num=" + n +
                                 "\n";
        if (FILE* f = fopen(config.c_str(), "w")) {
            fputs(text.c_str(), f);
            fclose(f);
        }
    }
    ~BenchTree()
    {
        if (!root.empty()) (void)removeDirRecursive(root.c_str(), 1);
    }

    std::string root, logs, quarantine, config;
};

BenchTree& tree()
{
    // Built on first use and destroyed at normal exit, which removes the tree.
    static BenchTree t;
    return t;
}

int countEntries(const std::string& dir)
{
    // Skipping names that start with a dot also drops "." and "..". A directory that cannot be
    // opened counts as 0, which checkHalfLeft reports as an error.
    int n = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

void emptyDir(const std::string& dir)
{
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') unlink((dir + "/" + e->d_name).c_str());
        }
        closedir(d);
    }
}

bool touch(const std::string& path, time_t mtime)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    close(fd);
    // The first entry is the access time, the second the modification time. They are set after
    // creation, which would itself stamp the file with the current time.
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

// Half the files modified now, half kOldDays ago.
bool fillQuarantine()
{
    const std::string& dir = tree().quarantine;
    emptyDir(dir);
    const time_t now = time(nullptr);
    for (int i = 0; i < kFiles; ++i) {
        // Even numbers are old: q0 gets a time 3,456,000 seconds back, q1 the current one.
        const time_t mtime = i % 2 ? now : now - kOldDays * 86400;
        if (!touch(dir + "/q" + std::to_string(i), mtime)) return false;
    }
    return true;
}

struct tm dayAgo(int days)
{
    time_t t = time(nullptr) - static_cast<time_t>(days) * 86400;
    struct tm day {};
    localtime_r(&t, &day);
    return day;
}

// Half the names dated in the last five days, half kOldDays and more ago.
bool fillLogs()
{
    const std::string& dir = tree().logs;
    emptyDir(dir);
    const time_t now = time(nullptr);
    for (int i = 0; i < kFiles; ++i) {
        // Ten consecutive files share a slice and get ten different days: i = 0 to 9 gives 40, 0,
        // 41, 1, 42, 2, 43, 3, 44, 4. Every file is touched with the current time, so only the
        // date in its name tells its age.
        const int days = (i % 2 ? 0 : kOldDays) + (i / 2) % 5;
        const unsigned slice = static_cast<unsigned>(i / 10);
        const std::string path = QorLog::fileNameFor(dir, "zepa-general", slice, dayAgo(days));
        if (!touch(path, now)) return false;
    }
    return true;
}

void runPurge(benchmark::State& state)
{
    // argv needs writable characters, so the arguments live in local strings that outlast the
    // call.
    std::string name = "zepapurge", opt = "-c", path = tree().config;
    char* argv[] = {name.data(), opt.data(), path.data(), nullptr};
    if (purgeToolMain(3, argv) != 0) state.SkipWithError("zepapurge failed");
}

void checkHalfLeft(benchmark::State& state, const std::string& dir)
{
    if (countEntries(dir) != kFiles / 2) state.SkipWithError("not half of the files deleted");
}

// Times purge alone on a tree that fill builds afresh for each iteration.
template <class Fill, class Purge>
void timePurge(benchmark::State& state, Fill fill, Purge purge, const std::string& dir)
{
    for (auto _ : state) {
        state.PauseTiming();
        if (!fill()) {
            state.SkipWithError("cannot build the tree");
            break;
        }
        state.ResumeTiming();
        purge();
        // Counting reads the whole directory, so it stays off the clock. The resume after it pairs
        // with the pause that opens the next iteration.
        state.PauseTiming();
        checkHalfLeft(state, dir);
        state.ResumeTiming();
    }
    // The rate covers all files examined, not just the 50,000 deleted in a pass.
    state.SetItemsProcessed(state.iterations() * kFiles);
}

void BM_ZepapurgeQuarantine(benchmark::State& state)
{
    timePurge(state, fillQuarantine, [&] { runPurge(state); }, tree().quarantine);
}

void BM_ZepapurgeLogs(benchmark::State& state)
{
    // The configuration switches on both purges, so files left in quarantine by another benchmark
    // would be timed here as well.
    emptyDir(tree().quarantine);
    timePurge(state, fillLogs, [&] { runPurge(state); }, tree().logs);
    emptyDir(tree().logs);
}

void BM_FindMtimeDelete(benchmark::State& state)
{
    // find also tests the directory itself, but filling it has just renewed its modification time,
    // so it stays.
    const std::string cmd =
        "find '" + tree().quarantine + "' -mtime +" + std::to_string(kAgeDays) + " -delete";
    timePurge(
        state, fillQuarantine,
        [&] {
            if (system(cmd.c_str()) != 0) state.SkipWithError("find failed");
        },
        tree().quarantine);
}

}  // namespace

// The count is fixed because each iteration costs an untimed build of 100,000 files. Wall time
// makes the in-process purge comparable with find, whose work is done in a child.
BENCHMARK(BM_ZepapurgeQuarantine)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZepapurgeLogs)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindMtimeDelete)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

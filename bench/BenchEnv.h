// Shared set-up of the benchmarks that run the filters: a private directory
// holding the stand-in engine's standard patterns and a configuration file,
// and the timing of a piece of work beside its baseline in the same
// iterations.
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include "QorConfig.h"
#include "QorFile.h"
#include "ZelqaTestUtil.h"

namespace benchenv {

// A directory /tmp/zepa-<name>-bench-XXXXXX with the standard patterns and
// the configuration iniOf(directory), loaded; removed again by its destructor.
class ConfiguredDir {
public:
    template <class IniOf>
    ConfiguredDir(const std::string& name, IniOf iniOf)
    {
        std::string tmpl = "/tmp/zepa-" + name + "-bench-XXXXXX";
        if (!mkdtemp(&tmpl[0])) {
            error = "mkdtemp";
            return;
        }
        path = tmpl;
        const std::string ini = path + "/zepa.ini";
        if (!zelqatest::writeStandardPatterns(path) || !zelqatest::writeBytes(ini, iniOf(path)) ||
            QorConfig::setFileName(ini.c_str()) != 0 || QorConfig::reload() != 0) {
            error = "configuration";
        }
    }
    ~ConfiguredDir()
    {
        if (!path.empty()) (void)removeDirRecursive(path.c_str(), 1);
    }
    ConfiguredDir(const ConfiguredDir&) = delete;
    ConfiguredDir& operator=(const ConfiguredDir&) = delete;

    std::string path;
    std::string error;  // empty when the directory is ready
};

inline double seconds(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

// Runs base() and mine() in every iteration, in turns first, so that a
// change of load on a shared machine falls on both; the iteration time
// reported is mine's. Adds each one's seconds; false when either failed
// (the benchmark is then skipped with why).
template <class Base, class Mine>
bool inTurns(benchmark::State& state, Base base, Mine mine, double& baseSeconds, double& mineSeconds,
             const char* why)
{
    bool baseFirst = true;
    for (auto _ : state) {
        using Clock = std::chrono::steady_clock;
        const auto t0 = Clock::now();
        bool ok = baseFirst ? base() : mine();
        const auto t1 = Clock::now();
        ok = ok && (baseFirst ? mine() : base());
        const auto t2 = Clock::now();
        if (!ok) {
            state.SkipWithError(why);
            return false;
        }
        baseSeconds += baseFirst ? seconds(t0, t1) : seconds(t1, t2);
        const double mineNow = baseFirst ? seconds(t1, t2) : seconds(t0, t1);
        mineSeconds += mineNow;
        state.SetIterationTime(mineNow);
        baseFirst = !baseFirst;
    }
    return true;
}

}  // namespace benchenv

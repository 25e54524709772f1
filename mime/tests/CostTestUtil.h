// Timing for tests that hold a hostile input's cost beside a plain one of
// its size: this thread's CPU time, which other programs on the machine do
// not add to.
#pragma once

#include <time.h>

#include <algorithm>
#include <functional>

namespace costtest {

inline double threadSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The best of three runs; one run past limit is enough.
inline double bestSeconds(const std::function<void()>& work, double limit = 1e9)
{
    double best = 1e9;
    for (int i = 0; i < 3; ++i) {
        const double start = threadSeconds();
        work();
        best = std::min(best, threadSeconds() - start);
        if (best > limit) break;
    }
    return best;
}

}  // namespace costtest

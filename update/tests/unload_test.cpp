// The outside libraries loaded and unloaded again and again, as each step of
// zepaupdate does: the stand-ins free what they made when they are unloaded.
// Loading alone costs what their dependencies keep, so loads that call into
// the library are measured beside loads that do not.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <functional>
#include <optional>
#include <string>

#include "UpdateTestUtil.h"
#include "vkfeed.h"
#include "zelqa.h"

namespace {

// Heap bytes still in use after cycles loads of path, each calling use on
// the loaded library unless it is null; none when a load or a use failed.
std::optional<long long> keptByLoads(const std::string& path, const std::function<bool(void*)>& use, int cycles)
{
    const auto cycle = [&] {
        void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!lib) return false;
        const bool ok = !use || use(lib);
        return dlclose(lib) == 0 && ok;
    };
    const long long before = static_cast<long long>(mallinfo2().uordblks);
    for (int i = 0; i < cycles; ++i)
        if (!cycle()) return std::nullopt;
    return static_cast<long long>(mallinfo2().uordblks) - before;
}

template <class Fn>
Fn entry(void* lib, const char* name)
{
    return reinterpret_cast<Fn>(dlsym(lib, name));
}

TEST(Unload, StandInsLeaveNothingBehind)
{
    zepatest::TempDir patterns;
    ASSERT_TRUE(zelqatest::writeStandardPatterns(patterns.path()));
    struct Case {
        const char* label;
        std::string path;
        std::function<bool(void*)> use;
    };
    const Case cases[] = {
        {"scan engine", updatetest::kBuiltEngine,
         [&](void* lib) {
             auto init = entry<decltype(&ZelInit)>(lib, "ZelInit");
             auto setPath = entry<decltype(&ZelSetPatternPath)>(lib, "ZelSetPatternPath");
             auto read = entry<decltype(&ZelReadVirusPattern)>(lib, "ZelReadVirusPattern");
             auto quit = entry<decltype(&ZelQuit)>(lib, "ZelQuit");
             int handle = 0;
             return init && setPath && read && quit && init(0, "unload", 0, &handle) == kZelOk &&
                    setPath(handle, patterns.path().c_str()) == kZelOk &&
                    read(handle, 0, "vkvptn.", nullptr) == kZelOk && quit(handle) == kZelOk;
         }},
        {"update client", updatetest::kClientDir + "/libvkfeed.so",
         [](void* lib) {
             auto create = entry<decltype(&VkuCreateContext)>(lib, "VkuCreateContext");
             auto set = entry<decltype(&VkuSetPropertyEx)>(lib, "VkuSetPropertyEx");
             auto release = entry<decltype(&VkuReleaseContext)>(lib, "VkuReleaseContext");
             if (!create || !set || !release) return false;
             const int context = create(0);
             const bool ok = context > 0 && set("UserAgent", "zepaupdate", context) == kVkuOk;
             release(context);
             return ok;
         }},
    };
    // A lost state costs 40 bytes or more a load; what the dependencies keep
    // differs by a few hundred bytes between two runs of loads.
    constexpr int kCycles = 40;
    constexpr long long kSlack = 512;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // What loading keeps for good is kept before measuring.
        ASSERT_TRUE(keptByLoads(c.path, nullptr, kCycles));
        ASSERT_TRUE(keptByLoads(c.path, c.use, kCycles));
        const std::optional<long long> loads = keptByLoads(c.path, nullptr, kCycles);
        const std::optional<long long> used = keptByLoads(c.path, c.use, kCycles);
        ASSERT_TRUE(loads && used);
        EXPECT_LT(*used - *loads, kSlack) << *loads << " bytes kept by loads, " << *used << " by loads with use";
    }
}

}  // namespace

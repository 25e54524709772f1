// The library as the update agent loads it: by path with dlopen, every
// function of the interface found by name, and a call through the pointers.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>

#include "zelqa.h"

namespace {

// Loads the built shared library by path and looks up each listed name with dlsym, so a function
// that is not exported under its plain C name shows up here. Three of the pointers are then used
// to open a handle, ask for the engine's version and release the handle before the library is
// unloaded.
const char* const kInterface[] = {
    "ZelAddArchProcessExtName", "ZelAddProcessExtName", "ZelCloseResource",
    "ZelDeleteUnusedPattern", "ZelFileNeedProcess", "ZelGetEngineInfo", "ZelGetLastPattern",
    "ZelGetPatternPath", "ZelGetProcessExtNumber", "ZelGetVirusPatternInfoEx",
    "ZelGetVirusPropertyByName", "ZelInit", "ZelOpenResource", "ZelQuit", "ZelReadVirusPattern",
    "ZelResourceDataType", "ZelScanResource", "ZelSetActiveScanFlag", "ZelSetCleanBackupFlag",
    "ZelSetCleanZipFlag", "ZelSetConfig", "ZelSetDecompressLayer", "ZelSetExtractFileCountLimit",
    "ZelSetExtractFileRatioLimit", "ZelSetExtractFileSizeLimit", "ZelSetPatternPath",
    "ZelSetPostExtractArchFunc", "ZelSetProcessAllFileFlag", "ZelSetProcessAllFileInArcFlag",
    "ZelSetProcessFileCallBackFunc", "ZelSetTempPath", "ZelSetVirusAction",
};

TEST(ZelqaLoad, EveryFunctionIsFoundThroughDlopen)
{
    const std::string path = ZEPA_BINARY_ROOT "/standin/zelqa/libzelqa.so";
    // RTLD_NOW resolves undefined functions at load time, so an unmet dependency fails here with a
    // dlerror text and not later in some call.
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const char* name : kInterface) EXPECT_NE(dlsym(lib, name), nullptr) << name;

    // Taking the pointer types from the header keeps these calls in step with its declarations.
    auto init = reinterpret_cast<decltype(&ZelInit)>(dlsym(lib, "ZelInit"));
    auto info = reinterpret_cast<decltype(&ZelGetEngineInfo)>(dlsym(lib, "ZelGetEngineInfo"));
    auto quit = reinterpret_cast<decltype(&ZelQuit)>(dlsym(lib, "ZelQuit"));
    ASSERT_TRUE(init && info && quit);
    int handle = 0;
    ASSERT_EQ(init(0, "loader", 0, &handle), kZelOk);
    ZelEngineInfo engine;
    std::memset(&engine, 0, sizeof engine);
    // The handle travels inside the struct, so it must be set after the memset.
    engine.handle = handle;
    EXPECT_EQ(info(&engine), kZelOk);
    EXPECT_NE(engine.version[0], '\0');
    EXPECT_EQ(quit(handle), kZelOk);
    EXPECT_EQ(dlclose(lib), 0);
}

}  // namespace

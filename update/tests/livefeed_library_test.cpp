// Binding of libvkfeed.so: required and optional entry points, reference
// counting, unbound results, and that nothing is ever opened from the
// working directory. Uses the stand-in client, two variants of it that lack
// one entry point each, and a planted library that marks being opened.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "LivefeedLibrary.h"
#include "QorTestUtil.h"

namespace {

// Checks how LivefeedLibrary loads, counts and drops libvkfeed.so, and what its wrappers answer
// with and without it. The names here are directories, not files, because acquire() is given the
// directory that holds the library. Loading state belongs to the whole process, so each test has
// to begin and end unloaded, which the Binding fixture enforces. The planted library creates a
// marker file when opened, and the fixture looks for that file after every test. kTests has to
// come before the three names built from it.
const std::string kStandIn = ZEPA_BINARY_ROOT "/standin/vkfeed";
const std::string kTests = ZEPA_BINARY_ROOT "/update/tests";
const std::string kWithoutClearCache = kTests + "/without-VkuClearCacheEx";
const std::string kWithoutUpdateInfo = kTests + "/without-VkuGetUpdateInfo";
const std::string kPlanted = kTests + "/planted";

// Every test starts and ends with nothing loaded.
class Binding : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Fails at once if an earlier test left a reference behind, instead of letting this one
        // run against a library that is already loaded.
        ASSERT_FALSE(LivefeedLibrary::isLoaded());
        mark_ = tmp_ / "planted-was-opened";
        ASSERT_EQ(setenv("ZEPA_PLANTED_MARK", mark_.c_str(), 1), 0);
    }
    // Releasing in a loop also covers a test that an ASSERT ended early with references still
    // held. The marker is checked for every test, whether or not it used the planted library.
    void TearDown() override
    {
        while (LivefeedLibrary::references() > 0) LivefeedLibrary::release();
        EXPECT_FALSE(zepatest::exists(mark_)) << "the planted library was opened";
        unsetenv("ZEPA_PLANTED_MARK");
    }

    zepatest::TempDir tmp_;
    // Handed to the planted library through ZEPA_PLANTED_MARK. No test creates this file itself,
    // so its existence alone is the proof.
    std::string mark_;
};

// Runs in dir as the working directory and comes back.
class WorkingDir {
public:
    // With a null buffer getcwd() allocates the text itself, which is why the destructor frees it.
    explicit WorkingDir(const std::string& dir) : old_(getcwd(nullptr, 0)) { ok_ = chdir(dir.c_str()) == 0; }
    ~WorkingDir()
    {
        // If the old directory could not be read there is nowhere to return to. The object is
        // local to a test body, so the process has left the temporary directory before the fixture
        // removes it.
        if (old_) (void)!chdir(old_);
        std::free(old_);
    }
    bool ok() const { return ok_; }

private:
    char* old_;
    bool ok_ = false;
};

TEST_F(Binding, NothingLoadedGivesUnboundResultsAndNeverLoadsFromTheWorkingDirectory)
{
    // Puts the planted library under the real name into the working directory, so a lookup
    // relative to that directory would find it and leave the marker.
    ASSERT_TRUE(zepatest::writeFile(tmp_ / "libvkfeed.so", zepatest::readFile(kPlanted + "/libvkfeed.so")));
    WorkingDir cwd(tmp_.path());
    ASSERT_TRUE(cwd.ok());

    // No directory at all and an empty one are both refused, and neither falls back to the working
    // directory.
    EXPECT_FALSE(LivefeedLibrary::acquire(nullptr));
    EXPECT_FALSE(LivefeedLibrary::acquire(""));

    LivefeedComponent records[1];
    std::memset(records, 0, sizeof records);
    LivefeedServerInfo server;
    std::memset(&server, 0, sizeof server);
    EXPECT_EQ(LivefeedLibrary::updateEx(records, 1, &server, 0, 0, 0, 1), kVkuUnbound);
    EXPECT_EQ(LivefeedLibrary::getUpdateInfo(records, 1, &server, 0, 0, 0, 1, 0), kVkuUnbound);
    EXPECT_EQ(LivefeedLibrary::rollback(records, 1, 0, 0, nullptr), kVkuUnbound);
    // Not every wrapper answers with kVkuUnbound: these give 0, makeVersionBuild() gives zeros in
    // all three fields, and makeVersionString() leaves the caller's buffer as it was.
    EXPECT_EQ(LivefeedLibrary::createContext(0), 0);
    EXPECT_EQ(LivefeedLibrary::setPropertyEx("UserAgent", "x", 1), 0);
    EXPECT_EQ(LivefeedLibrary::clearCacheEx(1), 0);
    LivefeedVersionBuild vb = LivefeedLibrary::makeVersionBuild("1.000.1001");
    EXPECT_EQ(vb.version, 0u);
    EXPECT_EQ(vb.build, 0u);
    EXPECT_EQ(vb.extra, 0u);
    char text[16] = "untouched";
    LivefeedLibrary::makeVersionString(0x10000, text, sizeof text);
    EXPECT_STREQ(text, "untouched");
    LivefeedLibrary::releaseContext(1);

    // None of the calls above may have loaded a library on its own.
    EXPECT_FALSE(LivefeedLibrary::isLoaded());
}

TEST_F(Binding, OptionalEntryPointMayBeMissing)
{
    ASSERT_TRUE(LivefeedLibrary::acquire(kWithoutClearCache.c_str()));
    EXPECT_EQ(LivefeedLibrary::resolvedCount(), LivefeedLibrary::kEntryPoints - 1);
    EXPECT_EQ(LivefeedLibrary::clearCacheEx(1), 0) << "answered without a call";
    EXPECT_EQ(LivefeedLibrary::references(), 1);
    LivefeedLibrary::release();
    EXPECT_FALSE(LivefeedLibrary::isLoaded());
}

// The other entry points are not kept: a failed acquire() goes back to zero resolved and zero
// references, as if it had never been tried.
TEST_F(Binding, RequiredEntryPointMissingLeavesNothingLoaded)
{
    EXPECT_FALSE(LivefeedLibrary::acquire(kWithoutUpdateInfo.c_str()));
    EXPECT_FALSE(LivefeedLibrary::isLoaded());
    EXPECT_EQ(LivefeedLibrary::resolvedCount(), 0);
    EXPECT_EQ(LivefeedLibrary::references(), 0);
}

// The count runs 1, 2, then 1 after the first release, 2 with the planted directory, still 2 after
// the missing one and the wrapper call, then 1 and 0. Only the step to 0 unloads.
TEST_F(Binding, ReferenceCounting)
{
    ASSERT_TRUE(LivefeedLibrary::acquire(kStandIn.c_str()));
    ASSERT_TRUE(LivefeedLibrary::acquire(kStandIn.c_str()));
    EXPECT_EQ(LivefeedLibrary::resolvedCount(), LivefeedLibrary::kEntryPoints);
    LivefeedLibrary::release();
    EXPECT_TRUE(LivefeedLibrary::isLoaded());

    // The library already loaded stays in use and the planted one is not opened, which the marker
    // check confirms afterwards.
    EXPECT_TRUE(LivefeedLibrary::acquire(kPlanted.c_str())) << "another directory only counts";
    EXPECT_EQ(LivefeedLibrary::references(), 2);
    // The directory is looked at before the count goes up, so a bad one is refused even while a
    // library is loaded.
    EXPECT_FALSE(LivefeedLibrary::acquire((tmp_ / "missing").c_str())) << "resolved before the count";
    EXPECT_EQ(LivefeedLibrary::createContext(0) > 0, true) << "a wrapper counts itself in and out";
    EXPECT_EQ(LivefeedLibrary::references(), 2);

    LivefeedLibrary::release();
    LivefeedLibrary::release();
    EXPECT_FALSE(LivefeedLibrary::isLoaded());
    EXPECT_EQ(LivefeedLibrary::resolvedCount(), 0);
    LivefeedLibrary::release();  // one too many does nothing
    EXPECT_EQ(LivefeedLibrary::references(), 0);
}

TEST_F(Binding, WrappersForwardToTheLoadedLibrary)
{
    ASSERT_TRUE(LivefeedLibrary::acquire(kStandIn.c_str()));
    LivefeedVersionBuild vb = LivefeedLibrary::makeVersionBuild("1.000.1001");
    // The major number sits in the upper 16 bits, so "1.000" becomes 0x00010000, while 1001 goes
    // into build as a plain number.
    EXPECT_EQ(vb.version, 0x00010000u);
    EXPECT_EQ(vb.build, 1001u);
    char text[kVkuVersionTextSize] = {};
    // The other way round, 0x0006 gives the 6 and 0x5000 the 5; its trailing zeros are not
    // printed.
    LivefeedLibrary::makeVersionString(0x00065000, text, sizeof text);
    EXPECT_STREQ(text, "6.5");

    int context = LivefeedLibrary::createContext(0);
    ASSERT_GT(context, 0);
    EXPECT_EQ(LivefeedLibrary::setPropertyEx("UserAgent", "zepaupdate", context), kVkuOk);
    char value[32] = {};
    EXPECT_EQ(LivefeedLibrary::getPropertyEx("UserAgent", value, sizeof value, context), kVkuOk);
    EXPECT_STREQ(value, "zepaupdate");
    // These are the library's own error codes and not kVkuUnbound, which shows that the calls
    // really reached it.
    EXPECT_EQ(LivefeedLibrary::updateEx(nullptr, -1, nullptr, 0, 0, 0, context), kVkuErrParam);
    EXPECT_EQ(LivefeedLibrary::rollback(nullptr, 0, 0, 0, nullptr), kVkuErrNotSupported);
    LivefeedLibrary::releaseContext(context);
    EXPECT_EQ(LivefeedLibrary::setPropertyEx("UserAgent", "x", context), kVkuErrContext);
    // Whatever the wrappers counted in they counted out again, errors included; only the test's
    // own reference is left.
    EXPECT_EQ(LivefeedLibrary::references(), 1);
}

}  // namespace

// Engine handles through the C interface: masters and children sharing
// one reference-counted core, settings and their bad values, extension
// lists, engine information and virus properties.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <regex>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "QorTestUtil.h"
#include "ZelqaTestUtil.h"
#include "zelqa.h"

using zepatest::TempDir;
using namespace zelqatest;

namespace {

// Drives the engine through its C interface and checks what handles of one family share, what each
// setting accepts and which code a bad argument gives. Most scans go the same way: openMaster
// prepares a handle with patterns and a callback, and virusesIn opens a block as a resource and
// scans it. The address of a local counter goes along as user data, and the callback adds one for
// each report in the before phase with a positive status. Tests that need patterns write them to a
// temporary directory first, and each handle opened is released by its test.
int countCalls(int, PFCB* pfcb, int phase, int*)
{
    if (phase == kZelPhaseBefore && pfcb->status > 0) ++*static_cast<int*>(pfcb->userData);
    return 0;
}

// Viruses the handle finds in bytes held in memory; negative on a failed scan.
int virusesIn(int handle, const std::string& bytes)
{
    int res = 0;
    // -1000 marks a block that could not be opened, so that it cannot be taken for a count of
    // viruses.
    if (ZelOpenResource(bytes.data(), kZelResourceMemory, 0, 0, static_cast<int64_t>(bytes.size()), &res) != 0) {
        return -1000;
    }
    ZelResource rec{"", "", res, kZelResourceMemory};
    int found = 0;
    // The counter's address comes back to the callback as pfcb->userData. Since it is local to
    // this call, scans running in several threads never share a count.
    int rc = ZelScanResource(handle, &rec, &found);
    EXPECT_EQ(ZelCloseResource(res), kZelOk);
    return rc == kZelOk ? found : rc;
}

// A master with both standard patterns loaded and the counting callback.
int openMaster(const std::string& dir)
{
    // Returns 0 on any failure, which callers can test for because 0 is not a valid handle.
    int h = 0;
    if (ZelInit(0, "handle-test", 0, &h) != kZelOk) return 0;
    // The path has to be set before the reads, which name a pattern only by its prefix and find
    // the file in that directory. The || chain stops at the first failure, and the handle is then
    // released.
    if (ZelSetPatternPath(h, dir.c_str()) != kZelOk || ZelReadVirusPattern(h, 0, "vkvptn.", nullptr) != kZelOk ||
        ZelReadVirusPattern(h, 0, "vkaptn.", nullptr) != kZelOk ||
        ZelSetProcessFileCallBackFunc(h, countCalls) != kZelOk) {
        (void)ZelQuit(h);
        return 0;
    }
    return h;
}

// Text on both sides puts the signature inside the block, so finding it takes a search and not
// just a look at the start.
const std::string kInfected = "mail text " + kAlpha.bytes + " more text";

}  // namespace

// Builds three generations of handles and releases them from the oldest down, checking at each
// step what the remaining ones can still do.
TEST(ZelqaHandle, ChildrenShareTheMastersCoreAndOutliveIt)
{
    TempDir dir;
    ASSERT_TRUE(writeStandardPatterns(dir.path()));
    int master = openMaster(dir.path());
    ASSERT_NE(master, 0);

    int child = 0, grandchild = 0;
    ASSERT_EQ(ZelInit(0, "child", master, &child), kZelOk);
    // The parent is itself a child here, so a family can be joined through any live member.
    ASSERT_EQ(ZelInit(0, "grandchild", child, &grandchild), kZelOk);
    EXPECT_NE(child, master);
    EXPECT_NE(grandchild, child);

    // A child's read with its parent reuses the parent's pattern.
    int masterId = 0, childId = 0;
    ASSERT_EQ(ZelReadVirusPattern(master, 0, "vkvptn.", &masterId), kZelOk);
    // The prefix is given without its trailing dot and must lead to the same pattern as "vkvptn."
    // does.
    ASSERT_EQ(ZelReadVirusPattern(child, master, "vkvptn", &childId), kZelOk);
    EXPECT_EQ(childId, masterId);

    // Settings are shared both ways.
    ASSERT_EQ(ZelAddProcessExtName(child, "exe"), kZelOk);
    // The one extension was added through the child, as openMaster adds none, so a count of 1 on
    // the master shows a single common list.
    EXPECT_EQ(ZelGetProcessExtNumber(master), 1);
    char path[kZelPathMax];
    ASSERT_EQ(ZelGetPatternPath(grandchild, path, sizeof path), kZelOk);
    EXPECT_EQ(std::string(path), dir.path());

    // Releasing the master leaves its children working.
    ASSERT_EQ(ZelQuit(master), kZelOk);
    EXPECT_EQ(virusesIn(child, kInfected), 1);
    EXPECT_EQ(virusesIn(grandchild, kInfected), 1);
    ZelPatternInfo info;
    // The pattern id was obtained through the master but stays valid after its release, because
    // the two children still hold the core.
    EXPECT_EQ(ZelGetVirusPatternInfoEx(masterId, &info), kZelOk);

    int late = 0;
    // A released handle cannot serve as a parent even while its family lives on. Children
    // therefore have to be created before the master is released.
    EXPECT_EQ(ZelInit(0, "late", master, &late), kZelErrHandle);
    EXPECT_EQ(late, 0);
    // The child is valid and the pattern is loaded, yet the dead parent handle alone makes the
    // call fail.
    EXPECT_EQ(ZelReadVirusPattern(child, master, "vkvptn.", nullptr), kZelErrHandle);

    // The pattern goes when its last holder does.
    ASSERT_EQ(ZelQuit(child), kZelOk);
    ASSERT_EQ(ZelQuit(grandchild), kZelOk);
    EXPECT_EQ(ZelGetVirusPatternInfoEx(masterId, &info), kZelErrNoPattern);
    // A second release of the same handle is reported as an unknown handle.
    EXPECT_EQ(ZelQuit(grandchild), kZelErrHandle);
}

// Both masters load the same files from the same directory, so only the missing kinship of the
// handles can cause the refusal. A live parent of another family gives kZelErrParam, a released
// one kZelErrHandle.
TEST(ZelqaHandle, ParentOfAnotherFamilyIsRefused)
{
    TempDir dir;
    ASSERT_TRUE(writeStandardPatterns(dir.path()));
    int a = openMaster(dir.path());
    int b = openMaster(dir.path());
    ASSERT_NE(a, 0);
    ASSERT_NE(b, 0);
    EXPECT_EQ(ZelReadVirusPattern(a, b, "vkvptn.", nullptr), kZelErrParam);
    EXPECT_EQ(ZelQuit(a), kZelOk);
    EXPECT_EQ(ZelQuit(b), kZelOk);
}

TEST(ZelqaHandle, MasterReloadReplacesThePatternForTheFamily)
{
    TempDir dir;
    ASSERT_TRUE(writeStandardPatterns(dir.path()));
    int master = openMaster(dir.path());
    ASSERT_NE(master, 0);
    int child = 0;
    ASSERT_EQ(ZelInit(0, "child", master, &child), kZelOk);
    // Holds only the virus that the second pattern file leaves out, so its count goes from 1 to 0
    // when the reload takes effect.
    const std::string bravoOnly = "x" + kBravo.bytes;
    EXPECT_EQ(virusesIn(child, bravoOnly), 1);

    ASSERT_TRUE(writePattern(dir.path(), "vkvptn.101", 7, {kAlpha}));
    int id = 0;
    // Parent 0 makes the master look in the directory again, where the prefix now leads to the new
    // file; its number 7 is checked below. The child makes no read of its own and must still see
    // the change.
    ASSERT_EQ(ZelReadVirusPattern(master, 0, "vkvptn.", &id), kZelOk);
    ZelPatternInfo info;
    ASSERT_EQ(ZelGetVirusPatternInfoEx(id, &info), kZelOk);
    EXPECT_EQ(info.patternNumber, 7u);
    EXPECT_EQ(virusesIn(child, bravoOnly), 0);
    EXPECT_EQ(virusesIn(child, kInfected), 1);
    EXPECT_EQ(ZelQuit(child), kZelOk);
    EXPECT_EQ(ZelQuit(master), kZelOk);
}

TEST(ZelqaHandle, ScanWithoutPatternsFails)
{
    int h = 0;
    ASSERT_EQ(ZelInit(0, "t", 0, &h), kZelOk);
    EXPECT_EQ(virusesIn(h, kInfected), kZelErrNoPattern);
    // Starts at a value other than 0, so that the 0 expected after the failed call proves the
    // output was written.
    int flag = 7;
    EXPECT_EQ(ZelGetVirusPropertyByName(h, kAlpha.name.c_str(), kZelPropertyFlag, "Spyware", &flag), kZelErrNoPattern);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(ZelQuit(h), kZelOk);
}

TEST(ZelqaHandle, SettingsCheckTheirValues)
{
    TempDir dir;
    ASSERT_TRUE(writeBytes(dir / "file", "x"));
    int h = 0;
    ASSERT_EQ(ZelInit(0, "t", 0, &h), kZelOk);
    // A number that no open handle has, used for the rows that expect kZelErrHandle.
    const int gone = h + 1000;
    // One slash and kZelPathMax letters make a path one character longer than kZelPathMax.
    const std::string longPath = "/" + std::string(kZelPathMax, 'a');
    // Shared by several rows through capture by reference, which ties those rows to their order:
    // one sets the count limit to 10, and the next sets 20 and expects 10 back as the previous
    // value. The first ratio row expects 0, the value before any was set.
    int previous = -1;
    // One row sets all 32 flag bits, and the next reads them back as the previous value; cast to
    // int, 0xffffffff is the -1 it expects.
    unsigned previousFlags = 99;
    struct Case {
        const char* label;
        // Each call is stored and made only in the loop below. Were the results computed while the
        // table is built, a failure could not be tied to its label through SCOPED_TRACE.
        std::function<int()> call;
        int want;
    } cases[] = {
        {"init with nonzero reserved", [] { int x; return ZelInit(1, "t", 0, &x); }, kZelErrParam},
        {"init without handle out", [] { return ZelInit(0, "t", 0, nullptr); }, kZelErrParam},
        {"init with unknown parent", [&] { int x; return ZelInit(0, "t", gone, &x); }, kZelErrHandle},
        {"pattern path", [&] { return ZelSetPatternPath(h, dir.path().c_str()); }, kZelOk},
        {"pattern path missing", [&] { return ZelSetPatternPath(h, (dir / "gone").c_str()); }, kZelErrPath},
        {"pattern path a file", [&] { return ZelSetPatternPath(h, (dir / "file").c_str()); }, kZelErrPath},
        {"pattern path too long", [&] { return ZelSetPatternPath(h, longPath.c_str()); }, kZelErrPath},
        {"pattern path empty", [&] { return ZelSetPatternPath(h, ""); }, kZelErrParam},
        {"temp path", [&] { return ZelSetTempPath(h, dir.path().c_str()); }, kZelOk},
        {"temp path missing", [&] { return ZelSetTempPath(h, (dir / "gone").c_str()); }, kZelErrPath},
        {"size limit", [&] { return ZelSetExtractFileSizeLimit(h, 1 << 20); }, kZelOk},
        {"size limit negative", [&] { return ZelSetExtractFileSizeLimit(h, -1); }, kZelErrParam},
        {"layer limit 0", [&] { return ZelSetDecompressLayer(h, 0); }, kZelOk},
        {"layer limit 39", [&] { return ZelSetDecompressLayer(h, kZelMaxLayers - 1); }, kZelOk},
        {"layer limit 40 is clamped", [&] { return ZelSetDecompressLayer(h, kZelMaxLayers); }, kZelValueClamped},
        {"layer limit negative", [&] { return ZelSetDecompressLayer(h, -1); }, kZelErrParam},
        {"count limit", [&] { return ZelSetExtractFileCountLimit(h, 10, &previous); }, kZelOk},
        {"count limit gives previous", [&] { (void)ZelSetExtractFileCountLimit(h, 20, &previous); return previous; }, 10},
        {"count limit negative", [&] { return ZelSetExtractFileCountLimit(h, -5, &previous); }, kZelErrParam},
        {"ratio limit gives previous", [&] { (void)ZelSetExtractFileRatioLimit(h, 5, &previous); return previous; }, 0},
        {"ratio limit without previous", [&] { return ZelSetExtractFileRatioLimit(h, 6, nullptr); }, kZelOk},
        {"ratio limit negative", [&] { return ZelSetExtractFileRatioLimit(h, -1, nullptr); }, kZelErrParam},
        {"grey area flags", [&] { return ZelSetConfig(h, kZelConfigGreyArea, 0xffffffffu, &previousFlags); }, kZelOk},
        {"grey area gives previous",
         [&] { (void)ZelSetConfig(h, kZelConfigGreyArea, 0, &previousFlags); return static_cast<int>(previousFlags); },
         -1},
        {"unknown config id", [&] { return ZelSetConfig(h, 0x3000002, 0, nullptr); }, kZelErrParam},
        {"ignored flags", [&] {
             // ORing the codes folds six calls into one row: a failure in one of them makes the
             // result differ from kZelOk, though it does not tell which.
             return ZelSetActiveScanFlag(h, 1) | ZelSetProcessAllFileFlag(h, 1) | ZelSetProcessAllFileInArcFlag(h, 1) |
                    ZelSetCleanBackupFlag(h, 0) | ZelSetCleanZipFlag(h, 1) | ZelSetVirusAction(h, 3);
         }, kZelOk},
        {"callbacks may be cleared", [&] {
             return ZelSetProcessFileCallBackFunc(h, nullptr) | ZelSetPostExtractArchFunc(h, nullptr);
         }, kZelOk},
        {"path out too small", [&] { char b[4]; return ZelGetPatternPath(h, b, sizeof b); }, kZelErrParam},
        {"path out of no size", [&] { char b[4]; return ZelGetPatternPath(h, b, 0); }, kZelErrParam},
        // Every handle function refuses an unknown handle.
        {"quit", [&] { return ZelQuit(gone); }, kZelErrHandle},
        {"set pattern path", [&] { return ZelSetPatternPath(gone, dir.path().c_str()); }, kZelErrHandle},
        {"get pattern path", [&] { char b[64]; return ZelGetPatternPath(gone, b, sizeof b); }, kZelErrHandle},
        {"set temp path", [&] { return ZelSetTempPath(gone, dir.path().c_str()); }, kZelErrHandle},
        {"size", [&] { return ZelSetExtractFileSizeLimit(gone, 1); }, kZelErrHandle},
        {"layer", [&] { return ZelSetDecompressLayer(gone, 1); }, kZelErrHandle},
        {"count", [&] { return ZelSetExtractFileCountLimit(gone, 1, nullptr); }, kZelErrHandle},
        {"ratio", [&] { return ZelSetExtractFileRatioLimit(gone, 1, nullptr); }, kZelErrHandle},
        {"flag", [&] { return ZelSetActiveScanFlag(gone, 1); }, kZelErrHandle},
        {"extension", [&] { return ZelAddProcessExtName(gone, "exe"); }, kZelErrHandle},
        {"archive extension", [&] { return ZelAddArchProcessExtName(gone, "zip"); }, kZelErrHandle},
        {"extension count", [&] { return ZelGetProcessExtNumber(gone); }, kZelErrHandle},
        {"need process", [&] { return ZelFileNeedProcess(gone, "a.exe"); }, kZelErrHandle},
        {"config", [&] { return ZelSetConfig(gone, kZelConfigGreyArea, 0, nullptr); }, kZelErrHandle},
        {"file callback", [&] { return ZelSetProcessFileCallBackFunc(gone, countCalls); }, kZelErrHandle},
        {"post callback", [&] { return ZelSetPostExtractArchFunc(gone, nullptr); }, kZelErrHandle},
    };
    // Rows must run from top to bottom, since those that return a previous value depend on the row
    // before them. A new row that changes a limit belongs after such a pair, not inside it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.call(), c.want);
    }
    EXPECT_EQ(ZelQuit(h), kZelOk);
}

TEST(ZelqaHandle, ExtensionListDecidesWhatNeedsProcessing)
{
    int h = 0;
    ASSERT_EQ(ZelInit(0, "t", 0, &h), kZelOk);
    EXPECT_EQ(ZelFileNeedProcess(h, "/tmp/a.exe"), 0);  // an empty list takes nothing
    // Four names are added but the list grows by three: "exe" and ".EXE" are the same entry,
    // because a leading dot is dropped and case is ignored. The count of 3 further down depends on
    // this.
    for (const char* ext : {"exe", ".EXE", "com", "Doc"}) EXPECT_EQ(ZelAddProcessExtName(h, ext), kZelOk);
    // Refused are names with nothing left after the dot, those with a wildcard, slash, inner dot
    // or space, and the last one, which is 17 characters long.
    for (const char* bad : {"", ".", "*.exe", "a/b", "a.b", "with space", "seventeen-letters"}) {
        EXPECT_EQ(ZelAddProcessExtName(h, bad), kZelErrParam) << bad;
    }
    EXPECT_EQ(ZelAddProcessExtName(h, nullptr), kZelErrParam);
    // Archive extensions are kept apart: this one leaves the count at 3, and "archive.zip" still
    // needs no processing in the table below.
    EXPECT_EQ(ZelAddArchProcessExtName(h, "zip"), kZelOk);
    EXPECT_EQ(ZelGetProcessExtNumber(h), 3);

    struct Case {
        const char* path;
        int want;
    } cases[] = {
        {"/tmp/ZEPA-DECODED-BODY-Ab12Cd-invoice.EXE", 1},
        {"report.doc", 1},
        {"GAME.Com", 1},
        {"archive.zip", 0},
        {"a.exe.txt", 0},
        {"noextension", 0},
        {"dir.exe/file", 0},
        {"trailing.", 0},
        {"", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Only what follows the last dot of the last path component counts: "a.exe.txt" is judged
        // by txt, and "dir.exe/file" has no extension at all. An empty path simply gives 0, while
        // a null one is a parameter error.
        EXPECT_EQ(ZelFileNeedProcess(h, c.path), c.want);
    }
    EXPECT_EQ(ZelFileNeedProcess(h, nullptr), kZelErrParam);
    EXPECT_EQ(ZelQuit(h), kZelOk);
}

TEST(ZelqaHandle, ExtensionListIsBounded)
{
    int h = 0;
    ASSERT_EQ(ZelInit(0, "t", 0, &h), kZelOk);
    // Fills the list to its limit with names that all differ, E0, E1 and so on, so none of them is
    // dropped as a duplicate.
    for (int i = 0; i < kZelMaxExtensions; ++i) {
        ASSERT_EQ(ZelAddProcessExtName(h, ("E" + std::to_string(i)).c_str()), kZelOk);
    }
    EXPECT_EQ(ZelAddProcessExtName(h, "ONEMORE"), kZelErrParam);
    // With the list full, a name already in it must still succeed, so the search for duplicates
    // has to come before the check for room.
    EXPECT_EQ(ZelAddProcessExtName(h, "E0"), kZelOk);  // already there
    EXPECT_EQ(ZelGetProcessExtNumber(h), kZelMaxExtensions);
    EXPECT_EQ(ZelQuit(h), kZelOk);
}

TEST(ZelqaHandle, EngineInformation)
{
    int h = 0;
    ASSERT_EQ(ZelInit(0, "t", 0, &h), kZelOk);
    ZelEngineInfo info;
    std::memset(&info, 0, sizeof info);
    // The handle is an input field of the struct, so it is set after the memset, which would wipe
    // it.
    info.handle = h;
    ASSERT_EQ(ZelGetEngineInfo(&info), kZelOk);
    // The version must be groups of digits joined by hyphens, at least two of them: "1-2" matches,
    // while "1" and "1.2" do not.
    EXPECT_TRUE(std::regex_match(info.version, std::regex("[0-9]+(-[0-9]+)+"))) << info.version;
    EXPECT_EQ(ZelQuit(h), kZelOk);

    // Emptied so that the next call, made with the handle just released, can be seen to leave the
    // version untouched when it fails.
    info.version[0] = '\0';
    EXPECT_EQ(ZelGetEngineInfo(&info), kZelErrHandle);
    EXPECT_EQ(info.version[0], '\0');
    info.handle = 0;
    EXPECT_EQ(ZelGetEngineInfo(&info), kZelErrHandle);
    EXPECT_EQ(ZelGetEngineInfo(nullptr), kZelErrParam);
}

TEST(ZelqaHandle, VirusProperties)
{
    TempDir dir;
    ASSERT_TRUE(writeStandardPatterns(dir.path()));
    int h = openMaster(dir.path());
    ASSERT_NE(h, 0);
    struct Case {
        const char* label;
        std::string name;
        int wantSpyware;
        std::string wantMajor;
        std::vector<std::string> wantMinors;
    } cases[] = {
        {"cleanable virus", kAlpha.name, 0, "Virus", {"Cleanable"}},
        {"virus that cannot be cleaned", kBravo.name, 0, "Virus", {}},
        {"cleanable spyware from the malware pattern", kSpy.name, 1, "Spyware", {"Cleanable", "Grey area"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Neither 0 nor 1, so a flag the call does not write fails the comparison for every virus
        // in the table.
        int flag = -1;
        EXPECT_EQ(ZelGetVirusPropertyByName(h, c.name.c_str(), kZelPropertyFlag, "Spyware", &flag), kZelOk);
        EXPECT_EQ(flag, c.wantSpyware);
        ZelTypeEntry entry;
        ASSERT_EQ(ZelGetVirusPropertyByName(h, c.name.c_str(), kZelPropertyMajorType, nullptr, &entry), kZelOk);
        EXPECT_EQ(std::string(entry.name), c.wantMajor);
        const int total = static_cast<int>(c.wantMinors.size());
        // Room for one entry, as callers first ask: the total comes back, one is filled.
        ZelTypeList list{1, &entry};
        // The count goes in as the room available and comes back as the number of entries filled,
        // while the return value is the total there is. For the spyware, with room for 1, the call
        // returns 2 and leaves the count at 1.
        EXPECT_EQ(ZelGetVirusPropertyByName(h, c.name.c_str(), kZelPropertyMinorTypes, nullptr, &list), total);
        EXPECT_EQ(list.count, std::min(total, 1));
        if (total > 0) {
            EXPECT_EQ(std::string(entry.name), c.wantMinors[0]);
        }
        // Room for all and one more.
        std::vector<ZelTypeEntry> entries(c.wantMinors.size() + 1);
        // The extra entry shows that the count drops from the room offered to the number filled.
        // It also keeps the array from being empty for the virus without minor types.
        ZelTypeList all{total + 1, entries.data()};
        EXPECT_EQ(ZelGetVirusPropertyByName(h, c.name.c_str(), kZelPropertyMinorTypes, nullptr, &all), total);
        ASSERT_EQ(all.count, total);
        for (int i = 0; i < total; ++i) EXPECT_EQ(std::string(entries[i].name), c.wantMinors[i]);
        // A null array is accepted when the room is 0, so a caller can ask for the total first and
        // allocate afterwards.
        ZelTypeList none{0, nullptr};
        EXPECT_EQ(ZelGetVirusPropertyByName(h, c.name.c_str(), kZelPropertyMinorTypes, nullptr, &none), total);
        EXPECT_EQ(none.count, 0);
    }
    int flag = 5;
    EXPECT_EQ(ZelGetVirusPropertyByName(h, "No.Such.Virus", kZelPropertyFlag, "Spyware", &flag), kZelErrNoVirus);
    // As in the scan without patterns, a failed lookup sets the flag to 0 and does not leave the
    // caller's old value of 5.
    EXPECT_EQ(flag, 0);
    // The virus is known here, so the error comes from the flag name: "Adware" is not one the
    // engine answers for.
    EXPECT_EQ(ZelGetVirusPropertyByName(h, kSpy.name.c_str(), kZelPropertyFlag, "Adware", &flag), kZelErrParam);
    EXPECT_EQ(ZelGetVirusPropertyByName(h, kSpy.name.c_str(), kZelPropertyFlag, nullptr, &flag), kZelErrParam);
    EXPECT_EQ(ZelGetVirusPropertyByName(h, kSpy.name.c_str(), 0x1000003, nullptr, &flag), kZelErrParam);
    ZelTypeList bad{-1, nullptr};
    EXPECT_EQ(ZelGetVirusPropertyByName(h, kSpy.name.c_str(), kZelPropertyMinorTypes, nullptr, &bad), kZelErrParam);
    EXPECT_EQ(ZelGetVirusPropertyByName(h + 1000, kSpy.name.c_str(), kZelPropertyFlag, "Spyware", &flag),
              kZelErrHandle);
    EXPECT_EQ(ZelQuit(h), kZelOk);
}

TEST(ZelqaHandle, ChildrenScanConcurrentlyWhileTheMasterGoes)
{
    TempDir dir;
    ASSERT_TRUE(writeStandardPatterns(dir.path()));
    int master = openMaster(dir.path());
    ASSERT_NE(master, 0);
    // Three members, one of them clean, give a count of 2. One hit needs the virus pattern and the
    // other the malware pattern, so a thread that loses either of them is noticed.
    const std::string archive = makeZip({{"a.txt", "clean"}, {"b.txt", kInfected}, {"c.bin", kSpy.bytes}});
    ASSERT_FALSE(archive.empty());
    std::vector<int> children(4);
    // All children exist before the master is released below, because a released handle is refused
    // as a parent.
    for (int& c : children) ASSERT_EQ(ZelInit(0, "child", master, &c), kZelOk);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int c : children) {
        // The handle is captured by value, as the loop variable changes with each pass. The
        // archive and the error counter are captured by reference and stay valid because the
        // threads are joined before the test returns.
        threads.emplace_back([c, &archive, &wrong] {
            for (int i = 0; i < 50; ++i) {
                if (virusesIn(c, archive) != 2) ++wrong;
            }
            // Each thread releases its own handle, so whichever finishes last drops the core,
            // possibly while the main thread waits in join.
            if (ZelQuit(c) != kZelOk) ++wrong;
        });
    }
    // Released while up to four threads may be in the middle of their 50 scans each; none of the
    // 200 results may change because of it.
    EXPECT_EQ(ZelQuit(master), kZelOk);
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

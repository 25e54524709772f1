// Virus filter on the stand-in engine: the per-file callback's engine
// action per archive layer and the records it keeps, archive conditions,
// rescans on disk, engine failures, the extension scan level, and the
// engine set-up from the configuration. Each case builds its own master,
// so no pool is involved here.
#include <gtest/gtest.h>

#include <cstring>

#include "DaemonTestUtil.h"
#include "QorVirusFilter.h"

using namespace daemontest;
using zelqatest::kAlpha;
using zelqatest::kBravo;
using zelqatest::kSpy;
using zelqatest::makeZip;

namespace {

// In these tests alpha is a virus the engine can clean, bravo one it cannot, and spy a cleanable
// spyware, which takes other_threat_first_action where the two viruses take general_first_action.
const std::string A = kAlpha.name;
const std::string B = kBravo.name;
const std::string S = kSpy.name;
// A hit on this signature comes without virus information, so the filter records it with no virus
// name.
const zelqatest::Sig kGeneric{"ZEPA.Test.Generic", false, false, "ZEPA-TEST-MARKER-GENERIC-5B81", true};

// Each record as "name|layer|engine action|outcome|virus names", the
// scanned file's own path shown as "<file>".
std::vector<std::string> recordsOf(const QorVirusResult& r, const std::string& path)
{
    // The numbers in a line are, in order, layer, engine action and outcome. For a virus, outcome
    // 0 goes with a clean, 2 with a member deleted from its archive and 1 with a virus the engine
    // left in place; an archive condition has 0 throughout. Engine action 4 stands where the
    // settings ask for a delete that the engine cannot do: a member in memory or one below layer
    // 1.
    std::vector<std::string> out;
    for (const auto& rec : r.records) {
        std::string name = rec->fileName;
        // A file in memory is recorded with an empty name. The empty() check keeps that name from
        // matching an empty path and being shown as the file mark.
        if (!path.empty() && name == path) name = "<file>";
        std::string line = name + "|" + std::to_string(rec->layer) + "|" + std::to_string(rec->engineAction) + "|" +
                           std::to_string(rec->outcome) + "|";
        for (size_t i = 0; i < rec->virusNames.size(); ++i) line += (i ? "," : "") + rec->virusNames[i];
        out.push_back(line);
    }
    return out;
}

std::string zip1(const zelqatest::Sig& sig)
{
    // The infected member sits at layer 1. b.txt stays when the engine deletes a.txt, so the
    // archive is not left empty.
    return makeZip({{"a.txt", infected(sig)}, {"b.txt", "fine"}});
}

std::string zip2(const zelqatest::Sig& sig)
{
    // Here the virus is at layer 2, where a record names the archive around it: "x.txt (in
    // in.zip)".
    return makeZip({{"in.zip", makeZip({{"x.txt", infected(sig)}, {"y.txt", "y"}})}, {"b.txt", "fine"}});
}

std::string zip3(const zelqatest::Sig& sig)
{
    // At layer 3 the record lists the archives from the outside in: "deep.txt (in l1.zip) (in
    // l2.zip)".
    return makeZip({{"l1.zip", makeZip({{"l2.zip", makeZip({{"deep.txt", infected(sig)}})}})}});
}

class VirusFilter : public ConfiguredTest {
protected:
    // Rescans default to none, so a test sees the outcome of a single scan unless it asks for
    // more.
    static Ini actions(const std::string& first, const std::string& second, const std::string& other,
                       const std::string& rescans = "0")
    {
        return {{"virus_filter",
                 {{"general_first_action", first},
                  {"general_second_action", second},
                  {"other_threat_first_action", other},
                  {"multiple_scan_times", rescans}}}};
    }
};

}  // namespace

TEST_F(VirusFilter, EngineActionPerLayer)
{
    // A case follows one path: the callback picks an engine action from the layer, the kind of
    // virus and the settings, the engine does it or not, and what is left decides the action on
    // the whole attachment. With "3", "1" and a bravo file, the engine is asked to clean (3),
    // fails (outcome 1), and the second action DELETE gives kStateRemove. With PASS or DELETE
    // first, the engine is asked for nothing at layer 0, and the first action applies directly.
    struct Case {
        const char* label;
        std::string first, second, other;
        std::string name, bytes;
        bool onDisk;
        int wantState;
        std::vector<std::string> wantRecords;
        // kActionNone goes with a file in which the engine dealt with the virus itself; if one
        // member is cleaned and another left, the action for the one left stands, as in the row
        // with two members.
        int wantDetected, wantCleaned, wantAction;
    } cases[] = {
        // The scanned file itself: cleaned only when CLEAN comes first.
        {"layer 0, CLEAN done", "3", "1", "3", "t.txt", infected(kAlpha), true, kStateCleaned,
         {"<file>|0|3|0|" + A}, 1, 1, kActionNone},
        {"layer 0, cannot be cleaned: second DELETE", "3", "1", "3", "t.txt", infected(kBravo), true, kStateRemove,
         {"<file>|0|3|1|" + B}, 1, 0, kActionDelete},
        {"layer 0, cannot be cleaned: second PASS", "3", "0", "3", "t.txt", infected(kBravo), true, kStatePassed,
         {"<file>|0|3|1|" + B}, 1, 0, kActionPass},
        {"layer 0, PASS first", "0", "1", "3", "t.txt", infected(kAlpha), true, kStatePassed,
         {"<file>|0|0|1|" + A}, 1, 0, kActionPass},
        {"layer 0, DELETE first", "1", "0", "3", "t.txt", infected(kAlpha), true, kStateRemove,
         {"<file>|0|0|1|" + A}, 1, 0, kActionDelete},
        {"layer 0, QUARANTINE first", "2", "0", "3", "t.txt", infected(kAlpha), true, kStateRemove,
         {"<file>|0|0|1|" + A}, 1, 0, kActionQuarantine},
        {"layer 0 in memory: no clean there", "3", "1", "3", "t.txt", infected(kAlpha), false, kStateRemove,
         {"|0|3|1|" + A}, 1, 0, kActionDelete},
        {"spyware at layer 0 takes the other-threat action", "0", "1", "3", "t.txt", infected(kSpy), true,
         kStateCleaned, {"<file>|0|3|0|" + S}, 1, 1, kActionNone},
        // First layer: a cleanable member is cleaned or deleted inside the archive.
        {"layer 1 cleanable, CLEAN", "3", "1", "3", "t.zip", zip1(kAlpha), true, kStateCleaned,
         {"a.txt|1|3|0|" + A}, 1, 1, kActionNone},
        {"layer 1 cleanable, DELETE", "1", "0", "3", "t.zip", zip1(kAlpha), true, kStateCleaned,
         {"a.txt|1|1|2|" + A}, 1, 1, kActionNone},
        {"layer 1 cleanable, QUARANTINE deletes the member", "2", "0", "3", "t.zip", zip1(kAlpha), true,
         kStateCleaned, {"a.txt|1|1|2|" + A}, 1, 1, kActionNone},
        {"layer 1 cleanable, PASS", "0", "1", "3", "t.zip", zip1(kAlpha), true, kStatePassed,
         {"a.txt|1|0|1|" + A}, 1, 0, kActionPass},
        {"layer 1 not cleanable, CLEAN then PASS", "3", "0", "3", "t.zip", zip1(kBravo), true, kStatePassed,
         {"a.txt|1|0|1|" + B}, 1, 0, kActionPass},
        {"layer 1 not cleanable, CLEAN then DELETE", "3", "1", "3", "t.zip", zip1(kBravo), true, kStateCleaned,
         {"a.txt|1|1|2|" + B}, 1, 1, kActionNone},
        {"layer 1 not cleanable, DELETE", "1", "0", "3", "t.zip", zip1(kBravo), true, kStateCleaned,
         {"a.txt|1|1|2|" + B}, 1, 1, kActionNone},
        {"layer 1 not cleanable, PASS", "0", "1", "3", "t.zip", zip1(kBravo), true, kStatePassed,
         {"a.txt|1|0|1|" + B}, 1, 0, kActionPass},
        {"layer 1 in memory: no delete there", "1", "0", "3", "t.zip", zip1(kAlpha), false, kStateRemove,
         {"a.txt|1|4|1|" + A}, 1, 0, kActionDelete},
        {"two members, one cleaned", "3", "0", "3", "t.zip",
         makeZip({{"a.txt", infected(kAlpha)}, {"b.txt", infected(kBravo)}}), true, kStatePassed,
         {"a.txt|1|3|0|" + A, "b.txt|1|0|1|" + B}, 2, 1, kActionPass},
        {"unknown first action leaves the engine's own", "7", "0", "3", "t.zip", zip1(kAlpha), true, kStateRemove,
         {"a.txt|1|0|1|" + A}, 1, 0, 7},
        // Deeper: never cleaned, and the engine cannot delete there.
        {"layer 2, CLEAN then PASS", "3", "0", "3", "t.zip", zip2(kAlpha), true, kStatePassed,
         {"x.txt (in in.zip)|2|0|1|" + A}, 1, 0, kActionPass},
        {"layer 2, CLEAN then DELETE drops the whole file", "3", "1", "3", "t.zip", zip2(kAlpha), true,
         kStateRemove, {"x.txt (in in.zip)|2|4|1|" + A}, 1, 0, kActionDelete},
        {"layer 2, QUARANTINE", "2", "1", "3", "t.zip", zip2(kAlpha), true, kStateRemove,
         {"x.txt (in in.zip)|2|4|1|" + A}, 1, 0, kActionQuarantine},
        {"layer 3 spyware, other-threat PASS", "1", "1", "0", "t.zip", zip3(kSpy), true, kStatePassed,
         {"deep.txt (in l1.zip) (in l2.zip)|3|0|1|" + S}, 1, 0, kActionPass},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The settings go in before the filter is built, as its set-up reads the configuration.
        Env::get().configure(actions(c.first, c.second, c.other));
        QorVirusFilter filter(0);
        ASSERT_TRUE(filter.isValid());
        auto file = workFile(c.name, c.bytes, c.onDisk);
        EXPECT_EQ(filter.filter(file.get()), c.wantState);
        const QorVirusResult& r = *filter.getResult();
        EXPECT_EQ(recordsOf(r, c.onDisk ? file->getPathCStr() : ""), c.wantRecords);
        EXPECT_EQ(r.detectedCount, c.wantDetected);
        EXPECT_EQ(r.cleanedCount, c.wantCleaned);
        EXPECT_EQ(r.attachmentAction, c.wantAction);
        EXPECT_EQ(!filter.quarantinedPath().empty(), c.wantAction == kActionQuarantine);
        // Left rewound, with what the engine made of it.
        EXPECT_EQ(rest(*file), c.onDisk ? zepatest::readFile(file->getPathCStr()) : c.bytes);
        if (c.wantState == kStateCleaned) {
            // A new filter has no records of the first scan, so its answer rests on the file as
            // the engine left it.
            QorVirusFilter again(0);
            EXPECT_EQ(again.filter(file.get()), kStateUntouched) << "nothing left after cleaning";
        }
    }
}

TEST_F(VirusFilter, ArchiveConditions)
{
    LevelGuard level(3);
    // odd.bin is stored and then has its method number changed to 9, Deflate64 in the ZIP format,
    // so the engine meets a method it does not support without a tool that can write one.
    std::string deflate64 = makeZip({{"odd.bin", "some data", ZIP_CM_STORE}, {"ok.txt", "fine"}});
    ASSERT_TRUE(zelqatest::patchMethod(deflate64, "odd.bin", 9));
    const std::string encrypted =
        makeZip({{"secret.txt", infected(kAlpha), ZIP_CM_DEFLATE, true}, {"open.txt", "hi"}});
    const std::string three = makeZip({{"1.txt", "1"}, {"2.txt", "2"}, {"3.txt", "3"}});
    // Two limits are passed by a single step: three members against a limit of 2, so the third is
    // recorded, and 1000 bytes against 999. The ratio row packs 100000 equal bytes, far beyond 10
    // to 1, and the layer row puts an archive in an archive with a limit of 1. An empty wantDebug
    // means the log is not checked.
    struct Case {
        const char* label;
        Ini settings;
        std::string bytes;
        int wantState;
        // A condition is recorded at layer 0, with the condition's name in place of a virus name,
        // and its state comes from the password or ccv action, not from the general ones. In the
        // last row the engine cleans a.txt, and the quarantine asked for secret.txt still stands.
        std::vector<std::string> wantRecords;
        int wantAction;
        std::string wantDebug;
    } cases[] = {
        {"password, DELETE", {{"virus_filter", {{"password_protected_file_action", "1"}}}}, encrypted, kStateRemove,
         {"secret.txt|0|0|0|PASSWORD_PROTECTED_FILE"}, kActionDelete,
         "Password protected ZIP file, file name=secret.txt"},
        {"password, PASS", {{"virus_filter", {{"password_protected_file_action", "0"}}}}, encrypted, kStatePassed,
         {"secret.txt|0|0|0|PASSWORD_PROTECTED_FILE"}, kActionPass, ""},
        {"unsupported method", {{"virus_filter", {{"ccv_file_action", "0"}}}}, deflate64, kStatePassed,
         {"odd.bin|0|0|0|NO_SUPP_ERR"}, kActionPass, "Unsupported format, pfcb_status=-91"},
        {"member count",
         {{"virus_filter", {{"ccv_file_action", "2"}}},
          {"ZELQA", {{"decompress_number", "1"}, {"decompress_number_limit", "2"}}}},
         three, kStateRemove, {"3.txt|0|0|0|ZIP_FILE_COUNT_ERR"}, kActionQuarantine,
         "Exceeds compressed file constraint, pfcb_status=-69"},
        {"member count switched off",
         {{"virus_filter", {{"ccv_file_action", "2"}}},
          {"ZELQA", {{"decompress_number", "0"}, {"decompress_number_limit", "2"}}}},
         three, kStateUntouched, {}, kActionNone, ""},
        {"ratio",
         {{"virus_filter", {{"ccv_file_action", "1"}}},
          {"ZELQA", {{"decompress_ratio", "1"}, {"decompress_ratio_limit", "10"}}}},
         makeZip({{"zeros.bin", std::string(100000, '\0')}}), kStateRemove, {"zeros.bin|0|0|0|ZIP_RATIO_ERR"},
         kActionDelete, "Exceeds compressed file constraint, pfcb_status=-71"},
        {"size",
         {{"virus_filter", {{"ccv_file_action", "1"}}},
          {"ZELQA", {{"decompress_size", "1"}, {"decompress_size_limit", "999"}}}},
         makeZip({{"big.txt", std::string(1000, 'k')}}), kStateRemove, {"big.txt|0|0|0|EXTRACT_TOO_BIG_ERR"},
         kActionDelete, "Exceeds compressed file constraint, pfcb_status=-76"},
        {"layer",
         {{"virus_filter", {{"ccv_file_action", "1"}}},
          {"ZELQA", {{"decompress_layer", "1"}, {"decompress_layer_limit", "1"}}}},
         makeZip({{"inner.zip", makeZip({{"x.txt", "x"}})}}), kStateRemove,
         {"inner.zip|0|0|0|MAX_DECOMPRESS_ERR"}, kActionDelete,
         "Exceeds compressed file constraint, pfcb_status=-78"},
        {"a condition is never counted as cleaned",
         {{"virus_filter", {{"password_protected_file_action", "2"}}}},
         makeZip({{"secret.txt", "hidden", ZIP_CM_DEFLATE, true}, {"a.txt", infected(kAlpha)}}), kStateRemove,
         {"secret.txt|0|0|0|PASSWORD_PROTECTED_FILE", "a.txt|1|3|0|" + A}, kActionQuarantine, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Env::get().configure(c.settings);
        QorVirusFilter filter(0);
        ASSERT_TRUE(filter.isValid());
        auto file = workFile("t.zip", c.bytes, true);
        // The mark is set after the filter is built, so lines from its set-up are not searched.
        LogMark debug(kLogDebug);
        EXPECT_EQ(filter.filter(file.get()), c.wantState);
        EXPECT_EQ(recordsOf(*filter.getResult(), ""), c.wantRecords);
        EXPECT_EQ(filter.getResult()->attachmentAction, c.wantAction);
        if (!c.wantDebug.empty()) {
            EXPECT_TRUE(contains(debug.since(), "]" + c.wantDebug + "\n")) << debug.since();
        }
    }
}

TEST_F(VirusFilter, RescansOnDisk)
{
    // Two cleanable viruses: the engine reports the first one per scan.
    const std::string two = "x" + kAlpha.bytes + "y" + kSpy.bytes + "z";
    const std::string zeros(kAlpha.bytes.size(), '\0');
    // Rescans are numbered from 0. With five allowed, the first scan cleans alpha, rescan 0 cleans
    // spy and rescan 1 finds nothing, so no line with number 2 may appear. With one allowed,
    // rescan 0 uses up the limit and "No more virus" is not reached. A rescan needs the engine to
    // have changed something or the file to move from memory to disk; a bare failure on disk gives
    // none.
    struct Case {
        const char* label;
        std::string first, rescans, bytes;
        bool onDisk;
        int wantState;
        std::vector<std::string> wantRecords;
        // A memory file is written to disk for its rescan and stays a disk file afterwards. The
        // records of the memory scan give way to those of the rescan: the row expects one record
        // with outcome 0, and not the failed clean in memory as well.
        bool wantOnDisk;
        std::string wantDebug, wantNoDebug;
    } cases[] = {
        {"no rescan: the second virus stays", "3", "0", two, true, kStateCleaned, {"<file>|0|3|0|" + A}, true, "",
         "Multiple Scan Times=0"},
        {"one rescan cleans the second", "3", "1", two, true, kStateCleaned,
         {"<file>|0|3|0|" + A, "<file>|0|3|0|" + S}, true, "Multiple Scan Times=0", "No more virus"},
        {"rescans stop when nothing new is found", "3", "5", two, true, kStateCleaned,
         {"<file>|0|3|0|" + A, "<file>|0|3|0|" + S}, true, "No more virus has been found. Total number=2",
         "Multiple Scan Times=2"},
        {"nothing asked of the engine: no rescan", "0", "5", two, true, kStatePassed, {"<file>|0|0|1|" + A}, true,
         "", "Multiple Scan Times"},
        {"memory, no rescan: the detection stands", "3", "0", infected(kAlpha), false, kStateRemove,
         {"|0|3|1|" + A}, false, "", "Dump data to disk"},
        {"memory, rescan on disk cleans it", "3", "1", infected(kAlpha), false, kStateCleaned,
         {"<file>|0|3|0|" + A}, true, "Dump data to disk, file name=", ""},
        {"memory archive, rescan on disk deletes the member", "1", "1", zip1(kAlpha), false, kStateCleaned,
         {"a.txt|1|1|2|" + A}, true, "", ""},
        // What the engine cannot do it cannot do on a rescan either.
        {"cannot be cleaned: no rescan", "3", "3", infected(kBravo), true, kStateRemove, {"<file>|0|3|1|" + B}, true,
         "", "Multiple Scan Times"},
        {"a rescan after a clean records the member it cannot delete once", "3", "3",
         makeZip({{"a.txt", infected(kAlpha)}, {"in.zip", makeZip({{"x.txt", infected(kBravo)}})}}), true,
         kStateRemove, {"a.txt|1|3|0|" + A, "x.txt (in in.zip)|2|4|1|" + B}, true,
         "No more virus has been found. Total number=2", "Multiple Scan Times=1"},
    };
    LevelGuard level(3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The second action is DELETE and the other-threat action CLEAN throughout, so spy can be
        // cleaned even though the rows set just the general first action.
        Env::get().configure(actions(c.first, "1", "3", c.rescans));
        QorVirusFilter filter(0);
        ASSERT_TRUE(filter.isValid());
        auto file = workFile("t.bin", c.bytes, c.onDisk);
        LogMark debug(kLogDebug);
        EXPECT_EQ(filter.filter(file.get()), c.wantState);
        EXPECT_EQ(recordsOf(*filter.getResult(), file->getPathCStr()), c.wantRecords);
        EXPECT_EQ(file->getType(), c.wantOnDisk ? kFileDisk : kFileMemory);
        const std::string lines = debug.since();
        if (!c.wantDebug.empty()) {
            EXPECT_TRUE(contains(lines, c.wantDebug)) << lines;
        }
        if (!c.wantNoDebug.empty()) {
            EXPECT_FALSE(contains(lines, c.wantNoDebug)) << lines;
        }
        EXPECT_EQ(rest(*file), c.wantOnDisk ? zepatest::readFile(file->getPathCStr()) : c.bytes);
    }
}

TEST_F(VirusFilter, FailedMoveToDiskIsAnError)
{
    Env::get().configure(actions("3", "1", "3", "1"));
    QorVirusFilter filter(0);
    ASSERT_TRUE(filter.isValid());
    const std::string dir = Env::get().tmpDir() + "/gone";
    // The directory has to exist while the file object is made and be gone before the scan. The
    // rescan then cannot write the memory file to disk, and that must end as an error, not as the
    // result of the memory scan.
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    auto file = workFile("t.txt", infected(kAlpha), false, dir);
    ASSERT_EQ(removeDirRecursive(dir.c_str(), 1), 0);
    EXPECT_EQ(filter.filter(file.get()), kStateError);
}

TEST_F(VirusFilter, EngineFailuresAreErrors)
{
    LevelGuard level(2);
    struct Case {
        const char* label;
        int swap;  // 0 keep the handle, 1 a handle without patterns, 2 an unknown handle, 3 without callback
        int file;  // 0 memory, 1 disk file gone, 2 odd file
        int wantState;
        std::string wantLine;
    } cases[] = {
        {"no pattern loaded", 1, 0, kStateError, "[ERROR]Virus Filter exception during the first phase. ret=-4"},
        {"unknown handle", 2, 0, kStateError, "[ERROR]Virus Filter exception during the first phase. ret=-3"},
        {"file gone from disk", 0, 1, kStateError, ""},
        {"neither disk nor memory", 0, 2, kStateError, "[ERROR]File is corrupted during virus scanning."},
        {"a scan that ends well without a callback is clean", 3, 0, kStateUntouched, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        QorVirusFilter filter(0);
        ASSERT_TRUE(filter.isValid());
        // The filter's own handle is kept aside, since some cases put another in its place and the
        // filter has to get its own back before it is destroyed.
        const int own = filter.engineHandle;
        int other = 0;
        if (c.swap == 1 || c.swap == 3) {
            // A freshly opened engine has no patterns and no callback. Case 1 leaves it so and
            // fails with -4; case 3 loads patterns below but sets no callback, so the infected
            // file is scanned, nothing is reported to the filter, and the state is
            // kStateUntouched.
            ASSERT_EQ(ZelInit(0, "test", 0, &other), kZelOk);
        }
        if (c.swap == 3) {
            ASSERT_EQ(ZelSetPatternPath(other, Env::get().patternDir().c_str()), kZelOk);
            ASSERT_EQ(ZelReadVirusPattern(other, 0, "vkvptn.", nullptr), kZelOk);
        }
        if (c.swap == 2) other = own + 1000;
        if (other) filter.engineHandle = other;
        std::unique_ptr<QorFile> file;
        if (c.file == 2) {
            file = std::make_unique<OddFile>();
        } else {
            file = workFile("t.txt", infected(kAlpha), c.file == 1);
            if (c.file == 1) {
                ASSERT_EQ(unlink(file->getPathCStr()), 0);
            }
        }
        LogMark general(kLogGeneral);
        EXPECT_EQ(filter.filter(file.get()), c.wantState);
        if (!c.wantLine.empty()) {
            EXPECT_TRUE(contains(general.since(), c.wantLine + "\n")) << general.since();
        }
        // The unknown handle was made up by adding 1000 and not opened, so there is nothing to
        // quit.
        if (other && c.swap != 2) (void)ZelQuit(other);
        filter.engineHandle = own;
    }
}

TEST_F(VirusFilter, ScanLevelDecidedOnce)
{
    // The level must be exactly "2" for the extension list to count: "20" and "2k" begin with a 2
    // and still scan the file. With the list in force, an empty one matches no file, and the
    // comparison ignores case.
    struct Case {
        const char* label;
        std::string level, extensions, name;
        bool wantScanned;
    } cases[] = {
        {"listed extension", "2", "exe zip", "a.exe", true},
        {"extension in another case", "2", "EXE", "a.exe", true},
        {"extension not listed", "2", "exe zip", "a.txt", false},
        {"empty list", "2", "", "a.exe", false},
        {"20 is no extension level", "20", "exe", "a.txt", true},
        {"2k is no extension level", "2k", "exe", "a.txt", true},
        {"missing level scans all", "", "exe", "a.txt", true},
        {"level 1 scans all", "1", "exe", "a.txt", true},
    };
    LevelGuard level(3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // PASS for all three actions makes the state tell the two ways apart: the file is infected
        // in every row, so a scan gives kStatePassed and a skipped one kStateUntouched.
        Ini ini = actions("0", "0", "0");
        ini["virus_filter"]["scan_level"] = c.level;
        ini["virus_filter"]["scan_extension"] = c.extensions;
        Env::get().configure(ini);
        QorVirusFilter filter(0);
        ASSERT_TRUE(filter.isValid());
        auto file = workFile(c.name, infected(kAlpha), false);
        LogMark debug(kLogDebug);
        EXPECT_EQ(filter.filter(file.get()), c.wantScanned ? kStatePassed : kStateUntouched);
        EXPECT_EQ(contains(debug.since(), "Extension mismatch, no need to process "), !c.wantScanned);
    }
}

TEST_F(VirusFilter, DetectionsWithoutVirusInformation)
{
    zepatest::TempDir patterns;
    // Both pattern files are needed: with the grey area scan on, the set-up also loads the vkaptn
    // file and fails without it.
    ASSERT_TRUE(zelqatest::writePattern(patterns.path(), "vkvptn.7", 7, {kAlpha, kGeneric}));
    ASSERT_TRUE(zelqatest::writePattern(patterns.path(), "vkaptn.7", 7, {kSpy}));
    const std::string g = "g.txt";
    const std::string inZip = makeZip({{g, infected(kGeneric)}, {"b.txt", "fine"}});
    // Without virus information a member is deleted, not cleaned: a first action of CLEAN gives
    // engine action 1 on disk. In memory that delete cannot be done, the record shows 4, and the
    // second action, "2", quarantines the whole file.
    struct Case {
        const char* label;
        std::string first, bytes;
        bool onDisk;
        int wantState;
        std::vector<std::string> wantRecords;
        int wantDetected, wantAction;
        bool wantTopLevelLine;
    } cases[] = {
        {"scanned file: recorded without a name; the general first action", "1", infected(kGeneric), false,
         kStateRemove, {"|0|0|1|"}, 1, kActionDelete, true},
        {"member deleted on disk", "3", inZip, true, kStateCleaned, {g + "|1|1|2|"}, 1, kActionNone, false},
        {"member in memory: general first, then second action", "3", inZip, false, kStateRemove, {g + "|1|4|1|"}, 1,
         kActionQuarantine, false},
    };
    LevelGuard level(3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The other-threat action is PASS, so a nameless hit treated as spyware would show up as
        // kStatePassed.
        Ini ini = actions(c.first, "2", "0");
        ini["ZELQA"]["pattern_path"] = patterns.path();
        Env::get().configure(ini);
        QorVirusFilter filter(0);
        ASSERT_TRUE(filter.isValid());
        auto file = workFile("t.bin", c.bytes, c.onDisk);
        LogMark debug(kLogDebug);
        EXPECT_EQ(filter.filter(file.get()), c.wantState);
        EXPECT_EQ(recordsOf(*filter.getResult(), ""), c.wantRecords);
        EXPECT_EQ(filter.getResult()->detectedCount, c.wantDetected);
        EXPECT_EQ(filter.getResult()->attachmentAction, c.wantAction);
        EXPECT_EQ(contains(debug.since(), "ZIP top level, filename="), c.wantTopLevelLine);
    }

    // A later detection without a name never changes an earlier file's record.
    Ini ini = actions("3", "1", "0");
    ini["ZELQA"]["pattern_path"] = patterns.path();
    Env::get().configure(ini);
    // One filter scans both files, so the first file's record is still in the result when the
    // nameless hit comes in. That hit must get a record of its own, with an empty virus list, and
    // leave alpha's name on the first.
    QorVirusFilter filter(0);
    ASSERT_TRUE(filter.isValid());
    auto cleaned = workFile("first.txt", infected(kAlpha), true);
    ASSERT_EQ(filter.filter(cleaned.get()), kStateCleaned);
    auto generic = workFile("second.txt", infected(kGeneric), false);
    EXPECT_EQ(filter.filter(generic.get()), kStateRemove);  // general first 3 failed, second 1
    EXPECT_EQ(recordsOf(*filter.getResult(), cleaned->getPathCStr()),
              (std::vector<std::string>{"<file>|0|3|0|" + A, "|0|3|1|"}));
    EXPECT_EQ(filter.getResult()->attachmentAction, kActionDelete);
}

TEST_F(VirusFilter, DebugLinesDescribeTheVirus)
{
    // The file is in memory and has an empty name, hence the empty brackets before the layer. A
    // virus with no minor type gets a line that says so, and spy has one line for each of its two
    // minor types.
    struct Case {
        const char* label;
        zelqatest::Sig sig;
        std::vector<std::string> want;
    } cases[] = {
        {"cleanable virus", kAlpha,
         {"]Virus Name:" + A + "\n", "]Major Type:Virus\n", "]Minor Type:Cleanable\n",
          "]<> Layer 0, set CLEAN to ZELQA.\n", "]Push virus info: " + A + "\n"}},
        {"virus without minor type", kBravo, {"]Major Type:Virus\n", "]No Minor Type\n"}},
        {"spyware with two minor types", kSpy,
         {"]Major Type:Spyware\n", "]Minor Type:Cleanable\n", "]Minor Type:Grey area\n"}},
    };
    LevelGuard level(3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        QorVirusFilter filter(0);
        ASSERT_TRUE(filter.isValid());
        auto file = workFile("t.txt", infected(c.sig), false);
        LogMark debug(kLogDebug);
        (void)filter.filter(file.get());
        const std::string lines = debug.since();
        for (const std::string& w : c.want) EXPECT_TRUE(contains(lines, w)) << w << " in\n" << lines;
    }
    // Only at the debug level.
    LevelGuard quiet(2);
    QorVirusFilter filter(0);
    auto file = workFile("t.txt", infected(kSpy), false);
    LogMark debug(kLogDebug);
    (void)filter.filter(file.get());
    EXPECT_EQ(debug.since(), "");
}

TEST_F(VirusFilter, CallbackBoundsWhatTheEngineHandsOver)
{
    QorVirusFilter filter(0);
    ASSERT_TRUE(filter.isValid());
    // A block deeper than the engine's slots, one outer name missing.
    std::vector<std::string> names;
    // names is filled completely before the loop below takes c_str() pointers from it. A
    // push_back() after that could move the strings and leave the block pointing at freed memory.
    for (int i = 0; i < kZelMaxLayers; ++i) names.push_back("n" + std::to_string(i));
    ZelVirusInfo info{};
    info.flags = kZelVirusCleanable;
    std::snprintf(info.name, sizeof info.name, "%s", A.c_str());
    PFCB deep{};
    deep.status = kZelStatusVirus;
    // The layer lies 5 past the slots layerNames has, so the callback has to stop at kZelMaxLayers
    // whatever the number says.
    deep.layer = kZelMaxLayers + 5;
    for (int i = 0; i < kZelMaxLayers; ++i) deep.layerNames[i] = names[static_cast<size_t>(i)].c_str();
    deep.layerNames[3] = nullptr;
    deep.virusInfo = &info;
    const std::string longName(5000, 'm');
    deep.fileName = longName.c_str();
    QorVirusResult r;
    deep.userData = &r;
    int action = kZelActionLeave;
    ASSERT_EQ(QorVirusFilter::processFileCallback(filter.engineHandle, &deep, kZelPhaseBefore, &action), 0);
    // The 5000-character member name is cut to 1024, while the outer names are still added after
    // it. Slot 0 is the scanned file itself and is not listed, and slot 3 is the null one, so the
    // text runs n1, n2, n4 and on.
    std::string want(1024, 'm');
    for (int i = 1; i < kZelMaxLayers; ++i) {
        if (i != 3) want += " (in n" + std::to_string(i) + ")";
    }
    ASSERT_EQ(r.records.size(), 1u);
    EXPECT_EQ(r.records[0]->fileName, want);
    EXPECT_EQ(action, kZelActionDelete);  // first CLEAN, second DELETE: never cleaned that deep

    // A call the callback cannot serve returns -1: an unknown status, no room for the engine
    // action, or no result to write to. A phase it does not handle returns 0 and changes nothing.
    struct Case {
        const char* label;
        int status;
        int phase;
        bool withAction;
        bool withUser;
        int want;
    } cases[] = {
        {"status unknown to the filter", -50, kZelPhaseBefore, true, true, -1},
        {"virus without room for the action", kZelStatusVirus, kZelPhaseBefore, false, true, -1},
        {"phase 2 without the action", kZelStatusVirus, kZelPhaseAfter, false, true, -1},
        {"no user data", kZelStatusClean, kZelPhaseBefore, true, false, -1},
        {"other phase", kZelStatusVirus, 3, true, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        QorVirusResult fresh;
        PFCB b{};
        b.status = c.status;
        b.userData = c.withUser ? &fresh : nullptr;
        b.fileName = "f";
        b.layerNames[0] = "f";
        int act = kZelActionLeave;
        EXPECT_EQ(QorVirusFilter::processFileCallback(filter.engineHandle, &b, c.phase, c.withAction ? &act : nullptr),
                  c.want);
        EXPECT_TRUE(fresh.records.empty());
        // The three virus rows lack either the action pointer or the first phase, so their
        // expected count is 0: a refused or ignored call leaves neither a record nor a detection.
        EXPECT_EQ(fresh.detectedCount, c.status > 0 && c.withAction && c.phase == kZelPhaseBefore ? 1 : 0);
    }
    EXPECT_EQ(QorVirusFilter::processFileCallback(filter.engineHandle, nullptr, kZelPhaseBefore, &action), -1);

    // Records stop at the limit; detections are still counted.
    QorVirusResult many;
    // Slot 0 names the scanned file and slot 1 its member, as layer 1 asks. The same block is
    // handed in again for each call, with its result in many.
    PFCB one{};
    one.status = kZelStatusVirus;
    one.layer = 1;
    one.layerNames[0] = "t";
    one.layerNames[1] = "m";
    one.fileName = "m";
    one.virusInfo = &info;
    one.userData = &many;
    // Ten calls past the limit still return 0: a full list is no failure. The list stays at
    // kMaxRecords, while the count ends 10 higher.
    for (size_t i = 0; i < QorVirusFilter::kMaxRecords + 10; ++i) {
        ASSERT_EQ(QorVirusFilter::processFileCallback(filter.engineHandle, &one, kZelPhaseBefore, &action), 0);
    }
    EXPECT_EQ(many.records.size(), QorVirusFilter::kMaxRecords);
    EXPECT_EQ(many.detectedCount, static_cast<int>(QorVirusFilter::kMaxRecords + 10));
}

TEST_F(VirusFilter, SetUpFromTheConfiguration)
{
    zepatest::TempDir virusOnly;
    ASSERT_TRUE(zelqatest::writePattern(virusOnly.path(), "vkvptn.1", 1, {kAlpha}));
    zepatest::TempDir empty;
    const std::string missing = Env::get().root() + "/missing";
    // A limit is handed to the engine when its switch is 1, so the count limit of -1 is refused
    // with decompress_number 1 and passes unseen with 0. In the same way a missing vkaptn file
    // matters just while grey_area_scan is on. A layer limit that is too large is accepted, a
    // negative one is not.
    struct Case {
        const char* label;
        Ini settings;
        std::string wantLine;  // "" = valid
    } cases[] = {
        {"standard", {}, ""},
        {"pattern path missing", {{"ZELQA", {{"pattern_path", missing}}}}, "[set pattern path, ret=-6]"},
        {"no virus pattern", {{"ZELQA", {{"pattern_path", empty.path()}}}}, "[load vkv pattern, ret=-4]"},
        {"grey area without its pattern", {{"ZELQA", {{"pattern_path", virusOnly.path()}}}},
         "[load vka pattern, ret=-4]"},
        {"grey area off needs no malware pattern",
         {{"ZELQA", {{"pattern_path", virusOnly.path()}}}, {"virus_filter", {{"grey_area_scan", "0"}}}}, ""},
        {"temporary directory missing", {{"admin", {{"tmp_path", missing}}}}, "[set tmp path, ret=-6]"},
        {"no temporary directory set", {{"admin", {{"tmp_path", ""}}}}, ""},
        {"count limit refused", {{"ZELQA", {{"decompress_number", "1"}, {"decompress_number_limit", "-1"}}}},
         "[set decompress num, ret=-99]"},
        {"count limit switched off", {{"ZELQA", {{"decompress_number", "0"}, {"decompress_number_limit", "-1"}}}},
         ""},
        {"size limit refused", {{"ZELQA", {{"decompress_size", "1"}, {"decompress_size_limit", "-5"}}}},
         "[set decompress size, ret=-99]"},
        {"layer limit clamped by the engine",
         {{"ZELQA", {{"decompress_layer", "1"}, {"decompress_layer_limit", "100"}}}}, ""},
        {"layer limit refused", {{"ZELQA", {{"decompress_layer", "1"}, {"decompress_layer_limit", "-1"}}}},
         "[set decompress layer, ret=-99]"},
        {"ratio limit refused", {{"ZELQA", {{"decompress_ratio", "1"}, {"decompress_ratio_limit", "-1"}}}},
         "[set decompress ratio, ret=-99]"},
    };
    LevelGuard level(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Env::get().configure(c.settings);
        // Set before the filter is built, because the lines looked at come from its constructor. A
        // valid set-up must write nothing to this log even at level 1.
        LogMark general(kLogGeneral);
        QorVirusFilter filter(0);
        EXPECT_EQ(filter.isValid(), c.wantLine.empty() ? 1 : 0);
        const std::string lines = general.since();
        if (c.wantLine.empty()) {
            EXPECT_EQ(lines, "");
        } else {
            EXPECT_TRUE(contains(lines, "[ERROR]Virus Filter initialization error. " + c.wantLine + "\n")) << lines;
        }
    }
    // The last row leaves a refused ratio limit in the configuration, so the standard one is put
    // back first.
    Env::get().configure();
    QorVirusFilter master(0);
    ASSERT_TRUE(master.isValid());
    // Built with a handle other than 0, a filter starts from that engine instead of setting up its
    // own. child is declared after master and so is destroyed first, while master still exists.
    QorVirusFilter child(master.engineHandle);
    EXPECT_TRUE(child.isValid());
    LogMark general(kLogGeneral);
    QorVirusFilter orphan(master.engineHandle + 1000);
    EXPECT_FALSE(orphan.isValid());
    // A failed start leaves the handle at 0, so the object does not keep the unknown number it was
    // given.
    EXPECT_EQ(orphan.engineHandle, 0);
    EXPECT_TRUE(contains(general.since(), "[ERROR]Virus Filter initialization error. [init, ret=-3]\n"));
}

// Scanning through the C interface: the callback sequence for plain files
// and ZIP archives (nested, encrypted, damaged, over each limit, behind
// bytes in front), read from disk and from memory, and the clean and delete
// actions carried out. Python's zipfile reads changed archives back.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "QorTestUtil.h"
#include "ZelqaTestUtil.h"
#include "zelqa.h"

using zepatest::TempDir;
using namespace zelqatest;

namespace {

// Records every callback as "<phase> <status> <layer names joined by ' > '>
// [virus name]" (phase 2 adds "a=<action>"), and post-extract calls as
// "post <names>"; a block that breaks the interface shows as "BAD ...".
struct Recorder {
    // A pointer to the recorder travels through the scan as the user data, and both callbacks
    // append here. The list therefore keeps the order between file calls and post-extract calls.
    std::vector<std::string> calls;
    // Asked in phase 1 and only for a detection. The default leaves the file as it is, which later
    // shows as "a=0".
    std::function<int(const PFCB&)> decide = [](const PFCB&) { return kZelActionLeave; };
    // File and post-extract calls share one count. The default -1 equals no index, so the scan is
    // not stopped.
    int failAtCall = -1;  // return nonzero from this call (0-based)
};

// Gives the path from the outermost file down to the current one, or a "BAD" text in its place.
// The text ends up in the recorded call, so a broken block fails the test's comparison of calls.
std::string describe(const PFCB& b, void* expectedUser)
{
    std::string path;
    // The bound on kZelMaxLayers keeps a layer that is too large from reading past the array. The
    // range itself is judged after the loop.
    for (int l = 0; l <= b.layer && l < kZelMaxLayers; ++l) {
        if (!b.layerNames[l]) return "BAD missing layer name";
        path += (l ? " > " : "") + std::string(b.layerNames[l]);
    }
    if (b.layer < 0 || b.layer >= kZelMaxLayers) return "BAD layer";
    // The slot above the current layer has to be null, or a name left over from a deeper archive
    // would go unnoticed. At the topmost layer there is no such slot to look at.
    if (b.layer + 1 < kZelMaxLayers && b.layerNames[b.layer + 1]) return "BAD name above layer";
    if (!b.fileName || std::string(b.fileName) != b.layerNames[b.layer]) return "BAD file name";
    if (b.userData != expectedUser) return "BAD user data";
    return path;
}

// The status in phase 1 is positive for a detection, 0 for a file without one and negative for a
// condition such as a limit. Only a detection sets the action.
int fileCallback(int, PFCB* b, int phase, int* action)
{
    auto* rec = static_cast<Recorder*>(b->userData);
    std::string line = std::to_string(phase) + " " + std::to_string(b->status) + " " + describe(*b, rec);
    if (phase == kZelPhaseBefore && b->status > 0) {
        // A detection may come without virus information, as heuristic ones do, so the pointer is
        // tested before the name is read.
        if (!b->virusInfo) line += " (no virus information)";
        else line += " " + std::string(b->virusInfo->name);
        *action = rec->decide(*b);
    } else if (b->virusInfo && b->status <= 0 && phase == kZelPhaseBefore) {
        line += " BAD virus info without virus";
    }
    // In phase 2 the action is the one chosen in phase 1 and the status tells whether it was done:
    // "2 0 t a=3" is a clean carried out, "2 1 t a=3" one that was not.
    if (phase == kZelPhaseAfter) line += " a=" + std::to_string(*action);
    rec->calls.push_back(line);
    // The call is recorded before it fails, so the stopping call is the last one in the list. The
    // index is the list's size minus 1, which makes the first call 0.
    return static_cast<int>(rec->calls.size()) - 1 == rec->failAtCall ? -1 : 0;
}

// Called when an archive's members are finished. It chooses no action, but it can stop the scan
// just as the file callback can.
int postCallback(int, PFCB* b)
{
    auto* rec = static_cast<Recorder*>(b->userData);
    rec->calls.push_back("post " + describe(*b, rec));
    return static_cast<int>(rec->calls.size()) - 1 == rec->failAtCall ? -1 : 0;
}

// Written in the tests as {layer, count, size, ratio}. A layer of 0 is a real limit that keeps the
// scan out of archives, which is why the default has to be -1, while 0 in the other three sets no
// limit of its own.
struct Limits {
    int layer = -1;  // -1: the engine's default
    int count = 0;
    int size = 0;
    int ratio = 0;
};

// A master handle over the standard patterns with both callbacks and limits.
class Engine {
public:
    Engine(const std::string& patternDir, const Limits& limits)
    {
        // The chain stops at the first step that fails. Patterns are loaded here, so a test that
        // adds a pattern file has to write it before it makes an Engine. The temporary path is the
        // pattern directory, which lets a test find leftover copies by counting the files there.
        bool ok = ZelInit(0, "scan-test", 0, &handle) == kZelOk &&
                  ZelSetPatternPath(handle, patternDir.c_str()) == kZelOk &&
                  ZelReadVirusPattern(handle, 0, "vkvptn.", nullptr) == kZelOk &&
                  ZelReadVirusPattern(handle, 0, "vkaptn.", nullptr) == kZelOk &&
                  ZelSetProcessFileCallBackFunc(handle, fileCallback) == kZelOk &&
                  ZelSetPostExtractArchFunc(handle, postCallback) == kZelOk &&
                  ZelSetTempPath(handle, patternDir.c_str()) == kZelOk &&
                  (limits.layer < 0 || ZelSetDecompressLayer(handle, limits.layer) == kZelOk) &&
                  ZelSetExtractFileCountLimit(handle, limits.count, nullptr) == kZelOk &&
                  ZelSetExtractFileSizeLimit(handle, limits.size) == kZelOk &&
                  ZelSetExtractFileRatioLimit(handle, limits.ratio, nullptr) == kZelOk;
        // EXPECT is used because the ASSERT macros cannot be used in a constructor. The test goes
        // on and its later checks fail as well.
        EXPECT_TRUE(ok);
    }
    ~Engine() { (void)ZelQuit(handle); }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    int handle = 0;
};

// Disk opens the file read-only, so actions on it cannot be carried out. DiskWritable allows them,
// and Memory hands over the bytes with no file at all.
enum class Mode { Disk, DiskWritable, Memory };

// Scans bytes (written to dir/name for the disk modes) and records the calls.
int scanAs(int handle, Mode mode, const std::string& dir, const std::string& name, const std::string& bytes,
           Recorder& rec)
{
    int res = 0;
    int rc;
    const std::string path = dir + "/" + name;
    // The engine gets a pointer into bytes, which the caller keeps alive until the resource is
    // closed below. In this mode name is just a label and nothing is written to dir.
    if (mode == Mode::Memory) {
        rc = ZelOpenResource(bytes.data(), kZelResourceMemory, kZelOpenReadOnly, 0,
                             static_cast<int64_t>(bytes.size()), &res);
    } else {
        // -1000 stands for a test file that could not be written, so it is not mistaken for a
        // result of the engine.
        if (!writeBytes(path, bytes)) return -1000;
        rc = ZelOpenResource(path.c_str(), kZelResourceDisk,
                             mode == Mode::DiskWritable ? kZelOpenWritable : kZelOpenReadOnly, 0,
                             static_cast<int64_t>(bytes.size()), &res);
    }
    if (rc != kZelOk) return rc;
    // The type in the record has to match the one the resource was opened with, or the scan is
    // refused.
    ZelResource record{name.c_str(), name.c_str(), res,
                       static_cast<int16_t>(mode == Mode::Memory ? kZelResourceMemory : kZelResourceDisk)};
    rc = ZelScanResource(handle, &record, &rec);
    // The resource is closed after a failed scan too, and the scan's own result is what the caller
    // gets.
    EXPECT_EQ(ZelCloseResource(res), kZelOk);
    return rc;
}

// Rescans a disk file that an earlier scan may have changed.
std::vector<std::string> rescan(int handle, const std::string& path, const std::string& name)
{
    // Unlike scanAs this does not write the file first, so it sees what the earlier scan left on
    // disk. The fresh recorder leaves detections alone, which is why they show as "a=0".
    Recorder rec;
    int res = 0;
    EXPECT_EQ(ZelOpenResource(path.c_str(), kZelResourceDisk, 0, 0, 0, &res), kZelOk);
    ZelResource record{name.c_str(), name.c_str(), res, kZelResourceDisk};
    EXPECT_EQ(ZelScanResource(handle, &record, &rec), kZelOk);
    EXPECT_EQ(ZelCloseResource(res), kZelOk);
    return rec.calls;
}

// Lists the names in the archive's own order, so a test also notices members that changed places.
// An archive that libzip cannot open gives {"unreadable"}, which no expected list contains.
std::vector<std::string> zipNames(const std::string& path)
{
    std::vector<std::string> names;
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
    if (!za) return {"unreadable"};
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) names.push_back(zip_get_name(za, i, 0));
    // Discarding closes the archive without writing anything back.
    zip_discard(za);
    return names;
}

// Each member of the archive at path as Python's zipfile reads it (which
// finds an archive behind bytes in front as unzip does): "name=content";
// {"unreadable"} when it cannot, or when a member fails its check.
std::vector<std::string> pythonZip(const std::string& path)
{
    // The contents are printed as hex so that newlines and NUL bytes inside a member do not break
    // the split into lines. A failed assert makes Python exit with an error, which pclose reports
    // further down.
    const std::string cmd =
        "python3 -c \"import sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "assert z.testzip() is None\n"
        "for n in z.namelist(): print(n + '=' + z.read(n).hex())\" '" +
        path + "' 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return {"unreadable"};
    std::string text;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
    // The exit status is checked after the output has been read to its end. Members printed before
    // an error are thrown away, so a partly readable archive does not pass.
    if (pclose(p) != 0) return {"unreadable"};
    std::vector<std::string> out;
    for (const std::string& line : zepatest::lines(text)) {
        // The first "=" ends the name. The hex contains none, but a member name with one would be
        // split in the wrong place.
        const size_t eq = line.find('=');
        std::string content;
        // Two hex digits make one byte: "6869" becomes "hi". An empty member has nothing after the
        // "=" and gives an empty content.
        for (size_t i = eq + 1; i + 1 < line.size(); i += 2)
            content += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
        out.push_back(line.substr(0, eq) + "=" + content);
    }
    return out;
}

// Builds what a clean should leave behind. Replacing the signature by as many zero bytes keeps the
// length, so nothing after it moves. The next search starts at the zeros, which no longer match,
// and goes on to the next copy.
std::string zeroed(const Sig& sig, std::string bytes)
{
    for (size_t at = bytes.find(sig.bytes); at != std::string::npos; at = bytes.find(sig.bytes, at))
        bytes.replace(at, sig.bytes.size(), std::string(sig.bytes.size(), '\0'));
    return bytes;
}

// The names as they appear in the expected calls. They are written out here and not taken from the
// pattern data, so both have to be changed together.
const std::string A = "ZEPA.Test.Alpha";
const std::string B = "ZEPA.Test.Bravo";
const std::string S = "ZEPA.Test.Spy";

// Compressible, so that deflate hides the signature inside an archive.
std::string infected(const Sig& sig) { return "Dear reader,\n" + sig.bytes + "\n" + std::string(200, '=') + "\n"; }

// 100 000 zero bytes deflate to about a hundred: a ratio near 1000.
const std::string kZeros(100000, '\0');

class ZelqaScan : public ::testing::Test {
protected:
    // Runs before each test with fresh directories, so a pattern file added by one test is not
    // seen by the next. Scanned files go to work, apart from the patterns and the temporary
    // copies, which lets both directories be checked for leftovers.
    void SetUp() override { ASSERT_TRUE(writeStandardPatterns(patterns.path())); }
    TempDir patterns;
    TempDir work;
};

}  // namespace

// Every file, member and condition in order; an archive is entered also
// behind bytes in front of it, as unzip reads it: those bytes are searched
// as the file's own, then every member.
TEST_F(ZelqaScan, CallbackSequenceForFilesAndArchives)
{
    const std::string inner = makeZip({{"x.txt", infected(kAlpha)}, {"y.txt", "fine"}});
    // Built from the inside out: deep.txt lies in l2.zip, that in l1.zip, and that in the scanned
    // file, which makes deep.txt layer 3.
    const std::string deep = makeZip({{"l1.zip", makeZip({{"l2.zip", makeZip({{"deep.txt", infected(kSpy)}})}})}});
    std::string encrypted = makeZip({{"secret.txt", infected(kAlpha), ZIP_CM_DEFLATE, true}, {"open.txt", "hi"}});
    std::string deflate64 = makeZip({{"odd.bin", "some data", ZIP_CM_STORE}, {"b.txt", infected(kBravo)}});
    // Only the method is changed to 9 after the archive is built. That member has to be reported
    // with -91 while b.txt beside it is still scanned.
    ASSERT_TRUE(patchMethod(deflate64, "odd.bin", 9));
    const std::string whole = makeZip({{"a.txt", "aaaa"}, {"b.txt", infected(kAlpha), ZIP_CM_STORE}});
    // An end record without a comment takes 22 bytes, so cutting 30 removes it and part of the
    // central directory. b.txt is stored, so its signature can still be found in the raw bytes.
    const std::string truncated = whole.substr(0, whole.size() - 30);
    const std::string threeMembers = makeZip({{"1.txt", "1"}, {"2.txt", "2"}, {"3.txt", "3"}});
    const std::string thousand = makeZip({{"big.txt", std::string(1000, 'k')}});
    const std::string zeros = makeZip({{"zeros.bin", kZeros}});
    // The innermost member is stored, so its signature is visible in the bytes of in.zip even when
    // the layer limit forbids opening in.zip.
    const std::string storedInner = makeZip({{"in.zip", makeZip({{"s.txt", infected(kAlpha), ZIP_CM_STORE}})}});
    // Archives behind bytes in front, found as unzip finds them.
    const std::string behind = makeZip({{"a.txt", infected(kAlpha)}, {"b.txt", "fine"}});
    const std::string junk(777, 'j');
    const std::string stub = "MZ" + std::string(500, '\x90');
    const std::string setup = withFront(stub, inner, true);
    // Appends the calls for the members of behind to those of the file itself, as the archive
    // behaves the same whatever lies in front. The entry for a detection ends in a space and gets
    // the virus name added. It is recognised by "1" as both its first and its third character.
    auto then = [](std::vector<std::string> first) {
        for (const char* call : {"1 1 t > a.txt ", "2 1 t > a.txt a=0", "1 0 t > b.txt", "post t"})
            first.push_back(call + std::string(call[0] == '1' && call[2] == '1' ? A : ""));
        return first;
    };
    // In this table -92 marks an encrypted member, -91 an archive or member that cannot be
    // unpacked, -69 the count limit, -76 the size limit, -71 the ratio limit and -78 the layer
    // limit. After -69 no further call comes, not even the post-extract one. After the others the
    // scan goes on with the next member.
    struct Case {
        const char* label;
        std::string bytes;
        // Sizes and counts are tested at the limit and one step past it: big.txt has 1000 bytes,
        // which passes a limit of 1000 and fails one of 999. The zeros have a ratio near 1000,
        // above the limit of 10 and below that of 5000.
        Limits limits;
        // For the nested count with a limit of 3, a.txt is 1, in.zip 2, x.txt 3, and y.txt is the
        // fourth and stops the scan. An archive at the layer limit gets two calls, first -78 for
        // not being entered and then the result of searching its bytes as they stand. Deflated
        // signatures stay hidden in that search and stored ones are found.
        std::vector<std::string> want;
    } cases[] = {
        {"clean text", "hello world\n", {}, {"1 0 t"}},
        {"empty file", "", {}, {"1 0 t"}},
        {"virus in text", infected(kAlpha), {}, {"1 1 t " + A, "2 1 t a=0"}},
        {"two viruses: the first found is reported", kSpy.bytes + kBravo.bytes, {}, {"1 1 t " + S, "2 1 t a=0"}},
        {"signature at the very end", "x" + kBravo.bytes, {}, {"1 1 t " + B, "2 1 t a=0"}},
        {"signature cut short", kBravo.bytes.substr(0, kBravo.bytes.size() - 1), {}, {"1 0 t"}},
        {"archive with one virus", makeZip({{"a.txt", "hello"}, {"b.txt", infected(kAlpha)}, {"dir/", ""}}),
         {},
         {"1 0 t", "1 0 t > a.txt", "1 1 t > b.txt " + A, "2 1 t > b.txt a=0", "post t"}},
        {"nested two layers", makeZip({{"inner.zip", inner}, {"z.txt", infected(kBravo)}}),
         {},
         {"1 0 t", "1 0 t > inner.zip", "1 1 t > inner.zip > x.txt " + A, "2 1 t > inner.zip > x.txt a=0",
          "1 0 t > inner.zip > y.txt", "post t > inner.zip", "1 1 t > z.txt " + B, "2 1 t > z.txt a=0", "post t"}},
        {"nested three layers", deep, {},
         {"1 0 t", "1 0 t > l1.zip", "1 0 t > l1.zip > l2.zip", "1 1 t > l1.zip > l2.zip > deep.txt " + S,
          "2 1 t > l1.zip > l2.zip > deep.txt a=0", "post t > l1.zip > l2.zip", "post t > l1.zip", "post t"}},
        {"encrypted member", encrypted, {}, {"1 0 t", "1 -92 t > secret.txt", "1 0 t > open.txt", "post t"}},
        {"unsupported method", deflate64, {},
         {"1 0 t", "1 -91 t > odd.bin", "1 1 t > b.txt " + B, "2 1 t > b.txt a=0", "post t"}},
        {"corrupt archive is searched as it stands", "PK\x03\x04 broken " + kAlpha.bytes, {},
         {"1 -91 t", "1 1 t " + A, "2 1 t a=0"}},
        {"truncated archive", truncated, {}, {"1 -91 t", "1 1 t " + A, "2 1 t a=0"}},
        {"empty archive", std::string("PK\x05\x06", 4) + std::string(18, '\0'), {}, {"1 0 t", "post t"}},
        {"count at the limit", threeMembers, {-1, 3, 0, 0},
         {"1 0 t", "1 0 t > 1.txt", "1 0 t > 2.txt", "1 0 t > 3.txt", "post t"}},
        {"count over the limit stops the scan", threeMembers, {-1, 2, 0, 0},
         {"1 0 t", "1 0 t > 1.txt", "1 0 t > 2.txt", "1 -69 t > 3.txt"}},
        {"count covers nested members", makeZip({{"a.txt", "a"}, {"in.zip", inner}}), {-1, 3, 0, 0},
         {"1 0 t", "1 0 t > a.txt", "1 0 t > in.zip", "1 1 t > in.zip > x.txt " + A,
          "2 1 t > in.zip > x.txt a=0", "1 -69 t > in.zip > y.txt"}},
        {"size at the limit", thousand, {-1, 0, 1000, 0}, {"1 0 t", "1 0 t > big.txt", "post t"}},
        {"size over the limit", thousand, {-1, 0, 999, 0}, {"1 0 t", "1 -76 t > big.txt", "post t"}},
        {"ratio over the limit", zeros, {-1, 0, 0, 10}, {"1 0 t", "1 -71 t > zeros.bin", "post t"}},
        {"ratio within the limit", zeros, {-1, 0, 0, 5000}, {"1 0 t", "1 0 t > zeros.bin", "post t"}},
        {"layer limit stops at a nested archive", makeZip({{"inner.zip", inner}}), {1, 0, 0, 0},
         {"1 0 t", "1 -78 t > inner.zip", "1 0 t > inner.zip", "post t"}},
        {"layer limit: stored content still searched", storedInner, {1, 0, 0, 0},
         {"1 0 t", "1 -78 t > in.zip", "1 1 t > in.zip " + A, "2 1 t > in.zip a=0", "post t"}},
        {"layer limit 0 keeps out of every archive", makeZip({{"a.txt", "a"}}), {0, 0, 0, 0},
         {"1 -78 t", "1 0 t"}},
        {"layer limit 2 enters two layers", deep, {2, 0, 0, 0},
         {"1 0 t", "1 0 t > l1.zip", "1 -78 t > l1.zip > l2.zip", "1 0 t > l1.zip > l2.zip",
          "post t > l1.zip", "post t"}},
        {"nested archive over the size limit", makeZip({{"inner.zip", inner + std::string(300, 'p')}}),
         {-1, 0, 200, 0}, {"1 0 t", "1 -76 t > inner.zip", "post t"}},
        {"junk in front", withFront(junk, behind, false), {}, then({"1 0 t"})},
        {"a self-extractor", withFront(stub, behind, true), {}, then({"1 0 t"})},
        {"ZIP64 end records", withFront(junk, behind, false, true), {}, then({"1 0 t"})},
        {"a virus in the bytes in front", withFront(stub + infected(kBravo), behind, true), {},
         then({"1 1 t " + B, "2 1 t a=0"})},
        {"an empty archive behind junk", junk + "PK\x05\x06" + std::string(18, '\0'), {}, {"1 0 t", "post t"}},
        {"layer limit 0 keeps out", withFront(junk, behind, false), {0, 0, 0, 0}, {"1 -78 t", "1 0 t"}},
        {"a self-extractor inside an archive", makeZip({{"setup.exe", setup}}), {},
         {"1 0 t", "1 0 t > setup.exe", "1 1 t > setup.exe > x.txt " + A, "2 1 t > setup.exe > x.txt a=0",
          "1 0 t > setup.exe > y.txt", "post t > setup.exe", "post t"}},
        {"... at the layer limit", makeZip({{"setup.exe", setup}}), {1, 0, 0, 0},
         {"1 0 t", "1 -78 t > setup.exe", "1 0 t > setup.exe", "post t"}},
        {"a member ending in an end record signature only",
         makeZip({{"odd.txt", junk + "PK\x05\x06" + std::string(40, 'z')}}), {}, {"1 0 t", "1 0 t > odd.txt", "post t"}},
    };
    for (const Case& c : cases) {
        for (Mode mode : {Mode::Disk, Mode::Memory}) {
            SCOPED_TRACE(std::string(c.label) + (mode == Mode::Disk ? " (disk)" : " (memory)"));
            // Any other case with no bytes means that its archive could not be built, and the scan
            // would then test nothing.
            ASSERT_FALSE(c.bytes.empty() && std::string(c.label) != "empty file");
            Engine engine(patterns.path(), c.limits);
            Recorder rec;
            // A scan that meets a limit or a damaged archive still returns kZelOk, as those
            // conditions are reported through the callback.
            EXPECT_EQ(scanAs(engine.handle, mode, work.path(), "t", c.bytes, rec), kZelOk);
            EXPECT_EQ(rec.calls, c.want);
            // The two are the standard pattern files. The engine unpacks into the same directory,
            // so a forgotten copy would make it three.
            EXPECT_EQ(zepatest::listDir(patterns.path()).size(), 2u);  // no unpacked copy left
        }
    }
}

TEST_F(ZelqaScan, MemberSizeIsCheckedWhileReading)
{
    // The central directory understates the size: only reading finds out.
    std::string zip = makeZip({{"big.txt", std::string(5000, 'k'), ZIP_CM_STORE}});
    // The contents are nothing but "k", so the first hit is the header of the one directory entry.
    size_t central = zip.find("PK\x01\x02");
    ASSERT_NE(central, std::string::npos);
    // The uncompressed size starts 24 bytes into the entry, low byte first. The two bytes written
    // make it 10, as the upper two are already zero for a size of 5000.
    zip[central + 24] = 10;
    zip[central + 25] = 0;
    // The limit of 100 lies between the stated 10 and the real 5000. A check of the stated size
    // alone would let the member through.
    Engine engine(patterns.path(), {-1, 0, 100, 0});
    Recorder rec;
    EXPECT_EQ(scanAs(engine.handle, Mode::Memory, work.path(), "t", zip, rec), kZelOk);
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"1 0 t", "1 -76 t > big.txt", "post t"}));
}

TEST_F(ZelqaScan, UnpackingStopsAtOneGibibyteWithoutLimits)
{
    // Archives of 128 MiB of zeros each; with the archives themselves also
    // unpacked, the eighth passes 1 GiB and ends the scan.
    const std::string inner = makeZip({{"zeros.bin", std::string(128 << 20, '\0')}});
    std::vector<Member> members;
    std::vector<std::string> want = {"1 0 t"};
    // Seven members come to 896 MiB, and an eighth makes exactly 1 GiB. The bytes of the inner
    // archives count as well, so the eighth goes over.
    for (int i = 0; i < 10; ++i) {
        const std::string name = "inner-" + std::to_string(i) + ".zip";
        members.push_back({name, inner, ZIP_CM_STORE});
        want.push_back("1 0 t > " + name);
        want.push_back(i < 7 ? "1 0 t > " + name + " > zeros.bin" : "1 -76 t > " + name + " > zeros.bin");
        // Both lists end here. The scan stops inside the eighth archive, so neither its
        // post-extract call nor that of the outer file is expected.
        if (i == 7) break;
        want.push_back("post t > " + name);
    }
    Engine engine(patterns.path(), {});
    Recorder rec;
    EXPECT_EQ(scanAs(engine.handle, Mode::Memory, work.path(), "t", makeZip(members), rec), kZelOk);
    EXPECT_EQ(rec.calls, want);
}

TEST_F(ZelqaScan, SignatureAcrossReadChunks)
{
    // The disk reader works in 256 KiB chunks.
    for (size_t at : {size_t(256 * 1024 - 10), size_t(256 * 1024), size_t(512 * 1024 - 1)}) {
        SCOPED_TRACE(at);
        std::string bytes(at, 'f');
        bytes += kAlpha.bytes + std::string(1000, 'g');
        Engine engine(patterns.path(), {});
        Recorder rec;
        EXPECT_EQ(scanAs(engine.handle, Mode::Disk, work.path(), "big", bytes, rec), kZelOk);
        EXPECT_EQ(rec.calls, (std::vector<std::string>{"1 1 big " + A, "2 1 big a=0"}));
    }
}

TEST_F(ZelqaScan, CleanOverwritesTheSignatureInAWritableDiskFile)
{
    // Two copies of the reported signature and one of another, with single letters between them to
    // show if a byte too many is overwritten.
    const std::string text = "a" + kAlpha.bytes + "b" + kAlpha.bytes + "c" + kSpy.bytes;
    const std::string path = work / "f";
    Engine engine(patterns.path(), {});
    Recorder rec;
    rec.decide = [](const PFCB&) { return kZelActionClean; };
    ASSERT_EQ(scanAs(engine.handle, Mode::DiskWritable, work.path(), "f", text, rec), kZelOk);
    // The file gets one detection for both copies, and phase 2 has status 0 because the clean was
    // done.
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"1 1 f " + A, "2 0 f a=3"}));
    const std::string zeros(kAlpha.bytes.size(), '\0');
    // Cleaning covers both copies of the reported signature and nothing else, and the file keeps
    // its length. The other signature stays, although it can be cleaned as well.
    EXPECT_EQ(zepatest::readFile(path), "a" + zeros + "b" + zeros + "c" + kSpy.bytes);
    // The next scan finds what is left, as a rescan would.
    EXPECT_EQ(rescan(engine.handle, path, "f"), (std::vector<std::string>{"1 1 f " + S, "2 1 f a=0"}));
}

TEST_F(ZelqaScan, ActionsThatCannotBeDoneAreReportedAsNotDone)
{
    const std::string inner = makeZip({{"x.txt", infected(kAlpha)}, {"y.txt", "y"}});
    // The action is refused for one of a few reasons: the signature is not cleanable, the file is
    // not open for writing, the target lies at the second layer, a delete would remove the scanned
    // file itself or the last member of an archive, or the action is unknown. In each case phase 2
    // repeats status 1 with the action that was asked for, and the scan goes on.
    struct Case {
        const char* label;
        Mode mode;
        std::string bytes;
        int action;
        std::vector<std::string> want;
    } cases[] = {
        {"clean a virus that cannot be cleaned", Mode::DiskWritable, infected(kBravo), kZelActionClean,
         {"1 1 t " + B, "2 1 t a=3"}},
        {"clean a read-only disk file", Mode::Disk, infected(kAlpha), kZelActionClean, {"1 1 t " + A, "2 1 t a=3"}},
        {"clean in memory", Mode::Memory, infected(kAlpha), kZelActionClean, {"1 1 t " + A, "2 1 t a=3"}},
        {"delete the scanned file itself", Mode::DiskWritable, infected(kAlpha), kZelActionDelete,
         {"1 1 t " + A, "2 1 t a=4"}},
        {"unknown action", Mode::DiskWritable, infected(kAlpha), 7, {"1 1 t " + A, "2 1 t a=7"}},
        {"clean a first-layer member in memory", Mode::Memory, makeZip({{"a.txt", infected(kAlpha)}, {"b", "b"}}),
         kZelActionClean, {"1 0 t", "1 1 t > a.txt " + A, "2 1 t > a.txt a=3", "1 0 t > b", "post t"}},
        {"clean a member that cannot be cleaned", Mode::DiskWritable,
         makeZip({{"a.txt", infected(kBravo)}, {"b", "b"}}), kZelActionClean,
         {"1 0 t", "1 1 t > a.txt " + B, "2 1 t > a.txt a=3", "1 0 t > b", "post t"}},
        {"clean at the second layer", Mode::DiskWritable, makeZip({{"in.zip", inner}, {"b", "b"}}),
         kZelActionClean,
         {"1 0 t", "1 0 t > in.zip", "1 1 t > in.zip > x.txt " + A, "2 1 t > in.zip > x.txt a=3",
          "1 0 t > in.zip > y.txt", "post t > in.zip", "1 0 t > b", "post t"}},
        {"delete the only member", Mode::DiskWritable, makeZip({{"a.txt", infected(kAlpha)}}), kZelActionDelete,
         {"1 0 t", "1 1 t > a.txt " + A, "2 1 t > a.txt a=4", "post t"}},
        {"delete in a read-only archive", Mode::Disk, makeZip({{"a.txt", infected(kAlpha)}, {"b", "b"}}),
         kZelActionDelete, {"1 0 t", "1 1 t > a.txt " + A, "2 1 t > a.txt a=4", "1 0 t > b", "post t"}},
        {"delete in an archive in memory", Mode::Memory, makeZip({{"a.txt", infected(kAlpha)}, {"b", "b"}}),
         kZelActionDelete, {"1 0 t", "1 1 t > a.txt " + A, "2 1 t > a.txt a=4", "1 0 t > b", "post t"}},
        {"delete at the second layer", Mode::DiskWritable, makeZip({{"in.zip", inner}, {"b", "b"}}),
         kZelActionDelete,
         {"1 0 t", "1 0 t > in.zip", "1 1 t > in.zip > x.txt " + A, "2 1 t > in.zip > x.txt a=4",
          "1 0 t > in.zip > y.txt", "post t > in.zip", "1 0 t > b", "post t"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Engine engine(patterns.path(), {});
        Recorder rec;
        const int action = c.action;
        rec.decide = [action](const PFCB&) { return action; };
        EXPECT_EQ(scanAs(engine.handle, c.mode, work.path(), "t", c.bytes, rec), kZelOk);
        EXPECT_EQ(rec.calls, c.want);
        if (c.mode != Mode::Memory) {
            // A refused action must leave the file byte for byte as it was, and that includes not
            // rewriting the archive with the same members.
            EXPECT_EQ(zepatest::readFile(work / "t"), c.bytes);
        }
    }
}

TEST_F(ZelqaScan, DeleteRemovesFirstLayerMembers)
{
    const std::string path = work / "t.zip";
    const std::string bytes = makeZip({{"a.txt", infected(kAlpha)},
                                       {"b.txt", "keep me"},
                                       {"c.zip", makeZip({{"n.txt", infected(kBravo)}})},
                                       {"d.txt", infected(kSpy)},
                                       {"e.txt", "keep me too"}});
    Engine engine(patterns.path(), {});
    Recorder rec;
    // Delete at the first layer only, as the virus filter asks.
    rec.decide = [](const PFCB& b) { return b.layer == 1 ? kZelActionDelete : kZelActionLeave; };
    ASSERT_EQ(scanAs(engine.handle, Mode::DiskWritable, work.path(), "t.zip", bytes, rec), kZelOk);
    // The members after a deleted one are still visited in their old order, so a delete must not
    // shift the walk through the archive.
    EXPECT_EQ(rec.calls,
              (std::vector<std::string>{"1 0 t.zip", "1 1 t.zip > a.txt " + A, "2 0 t.zip > a.txt a=4",
                                        "1 0 t.zip > b.txt", "1 0 t.zip > c.zip",
                                        "1 1 t.zip > c.zip > n.txt " + B, "2 1 t.zip > c.zip > n.txt a=0",
                                        "post t.zip > c.zip", "1 1 t.zip > d.txt " + S,
                                        "2 0 t.zip > d.txt a=4", "1 0 t.zip > e.txt", "post t.zip"}));
    EXPECT_EQ(zipNames(path), (std::vector<std::string>{"b.txt", "c.zip", "e.txt"}));
    // The second scan shows that the rewritten archive can be read and that c.zip inside it still
    // opens.
    EXPECT_EQ(rescan(engine.handle, path, "t.zip"),
              (std::vector<std::string>{"1 0 t.zip", "1 0 t.zip > b.txt", "1 0 t.zip > c.zip",
                                        "1 1 t.zip > c.zip > n.txt " + B, "2 1 t.zip > c.zip > n.txt a=0",
                                        "post t.zip > c.zip", "1 0 t.zip > e.txt", "post t.zip"}));
}

TEST_F(ZelqaScan, CleanRewritesFirstLayerMembers)
{
    const std::string path = work / "t.zip";
    // a.txt has its signature twice, b.txt has one that cannot be cleaned, and d.bin is stored and
    // not deflated. The refusal for b.txt must not keep the other two from being cleaned.
    const std::string bytes = makeZip({{"a.txt", infected(kAlpha) + kAlpha.bytes},
                                       {"b.txt", infected(kBravo)},
                                       {"c.txt", "keep me"},
                                       {"d.bin", kSpy.bytes, ZIP_CM_STORE}});
    Engine engine(patterns.path(), {});
    Recorder rec;
    rec.decide = [](const PFCB&) { return kZelActionClean; };
    ASSERT_EQ(scanAs(engine.handle, Mode::DiskWritable, work.path(), "t.zip", bytes, rec), kZelOk);
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"1 0 t.zip", "1 1 t.zip > a.txt " + A, "2 0 t.zip > a.txt a=3",
                                                   "1 1 t.zip > b.txt " + B, "2 1 t.zip > b.txt a=3",
                                                   "1 0 t.zip > c.txt", "1 1 t.zip > d.bin " + S,
                                                   "2 0 t.zip > d.bin a=3", "post t.zip"}));
    // Every member stays, the cleaned ones with their signatures zeroed.
    EXPECT_EQ(zipNames(path), (std::vector<std::string>{"a.txt", "b.txt", "c.txt", "d.bin"}));
    // Only b.txt is still detected, so the cleaned members were really written back to the file.
    EXPECT_EQ(rescan(engine.handle, path, "t.zip"),
              (std::vector<std::string>{"1 0 t.zip", "1 0 t.zip > a.txt", "1 1 t.zip > b.txt " + B,
                                        "2 1 t.zip > b.txt a=0", "1 0 t.zip > c.txt", "1 0 t.zip > d.bin",
                                        "post t.zip"}));
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
    ASSERT_NE(za, nullptr);
    zip_file_t* zf = zip_fopen(za, "a.txt", 0);
    ASSERT_NE(zf, nullptr);
    // The buffer has the member's original length, as cleaning must not change it, and the "x"
    // filling would show up if fewer bytes were read.
    std::string content(infected(kAlpha).size() + kAlpha.bytes.size(), 'x');
    EXPECT_EQ(zip_fread(zf, &content[0], content.size()), static_cast<zip_int64_t>(content.size()));
    zip_fclose(zf);
    zip_discard(za);
    const std::string zeros(kAlpha.bytes.size(), '\0');
    std::string want = infected(kAlpha) + kAlpha.bytes;
    // Each search starts again at the front. The loop ends because each replacement removes one
    // copy and zeros do not match.
    for (size_t at = want.find(kAlpha.bytes); at != std::string::npos; at = want.find(kAlpha.bytes))
        want.replace(at, zeros.size(), zeros);
    EXPECT_EQ(content, want);
}

TEST_F(ZelqaScan, HeuristicDetectionsCarryNoVirusInformation)
{
    const Sig generic{"ZEPA.Test.Generic", false, false, "ZEPA-TEST-MARKER-GENERIC-5B81", true};
    // Written before the Engine is made, since its constructor loads the newest file. The number
    // 200 has to rank above the standard file, or the heuristic signature would not be loaded.
    ASSERT_TRUE(writePattern(patterns.path(), "vkvptn.200", 200, {kAlpha, generic}));
    Engine engine(patterns.path(), {});
    const std::string zip = makeZip({{"g.txt", infected(generic)}, {"b", "b"}});
    for (Mode mode : {Mode::DiskWritable, Mode::Memory}) {
        SCOPED_TRACE(mode == Mode::Memory ? "memory" : "disk");
        Recorder rec;
        // The same rule serves both scans: a detection in the scanned file itself asks for a
        // clean, one in a member asks for a delete.
        rec.decide = [](const PFCB& b) { return b.layer == 0 ? kZelActionClean : kZelActionDelete; };
        ASSERT_EQ(scanAs(engine.handle, mode, work.path(), "t", infected(generic), rec), kZelOk);
        // A clean is refused for a heuristic detection even in a writable file, so phase 2 keeps
        // status 1.
        EXPECT_EQ(rec.calls, (std::vector<std::string>{"1 1 t (no virus information)", "2 1 t a=3"}));
        Recorder inZip;
        inZip.decide = rec.decide;
        ASSERT_EQ(scanAs(engine.handle, mode, work.path(), "t", zip, inZip), kZelOk);
        // Deleting a member needs no virus information.
        const std::string done = mode == Mode::Memory ? "1" : "0";
        EXPECT_EQ(inZip.calls, (std::vector<std::string>{"1 0 t", "1 1 t > g.txt (no virus information)",
                                                         "2 " + done + " t > g.txt a=4", "1 0 t > b", "post t"}));
    }
}

TEST_F(ZelqaScan, CallbackCanStopTheScan)
{
    const std::string bytes = makeZip({{"a.txt", infected(kAlpha)}, {"b.txt", "b"}});
    struct Case {
        const char* label;
        // Index of the call that fails, counted over both callbacks. The full scan makes five
        // calls, so 4 is the post-extract call at the end.
        int failAt;
        std::vector<std::string> want;
    } cases[] = {
        {"first call", 0, {"1 0 t"}},
        {"phase 1 of a virus", 1, {"1 0 t", "1 1 t > a.txt " + A}},
        {"phase 2", 2, {"1 0 t", "1 1 t > a.txt " + A, "2 1 t > a.txt a=0"}},
        {"post extract", 4, {"1 0 t", "1 1 t > a.txt " + A, "2 1 t > a.txt a=0", "1 0 t > b.txt", "post t"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Engine engine(patterns.path(), {});
        Recorder rec;
        rec.failAtCall = c.failAt;
        // Stopping gives its own result, and nothing follows the failing call: stopping in phase 1
        // also drops phase 2, and stopping inside the archive drops its post-extract call.
        EXPECT_EQ(scanAs(engine.handle, Mode::Memory, work.path(), "t", bytes, rec), kZelErrAborted);
        EXPECT_EQ(rec.calls, c.want);
    }
}

TEST_F(ZelqaScan, WithoutCallbacksAScanStillRuns)
{
    Engine engine(patterns.path(), {});
    // Passing null takes off the callback that the Engine's constructor set.
    ASSERT_EQ(ZelSetProcessFileCallBackFunc(engine.handle, nullptr), kZelOk);
    ASSERT_EQ(ZelSetPostExtractArchFunc(engine.handle, nullptr), kZelOk);
    Recorder rec;
    EXPECT_EQ(scanAs(engine.handle, Mode::DiskWritable, work.path(), "t", infected(kAlpha), rec), kZelOk);
    EXPECT_TRUE(rec.calls.empty());
    // With no callback to choose an action the infected file stays as it is, although it was
    // opened for writing.
    EXPECT_EQ(zepatest::readFile(work / "t"), infected(kAlpha));
}

TEST_F(ZelqaScan, NestedArchiveNeedsItsTemporaryDirectory)
{
    const std::string bytes = makeZip({{"inner.zip", makeZip({{"x.txt", "x"}})}});
    Engine engine(patterns.path(), {});
    TempDir tmp;
    // Replaces the temporary path set by the Engine's constructor. The directory has to exist at
    // this point and is removed afterwards, so the failure comes from the scan and not from
    // setting the path.
    ASSERT_EQ(ZelSetTempPath(engine.handle, tmp.path().c_str()), kZelOk);
    ASSERT_EQ(rmdir(tmp.path().c_str()), 0);
    Recorder rec;
    EXPECT_EQ(scanAs(engine.handle, Mode::Memory, work.path(), "t", bytes, rec), kZelErrTemp);
    // Making the directory again at the same path lets the same engine succeed, so the failure
    // before has left no lasting state.
    ASSERT_EQ(mkdir(tmp.path().c_str(), 0700), 0);
    Recorder again;
    EXPECT_EQ(scanAs(engine.handle, Mode::Memory, work.path(), "t", bytes, again), kZelOk);
    EXPECT_TRUE(zepatest::listDir(tmp.path()).empty());  // nothing left behind
}

TEST_F(ZelqaScan, ResourceFailures)
{
    Engine engine(patterns.path(), {});
    const std::string file = work / "f";
    const std::string gone = work / "gone";
    ASSERT_TRUE(writeBytes(file, "data"));
    int res = 0;
    // The array has 5 bytes with its closing NUL, and the cases pass a size of 4 to cover the text
    // alone.
    const char block[] = "data";
    // A null block is accepted when the size is 0 and refused when it is 4. Memory cannot be
    // opened as writable, which is why cleaning in memory is refused elsewhere.
    struct Case {
        const char* label;
        const void* source;
        int type;
        int mode;
        int64_t size;
        int want;
    } cases[] = {
        {"disk file", file.c_str(), kZelResourceDisk, kZelOpenWritable, 4, kZelOk},
        {"missing file", gone.c_str(), kZelResourceDisk, 0, 0, kZelErrPath},
        {"directory", work.path().c_str(), kZelResourceDisk, 0, 0, kZelErrPath},
        {"no path", nullptr, kZelResourceDisk, 0, 0, kZelErrParam},
        {"bad open mode", file.c_str(), kZelResourceDisk, 2, 4, kZelErrParam},
        {"memory block", block, kZelResourceMemory, 0, 4, kZelOk},
        {"empty memory block", nullptr, kZelResourceMemory, 0, 0, kZelOk},
        {"memory without block", nullptr, kZelResourceMemory, 0, 4, kZelErrParam},
        {"negative size", block, kZelResourceMemory, 0, -1, kZelErrParam},
        {"writable memory", block, kZelResourceMemory, kZelOpenWritable, 4, kZelErrParam},
        {"unknown type", block, 1, 0, 4, kZelErrParam},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The -1 is there to be overwritten: a failed open has to set the id to 0, so a caller
        // cannot go on with an old value.
        res = -1;
        EXPECT_EQ(ZelOpenResource(c.source, c.type, c.mode, 0, c.size, &res), c.want);
        if (c.want == kZelOk) {
            EXPECT_GT(res, 0);
            EXPECT_EQ(ZelCloseResource(res), kZelOk);
            // Closing a second time is reported as an error, so an id stops being valid with the
            // first close.
            EXPECT_EQ(ZelCloseResource(res), kZelErrResource);
        } else {
            EXPECT_EQ(res, 0);
        }
    }
    EXPECT_EQ(ZelOpenResource(block, kZelResourceMemory, 0, 0, 4, nullptr), kZelErrParam);

    ASSERT_EQ(ZelOpenResource(file.c_str(), kZelResourceDisk, 0, 0, 4, &res), kZelOk);
    Recorder rec;
    // The resource was opened as a disk file and is presented as memory, which has to be refused
    // before the scan starts.
    ZelResource wrongType{"f", "f", res, kZelResourceMemory};
    EXPECT_EQ(ZelScanResource(engine.handle, &wrongType, &rec), kZelErrResource);
    ZelResource unknown{"f", "f", res + 1000, kZelResourceDisk};
    EXPECT_EQ(ZelScanResource(engine.handle, &unknown, &rec), kZelErrResource);
    EXPECT_EQ(ZelScanResource(engine.handle, nullptr, &rec), kZelErrParam);
    ZelResource good{"f", "f", res, kZelResourceDisk};
    EXPECT_EQ(ZelScanResource(engine.handle + 1000, &good, &rec), kZelErrHandle);
    // The file went away after the resource was opened.
    ASSERT_EQ(unlink(file.c_str()), 0);
    // Opening succeeded, yet the scan fails with a path error, so it depends on the path still
    // being there. The resource can be closed all the same.
    EXPECT_EQ(ZelScanResource(engine.handle, &good, &rec), kZelErrPath);
    EXPECT_EQ(ZelCloseResource(res), kZelOk);
    // The same recorder went through all the failed scans, so this shows that none of them made a
    // callback.
    EXPECT_TRUE(rec.calls.empty());
}

// Cleaning or deleting inside an archive behind bytes in front keeps those
// bytes; cleaning them changes no byte of the archive.
TEST_F(ZelqaScan, ChangesInsideAnArchiveKeepTheBytesInFront)
{
    const std::string zip = makeZip({{"a.txt", infected(kAlpha)},
                                     {"b.txt", "keep me"},
                                     {"c.txt", infected(kSpy)},
                                     {"d.bin", kAlpha.bytes, ZIP_CM_STORE}});
    const std::string stub = "MZ" + std::string(500, '\x90');
    // The signature lies in the bytes in front and not in the archive, so the first detection
    // belongs to layer 0.
    const std::string dirty = stub + kAlpha.bytes + "\n";
    // Written as pythonZip returns them, name and content joined by "=", so the lists can be
    // compared directly.
    const std::string ma = "a.txt=" + infected(kAlpha), mb = "b.txt=keep me", mc = "c.txt=" + infected(kSpy),
                      md = "d.bin=" + kAlpha.bytes;
    // Makes a rule that asks for the action on members of the scanned archive and leaves
    // everything else, including a detection in front of it.
    auto firstLayer = [](int action) {
        return [action](const PFCB& blk) { return blk.layer == 1 ? action : kZelActionLeave; };
    };
    struct Case {
        const char* label;
        std::string front;
        // Handed on to withFront when the file is built, so that archives are covered with the
        // setting both on and off.
        bool adjust;
        std::function<int(const PFCB&)> decide;
        std::vector<std::string> wantCalls;
        // Equal to front in the first three cases. In the last it is front with the signature
        // zeroed, which has the same length, so the archive behind it does not move.
        std::string wantFront;
        std::vector<std::string> wantMembers;
    } cases[] = {
        {"delete behind junk", std::string(777, 'j'), false, firstLayer(kZelActionDelete),
         {"1 0 t", "1 1 t > a.txt " + A, "2 0 t > a.txt a=4", "1 0 t > b.txt", "1 1 t > c.txt " + S,
          "2 0 t > c.txt a=4", "1 1 t > d.bin " + A, "2 0 t > d.bin a=4", "post t"},
         std::string(777, 'j'), {mb}},
        {"delete in a self-extractor", stub, true, firstLayer(kZelActionDelete),
         {"1 0 t", "1 1 t > a.txt " + A, "2 0 t > a.txt a=4", "1 0 t > b.txt", "1 1 t > c.txt " + S,
          "2 0 t > c.txt a=4", "1 1 t > d.bin " + A, "2 0 t > d.bin a=4", "post t"},
         stub, {mb}},
        {"clean in a self-extractor", stub, true, firstLayer(kZelActionClean),
         {"1 0 t", "1 1 t > a.txt " + A, "2 0 t > a.txt a=3", "1 0 t > b.txt", "1 1 t > c.txt " + S,
          "2 0 t > c.txt a=3", "1 1 t > d.bin " + A, "2 0 t > d.bin a=3", "post t"},
         stub, {zeroed(kAlpha, ma), mb, zeroed(kSpy, mc), zeroed(kAlpha, md)}},
        {"clean the bytes in front", dirty, true,
         [](const PFCB& blk) { return blk.layer == 0 ? kZelActionClean : kZelActionLeave; },
         {"1 1 t " + A, "2 0 t a=3", "1 1 t > a.txt " + A, "2 1 t > a.txt a=0", "1 0 t > b.txt",
          "1 1 t > c.txt " + S, "2 1 t > c.txt a=0", "1 1 t > d.bin " + A, "2 1 t > d.bin a=0", "post t"},
         zeroed(kAlpha, dirty), {ma, mb, mc, md}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Engine engine(patterns.path(), {});
        Recorder rec;
        rec.decide = c.decide;
        ASSERT_EQ(scanAs(engine.handle, Mode::DiskWritable, work.path(), "t", withFront(c.front, zip, c.adjust), rec),
                  kZelOk);
        EXPECT_EQ(rec.calls, c.wantCalls);
        const std::string now = zepatest::readFile(work / "t");
        // Cleaning or deleting members rewrites the archive, and this checks that the bytes in
        // front came through the rewrite.
        EXPECT_EQ(now.substr(0, c.wantFront.size()), c.wantFront);
        // Python finds the archive and checks its members without the engine or libzip, so a wrong
        // offset after the rewrite would show here even if those two agreed on it.
        EXPECT_EQ(pythonZip(work / "t"), c.wantMembers);
        EXPECT_EQ(zepatest::listDir(work.path()), std::vector<std::string>{"t"});  // no working copy left
    }
}

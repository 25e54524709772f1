// True-type detection through ZelResourceDataType, from disk and memory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "QorTestUtil.h"
#include "ZelqaTestUtil.h"
#include "zelqa.h"

using zepatest::TempDir;
using namespace std::string_literals;

namespace {

// Feeds byte strings to ZelResourceDataType and compares the type it returns. The rows of each
// table are run through one engine handle, which the test opens with ZelInit and gives back with
// ZelQuit. Most content goes in twice, as a file in a temporary directory and as a block in
// memory, and both ways must give the same answer. A recognised type comes back as the return
// value and is repeated in the caller's record with a sub type and a name. The archive test builds
// ZIPs, then puts bytes in front of them or damages single fields.
struct Want {
    int type;
    int sub;
    std::string name;
};

// The explicit length keeps NUL bytes in the string. Built from the bare literal, the MPEG row's
// "\x00\x00\x01\xBA" would end at its first byte and come out empty.
std::string bytes(const char* s, size_t n) { return std::string(s, n); }

}  // namespace

TEST(ZelqaDataType, MagicTable)
{
    // Filler that makes each signature the start of a longer block. It must not be zeros: in the
    // row "BM without zero reserved words" these x bytes fall where a bitmap header has its
    // reserved words, and that is why the row expects no type.
    const std::string pad(40, 'x');
    struct Case {
        const char* label;
        std::string content;
        // For rows that expect kZelErrNoDataType the sub type and name are placeholders, since the
        // loop looks at the record only after a positive result.
        Want want;
    } cases[] = {
        {"Office 97 document", bytes("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + pad,
         {kZelTypeOle2, 0, "MS Office compound document"}},
        {"RTF", "{\\rtf1\\ansi hello}", {kZelTypeRtf, 0, "RTF"}},
        {"PDF", "%PDF-1.7\n" + pad, {kZelTypePdf, 0, "PDF"}},
        {"MZ executable", "MZ\x90" + pad, {kZelTypeMzExe, 0, "MZ executable"}},
        {"COM with near jump", "\xE9\x10\x01" + pad, {kZelTypeDosCom, 0, "DOS COM"}},
        {"COM with short jump", "\xEB\x3C", {kZelTypeDosCom, 0, "DOS COM"}},
        {"GIF 87a", "GIF87a" + pad, {kZelTypeGif, 0, "GIF"}},
        {"GIF 89a", "GIF89a" + pad, {kZelTypeGif, 0, "GIF"}},
        {"JPEG", "\xFF\xD8\xFF\xE0" + pad, {kZelTypeJpeg, 0, "JPEG"}},
        {"PNG", "\x89PNG\r\n\x1A\n" + pad, {kZelTypePng, 0, "PNG"}},
        {"BMP", "BM" + bytes("\x36\x00\x0c\x00\x00\x00\x00\x00\x36\x00\x00\x00", 12) + pad, {kZelTypeBmp, 0, "BMP"}},
        {"ZIP", zelqatest::makeZip({{"a.txt", "a"}}), {kZelTypeZip, 0, "ZIP"}},
        {"empty ZIP", bytes("PK\x05\x06", 4) + std::string(18, '\0'), {kZelTypeZip, 0, "ZIP"}},
        {"GZIP", "\x1F\x8B\x08" + pad, {kZelTypeGzip, 0, "GZIP"}},
        {"BZIP2", "BZh91AY&SY" + pad, {kZelTypeBzip2, 0, "BZIP2"}},
        {"RAR", "Rar!\x1A\x07" + bytes("\x00", 1) + pad, {kZelTypeRar, 0, "RAR"}},
        {"7-Zip", "7z\xBC\xAF\x27\x1C" + pad, {kZelType7z, 0, "7-Zip"}},
        {"Java class", "\xCA\xFE\xBA\xBE" + pad, {kZelTypeJavaClass, 0, "Java class"}},
        {"MIDI", "MThd" + pad, {kZelTypeMidi, 0, "MIDI"}},
        {"MP3 with ID3 tag", "ID3\x03" + pad, {kZelTypeMp3, 0, "MP3"}},
        {"MPEG program stream", bytes("\x00\x00\x01\xBA", 4) + pad, {kZelTypeMpeg, 0, "MPEG"}},
        {"RIFF WAVE", "RIFF\x24\x08\x00\x00WAVEfmt "s + pad, {kZelTypeRiff, 0, "RIFF WAVE"}},
        {"RIFF AVI", "RIFF\x24\x08\x00\x00" "AVI LIST"s + pad, {kZelTypeRiff, 1, "RIFF AVI"}},
        {"RIFF WEBP", "RIFF\x24\x08\x00\x00WEBPVP8 "s + pad, {kZelTypeRiff, 2, "RIFF WEBP"}},
        {"other RIFF", "RIFF\x24\x08\x00\x00RMIDdata"s + pad, {kZelTypeRiff, 3, "RIFF"}},
        // Nothing known.
        {"plain text", "Hello, this is plain text.\n", {kZelErrNoDataType, 0, ""}},
        {"empty", "", {kZelErrNoDataType, 0, ""}},
        {"RIFF without its form", "RIFF\x24\x08", {kZelErrNoDataType, 0, ""}},
        {"BM without zero reserved words", "BM" + pad, {kZelErrNoDataType, 0, ""}},
        {"BZh without block size", "BZhX" + pad, {kZelErrNoDataType, 0, ""}},
        {"ZIP magic cut short", "PK\x03", {kZelErrNoDataType, 0, ""}},
        {"one jump byte", "\xE9", {kZelErrNoDataType, 0, ""}},
        {"Latin-1 text opening with e-acute", "\xE9t\xE9 " + pad, {kZelTypeDosCom, 0, "DOS COM"}},
    };
    TempDir dir;
    int h = 0;
    ASSERT_EQ(ZelInit(0, "datatype-test", 0, &h), kZelOk);
    for (const Case& c : cases) {
        for (bool disk : {true, false}) {
            SCOPED_TRACE(std::string(c.label) + (disk ? " (disk)" : " (memory)"));
            ZelDataType rec;
            // Clears what the previous case left behind, so a name or type the call fails to fill
            // cannot match by accident.
            std::memset(&rec, 0, sizeof rec);
            int rc;
            if (disk) {
                const std::string path = dir / "file";
                ASSERT_TRUE(zelqatest::writeBytes(path, c.content));
                // The type argument decides how the source pointer is read: here it is a path, in
                // the memory branch it is the first byte of the content.
                rc = ZelResourceDataType(h, path.c_str(), kZelResourceDisk, 0,
                                         static_cast<int64_t>(c.content.size()), &rec);
            } else {
                rc = ZelResourceDataType(h, c.content.data(), kZelResourceMemory, 0,
                                         static_cast<int64_t>(c.content.size()), &rec);
            }
            EXPECT_EQ(rc, c.want.type);
            if (rc > 0) {
                EXPECT_EQ(rec.dataType, c.want.type);
                EXPECT_EQ(rec.subDataType, c.want.sub);
                EXPECT_EQ(std::string(rec.name), c.want.name);
            }
        }
    }
    EXPECT_EQ(ZelQuit(h), kZelOk);
}

// The buffer holds the whole 8-byte PNG signature both times and only the size passed in differs.
// With 7 the final line feed lies outside the block, so an answer of PNG there would mean a read
// past the given size.
TEST(ZelqaDataType, OnlyTheGivenBlockIsRead)
{
    int h = 0;
    ASSERT_EQ(ZelInit(0, "t", 0, &h), kZelOk);
    const std::string png = "\x89PNG\r\n\x1A\n";
    ZelDataType rec;
    EXPECT_EQ(ZelResourceDataType(h, png.data(), kZelResourceMemory, 0, 7, &rec), kZelErrNoDataType);
    EXPECT_EQ(ZelResourceDataType(h, png.data(), kZelResourceMemory, 0, 8, &rec), kZelTypePng);
    EXPECT_EQ(ZelQuit(h), kZelOk);
}

TEST(ZelqaDataType, Failures)
{
    TempDir dir;
    int h = 0;
    ASSERT_EQ(ZelInit(0, "t", 0, &h), kZelOk);
    // Left uninitialised because this test compares return codes alone.
    ZelDataType rec;
    const std::string gone = dir / "gone";
    const std::string fifo = dir / "fifo";
    // Opening a FIFO for reading blocks until a writer appears, and none ever does here. A library
    // that simply opened the path would hang the test instead of failing it.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A valid GIF signature, so that a refusal comes from the one bad argument in the row and not
    // from the content. The size of 6 leaves out the terminating NUL.
    const char block[] = "GIF89a";
    struct Case {
        const char* label;
        int handle;
        // Holds a path in the disk rows and a block in the memory rows, hence the untyped pointer.
        const void* source;
        int type;
        int64_t size;
        ZelDataType* record;
        int want;
    } cases[] = {
        {"unknown handle", h + 1000, block, kZelResourceMemory, 6, &rec, kZelErrHandle},
        {"handle 0", 0, block, kZelResourceMemory, 6, &rec, kZelErrHandle},
        {"missing file", h, gone.c_str(), kZelResourceDisk, 0, &rec, kZelErrPath},
        {"a FIFO is refused, never waited on", h, fifo.c_str(), kZelResourceDisk, 0, &rec,
         kZelErrPath},
        {"a directory is refused", h, dir.path().c_str(), kZelResourceDisk, 0, &rec, kZelErrPath},
        {"no record", h, block, kZelResourceMemory, 6, nullptr, kZelErrParam},
        {"no source", h, nullptr, kZelResourceMemory, 0, &rec, kZelErrParam},
        {"negative size", h, block, kZelResourceMemory, -1, &rec, kZelErrParam},
        {"unknown type", h, block, 7, 6, &rec, kZelErrParam},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(ZelResourceDataType(c.handle, c.source, c.type, 0, c.size, c.record), c.want);
    }
    EXPECT_EQ(ZelQuit(h), kZelOk);
}

// An archive is found from its end, as unzip finds it: bytes in front of it
// do not hide it, unless they make the file a program (a self-extractor).
TEST(ZelqaDataType, ArchiveBehindBytesInFront)
{
    using zelqatest::makeZip;
    using zelqatest::withFront;
    TempDir dir;
    int h = 0;
    ASSERT_EQ(ZelInit(0, "t", 0, &h), kZelOk);
    const std::string zip = makeZip({{"a.txt", "hello"}, {"b.bin", std::string(300, 'b')}});
    const std::string junk(777, 'j');
    // The MZ at the very front is what turns the archive behind it into a program: this row
    // expects kZelTypeMzExe, while the GIF in front of the same archive still gives kZelTypeZip.
    const std::string stub = "MZ" + std::string(500, '\x90');
    const std::string gif = "GIF89a" + std::string(100, 'g');
    std::string commented = makeZip({{"c.txt", "c"}});
    // The comment length is the last two bytes of the end record, low byte first, so the low byte
    // sits at size - 2. It has to equal the length of the text appended next, and "a comment" is 9
    // characters.
    commented[commented.size() - 2] = 9;  // a comment of 9 bytes follows
    commented += "a comment";
    std::string noLocal = withFront(junk, zip, false);
    // The junk fills indexes 0 to 776, so the archive's P is at 777, its K at 778 and the byte
    // changed here at 779. The directory and end record stay intact, which leaves the first
    // member's header as the only reason to reject the archive.
    noLocal[junk.size() + 2] = 'X';  // the first local header's signature
    std::string overlong = junk + zip;
    // An end record without a comment is 22 bytes, with the directory offset in bytes 16 to 19,
    // low byte first. Size - 3 is byte 19, the highest one, so the offset becomes at least
    // 0xF0000000, about 4 GB, in a file of a few kilobytes at most.
    overlong[overlong.size() - 3] = static_cast<char>(0xF0);  // a directory offset past the file
    struct Case {
        const char* label;
        std::string bytes;
        int want;
    } cases[] = {
        {"junk in front", withFront(junk, zip, false), kZelTypeZip},
        {"junk in front, offsets moved", withFront(junk, zip, true), kZelTypeZip},
        {"junk in front, ZIP64 end records", withFront(junk, zip, false, true), kZelTypeZip},
        {"an archive with a comment", junk + commented, kZelTypeZip},
        {"an image in front", withFront(gif, zip, false), kZelTypeZip},
        {"a self-extractor is a program", withFront(stub, zip, true), kZelTypeMzExe},
        {"no local header where the first member is", noLocal, kZelErrNoDataType},
        {"directory that cannot lie where it says", overlong, kZelErrNoDataType},
        {"an end record alone in text", junk + "PK\x05\x06" + std::string(18, '\0'), kZelTypeZip},
        {"an end record signature, no record", junk + "PK\x05\x06" + std::string(10, '\0'), kZelErrNoDataType},
        {"a damaged archive behind an image", gif + noLocal, kZelTypeGif},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // An empty block has no type, so without this check it would quietly pass the rows that
        // expect kZelErrNoDataType.
        ASSERT_FALSE(c.bytes.empty());
        ZelDataType rec;
        EXPECT_EQ(ZelResourceDataType(h, c.bytes.data(), kZelResourceMemory, 0,
                                      static_cast<int64_t>(c.bytes.size()), &rec),
                  c.want);
        const std::string path = dir / "f";
        ASSERT_TRUE(zelqatest::writeBytes(path, c.bytes));
        // The size is 0 here although the file has content, and the result must still be that of
        // the memory call: for a file on disk this argument does not limit what is looked at.
        EXPECT_EQ(ZelResourceDataType(h, path.c_str(), kZelResourceDisk, 0, 0, &rec), c.want);
    }
    EXPECT_EQ(ZelQuit(h), kZelOk);
}

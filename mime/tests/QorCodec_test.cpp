// Codecs: fixed cases fed in every cut, random round trips, Python's decoders
// as an independent check, hostile input and failed output writes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "QorCodec.h"
#include "QorFile.h"
#include "QorTempFile.h"
#include "QorTestUtil.h"
#include "QorUUCodec.h"

namespace {

using zepatest::TempDir;

// Output file that keeps everything in a string.
class StringFile : public QorFile {
public:
    // Nothing is opened here, so the constructor itself has to mark the inherited file state as
    // valid.
    StringFile() { valid = 1; }
    using QorFile::write;
    // This file is an output: reads fail, so a codec that tried to read its own output would show
    // up as an error.
    int read(unsigned char*, int) override { return -1; }
    int readLine(std::string&, int) override { return -1; }
    // Takes the whole buffer and says so, so a codec never meets a short write here; failing
    // writes are tested with /dev/full instead. len must not be negative, as the cast would turn
    // it into a huge count.
    int write(const unsigned char* buf, int len) override
    {
        data.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
        return len;
    }
    int writeLine(const std::string&, int) override { return -1; }
    int reopen(int, int) override { return 0; }
    int close() override { return 0; }
    int size() override { return static_cast<int>(data.size()); }
    int flush() override
    {
        // Counted so that run can check that a finished codec has flushed its output.
        ++flushes;
        return 0;
    }
    int toDisk() override { return 0; }

    std::string data;
    int flushes = 0;
};

// Some tests trace the kind as a number, so the order matters when reading a failure: 0 is
// kB64Enc, 3 is kQPDec, 5 is kUUDec.
enum class Kind { kB64Enc, kB64Dec, kQPEnc, kQPDec, kUUEnc, kUUDec };

// The codec writes into out, so out must outlive it; the callers declare the file before the
// codec, which destroys them in the right order.
std::unique_ptr<QorCodec> make(Kind kind, QorFile* out)
{
    switch (kind) {
    case Kind::kB64Enc: return std::make_unique<QorBase64Enc>(out);
    case Kind::kB64Dec: return std::make_unique<QorBase64Dec>(out);
    case Kind::kQPEnc: return std::make_unique<QorQPEnc>(out);
    case Kind::kQPDec: return std::make_unique<QorQPDec>(out);
    case Kind::kUUEnc: return std::make_unique<QorUUEnc>(out);
    case Kind::kUUDec: return std::make_unique<QorUUDec>(out);
    }
    // Reached only by a value that is none of the enumerators, since each of them returns above.
    return nullptr;
}

// Runs input through a fresh codec cut at the given offsets; checks that the
// results add up to exactly what was written.
std::string run(Kind kind, const std::string& input, const std::vector<size_t>& cuts = {})
{
    StringFile out;
    auto codec = make(kind, &out);
    // start reports what it wrote, so the sum begins with it: 13 bytes for the uuencoder's
    // nameless begin line. It is not checked on its own; a -1 would leave the sum one short of the
    // output and fail the comparison below.
    long long counted = codec->start();
    size_t from = 0;
    // Cuts must ascend and stay within the input, because cut - from is unsigned and would wrap
    // otherwise. Two equal cuts are allowed and give an empty update. With 8 bytes and cuts 2 and
    // 5, the updates get 2 and 3 bytes and finish gets the last 3.
    for (size_t cut : cuts) {
        int n = codec->update(input.data() + from, static_cast<unsigned>(cut - from));
        EXPECT_GE(n, 0);
        counted += n;
        from = cut;
    }
    int n = codec->finish(input.data() + from, static_cast<unsigned>(input.size() - from));
    EXPECT_GE(n, 0);
    counted += n;
    EXPECT_EQ(counted, static_cast<long long>(out.data.size()));
    // Bytes left in a buffered file would be lost to the reader, so finish has to flush at least
    // once, even for empty input.
    EXPECT_GE(out.flushes, 1);
    return out.data;
}

struct Case {
    const char* label;
    // A std::string, so that a row can hold NUL bytes; such rows must give the length, as a plain
    // literal would end at its first NUL.
    std::string input;
    std::string want;
};

// Every row gives want in one call and in every cut into two and three parts.
void checkEveryCut(Kind kind, const std::vector<Case>& cases)
{
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The uncut result is checked first, so a failure here means that the codec itself is
        // wrong and not its handling of cuts. It leaves this function, so later rows are not run.
        ASSERT_EQ(run(kind, c.input), c.want);
        size_t len = c.input.size();
        // i and j run from 0 to len inclusive, so the first, middle and last part may each be
        // empty. A row of n bytes costs (n+1)(n+2)/2 runs, 5356 for the 102 bytes of the folded
        // line: keep rows short.
        for (size_t i = 0; i <= len; ++i) {
            for (size_t j = i; j <= len; ++j) {
                std::string got = run(kind, c.input, {i, j});
                // One bad cut is reported and the function left, since a codec that loses its
                // state between calls would otherwise fail at thousands of cuts.
                if (got != c.want) {
                    ADD_FAILURE() << "cut at " << i << " and " << j;
                    return;
                }
            }
        }
    }
}

std::string repeat(const std::string& s, int n)
{
    std::string r;
    for (int i = 0; i < n; ++i) r += s;
    return r;
}

// Two blanks follow the mode: one before the name, here empty, and one after it.
const std::string kUUBegin = "begin 644  \r\n";
// The backquote is the length character for zero bytes: (96 - 32) modulo 64 is 0.
const std::string kUUTrailer = "`\r\nend\r\n";

// Three bytes give four characters, so 57 bytes fill a line of 76, and only a full line gets a
// line end. The 58th byte starts a new line, is padded to four characters and stays without CR LF.
TEST(Base64, EncodeEveryCut)
{
    checkEveryCut(Kind::kB64Enc,
                  {
                      {"empty", "", ""},
                      {"one byte", "M", "TQ=="},
                      {"two bytes", "Ma", "TWE="},
                      {"three bytes", "Man", "TWFu"},
                      {"high bytes and NUL", std::string("\xff\xfe\x00\x80", 4), "//4AgA=="},
                      {"57 bytes: one full line", repeat("abc", 19), repeat("YWJj", 19) + "\r\n"},
                      {"58 bytes: line, then a padded group without line end",
                       repeat("abc", 19) + "a", repeat("YWJj", 19) + "\r\nYQ=="},
                  });
}

// The "=" rows turn on where it stands. After two characters it pads only if a second "=" follows,
// so the decoder must hold the first one back, even across a line end or a cut. A single leftover
// character holds 6 bits, too few for a byte, and is dropped. In the edge row, "+/09" has the
// values 62, 63, 52 and 61, which make the bytes FB FD 3D.
TEST(Base64, DecodeEveryCut)
{
    checkEveryCut(Kind::kB64Dec,
                  {
                      {"empty", "", ""},
                      {"group", "TWFu", "Man"},
                      {"two lines", "TWFu\r\nTWE=\r\n", "ManMa"},
                      {"two pads", "TQ==", "M"},
                      {"one pad", "TWE=", "Ma"},
                      {"unpadded 3", "TWE", "Ma"},
                      {"unpadded 2", "TQ", "M"},
                      {"lone character", "TWFuT", "Man"},
                      {"padding ends each group", "TQ==TQ==", "MM"},
                      {"stray pad before a group", "=TWFu", "Man"},
                      // Where no padding can stand, "=" is skipped: the bytes after it stay in place.
                      {"stray pad after one character", "T=WFu", "Man"},
                      {"lone pad after two characters", "TW=Fu", "Man"},
                      {"pad after three characters ends the group", "TWE=TWFu", "MaMan"},
                      {"two pads after two characters, a line end between", "TQ=\r\n=TWFu", "MMan"},
                      {"blank inside a line takes no place", "TW Fu TWE=", "ManMa"},
                      {"bytes above 127 and controls skipped", "T\x80W\xff\tF\x01u", "Man"},
                      {"alphabet edges", "+/09AZaz", std::string("\xfb\xfd=\x01\x96\xb3")},
                  });
}

// A blank or a CR cannot be written until the next byte is known: a blank is escaped only before a
// line end or the end of data, and a CR stays bare only before LF. The plain line folds at 72
// characters; the one with "=" at column 70 reaches 73, because "=3D" is written whole, and then
// gets its soft break.
TEST(QuotedPrintable, EncodeEveryCut)
{
    checkEveryCut(Kind::kQPEnc,
                  {
                      {"empty", "", ""},
                      {"equal sign", "a=b\r\n", "a=3Db\r\n"},
                      {"no final line end: soft break", "a=b", "a=3Db=\r\n"},
                      {"blank at line end", "x \r\n", "x=20\r\n"},
                      {"tab at end of data", "x\t", "x=09=\r\n"},
                      {"blank inside", "a b\r\n", "a b\r\n"},
                      {"bare CR and LF escaped", "a\rb\nc\r", "a=0Db=0Ac=0D=\r\n"},
                      {"CR LF after CR", "\r\r\n", "=0D\r\n"},
                      {"controls, DEL and 8-bit", "\x01\x7f\xe9\r\n", "=01=7F=E9\r\n"},
                      {"empty lines", "\r\n\r\n", "\r\n\r\n"},
                      {"long line folded", repeat("A", 100) + "\r\n",
                       repeat("A", 72) + "=\r\n" + repeat("A", 28) + "\r\n"},
                      {"escape never split", repeat("A", 70) + "==\r\n",
                       repeat("A", 70) + "=3D=\r\n=3D\r\n"},
                      // No encoded line can pass for a delimiter line.
                      {"hyphen that begins a line", "--b\r\na-b\r\n--b--", "=2D-b\r\na-b\r\n=2D-b--=\r\n"},
                      {"hyphen that begins a folded line", repeat("A", 72) + "--b",
                       repeat("A", 72) + "=\r\n=2D-b=\r\n"},
                  });
}

// After "=" the decoder needs up to two more bytes, or the whole run of blanks up to a line end,
// before it can tell an escape, a soft break or plain text. What turns out to be no escape is
// given back unchanged, while a lone "=" at the end of data is dropped.
TEST(QuotedPrintable, DecodeEveryCut)
{
    checkEveryCut(Kind::kQPDec,
                  {
                      {"empty", "", ""},
                      {"soft break joins lines", "abc=\r\ndef\r\n", "abcdef\r\n"},
                      {"escape", "a=41\r\n", "aA\r\n"},
                      {"lower-case hex", "=3d=e9", "=\xe9"},
                      {"LF line end becomes CR LF", "a\nb\n", "a\r\nb\r\n"},
                      {"no CR LF added at end of data", "abc", "abc"},
                      {"soft break with blanks before the line end", "a=  \r\nb", "ab"},
                      {"soft break with LF only", "a=\nb", "ab"},
                      {"equal sign at end of data", "a=", "a"},
                      {"one hex digit at end stays", "a=4", "a=4"},
                      {"non-hex second digit stays", "a=4g", "a=4g"},
                      {"sign is no hex digit", "=+1=-1", "=+1=-1"},
                      {"blank is no hex digit", "= 1", "= 1"},
                      {"0x is no escape", "=0x41", "=0x41"},
                      {"bare CR kept", "a\rb", "a\rb"},
                      {"underscore stays in bodies", "a_b", "a_b"},
                  });
}

// The length character is 32 plus the byte count: "!" for 1, "M" for 45, and "-" for 13, which is
// why 13 bytes go out as 12 and 1. The byte "a" (0x61) splits into the 6-bit values 24 and 16,
// plus two zeros: 32 + 24 is "8", 32 + 16 is "0", and zero is written as a backquote.
TEST(Uuencode, EncodeEveryCut)
{
    // 'abc' -> "86)C"; 45 bytes make one "M" line of 60 characters.
    checkEveryCut(Kind::kUUEnc,
                  {
                      {"empty", "", kUUBegin + kUUTrailer},
                      {"one byte", "a", kUUBegin + "!80``\r\n" + kUUTrailer},
                      {"two bytes", "ab", kUUBegin + "\"86(`\r\n" + kUUTrailer},
                      {"three bytes", "abc", kUUBegin + "#86)C\r\n" + kUUTrailer},
                      {"zero bytes use backquotes", std::string(3, '\0'),
                       kUUBegin + "#````\r\n" + kUUTrailer},
                      {"45 bytes: one full line", repeat("abc", 15),
                       kUUBegin + "M" + repeat("86)C", 15) + "\r\n" + kUUTrailer},
                      {"46 bytes", repeat("abc", 15) + "a",
                       kUUBegin + "M" + repeat("86)C", 15) + "\r\n!80``\r\n" + kUUTrailer},
                      // A 13-byte line would begin with "-", as a delimiter line does.
                      {"13 bytes: no line begins with a hyphen", repeat("abc", 4) + "a",
                       kUUBegin + "," + repeat("86)C", 4) + "\r\n!80``\r\n" + kUUTrailer},
                      {"58 bytes", repeat("abc", 19) + "a",
                       kUUBegin + "M" + repeat("86)C", 15) + "\r\n," + repeat("86)C", 4) + "\r\n!80``\r\n" +
                           kUUTrailer},
                  });
}

// The length character is taken as (c - 32) modulo 64, so "&" claims 6 bytes and "a" claims 1.
// Text read as data follows the same rule: "end x" begins with "e", (101 - 32) modulo 64 is 5, so
// it gives five bytes, all zero because its letters lie outside the alphabet and count as zero.
// The same way a second begin line gives two zero bytes.
TEST(Uuencode, DecodeEveryCut)
{
    const std::string b = "begin 644 x\r\n";
    checkEveryCut(Kind::kUUDec,
                  {
                      {"empty", "", ""},
                      {"begin, data, trailer", kUUBegin + "#86)C\r\n" + kUUTrailer, "abc"},
                      {"LF line ends", "begin 644 x\n#86)C\n`\nend\n", "abc"},
                      {"lone CR line ends", "begin 644 x\r#86)C\r!80``\rend\r", "abca"},
                      {"last line without line end", b + "#86)C", "abc"},
                      {"lines before the begin line are no data", "#86)C\r\nbegin\r\n" + b + "!80``\r\n",
                       "a"},
                      {"no begin line: nothing", "#86)C\r\n", ""},
                      {"backquote line", b + "`\r\n", ""},
                      {"partial group", b + "!80``\r\n\"86(`\r\n", "aab"},
                      {"short line padded with zero bits", b + "&86)C\r\n", std::string("abc\0\0\0", 6)},
                      {"length only", b + "$\r\n", std::string(4, '\0')},
                      {"characters past the length ignored", b + "!86)C\r\n", "a"},
                      {"length character past the backquote counts modulo 64", b + "a86)C\r\n", "a"},
                      {"end between blanks ends it", b + "#86)C\r\n end \r\n#86)C\r\n", "abc"},
                      {"end followed by text is data", b + "end x\r\n", std::string(5, '\0')},
                      {"a second begin line is data", b + "!80``\r\nbegin 644 y\r\n", std::string("a\0\0", 3)},
                      {"bytes above 127 count as zero", b + "#\x80\xff\xff\xff\r\n", std::string(3, '\0')},
                  });
}

// The decoder's own name stops at the first blank, unlike the name of a QorUUBlock, which keeps
// the rest of the line.
TEST(Uuencode, BeginLineGivesName)
{
    struct NameCase {
        const char* label;
        std::string input;
        std::string want;
    };
    const NameCase cases[] = {
        {"name", "begin 644 report.doc\r\n", "report.doc"},
        {"tabs: no begin line", "begin\t644\treport.doc\n", ""},
        {"blank name keeps first word", "begin 644 my report.doc\r\n", "my"},
        {"no name", "begin 644\r\n", ""},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.label);
        StringFile out;
        QorUUDec dec(&out);
        // The decoder is finished without a start call, and the result is 0 because a begin line
        // by itself decodes to no bytes.
        ASSERT_EQ(dec.finish(c.input.data(), static_cast<unsigned>(c.input.size())), 0);
        EXPECT_EQ(dec.getName(), c.want);
        EXPECT_EQ(out.data, "");
    }
}

// A text held in a file the way the pipeline holds a decoded body.
struct TextFile {
    explicit TextFile(const std::string& text)
        : data(text), file("", O_RDONLY, 0600, static_cast<int>(text.size()),
                           reinterpret_cast<unsigned char*>(data.data()))
    {
    }
    // Must stay declared before file: members are built in this order, and file's constructor is
    // given data's buffer.
    std::string data;
    QorMemFile file;
};

// The part of a found file that the tests compare: its name and its decoded bytes, without the
// offsets, which have a test of their own.
struct Block {
    std::string name;
    std::string decoded;
    bool operator==(const Block& o) const { return name == o.name && decoded == o.decoded; }
};

// GoogleTest prints mismatched blocks through this. It shows the size in place of the content,
// which may be binary.
std::ostream& operator<<(std::ostream& os, const Block& b)
{
    return os << "{" << b.name << ": " << b.decoded.size() << " bytes}";
}

// Keeps each file decodeUUFiles hands over, with its block.
class FileSink : public QorUUFileSink {
public:
    // The file is held by pointer, so the address handed out stays good when the vector grows.
    QorFile* open(const QorUUBlock&) override
    {
        files.push_back(std::make_unique<StringFile>());
        return files.back().get();
    }
    bool close(const QorUUBlock& block) override
    {
        // The block is recorded before the count is compared, so with stopAfter at 1 the first
        // file is kept and the pass then stops.
        blocks.push_back(block);
        return blocks.size() < stopAfter;
    }

    // May be longer than blocks: a file that was opened but not completed when the pass stopped
    // stays here without a block. Files come one after another, so index i means the same file in
    // both lists.
    std::vector<std::unique_ptr<StringFile>> files;
    std::vector<QorUUBlock> blocks;
    size_t stopAfter = SIZE_MAX;
};

// The files of text as decodeUUFiles gives them; decodeUUBlock must decode
// each again alike.
std::vector<Block> blocksOf(QorFile* text, int* result)
{
    // The result goes out through the pointer, so callers can check the files handed over before a
    // fault together with its code.
    FileSink sink;
    *result = decodeUUFiles(text, sink);
    std::vector<Block> got;
    // Runs over the closed blocks and not over the opened files, because a file cut off by a fault
    // has no complete block to decode again.
    for (size_t i = 0; i < sink.blocks.size(); ++i) {
        StringFile again;
        // Uses only the offsets and the name from the first pass, which shows that a block is
        // enough to find and decode its file later.
        int n = decodeUUBlock(text, sink.blocks[i], &again);
        EXPECT_EQ(n, static_cast<int>(again.data.size()));
        EXPECT_EQ(again.data, sink.files[i]->data);
        got.push_back({sink.blocks[i].name, sink.files[i]->data});
    }
    return got;
}

// Covers which lines open a file, where it ends and what its name is. A rejected begin line must
// leave the text without files, not with an empty one.
TEST(UUBlocks, FoundAsMailClientsShowThem)
{
    const std::string data = "#86)C\r\n`\r\nend\r\n";  // "abc"
    // The name has 3004 bytes, more than the cutter keeps. The head of 1024 bytes loses 10 to
    // "begin 644 " and leaves 1014; the tail adds the last 256, so 1270 bytes remain and the
    // extension is among them.
    const std::string longName = std::string(3000, 'n') + ".exe";
    struct BlockCase {
        const char* label;
        std::string text;
        std::vector<Block> want;
    };
    const BlockCase cases[] = {
        {"plain text", "Hello,\r\nsee you.\r\n", {}},
        {"one block inside text", "Hello\r\nbegin 644 a.exe\r\n" + data + "Bye\r\n", {{"a.exe", "abc"}}},
        {"two blocks", "begin 644 a\r\n" + data + "text\r\nbegin 600 b\n!80``\nend\n",
         {{"a", "abc"}, {"b", "a"}}},
        {"no end line: to the end of the text", "x\r\nbegin 644 a\r\n#86)C\r\n", {{"a", "abc"}}},
        {"lone CR line ends", "begin 644 a\r#86)C\rend\r", {{"a", "abc"}}},
        {"name with blanks kept whole", "begin 644 my file.exe \r\n" + data, {{"my file.exe", "abc"}}},
        {"mode as Python reads it", "begin 0o6_44 a\r\n" + data + "begin +7 b\r\n" + data,
         {{"a", "abc"}, {"b", "abc"}}},
        {"long name keeps its end", "begin 644 " + longName + "\r\n" + data,
         {{std::string(kUULineHead - 10, 'n') + longName.substr(longName.size() - kUULineTail), "abc"}}},
        {"not begin lines", "begin here\r\nbegin 9 x\r\nBegin 644 x\r\nbegin\t644 x\r\n begin 644 x\r\n", {}},
    };
    for (const BlockCase& c : cases) {
        SCOPED_TRACE(c.label);
        TextFile text(c.text);
        int r = 0;
        // blocksOf sets r while this comparison is evaluated, so r may only be checked in a
        // statement after it.
        EXPECT_EQ(blocksOf(&text.file, &r), c.want);
        EXPECT_EQ(r, static_cast<int>(c.want.size()));
    }
}

// Where readers would not split a text alike, or its files would decode to
// many times its size, the pass stops with its reason; the files before
// were handed over whole.
TEST(UUBlocks, TextsReadersSplitOtherwiseOrThatSwellAreRefused)
{
    // 25 bytes of text that decode to 3. Put in front of a faulty file, it shows that files
    // completed before the fault are still handed over.
    const std::string abc = "begin 644 a\r\n#86)C\r\nend\r\n";
    // Behind abc the text has 45 bytes, so its files may decode to 180; the four lines below claim
    // 4 * 63 = 252 and go past that.
    std::string swollen = "begin 644 z\n";
    for (int i = 0; i < 4; ++i) swollen += "_\n";  // each line claims 63 bytes
    struct RefusedCase {
        const char* label;
        std::string text;
        std::vector<Block> want;
        int wantResult;
    };
    // wantResult is the count of files on success and a negative code otherwise. With a fault,
    // want lists only the files that were closed before it: in the nested row, "b" has data but is
    // not among them.
    const RefusedCase cases[] = {
        {"begin line inside a file", abc + "begin 644 b\r\n!80``\r\nbegin 644 c\r\n#86)C\r\nend\r\n",
         {{"a", "abc"}}, kUUNestedBegin},
        {"lines that claim more than they carry", abc + swollen, {{"a", "abc"}}, kUUOverDecodedFiles},
        // 63 bytes: four times 16 bytes of text may give them, four times 15 not.
        {"within the bound", "begin 644 z\n_\n" + std::string(2, '\n'), {{"z", std::string(63, '\0')}}, 1},
        {"past the bound", "begin 644 z\n_\n" + std::string(1, '\n'), {}, kUUOverDecodedFiles},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.label);
        TextFile text(c.text);
        int r = 0;
        EXPECT_EQ(blocksOf(&text.file, &r), c.want);
        EXPECT_EQ(r, c.wantResult);
    }
}

TEST(UUBlocks, OffsetsSpanBeginToEndLineAndTheSinkMayStop)
{
    const std::string text = "Hi\r\nbegin 644 a\r\n#86)C\r\nend\r\nBye\r\nbegin 644 b\r\n#86)C\r\n";
    TextFile file(text);
    FileSink sink;
    // The second file of the text is there to show that the pass does not go on to it.
    sink.stopAfter = 1;
    // A stop asked for by the sink is no error: the result is the count so far, including the file
    // whose close returned false.
    ASSERT_EQ(decodeUUFiles(&file.file, sink), 1);
    ASSERT_EQ(sink.blocks.size(), 1u);
    // The block starts at offset 4, after "Hi" and its line end, and ends at 29: 13 bytes of begin
    // line, 7 of data and 5 of end line. The end offset is thus the first byte of "Bye".
    EXPECT_EQ(text.substr(sink.blocks[0].beginOffset, sink.blocks[0].endOffset - sink.blocks[0].beginOffset),
              "begin 644 a\r\n#86)C\r\nend\r\n");
    EXPECT_EQ(sink.files.size(), 1u);
}

TEST(UUBlocks, BoundedAndFailuresReported)
{
    std::string text;
    // The <= makes one file more than the limit, so that the last begin line is the one refused.
    for (size_t i = 0; i <= kMaxUUBlocks; ++i) text += "begin 644 f" + std::to_string(i) + "\r\n!80``\r\nend\r\n";
    TextFile many(text);
    int r = 0;
    std::vector<Block> got = blocksOf(&many.file, &r);
    EXPECT_EQ(r, kUUTooManyBlocks);
    // Must be an ASSERT: calling back() on an empty vector below would be undefined.
    ASSERT_EQ(got.size(), kMaxUUBlocks);
    EXPECT_EQ(got.back(), (Block{"f" + std::to_string(kMaxUUBlocks - 1), "a"}));

    // From a disk file in small reads, as from memory.
    TempDir dir;
    ASSERT_TRUE(zepatest::writeFile(dir / "text", "x\nbegin 644 a\n#86)C\nend\n"));
    // The buffer size of 16 is smaller than the 24 bytes of text, and byte 16 falls inside the
    // data line.
    QorDskFile disk((dir / "text").c_str(), O_RDONLY, 0600, 16);
    EXPECT_EQ(blocksOf(&disk, &r), (std::vector<Block>{{"a", "abc"}}));

    // Open for writing only and then unlinked, so the text can be neither read through this object
    // nor opened again by its name. Both functions must report that as -1 and not as a text
    // without files.
    QorDskFile gone((dir / "gone").c_str(), O_WRONLY | O_CREAT, 0600, 4096);
    ASSERT_EQ(unlink((dir / "gone").c_str()), 0);
    FileSink sink;
    EXPECT_EQ(decodeUUFiles(&gone, sink), -1);
    StringFile out;
    EXPECT_EQ(decodeUUBlock(&gone, QorUUBlock{"a", 0, 10}, &out), -1);
    // Every write to /dev/full fails for lack of space. The three decoded bytes fit into the 4096
    // byte buffer, so the error appears only when decodeUUBlock flushes, and it must do so before
    // it reports success.
    QorDskFile full("/dev/full", O_WRONLY, 0600, 4096);
    // The text is 20 bytes long, 13 of begin line and 7 of data, which is the end offset given
    // below.
    TextFile one("begin 644 a\r\n#86)C\r\n");
    EXPECT_EQ(decodeUUBlock(&one.file, QorUUBlock{"a", 0, 20}, &full), -1);
}

TEST(Uuencode, NameGoesIntoBeginLineAsOneToken)
{
    StringFile out;
    QorUUEnc enc(&out);
    // Set before start, which writes the name. CR, LF and the blank each become "_": a line end in
    // the name would otherwise break the begin line in two, and a blank would end the name for
    // readers that take one word.
    enc.setName("evil\r\nname x");
    ASSERT_GT(enc.start(), 0);
    ASSERT_EQ(enc.start(), 0);  // the begin line is written once
    ASSERT_GE(enc.finish(nullptr, 0), 0);
    EXPECT_EQ(out.data, "begin 644 evil__name_x \r\n" + kUUTrailer);
}

// The value is 16 times the first digit plus the second, so "3D" gives 3 * 16 + 13 = 61, and -1
// cannot be mistaken for a pair. Strings shorter than two characters must be refused at their NUL,
// before anything behind it is read. Signs, blanks and "0x", which library number parsers accept,
// are refused too.
TEST(Codec, HexPairValue)
{
    struct HexCase {
        const char* label;
        const char* input;
        int want;
    };
    const HexCase cases[] = {
        {"upper", "3D", 0x3D}, {"lower", "e9", 0xE9},   {"mixed", "aF", 0xAF},
        {"sign", "+1", -1},    {"minus", "-1", -1},     {"blank", " 1", -1},
        {"one digit", "4", -1}, {"second no digit", "4g", -1}, {"0x", "0x", -1},
        {"empty", "", -1},
    };
    for (const HexCase& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(QorCodec::hexPairValue(c.input), c.want);
    }
    EXPECT_EQ(QorCodec::hexPairValue(nullptr), -1);
}

// Random bytes survive encoding and decoding in random chunks.
TEST(Codec, RoundTripRandomBytes)
{
    // A new seed for each run, printed and traced, so that a failure can be repeated by putting
    // the printed number here.
    unsigned seed = static_cast<unsigned>(std::random_device{}());
    std::printf("round trip seed %u\n", seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    struct Pair {
        const char* label;
        Kind enc;
        Kind dec;
    };
    const Pair pairs[] = {{"base64", Kind::kB64Enc, Kind::kB64Dec},
                          {"quoted-printable", Kind::kQPEnc, Kind::kQPDec},
                          {"uuencode", Kind::kUUEnc, Kind::kUUDec}};
    // Gives ascending cuts 1 to 200 bytes apart, as run requires, and none for empty data. A step
    // past the end is dropped and finish gets the rest: for 250 bytes, steps of 120, 90 and 77
    // give the cuts 120 and 210.
    auto randomCuts = [&](size_t len) {
        std::vector<size_t> cuts;
        size_t at = 0;
        while (len > 0 && at < len) {
            at += 1 + rng() % 200;
            if (at < len) cuts.push_back(at);
        }
        return cuts;
    };
    for (const Pair& p : pairs) {
        SCOPED_TRACE(p.label);
        for (int round = 0; round < 200; ++round) {
            // Rounds 0 to 198 use 0 to 399 bytes, where the ends of lines and groups matter most;
            // the last one uses 200000 to run through many lines.
            size_t len = round == 199 ? 200000 : rng() % 400;
            std::string data(len, '\0');
            // Favour CR, LF, blanks and "=" so that line ends meet every case.
            const char special[] = "\r\n \t=.";
            for (char& ch : data) {
                // A quarter of the bytes come from the special set. The index stops at 6, the
                // number of characters before the literal's NUL.
                ch = rng() % 4 == 0 ? special[rng() % 6] : static_cast<char>(rng());
            }
            std::string encoded = run(p.enc, data, randomCuts(data.size()));
            // The encoded text gets cuts of its own, as its length differs from the data's.
            // Quoted-printable comes back exactly too, because the encoder escapes a lone CR or
            // LF, which leaves the decoder no bare LF to turn into CR LF.
            std::string decoded = run(p.dec, encoded, randomCuts(encoded.size()));
            ASSERT_EQ(decoded, data) << "length " << len;
        }
    }
}

TEST(Codec, QuotedPrintableLinesStayShort)
{
    // A fixed seed, so this input is the same in every run.
    std::mt19937 rng(7);
    std::string data(20000, '\0');
    for (char& ch : data) ch = static_cast<char>(rng());
    std::string encoded = run(Kind::kQPEnc, data);
    size_t start = 0;
    while (start < encoded.size()) {
        size_t end = encoded.find("\r\n", start);
        // Holds for the last line too: data without a final line end is closed with a soft break,
        // which ends in CR LF.
        ASSERT_NE(end, std::string::npos);
        // 76 characters is the limit quoted-printable sets for a line, its "=" included and the CR
        // LF not counted.
        ASSERT_LE(end - start, 76u);
        // A blank at a line end may be stripped on the way, so it has to be escaped. The test for
        // an empty line comes first, since encoded[end - 1] would then lie outside the line, or
        // before the whole text.
        ASSERT_TRUE(end == start || (encoded[end - 1] != ' ' && encoded[end - 1] != '\t'));
        start = end + 2;
    }
}

TEST(Codec, ResultsAfterFinish)
{
    for (Kind kind : {Kind::kB64Enc, Kind::kB64Dec, Kind::kQPEnc, Kind::kQPDec, Kind::kUUEnc,
                      Kind::kUUDec}) {
        SCOPED_TRACE(static_cast<int>(kind));
        StringFile out;
        auto codec = make(kind, &out);
        ASSERT_GE(codec->start(), 0);
        // Data that leaves something held at the end in every codec.
        ASSERT_GE(codec->update("TW\r=4", 5), 0);
        // An empty finish must still write out what is held: the base64 encoder, for one, has two
        // of its five bytes waiting for a third.
        ASSERT_GE(codec->finish(nullptr, 0), 0);
        std::string first = out.data;
        EXPECT_EQ(codec->finish(nullptr, 0), 0) << "a second finish writes nothing";
        EXPECT_EQ(out.data, first);
        // A late update must fail and not be dropped silently, and it must not touch an output
        // that is already complete.
        EXPECT_EQ(codec->update("abcd", 4), -1) << "update after finish";
        EXPECT_EQ(out.data, first);
    }
}

// A codec without an output can be built and asked, but each call reports -1 instead of using the
// null pointer.
TEST(Codec, NullOutputIsInvalid)
{
    QorBase64Dec dec(nullptr);
    EXPECT_FALSE(dec.isValid());
    EXPECT_EQ(dec.start(), -1);
    EXPECT_EQ(dec.update("TWFu", 4), -1);
    EXPECT_EQ(dec.finish(nullptr, 0), -1);
}

// The codec's result and output over a whole file through updateFromFile.
struct FileRun {
    int result;
    std::string output;
};

FileRun fromFile(Kind kind, const std::string& sourcePath, const std::string& outPath)
{
    QorDskFile source(sourcePath.c_str(), O_RDONLY, 0600, 4096);
    QorDskFile out(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600, 4096);
    auto codec = make(kind, &out);
    // updateFromFile does the start and finish itself: for encoders the output is compared with
    // that of run, begin line and trailer included.
    int r = codec->updateFromFile(&source);
    // Closed before it is read back by its path, so that nothing is still waiting in the file's
    // buffer.
    out.close();
    return {r, zepatest::readFile(outPath)};
}

TEST(Codec, UpdateFromFileMatchesOneCall)
{
    TempDir dir;
    std::mt19937 rng(11);
    std::string data(150000, '\0');
    // About one byte in eight is LF, so the encoders meet many line ends at changing positions.
    for (char& ch : data) ch = rng() % 8 == 0 ? '\n' : static_cast<char>(rng());
    for (Kind kind : {Kind::kB64Enc, Kind::kQPEnc, Kind::kUUEnc}) {
        SCOPED_TRACE(static_cast<int>(kind));
        ASSERT_TRUE(zepatest::writeFile(dir / "src", data));
        FileRun enc = fromFile(kind, dir / "src", dir / "enc");
        EXPECT_EQ(enc.output, run(kind, data));
        // The result counts the bytes written, not those read.
        EXPECT_EQ(enc.result, static_cast<int>(enc.output.size()));
    }
    ASSERT_TRUE(zepatest::writeFile(dir / "src", run(Kind::kB64Enc, data)));
    FileRun dec = fromFile(Kind::kB64Dec, dir / "src", dir / "dec");
    EXPECT_EQ(dec.output, data);
    EXPECT_EQ(dec.result, static_cast<int>(data.size()));
}

TEST(Codec, UpdateFromFileReadsFromCurrentPosition)
{
    TempDir dir;
    QorTempFile body(dir.path().c_str(), "ZEPA-BODY", "", 0, 4096, 4096);
    ASSERT_TRUE(body.isValid());
    ASSERT_EQ(body.write(std::string("TWFu\r\nTWE=\r\n")), 12);
    // Reopening for reading goes back to the first byte, so the next read gets the first line.
    ASSERT_EQ(body.reopen(O_RDONLY, 4096), 0);
    std::string skipped;
    // Takes "TWFu" with its CR LF, 6 bytes. Only "TWE=" is left for the codec, which gives the two
    // bytes expected below; a codec that went back to the start would give five.
    ASSERT_EQ(body.readLine(skipped, 1), 6);
    StringFile out;
    QorBase64Dec dec(&out);
    EXPECT_EQ(dec.updateFromFile(&body), 2);
    EXPECT_EQ(out.data, "Ma");
}

// Failed writes are reported, never a silently shortened output.
TEST(Codec, FailedOutputIsReported)
{
    TempDir dir;
    // Data for every decoder: the begin line is Base64 and quoted-printable too.
    std::string data = "begin 644 x\n" + repeat("TWFu\n", 20000);
    ASSERT_TRUE(zepatest::writeFile(dir / "src", data));
    for (Kind kind : {Kind::kB64Enc, Kind::kB64Dec, Kind::kQPEnc, Kind::kQPDec, Kind::kUUEnc,
                      Kind::kUUDec}) {
        SCOPED_TRACE(static_cast<int>(kind));
        {
            QorDskFile full("/dev/full", O_WRONLY, 0600, 4096);
            ASSERT_TRUE(full.isValid());
            QorDskFile source((dir / "src").c_str(), O_RDONLY, 0600, 4096);
            auto codec = make(kind, &full);
            // The source is about 100000 bytes, far more than the output's buffer, so writing
            // fails while the codec is still at work.
            EXPECT_EQ(codec->updateFromFile(&source), -1);
            EXPECT_TRUE(codec->failed());
            EXPECT_EQ(codec->finish(nullptr, 0), -1) << "the error is sticky";
        }
        {
            // A small output stays in the file's buffer until finish flushes.
            QorDskFile full("/dev/full", O_WRONLY, 0600, 4096);
            auto codec = make(kind, &full);
            (void)codec->start();
            // Succeeds although the device takes nothing, because the few bytes are still
            // buffered; success from update is therefore no proof of a complete output.
            EXPECT_GE(codec->update("begin 644 x\r\n", 13), 0);
            // finish is the last chance to see the failed write, which is why its result has to be
            // checked even when each update went well.
            EXPECT_EQ(codec->finish("TWFu\r\n", 6), -1);
        }
    }
}

// A source that cannot be read must give -1, not the result of an empty file.
TEST(Codec, UnreadableSourceIsReported)
{
    TempDir dir;
    QorDskFile writeOnly((dir / "w").c_str(), O_WRONLY | O_CREAT, 0600, 4096);
    StringFile out;
    QorBase64Enc enc(&out);
    EXPECT_EQ(enc.updateFromFile(&writeOnly), -1);
    EXPECT_EQ(enc.updateFromFile(nullptr), -1);
}

// ---- Python's decoders as an independent check ----

bool havePython()
{
    // Imports what the checks need and looks at the exit status, so the tests are skipped where
    // Python is missing or cannot load these modules.
    return std::system("python3 -c 'import binascii, quopri' >/dev/null 2>&1") == 0;
}

// Runs a Python snippet over each input (data -> out) in one process.
std::vector<std::string> python(const TempDir& dir, const std::vector<std::string>& inputs,
                                const std::string& body)
{
    // body goes inside the script's for loop, so each of its lines is indented by four blanks.
    // Each line, the last included, must end with LF: without one, find gives npos, start wraps to
    // 0 and the loop begins again.
    std::string indented;
    size_t start = 0;
    while (start < body.size()) {
        size_t end = body.find('\n', start);
        indented += "    " + body.substr(start, end - start + 1);
        start = end + 1;
    }
    std::string script = dir / "check.py";
    EXPECT_TRUE(zepatest::writeFile(
        script, "import sys, binascii\n"
                "for i in range(int(sys.argv[2])):\n"
                "    data = open('%s/in%d' % (sys.argv[1], i), 'rb').read()\n" +
                    indented + "    open('%s/out%d' % (sys.argv[1], i), 'wb').write(out)\n"));
    // Input i is read by the script as in<i> and answered in out<i>, so results keep the order of
    // the inputs. The names are the same for each call and are overwritten when a directory is
    // used again.
    for (size_t i = 0; i < inputs.size(); ++i) {
        EXPECT_TRUE(zepatest::writeFile(dir / ("in" + std::to_string(i)), inputs[i]));
    }
    std::string cmd = "python3 '" + script + "' '" + dir.path() + "' " + std::to_string(inputs.size());
    // An exception in the snippet ends the script with a nonzero status and leaves this and the
    // later outputs unwritten; this check is what tells that from a real difference.
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::vector<std::string> outputs;
    for (size_t i = 0; i < inputs.size(); ++i) {
        outputs.push_back(zepatest::readFile(dir / ("out" + std::to_string(i))));
    }
    return outputs;
}

// Each snippet takes the input from data, leaves its result in out and ends with LF, as python
// requires.
const char* kPyB64 = "out = binascii.a2b_base64(data)\n";
const char* kPyQP = "out = binascii.a2b_qp(data)\n";
// As Python's email decodes a uuencoded part.
const char* kPyUU =
    "from email.message import _decode_uu\n"
    "out = _decode_uu(data)\n";

std::string randomBytes(std::mt19937& rng, size_t len)
{
    std::string s(len, '\0');
    // One byte in five is a line end, blank, "=" or tab, the characters that the encoders treat
    // specially.
    for (char& ch : s) ch = rng() % 5 == 0 ? "\r\n =\t"[rng() % 5] : static_cast<char>(rng());
    return s;
}

// Round trips through our own decoders cannot show an error that encoder and decoder share; a
// second implementation can.
TEST(PythonCheck, OurEncodingsDecodeAlike)
{
    if (!havePython()) GTEST_SKIP() << "python3 missing";
    TempDir dir;
    unsigned seed = static_cast<unsigned>(std::random_device{}());
    std::printf("python encode seed %u\n", seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    // One file of many random blocks; each block encoded on its own.
    struct Check {
        const char* label;
        Kind enc;
        const char* py;
    };
    const Check checks[] = {{"base64", Kind::kB64Enc, kPyB64},
                            {"quoted-printable", Kind::kQPEnc, kPyQP},
                            {"uuencode", Kind::kUUEnc, kPyUU}};
    for (const Check& c : checks) {
        SCOPED_TRACE(c.label);
        std::string data = randomBytes(rng, 50000);
        EXPECT_EQ(python(dir, {run(c.enc, data)}, c.py)[0], data);
    }
}

TEST(PythonCheck, DecodersAgreeOnGeneratedInput)
{
    if (!havePython()) GTEST_SKIP() << "python3 missing";
    TempDir dir;
    unsigned seed = static_cast<unsigned>(std::random_device{}());
    std::printf("python decode seed %u\n", seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    // Picks one character of a non-empty set; strlen leaves the closing NUL out of the choice.
    auto pick = [&](const char* set) { return set[rng() % strlen(set)]; };
    const char* b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const char* hex = "0123456789ABCDEFabcdef";

    std::vector<std::string> b64Inputs, qpInputs, uuInputs;
    for (int round = 0; round < 20; ++round) {
        // Base64 with line breaks, blanks, junk and stray "=" between
        // characters (never where padding can stand); padding at the end.
        std::string b;
        // Counts alphabet characters only, so chars % 4 is the position in the current group
        // whatever junk lies between.
        size_t chars = 0;
        for (int i = 0; i < 4000; ++i) {
            unsigned r = rng() % 20;
            // With fewer than two characters in the group, "=" cannot be padding, and both
            // decoders skip it.
            if (r == 4 && chars % 4 < 2) {
                b += "=";
            } else if (r == 4 && chars % 4 == 2) {
                // After two characters a lone "=" is skipped only if no second one follows, so an
                // alphabet character is added at once. With three characters in the group "="
                // would end it, so that case falls through to a plain character.
                b += std::string("=") + pick(b64);
                ++chars;
            } else if (r < 4) {
                b += r == 0 ? "\r\n" : r == 1 ? " " : r == 2 ? "*" : "\x85";
            } else {
                b += pick(b64);
                ++chars;
            }
        }
        size_t rem = chars % 4;
        // One leftover character is an error for Python, so another is added: 3785 characters
        // leave 1, become 3786 and are then closed with "==".
        if (rem == 1) {
            b += pick(b64);
            rem = 2;
        }
        if (rem == 2) b += "==";
        if (rem == 3) b += "=";
        b64Inputs.push_back(b);

        // Quoted-printable of literals, escapes, soft and hard breaks, bad escapes.
        std::string q;
        for (int i = 0; i < 3000; ++i) {
            // 25 of the 30 values give a literal. No set used here contains "=", and blanks never
            // directly follow one, so "==" and "=" with blanks, which the decoders read
            // differently, do not come up.
            unsigned r = rng() % 30;
            if (r == 0) q += "\r\n";
            else if (r == 1) q += "=\r\n";
            else if (r == 2) q += std::string("=") + pick(hex) + pick(hex);
            else if (r == 3) q += std::string("=") + pick("GZgz.-+") + pick(hex);
            else if (r == 4) q += std::string("=") + pick(hex) + pick("GZgz.-+");
            else q += pick("abcXYZ019 \t.,;:!_<>?/()");
        }
        qpInputs.push_back(q);

        // uuencode lines, some with trailing characters stripped in transit.
        std::string u = "begin 644 f.bin\r\n";
        for (int i = 0; i < 200; ++i) {
            std::string bytes = randomBytes(rng, 1 + rng() % 45);
            std::string line = run(Kind::kUUEnc, bytes);
            // Keeps what stands between the begin line and the trailer: normally one data line
            // without its line end, but two for 13 bytes. Such a pair contains LF and is not
            // shortened below.
            line = line.substr(kUUBegin.size(), line.find("\r\n`\r\n") - kUUBegin.size());
            // Cut short, but never into an empty line, which readers refuse.
            if (rng() % 4 == 0 && line.find('\n') == std::string::npos) line.resize(1 + rng() % (line.size() - 1));
            // Mixes CR LF and LF line ends, which both decoders must take alike.
            u += line + (rng() % 2 ? "\r\n" : "\n");
        }
        u += "`\r\nend\r\n";
        uuInputs.push_back(u);
    }
    struct Check {
        const char* label;
        Kind dec;
        // A reference, so the vectors filled above are not copied; they must live as long as the
        // table.
        const std::vector<std::string>& inputs;
        const char* py;
    };
    const Check checks[] = {{"base64", Kind::kB64Dec, b64Inputs, kPyB64},
                            {"quoted-printable", Kind::kQPDec, qpInputs, kPyQP},
                            {"uuencode", Kind::kUUDec, uuInputs, kPyUU}};
    for (const Check& c : checks) {
        SCOPED_TRACE(c.label);
        // All inputs of a codec go to Python in one process, because starting it is slow.
        std::vector<std::string> want = python(dir, c.inputs, c.py);
        for (size_t i = 0; i < c.inputs.size(); ++i) {
            EXPECT_EQ(run(c.dec, c.inputs[i]), want[i]) << "input " << i;
        }
    }
}

}  // namespace

namespace {

// Whether a decoder flags its input, fed whole and cut anywhere in two.
bool differsAtEveryCut(Kind kind, const std::string& input)
{
    bool whole = false;
    for (size_t cut = 0; cut <= input.size(); ++cut) {
        StringFile out;
        auto codec = make(kind, &out);
        EXPECT_GE(codec->update(input.data(), static_cast<unsigned>(cut)), 0);
        EXPECT_GE(codec->finish(input.data() + cut, static_cast<unsigned>(input.size() - cut)), 0);
        // At cut 0 the update is empty and finish gets the whole input, which sets the answer for
        // the other cuts. It is read after finish, since a leftover base64 character or an "=" at
        // the end is known only then.
        if (cut == 0) whole = codec->readersDiffer();
        EXPECT_EQ(codec->readersDiffer(), whole) << "cut at " << cut;
    }
    return whole;
}

}  // namespace

// Python's email shows a base64 body raw when one character is left over
// before any padding, and its quoted-printable decoder reads "==", "=" with
// blanks before a line end, and "=" CR otherwise: readers get bytes the
// decoding never gave, so the decoder says so.
TEST(Codec, ReadersDifferWherePythonDecodesOtherwise)
{
    struct DiffCase {
        const char* label;
        Kind kind;
        std::string input;
        bool differs;
    };
    // "TWFuT" leaves one character after a whole group, so it is flagged; in "TWE=T" the leftover
    // comes after padding and is not. Stray pads and junk do not count: "T=W*Fu =T" holds the same
    // five characters as the first. Bad escapes are not flagged, as both readers leave them as
    // they stand.
    const DiffCase cases[] = {
        {"base64 whole groups", Kind::kB64Dec, "TWFu\r\nTWE=\r\n", false},
        {"base64 unpadded 2 and 3", Kind::kB64Dec, "TWFuTWE", false},
        {"base64 one character over", Kind::kB64Dec, "TWFuT\r\n", true},
        {"base64 one over, junk and stray pads around", Kind::kB64Dec, "T=W*Fu =T\r\n", true},
        {"base64 one over after padding: Python stopped there", Kind::kB64Dec, "TWE=T", false},
        {"qp escapes and soft breaks", Kind::kQPDec, "a=3D=\r\nb=\nc=", false},
        {"qp bad escapes stay literal alike", Kind::kQPDec, "=G1 =4x = a", false},
        {"qp \"==\"", Kind::kQPDec, "a==3D", true},
        {"qp blanks before a soft break", Kind::kQPDec, "a= \r\nb", true},
        {"qp blanks after \"=\" at the end", Kind::kQPDec, "a=\t", true},
        {"qp \"=\" CR before text", Kind::kQPDec, "a=\rhidden\nb", true},
        {"qp \"=\" CR LF", Kind::kQPDec, "a=\r\nb", false},
    };
    for (const DiffCase& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(differsAtEveryCut(c.kind, c.input), c.differs);
    }
}

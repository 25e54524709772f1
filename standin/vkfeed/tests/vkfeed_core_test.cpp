// The stand-in client's inner parts: SHA-256, version packing, the manifest
// reader and the download sink that stops at the manifest's size.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "QorTestUtil.h"
#include "VkfDownload.h"
#include "VkfManifest.h"
#include "VkfSha256.h"
#include "VkfVersion.h"

namespace {

using namespace vkfeed;

// Hashes the data in a single update; the cut test takes this result as its reference.
std::string sha(const std::string& data)
{
    Sha256 h;
    h.update(data.data(), data.size());
    return Sha256::hex(h.finish());
}

// Checks fixed digests first, then that splitting the same input over three updates does not
// change the result.
TEST(Sha256, KnownDigestsAndEveryCut)
{
    struct Case {
        const char* label;
        std::string input;
        const char* want;
    };
    const Case cases[] = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"a million a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) EXPECT_EQ(sha(c.input), c.want) << c.label;

    // 130 bytes are two full 64-byte blocks and two bytes more, so the cuts fall before, on and
    // after block boundaries. Multiplying by the odd number 7 gives 130 different byte values, so
    // a byte that is lost or moved changes the input being hashed.
    std::string input;
    for (int i = 0; i < 130; ++i) input.push_back(static_cast<char>(i * 7));
    const std::string whole = sha(input);
    for (size_t a = 0; a <= input.size(); ++a) {
        // The first cut takes each position from 0 to 130 and the second runs from there in steps
        // of 13. With b equal to a the middle piece is empty, and at the ends the first or last
        // piece is empty too, so zero-length updates are covered.
        for (size_t b = a; b <= input.size(); b += 13) {
            Sha256 h;
            h.update(input.data(), a);
            h.update(input.data() + a, b - a);
            h.update(input.data() + b, input.size() - b);
            // ASSERT stops at the first bad pair of cuts, which the message names, instead of
            // reporting thousands of failures.
            ASSERT_EQ(Sha256::hex(h.finish()), whole) << a << " " << b;
        }
    }
}

// Covers both directions of the packing and the agent's three-part text, including the zeros that
// versionString drops and offeredEngineText puts back.
TEST(Versions, PackingAndTheEngineTexts)
{
    struct Case {
        const char* text;
        std::optional<uint32_t> want;
    };
    // "65535.9999" is the largest text that packs: the major part fills the upper 16 bits and each
    // 9 takes four bits, giving 0xFFFF9999. One more in the major part, a fifth minor digit, an
    // empty half or a character that is not a digit gives nullopt.
    const Case packs[] = {
        {"1.000", 0x00010000u}, {"6.5", 0x00065000u},      {"6.5101", 0x00065101u}, {"65535.9999", 0xFFFF9999u},
        {"65536.0", std::nullopt}, {"1.12345", std::nullopt}, {"1", std::nullopt},  {"1.", std::nullopt},
        {".5", std::nullopt},    {"1.-5", std::nullopt},    {"1.5a", std::nullopt}, {"", std::nullopt},
    };
    for (const Case& c : packs) EXPECT_EQ(packVersion(c.text), c.want) << c.text;

    // The full text is "1.0000"; three zeros are removed and the last one stays.
    EXPECT_EQ(versionString(0x00010000), "1.0");
    EXPECT_EQ(versionString(0x00065101), "6.5101");
    // Four minor digits are shown whole and fewer are filled up to three, so "6.5" comes out as
    // "6.500" but "6.5101" is not shortened.
    EXPECT_EQ(offeredEngineText(*packVersion("6.5"), 1002), "6.500.1002");
    EXPECT_EQ(offeredEngineText(*packVersion("6.5101"), 1002), "6.5101.1002");
    EXPECT_EQ(offeredEngineText(*packVersion("1.000"), 1001), "1.000.1001") << "round trip of 1-000-1001";

    std::optional<LivefeedVersionBuild> vb = parseEngineText("1.000.1001");
    // Must stop the test here, since the next lines dereference the optional.
    ASSERT_TRUE(vb);
    EXPECT_EQ(vb->version, 0x00010000u);
    EXPECT_EQ(vb->build, 1001u);
    EXPECT_FALSE(parseEngineText(""));
    // Eleven digits pass the length check of parseDecimal, so it is the 32-bit limit that refuses
    // this build.
    EXPECT_FALSE(parseEngineText("1.000.99999999999"));
}

// Any 64 hexadecimal digits will do, because the reader checks only the form of a digest and has
// no file to compare it with.
const std::string kDigest(64, 'a');

// Adds the header and the end line, so a case that uses it differs from a good manifest only in
// its component lines. With no lines it gives a valid, empty feed.
std::string manifest(const std::vector<std::string>& lines)
{
    std::string text = "VKFEED 1\n";
    for (const std::string& l : lines) text += l + "\n";
    return text + "end\n";
}

// Each refused text breaks the format in one place, so that a rule dropped from the reader shows
// up under its own label.
TEST(Manifest, Reader)
{
    const std::string engine = "engine 1.000 1001 10 " + kDigest + " libzelqa.so";
    const std::string virus = "virus-pattern 1234568 0 20 " + kDigest + " vkvptn.101";
    struct Case {
        const char* label;
        std::string text;
        int wantStatus;
    };
    // The duplicate cases are kept apart: "kind twice" uses two different names and "name twice"
    // two different kinds. The size limit is tested on both sides, as 256 << 20 is 268435456,
    // which is accepted, and one more is refused.
    const Case cases[] = {
        {"good", manifest({engine, virus}), kVkuOk},
        {"empty feed", manifest({}), kVkuOk},
        {"no header", engine + "\nend\n", kVkuErrManifest},
        {"no end", "VKFEED 1\n" + engine + "\n", kVkuErrManifest},
        {"after end", manifest({engine}) + "x\n", kVkuErrManifest},
        {"no final newline", "VKFEED 1\nend", kVkuErrManifest},
        {"CR LF", "VKFEED 1\r\nend\r\n", kVkuErrManifest},
        {"unknown kind", manifest({"product 1.0 1 10 " + kDigest + " x"}), kVkuErrManifest},
        {"kind twice", manifest({virus, "virus-pattern 5 0 20 " + kDigest + " vkvptn.5"}), kVkuErrManifest},
        {"name twice", manifest({engine, "malware-pattern 5 0 20 " + kDigest + " libzelqa.so"}), kVkuErrManifest},
        {"path in name", manifest({"engine 1.000 1 10 " + kDigest + " ../libzelqa.so"}), kVkuErrManifest},
        {"slash in name", manifest({"engine 1.000 1 10 " + kDigest + " lib/zelqa.so"}), kVkuErrManifest},
        {"dot", manifest({"engine 1.000 1 10 " + kDigest + " ."}), kVkuErrManifest},
        {"dot dot", manifest({"engine 1.000 1 10 " + kDigest + " .."}), kVkuErrManifest},
        {"leading dot", manifest({"engine 1.000 1 40 " + kDigest + " ..bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb0"}),
         kVkuErrManifest},
        {"backslash", manifest({"engine 1.000 1 10 " + kDigest + " a\\b"}), kVkuErrManifest},
        {"name too long", manifest({"engine 1.000 1 10 " + kDigest + " " + std::string(65, 'n')}), kVkuErrManifest},
        {"seventh field", manifest({engine + " extra"}), kVkuErrManifest},
        {"two spaces", manifest({"engine 1.000  1 10 " + kDigest + " x"}), kVkuErrManifest},
        {"size past the limit", manifest({"engine 1.000 1 268435457 " + kDigest + " x"}), kVkuErrManifest},
        {"size at the limit", manifest({"engine 1.000 1 268435456 " + kDigest + " x"}), kVkuOk},
        {"short digest", manifest({"engine 1.000 1 10 " + kDigest.substr(1) + " x"}), kVkuErrManifest},
        {"digest not hex", manifest({"engine 1.000 1 10 " + std::string(64, 'g') + " x"}), kVkuErrManifest},
        {"engine version", manifest({"engine 1.00000 1 10 " + kDigest + " x"}), kVkuErrManifest},
        {"pattern version", manifest({"virus-pattern 1.2 0 10 " + kDigest + " x"}), kVkuErrManifest},
        {"too large", "VKFEED 1\n" + std::string(kMaxManifestBytes, '#') + "\nend\n", kVkuErrManifest},
    };
    for (const Case& c : cases) {
        // Starts with one stale entry, so a reader that returns an error without clearing the
        // vector is caught below.
        std::vector<ManifestEntry> entries(1);
        EXPECT_EQ(parseManifest(c.text, entries), c.wantStatus) << c.label;
        if (c.wantStatus != kVkuOk) {
            EXPECT_TRUE(entries.empty()) << c.label;
        }
    }
}

// Sends entries through the writer and back through the reader, then compares them field by field.
TEST(Manifest, WriterAndReaderAgree)
{
    std::vector<ManifestEntry> entries(2);
    entries[0].type = kVkuTypeEngine;
    entries[0].subtype = kVkuSubtypeEngine;
    entries[0].version = 0x00065101;
    entries[0].build = 1002;
    entries[0].size = 12345;
    entries[0].sha256.fill(0xAB);
    entries[0].name = "libzelqa.so";
    entries[1].type = kVkuTypePattern;
    entries[1].subtype = kVkuSubtypeMalwarePattern;
    // The largest 32-bit number, which has to survive the decimal text without being cut or
    // refused. The size of 0 below is the lower end of its range and is valid as well.
    entries[1].version = 4294967295u;
    entries[1].size = 0;
    entries[1].name = "vkaptn.7";
    std::vector<ManifestEntry> back;
    ASSERT_EQ(parseManifest(formatManifest(entries), back), kVkuOk);
    // Has to hold before the loop indexes back.
    ASSERT_EQ(back.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(back[i].type, entries[i].type);
        EXPECT_EQ(back[i].subtype, entries[i].subtype);
        EXPECT_EQ(back[i].version, entries[i].version);
        EXPECT_EQ(back[i].build, entries[i].build);
        EXPECT_EQ(back[i].size, entries[i].size);
        EXPECT_EQ(back[i].sha256, entries[i].sha256);
        EXPECT_EQ(back[i].name, entries[i].name);
    }
}

// Feeds the sink in chunks and checks both the status and what is left in the directory
// afterwards.
TEST(Download, StopsAtTheSizeAndPublishesOnlyVerifiedFiles)
{
    const std::string content = "pattern bytes";
    ManifestEntry entry;
    entry.name = "vkvptn.101";
    entry.size = content.size();
    Sha256 h;
    h.update(content.data(), content.size());
    entry.sha256 = h.finish();

    struct Case {
        const char* label;
        std::vector<std::string> chunks;
        int want;
    };
    // The content has 13 bytes. "one byte more" reaches that size with its first chunk and goes
    // past it with the second. "one byte short" delivers 12, so no write exceeds the size and the
    // shortage shows only at the end. The last case has the right size and differs only in its
    // digest.
    const Case cases[] = {
        {"whole", {"pattern ", "bytes"}, kVkuOk},
        {"one byte more", {"pattern bytes", "!"}, kVkuErrVerify},
        {"one byte short", {"pattern byte"}, kVkuErrVerify},
        {"same size, other bytes", {"pattern BYTES"}, kVkuErrVerify},
    };
    for (const Case& c : cases) {
        zepatest::TempDir dir;
        {
            // Lives in an inner scope so that its destructor has run before the directory is
            // listed; a temporary file left behind would then appear in the listing.
            Download d(dir.path(), entry);
            ASSERT_EQ(d.open(), kVkuOk) << c.label;
            bool accepted = true;
            // The && skips the remaining chunks once a write has been refused, as a caller would.
            for (const std::string& chunk : c.chunks) accepted = accepted && d.write(chunk.data(), chunk.size());
            // After a refused write the reason comes from status(); finish() is called only when
            // all chunks were taken.
            int rc = accepted ? d.finish() : d.status();
            EXPECT_EQ(rc, c.want) << c.label;
        }
        // The whole listing is compared, so a failed download must leave an empty directory and a
        // good one exactly the published name.
        const std::vector<std::string> want =
            c.want == kVkuOk ? std::vector<std::string>{"vkvptn.101"} : std::vector<std::string>{};
        EXPECT_EQ(zepatest::listDir(dir.path()), want) << c.label;
        if (c.want == kVkuOk) {
            EXPECT_EQ(zepatest::readFile(dir / "vkvptn.101"), content);
        }
    }

    // Both of these fail in open(), before any data: a name that would lead out of the directory
    // is a parameter error, and a directory that does not exist is a write error.
    zepatest::TempDir dir;
    ManifestEntry hostile = entry;
    hostile.name = "../vkvptn.101";
    Download bad(dir.path(), hostile);
    EXPECT_EQ(bad.open(), kVkuErrParam);
    Download nowhere(dir / "missing", entry);
    EXPECT_EQ(nowhere.open(), kVkuErrWrite);
}

}  // namespace

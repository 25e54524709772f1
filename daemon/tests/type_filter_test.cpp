// Type filter on the stand-in engine: every blocked category by true type,
// the ".COM" name rule, RIFF sub types, block_type parsing and the start
// banner, the action after a hit, and engine or file failures. The blocked
// categories are fixed once per process, so those tests run in a child.
#include <gtest/gtest.h>

#include "DaemonTestUtil.h"
#include "QorTypeFilter.h"

using namespace daemontest;

namespace {

std::string riff(const char* form)
{
    // The explicit length 8 keeps the NUL bytes of the size field. Without it the string would end
    // after \x24, at 5 bytes, and form would no longer start at offset 8.
    return std::string("RIFF\x24\x00\x00\x00", 8) + form + std::string(24, '\0');
}

// The length 14 keeps the NUL bytes of the header. With the 40 bytes behind it the file is 54
// bytes long, which is the 0x36 stored in the header.
const std::string kBmp = std::string("BM\x36\x00\x00\x00\x00\x00\x00\x00\x36\x00\x00\x00", 14) + std::string(40, 'b');

// Borrows a type filter from the pool, filters, gives it back.
struct Outcome {
    // A category is -1 for no match or 0 to 5, so -9 cannot be taken for a result when no filter
    // could be borrowed.
    int state = -9;
    int category = -9;
};

Outcome typeOf(QorFile* file)
{
    Outcome o;
    QorFilterLoan<QorTypeFilter> filter;
    // ASSERT_TRUE cannot be used in a function that returns a value, so the failure is noted here
    // and the next line leaves with the -9 marks.
    EXPECT_TRUE(filter);
    if (!filter) return o;
    o.state = filter->filter(file);
    // Both values are copied while the loan lasts: an instance comes out of the pool again with
    // matchedCategory back at -1.
    o.category = filter->matchedCategory;
    return o;
}

using TypeFilter = ConfiguredTest;

}  // namespace

TEST_F(TypeFilter, EveryCategoryByTrueType)
{
    // A literal converted to std::string ends at its first NUL, so "\xE9\x10\x00" counts as two
    // bytes here, while the MPEG entry passes its length to keep the zeros it starts with. The
    // name decides in the DOS COM rows; "COM" is one character shorter than ".COM", so a suffix
    // check must not step before its start.
    struct Case {
        const char* label;
        std::string name;  // of a decoded attachment; a path of its own when exact
        std::string content;
        int wantCategory;  // -1: not blocked
        bool exact = false;
    } cases[] = {
        {"MIDI", "song.txt", "MThd" + std::string(20, 'm'), 0},
        {"MP3", "a.mp3", "ID3\x03" + std::string(20, 'm'), 0},
        {"MPEG", "v", std::string("\x00\x00\x01\xBA", 4) + std::string(20, 'v'), 0},
        {"RIFF WAVE", "a.wav", riff("WAVE"), 0},
        {"RIFF AVI", "a.avi", riff("AVI "), 0},
        {"RIFF WEBP is no audio or video", "a.webp", riff("WEBP"), -1},
        {"RIFF of another form", "a.riff", riff("CDDA"), -1},
        {"ZIP", "a.doc", zelqatest::makeZip({{"x.txt", "x"}}), 1},
        {"GZIP", "a.gz", "\x1F\x8B\x08" + std::string(20, 'g'), 1},
        {"RAR", "a.rar", "Rar!\x1A\x07" + std::string(20, 'r'), 1},
        {"7-Zip", "a.7z", "7z\xBC\xAF\x27\x1C" + std::string(20, 's'), 1},
        {"BZIP2", "a.bz2", "BZh9" + std::string(20, 'z'), 1},
        {"MZ executable, whatever its name", "holiday.jpg", "MZ" + std::string(60, 'e'), 2},
        {"DOS COM named .COM", "MAIL.COM", "\xE9\x10\x00" + std::string(20, 'c'), 2},
        {"DOS COM named .com", "mail.com", "\xEB\x10" + std::string(20, 'c'), 2},
        {"DOS COM at a path of .COM alone", ".COM", "\xE9\x10\x00", 2, true},
        {"DOS COM at the 3-character path COM", "COM", "\xE9\x10\x00", -1, true},
        {"DOS COM named .EXE", "a.EXE", "\xE9\x10\x00" + std::string(20, 'c'), -1},
        {"DOS COM named .COMX", "a.COMX", "\xE9\x10\x00" + std::string(20, 'c'), -1},
        {"BMP", "a.bmp", kBmp, 3},
        {"GIF", "a.gif", "GIF89a" + std::string(20, 'i'), 3},
        {"JPEG", "a.jpg", "\xFF\xD8\xFF\xE0" + std::string(20, 'j'), 3},
        {"PNG", "a.png", "\x89PNG\r\n\x1A\n" + std::string(20, 'p'), 3},
        {"Java class", "A.class", "\xCA\xFE\xBA\xBE" + std::string(20, 'j'), 4},
        {"MS Office compound document", "a.xls", "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1" + std::string(20, 'o'), 5},
        {"RTF", "a.rtf", "{\\rtf1 hello}", 5},
        {"PDF is in no category", "a.pdf", "%PDF-1.4\n", -1},
        {"plain text has no type", "a.txt", "Dear reader,\n", -1},
        {"empty file", "empty", "", -1},
    };
    inChild([&] {
        for (const Case& c : cases) {
            for (bool onDisk : {false, true}) {
                if (c.exact && onDisk) continue;
                SCOPED_TRACE(std::string(c.label) + (onDisk ? " (disk)" : " (memory)"));
                std::unique_ptr<QorFile> file;
                if (c.exact) {
                    // The constructor takes a non-const block, hence the cast. The file is opened
                    // O_RDONLY, and the string in the case table outlives it, so the pointer stays
                    // good.
                    auto* block = reinterpret_cast<unsigned char*>(const_cast<char*>(c.content.data()));
                    file = std::make_unique<QorMemFile>(c.name.c_str(), O_RDONLY, 0600,
                                                        static_cast<int>(c.content.size()), block);
                } else {
                    file = workFile(c.name, c.content, onDisk);
                }
                const Outcome o = typeOf(file.get());
                EXPECT_EQ(o.category, c.wantCategory);
                // general_first_action 1: a blocked file is dropped.
                EXPECT_EQ(o.state, c.wantCategory < 0 ? kStateUntouched : kStateRemove);
                EXPECT_EQ(rest(*file), c.content);  // left rewound
            }
        }
    });
    // categoryName() is static and needs no configured filter, so it is checked outside the child.
    // The numbers end at 5, and a number off either end gives an empty string. These names are not
    // the banner's labels: "Image" here is "Images" there.
    EXPECT_STREQ(QorTypeFilter::categoryName(3), "Image");
    EXPECT_STREQ(QorTypeFilter::categoryName(5), "MS Office");
    EXPECT_STREQ(QorTypeFilter::categoryName(6), "");
    EXPECT_STREQ(QorTypeFilter::categoryName(-1), "");
}

TEST_F(TypeFilter, ActionAfterAHit)
{
    // Passing keeps the node, and so does a missing action, while an unfit one, "3", drops it. A
    // quarantine that cannot write its copy gives an error instead of a drop, and leaves no
    // quarantined path.
    struct Case {
        const char* label;
        std::string action;  // [type_filter] general_first_action; "" = missing
        std::string quarantine;
        int wantState;
        bool wantCopy;
    } cases[] = {
        {"pass keeps the node", "0", Env::get().quarantineDir(), kStatePassed, false},
        {"missing action passes", "", Env::get().quarantineDir(), kStatePassed, false},
        {"delete drops it", "1", Env::get().quarantineDir(), kStateRemove, false},
        {"quarantine copies, then drops", "2", Env::get().quarantineDir(), kStateRemove, true},
        {"clean is no type-filter action: dropped", "3", Env::get().quarantineDir(), kStateRemove, false},
        {"quarantine that fails is an error", "2", Env::get().root() + "/missing", kStateError, false},
    };
    const std::string exe = "MZ" + std::string(5000, 'e');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        inChild([&] {
            Env::get().configure({{"type_filter", {{"general_first_action", c.action}}},
                                  {"attachment", {{"quarantine_path", c.quarantine}}}});
            auto file = workFile("setup.exe", exe, false);
            QorFilterLoan<QorTypeFilter> filter;
            ASSERT_TRUE(filter);
            EXPECT_EQ(filter->filter(file.get()), c.wantState);
            EXPECT_EQ(filter->matchedCategory, 2);
            EXPECT_EQ(rest(*file), exe);
            EXPECT_EQ(!filter->quarantinedPath().empty(), c.wantCopy);
            if (c.wantCopy) {
                EXPECT_EQ(zepatest::readFile(filter->quarantinedPath()), exe);
                EXPECT_EQ(unlink(filter->quarantinedPath().c_str()), 0);
            }
            // An instance comes out of the pool without a match.
            QorTypeFilter* kept = filter.get();
            // The loan still holds this pointer. After the release by hand an instance has to be
            // taken out again before the lambda ends, or the loan would give back one that is
            // already in the pool. Getting the same pointer back shows that the checks below look
            // at a used instance, not a new one.
            QorTypeFilter::releaseInstance(kept);
            QorTypeFilter* again = QorTypeFilter::getInstance();
            EXPECT_EQ(again, kept);
            EXPECT_EQ(again->matchedCategory, -1);
            EXPECT_EQ(again->quarantinedPath(), "");
            QorTypeFilter::releaseInstance(again);
            (void)QorTypeFilter::getInstance();  // the loan gives back this one
        });
    }
}

TEST_F(TypeFilter, BlockTypeAndBanner)
{
    // block_type is read as hexadecimal, one bit per category: 0x04 is bit 2, category 2,
    // Executable, and 21 is 0x21, bits 0 and 5, the first and last category. 40 sets bit 6, which
    // has no category. Labels other than Audio/Video come with a leading space, which is why the
    // single " Executable" starts with one.
    struct Case {
        const char* label;
        std::string blockType;
        int wantCount;
        std::string wantLabels;
    } cases[] = {
        {"all six", "3f", 6, "Audio/Video Compressed Executable Images JAVA MSOffice"},
        {"with 0x", "0x3F", 6, "Audio/Video Compressed Executable Images JAVA MSOffice"},
        {"executables only", "0x04", 1, " Executable"},
        {"first and last", "21", 2, "Audio/Video MSOffice"},
        {"only a meaningless bit", "40", 0, ""},
        {"missing", "", 0, ""},
        {"not hexadecimal", "zz", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        inChild([&] {
            Env::get().configure({{"type_filter", {{"block_type", c.blockType}}}});
            LevelGuard level(1);
            // The mark has to be set before the first filter is borrowed, as the set-up writes the
            // banner. Two filters are borrowed below and the banner is expected once.
            LogMark general(kLogGeneral);
            auto exe = workFile("a.bin", "MZ" + std::string(60, 'e'), false);
            auto jpeg = workFile("a.bin", "\xFF\xD8\xFF\xE0" + std::string(60, 'j'), false);
            const bool exeBlocked = c.wantLabels.find("Executable") != std::string::npos;
            const bool imageBlocked = c.wantLabels.find("Images") != std::string::npos;
            EXPECT_EQ(typeOf(exe.get()).category, exeBlocked ? 2 : -1);
            EXPECT_EQ(typeOf(jpeg.get()).category, imageBlocked ? 3 : -1);
            const std::string rule(59, '=');
            const std::string want = rule + "\n" + "  Halvane Type Filter initialized in pid " +
                                     std::to_string(getpid()) + "\n  Engine Version: 1.000.1001\n" +
                                     "  Number of Blocked Category: " + std::to_string(c.wantCount) + "\n" +
                                     "  Blocked Categories: " + c.wantLabels + "\n" + rule + "\n";
            EXPECT_EQ(withoutHeaders(general.since()), want);
        });
    }
    inChild([] {
        LevelGuard level(0);
        LogMark general(kLogGeneral);
        // Taking an instance is enough to run the set-up, with nothing filtered; at level 0 it
        // must write no banner. A child of its own gives it a process where the set-up has not yet
        // run.
        QorTypeFilter::releaseInstance(QorTypeFilter::getInstance());
        EXPECT_EQ(general.since(), "");
    });
}

TEST_F(TypeFilter, EngineAndFileFailures)
{
    QorTypeFilter filter(0);
    ASSERT_TRUE(filter.isValid());
    OddFile odd;
    EXPECT_EQ(filter.filter(&odd), kStateError);

    auto gone = workFile("a.exe", "MZ" + std::string(60, 'e'), true);
    ASSERT_EQ(unlink(gone->getPathCStr()), 0);
    EXPECT_EQ(filter.filter(gone.get()), kStateError);

    // An engine handle the engine does not know.
    auto exe = workFile("a.exe", "MZ" + std::string(60, 'e'), false);
    const int handle = filter.engineHandle;
    filter.engineHandle = handle + 1000;
    EXPECT_EQ(filter.filter(exe.get()), kStateError);
    // The filter's own handle goes back before the filter is destroyed. None of the three failures
    // may leave a category behind.
    filter.engineHandle = handle;
    EXPECT_EQ(filter.matchedCategory, -1);
}

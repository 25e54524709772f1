// Filter pools: capacity 0, 1 and many (pooled, the last returned lent
// first, the surplus deleted), the virus filter's start banner, a failing
// master, borrowers on many threads, and returns after the exit handler.
// A pool is built once per process: every test runs in a forked child.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "DaemonTestUtil.h"
#include "QorTypeFilter.h"
#include "QorVirusFilter.h"

using namespace daemontest;

namespace {

// The engine still knows the handle: its instance was not deleted.
bool alive(int handle)
{
    // A negative number is taken to mean that the engine no longer knows the handle. The tests
    // keep this int rather than the filter pointer, because the instance may already be deleted
    // when they ask.
    return ZelGetProcessExtNumber(handle) >= 0;
}

// Gives both filters something to find: ConcurrentBorrowers expects category 2 from the type
// filter and exactly one detection from the virus filter for these bytes.
const std::string kExe = "MZ" + std::string(60, 'e') + infected(zelqatest::kAlpha);

// A memory file over text, named like a decoded attachment.
struct Attachment {
    explicit Attachment(const std::string& text)
        : content(text),
          file("/tmp/ZEPA-DECODED-BODY-abcdef-a.exe", O_RDONLY, 0600, static_cast<int>(content.size()),
               reinterpret_cast<unsigned char*>(&content[0]))
    {
    }
    // Must stay declared before file: members are built in declaration order, and the initialiser
    // of file takes the size and address of this string.
    std::string content;
    QorMemFile file;
};

// Per filter class: its configuration section, a use that leaves state
// behind, and whether an instance is as the pool must lend it.
template <class T>
struct Kind;

template <>
struct Kind<QorVirusFilter> {
    static constexpr const char* section = "virus_filter";
    static int use(QorVirusFilter* f, QorFile* file) { return f->filter(file); }
    static bool fresh(const QorVirusFilter* f)
    {
        // Both parts of the result must be empty, since a scan of kExe leaves a detection behind.
        return f->getResult()->detectedCount == 0 && f->getResult()->records.empty();
    }
};

template <>
struct Kind<QorTypeFilter> {
    static constexpr const char* section = "type_filter";
    static int use(QorTypeFilter* f, QorFile* file) { return f->filter(file); }
    // -1 is the value without a match; a use on kExe sets another one.
    static bool fresh(const QorTypeFilter* f) { return f->matchedCategory == -1; }
};

// Lends one instance more than the pool may keep, uses each, then returns them in order. With
// capacity 3, four are lent: handles 0 to 2 stay alive, 3 is deleted as surplus, and the next loan
// must be handle 2. Must run in a fresh process, as the pool takes its stack_size when it is
// built.
template <class T>
void capacityCase(int capacity)
{
    // With first action 0 a detection still lets the file pass, which is why each use below
    // expects kStatePassed although kExe is infected.
    Ini ini = {{"virus_filter", {{"general_first_action", "0"}}}, {"type_filter", {{"general_first_action", "0"}}}};
    ini[Kind<T>::section]["stack_size"] = std::to_string(capacity);
    Env::get().configure(ini);
    std::vector<T*> lent;
    std::vector<int> handles;
    for (int i = 0; i <= capacity; ++i) {
        T* f = T::getInstance();
        ASSERT_NE(f, nullptr);
        Attachment a(kExe);
        EXPECT_EQ(Kind<T>::use(f, &a.file), kStatePassed);
        lent.push_back(f);
        handles.push_back(f->engineHandle);
    }
    // The set drops duplicates, so equal sizes mean distinct handles. The checks below rely on
    // this to tell one instance from another.
    EXPECT_EQ(std::set<int>(handles.begin(), handles.end()).size(), handles.size()) << "one handle each";
    for (T* f : lent) T::releaseInstance(f);
    for (int i = 0; i <= capacity; ++i) EXPECT_EQ(alive(handles[static_cast<size_t>(i)]), i < capacity) << i;
    T* again = T::getInstance();
    ASSERT_NE(again, nullptr);
    if (capacity > 0) {
        EXPECT_EQ(again->engineHandle, handles[static_cast<size_t>(capacity) - 1]) << "last returned, first lent";
    } else {
        // Handles are compared, not pointers: with capacity 0 the old instance is deleted, and the
        // allocator may give its address to the new one.
        EXPECT_EQ(std::count(handles.begin(), handles.end(), again->engineHandle), 0) << "always a new one";
    }
    // For a pooled instance this shows that the state left by its earlier use was cleared before
    // it was lent again.
    EXPECT_TRUE(Kind<T>::fresh(again));
    T::releaseInstance(again);
}

using FilterPool = ConfiguredTest;

}  // namespace

TEST_F(FilterPool, CapacityZeroOneAndMany)
{
    for (int capacity : {0, 1, 3}) {
        SCOPED_TRACE("capacity " + std::to_string(capacity));
        // Capacity 3 is what tells the order apart: first returned, first lent would give handle 0
        // instead of 2. With capacity 1 both orders give the same handle.
        inChild([&] { capacityCase<QorVirusFilter>(capacity); });
        inChild([&] { capacityCase<QorTypeFilter>(capacity); });
    }
}

TEST_F(FilterPool, VirusBanner)
{
    zepatest::TempDir zero;
    // One signature under pattern number 0, so that the banner must show version 0.000.00 and
    // still count one virus.
    ASSERT_TRUE(zelqatest::writePattern(zero.path(), "vkvptn.3", 0, {zelqatest::kAlpha}));
    const std::string rule(59, '=');
    // Switching grey_area_scan off removes the malware version line and also lowers the detectable
    // number, from 3 to 2.
    struct Case {
        const char* label;
        Ini settings;
        int level;
        std::vector<std::string> wantLines;  // after the pid line
    } cases[] = {
        {"with the malware pattern", {}, 1,
         {"  Engine Version: 1.000.1001", "  Virus Pattern Version: 12.345.67", "  Malware Pattern Version: 23.456.78",
          "  Detectable Virus Number: 3"}},
        {"grey area off", {{"virus_filter", {{"grey_area_scan", "0"}}}}, 1,
         {"  Engine Version: 1.000.1001", "  Virus Pattern Version: 12.345.67", "  Detectable Virus Number: 2"}},
        {"pattern number 0",
         {{"virus_filter", {{"grey_area_scan", "0"}}}, {"ZELQA", {{"pattern_path", zero.path()}}}}, 1,
         {"  Engine Version: 1.000.1001", "  Virus Pattern Version: 0.000.00", "  Detectable Virus Number: 1"}},
        {"level 0 writes none", {}, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        inChild([&] {
            Env::get().configure(c.settings);
            LevelGuard level(c.level);
            // Marked before the first loan, since building the pool is what writes the banner.
            LogMark general(kLogGeneral);
            QorVirusFilter* f = QorVirusFilter::getInstance();
            EXPECT_NE(f, nullptr);
            if (f) QorVirusFilter::releaseInstance(f);
            std::string want;
            // Without wanted lines want stays empty, so even the rules and the pid line must be
            // missing at level 0.
            if (!c.wantLines.empty()) {
                // getpid runs inside the child, so it gives the pid of the process that built the
                // pool, not that of the test runner.
                want = rule + "\n  Halvane Virus Filter initialized in pid " + std::to_string(getpid()) + "\n";
                for (const std::string& line : c.wantLines) want += line + "\n";
                want += rule + "\n";
            }
            EXPECT_EQ(withoutHeaders(general.since()), want);
        });
    }
}

TEST_F(FilterPool, FailingVirusMasterLendsNothing)
{
    inChild([] {
        Env::get().configure({{"ZELQA", {{"pattern_path", Env::get().root() + "/missing"}}}});
        LevelGuard level(1);
        LogMark general(kLogGeneral);
        // The first call tries to build the master and logs three lines; the second adds only the
        // last one, so four in all. A failed start is remembered and not tried again.
        EXPECT_EQ(QorVirusFilter::getInstance(), nullptr);
        EXPECT_EQ(QorVirusFilter::getInstance(), nullptr);
        EXPECT_EQ(withoutHeaders(general.since()),
                  "[ERROR]Virus Filter initialization error. [set pattern path, ret=-6]\n"
                  "[ERROR]Can't initialize Virus Filter Stack.\n"
                  "[ERROR]Can't create new Virus Filter.\n"
                  "[ERROR]Can't create new Virus Filter.\n");
    });
}

TEST_F(FilterPool, ConcurrentBorrowers)
{
    inChild([] {
        Env::get().configure({{"virus_filter", {{"general_first_action", "0"}, {"stack_size", "2"}}},
                              {"type_filter", {{"general_first_action", "0"}, {"stack_size", "2"}}}});
        // Up to eight instances of each class are out at once against a capacity of 2, so the
        // threads reach the pooled, the new and the surplus paths.
        constexpr int kThreads = 8;
        constexpr int kRounds = 40;
        std::mutex inUseMutex;
        std::set<const void*> inUse;
        // Atomic because the checks in the threads raise it without holding inUseMutex.
        std::atomic<int> wrong{0};
        auto take = [&](const void* f) {
            std::lock_guard<std::mutex> lock(inUseMutex);
            if (!inUse.insert(f).second) ++wrong;  // lent twice at once
        };
        // Must run while the loan is still held. Once the instance is back, another thread may
        // rightly borrow the same pointer, and take would count that as an error.
        auto drop = [&](const void* f) {
            std::lock_guard<std::mutex> lock(inUseMutex);
            inUse.erase(f);
        };
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                // Each thread scans its own file, so that only the pools are shared between
                // threads.
                Attachment a(kExe);
                for (int i = 0; i < kRounds; ++i) {
                    // Declared inside the loop, so both loans end with each round and the next
                    // round borrows again.
                    QorFilterLoan<QorTypeFilter> type;
                    QorFilterLoan<QorVirusFilter> virus;
                    if (!type || !virus) {
                        ++wrong;
                        continue;
                    }
                    take(type.get());
                    take(virus.get());
                    if (type->filter(&a.file) != kStatePassed || type->matchedCategory != 2) ++wrong;
                    // Exactly 1 in every round: a count carried over from an earlier scan would
                    // show as 2 or more.
                    if (virus->filter(&a.file) != kStatePassed || virus->getResult()->detectedCount != 1) ++wrong;
                    drop(type.get());
                    drop(virus.get());
                }
            });
        }
        // All threads must end before wrong is read and before the locals they hold by reference
        // go away.
        for (auto& t : threads) t.join();
        EXPECT_EQ(wrong.load(), 0);
    });
}

TEST_F(FilterPool, ReturnsAfterTheExitHandler)
{
    inChild([] {
        LevelGuard level(1);
        QorVirusFilter* lent = QorVirusFilter::getInstance();
        QorTypeFilter* lentType = QorTypeFilter::getInstance();
        ASSERT_NE(lent, nullptr);
        ASSERT_NE(lentType, nullptr);
        // Read now, because the late return deletes the instance and its field with it.
        const int handle = lent->engineHandle;
        // Called directly in place of the exit handler, while both instances are still lent.
        QorVirusFilter::destroyPool();
        QorTypeFilter::destroyPool();
        // A connection thread still busy at exit gives its instance back late.
        QorVirusFilter::releaseInstance(lent);
        QorTypeFilter::releaseInstance(lentType);
        // A return to a destroyed pool must delete the instance, not store it where nobody would
        // free it.
        EXPECT_FALSE(alive(handle));
        // Marked after the late returns, so that only the lines of the two refused loans are
        // compared.
        LogMark general(kLogGeneral);
        // A destroyed pool is not built anew: each request gives null and one error line.
        EXPECT_EQ(QorVirusFilter::getInstance(), nullptr);
        EXPECT_EQ(QorTypeFilter::getInstance(), nullptr);
        EXPECT_EQ(withoutHeaders(general.since()),
                  "[ERROR]Can't create new Virus Filter.\n[ERROR]Can't create new Type Filter.\n");
    });
}

// The signature matcher on its own: whatever the cuts of the input, it
// reports what one call over the whole input reports.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ZelMatcher.h"

using namespace zelqa;

namespace {

// Names each signature "sig-" plus its own bytes, so an expected name in a test also tells which
// byte string matched.
std::shared_ptr<const Pattern> pattern(const std::vector<std::string>& sigs)
{
    auto p = std::make_shared<Pattern>();
    for (const std::string& s : sigs) {
        Signature sig;
        sig.name = "sig-" + s;
        sig.bytes = s;
        p->signatures.push_back(sig);
    }
    return p;
}

// With nothing found, first is the empty string. The runs with all set to false expect offsets to
// stay empty even when a signature is found.
struct Found {
    std::string first;
    std::vector<uint64_t> offsets;
    bool operator==(const Found& o) const { return first == o.first && offsets == o.offsets; }
};

// Feeds input cut at the given positions (ascending).
Found run(const SignatureIndex& index, bool all, const std::string& input, const std::vector<size_t>& cuts)
{
    Matcher m(index, all);
    size_t from = 0;
    // The input's size is appended as the last end, so no cuts means one feed of the whole input.
    // A repeated position, or one at either end, gives a feed of zero bytes.
    std::vector<size_t> ends = cuts;
    ends.push_back(input.size());
    for (size_t end : ends) {
        m.feed(reinterpret_cast<const unsigned char*>(input.data()) + from, end - from);
        from = end;
    }
    // Results are read after finish, so a match that ends on the very last byte is part of what is
    // compared.
    m.finish();
    return {m.first() ? m.first()->name : "", m.offsets()};
}

}  // namespace

TEST(ZelqaMatcher, EveryCutGivesTheSameResult)
{
    // Two signatures share a prefix; the first loaded wins where both match.
    SignatureIndex index({pattern({"ABCDEFGH", "ABCDEFGHIJKL"}), pattern({"0123456789abcdefXYZ", "QQQQQQQQ"})});
    // Offsets count from the start of the whole input, not of a piece. In the repeats case 19 Qs
    // give matches at 0 and 8, the three left over are too few, and the run after the dash starts
    // at 20.
    struct Case {
        const char* label;
        std::string input;
        Found wantFirst;
        Found wantAll;
    } cases[] = {
        {"nothing", "no signature in here at all, just text", {"", {}}, {"", {}}},
        {"shared prefix", "..ABCDEFGHIJKL..", {"sig-ABCDEFGH", {}}, {"sig-ABCDEFGH", {2}}},
        {"longest at the very end", "xx0123456789abcdefXYZ", {"sig-0123456789abcdefXYZ", {}},
         {"sig-0123456789abcdefXYZ", {2}}},
        {"almost a signature", "0123456789abcdefXY ABCDEFG", {"", {}}, {"", {}}},
        {"overlapping repeats count once", "QQQQQQQQQQQQQQQQQQQ-QQQQQQQQ", {"sig-QQQQQQQQ", {}},
         {"sig-QQQQQQQQ", {0, 8, 20}}},
        {"earliest of several", "zz 0123456789abcdefXYZ ABCDEFGH QQQQQQQQ", {"sig-0123456789abcdefXYZ", {}},
         {"sig-0123456789abcdefXYZ", {3, 23, 32}}},
        {"exactly one signature", "ABCDEFGH", {"sig-ABCDEFGH", {}}, {"sig-ABCDEFGH", {0}}},
        {"shorter than any signature", "ABCDEFG", {"", {}}, {"", {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_EQ(run(index, false, c.input, {}), c.wantFirst);
        ASSERT_EQ(run(index, true, c.input, {}), c.wantAll);
        // Cuts at 1 up to size - 1 feed the input one byte at a time, so a match has to be carried
        // over many calls.
        std::vector<size_t> bytewise;
        for (size_t i = 1; i < c.input.size(); ++i) bytewise.push_back(i);
        EXPECT_EQ(run(index, true, c.input, bytewise), c.wantAll);
        // Tries each pair with i <= j, for 8 bytes 45 pairs. Equal cuts make the middle piece
        // empty, and 0 or the size makes an outer one empty.
        for (size_t i = 0; i <= c.input.size(); ++i) {
            for (size_t j = i; j <= c.input.size(); ++j) {
                SCOPED_TRACE("cuts " + std::to_string(i) + "," + std::to_string(j));
                ASSERT_EQ(run(index, false, c.input, {i, j}), c.wantFirst);
                ASSERT_EQ(run(index, true, c.input, {i, j}), c.wantAll);
            }
        }
    }
}

TEST(ZelqaMatcher, EmptyIndexFindsNothing)
{
    // Even with offsets asked for and the input cut, an index without patterns must give the empty
    // result.
    SignatureIndex index({});
    EXPECT_EQ(run(index, true, "ABCDEFGH", {3}), (Found{"", {}}));
}

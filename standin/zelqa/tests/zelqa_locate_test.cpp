// The end-record watch over a file read as a stream: every cut of the
// input gives what one add gives, and a signature counts only where an end
// record can stand (room for the record, within the last bytes unzip
// searches).
#include <gtest/gtest.h>

#include <string>

#include "ZelZipLocate.h"

using zelqa::EndRecordWatch;
using zelqa::kZipTailBytes;

namespace {

const std::string kSig("PK\x05\x06", 4);

bool watchInOne(const std::string& s)
{
    EndRecordWatch w;
    w.add(reinterpret_cast<const unsigned char*>(s.data()), s.size());
    return w.mayHoldZip();
}

}  // namespace

TEST(ZelqaLocate, EndRecordWatch)
{
    struct Case {
        const char* label;
        std::string bytes;
        bool want;
    } cases[] = {
        {"no signature", std::string(100, 'x'), false},
        {"a record's room after it", "ab" + kSig + std::string(18, '\0'), true},
        {"one byte short of a record", "ab" + kSig + std::string(17, '\0'), false},
        {"at the start", kSig + std::string(18, '\0'), true},
        {"the last signature counts", kSig + std::string(30, 'y') + kSig + "z", false},
        {"an earlier one in reach", kSig + std::string(30, 'y') + "PK\x05", true},
        {"near signatures", "PK\x05PK\x05\x06" + std::string(18, '\0'), true},
        {"the farthest an end record lies", kSig + std::string(kZipTailBytes - 4, 'c'), true},
        {"one byte farther", kSig + std::string(kZipTailBytes - 3, 'c'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(watchInOne(c.bytes), c.want);
        if (c.bytes.size() > 200) continue;
        // Every cut into two adds, and byte by byte.
        for (size_t cut = 0; cut <= c.bytes.size(); ++cut) {
            EndRecordWatch w;
            w.add(reinterpret_cast<const unsigned char*>(c.bytes.data()), cut);
            w.add(reinterpret_cast<const unsigned char*>(c.bytes.data()) + cut, c.bytes.size() - cut);
            EXPECT_EQ(w.mayHoldZip(), c.want) << "cut " << cut;
        }
        EndRecordWatch bytewise;
        for (char ch : c.bytes) bytewise.add(reinterpret_cast<const unsigned char*>(&ch), 1);
        EXPECT_EQ(bytewise.mayHoldZip(), c.want);
    }
}

// The layout codes of a header block. Per field, in the order the fields
// came: a field byte (which set, how its last physical line ended), then one
// code per TAB of its parsed line, in order: a fold (how the physical line
// before it ended, which blank began the next) or a run of TABs that stood
// inside a line. Both walks are single passes over the lines.
#include "QorHeaderLayout.h"

#include <climits>
#include <cstring>
#include <memory>

#include "QorMIMEText.h"

namespace {

constexpr unsigned char kField = 0xC0;  // | kProprietary | line end << 1
constexpr unsigned char kProprietary = 1;
constexpr unsigned char kFold = 0x80;   // | kAfterLF | kSpace
constexpr unsigned char kAfterLF = 1;
constexpr unsigned char kSpace = 2;
// A code below kFold stands for that many TABs plus one.
constexpr size_t kMaxTabRun = 128;
constexpr unsigned kCRLF = QorFieldShape::kCRLF;
constexpr unsigned kLF = QorFieldShape::kLF;

// The line end a code names, and its length.
const char* endText(unsigned end, size_t& length)
{
    length = end == kCRLF ? 2 : end == kLF ? 1 : 0;
    return end == kCRLF ? "\r\n" : end == kLF ? "\n" : "";
}

// Bytes gathered into one write per block, not one per field.
class Output {
public:
    // Most header blocks fit the block on the stack.
    Output(QorFile* f, size_t bound)
        : out(f), room(bound < kBlock ? bound : kBlock), heap(room > sizeof small ? new char[room] : nullptr),
          block(heap ? heap.get() : small)
    {
    }
    bool add(const char* p, size_t n)
    {
        if (n > room - used) {
            if (!flush()) return false;
            if (n > room) return put(p, n);
        }
        std::memcpy(block + used, p, n);
        used += n;
        return true;
    }
    bool flush()
    {
        const bool ok = put(block, used);
        used = 0;
        return ok;
    }
    int result() const { return clampToInt(total); }

private:
    static constexpr size_t kBlock = 64 * 1024;
    bool put(const char* p, size_t n)
    {
        if (n == 0) return true;
        if (n > static_cast<size_t>(INT_MAX) ||
            out->write(reinterpret_cast<const unsigned char*>(p), static_cast<int>(n)) != static_cast<int>(n))
            return false;
        total += static_cast<long long>(n);
        return true;
    }
    QorFile* out;
    size_t room;
    char small[2048];
    std::unique_ptr<char[]> heap;
    char* block;
    size_t used = 0;
    long long total = 0;
};

}  // namespace

void QorHeaderLayout::add(const std::string& line, const QorFieldShape& shape, bool proprietary)
{
    const unsigned char field = kField | (proprietary ? kProprietary : 0) | shape.end << 1;
    codes += static_cast<char>(field);
    const char* const stop = line.data() + line.size();
    size_t tabs = 0;  // TABs inside lines not yet coded
    auto codeTabs = [&] {
        for (; tabs > 0; tabs -= tabs < kMaxTabRun ? tabs : kMaxTabRun)
            codes += static_cast<char>((tabs < kMaxTabRun ? tabs : kMaxTabRun) - 1);
    };
    auto fold = shape.folds.begin();
    for (const char* tab = static_cast<const char*>(std::memchr(line.data(), '\t', line.size())); tab;
         tab = static_cast<const char*>(std::memchr(tab + 1, '\t', static_cast<size_t>(stop - tab - 1)))) {
        if (fold == shape.folds.end() || line.data() + fold->at != tab) {
            ++tabs;
            continue;
        }
        codeTabs();
        codes += static_cast<char>(kFold | (fold->before == kLF ? kAfterLF : 0) | (fold->blank == ' ' ? kSpace : 0));
        ++fold;
    }
    codeTabs();
}

int QorHeaderLayout::write(const std::vector<std::string>& standard, const std::vector<std::string>& proprietary,
                           QorFile* out) const
{
    // Every code adds at most two bytes to its line.
    size_t bound = 2 * codes.size() + 1;
    for (const auto* set : {&standard, &proprietary})
        for (const std::string& line : *set) bound += line.size();
    Output o(out, bound);
    size_t k = 0, nextStandard = 0, nextProprietary = 0;
    size_t endLength = 0;
    while (k < codes.size()) {
        const unsigned char field = static_cast<unsigned char>(codes[k++]);
        if ((field & kField) != kField) return -1;
        const bool own = field & kProprietary;
        const std::vector<std::string>& set = own ? proprietary : standard;
        size_t& index = own ? nextProprietary : nextStandard;
        if (index >= set.size()) return -1;
        const std::string& line = set[index++];
        // Every TAB has a code: a line whose field byte comes next has none.
        const bool tabs = k < codes.size() && static_cast<unsigned char>(codes[k]) < kField;
        size_t tabsLeft = 0;  // of the run coded last
        for (size_t at = 0; at < line.size();) {
            const char* tab =
                tabs ? static_cast<const char*>(std::memchr(line.data() + at, '\t', line.size() - at)) : nullptr;
            const size_t stop = tab ? static_cast<size_t>(tab - line.data()) : line.size();
            if (!o.add(line.data() + at, stop - at)) return -1;
            if (!tab) break;
            at = stop + 1;
            if (tabsLeft == 0) {
                if (k >= codes.size()) return -1;
                const unsigned char code = static_cast<unsigned char>(codes[k++]);
                if (code >= kField) return -1;
                if (code & kFold) {
                    const char* end = endText(code & kAfterLF ? kLF : kCRLF, endLength);
                    if (!o.add(end, endLength) || !o.add(code & kSpace ? " " : "\t", 1)) return -1;
                    continue;
                }
                tabsLeft = static_cast<size_t>(code) + 1;
            }
            --tabsLeft;
            if (!o.add("\t", 1)) return -1;
        }
        const char* end = endText((field >> 1) & 3, endLength);
        if (tabsLeft != 0 || !o.add(end, endLength)) return -1;
    }
    if (nextStandard != standard.size() || nextProprietary != proprietary.size()) return -1;
    return o.flush() ? o.result() : -1;
}

void QorHeaderLayout::clear()
{
    std::string().swap(codes);
}

// Code page state and the lead/trail byte tests behind the path helpers.
#include "CodePage.h"

#include <atomic>

namespace {
std::atomic<int> codePage{0};
}

int CodePage::get()
{
    return codePage.load(std::memory_order_relaxed);
}

void CodePage::set(int value)
{
    codePage.store(value, std::memory_order_relaxed);
}

bool CodePage::isLeadByte(unsigned char byte)
{
    switch (get()) {
    case 936:
    case 949:
    case 950:
        return byte >= 0x81 && byte <= 0xFE;
    case 932:
        return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC);
    default:
        return false;
    }
}

bool CodePage::isTrailByte(const char* text, const char* position)
{
    if (!text || !position || position < text || get() == 0) return false;
    if (static_cast<unsigned char>(*position) < 0x40) return false;
    // Walk whole characters from the start: the position is a trail byte
    // only when a lead byte sits right before it.
    for (const char* p = text; *p; ) {
        if (p == position) return false;
        if (isLeadByte(static_cast<unsigned char>(*p))) {
            if (p + 1 == position) return true;
            if (!p[1]) return false;
            p += 2;
        } else {
            ++p;
        }
    }
    return false;
}

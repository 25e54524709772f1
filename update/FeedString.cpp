// FeedString storage: one malloc block per string, header then characters
// then the terminator. Growth always copies into a new block before the old
// one is freed, so a text taken from this string stays readable meanwhile.
#include "FeedString.h"

#include <cstdlib>
#include <cstring>

namespace {

// Length of text, at most count bytes when count is not -1; -1 when too long.
long long boundedLength(const char* text, int count)
{
    if (!text) return 0;
    size_t n = count < 0 ? std::strlen(text) : strnlen(text, static_cast<size_t>(count));
    return n > FeedString::kMaxLength ? -1 : static_cast<long long>(n);
}

}  // namespace

FeedString::FeedString(const char* text, int count)
{
    (void)assign(text, count);  // a failure leaves ""
}

FeedString::FeedString(const FeedString& other)
{
    (void)assign(other.chars_, static_cast<int>(other.length()));  // a failure leaves ""
}

FeedString& FeedString::operator=(const char* text)
{
    if (!text) {
        (void)assign("", 0);  // an empty result never allocates: cannot fail
        return *this;
    }
    (void)assign(text, -1);  // a failure keeps the old content
    return *this;
}

FeedString& FeedString::operator=(const FeedString& other)
{
    if (this != &other) (void)assign(other.c_str(), static_cast<int>(other.length()));  // as above
    return *this;
}

FeedString::~FeedString()
{
    if (chars_) std::free(header());
}

FeedString::Header* FeedString::header() const
{
    return reinterpret_cast<Header*>(chars_ - sizeof(Header));
}

unsigned FeedString::length() const
{
    return chars_ ? header()->length : 0;
}

unsigned FeedString::capacity() const
{
    return chars_ ? header()->capacity : 0;
}

void FeedString::setLength(unsigned n)
{
    header()->length = n;
    chars_[n] = '\0';
}

int FeedString::reserve(unsigned n)
{
    if (n > kMaxLength) return -1;
    if (chars_ && capacity() >= n) return 0;
    unsigned cap = n < kMinCapacity ? kMinCapacity : n;
    auto* block = static_cast<Header*>(std::malloc(sizeof(Header) + static_cast<size_t>(cap) + 1));
    if (!block) return -1;
    char* chars = reinterpret_cast<char*>(block + 1);
    unsigned keep = length();
    if (keep) std::memcpy(chars, chars_, keep);
    block->length = keep;
    block->capacity = cap;
    chars[keep] = '\0';
    char* old = chars_;
    chars_ = chars;
    if (old) std::free(reinterpret_cast<Header*>(old - sizeof(Header)));
    return 0;
}

// The string becomes its first keep characters followed by n bytes of text.
int FeedString::put(unsigned keep, const char* text, long long n)
{
    if (n < 0 || n > static_cast<long long>(kMaxLength) - keep) return -1;
    unsigned total = keep + static_cast<unsigned>(n);
    if (total == 0 && !chars_) return 0;
    if (!chars_ || capacity() < total) {
        // A new block first: text may lie in the old one.
        FeedString fresh;
        if (fresh.reserve(total) != 0) return -1;
        if (keep) std::memcpy(fresh.chars_, chars_, keep);
        if (n) std::memcpy(fresh.chars_ + keep, text, static_cast<size_t>(n));
        fresh.setLength(total);
        char* mine = chars_;
        chars_ = fresh.chars_;
        fresh.chars_ = mine;
        return 0;
    }
    if (n) std::memmove(chars_ + keep, text, static_cast<size_t>(n));
    setLength(total);
    return 0;
}

int FeedString::assign(const char* text, int count)
{
    return put(0, text, boundedLength(text, count));
}

int FeedString::append(const char* text, int count)
{
    return put(length(), text, boundedLength(text, count));
}

// FeedString: the update tool's small string, one pointer to the characters
// of a heap block headed by its length and capacity (both 32-bit). Capacity
// is never below 255; lengths are bounded by kMaxLength. Self-assignment and
// self-append are safe, and a failed allocation leaves the string unchanged.
#pragma once

#include <cstdint>

class FeedString {
public:
    static constexpr unsigned kMinCapacity = 255;
    static constexpr unsigned kMaxLength = 1u << 30;

    // A null text gives ""; count -1 takes the whole text, else its first
    // count bytes (not past a NUL).
    FeedString(const char* text = nullptr, int count = -1);
    FeedString(const FeedString& other);
    FeedString& operator=(const char* text);
    FeedString& operator=(const FeedString& other);
    ~FeedString();

    const char* c_str() const { return chars_ ? chars_ : ""; }
    unsigned length() const;
    unsigned capacity() const;

    // 0, or -1 (string unchanged) when the result would pass kMaxLength or
    // memory runs out. text may point into this string.
    [[nodiscard]] int assign(const char* text, int count = -1);
    [[nodiscard]] int append(const char* text, int count = -1);
    // Room for n characters; the content is kept.
    [[nodiscard]] int reserve(unsigned n);

private:
    struct Header {
        uint32_t length;
        uint32_t capacity;
    };
    Header* header() const;
    void setLength(unsigned n);
    int put(unsigned keep, const char* text, long long n);

    char* chars_ = nullptr;
};

// What the files of the codec families share and no caller needs: the
// staging sink every codec writes through, the read block of the file
// readers, the encoders' grouping of their input in threes, and the sextet
// arithmetic Base64 and uuencode share (their alphabets differ).
#pragma once

#include <cstring>

#include "QorCodec.h"

// Bytes read from a source file at once.
constexpr int kReadChunk = 128 * 1024;
// Output staged inside one call before it goes to the file.
constexpr size_t kStageSize = 4096;

// A table indexed by a byte of mail.
struct QorByteTable {
    unsigned char v[256];
};

// Collects the output of one call and hands it to the file in blocks; after
// a failed write nothing more is written and the codec's error is set.
class QorCodec::Sink {
public:
    explicit Sink(QorCodec& c) : codec(c) {}
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    void put(unsigned char c)
    {
        if (used == kStageSize) flush();
        buffer[used++] = c;
    }
    void put(const unsigned char* p, size_t n)
    {
        if (n > kStageSize - used) {
            flush();
            if (n > kStageSize) {
                emit(p, n);
                return;
            }
        }
        memcpy(buffer + used, p, n);
        used += n;
    }
    void put(const char* s) { put(reinterpret_cast<const unsigned char*>(s), strlen(s)); }
    // Room for n bytes (at most kStageSize) to be written in place; commit
    // then says how many were.
    unsigned char* room(size_t n)
    {
        if (n > kStageSize - used) flush();
        return buffer + used;
    }
    void commit(size_t n) { used += n; }
    void flush()
    {
        emit(buffer, used);
        used = 0;
    }
    long long total = 0;

private:
    void emit(const unsigned char* p, size_t n)
    {
        while (n > 0 && !codec.error) {
            int chunk = n > (1u << 30) ? (1 << 30) : static_cast<int>(n);
            if (codec.output->write(p, chunk) != chunk) {
                codec.error = 1;
                return;
            }
            total += chunk;
            p += chunk;
            n -= static_cast<size_t>(chunk);
        }
    }

    QorCodec& codec;
    unsigned char buffer[kStageSize];
    size_t used = 0;
};

// Hands the encoders' groups of 3 bytes to group, the first one completed
// from the held bytes; the 0 to 2 bytes left over are held for the next call.
template <class Group>
void forEachTriple(unsigned char* held, int& heldCount, const unsigned char* data, size_t length,
                   Group group)
{
    size_t i = 0;
    if (heldCount > 0) {
        while (heldCount < 3 && i < length) held[heldCount++] = data[i++];
        if (heldCount < 3) return;
        group(held);
        heldCount = 0;
    }
    for (; length - i >= 3; i += 3) group(data + i);
    while (i < length) held[heldCount++] = data[i++];
}

// The four 6-bit values of the three bytes at g.
inline void splitSextets(const unsigned char* g, unsigned char* v)
{
    v[0] = static_cast<unsigned char>(g[0] >> 2);
    v[1] = static_cast<unsigned char>(((g[0] & 0x03) << 4) | (g[1] >> 4));
    v[2] = static_cast<unsigned char>(((g[1] & 0x0F) << 2) | (g[2] >> 6));
    v[3] = static_cast<unsigned char>(g[2] & 0x3F);
}

// The three bytes of the four 6-bit values at v.
inline void joinSextets(const unsigned char* v, unsigned char* b)
{
    b[0] = static_cast<unsigned char>((v[0] << 2) | (v[1] >> 4));
    b[1] = static_cast<unsigned char>((v[1] << 4) | (v[2] >> 2));
    b[2] = static_cast<unsigned char>((v[2] << 6) | v[3]);
}

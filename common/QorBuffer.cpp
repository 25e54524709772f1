// Read and write blocks over a descriptor. A write that the kernel takes only
// in part is resumed where it stopped, so no byte is lost or written twice.
// Reads and writes of at least a whole block bypass the block: no copy.
#include "QorBuffer.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "QorFile.h"

namespace {

constexpr int kDefaultCapacity = 4096;

}  // namespace

QorBuffer::QorBuffer(int cap) : capacity(cap > 0 ? cap : kDefaultCapacity)
{
    valid = 1;
    // Never read before it is filled: no need to clear it (blocks are large).
    data = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(capacity)));
    if (!data) valid = 0;
}

QorBuffer::~QorBuffer()
{
    std::free(data);
}

QorFDBuffer::QorFDBuffer(int descriptor, int cap) : QorBuffer(cap), fd(descriptor) {}

template <class F>
QorFDReadBuffer<F>::QorFDReadBuffer(int descriptor, int cap) : QorFDBuffer(descriptor, cap)
{
}

template <class F>
int QorFDReadBuffer<F>::fill()
{
    if (endFlag || !data) return 0;
    ssize_t n;
    do {
        n = ::read(fd, data, static_cast<size_t>(capacity));
    } while (n == -1 && errno == EINTR);
    count = static_cast<int>(n);
    if (n == -1) {
        valid = 0;
        cursor = nullptr;
        return -1;
    }
    cursor = data;
    last = data + n - 1;
    if (n != capacity) endFlag = 1;
    return static_cast<int>(n);
}

namespace {

// One read of up to len bytes straight from the descriptor; -1 on an error.
ssize_t readDirect(int fd, unsigned char* dest, size_t len)
{
    ssize_t n;
    do {
        n = ::read(fd, dest, len);
    } while (n == -1 && errno == EINTR);
    return n;
}

}  // namespace

template <class F>
int QorFDReadBuffer<F>::read(unsigned char* dest, int len)
{
    if (!data || len < 0) return -1;
    if (drained() && len >= capacity) {
        if (endFlag) return 0;
        ssize_t n = readDirect(fd, dest, static_cast<size_t>(len));
        if (n == -1) {
            valid = 0;
            return -1;
        }
        // As with a fill, a short read is the end of the data.
        if (n < len) endFlag = 1;
        return static_cast<int>(n);
    }
    if (drained()) {
        int n = fill();
        if (n <= 0) return n;
    }
    int copied = 0;
    while (copied < len) {
        int avail = static_cast<int>(last - cursor + 1);
        int take = avail < len - copied ? avail : len - copied;
        std::memcpy(dest + copied, cursor, static_cast<size_t>(take));
        cursor += take;
        copied += take;
        if (drained()) {
            int n = fill();
            if (n == -1) return -1;
            if (n == 0) break;
        }
    }
    return copied;
}

template <class F>
int QorFDReadBuffer<F>::readLine(std::string& line, int /*mode*/)
{
    line.clear();
    if (!data) return -1;
    if (drained()) {
        int n = fill();
        if (n <= 0) return n;
    }
    for (;;) {
        size_t avail = static_cast<size_t>(last - cursor + 1);
        auto* lf = static_cast<unsigned char*>(std::memchr(cursor, '\n', avail));
        if (lf) {
            line.append(reinterpret_cast<char*>(cursor), static_cast<size_t>(lf - cursor + 1));
            cursor = lf + 1;
            return static_cast<int>(line.size());
        }
        // The line goes on in the next block; a CR at the block's end stays
        // with its LF because the search simply continues there.
        line.append(reinterpret_cast<char*>(cursor), avail);
        cursor = last + 1;
        int n = fill();
        if (n == -1) return -1;
        if (n == 0) return static_cast<int>(line.size());
    }
}

template <class F>
QorFDWriteBuffer<F>::QorFDWriteBuffer(int descriptor, int cap) : QorFDBuffer(descriptor, cap)
{
}

template <class F>
QorFDWriteBuffer<F>::~QorFDWriteBuffer()
{
    if (!endFlag) (void)flush();
}

template <class F>
int QorFDWriteBuffer<F>::flush()
{
    if (!data) return -1;
    int done = 0;
    while (done < count) {
        ssize_t n = ::write(fd, data + done, static_cast<size_t>(count - done));
        if (n == -1 && errno == EINTR) continue;
        if (n <= 0) {
            // Keep only what the descriptor has not taken.
            std::memmove(data, data + done, static_cast<size_t>(count - done));
            count -= done;
            valid = 0;
            writeError = 1;
            return -1;
        }
        done += static_cast<int>(n);
    }
    count = 0;
    return 0;
}

template <class F>
int QorFDWriteBuffer<F>::write(const unsigned char* src, int len)
{
    if (!data || len < 0) return -1;
    if (count == 0 && len >= capacity) return writeDirect(src, len);
    int remaining = len;
    while (remaining > 0) {
        int room = capacity - count;
        int take = room < remaining ? room : remaining;
        std::memcpy(data + count, src, static_cast<size_t>(take));
        count += take;
        src += take;
        remaining -= take;
        if (count == capacity && flush() == -1) return -1;
    }
    return len;
}

// Whole blocks go straight out. What the descriptor refuses is kept pending
// as a failed flush keeps it (as much as the block holds).
template <class F>
int QorFDWriteBuffer<F>::writeDirect(const unsigned char* src, int len)
{
    int done = 0;
    while (done < len) {
        ssize_t n = ::write(fd, src + done, static_cast<size_t>(len - done));
        if (n == -1 && errno == EINTR) continue;
        if (n <= 0) {
            int left = len - done;
            count = left < capacity ? left : capacity;
            std::memcpy(data, src + done, static_cast<size_t>(count));
            valid = 0;
            writeError = 1;
            return -1;
        }
        done += static_cast<int>(n);
    }
    return len;
}

template <class F>
int QorFDWriteBuffer<F>::writeLine(const std::string& line, int eol)
{
    if (eol != 0 && eol != 1) return -1;
    if (line.size() > static_cast<size_t>(INT_MAX - 2)) return -1;
    int n = static_cast<int>(line.size());
    if (write(reinterpret_cast<const unsigned char*>(line.data()), n) == -1) return -1;
    const unsigned char* term = reinterpret_cast<const unsigned char*>(eol == 0 ? "\n" : "\r\n");
    int t = eol == 0 ? 1 : 2;
    if (write(term, t) == -1) return -1;
    return n + t;
}

template class QorFDReadBuffer<QorFile>;
template class QorFDWriteBuffer<QorFile>;

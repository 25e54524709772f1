// Read and write blocks over a descriptor. A write that the kernel takes only
// in part is resumed where it stopped, so no byte is lost or written twice.
#include "QorBuffer.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "QorFile.h"

namespace {

constexpr int kDefaultCapacity = 4096;

}  // namespace

QorBuffer::QorBuffer(int cap) : capacity(cap > 0 ? cap : kDefaultCapacity)
{
    valid = 1;
    data = static_cast<unsigned char*>(std::calloc(static_cast<size_t>(capacity), 1));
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

template <class F>
int QorFDReadBuffer<F>::read(unsigned char* dest, int len)
{
    if (!data || len < 0) return -1;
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

template <class F>
int QorFDWriteBuffer<F>::writeLine(const std::string& line, int eol)
{
    const char* term;
    if (eol == 0)
        term = "\n";
    else if (eol == 1)
        term = "\r\n";
    else
        return -1;
    std::string whole = line + term;
    return write(reinterpret_cast<const unsigned char*>(whole.data()),
                 static_cast<int>(whole.size()));
}

template class QorFDReadBuffer<QorFile>;
template class QorFDWriteBuffer<QorFile>;

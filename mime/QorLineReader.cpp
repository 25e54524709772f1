// Block reads over a message source with lines handed out in place. A read
// error ends the data for good and is logged once.
#include "QorLineReader.h"

#include <cstring>

#include "QorLog.h"

namespace {

// Small messages held in memory get buffers of their own size: two blocks
// per message would cost more than the parse.
constexpr size_t kSmallestBlock = 1024;

size_t blockFor(QorFile* source)
{
    const size_t block = lineReaderBlock > 0 ? lineReaderBlock : kLineReaderBlock;
    if (!source || source->getType() != kFileMemory || block <= kSmallestBlock) return block;
    int size = source->size();
    if (size < 0 || static_cast<size_t>(size) >= block) return block;
    return static_cast<size_t>(size) < kSmallestBlock ? kSmallestBlock : static_cast<size_t>(size) + 1;
}

}  // namespace

size_t lineReaderBlock = kLineReaderBlock;

QorLineReader::QorLineReader(QorFile* src) : source(src), capacity(blockFor(src))
{
    buffer.reset(new char[capacity]);
}

char* QorLineReader::stage(size_t& size)
{
    if (!staging) {
        stageSize = capacity;
        staging.reset(new char[stageSize]);
    }
    size = stageSize;
    return staging.get();
}

void QorLineReader::reserveFirst(size_t n)
{
    n += 2;  // room for the CR LF of a delimiter line, which then comes whole
    if (n <= capacity) return;
    std::unique_ptr<char[]> grown(new char[n]);
    if (end > begin) std::memcpy(grown.get(), buffer.get() + begin, end - begin);
    end -= begin;
    begin = 0;
    buffer = std::move(grown);
    capacity = n;
    peeked = 0;  // the piece pointed into the old buffer
}

void QorLineReader::pushStop(const std::string& prefix)
{
    stops.push_back(prefix);
    if (prefix.size() > longestStop) longestStop = prefix.size();
    reserveFirst(prefix.size());
    peeked = 0;
}

void QorLineReader::popStop()
{
    if (stops.empty()) return;
    stops.pop_back();
    longestStop = 0;
    for (const auto& s : stops)
        if (s.size() > longestStop) longestStop = s.size();
    peeked = 0;
}

size_t QorLineReader::contentSize(const QorLinePiece& piece)
{
    size_t n = piece.size;
    if (piece.last) {
        while (n > 0 && (piece.data[n - 1] == '\n' || piece.data[n - 1] == '\r')) --n;
    } else {
        while (n > 0 && piece.data[n - 1] == '\r') --n;
    }
    return n;
}

// The line's text, trailing CRs and LF aside, begins with prefix. Exact for a
// prefix that does not end in CR, as no delimiter does (a header block holding
// a CR that ends no line is malformed); for one that does, a piece cut inside
// a run of CRs is taken not to begin with it.
bool QorLineReader::beginsWith(const QorLinePiece& piece, const std::string& prefix)
{
    if (piece.size < prefix.size() || std::memcmp(piece.data, prefix.data(), prefix.size()) != 0)
        return false;
    return prefix.empty() || prefix.back() != '\r' || contentSize(piece) >= prefix.size();
}

bool QorLineReader::stopsAt(const QorLinePiece& piece) const
{
    if (stops.empty() || !piece.first || piece.size == 0 || piece.data[0] != '-') return false;
    for (const auto& s : stops)
        if (beginsWith(piece, s)) return true;
    return false;
}

// Moves what is left to the front and reads more behind it; false when
// nothing more can come.
bool QorLineReader::fill()
{
    if (atEnd || error || !source) return false;
    if (begin > 0) {
        if (end > begin) std::memmove(buffer.get(), buffer.get() + begin, end - begin);
        end -= begin;
        begin = 0;
    }
    int n = source->read(reinterpret_cast<unsigned char*>(buffer.get() + end),
                         static_cast<int>(capacity - end));
    if (n < 0) {
        error = 1;
        if (QorLog::getLevel() > 0)
            QorLog::getLog(kLogGeneral) << "[ERROR] Read error on the message source." << std::endl;
        return false;
    }
    if (n == 0) {
        atEnd = 1;
        return false;
    }
    end += static_cast<size_t>(n);
    return true;
}

bool QorLineReader::peek(QorLinePiece& piece)
{
    if (peeked) {
        piece = current;
        return !stopsAt(current);
    }
    if (error) return false;
    for (;;) {
        const char* start = buffer.get() + begin;
        size_t avail = end - begin;
        const void* lf = scanned < avail ? std::memchr(start + scanned, '\n', avail - scanned) : nullptr;
        if (lf) {
            current.size = static_cast<size_t>(static_cast<const char*>(lf) - start) + 1;
            current.last = true;
            break;
        }
        scanned = avail;
        if (avail == capacity) {
            current.size = avail;
            current.last = false;
            break;
        }
        if (!fill()) {
            // A line cut at the block's end ends with the data: an empty piece
            // closes it.
            if (error || (avail == 0 && !midLine)) return false;
            current.size = avail;
            current.last = true;
            break;
        }
    }
    current.data = buffer.get() + begin;
    current.first = midLine == 0;
    peeked = 1;
    piece = current;
    return !stopsAt(current);
}

void QorLineReader::take()
{
    if (!peeked) return;
    begin += current.size;
    scanned = 0;
    midLine = current.last ? 0 : 1;
    peeked = 0;
}

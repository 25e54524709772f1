// Block reads over a message source with lines handed out in place, and the
// one test of a delimiter line: "--" boundary, "--" or not, blanks, the line
// end (RFC 2046 5.1.1). Readers also end a line at a lone CR; a line that
// such a cut would turn into a delimiter line, or out of one, is ambiguous.
// A read error ends the data for good and is logged once.
#include "QorLineReader.h"

#include <cstring>

#include "QorLog.h"

namespace {

// Small messages held in memory get buffers of their own size: two blocks
// per message would cost more than the parse.
constexpr size_t kSmallestBlock = 1024;

size_t blockFor(QorFile* source, size_t wanted)
{
    const size_t block = wanted > 0 ? wanted : kLineReaderBlock;
    if (!source || source->getType() != kFileMemory || block <= kSmallestBlock) return block;
    int size = source->size();
    if (size < 0 || static_cast<size_t>(size) >= block) return block;
    return static_cast<size_t>(size) < kSmallestBlock ? kSmallestBlock : static_cast<size_t>(size) + 1;
}

enum Form { kNo, kDelimiter, kClose, kSplit, kMore };

// Whether the text at p (n bytes visible, ending the text when complete) is
// a delimiter line of dash: kSplit when it is one only up to a lone CR, kMore
// when the bytes that would tell are not visible yet.
Form delimiterForm(const char* p, size_t n, bool complete, const std::string& dash)
{
    const size_t d = dash.size();
    if (n < d) return !complete && std::memcmp(p, dash.data(), n) == 0 ? kMore : kNo;
    if (std::memcmp(p, dash.data(), d) != 0) return kNo;
    size_t i = d;
    bool close = false;
    if (i < n && p[i] == '-') {
        if (i + 1 >= n) return complete ? kNo : kMore;
        if (p[i + 1] != '-') return kNo;
        close = true;
        i += 2;
    }
    while (i < n && (p[i] == ' ' || p[i] == '\t')) ++i;
    const Form found = close ? kClose : kDelimiter;
    if (i == n) return complete ? found : kMore;
    if (p[i] == '\n') return found;
    if (p[i] != '\r') return kNo;
    if (i + 1 == n) return complete ? found : kMore;
    return p[i + 1] == '\n' ? found : kSplit;
}

}  // namespace

QorLineReader::QorLineReader(QorFile* src, const QorMIMEOptions& options)
    : source(src), maxBuffer(options.maxReaderBuffer), capacity(blockFor(src, options.readerBlock))
{
    buffer.reset(new char[capacity]);
}

char* QorLineReader::stage(size_t& size)
{
    if (!staging) {
        stageSize = capacity < kLineReaderBlock ? capacity : kLineReaderBlock;
        staging.reset(new char[stageSize]);
    }
    size = stageSize;
    return staging.get();
}

bool QorLineReader::widen()
{
    if (capacity >= maxBuffer) return false;
    size_t grown = capacity < 2048 ? 4096 : capacity * 2;
    if (grown > maxBuffer) grown = maxBuffer;
    std::unique_ptr<char[]> bigger(new char[grown]);
    if (end > begin) std::memcpy(bigger.get(), buffer.get() + begin, end - begin);
    end -= begin;
    begin = 0;
    buffer = std::move(bigger);
    capacity = grown;
    peeked = 0;  // the piece pointed into the old buffer
    return true;
}

int QorLineReader::pushStop(const std::string& dashBoundary)
{
    stops.push_back(dashBoundary);
    // A delimiter line and its CR LF come in one piece.
    while (capacity < dashBoundary.size() + 4 && widen()) {
    }
    peeked = 0;
    return static_cast<int>(stops.size()) - 1;
}

bool QorLineReader::clashes(const std::string& dashBoundary) const
{
    for (const auto& s : stops) {
        if (s == dashBoundary || s == dashBoundary + "--" || dashBoundary == s + "--") return true;
    }
    return false;
}

void QorLineReader::popStop()
{
    if (stops.empty()) return;
    stops.pop_back();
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

// The piece at begin into current; false when no byte is left.
bool QorLineReader::scan()
{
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
    verdictHeld = 0;
    return true;
}

// Stop lines are tested innermost first, as nested readers see them.
QorLineReader::Verdict QorLineReader::classify(const QorLinePiece& piece)
{
    const char* p = piece.data;
    const size_t n = piece.size;
    // The visible bytes end the line: its LF is in them, or the data ends.
    const bool complete = piece.last;
    if (piece.first && n > 0 && p[0] == '-') {
        for (size_t k = stops.size(); k-- > 0;) {
            Form f = delimiterForm(p, n, complete, stops[k]);
            if (f == kDelimiter || f == kClose) {
                stoppedAt = static_cast<int>(k);
                stoppedClose = f == kClose;
                return kStop;
            }
            if (f == kSplit) return kAmbiguous;
            if (f == kMore) return kUndecided;
        }
    }
    // A lone CR: what follows it starts a line for some readers. The line's
    // own end holds none.
    size_t body = n;
    if (complete && body > 0 && p[body - 1] == '\n') body -= body > 1 && p[body - 2] == '\r' ? 2 : 1;
    for (const char* cr = static_cast<const char*>(std::memchr(p, '\r', body)); cr;
         cr = static_cast<const char*>(std::memchr(cr + 1, '\r', body - static_cast<size_t>(cr + 1 - p)))) {
        const size_t at = static_cast<size_t>(cr - p) + 1;
        if (at == n) return complete ? kContent : kUndecided;
        if (p[at] != '-') continue;
        for (const auto& dash : stops) {
            Form f = delimiterForm(p + at, n - at, complete, dash);
            if (f == kMore) return kUndecided;
            if (f != kNo) return kAmbiguous;
        }
    }
    return kContent;
}

bool QorLineReader::peek(QorLinePiece& piece)
{
    if (ambiguousLine) return false;
    for (;;) {
        if (!peeked && !scan()) return false;
        if (!verdictHeld) {
            stoppedAt = -1;
            stoppedClose = false;
            verdict = stops.empty() ? kContent : classify(current);
            if (verdict == kUndecided) {
                if (widen()) continue;
                verdict = kAmbiguous;  // past the bound: never read as plain text
            }
            verdictHeld = 1;
            if (verdict == kAmbiguous) ambiguousLine = 1;
        }
        piece = current;
        return verdict == kContent;
    }
}

void QorLineReader::take()
{
    if (!peeked) return;
    begin += current.size;
    scanned = 0;
    midLine = current.last ? 0 : 1;
    peeked = 0;
    verdictHeld = 0;
    stoppedAt = -1;
    stoppedClose = false;
}

void QorLineReader::takeLine(std::string& raw)
{
    for (;;) {
        if (!peeked && !scan()) return;
        raw.append(current.data, current.size);
        const bool last = current.last;
        take();
        if (last) return;
    }
}

// uuencode: the codecs, the line cutter and the readings of uuencoded text
// (a body, the files inside a decoded text). Every table indexed by a byte
// of mail has 256 entries; a line is held as its head and tail, and what the
// data decodes to is bound by kMaxUUDecodedRatio times the text's size.
#include "QorUUCodec.h"

#include <memory>
#include <new>

#include "QorCodecSink.h"
#include "QorMIMEText.h"

namespace {

// Longest name written into a uuencode begin line.
constexpr size_t kMaxUUName = 200;

// Codes 32 to 95 carry a value; every other byte (the backquote too) is 0.
constexpr QorByteTable makeUUReverse()
{
    QorByteTable t{};
    for (int i = 32; i < 96; ++i) t.v[i] = static_cast<unsigned char>(i - 32);
    return t;
}

constexpr QorByteTable kUUReverse = makeUUReverse();

inline unsigned char uuChar(unsigned value)
{
    value &= 0x3F;
    return static_cast<unsigned char>(value == 0 ? '`' : value + 32);
}

}  // namespace

// ---- uuencode ----

int QorUUEnc::start()
{
    if (!valid || error) return -1;
    if (started) return 0;
    started = 1;
    // The name is a single token on one line.
    std::string safe = name.substr(0, kMaxUUName);
    for (char& ch : safe) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c <= ' ' || c == 0x7F) ch = '_';
    }
    Sink out(*this);
    out.put("begin 644 ");
    out.put(safe.c_str());
    out.put(" \r\n");
    out.flush();
    return error ? -1 : clampToInt(out.total);
}

void QorUUEnc::writeLine(int bytes, Sink& out)
{
    out.put(static_cast<unsigned char>(32 + bytes));
    out.put(pending + 128, static_cast<size_t>(lineLength));
    out.put("\r\n");
    lineLength = 0;
    lineBytes = 0;
}

void QorUUEnc::addGroup(const unsigned char* g, Sink& out)
{
    unsigned char* line = pending + 128 + lineLength;
    splitSextets(g, line);
    for (int k = 0; k < 4; ++k) line[k] = uuChar(line[k]);
    lineLength += 4;
    lineBytes += 3;
    if (lineLength == 60) writeLine(lineBytes, out);
}

void QorUUEnc::code(const unsigned char* data, size_t length, Sink& out)
{
    forEachTriple(pending, pendingCount, data, length,
                  [&](const unsigned char* g) { addGroup(g, out); });
}

void QorUUEnc::drain(Sink& out)
{
    // A line of 13 bytes would begin with "-" and might pass for a MIME
    // delimiter line: its last byte goes on a line of its own.
    if (pendingCount == 1 && lineBytes == 12) writeLine(lineBytes, out);
    if (pendingCount > 0) {
        unsigned char g[3] = {pending[0], pendingCount > 1 ? pending[1] : static_cast<unsigned char>(0),
                              0};
        // addGroup counts 3 bytes; the line may be written inside it.
        lineBytes -= 3 - pendingCount;
        pendingCount = 0;
        addGroup(g, out);
    }
    if (lineLength > 0) writeLine(lineBytes, out);
    out.put("`\r\nend\r\n");
}

// ---- uuencoded text as mail readers read it ----

void QorUULineCutter::keep(const unsigned char* p, size_t n)
{
    size += n;
    const size_t toHead = n < kUULineHead - headSize ? n : kUULineHead - headSize;
    memcpy(head + headSize, p, toHead);
    headSize += toHead;
    for (size_t k = toHead; k < n; ++k) {
        tail[tailNext] = p[k];
        tailNext = (tailNext + 1) % kUULineTail;
    }
}

namespace {

// Python's whitespace as int() strips it.
bool isPythonSpace(unsigned char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// s is an octal number as Python's int(s, 8) reads it: blanks around it,
// a sign, a "0o" prefix, single underscores between digits. open says the
// text goes on past s (a line longer than its kept head): then a prefix of
// such a number is enough.
bool isPythonOctal(const unsigned char* s, size_t n, bool open)
{
    size_t i = 0;
    while (i < n && isPythonSpace(s[i])) ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    bool underscoreOk = false;
    if (i + 1 < n && s[i] == '0' && (s[i + 1] == 'o' || s[i + 1] == 'O')) {
        i += 2;
        underscoreOk = true;
    }
    size_t digits = 0;
    for (; i < n; ++i) {
        if (s[i] >= '0' && s[i] <= '7') {
            ++digits;
            underscoreOk = true;
        } else if (s[i] == '_' && underscoreOk) {
            underscoreOk = false;
            if (i + 1 == n) return open;
        } else {
            break;
        }
    }
    while (i < n && isPythonSpace(s[i])) ++i;
    if (i < n) return false;
    return digits > 0 || open;
}

// Value of a uuencode character as readers take it (the backquote is 0).
inline unsigned uuValue(unsigned char c)
{
    return (static_cast<unsigned>(c) - 32u) & 63u;
}

// Characters of a data line that carry its bytes: ceil(4n/3) after the
// length character.
inline size_t uuDataChars(unsigned bytes)
{
    return (4 * static_cast<size_t>(bytes) + 2) / 3;
}

}  // namespace

bool isUUBeginLine(const QorUULine& line, std::string* name)
{
    static const char kBegin[] = "begin ";
    const size_t n = line.headSize;
    const unsigned char* p = line.head;
    if (n < 6 || memcmp(p, kBegin, 6) != 0) return false;
    const bool cut = line.size > n;
    const unsigned char* space = static_cast<const unsigned char*>(memchr(p + 6, ' ', n - 6));
    const size_t modeEnd = space ? static_cast<size_t>(space - p) : n;
    if (!isPythonOctal(p + 6, modeEnd - 6, cut && !space)) return false;
    if (!name) return true;
    name->clear();
    if (space) {
        name->assign(reinterpret_cast<const char*>(space + 1), n - modeEnd - 1);
        *name += line.tail;
    } else if (cut) {
        // The mode ran past the head: the name is what follows it in the tail.
        size_t at = line.tail.find(' ');
        if (at != std::string::npos) name->assign(line.tail, at + 1, std::string::npos);
    }
    trimRight(*name, " \t");
    return true;
}

bool isUUEndLine(const QorUULine& line)
{
    if (line.size > 64) return false;
    size_t i = 0, n = line.headSize;
    auto blank = [&](unsigned char c) { return c == ' ' || c == '\t' || c == '\f'; };
    while (i < n && blank(line.head[i])) ++i;
    while (n > i && blank(line.head[n - 1])) --n;
    return n - i == 3 && memcmp(line.head + i, "end", 3) == 0;
}

QorUUReading::LineKind QorUUReading::take(const QorUULine& line, std::string* name)
{
    switch (state) {
    case kBefore:
        if (!isUUBeginLine(line, name)) return kSkipped;
        state = kIn;
        return kBegin;
    case kIn:
        if (isUUEndLine(line)) {
            state = kAfter;
            return kEnd;
        }
        if (line.size == 0) {
            refusedLine = true;
        } else {
            decoded += uuValue(line.head[0]);
            const size_t chars = uuDataChars(uuValue(line.head[0]));
            const size_t last = chars + 1 < line.headSize ? chars + 1 : line.headSize;
            for (size_t k = 1; k < last; ++k)
                if (line.head[k] < ' ' || line.head[k] > '`') refusedLine = true;
        }
        return kData;
    default:
        return kSkipped;
    }
}

namespace {

// Most bytes one data line decodes to.
constexpr size_t kUUMaxLineBytes = 63;

// Decodes a data line into out (room for kUUMaxLineBytes); the bytes written.
size_t decodeUULine(const QorUULine& line, unsigned char* out)
{
    if (line.headSize == 0) return 0;
    const size_t n = uuValue(line.head[0]);
    const unsigned char* p = line.head;
    const size_t len = line.headSize;
    for (size_t done = 0, pos = 1; done < n; done += 3, pos += 4) {
        unsigned char v[4], b[3];
        for (size_t k = 0; k < 4; ++k) v[k] = pos + k < len ? kUUReverse.v[p[pos + k]] : 0;
        joinSextets(v, b);
        memcpy(out + done, b, n - done < 3 ? n - done : 3);
    }
    return n;
}

}  // namespace

void QorUUDec::decodeLine(const QorUULine& line, Sink& out)
{
    std::string begun;
    QorUUReading::LineKind kind = reading.take(line, &begun);
    if (kind == QorUUReading::kBegin) {
        // The first word, as a tokenised begin line gives it.
        name = begun.substr(0, begun.find_first_of(" \t"));
        return;
    }
    if (kind != QorUUReading::kData) return;
    unsigned char bytes[kUUMaxLineBytes];
    out.put(bytes, decodeUULine(line, bytes));
}

void QorUUDec::code(const unsigned char* data, size_t length, Sink& out)
{
    cutter.feed(data, length, [&](const QorUULine& line) { decodeLine(line, out); });
}

void QorUUDec::drain(Sink& out)
{
    cutter.finish([&](const QorUULine& line) { decodeLine(line, out); });
}

namespace {

// Feeds text from its start to onBytes(p, n) in blocks until it returns
// false; false when text cannot be read. With ownDescriptor a text on disk
// is read on a descriptor of its own, which nobody else moves meanwhile.
template <class F>
bool readWhole(QorFile* text, F&& onBytes, bool ownDescriptor = false)
{
    if (!text || text->reopen(O_RDONLY, kReadChunk) < 0) return false;
    if (unsigned char* block = text->getBuffer()) {
        int n = text->size();
        if (n < 0) return false;
        onBytes(block, static_cast<size_t>(n));
        return true;
    }
    std::unique_ptr<QorDskFile> own;
    if (ownDescriptor && text->getType() == kFileDisk) {
        own = std::make_unique<QorDskFile>(text->getPathCStr(), O_RDONLY, 0600, kReadChunk);
        if (!own->isValid()) return false;
        text = own.get();
    }
    std::unique_ptr<unsigned char[]> chunk(new (std::nothrow) unsigned char[kReadChunk]);
    if (!chunk) return false;
    for (;;) {
        int got = text->read(chunk.get(), kReadChunk);
        if (got < 0) return false;
        if (got == 0) return true;
        if (!onBytes(chunk.get(), static_cast<size_t>(got))) return true;
    }
}

}  // namespace

int readUUBody(QorFile* text, bool lastLineEndIsNoContent)
{
    const int size = text ? text->size() : -1;
    if (size < 0) return -1;
    // Read no further than the data past the bound: lines that claim bytes
    // they lack are short, and many.
    const long long budget = kMaxUUDecodedRatio * size;
    bool over = false;
    QorUULineCutter cutter;
    QorUUReading reading;
    auto onLine = [&](const QorUULine& line) {
        if (over) return;
        (void)reading.take(line, nullptr);
        over = reading.decodedBytes() > budget;
    };
    // The last two bytes wait until it is known whether they end the text.
    std::string tail;
    auto hold = [&](const unsigned char* p, size_t n) {
        if (n >= 2) {
            cutter.feed(reinterpret_cast<const unsigned char*>(tail.data()), tail.size(), onLine);
            cutter.feed(p, n - 2, onLine);
            tail.assign(reinterpret_cast<const char*>(p + n - 2), 2);
        } else {
            tail.append(reinterpret_cast<const char*>(p), n);
            if (tail.size() > 2) {
                cutter.feed(reinterpret_cast<const unsigned char*>(tail.data()), tail.size() - 2, onLine);
                tail.erase(0, tail.size() - 2);
            }
        }
    };
    bool ok = readWhole(text, [&](const unsigned char* p, size_t n) {
        for (size_t at = 0; at < n && !over; at += static_cast<size_t>(kReadChunk))
            hold(p + at, n - at < static_cast<size_t>(kReadChunk) ? n - at : static_cast<size_t>(kReadChunk));
        return !over;
    });
    if (!ok) return -1;
    if (over) return kUUOverDecoded;
    if (lastLineEndIsNoContent) {
        if (tail.size() == 2 && tail == "\r\n")
            tail.clear();
        else if (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r'))
            tail.pop_back();
    }
    cutter.feed(reinterpret_cast<const unsigned char*>(tail.data()), tail.size(), onLine);
    cutter.finish(onLine);
    if (over) return kUUOverDecoded;
    if (!reading.begun()) return kUUNoBegin;
    return reading.refused() ? kUUAmbiguous : kUUDecoded;
}

namespace {

// One pass of decodeUUFiles: lines in, files out to the sink.
class QorUUFilePass {
public:
    QorUUFilePass(QorUUFileSink& s, long long textSize) : sink(s), budget(kMaxUUDecodedRatio * textSize) {}

    // False once the pass has ended.
    bool take(const QorUULine& line)
    {
        if (result < 0 || stopped) return false;
        if (!file) {
            std::string name;
            if (isUUBeginLine(line, &name)) begin(line, std::move(name));
        } else if (isUUEndLine(line)) {
            end(line.next);
        } else if (isUUBeginLine(line, nullptr)) {
            result = kUUNestedBegin;
        } else {
            data(line);
        }
        return result >= 0 && !stopped;
    }
    // The count, or why the pass stopped short.
    int finish(long long textSize)
    {
        if (file && result >= 0 && !stopped) end(textSize);
        return result;
    }

private:
    void begin(const QorUULine& line, std::string name)
    {
        if (static_cast<size_t>(result) == kMaxUUBlocks) {
            result = kUUTooManyBlocks;
            return;
        }
        block = QorUUBlock();
        block.name = std::move(name);
        block.beginOffset = line.offset;
        file = sink.open(block);
        if (!file) result = -1;
        staged = 0;
    }
    void data(const QorUULine& line)
    {
        if (kUUMaxLineBytes > sizeof stage - staged && !flush()) return;
        const size_t n = decodeUULine(line, stage + staged);
        decoded += static_cast<long long>(n);
        if (decoded > budget) {
            result = kUUOverDecodedFiles;
            return;
        }
        staged += n;
    }
    void end(long long next)
    {
        if (!flush()) return;
        block.endOffset = next;
        file = nullptr;
        ++result;
        if (!sink.close(block)) stopped = true;
    }
    bool flush()
    {
        if (staged > 0 && file->write(stage, static_cast<int>(staged)) != static_cast<int>(staged)) result = -1;
        staged = 0;
        return result >= 0;
    }

    QorUUFileSink& sink;
    const long long budget;  // bytes the text's files may decode to
    long long decoded = 0;
    int result = 0;          // files handed over, or why the pass failed
    bool stopped = false;    // the sink wants no more
    QorUUBlock block;        // the open file's
    QorFile* file = nullptr; // the open file, the sink's
    unsigned char stage[kStageSize];
    size_t staged = 0;
};

}  // namespace

int decodeUUFiles(QorFile* text, QorUUFileSink& sink)
{
    const int size = text ? text->size() : -1;
    if (size < 0) return -1;
    QorUUFilePass pass(sink, size);
    QorUULineCutter cutter;
    bool going = true;
    const bool ok = readWhole(
        text,
        [&](const unsigned char* p, size_t n) {
            // In slices: a pass that ended leaves the rest uncut.
            for (size_t at = 0; at < n && going; at += static_cast<size_t>(kReadChunk)) {
                const size_t slice = n - at < static_cast<size_t>(kReadChunk) ? n - at : static_cast<size_t>(kReadChunk);
                cutter.feed(p + at, slice, [&](const QorUULine& line) { going = going && pass.take(line); });
            }
            return going;
        },
        true);
    if (!ok) return -1;
    if (going) cutter.finish([&](const QorUULine& line) { (void)pass.take(line); });
    return pass.finish(size);
}

int decodeUUBlock(QorFile* text, const QorUUBlock& block, QorFile* out)
{
    if (!out || block.beginOffset < 0 || block.endOffset < block.beginOffset) return -1;
    QorUUDec decoder(out);
    long long at = 0;
    long long total = 0;
    bool failed = false;
    bool ok = readWhole(text, [&](const unsigned char* p, size_t n) {
        const long long from = block.beginOffset > at ? block.beginOffset - at : 0;
        const long long to = block.endOffset - at < static_cast<long long>(n) ? block.endOffset - at
                                                                              : static_cast<long long>(n);
        at += static_cast<long long>(n);
        for (long long i = from; i < to && !failed;) {
            const long long piece = to - i < (1 << 30) ? to - i : (1 << 30);
            int r = decoder.update(reinterpret_cast<const char*>(p + i), static_cast<unsigned>(piece));
            if (r < 0) failed = true;
            total += r;
            i += piece;
        }
        return !failed && at < block.endOffset;
    });
    if (!ok || failed) return -1;
    int r = decoder.finish(nullptr, 0);
    if (r < 0) return -1;
    total += r;
    return clampToInt(total);
}


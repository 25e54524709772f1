// Streaming Base64, quoted-printable and uuencode codecs. Every table indexed
// by a byte of mail has 256 entries; output is staged per call and written
// in blocks, and a failed write is kept as a sticky error.
#include "QorCodec.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "QorBaseObj.h"
#include "QorMIMECodes.h"

namespace {

// Bytes read from the source file per update in updateFromFile.
constexpr int kReadChunk = 128 * 1024;
constexpr int kSmallChunk = 1024;
// Output staged inside one call before it goes to the file.
constexpr size_t kStageSize = 4096;
// Longest name written into a uuencode begin line.
constexpr size_t kMaxUUName = 200;

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr unsigned char kB64Pad = 0x40;
constexpr unsigned char kB64Skip = 0x80;
constexpr char kHexDigits[] = "0123456789ABCDEF";

struct ByteTable {
    unsigned char v[256];
};

constexpr ByteTable makeBase64Reverse()
{
    ByteTable t{};
    for (int i = 0; i < 256; ++i) t.v[i] = kB64Skip;
    for (int i = 0; i < 64; ++i) t.v[static_cast<unsigned char>(kBase64Alphabet[i])] = i;
    t.v[static_cast<unsigned char>('=')] = kB64Pad;
    return t;
}

// Codes 32 to 95 carry a value; every other byte (the backquote too) is 0.
constexpr ByteTable makeUUReverse()
{
    ByteTable t{};
    for (int i = 32; i < 96; ++i) t.v[i] = static_cast<unsigned char>(i - 32);
    return t;
}

constexpr unsigned char kNoHex = 0xFF;

constexpr ByteTable makeHexReverse()
{
    ByteTable t{};
    for (int i = 0; i < 256; ++i) t.v[i] = kNoHex;
    for (int i = 0; i < 10; ++i) t.v['0' + i] = static_cast<unsigned char>(i);
    for (int i = 0; i < 6; ++i) {
        t.v['A' + i] = static_cast<unsigned char>(10 + i);
        t.v['a' + i] = static_cast<unsigned char>(10 + i);
    }
    return t;
}

// Bytes that end a plain run in the quoted-printable decoder.
constexpr ByteTable makeQPStop()
{
    ByteTable t{};
    t.v[static_cast<unsigned char>('=')] = 1;
    t.v[static_cast<unsigned char>('\r')] = 1;
    t.v[static_cast<unsigned char>('\n')] = 1;
    t.v[static_cast<unsigned char>('_')] = 1;
    return t;
}

constexpr ByteTable kBase64Reverse = makeBase64Reverse();
constexpr ByteTable kQPStop = makeQPStop();
constexpr ByteTable kUUReverse = makeUUReverse();
constexpr ByteTable kHexReverse = makeHexReverse();

inline unsigned char uuChar(unsigned value)
{
    value &= 0x3F;
    return static_cast<unsigned char>(value == 0 ? '`' : value + 32);
}

inline int clampCount(long long n)
{
    return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

inline bool isBlank(unsigned char c)
{
    return c == ' ' || c == '\t';
}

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

}  // namespace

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

QorCodec::QorCodec(QorFile* out) : output(out)
{
    valid = output != nullptr ? 1 : 0;
}

QorCodec::~QorCodec() = default;

int QorCodec::hexPairValue(const char* s)
{
    if (s == nullptr) return -1;
    unsigned char hi = kHexReverse.v[static_cast<unsigned char>(s[0])];
    if (hi == kNoHex) return -1;
    unsigned char lo = kHexReverse.v[static_cast<unsigned char>(s[1])];
    if (lo == kNoHex) return -1;
    return hi * 16 + lo;
}

int QorCodec::update(const char* data, unsigned length)
{
    if (!valid || error || finished) return -1;
    if (data == nullptr || length == 0) return 0;
    Sink out(*this);
    code(reinterpret_cast<const unsigned char*>(data), length, out);
    out.flush();
    return error ? -1 : clampCount(out.total);
}

int QorCodec::finish(const char* data, unsigned length)
{
    if (!valid || error) return -1;
    long long total = 0;
    if (!finished) {
        if (data != nullptr && length != 0) {
            int n = update(data, length);
            if (n < 0) return -1;
            total = n;
        }
        Sink out(*this);
        drain(out);
        out.flush();
        total += out.total;
        finished = 1;
    }
    if (output->flush() < 0) error = 1;
    return error ? -1 : clampCount(total);
}

int QorCodec::updateFromFile(QorFile* source)
{
    if (source == nullptr || !valid) return -1;
    long long total = 0;
    int n = start();
    if (n < 0) return -1;
    total += n;
    // A small part held in memory needs no large block.
    int chunkSize = kReadChunk;
    if (source->getType() == kFileMemory) {
        int held = source->size();
        if (held >= 0 && held < kReadChunk) chunkSize = held < kSmallChunk ? kSmallChunk : held + 1;
    }
    std::unique_ptr<char[]> chunk(new (std::nothrow) char[static_cast<size_t>(chunkSize)]);
    if (!chunk) return -1;
    for (;;) {
        int got = source->read(reinterpret_cast<unsigned char*>(chunk.get()), chunkSize);
        if (got < 0) return -1;
        if (got == 0) break;
        n = update(chunk.get(), static_cast<unsigned>(got));
        if (n < 0) return -1;
        total += n;
    }
    n = finish(nullptr, 0);
    if (n < 0) return -1;
    return clampCount(total + n);
}

// ---- Base64 ----

void QorBase64Enc::code(const unsigned char* data, size_t length, Sink& out)
{
    auto group = [&](const unsigned char* g) {
        unsigned char o[4] = {
            static_cast<unsigned char>(kBase64Alphabet[g[0] >> 2]),
            static_cast<unsigned char>(kBase64Alphabet[((g[0] & 0x03) << 4) | (g[1] >> 4)]),
            static_cast<unsigned char>(kBase64Alphabet[((g[1] & 0x0F) << 2) | (g[2] >> 6)]),
            static_cast<unsigned char>(kBase64Alphabet[g[2] & 0x3F]),
        };
        out.put(o, 4);
        if (++groupCount == 19) {
            out.put("\r\n");
            groupCount = 0;
        }
    };
    forEachTriple(pending, pendingCount, data, length, group);
}

void QorBase64Enc::drain(Sink& out)
{
    if (pendingCount == 0) return;
    unsigned char b0 = pending[0];
    unsigned char b1 = pendingCount > 1 ? pending[1] : 0;
    unsigned char o[4] = {
        static_cast<unsigned char>(kBase64Alphabet[b0 >> 2]),
        static_cast<unsigned char>(kBase64Alphabet[((b0 & 0x03) << 4) | (b1 >> 4)]),
        static_cast<unsigned char>(pendingCount > 1 ? kBase64Alphabet[(b1 & 0x0F) << 2] : '='),
        '=',
    };
    out.put(o, 4);
    pendingCount = 0;
}

namespace {

// Writes the bytes of a group of count (2 to 4) sextets; fewer give nothing.
template <class S>
void base64Group(const unsigned char* v, int count, S& out)
{
    unsigned char b[3] = {
        static_cast<unsigned char>((v[0] << 2) | (v[1] >> 4)),
        static_cast<unsigned char>((v[1] << 4) | (v[2] >> 2)),
        static_cast<unsigned char>((v[2] << 6) | v[3]),
    };
    if (count >= 2) out.put(b, static_cast<size_t>(count - 1));
}

}  // namespace

void QorBase64Dec::code(const unsigned char* data, size_t length, Sink& out)
{
    size_t i = 0;
    while (i < length) {
        if (pendingCount == 0) {
            // Whole groups of alphabet characters, the usual case: decoded
            // straight into the staging block.
            while (length - i >= 4) {
                const size_t groups = std::min((length - i) / 4, kStageSize / 3);
                unsigned char* dst = out.room(groups * 3);
                size_t done = 0;
                for (const unsigned char* p = data + i; done < groups; ++done, p += 4) {
                    const unsigned a = kBase64Reverse.v[p[0]], b = kBase64Reverse.v[p[1]],
                                   c = kBase64Reverse.v[p[2]], d = kBase64Reverse.v[p[3]];
                    if ((a | b | c | d) & 0xC0) break;
                    const unsigned x = (a << 18) | (b << 12) | (c << 6) | d;
                    dst[0] = static_cast<unsigned char>(x >> 16);
                    dst[1] = static_cast<unsigned char>(x >> 8);
                    dst[2] = static_cast<unsigned char>(x);
                    dst += 3;
                }
                out.commit(done * 3);
                i += done * 4;
                if (done < groups) break;
            }
            if (i >= length) break;
        }
        unsigned char v = kBase64Reverse.v[data[i++]];
        if (v < 64) {
            halfPadding = false;  // a lone "=" after two characters was no padding
            pending[pendingCount++] = v;
            if (pendingCount == 4) {
                base64Group(pending, 4, out);
                pendingCount = 0;
            }
        } else if (v == kB64Pad) {
            // Padding ends a group of three, or of two with a second "=";
            // anywhere else an "=" is skipped, as readers skip it.
            if (pendingCount == 3 || (pendingCount == 2 && halfPadding))
                drain(out);
            else if (pendingCount == 2)
                halfPadding = true;
        }
    }
}

void QorBase64Dec::drain(Sink& out)
{
    if (pendingCount >= 2) {
        for (int k = pendingCount; k < 4; ++k) pending[k] = 0;
        base64Group(pending, pendingCount, out);
    }
    pendingCount = 0;
    halfPadding = false;
}

// ---- quoted-printable ----

void QorQPEnc::addLiteral(unsigned char c, Sink& out)
{
    pending[pendingCount++] = c;
    foldIfLong(out);
}

void QorQPEnc::addEscape(unsigned char c, Sink& out)
{
    pending[pendingCount++] = '=';
    pending[pendingCount++] = static_cast<unsigned char>(kHexDigits[c >> 4]);
    pending[pendingCount++] = static_cast<unsigned char>(kHexDigits[c & 0x0F]);
    foldIfLong(out);
}

// Past 71 characters the line ends with a soft line break (at most 75 with it).
void QorQPEnc::foldIfLong(Sink& out)
{
    if (pendingCount <= 71) return;
    out.put(pending, static_cast<size_t>(pendingCount));
    out.put("=\r\n");
    pendingCount = 0;
}

// A blank that would end an encoded line is escaped: transports strip it.
void QorQPEnc::escapeTrailingBlank()
{
    if (pendingCount == 0 || !isBlank(pending[pendingCount - 1])) return;
    unsigned char c = pending[pendingCount - 1];
    pending[pendingCount - 1] = '=';
    pending[pendingCount++] = static_cast<unsigned char>(kHexDigits[c >> 4]);
    pending[pendingCount++] = static_cast<unsigned char>(kHexDigits[c & 0x0F]);
}

void QorQPEnc::code(const unsigned char* data, size_t length, Sink& out)
{
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = data[i];
        if (crPending) {
            crPending = 0;
            if (c == '\n') {
                escapeTrailingBlank();
                out.put(pending, static_cast<size_t>(pendingCount));
                out.put("\r\n");
                pendingCount = 0;
                continue;
            }
            addEscape('\r', out);
        }
        if (c == '\r') {
            crPending = 1;
        } else if (c == '-' && pendingCount == 0) {
            // No encoded line may be taken for a MIME delimiter line.
            addEscape(c, out);
        } else if ((c >= 33 && c <= 126 && c != '=') || isBlank(c)) {
            addLiteral(c, out);
        } else {
            addEscape(c, out);
        }
    }
}

void QorQPEnc::drain(Sink& out)
{
    if (crPending) {
        crPending = 0;
        addEscape('\r', out);
    }
    if (pendingCount == 0) return;
    escapeTrailingBlank();
    out.put(pending, static_cast<size_t>(pendingCount));
    out.put("=\r\n");
    pendingCount = 0;
}

void QorQPDec::text(unsigned char c, Sink& out)
{
    switch (c) {
    case '=':
        state = kEq;
        break;
    case '\r':
        state = kCr;
        break;
    case '\n':
        out.put("\r\n");
        break;
    case '_':
        out.put(headerMode ? static_cast<unsigned char>(' ') : c);
        break;
    default:
        out.put(c);
        break;
    }
}

// An "=" that starts no escape and no soft line break stays as it was.
void QorQPDec::literalEscape(Sink& out)
{
    out.put('=');
    out.put(pending, static_cast<size_t>(pendingCount));
    pendingCount = 0;
    state = kText;
}

void QorQPDec::code(const unsigned char* data, size_t length, Sink& out)
{
    size_t i = 0;
    while (i < length) {
        if (state == kText) {
            size_t j = i;
            while (j < length && !kQPStop.v[data[j]]) ++j;
            out.put(data + i, j - i);
            i = j;
            if (i == length) break;
        }
        unsigned char c = data[i++];
        switch (state) {
        case kText:
            text(c, out);
            break;
        case kCr:
            // A bare CR is kept; CR LF is a line end.
            state = kText;
            if (c == '\n') {
                out.put("\r\n");
            } else {
                out.put('\r');
                text(c, out);
            }
            break;
        case kEq:
            if (kHexReverse.v[c] != kNoHex) {
                pending[0] = c;
                pendingCount = 1;
                state = kEqHex;
            } else if (isBlank(c)) {
                pending[0] = c;
                pendingCount = 1;
                state = kEqBlank;
            } else if (c == '\r') {
                state = kEqCr;
            } else if (c == '\n') {
                state = kText;
            } else {
                literalEscape(out);
                text(c, out);
            }
            break;
        case kEqHex:
            if (kHexReverse.v[c] != kNoHex) {
                out.put(static_cast<unsigned char>(kHexReverse.v[pending[0]] * 16 +
                                                   kHexReverse.v[c]));
                pendingCount = 0;
                state = kText;
            } else {
                literalEscape(out);
                text(c, out);
            }
            break;
        case kEqBlank:
            if (isBlank(c) && pendingCount < kCodecPendingSize) {
                pending[pendingCount++] = c;
            } else if (c == '\r') {
                pendingCount = 0;
                state = kEqCr;
            } else if (c == '\n') {
                pendingCount = 0;
                state = kText;
            } else {
                literalEscape(out);
                text(c, out);
            }
            break;
        case kEqCr:
            // "=" CR without LF still ends the line softly.
            state = kText;
            if (c != '\n') text(c, out);
            break;
        default:
            state = kText;
            out.put(c);
            break;
        }
    }
}

void QorQPDec::drain(Sink& out)
{
    switch (state) {
    case kCr:
        out.put('\r');
        break;
    case kEqHex:
        literalEscape(out);
        break;
    default:
        // "=" at the very end of the data is a soft line break.
        break;
    }
    pendingCount = 0;
    state = kText;
}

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
    return error ? -1 : clampCount(out.total);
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
    line[0] = uuChar(g[0] >> 2);
    line[1] = uuChar(((g[0] & 0x03) << 4) | (g[1] >> 4));
    line[2] = uuChar(((g[1] & 0x0F) << 2) | (g[2] >> 6));
    line[3] = uuChar(g[2] & 0x3F);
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
        unsigned char v[4];
        for (size_t k = 0; k < 4; ++k) v[k] = pos + k < len ? kUUReverse.v[p[pos + k]] : 0;
        const unsigned char b[3] = {
            static_cast<unsigned char>((v[0] << 2) | (v[1] >> 4)),
            static_cast<unsigned char>((v[1] << 4) | (v[2] >> 2)),
            static_cast<unsigned char>((v[2] << 6) | v[3]),
        };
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
    return clampCount(total);
}

std::unique_ptr<QorCodec> makeDecoder(int encoding, QorFile* out)
{
    switch (encoding) {
    case kEncodingQuotedPrintable: return std::make_unique<QorQPDec>(out);
    case kEncodingBase64: return std::make_unique<QorBase64Dec>(out);
    case kEncodingUUEncode: return std::make_unique<QorUUDec>(out);
    default: return nullptr;
    }
}

std::unique_ptr<QorCodec> makeEncoder(int encoding, QorFile* out)
{
    switch (encoding) {
    case kEncodingQuotedPrintable: return std::make_unique<QorQPEnc>(out);
    case kEncodingBase64: return std::make_unique<QorBase64Enc>(out);
    case kEncodingUUEncode: return std::make_unique<QorUUEnc>(out);
    default: return nullptr;
    }
}

// The codec interface, and the Base64 and quoted-printable codecs. Every
// table indexed by a byte of mail has 256 entries; output is staged per call
// and written in blocks, and a failed write is kept as a sticky error.
#include "QorCodec.h"

#include <algorithm>
#include <memory>
#include <new>

#include "QorCodecSink.h"
#include "QorMIMECodes.h"
#include "QorMIMEText.h"
#include "QorUUCodec.h"

namespace {

// The smallest block updateFromFile reads a small source held in memory in.
constexpr int kSmallChunk = 1024;

// The index of a character here is its six-bit value; the encoder reads the table directly and
// makeBase64Reverse inverts it, so the order binds both directions.
constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Both marks lie above the largest sextet, 63, in bits 6 and 7, so one mask of 0xC0 over several
// ORed table values shows whether a non-alphabet character is among them.
constexpr unsigned char kB64Pad = 0x40;
constexpr unsigned char kB64Skip = 0x80;
constexpr char kHexDigits[] = "0123456789ABCDEF";

constexpr QorByteTable makeBase64Reverse()
{
    QorByteTable t{};
    // The skip mark goes in first, since the two steps below overwrite the entries that mean
    // something; zero could not be the filler, as it is the value of "A".
    for (int i = 0; i < 256; ++i) t.v[i] = kB64Skip;
    for (int i = 0; i < 64; ++i) t.v[static_cast<unsigned char>(kBase64Alphabet[i])] = i;
    t.v[static_cast<unsigned char>('=')] = kB64Pad;
    return t;
}

constexpr unsigned char kNoHex = 0xFF;

constexpr QorByteTable makeHexReverse()
{
    QorByteTable t{};
    for (int i = 0; i < 256; ++i) t.v[i] = kNoHex;
    for (int i = 0; i < 10; ++i) t.v['0' + i] = static_cast<unsigned char>(i);
    for (int i = 0; i < 6; ++i) {
        t.v['A' + i] = static_cast<unsigned char>(10 + i);
        t.v['a' + i] = static_cast<unsigned char>(10 + i);
    }
    return t;
}

// Bytes that end a plain run in the quoted-printable decoder.
constexpr QorByteTable makeQPStop()
{
    QorByteTable t{};
    t.v[static_cast<unsigned char>('=')] = 1;
    t.v[static_cast<unsigned char>('\r')] = 1;
    t.v[static_cast<unsigned char>('\n')] = 1;
    // "_" matters only in headerMode, but it has to stop the run in both modes because this table
    // does not know the mode; text() then picks between a space and the character itself.
    t.v[static_cast<unsigned char>('_')] = 1;
    return t;
}

constexpr QorByteTable kBase64Reverse = makeBase64Reverse();
constexpr QorByteTable kQPStop = makeQPStop();
constexpr QorByteTable kHexReverse = makeHexReverse();

inline bool isBlank(unsigned char c)
{
    return c == ' ' || c == '\t';
}

}  // namespace

// The file pointer is borrowed, so the file must outlive the codec.
QorCodec::QorCodec(QorFile* out) : output(out)
{
    valid = output != nullptr ? 1 : 0;
}

// Nothing is drained or flushed on destruction: bytes still in pending are lost unless finish ran
// first.
QorCodec::~QorCodec() = default;

int QorCodec::hexPairValue(const char* s)
{
    if (s == nullptr) return -1;
    unsigned char hi = kHexReverse.v[static_cast<unsigned char>(s[0])];
    if (hi == kNoHex) return -1;
    // The second character is read only once the first proved a digit, so an empty string is not
    // read past its terminator. "4F" gives 4 * 16 + 15 = 79.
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
    // The error is tested after the flush, because staged bytes may meet a failed write only
    // there.
    return error ? -1 : clampToInt(out.total);
}

int QorCodec::finish(const char* data, unsigned length)
{
    if (!valid || error) return -1;
    long long total = 0;
    if (!finished) {
        if (data != nullptr && length != 0) {
            // This must come before finished is set, as update refuses a finished codec.
            int n = update(data, length);
            if (n < 0) return -1;
            total = n;
        }
        Sink out(*this);
        drain(out);
        out.flush();
        total += out.total;
        // Set once the held state is drained, so a second call skips this block and cannot write
        // the tail twice.
        finished = 1;
    }
    if (output->flush() < 0) error = 1;
    return error ? -1 : clampToInt(total);
}

int QorCodec::updateFromFile(QorFile* source)
{
    if (source == nullptr || !valid) return -1;
    long long total = 0;
    // A codec may write something in start, so its count goes into the total as well.
    int n = start();
    if (n < 0) return -1;
    total += n;
    // A small part held in memory needs no large block.
    int chunkSize = kReadChunk;
    if (source->getType() == kFileMemory) {
        int held = source->size();
        // A source of 300 bytes gets a 1024-byte block and one of 5000 gets 5001, a byte more than
        // it holds. Since held is below kReadChunk, held + 1 never exceeds the usual block; a
        // negative size keeps that block too.
        if (held >= 0 && held < kReadChunk) chunkSize = held < kSmallChunk ? kSmallChunk : held + 1;
    }
    std::unique_ptr<char[]> chunk(new (std::nothrow) char[static_cast<size_t>(chunkSize)]);
    if (!chunk) return -1;
    for (;;) {
        int got = source->read(reinterpret_cast<unsigned char*>(chunk.get()), chunkSize);
        // A failed read returns without finish, so the held state is not drained and the output
        // ends at what update had written.
        if (got < 0) return -1;
        if (got == 0) break;
        n = update(chunk.get(), static_cast<unsigned>(got));
        if (n < 0) return -1;
        total += n;
    }
    n = finish(nullptr, 0);
    if (n < 0) return -1;
    return clampToInt(total + n);
}

// ---- Base64 ----

void QorBase64Enc::code(const unsigned char* data, size_t length, Sink& out)
{
    auto group = [&](const unsigned char* g) {
        unsigned char o[4];
        splitSextets(g, o);
        for (unsigned char& c : o) c = static_cast<unsigned char>(kBase64Alphabet[c]);
        out.put(o, 4);
        // 19 groups make 76 characters. The count lives across calls, so line lengths do not
        // depend on how the input is cut: 57 bytes give one full line and its CR LF, whether they
        // come at once or singly.
        if (++groupCount == 19) {
            out.put("\r\n");
            groupCount = 0;
        }
    };
    forEachTriple(pending, pendingCount, data, length, group);
}

// Pads the one or two bytes left in pending with zero bits and puts "=" where no input bits went:
// "A" gives "QQ==" and "AB" gives "QUI=".
void QorBase64Enc::drain(Sink& out)
{
    if (pendingCount == 0) return;
    const unsigned char g[3] = {pending[0], pendingCount > 1 ? pending[1] : static_cast<unsigned char>(0), 0};
    unsigned char o[4];
    splitSextets(g, o);
    for (unsigned char& c : o) c = static_cast<unsigned char>(kBase64Alphabet[c]);
    if (pendingCount < 2) o[2] = '=';
    o[3] = '=';
    out.put(o, 4);
    pendingCount = 0;
}

namespace {

// Writes the bytes of a group of count (2 to 4) sextets; fewer give nothing.
template <class S>
void base64Group(const unsigned char* v, int count, S& out)
{
    // Each sextet past the first completes one more byte, hence count - 1. Callers zero the unused
    // sextets, since the join takes all four.
    unsigned char b[3];
    joinSextets(v, b);
    if (count >= 2) out.put(b, static_cast<size_t>(count - 1));
}

}  // namespace

void QorBase64Dec::code(const unsigned char* data, size_t length, Sink& out)
{
    size_t i = 0;
    while (i < length) {
        // The fast path needs an empty pending, or its groups of four would be cut at the wrong
        // place. halfPadding is also false then, because it is set only with two characters held
        // and cleared when the group goes on or is drained.
        if (pendingCount == 0) {
            // Whole groups of alphabet characters, the usual case: decoded
            // straight into the staging block.
            while (length - i >= 4) {
                // Capped so that three bytes for each group fit the staging block; longer input
                // goes round the loop again.
                const size_t groups = std::min((length - i) / 4, kStageSize / 3);
                unsigned char* dst = out.room(groups * 3);
                size_t done = 0;
                for (const unsigned char* p = data + i; done < groups; ++done, p += 4) {
                    const unsigned a = kBase64Reverse.v[p[0]], b = kBase64Reverse.v[p[1]],
                                   c = kBase64Reverse.v[p[2]], d = kBase64Reverse.v[p[3]];
                    if ((a | b | c | d) & 0xC0) break;
                    // "QUJD" has the values 16, 20, 9 and 3, which join to 0x414243, the bytes
                    // "ABC".
                    const unsigned x = (a << 18) | (b << 12) | (c << 6) | d;
                    dst[0] = static_cast<unsigned char>(x >> 16);
                    dst[1] = static_cast<unsigned char>(x >> 8);
                    dst[2] = static_cast<unsigned char>(x);
                    dst += 3;
                }
                // Only the groups really decoded are committed. At a group holding another
                // character, such as a line end, the loop stops and the code below takes single
                // characters until pending is empty again.
                out.commit(done * 3);
                i += done * 4;
                if (done < groups) break;
            }
            // The fast path may have used up the input, and the next line would then read past its
            // end.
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
            if (pendingCount == 3 || (pendingCount == 2 && halfPadding)) {
                // Set before the drain and kept for the rest of the data, so that a lone character
                // found later no longer counts as a difference between readers.
                padded = true;
                drain(out);
            }
            else if (pendingCount == 2)
                halfPadding = true;
        }
    }
}

void QorBase64Dec::drain(Sink& out)
{
    // A lone character carries six bits, too few for a byte, so it is dropped.
    if (pendingCount == 1 && !padded) differs = true;
    if (pendingCount >= 2) {
        // The slots past pendingCount may still hold sextets of an earlier group.
        for (int k = pendingCount; k < 4; ++k) pending[k] = 0;
        base64Group(pending, pendingCount, out);
    }
    // Padding calls this in the middle of the data too, so both are reset for a group that may
    // follow.
    pendingCount = 0;
    halfPadding = false;
}

// ---- quoted-printable ----

void QorQPEnc::addLiteral(unsigned char c, Sink& out)
{
    // pending holds the current output line, not input, until a fold, a line end or drain writes
    // it out.
    pending[pendingCount++] = c;
    foldIfLong(out);
}

void QorQPEnc::addEscape(unsigned char c, Sink& out)
{
    pending[pendingCount++] = '=';
    pending[pendingCount++] = static_cast<unsigned char>(kHexDigits[c >> 4]);
    pending[pendingCount++] = static_cast<unsigned char>(kHexDigits[c & 0x0F]);
    // The fold is checked after the whole escape is in, so "=XX" is never split over two lines.
    // From 71 characters an escape leads to 74, and the soft break's "=" makes 75.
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
    // The blank's own place takes the "=", so the line grows by two, to 73 at most, and needs no
    // fold.
    pending[pendingCount++] = static_cast<unsigned char>(kHexDigits[c >> 4]);
    pending[pendingCount++] = static_cast<unsigned char>(kHexDigits[c & 0x0F]);
}

void QorQPEnc::code(const unsigned char* data, size_t length, Sink& out)
{
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = data[i];
        // A CR waits for the next byte, even into the next call, as only that byte tells a line
        // end from a bare CR. For CR CR LF the first CR becomes "=0D" and the second forms the
        // line end.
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
            // A bare LF comes here as well and becomes "=0A", so it is not mistaken for a CR LF on
            // decoding.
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
    // Empty when the data ended in CR LF, or when a fold has just written the last line with its
    // soft break; another one would add a blank line.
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
    // pending holds the characters after the "=" exactly as they came: one digit, some blanks or
    // nothing.
    out.put('=');
    out.put(pending, static_cast<size_t>(pendingCount));
    pendingCount = 0;
    state = kText;
}

// After "=" and its blanks: a line end makes a soft line break; anything
// else leaves them as they came.
void QorQPDec::softBreakOrLiteral(unsigned char c, Sink& out)
{
    if (c == '\r' || c == '\n') {
        if (pendingCount > 0) differs = true;
        pendingCount = 0;
        state = c == '\r' ? kEqCr : kText;
        return;
    }
    literalEscape(out);
    // Called after literalEscape has put the state back to kText, since c may itself open an
    // escape: "==41" gives "=" and then "A".
    text(c, out);
}

void QorQPDec::code(const unsigned char* data, size_t length, Sink& out)
{
    size_t i = 0;
    while (i < length) {
        if (state == kText) {
            size_t j = i;
            while (j < length && !kQPStop.v[data[j]]) ++j;
            // The run is copied in one piece, so in kText only a stop byte reaches the switch
            // below.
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
                // The digit is kept as its character, not its value, because "=4x" must come out
                // unchanged.
                pending[0] = c;
                pendingCount = 1;
                state = kEqHex;
            } else if (isBlank(c)) {
                pending[0] = c;
                pendingCount = 1;
                state = kEqBlank;
            } else {
                if (c == '=') differs = true;
                softBreakOrLiteral(c, out);
            }
            break;
        case kEqHex:
            if (kHexReverse.v[c] != kNoHex) {
                out.put(static_cast<unsigned char>(kHexReverse.v[pending[0]] * 16 +
                                                   kHexReverse.v[c]));
                pendingCount = 0;
                state = kText;
            } else {
                // c is not part of the failed escape and is read afresh: in "=4=41" the "=4" stays
                // literal and "=41" becomes "A".
                literalEscape(out);
                text(c, out);
            }
            break;
        case kEqBlank:
            // Bounds pending: with 256 blanks held, a further one takes the literal path, so the
            // "=" and its blanks are written out.
            if (isBlank(c) && pendingCount < kCodecPendingSize)
                pending[pendingCount++] = c;
            else
                softBreakOrLiteral(c, out);
            break;
        case kEqCr:
            // "=" CR without LF still ends the line softly.
            state = kText;
            if (c != '\n') {
                differs = true;
                // After a CR alone, c already belongs to the next line and is decoded as ordinary
                // text.
                text(c, out);
            }
            break;
        default:
            state = kText;
            out.put(c);
            break;
        }
    }
}

// Settles what the end of the data leaves open: a held CR is written, "=4" stays literal, and "="
// with blanks after it is dropped like a soft line break.
void QorQPDec::drain(Sink& out)
{
    switch (state) {
    case kCr:
        out.put('\r');
        break;
    case kEqHex:
        literalEscape(out);
        break;
    case kEqBlank:
        differs = true;
        break;
    default:
        // "=" at the very end of the data is a soft line break.
        break;
    }
    pendingCount = 0;
    state = kText;
}

std::unique_ptr<QorCodec> makeDecoder(int encoding, QorFile* out)
{
    switch (encoding) {
    // headerMode keeps its default of 0 here, so "_" in a body stays "_".
    case kEncodingQuotedPrintable: return std::make_unique<QorQPDec>(out);
    case kEncodingBase64: return std::make_unique<QorBase64Dec>(out);
    case kEncodingUUEncode: return std::make_unique<QorUUDec>(out);
    default: return nullptr;
    }
}

// Takes the same three codes as makeDecoder; a code added to one switch needs its counterpart in
// the other if decoded parts are to be encoded again.
std::unique_ptr<QorCodec> makeEncoder(int encoding, QorFile* out)
{
    switch (encoding) {
    case kEncodingQuotedPrintable: return std::make_unique<QorQPEnc>(out);
    case kEncodingBase64: return std::make_unique<QorBase64Enc>(out);
    case kEncodingUUEncode: return std::make_unique<QorUUEnc>(out);
    default: return nullptr;
    }
}


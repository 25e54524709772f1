// uuencode: the codecs, and uuencoded text as mail readers read it (lines
// cut at LF, CR LF or a lone CR, begin and end lines, the files a decoded
// text holds). A line is kept as its head and tail, so no line is held
// whole; what the data decodes to is bound by kMaxUUDecodedRatio.
#pragma once

#include <memory>
#include <string>

#include "QorCodec.h"

// Marks the codecs that share the uuencode alphabet.
class QorUUTable {};

// "begin 644 <name> " line, "M" lines of 45 bytes, a last shorter line (two
// of 12 and 1 bytes for 13: a line may not begin with "-"), then the "`" and
// "end" trailer. start writes the begin line once.
class QorUUEnc : public QorCodec, public QorUUTable {
public:
    explicit QorUUEnc(QorFile* out) : QorCodec(out) {}
    [[nodiscard]] int start() override;

protected:
    void code(const unsigned char* data, size_t length, Sink& out) override;
    void drain(Sink& out) override;

private:
    void addGroup(const unsigned char* group, Sink& out);
    void writeLine(int bytes, Sink& out);
    int started = 0;
    int lineBytes = 0;  // data bytes carried by the characters of the line
};

// Bytes of a line's head, and of a longer line's tail, that the line cutter
// keeps: a data line needs at most 85, a begin line's name is cut in the
// middle, so that its extension survives.
constexpr size_t kUULineHead = 1024;
constexpr size_t kUULineTail = 256;

// One line of uuencoded text without its line end.
struct QorUULine {
    const unsigned char* head = nullptr;  // its first bytes (at most kUULineHead)
    size_t headSize = 0;
    std::string tail;         // its last kUULineTail bytes when longer than the head
    size_t size = 0;          // its whole length
    long long offset = 0;     // of its first byte in the text
    long long next = 0;       // of the first byte after its line end
};

// Cuts text into lines as mail readers do (at LF, CR LF or a lone CR),
// whatever the cut of the input.
class QorUULineCutter {
public:
    // Calls onLine(const QorUULine&) for every line the bytes complete.
    template <class F>
    void feed(const unsigned char* p, size_t n, F&& onLine);
    // The last line, when the text does not end with a line end.
    template <class F>
    void finish(F&& onLine);

private:
    template <class F>
    void emit(F& onLine);
    void keep(const unsigned char* p, size_t n);

    unsigned char head[kUULineHead];
    size_t headSize = 0;
    unsigned char tail[kUULineTail];
    size_t tailNext = 0;  // ring position of the next tail byte
    size_t size = 0;
    long long offset = 0;  // of the current line
    long long pos = 0;     // of the next byte fed
    bool crPending = false;
};

// "begin " mode [" " name], the mode an octal number as Python's int(mode, 8)
// reads it: the line at which mail readers begin to decode. name (when given)
// gets the rest of the line, blanks at its end cut.
bool isUUBeginLine(const QorUULine& line, std::string* name);
// "end" between blanks: where readers stop decoding.
bool isUUEndLine(const QorUULine& line);

// Bytes the uuencoded data of one text may decode to, as a multiple of the
// text's size: an encoder writes fewer bytes than characters, but a data
// line's length character may claim 63 bytes that the line does not carry.
constexpr long long kMaxUUDecodedRatio = 4;

// Follows uuencoded text line by line as mail readers read it: lines before
// the first begin line are no data, data lines run to the end line, and what
// follows it is ignored.
class QorUUReading {
public:
    enum LineKind { kSkipped, kBegin, kData, kEnd };
    LineKind take(const QorUULine& line, std::string* name);
    bool begun() const { return state != kBefore; }
    // A data line that Python's email does not decode (empty, or a character
    // outside " " to "`" where data is read): it then shows the whole text
    // undecoded, while other readers decode it.
    bool refused() const { return refusedLine; }
    // Bytes the data lines taken so far decode to.
    long long decodedBytes() const { return decoded; }

private:
    enum State { kBefore, kIn, kAfter };
    State state = kBefore;
    bool refusedLine = false;
    long long decoded = 0;
};

// How mail readers read a body sent as uuencode.
enum QorUUBodyReading {
    kUUDecoded = 0,     // a begin line, then data every reader decodes alike
    kUUNoBegin = 1,     // no begin line: readers show the text as it stands
    kUUAmbiguous = 2,   // a data line some readers decode and others refuse
    kUUOverDecoded = 3, // decodes to more than kMaxUUDecodedRatio times its size
};
// The reading of text (from its start): a QorUUBodyReading, or -1 when it
// cannot be read. With lastLineEndIsNoContent the text's last line end is
// left out, as the line end before a delimiter line belongs to it.
[[nodiscard]] int readUUBody(QorFile* text, bool lastLineEndIsNoContent);

// Decodes as readers do: lines before the begin line are skipped, data lines
// up to the end line decoded; a data line's length character says how many
// bytes it carries, missing characters count as zero bits. Lines end at LF,
// CR LF or a lone CR.
class QorUUDec : public QorCodec, public QorUUTable {
public:
    explicit QorUUDec(QorFile* out) : QorCodec(out) {}

protected:
    void code(const unsigned char* data, size_t length, Sink& out) override;
    void drain(Sink& out) override;

private:
    void decodeLine(const QorUULine& line, Sink& out);
    QorUULineCutter cutter;
    QorUUReading reading;
};

// A uuencoded file inside a decoded text, which common mail clients show as
// an attachment: from its begin line to the first end line after it, or to
// the end of the text.
struct QorUUBlock {
    std::string name;          // from the begin line, as written (may be empty)
    long long beginOffset = 0; // of the begin line
    long long endOffset = 0;   // past the block's last line and its line end
};
// Files one text may hold.
constexpr size_t kMaxUUBlocks = 64;
// Why decodeUUFiles stopped short of the text's end, besides -1 (the text
// cannot be read, or a file opened or written).
constexpr int kUUTooManyBlocks = -2;  // more than kMaxUUBlocks begin lines
// A begin line inside a file: data to Python's uu reader, which then fails,
// and a new file to readers that look for begin lines anywhere.
constexpr int kUUNestedBegin = -3;
// The files decode to more than kMaxUUDecodedRatio times the text's size.
constexpr int kUUOverDecodedFiles = -4;

// Takes the uuencoded files of a text as decodeUUFiles finds them.
class QorUUFileSink {
public:
    virtual ~QorUUFileSink() = default;
    // The file (owned by the sink) that the file beginning at block is
    // decoded into; null fails the pass.
    virtual QorFile* open(const QorUUBlock& block) = 0;
    // The file has ended (block complete) and is written whole; false stops
    // the pass.
    virtual bool close(const QorUUBlock& block) = 0;
};
// Finds the uuencoded files of text and decodes them in one pass from its
// start, each handed to sink as it ends; the number handed over, or one of
// the codes above (the files before the fault were handed over). The text
// is read on a descriptor of its own: the sink may read it meanwhile.
[[nodiscard]] int decodeUUFiles(QorFile* text, QorUUFileSink& sink);
// Decodes one file that decodeUUFiles handed over again, from text into out:
// the bytes written, or -1 when text cannot be read or out cannot be written.
[[nodiscard]] int decodeUUBlock(QorFile* text, const QorUUBlock& block, QorFile* out);

// ---- the cutter's templates ----

template <class F>
void QorUULineCutter::feed(const unsigned char* p, size_t n, F&& onLine)
{
    size_t i = 0;
    while (i < n) {
        if (crPending) {
            crPending = false;
            if (p[i] == '\n') {
                ++i;
                ++pos;
            }
            emit(onLine);
            continue;
        }
        size_t j = i;
        while (j < n && p[j] != '\n' && p[j] != '\r') ++j;
        keep(p + i, j - i);
        pos += static_cast<long long>(j - i);
        if (j == n) break;
        ++pos;
        if (p[j] == '\r')
            crPending = true;
        else
            emit(onLine);
        i = j + 1;
    }
}

template <class F>
void QorUULineCutter::finish(F&& onLine)
{
    if (crPending || size > 0) emit(onLine);
    crPending = false;
}

template <class F>
void QorUULineCutter::emit(F& onLine)
{
    QorUULine line;
    line.head = head;
    line.headSize = headSize;
    line.size = size;
    line.offset = offset;
    line.next = pos;
    if (size > headSize) {
        const size_t n = size - headSize < kUULineTail ? size - headSize : kUULineTail;
        for (size_t k = 0; k < n; ++k)
            line.tail += static_cast<char>(tail[(tailNext + kUULineTail - n + k) % kUULineTail]);
    }
    onLine(static_cast<const QorUULine&>(line));
    headSize = 0;
    size = 0;
    tailNext = 0;
    offset = pos;
}


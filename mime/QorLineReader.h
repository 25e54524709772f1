// The parser's view of a message source: read in blocks, handed out line by
// line as views into one buffer, a line longer than the buffer in pieces, so
// that no line is ever held whole. The delimiter lines of the multiparts being
// read (stops) end the data, as they end a part for mail readers. Owns its
// buffers, not the source; the buffer grows only to tell a delimiter line or
// a header name, and never past the options' maxReaderBuffer.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "QorFile.h"
#include "QorMIMEOptions.h"

// A line of the source with its LF, or a part of a line that does not fit
// the buffer (a line cut at the block's end that then ends with the data is
// closed by an empty last piece). Valid until the next take or widen.
struct QorLinePiece {
    const char* data = nullptr;
    size_t size = 0;
    bool first = false;  // begins a line
    bool last = false;   // ends its line: the LF, or the end of the data
};

class QorLineReader {
public:
    // Blocks of options.readerBlock, the buffer bound options.maxReaderBuffer.
    QorLineReader(QorFile* source, const QorMIMEOptions& options);
    QorLineReader(const QorLineReader&) = delete;
    QorLineReader& operator=(const QorLineReader&) = delete;

    // The next piece, left in place; false at the end of the data, after a
    // read error, at a delimiter line of a stop and at an ambiguous line.
    bool peek(QorLinePiece& piece);
    // Moves past the piece the last peek gave.
    void take();
    // Takes the whole line that peek stopped at (or the next line), its
    // bytes appended to raw.
    void takeLine(std::string& raw);

    // Until the matching pop, a delimiter line of dashBoundary ("--" +
    // boundary, then "--" or not, blanks, the line end) ends the data. The
    // stop's depth (0 for the first pushed).
    int pushStop(const std::string& dashBoundary);
    void popStop();
    // Whether a delimiter line of dashBoundary could also be one of a stop
    // in force (the same boundary, or one that is the other's closing line).
    bool clashes(const std::string& dashBoundary) const;
    // After peek gave false at a delimiter line: the depth of its stop (the
    // innermost whose delimiter it is), else -1; and whether it closes.
    int stopDepth() const { return stoppedAt; }
    bool stopCloses() const { return stoppedClose; }
    // A line that readers who also end a line at a lone CR read as a
    // delimiter line while this reader does not, or the reverse; the data
    // ends there for good.
    bool ambiguous() const { return ambiguousLine != 0; }
    // Grows the buffer so the next peek gives a longer piece of the line
    // when it has more; false at its bound.
    bool widen();

    bool failed() const { return error != 0; }
    // A block for staging output, and its size.
    char* stage(size_t& size);

    // Bytes of a piece without the CR and LF that end its line: a last piece
    // loses every trailing CR and LF, any other piece its trailing CRs.
    static size_t contentSize(const QorLinePiece& piece);

private:
    enum Verdict { kContent, kStop, kAmbiguous, kUndecided };
    bool fill();
    bool scan();
    Verdict classify(const QorLinePiece& piece);

    QorFile* source;
    const size_t maxBuffer;
    std::unique_ptr<char[]> buffer;
    size_t capacity;
    size_t begin = 0;      // first byte not yet taken
    size_t end = 0;        // one past the last byte read
    size_t scanned = 0;    // bytes from begin known to hold no LF
    int atEnd = 0;         // the source gave its last byte
    int error = 0;
    int midLine = 0;       // the next piece continues a line
    int peeked = 0;
    int verdictHeld = 0;   // current's verdict is known
    Verdict verdict = kContent;
    QorLinePiece current;
    std::vector<std::string> stops;
    int stoppedAt = -1;
    bool stoppedClose = false;
    int ambiguousLine = 0;
    std::unique_ptr<char[]> staging;
    size_t stageSize = 0;
};

// The parser's view of a message source: read in blocks, handed out line by
// line as views into one buffer, a line longer than the buffer in pieces, so
// that no line is ever held whole. Lines that begin with a stop prefix end the
// data for an embedded message parsed in place. Owns its buffers, not the
// source; the buffer grows only to fit the longest delimiter in use.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "QorFile.h"

// Bytes read from the source at once, and the size of one staged write (a
// small source held in memory gets blocks of its own size).
constexpr size_t kLineReaderBlock = 64 * 1024;
// The block size in force: kLineReaderBlock unless a test or fuzz target
// lowers it to cut lines into pieces; set before any message is parsed.
extern size_t lineReaderBlock;

// A line of the source with its LF, or a part of a line that does not fit
// the buffer (a line cut at the block's end that then ends with the data is
// closed by an empty last piece). Valid until the next take.
struct QorLinePiece {
    const char* data = nullptr;
    size_t size = 0;
    bool first = false;  // begins a line
    bool last = false;   // ends its line: the LF, or the end of the data
};

class QorLineReader {
public:
    explicit QorLineReader(QorFile* source);
    QorLineReader(const QorLineReader&) = delete;
    QorLineReader& operator=(const QorLineReader&) = delete;

    // The next piece, left in place; false at the end of the data, after a
    // read error, and at a line that begins with an active stop prefix.
    bool peek(QorLinePiece& piece);
    // Moves past the piece the last peek gave.
    void take();

    // Until the matching pop, a line that begins with prefix ends the data.
    void pushStop(const std::string& prefix);
    void popStop();
    // The first piece of a line holds at least n + 2 bytes whenever the line
    // has them, so a delimiter line of n bytes and its CR LF come whole.
    void reserveFirst(size_t n);

    bool failed() const { return error != 0; }
    // A block for staging output, and its size.
    char* stage(size_t& size);

    // Bytes of a piece without the CR and LF that end its line: a last piece
    // loses every trailing CR and LF, any other piece its trailing CRs.
    static size_t contentSize(const QorLinePiece& piece);
    static bool beginsWith(const QorLinePiece& piece, const std::string& prefix);

private:
    bool fill();
    bool stopsAt(const QorLinePiece& piece) const;

    QorFile* source;
    std::unique_ptr<char[]> buffer;
    size_t capacity = kLineReaderBlock;
    size_t begin = 0;      // first byte not yet taken
    size_t end = 0;        // one past the last byte read
    size_t scanned = 0;    // bytes from begin known to hold no LF
    int atEnd = 0;         // the source gave its last byte
    int error = 0;
    int midLine = 0;       // the next piece continues a line
    int peeked = 0;
    QorLinePiece current;
    std::vector<std::string> stops;
    size_t longestStop = 0;
    std::unique_ptr<char[]> staging;
    size_t stageSize = 0;
};

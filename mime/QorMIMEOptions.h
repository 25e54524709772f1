// The bounds a parse keeps to: fixed ones, and the options value that one
// parse carries to its nested messages and line readers (as GMime's parser
// options). Options start at the production values; the daemon sets the
// layer limit from its configuration, tests and fuzz targets lower the
// others so that small messages reach them.
#pragma once

#include <cstddef>

// Hostile nesting must not exhaust a connection thread's stack, whatever
// the configuration says.
constexpr int kMaxLayerLimit = 100;
// The layer limit where nobody sets one.
constexpr int kDefaultLayerLimit = 20;
// Nodes one message may hold, nested messages included; past it the message
// is malformed, so no message can make unbounded section files.
constexpr int kMaxMIMENodes = 1000;
// Bytes one header field may take, its folds and line end (counted as the
// CR LF it is written back with) included; a longer one makes the message
// malformed instead of being held whole.
constexpr size_t kMaxHeaderField = 1 << 20;
// Bytes a Content-Type or Content-Disposition field may take, measured as
// kMaxHeaderField measures: many times what any client writes for a file
// name and the other parameters. A longer one makes the message malformed
// unread.
constexpr size_t kMaxParameterField = 64 << 10;
// Parameters (counted as the ";" in the value) such a field may hold: many
// times what any client writes, a name's RFC 2231 sections included. More
// make the message malformed unread.
constexpr size_t kMaxParameters = 256;
// Bytes one header block may take; a longer one makes the message malformed.
constexpr size_t kMaxHeaderBlock = 4 << 20;
// Bytes every header block of one message may take together (its own, its
// parts' and those of the messages in it), each field counted with what it
// costs held (kHeaderFieldCost beside its bytes); past it the message is
// malformed: many parts at the block limit cannot hold more.
constexpr long long kMaxMessageHeaders = 8 << 20;
constexpr size_t kHeaderFieldCost = 64;
// Embedded messages sent in a transfer encoding, one inside the other: each
// is decoded into a copy of its own, so deeper ones make the message malformed.
constexpr int kMaxEncodedNesting = 4;
// Stamp files are a few lines of administrator's text.
constexpr long long kMaxStampFile = 1 << 20;
// Bytes the line reader reads from the source at once, and the size of one
// staged write (a small source held in memory gets blocks of its own size).
constexpr size_t kLineReaderBlock = 64 * 1024;
// The line reader's bound when its buffer grows to see more of one line.
constexpr size_t kMaxReaderBuffer = (1 << 20) + 64;

struct QorMIMEOptions {
    int layerLimit = kDefaultLayerLimit;  // never above kMaxLayerLimit
    int maxNodes = kMaxMIMENodes;
    size_t maxHeaderField = kMaxHeaderField;
    int maxEncodedNesting = kMaxEncodedNesting;
    long long maxStampFile = kMaxStampFile;
    // Lowered, the line reader cuts lines into small pieces.
    size_t readerBlock = kLineReaderBlock;
    size_t maxReaderBuffer = kMaxReaderBuffer;
};

// Streaming transfer-encoding codecs: the interface, Base64 and
// quoted-printable (uuencode is in QorUUCodec.h). A codec writes into a
// QorFile its caller owns; its state survives any cut of the input, and
// between calls it holds no more than its pending buffer.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "QorBaseObj.h"
#include "QorFile.h"

// Bytes of carried state a codec may hold between calls.
constexpr int kCodecPendingSize = 256;

// Results of start/update/finish/updateFromFile: bytes written to the output
// during the call (capped at INT_MAX), or -1 once any output write or flush
// has failed (sticky: every later call gives -1 too). update after finish
// gives -1. A second finish writes nothing and only flushes.
class QorCodec : public QorBaseObj {
public:
    // A null output leaves the codec invalid; every operation then gives -1.
    explicit QorCodec(QorFile* output);
    ~QorCodec() override;
    QorCodec(const QorCodec&) = delete;
    QorCodec& operator=(const QorCodec&) = delete;

    [[nodiscard]] virtual int start() { return valid ? 0 : -1; }
    // Refuses when broken or finished; codes the chunk through a staging sink.
    [[nodiscard]] virtual int update(const char* data, unsigned length);
    // start, then source from its current position in 128 KiB blocks (so a
    // long line never sits whole in memory), then finish; -1 on a failed read.
    [[nodiscard]] virtual int updateFromFile(QorFile* source);
    // Last chunk, held state, flush.
    [[nodiscard]] virtual int finish(const char* data, unsigned length);

    const std::string& getName() const { return name; }
    void setName(const std::string& n) { name = n; }
    int failed() const { return error; }
    // Whether the data held a construct that Python's email decodes otherwise
    // (or shows raw): its readers may get bytes this decoding never gave.
    bool readersDiffer() const { return differs; }

    // Value of the two hexadecimal digits at s (either case), or -1 when
    // either of them is no hexadecimal digit (signs and blanks included).
    static int hexPairValue(const char* s);

protected:
    class Sink;

    virtual void code(const unsigned char* data, size_t length, Sink& out) = 0;
    virtual void drain(Sink& out) = 0;

    unsigned char pending[kCodecPendingSize] = {};
    int pendingCount = 0;
    int lineLength = 0;
    std::string name;
    QorFile* output;
    int error = 0;
    int finished = 0;
    bool differs = false;
};

// Marks the codecs that share the Base64 alphabet.
class QorBase64Table {};

// Lines of 76 characters (19 groups) closed by CR LF; the last group is
// padded with "=" and gets no line end.
class QorBase64Enc : public QorCodec, public QorBase64Table {
public:
    explicit QorBase64Enc(QorFile* out) : QorCodec(out) {}

protected:
    void code(const unsigned char* data, size_t length, Sink& out) override;
    void drain(Sink& out) override;

private:
    int groupCount = 0;  // groups on the current output line
};

// Characters outside the alphabet are skipped (RFC 2045 6.8), and so is an
// "=" where no padding can stand; padding ("=" after three characters of a
// group, "==" after two) closes the group, and decoding goes on after it. A
// trailing group of 2 or 3 characters gives 1 or 2 bytes, a lone character
// nothing; readers differ on that one when no padding came before it, as
// Python's email then shows the body raw.
class QorBase64Dec : public QorCodec, public QorBase64Table {
public:
    explicit QorBase64Dec(QorFile* out) : QorCodec(out) {}

protected:
    void code(const unsigned char* data, size_t length, Sink& out) override;
    void drain(Sink& out) override;

private:
    bool halfPadding = false;  // one "=" came after two characters of a group
    bool padded = false;       // a group was closed by padding, where Python stops
};

// A CR LF pair of the input becomes a hard line break, every other byte that
// is not plain printable ASCII an "=XX" escape, and so does a "-" that would
// begin a line; lines are folded past 71 characters. Data that does not end
// in CR LF ends with a soft line break, so decoding gives back exactly the
// bytes encoded.
class QorQPEnc : public QorCodec {
public:
    explicit QorQPEnc(QorFile* out) : QorCodec(out) {}

protected:
    void code(const unsigned char* data, size_t length, Sink& out) override;
    void drain(Sink& out) override;

private:
    void addLiteral(unsigned char c, Sink& out);
    void addEscape(unsigned char c, Sink& out);
    void foldIfLong(Sink& out);
    void escapeTrailingBlank();
    int crPending = 0;
};

// "=XX" with two hexadecimal digits decodes; any other "=" stays literal,
// except "=" before optional blanks and a line end (soft line break) or at
// the end of the data. A hard line end (LF or CR LF) is written as CR LF.
// headerMode (RFC 2047 Q words) also turns "_" into a space. Readers differ
// on "==", on blanks between "=" and a line end or the end of the data
// (Python keeps them) and on "=" CR before other text (Python drops the
// rest of that line).
class QorQPDec : public QorCodec {
public:
    explicit QorQPDec(QorFile* out, int qWords = 0) : QorCodec(out), headerMode(qWords)
    {
    }

protected:
    void code(const unsigned char* data, size_t length, Sink& out) override;
    void drain(Sink& out) override;

private:
    enum State { kText, kCr, kEq, kEqHex, kEqBlank, kEqCr };
    void text(unsigned char c, Sink& out);
    void literalEscape(Sink& out);
    void softBreakOrLiteral(unsigned char c, Sink& out);
    int headerMode;
    State state = kText;
};

// The codec of a transfer-encoding code (4 quoted-printable, 5 Base64,
// 6 x-uuencode) writing into out; null for every other code, whose parts are
// used unchanged.
std::unique_ptr<QorCodec> makeDecoder(int encoding, QorFile* out);
std::unique_ptr<QorCodec> makeEncoder(int encoding, QorFile* out);

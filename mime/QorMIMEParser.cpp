// The parser proper: how a message's structure is read. A node's header
// block as Python's email ends it, its Content-Type and transfer encoding
// under both readings, its parts, its embedded message (in place, or
// decoded first) and its body; the layer count, node count and header
// budgets are checked on the way (QorMIMEOptions.h). Where mail readers
// disagree on a message, or read it otherwise than the parts would be
// scanned, the message is malformed.
#include "QorMIMEParser.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <optional>

#include "QorCodec.h"
#include "QorLineReader.h"
#include "QorLog.h"
#include "QorMIMEGrammar.h"
#include "QorMIMEHeaderTables.h"
#include "QorMIMEInternal.h"
#include "QorMIMEParams.h"
#include "QorMIMEText.h"
#include "QorTempFile.h"
#include "QorUUCodec.h"

namespace {

constexpr const char* kDecodedPrefix = "ZEPA-DECODED-BODY";
// Room made for a header set at its first line: most blocks hold a few.
constexpr size_t kFirstHeaders = 8;

// "[" + the layer count in upper-case hexadecimal, at least two digits, + "]".
std::string layerMarker(int layer)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string digits;
    for (unsigned v = static_cast<unsigned>(layer); v != 0 || digits.size() < 2; v >>= 4)
        digits.insert(digits.begin(), kHex[v & 0xF]);
    return "[" + digits + "]";
}

constexpr char kMalformedTag[] = "[MALFORMED MESSAGE] ";

void malformedLine(const char* why)
{
    if (debugAbove(2)) QorLog::getLog(kLogDebug) << QOR_SITE(kMIMESource) << why << std::endl;
}

// The rule of a debug line "[MALFORMED MESSAGE] " + rule.
const char* ruleOf(const char* why)
{
    const size_t tag = sizeof kMalformedTag - 1;
    return std::strncmp(why, kMalformedTag, tag) == 0 ? why + tag : why;
}

// Python's header pattern: "From ", a name of printable characters other
// than ":" and then ":", or a blank that continues a field. Decided on the
// bytes at p (n of them, the whole line when complete); nullopt when more
// of the line must be seen.
std::optional<bool> isHeaderLine(const char* p, size_t n, bool complete)
{
    if (n > 0 && (p[0] == ' ' || p[0] == '\t')) return true;
    static const char kFrom[] = "From ";
    if (n >= 5 && std::memcmp(p, kFrom, 5) == 0) return true;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(p[i]);
        if (c == ':') return true;
        if (c < 0x21 || c > 0x7E) return false;
    }
    if (complete) return false;
    return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------
// QorMIME

QorMIME::QorMIME(QorFile* src, int startLayer, const QorMIMEOptions& bounds)
    : options(bounds), layer(startLayer), source(src)
{
    build();
    // The caller may close the source: later reads must not reach it.
    ownReader.reset();
    source = nullptr;
}

QorMIME::QorMIME(QorLineReader* shared, const QorMIMEOptions& bounds, int startLayer, int nodesBefore,
                 long long headerBytesBefore, int encoded)
    : options(bounds),
      layer(startLayer),
      reader(shared),
      nodeCount(nodesBefore),
      headerBytes(headerBytesBefore),
      encodedLevels(encoded)
{
    build();
}

void QorMIME::build()
{
    valid = 1;
    try {
        if (source && !reader) {
            ownReader = std::make_unique<QorLineReader>(source, options);
            reader = ownReader.get();
        }
        buildTree();
    } catch (...) {
        // An exhausted resource while building: no partial tree survives.
        root.reset();
        valid = 0;
    }
    reader = nullptr;
}

void QorMIME::buildTree()
{
    if (!reader) {
        root = std::make_unique<QorMIMENode>();
        root->owner = this;
        return;
    }
    QorLinePiece first;
    if (!reader->peek(first)) {
        valid = 0;
        return;
    }
    auto node = std::make_unique<QorMIMENode>(this, nullptr);
    // A failed read anywhere fails the whole parse: a shortened tree must
    // never pass for the message.
    if (!node->isValid() || reader->failed()) {
        valid = 0;
        return;
    }
    root = std::move(node);
}

QorMIME::~QorMIME() = default;

// ---------------------------------------------------------------------------
// QorMIMENode

QorMIMENode::QorMIMENode(QorMIME* ownerMessage, QorMIMENode* parentNode)
    : parent(parentNode), owner(ownerMessage)
{
    valid = 1;
    if (owner) {
        headersEdited = false;
        bodyChanged = false;
        parse();
    }
}

void QorMIMENode::malformedBecause(const char* why)
{
    malformedLine(why);
    owner->setMalformed(ruleOf(why));
}

void QorMIMENode::parse()
{
    QorMIME* o = owner;
    bool opensLayer = !parent || parent->children.empty();
    if (opensLayer && o->layer < INT_MAX) ++o->layer;
    const int limit = o->options.layerLimit < kMaxLayerLimit ? o->options.layerLimit : kMaxLayerLimit;
    if (o->layer > limit) {
        valid = 0;
        o->failure = kParseTooDeep;
        if (QorLog::getLevel() > 1)
            QorLog::getLog(kLogGeneral) << "The MIME layer of this message exceeds the limitation."
                                        << std::endl;
        return;
    }
    if (o->nodeCount >= o->options.maxNodes) {
        malformedBecause("[MALFORMED MESSAGE] Too many MIME nodes.");
        return;
    }
    ++o->nodeCount;

    const std::string marker = layerMarker(o->layer);
    if (opensLayer) o->tracePrefix += marker;

    // RFC 2046: the default type of a digest's part is message/rfc822.
    if (parent && parent->digest) kind = kNodeMessage;
    (void)parseHeaders();
    if (o->malformed) return;
    headersDone = 1;

    if (kind == kNodeMultipart) {
        bool complete = parseChildren();
        size_t cut = marker.size();
        if (o->tracePrefix.size() >= cut) o->tracePrefix.resize(o->tracePrefix.size() - cut);
        if (complete && readEpilogue() < 0) valid = 0;
        return;
    }
    if (kind == kNodeMessage && !partial) {
        if (isCoded(encoding))
            parseEncodedEmbedded();
        else
            parseEmbedded();
        return;
    }
    if (readBody() < 0) {
        valid = 0;
        return;
    }
    checkUUBody();
}

void QorMIMENode::checkUUBody()
{
    if (encoding != kEncodingUUEncode || !body || owner->malformed) return;
    switch (readUUBody(body.get(), bodyBreak)) {
    case kUUNoBegin:
        // Python's email shows such a part as it stands.
        encoding = kEncodingNone;
        break;
    case kUUAmbiguous:
        malformedBecause("[MALFORMED MESSAGE] A uuencoded line that readers decode differently.");
        break;
    case kUUOverDecoded:
        // Lines that claim bytes they do not carry: decoded, the body would
        // cost many times its size in working files and scans.
        malformedBecause("[MALFORMED MESSAGE] A uuencoded body that decodes to many times its size.");
        break;
    case kUUDecoded:
        break;
    default:
        valid = 0;  // the body cannot be read back
        break;
    }
    (void)body->park();
}

// Parts run from one delimiter line of the boundary to the next, as every
// reader reads them: a delimiter line of an enclosing multipart, the end of
// the data or a line that readers split otherwise ends this multipart
// unclosed, which is malformed. False when the parse stopped early (the
// epilogue is then not read).
bool QorMIMENode::parseChildren()
{
    QorMIME* o = owner;
    QorLineReader* r = o->reader;
    if (!r) return false;
    if (unusableBoundary) {
        malformedBecause("[MALFORMED MESSAGE] Multipart without a boundary all readers split on.");
        return false;
    }
    // Readers differ on which of the two multiparts such a line belongs to.
    if (r->clashes("--" + boundary)) {
        malformedBecause("[MALFORMED MESSAGE] A multipart inside another uses its boundary.");
        return false;
    }
    const int depth = r->pushStop("--" + boundary);
    struct Pop {
        QorLineReader* r;
        ~Pop() { r->popStop(); }
    } pop{r};

    rawParts = true;
    if (readPreamble() < 0) {
        valid = 0;
        return false;
    }
    auto closedHere = [&]() {
        if (r->ambiguous()) {
            malformedBecause("[MALFORMED MESSAGE] A lone CR makes a delimiter line for some readers.");
            return false;
        }
        if (r->stopDepth() != depth) {
            malformedBecause("[MALFORMED MESSAGE] No end_boundary.");
            return false;
        }
        return true;
    };
    if (!closedHere()) return false;
    if (r->stopCloses()) {
        malformedBecause("[MALFORMED MESSAGE] Closing delimiter before the first part.");
        return false;
    }
    std::string delimiter;
    for (;;) {
        // Delimiter lines in a row make no empty parts, as for Python's
        // email, which reads on past a closing line among them: what follows
        // that line would be a part for it and an epilogue here.
        r->takeLine(delimiter);
        QorLinePiece next;
        if (r->peek(next) || r->stopDepth() != depth) {
            auto child = std::make_unique<QorMIMENode>(o, this);
            if (!child->isValid()) {
                valid = 0;
                return false;
            }
            if (o->malformed) return false;  // the child and its sections go with it
            child->rawDelimiter.swap(delimiter);
            QorMIMENode* added = child.get();
            children.push_back(std::move(child));
            if (children.size() > 1) children[children.size() - 2]->nextSibling = added;
            if (!closedHere()) return false;
            if (r->stopCloses()) {
                r->takeLine(rawClose);
                return true;
            }
        } else if (r->stopCloses()) {
            malformedBecause("[MALFORMED MESSAGE] Closing delimiter right after a delimiter.");
            return false;
        }
    }
}

// The body of an embedded message is parsed where it stands, ending where
// its part ends: a nested message costs no copy of the text below it,
// however deep the nesting.
void QorMIMENode::parseEmbedded()
{
    QorMIME* o = owner;
    QorLineReader* r = o->reader;
    QorLinePiece first;
    if (!r->peek(first)) {
        noteEndingLine();  // an empty body: no nested message
        return;
    }
    std::unique_ptr<QorMIME> message(new QorMIME(r, o->options, o->layer, o->nodeCount, o->headerBytes, o->encodedLevels));
    if (adoptNested(std::move(message))) noteEndingLine();
}

// RFC 2046 allows no such encoding here, but mail readers decode it: read as
// it stands, the encoded lines would be taken for the header block of the
// message, and nothing in it would reach a decoded part.
void QorMIMENode::parseEncodedEmbedded()
{
    QorMIME* o = owner;
    if (o->encodedLevels >= o->options.maxEncodedNesting) {
        malformedBecause("[MALFORMED MESSAGE] Encoded embedded messages nested too deep.");
        return;
    }
    const int n = readBody();
    if (n < 0) {
        valid = 0;
        return;
    }
    if (n == 0 || o->malformed) return;
    checkUUBody();
    if (!valid || o->malformed || !isCoded(encoding)) return;
    auto decoded = makeWorkFile(kDecodedPrefix, "", kWorkFileBuffer);
    auto decoder = decoded->isValid() ? makeDecoder(encoding, decoded.get()) : nullptr;
    if (!decoder || body->reopen(O_RDONLY, kWorkFileBuffer) < 0 ||
        decoder->updateFromFile(body.get()) < 0 || decoded->failed() ||
        decoded->reopen(O_RDONLY, kWorkFileBuffer) < 0) {
        if (QorLog::getLevel() > 0)
            QorLog::getLog(kLogGeneral) << "Decode embedded message error, return code=-1" << std::endl;
        valid = 0;
        return;
    }
    (void)body->park();
    // Nothing decoded: the body stays, to be scanned as it stands.
    if (decoded->size() == 0) return;
    QorLineReader reader(decoded.get(), o->options);
    std::unique_ptr<QorMIME> message(
        new QorMIME(&reader, o->options, o->layer, o->nodeCount, o->headerBytes, o->encodedLevels + 1));
    // Written back as it came while nothing in it changes, encoded anew else.
    if (adoptNested(std::move(message))) rawEncoded = std::move(body);
}

bool QorMIMENode::adoptNested(std::unique_ptr<QorMIME> message)
{
    QorMIME* o = owner;
    o->nodeCount = message->nodeCount;
    o->headerBytes = message->headerBytes;
    if (!message->isValid()) {
        o->failure = message->failure;
        if (debugAbove(2))
            QorLog::getLog(kLogDebug) << "[WARNING] Construct Mail in Mail MIME ERROR." << std::endl;
        valid = 0;
        return false;
    }
    if (message->malformed) {
        // The rule broken inside is the one the whole message broke.
        malformedLine("[MALFORMED MESSAGE] Malformed message inside MIME node.");
        o->setMalformed(message->malformedRule());
        return false;
    }
    nested = std::move(message);
    return true;
}

bool QorMIMENode::headerLineAhead()
{
    QorLineReader* r = owner->reader;
    for (;;) {
        QorLinePiece piece;
        if (!r->peek(piece)) return false;
        std::optional<bool> header = isHeaderLine(piece.data, piece.size, piece.last);
        if (header) return *header;
        if (!r->widen()) return true;  // a name past the bound: the field is too long
    }
}

// The header block ends as Python's email ends it: at an empty line (taken),
// at a line that is no field (it starts the body), or where the part ends.
int QorMIMENode::parseHeaders()
{
    QorMIME* o = owner;
    QorLineReader* r = o->reader;
    long long total = 0;
    std::string line;
    QorFieldShape shape;  // how the field's physical lines came
    size_t blockSize = 0;
    bool bareCR = false;
    bool fromLast = false;  // the last field read is a "From " line
    size_t fields = 0;
    while (r) {
        QorLinePiece piece;
        if (!r->peek(piece)) break;
        // A piece cut after a CR cannot yet tell an empty line.
        if (piece.first && !piece.last && piece.size < 2 && r->widen()) continue;
        if (piece.first && piece.last &&
            (piece.size == 1 ? piece.data[0] == '\n' : piece.size == 2 && piece.data[0] == '\r' && piece.data[1] == '\n')) {
            total += static_cast<long long>(piece.size);
            r->takeLine(rawSeparator);
            break;
        }
        if (!headerLineAhead()) break;
        long long n = o->readField(line, o->options.maxHeaderField, &bareCR, &shape);
        trimRight(line, "\r\n");
        blockSize += shape.rawSize;
        // What the field costs held: its bytes and its string.
        const long long held = static_cast<long long>(shape.rawSize) + static_cast<long long>(kHeaderFieldCost);
        const char* over = bareCR ? "[MALFORMED MESSAGE] Bare CR in a header line."
                           : n < 0 ? "[MALFORMED MESSAGE] Header field too long."
                           : blockSize > kMaxHeaderBlock ? "[MALFORMED MESSAGE] Header block too long."
                           : n > 0 && held > kMaxMessageHeaders - o->headerBytes
                               ? "[MALFORMED MESSAGE] Header blocks of the message too long."
                               : nullptr;
        if (over) {
            malformedBecause(over);
            return clampToInt(total);
        }
        if (n == 0) break;
        o->headerBytes += held;
        if (debugAbove(3))
            QorLog::getLog(kLogDebug) << QOR_SITE(kMIMESource) << o->tracePrefix << "<H>" << logSafe(line) << std::endl;
        total += n;
        fromLast = fields > 0 && line.compare(0, 5, "From ") == 0;
        // One physical line: no continuation came after it.
        fromLast = fromLast && shape.folds.empty();
        ++fields;
        const size_t proprietaryBefore = proprietaryHeaders.size();
        if (storeHeaderLine(std::move(line), !shape.folds.empty()) == -1) return clampToInt(total);
        const bool proprietary = proprietaryHeaders.size() > proprietaryBefore;
        headerLayout.add(proprietary ? proprietaryHeaders.back() : standardHeaders.back(), shape, proprietary);
    }
    // Python's email moves such a line into the body, ahead of the empty line.
    if (fromLast) {
        malformedBecause("[MALFORMED MESSAGE] A From line ends a header block.");
        return clampToInt(total);
    }
    noteEndingLine();
    return clampToInt(total);
}

int QorMIMENode::storeHeaderLine(std::string line, bool folded)
{
    // TAB too: "Content-Transfer-Encoding<TAB>:" must not pass for an unknown header.
    int id = headerIdOf(std::string_view(line.data(), headerLineNameLength(line, true)));
    if (id == kHeaderNone) {
        if (proprietaryHeaders.empty()) proprietaryHeaders.reserve(kFirstHeaders);
        proprietaryHeaders.push_back(std::move(line));
        if (debugAbove(3))
            QorLog::getLog(kLogDebug) << QOR_SITE(kMIMESource) << "Push to Proprietary Header set." << std::endl;
        return 0;
    }
    std::string value;
    if (isOnceHeader(id) && getHeader(id, value, 0) >= 0) {
        if (debugAbove(2))
            QorLog::getLog(kLogDebug) << QOR_SITE(kMIMESource) << "[MALFORMED MESSAGE] Multiple Once Header:"
                                      << logSafe(line) << std::endl;
        if (owner) owner->setMalformed("Multiple once-only headers.");
        return -1;
    }
    const bool parameters = id == kHeaderContentType || id == kHeaderContentDisposition;
    if (parameters || id == kHeaderContentTransferEncoding) {
        size_t colon = line.find(':');
        value = colon == std::string::npos ? std::string() : line.substr(colon + 1);
        trimLeft(value, " \t");
    }
    // Every reader of the parameters pays for each of them: past a count no
    // client writes, none is read. A ";" in quotes counts too.
    if (parameters && owner && value.size() > kMaxParameters &&
        static_cast<size_t>(std::count(value.begin(), value.end(), ';')) > kMaxParameters) {
        malformedBecause("[MALFORMED MESSAGE] More parameters than clients write.");
        return -1;
    }
    if (standardHeaders.empty()) standardHeaders.reserve(kFirstHeaders);
    standardHeaders.push_back(std::move(line));
    fileNameKnown = false;
    if (debugAbove(3))
        QorLog::getLog(kLogDebug) << QOR_SITE(kMIMESource) << "Push to Standard Header set." << std::endl;

    if (id == kHeaderContentType) {
        takeContentType(value);
    } else if (id == kHeaderContentTransferEncoding) {
        std::string name = value;
        trimRight(name, " \t\r\n");
        encoding = encodingCode(name);
        // Readers decode a value that is the name itself (Python's email: no
        // fold, nothing after it) and show any other raw; decoded by its
        // prefix alone, the part's raw bytes would reach them unscanned.
        if (owner && !headersEdited && isCoded(encoding) && (folded || decodedEncoding(value) != encoding)) {
            malformedBecause("[MALFORMED MESSAGE] A transfer encoding readers do not decode.");
            return -1;
        }
    }
    // Python's email fails on parameters it cannot put in order: nothing in
    // the part reaches its reader.
    if (parameters && owner && value.find('*') != std::string::npos && QorMIMEParams::unjoinable(value)) {
        malformedBecause("[MALFORMED MESSAGE] RFC 2231 parameters readers cannot join.");
        return -1;
    }
    if (owner && !headersEdited && (id == kHeaderContentType || id == kHeaderContentTransferEncoding) &&
        !readersAgree(id, value)) {
        malformedBecause("[MALFORMED MESSAGE] Readers of the header grammar read another type, boundary or encoding.");
        return -1;
    }
    return 0;
}

// A value read as received (as Python's email reads it by default) and by
// its grammar (as readers that follow RFC 2045 read it) must give one media
// type, boundary and transfer encoding: where not, some reader splits or
// decodes the part otherwise than it is scanned.
bool QorMIMENode::readersAgree(int id, const std::string& value) const
{
    // Of a leaf's Content-Type only the type is read.
    if (id == kHeaderContentType && kind != kNodeMultipart && kind != kNodeMessage && typeReadsAsReceived(value, id))
        return true;
    if (readsAsReceived(value, id)) return true;
    const std::string grammar = grammarReading(value, id);
    if (id != kHeaderContentType) return decodedEncoding(value) == decodedEncoding(grammar);
    // The reading as received is this node's (takeContentType).
    const QorTypeReading r = readContentType(grammar);
    if (r.kind != kind || r.digest != digest || r.partial != partial) return false;
    if (kind != kNodeMultipart) return true;
    // An empty boundary was given empty, or not at all.
    return r.boundary == boundary && (!boundary.empty() || readContentType(value).hasBoundary == r.hasBoundary);
}

void QorMIMENode::takeContentType(const std::string& value)
{
    QorTypeReading r = readContentType(value);
    kind = r.kind;
    digest = r.digest;
    partial = r.partial;
    if (kind != kNodeMultipart) return;
    boundary = std::move(r.boundary);
    // A fold in the value is a CR LF to Python's email, which then never
    // finds the boundary: no reading of the parts would be common to all.
    unusableBoundary = !r.hasBoundary || holdsAnyOf(boundary, "\t\r\n");
}


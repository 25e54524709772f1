// The message tree, its header operations and the parser. Owns nothing
// beyond the tree; the source file stays with the caller. Every line, header
// and section comes from mail and is distrusted: layer count, node count,
// header sizes and every read and write are checked. Where mail readers
// disagree on a message, or read it otherwise than the parts would be
// scanned, the message is malformed.
#include "QorMIMEParser.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "QorCodec.h"
#include "QorConfig.h"
#include "QorLineReader.h"
#include "QorLog.h"
#include "QorMIMEGrammar.h"
#include "QorMIMEParams.h"
#include "QorTempFile.h"

int maxLayerLimit = 20;
int maxMIMENodes = kMaxMIMENodes;
size_t maxHeaderField = kMaxHeaderField;
int maxEncodedNesting = kMaxEncodedNesting;

namespace {

constexpr const char* kSrc = "../daemon/c_c++/src/QorMIMEParser";
constexpr const char* kDecodedPrefix = "ZEPA-DECODED-BODY";
constexpr int kSectionBuffer = 4096;
// Room made for a header set at its first line: most blocks hold a few.
constexpr size_t kFirstHeaders = 8;

struct HeaderName {
    const char* name;
    size_t length;
    int id;
};

constexpr HeaderName kOnceHeaders[] = {
    {"Date", 4, kHeaderDate},
    {"From", 4, kHeaderFrom},
    {"Sender", 6, kHeaderSender},
    {"Reply-To", 8, kHeaderReplyTo},
    {"To", 2, kHeaderTo},
    {"Cc", 2, kHeaderCc},
    {"Bcc", 3, kHeaderBcc},
    {"Message-Id", 10, kHeaderMessageId},
    {"In-Reply-To", 11, kHeaderInReplyTo},
    {"References", 10, kHeaderReferences},
    {"Subject", 7, kHeaderSubject},
    {"MIME-Version", 12, kHeaderMIMEVersion},
    {"Content-Type", 12, kHeaderContentType},
    {"Content-Transfer-Encoding", 25, kHeaderContentTransferEncoding},
    {"Content-Id", 10, kHeaderContentId},
    {"Content-Description", 19, kHeaderContentDescription},
    {"Content-Disposition", 19, kHeaderContentDisposition},
};

constexpr HeaderName kOtherHeaders[] = {
    {"Comments", 8, kHeaderComments},
    {"Keywords", 8, kHeaderKeywords},
    {"Resent-Date", 11, kHeaderResentDate},
    {"Resent-From", 11, kHeaderResentFrom},
    {"Resent-Sender", 13, kHeaderResentSender},
    {"Resent-To", 9, kHeaderResentTo},
    {"Resent-Cc", 9, kHeaderResentCc},
    {"Resent-Bcc", 10, kHeaderResentBcc},
    {"Resent-Message-Id", 17, kHeaderResentMessageId},
    {"Return-Path", 11, kHeaderReturnPath},
    {"Received", 8, kHeaderReceived},
};

struct Prefix {
    const char* text;
    size_t length;  // characters compared
    int code;
};

// The leaf types by the start of the media type. Order matters: the TNEF
// types must win over "application".
constexpr Prefix kLeafTypes[] = {
    {"text", 4, kNodeText},
    {"application/ms-tnef", 19, kNodeTnef},
    {"application/vnd.ms-tnef", 23, kNodeTnef},
    {"application", 11, kNodeApplication},
    {"image", 5, kNodeImage},
    {"audio", 5, kNodeAudio},
    {"video", 5, kNodeVideo},
};

constexpr Prefix kEncodings[] = {
    {"7bit", 4, kEncoding7bit},
    {"8bit", 4, kEncoding8bit},
    {"binary", 6, kEncodingBinary},
    {"quoted-printable", 16, kEncodingQuotedPrintable},
    {"base64", 6, kEncodingBase64},
};

// The names under which mail readers decode uuencode, whole.
constexpr const char* kUUNames[] = {"x-uuencode", "uuencode", "x-uue", "uue"};

unsigned char lowerAscii(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

bool startsWithNoCase(std::string_view s, const char* prefix, size_t n)
{
    if (s.size() < n) return false;
    for (size_t i = 0; i < n; ++i) {
        if (lowerAscii(static_cast<unsigned char>(s[i])) !=
            lowerAscii(static_cast<unsigned char>(prefix[i])))
            return false;
    }
    return true;
}

int codeByPrefix(std::string_view value, const Prefix* table, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        if (startsWithNoCase(value, table[i].text, table[i].length)) return table[i].code;
    }
    return 0;
}

const HeaderName* headerName(int id)
{
    for (const auto& h : kOnceHeaders)
        if (h.id == id) return &h;
    for (const auto& h : kOtherHeaders)
        if (h.id == id) return &h;
    return nullptr;
}

bool hasText(const std::string& line)
{
    return line.find_first_not_of("\r\n") != std::string::npos;
}

// The physical line that begins at from (and ends the string) holds a CR
// other than the one of its closing CR LF: mail readers that take a lone CR
// for a line end would see other header lines than this parser. An LF only
// ever ends a line, so one memchr up to the line end tells.
bool holdsBareCR(const std::string& line, size_t from)
{
    size_t end = line.size();
    if (end >= from + 2 && line[end - 1] == '\n' && line[end - 2] == '\r') end -= 2;
    return end > from && std::memchr(line.data() + from, '\r', end - from) != nullptr;
}

// How the physical line at the end of line ended.
QorFieldShape::LineEnd lineEndOf(const std::string& line)
{
    const size_t n = line.size();
    if (n == 0 || line[n - 1] != '\n') return QorFieldShape::kNoEnd;
    return n >= 2 && line[n - 2] == '\r' ? QorFieldShape::kCRLF : QorFieldShape::kLF;
}

// A field is measured as the writer puts it back, its line end (LF, CRs or
// none) as CR LF: a field that fits must still fit once rewritten.
size_t writtenFieldSize(const std::string& line)
{
    size_t n = line.size();
    while (n > 0 && (line[n - 1] == '\r' || line[n - 1] == '\n')) --n;
    return n + 2;
}

// A header line set by code goes out as one line: written as they stand, a
// CR or LF in it would end the line there, or the whole header block, and
// turn the headers after it into body text.
void withoutLineBreaks(std::string& line)
{
    for (char& c : line)
        if (c == '\r' || c == '\n') c = ' ';
}

// s (n bytes) equals the NUL-terminated other of length otherLength, ASCII
// case ignored.
bool equalsNoCase(const char* s, size_t n, const char* other, size_t otherLength)
{
    if (n != otherLength) return false;
    for (size_t i = 0; i < n; ++i) {
        if (lowerAscii(static_cast<unsigned char>(s[i])) != lowerAscii(static_cast<unsigned char>(other[i])))
            return false;
    }
    return true;
}

// word is lower case.
bool containsNoCase(const std::string& s, const char* word)
{
    const size_t n = std::strlen(word);
    const unsigned char first = static_cast<unsigned char>(word[0]);
    for (size_t i = 0; i + n <= s.size(); ++i)
        if (lowerAscii(static_cast<unsigned char>(s[i])) == first && equalsNoCase(s.data() + i, n, word, n))
            return true;
    return false;
}

// Length of the name of a stored header line: before the first colon, with
// trailing blanks (and, for a line without colon, colons) cut.
size_t lineNameLength(const std::string& line, bool colons)
{
    size_t n = line.find(':');
    if (n == std::string::npos) n = line.size();
    while (n > 0) {
        char c = line[n - 1];
        if (c != ' ' && c != '\t' && !(colons && c == ':')) break;
        --n;
    }
    return n;
}

// Value of a stored header line: after the first colon, leading spaces cut;
// the TABs that stand for folds stay.
std::string lineValue(const std::string& line)
{
    size_t colon = line.find(':');
    if (colon == std::string::npos) return std::string();
    size_t start = line.find_first_not_of(' ', colon + 1);
    return start == std::string::npos ? std::string() : line.substr(start);
}

bool lineMatches(const std::string& line, const HeaderName& header)
{
    size_t n = lineNameLength(line, false);
    return n > 0 && equalsNoCase(line.data(), n, header.name, header.length);
}

int headerIdOf(const char* name, size_t n)
{
    if (n == 0) return kHeaderNone;
    const unsigned char first = lowerAscii(static_cast<unsigned char>(name[0]));
    auto is = [&](const HeaderName& h) {
        return h.length == n && lowerAscii(static_cast<unsigned char>(h.name[0])) == first &&
               equalsNoCase(name, n, h.name, h.length);
    };
    for (const auto& h : kOnceHeaders)
        if (is(h)) return h.id;
    for (const auto& h : kOtherHeaders)
        if (is(h)) return h.id;
    return kHeaderNone;
}

// Node kind of a media type (lower case, blanks cut). One that is not a
// type and a subtype around one "/" (none, "application", "a/b/c") is
// text/plain (RFC 2045 5.2), as for mail readers; only a "multipart" or
// "message" main type holds parts or a message.
int mediaKind(std::string_view type)
{
    const size_t slash = type.find('/');
    if (slash == std::string_view::npos || type.find('/', slash + 1) != std::string_view::npos) return kNodeText;
    const std::string_view main = type.substr(0, slash);
    if (main == "multipart") return kNodeMultipart;
    if (main == "message") return kNodeMessage;
    return codeByPrefix(type, kLeafTypes, sizeof kLeafTypes / sizeof kLeafTypes[0]);
}

// Transfer-encoding code of a Content-Transfer-Encoding value (blanks cut).
int encodingCode(std::string_view value)
{
    for (const char* name : kUUNames)
        if (equalsNoCase(value.data(), value.size(), name, std::strlen(name))) return kEncodingUUEncode;
    return codeByPrefix(value, kEncodings, sizeof kEncodings / sizeof kEncodings[0]);
}

// The transfer encoding Python's email decodes a value as: only one of the
// codec names, whole, blanks included; 0 for any other value.
int decodedAs(std::string_view value)
{
    if (equalsNoCase(value.data(), value.size(), "base64", 6)) return kEncodingBase64;
    if (equalsNoCase(value.data(), value.size(), "quoted-printable", 16)) return kEncodingQuotedPrintable;
    for (const char* name : kUUNames)
        if (equalsNoCase(value.data(), value.size(), name, std::strlen(name))) return kEncodingUUEncode;
    return 0;
}

// The text of parameter name in a header value, as get_param gives it;
// false when there is none. All parameters are read only where RFC 2231
// ones may be.
bool parameterText(const std::string& value, const char* name, std::string& text)
{
    if (value.find('*') == std::string::npos) return QorMIMEParams::firstPlain(value, name, text);
    const QorMIMEParams params(value, name);
    const QorMIMEParam* p = params.find(name);
    if (p) text = QorMIMEParams::text(*p);
    return p != nullptr;
}

// A count parameter (a fragment's number or total) that is 1.
bool isOne(const std::string& text)
{
    const std::string n = pythonStrip(text);
    const size_t digits = n.find_first_not_of('0');
    return digits != std::string::npos && n.compare(digits, std::string::npos, "1") == 0;
}

// What one reading of a Content-Type value gives the parse.
struct TypeReading {
    int kind = kNodeText;
    bool digest = false;
    // message/partial scanned as it stands: a fragment other than the
    // first, whose lines are no header block to parse. A first fragment
    // starts with the message's header block, and one that is the whole
    // message (total=1) holds all of it: both are messages.
    bool partial = false;
    bool hasBoundary = false;
    std::string boundary;
};

TypeReading readType(const std::string& value)
{
    TypeReading r;
    const std::string type = QorMIMEParams::mediaType(value);
    r.kind = mediaKind(type);
    if (r.kind == kNodeMessage && type == "message/partial") {
        std::string text;
        r.partial = !(parameterText(value, "total", text) && isOne(text)) &&
                    !(parameterText(value, "number", text) && isOne(text));
    } else if (r.kind == kNodeMultipart) {
        r.digest = type == "multipart/digest";
        r.hasBoundary = parameterText(value, "boundary", r.boundary);
        if (r.hasBoundary) r.boundary = pythonRightStrip(r.boundary);
    }
    return r;
}

}  // namespace

// Built in one pass: inserting in place would cost the square of the line's
// length on a hostile header made of TABs.
std::string foldedCopy(const std::string& line, size_t from)
{
    size_t tabs = 0;
    for (size_t i = from; i < line.size(); ++i)
        if (line[i] == '\t') ++tabs;
    std::string out;
    out.reserve(line.size() + 2 * tabs);
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\t' && i >= from) out += "\r\n";
        out += line[i];
    }
    return out;
}

namespace {

// "[" + the layer count in upper-case hexadecimal, at least two digits, + "]".
std::string layerMarker(int layer)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string digits;
    for (unsigned v = static_cast<unsigned>(layer); v != 0 || digits.size() < 2; v >>= 4)
        digits.insert(digits.begin(), kHex[v & 0xF]);
    return "[" + digits + "]";
}

int clampToInt(long long n)
{
    return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

std::string configValue(const char* section, const char* key)
{
    return QorConfig::getInstance()->getString(section, key);
}

bool debugAbove(int level)
{
    return QorLog::getLevel() > level;
}

constexpr char kMalformedTag[] = "[MALFORMED MESSAGE] ";

void malformedLine(const char* why)
{
    if (debugAbove(2)) QorLog::getLog(kLogDebug) << QOR_SITE(kSrc) << why << std::endl;
}

// The bound of a field whose first physical line is line: names and
// parameters longer than kMaxParameterField are no client's, and read whole
// they would cost many times their size. A field's name runs up to its colon,
// no blank before it.
size_t fieldLimit(const std::string& line, size_t limit)
{
    static const char kType[] = "content-type";
    static const char kDisposition[] = "content-disposition";
    const size_t type = sizeof kType - 1, disposition = sizeof kDisposition - 1;
    const bool parameters =
        (line.size() > type && line[type] == ':' && equalsNoCase(line.data(), type, kType, type)) ||
        (line.size() > disposition && line[disposition] == ':' &&
         equalsNoCase(line.data(), disposition, kDisposition, disposition));
    return parameters && kMaxParameterField < limit ? kMaxParameterField : limit;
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

// A file name as readers show it: RFC 2047 words decoded, blanks around cut.
std::string shownName(const std::string& name)
{
    std::string decoded;
    if (decodeEncodedWords(name, decoded) > 0) return pythonStrip(decoded);
    return pythonStrip(name);
}

// The names a header value gives for a parameter: the plain one (RFC 2047
// words decoded) and the RFC 2231 one, each when present.
struct GivenNames {
    bool named = false;  // the value holds "name" at all
    std::optional<std::string> plain;
    std::optional<std::string> extended;
    // The one Python's email takes: the plain one first.
    const std::optional<std::string>& chosen() const { return plain ? plain : extended; }
};

GivenNames namesIn(const std::string& headerValue, const char* parameter)
{
    GivenNames names;
    // Most values name no file: no cutting for them.
    if (headerValue.size() < 5 || !containsNoCase(headerValue, "name")) return names;
    names.named = true;
    std::string value;
    if (headerValue.find('*') == std::string::npos) {
        if (QorMIMEParams::firstPlain(headerValue, parameter, value)) names.plain = shownName(value);
        return names;
    }
    QorMIMEParams params(headerValue, parameter);
    if (const QorMIMEParam* p = params.findPlain(parameter)) names.plain = shownName(QorMIMEParams::text(*p));
    if (const QorMIMEParam* p = params.findRFC2231(parameter)) names.extended = pythonStrip(QorMIMEParams::text(*p));
    return names;
}

// The name a reader of the header grammar gives for a parameter; none when
// the value names none (parameter names come from the value as it stands).
std::optional<std::string> nameByGrammar(std::string_view value, int header, const char* parameter)
{
    while (!value.empty() && (value[0] == ' ' || value[0] == '\t')) value.remove_prefix(1);
    // As received: the name read so is among the names given already.
    if (readsAsReceived(value, header)) return std::nullopt;
    return namesIn(grammarReading(value, header), parameter).chosen();
}

// Control characters (C0, DEL, and C1 as UTF-8 writes them) become "_":
// callers use the name as C text, in log lines and in file names. One pass,
// written over the name in place: a C1 character gives one byte for two.
void sanitizeName(std::string& name)
{
    size_t to = 0;
    for (size_t i = 0; i < name.size(); ++i, ++to) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        unsigned char next = i + 1 < name.size() ? static_cast<unsigned char>(name[i + 1]) : 0;
        if (c < 0x20 || c == 0x7F) {
            name[to] = '_';
        } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
            name[to] = '_';
            ++i;
        } else {
            name[to] = name[i];
        }
    }
    name.resize(to);
}

}  // namespace

// ---------------------------------------------------------------------------
// QorMIME

QorMIME::iterator& QorMIME::iterator::operator++()
{
    if (!node) return *this;
    if (!node->children.empty()) {
        node = node->children.front().get();
        return *this;
    }
    QorMIMENode* n = node;
    while (n && !n->nextSibling) n = n->parent;
    node = n ? n->nextSibling : nullptr;
    return *this;
}

QorMIME::iterator QorMIME::iterator::operator++(int)
{
    iterator old = *this;
    ++*this;
    return old;
}

QorMIME::QorMIME(QorFile* src, int startLayer) : layer(startLayer), source(src)
{
    valid = 1;
    try {
        if (source) {
            ownReader = std::make_unique<QorLineReader>(source);
            reader = ownReader.get();
        }
        build();
    } catch (...) {
        // An exhausted resource while building: no partial tree survives.
        root.reset();
        valid = 0;
    }
    // The caller may close the source: later reads must not reach it.
    reader = nullptr;
    ownReader.reset();
    source = nullptr;
}

QorMIME::QorMIME(QorLineReader* shared, int startLayer, int nodesBefore, long long headerBytesBefore, int encoded)
    : layer(startLayer), reader(shared), nodeCount(nodesBefore), headerBytes(headerBytesBefore), encodedLevels(encoded)
{
    valid = 1;
    try {
        build();
    } catch (...) {
        root.reset();
        valid = 0;
    }
    reader = nullptr;
}

void QorMIME::build()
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

std::string QorMIME::getBoundary() const
{
    return root ? root->boundary : std::string();
}

int QorMIME::getHeader(int id, std::string& value, int start) const
{
    if (!root) {
        value.clear();
        return -1;
    }
    return root->getHeader(id, value, start);
}

bool QorMIME::contains(const QorMIMENode* node) const
{
    if (!node) return false;
    for (iterator it = begin(); it != end(); ++it)
        if (it == node) return true;
    return false;
}

QorMIME::iterator QorMIME::removeNode(QorMIMENode* node)
{
    if (!contains(node)) return end();
    edited = true;
    for (QorMIMENode* n = stampPart; n; n = n->parent) {
        if (n == node) {
            stampPart = nullptr;  // goes with the removed subtree
            break;
        }
    }
    QorMIMENode* next = nullptr;
    for (QorMIMENode* n = node; n; n = n->parent) {
        if (n->nextSibling) {
            next = n->nextSibling;
            break;
        }
    }
    QorMIMENode* p = node->parent;
    if (!p) {
        root.reset();
        return iterator(next);
    }
    auto& list = p->children;
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i].get() != node) continue;
        if (i > 0) list[i - 1]->nextSibling = node->nextSibling;
        std::unique_ptr<QorMIMENode> doomed = std::move(list[i]);
        list.erase(list.begin() + static_cast<long>(i));
        doomed.reset();
        break;
    }
    return iterator(next);
}

QorMIME::iterator QorMIME::insertNode(QorMIMENode* before, QorMIMENode* node)
{
    if (!node || node == before || !contains(before) || contains(node)) return end();
    iterator next(before);
    ++next;
    QorMIMENode* p = before->parent;
    try {
        // Room first, so nothing changes when memory runs out.
        if (p)
            p->children.reserve(p->children.size() + 1);
        else
            node->children.reserve(node->children.size() + 1);
    } catch (...) {
        return end();
    }
    edited = true;
    node->parent = p;
    node->owner = this;
    if (p) {
        auto& list = p->children;
        size_t i = 0;
        while (i < list.size() && list[i].get() != before) ++i;
        node->nextSibling = before;
        if (i > 0) list[i - 1]->nextSibling = node;
        list.insert(list.begin() + static_cast<long>(i), std::unique_ptr<QorMIMENode>(node));
    } else {
        node->nextSibling = nullptr;
        if (!node->children.empty()) node->children.back()->nextSibling = before;
        before->nextSibling = nullptr;
        node->children.push_back(std::move(root));
        before->parent = node;
        root.reset(node);
    }
    return next;
}

long long QorMIME::takeLine(std::string* out, size_t keep, bool skipFirst, bool* cut)
{
    long long total = 0;
    QorLinePiece piece;
    while (reader && reader->peek(piece)) {
        if (total > 0 && piece.first) break;
        if (out) {
            const char* p = piece.data;
            size_t n = piece.size;
            if (skipFirst && total == 0 && n > 0) {
                ++p;
                --n;
            }
            size_t room = keep > out->size() ? keep - out->size() : 0;
            if (n > room) {
                if (cut) *cut = true;
                n = room;
            }
            out->append(p, n);
        }
        total += static_cast<long long>(piece.size);
        reader->take();
        if (piece.last) break;
    }
    return total;
}

long long QorMIME::readField(std::string& line, size_t limit, bool* bareCR, QorFieldShape* shape)
{
    line.clear();
    size_t keep = limit < std::string::npos ? limit + 1 : limit;
    const long long first = takeLine(&line, keep, false, nullptr);
    if (first == 0) return 0;
    if (shape) {
        shape->folds.clear();
        shape->rawSize = static_cast<size_t>(first);
        limit = fieldLimit(line, limit);
        keep = limit < std::string::npos ? limit + 1 : limit;
    }
    if (writtenFieldSize(line) > limit) return -1;
    if (bareCR && holdsBareCR(line, 0)) *bareCR = true;
    // Tested once: joining never takes the text away.
    if (!hasText(line)) {
        if (shape) shape->end = lineEndOf(line);
        return static_cast<long long>(line.size());
    }
    QorLinePiece next;
    while (reader->peek(next) && next.first && (next.data[0] == ' ' || next.data[0] == '\t')) {
        const QorFieldShape::LineEnd before = lineEndOf(line);
        trimRight(line, "\r\n");
        if (shape) shape->folds.push_back({line.size(), before, next.data[0]});
        line += '\t';
        const size_t from = line.size();
        const long long n = takeLine(&line, keep, true, nullptr);
        if (shape) shape->rawSize += static_cast<size_t>(n);
        if (writtenFieldSize(line) > limit) return -1;
        if (bareCR && holdsBareCR(line, from)) *bareCR = true;
    }
    if (shape) shape->end = lineEndOf(line);
    return static_cast<long long>(line.size());
}

int QorMIME::readLine(std::string& line, int headersDone, int /*sourceMode*/)
{
    line.clear();
    if (!reader) return 0;
    if (headersDone) {
        (void)takeLine(&line, std::string::npos, false, nullptr);
        return clampToInt(static_cast<long long>(line.size()));
    }
    return clampToInt(readField(line, std::string::npos));
}

// ---------------------------------------------------------------------------
// QorMIMENode: model and header operations

QorMIMENode::QorMIMENode()
{
    valid = 1;
}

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

QorMIMENode::~QorMIMENode()
{
    for (auto& child : children) child.reset();
    children.clear();
    preamble.reset();
    body.reset();
    nested.reset();
    epilogue.reset();
}

int QorMIMENode::setEncoding(const std::string& name)
{
    std::string value = name;
    trimLeft(value, "\t ");
    trimRight(value, " \t\r\n");
    encoding = encodingCode(value);
    return encoding == kEncodingNone ? 1 : 0;
}

void QorMIMENode::setBodyFile(QorFile* file)
{
    // The caller has deleted or still holds the file it replaces.
    (void)body.release();
    body.reset(file);
    bodyChanged = true;
    if (owner) owner->markEdited();
}

void QorMIMENode::headersEditedNow()
{
    headersEdited = true;
    headerLayout.clear();  // laid out anew from now on
    fileNameKnown = false;
    if (owner) owner->markEdited();
}

void QorMIMENode::clearStandardHeaders()
{
    standardHeaders.clear();
    headersEditedNow();
}

void QorMIMENode::foldHeaderLine(std::string& line)
{
    line = foldedCopy(line, 0);
}

int QorMIMENode::getHeaderId(const std::string& name)
{
    return headerIdOf(name.data(), name.size());
}

bool QorMIMENode::isOnceHeader(int id)
{
    return (id >= kHeaderDate && id <= kHeaderSubject) ||
           (id >= kHeaderMIMEVersion && id <= kHeaderContentDisposition);
}

int QorMIMENode::getHeader(int id, std::string& value, int start) const
{
    value.clear();
    const HeaderName* name = headerName(id);
    if (!name || start < 0) return -1;
    for (size_t i = static_cast<size_t>(start); i < standardHeaders.size(); ++i) {
        if (lineMatches(standardHeaders[i], *name)) {
            value = lineValue(standardHeaders[i]);
            return static_cast<int>(i);
        }
    }
    return -1;
}

int QorMIMENode::removeHeader(int id, int start)
{
    const HeaderName* name = headerName(id);
    if (!name || start < 0) return -1;
    for (size_t i = static_cast<size_t>(start); i < standardHeaders.size(); ++i) {
        if (lineMatches(standardHeaders[i], *name)) {
            standardHeaders.erase(standardHeaders.begin() + static_cast<long>(i));
            headersEditedNow();
            return static_cast<int>(i) + 1;
        }
    }
    return -1;
}

int QorMIMENode::setHeader(int id, const std::string& value)
{
    const HeaderName* name = headerName(id);
    if (!name) return -1;
    std::string line = std::string(name->name) + ": " + value;
    withoutLineBreaks(line);
    headersEditedNow();
    if (!isOnceHeader(id)) {
        standardHeaders.push_back(line);
        return 0;
    }
    if (debugAbove(2)) QorLog::getLog(kLogDebug) << QOR_SITE(kSrc) << logSafe(line) << std::endl;
    for (auto& old : standardHeaders) {
        if (!lineMatches(old, *name)) continue;
        if (debugAbove(2)) {
            QorLog::getLog(kLogDebug) << QOR_SITE(kSrc) << "Replace Header" << std::endl;
            QorLog::getLog(kLogDebug) << QOR_SITE(kSrc) << logSafe(old) << std::endl;
            QorLog::getLog(kLogDebug) << QOR_SITE(kSrc) << logSafe(line) << std::endl;
        }
        old = line;
        return 0;
    }
    if (debugAbove(2)) QorLog::getLog(kLogDebug) << QOR_SITE(kSrc) << "Add Header" << std::endl;
    standardHeaders.push_back(line);
    return 0;
}

// Every name the part gives must agree once decoded: readers differ in the
// one they show (Python's email the plain filename first, others the RFC
// 2231 one, or Content-Type's name, and readers of the header grammar their
// own reading), so differing names would let the filters see another name
// than the reader.
int QorMIMENode::getFileName(std::string& name, std::string* grammarName)
{
    if (grammarName) grammarName->clear();
    if (fileNameKnown) {
        name = fileName;
        return 0;
    }
    std::string dispositionValue, typeValue;
    (void)getHeader(kHeaderContentDisposition, dispositionValue, 0);
    const GivenNames disposition = namesIn(dispositionValue, "filename");
    (void)getHeader(kHeaderContentType, typeValue, 0);
    const GivenNames type = namesIn(typeValue, "name");
    const std::optional<std::string> grammarDisposition =
        disposition.named ? nameByGrammar(dispositionValue, kHeaderContentDisposition, "filename") : std::nullopt;
    const std::optional<std::string> grammarType =
        type.named ? nameByGrammar(typeValue, kHeaderContentType, "name") : std::nullopt;

    const std::optional<std::string>* given[] = {&disposition.plain, &disposition.extended, &type.plain,
                                                 &type.extended,     &grammarDisposition,   &grammarType};
    const std::string* first = nullptr;
    const std::string* other = nullptr;
    for (const auto* g : given) {
        if (!*g || (*g)->empty()) continue;
        if (!first)
            first = &**g;
        else if (**g != *first && !other)
            other = &**g;
    }
    const auto& chosen = disposition.chosen() && !disposition.chosen()->empty() ? disposition.chosen()
                                                                                 : type.chosen();
    name = chosen ? *chosen : std::string();
    const auto& byGrammar = grammarDisposition && !grammarDisposition->empty() ? grammarDisposition : grammarType;
    if (grammarName && byGrammar && *byGrammar != name) {
        *grammarName = *byGrammar;
        sanitizeName(*grammarName);
    }
    if (other && configValue("message", "malformed_file_name_check").compare(0, 1, "1") == 0) {
        if (owner) owner->setMalformed("Inconsistent file names.");
        name.clear();
        if (debugAbove(2))
            QorLog::getLog(kLogDebug) << QOR_SITE(kSrc) << "[MALFORMED MESSAGE] Inconsistent file name:"
                                      << logSafe(*first) << "!=" << logSafe(*other) << std::endl;
    }
    sanitizeName(name);
    if (!other) {
        fileName = name;
        fileNameKnown = true;
    }
    return 0;
}

void QorMIMENode::copyStandardHeaders(QorMIMENode* other) const
{
    if (!other || other == this) return;
    other->standardHeaders.insert(other->standardHeaders.end(), standardHeaders.begin(), standardHeaders.end());
    other->headersEditedNow();
}

void QorMIMENode::copyProprietaryHeaders(QorMIMENode* other) const
{
    if (!other || other == this) return;
    other->proprietaryHeaders.insert(other->proprietaryHeaders.end(), proprietaryHeaders.begin(),
                                     proprietaryHeaders.end());
    other->headersEditedNow();
}

void QorMIMENode::copyHeaders(QorMIMENode* other) const
{
    copyStandardHeaders(other);
    copyProprietaryHeaders(other);
}

// ---------------------------------------------------------------------------
// Parser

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
    int limit = maxLayerLimit < kMaxLayerLimit ? maxLayerLimit : kMaxLayerLimit;
    if (o->layer > limit) {
        valid = 0;
        o->failure = kParseTooDeep;
        if (QorLog::getLevel() > 1)
            QorLog::getLog(kLogGeneral) << "The MIME layer of this message exceeds the limitation."
                                        << std::endl;
        return;
    }
    if (o->nodeCount >= maxMIMENodes) {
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
    std::unique_ptr<QorMIME> message(new QorMIME(r, o->layer, o->nodeCount, o->headerBytes, o->encodedLevels));
    if (adoptNested(std::move(message))) noteEndingLine();
}

// RFC 2046 allows no such encoding here, but mail readers decode it: read as
// it stands, the encoded lines would be taken for the header block of the
// message, and nothing in it would reach a decoded part.
void QorMIMENode::parseEncodedEmbedded()
{
    QorMIME* o = owner;
    if (o->encodedLevels >= maxEncodedNesting) {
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
    auto decoded = makeWorkFile(kDecodedPrefix, "", kSectionBuffer);
    auto decoder = decoded->isValid() ? makeDecoder(encoding, decoded.get()) : nullptr;
    if (!decoder || body->reopen(O_RDONLY, kSectionBuffer) < 0 ||
        decoder->updateFromFile(body.get()) < 0 || decoded->failed() ||
        decoded->reopen(O_RDONLY, kSectionBuffer) < 0) {
        if (QorLog::getLevel() > 0)
            QorLog::getLog(kLogGeneral) << "Decode embedded message error, return code=-1" << std::endl;
        valid = 0;
        return;
    }
    (void)body->park();
    // Nothing decoded: the body stays, to be scanned as it stands.
    if (decoded->size() == 0) return;
    QorLineReader reader(decoded.get());
    std::unique_ptr<QorMIME> message(new QorMIME(&reader, o->layer, o->nodeCount, o->headerBytes, o->encodedLevels + 1));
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
        long long n = o->readField(line, maxHeaderField, &bareCR, &shape);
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
            QorLog::getLog(kLogDebug) << QOR_SITE(kSrc) << o->tracePrefix << "<H>" << logSafe(line) << std::endl;
        total += n;
        fromLast = fields > 0 && line.compare(0, 5, "From ") == 0;
        // One physical line: no continuation came after it.
        fromLast = fromLast && shape.folds.empty();
        ++fields;
        const size_t proprietaryBefore = proprietaryHeaders.size();
        if (storeHeaderLine(std::move(line)) == -1) return clampToInt(total);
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

int QorMIMENode::addHeaderLine(std::string line)
{
    withoutLineBreaks(line);
    headersEditedNow();
    return storeHeaderLine(std::move(line));
}

int QorMIMENode::storeHeaderLine(std::string line)
{
    // TAB too: "Content-Transfer-Encoding<TAB>:" must not pass for an unknown header.
    int id = headerIdOf(line.data(), lineNameLength(line, true));
    if (id == kHeaderNone) {
        if (proprietaryHeaders.empty()) proprietaryHeaders.reserve(kFirstHeaders);
        proprietaryHeaders.push_back(std::move(line));
        if (debugAbove(3))
            QorLog::getLog(kLogDebug) << QOR_SITE(kSrc) << "Push to Proprietary Header set." << std::endl;
        return 0;
    }
    std::string value;
    if (isOnceHeader(id) && getHeader(id, value, 0) >= 0) {
        if (debugAbove(2))
            QorLog::getLog(kLogDebug) << QOR_SITE(kSrc) << "[MALFORMED MESSAGE] Multiple Once Header:"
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
        QorLog::getLog(kLogDebug) << QOR_SITE(kSrc) << "Push to Standard Header set." << std::endl;

    if (id == kHeaderContentType) {
        takeContentType(value);
    } else if (id == kHeaderContentTransferEncoding) {
        std::string name = value;
        trimRight(name, " \t\r\n");
        encoding = encodingCode(name);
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
    if (id != kHeaderContentType) return decodedAs(value) == decodedAs(grammar);
    // The reading as received is this node's (takeContentType).
    const TypeReading r = readType(grammar);
    if (r.kind != kind || r.digest != digest || r.partial != partial) return false;
    if (kind != kNodeMultipart) return true;
    // An empty boundary was given empty, or not at all.
    return r.boundary == boundary && (!boundary.empty() || readType(value).hasBoundary == r.hasBoundary);
}

void QorMIMENode::parseContentType(const std::vector<std::string>& tokens)
{
    if (tokens.empty()) return;
    std::string value;
    for (size_t i = 0; i < tokens.size(); ++i) value += (i ? ";" : "") + tokens[i];
    takeContentType(value);
}

void QorMIMENode::takeContentType(const std::string& value)
{
    TypeReading r = readType(value);
    kind = r.kind;
    digest = r.digest;
    partial = r.partial;
    if (kind != kNodeMultipart) return;
    boundary = std::move(r.boundary);
    // A fold in the value is a CR LF to Python's email, which then never
    // finds the boundary: no reading of the parts would be common to all.
    unusableBoundary = !r.hasBoundary || boundary.find_first_of("\t\r\n") != std::string::npos;
}


// ---------------------------------------------------------------------------
// Section reading

void QorMIMENode::setLastLine(const std::string& line)
{
    lastLine = line;
    if (parent) parent->lastLine = line;
}

void QorMIMENode::noteEndingLine()
{
    QorLineReader* r = owner ? owner->reader : nullptr;
    QorLinePiece piece;
    if (r && !r->peek(piece) && r->stopDepth() >= 0)
        lastLine.assign(piece.data, QorLineReader::contentSize(piece));
    else
        lastLine.clear();
    if (parent) parent->lastLine = lastLine;
}

std::string QorMIMENode::bodySuffix()
{
    std::string name;
    (void)getFileName(name);
    size_t dot = name.rfind('.');
    if (dot == std::string::npos) return std::string();
    std::string extension = name.substr(dot);
    // A suffix that could leave the directory or that is overlong is dropped,
    // not allowed to fail the parse of an otherwise good message.
    if (extension.find('/') != std::string::npos || extension.size() > kMaxTempSuffix) return std::string();
    return sanitizeTempSuffix(extension);
}

int QorMIMENode::readSection(Section which)
{
    static const struct {
        const char* prefix;
        const char* marker;
        const char* name;
    } kSections[] = {
        {"ZEPA-PREAMBLE", "<P>", "preamble"},
        {"ZEPA-BODY", "<B>", "body"},
        {"ZEPA-EPILOGUE", "<E>", "epilogue"},
    };
    const auto& info = kSections[which];
    QorMIME* o = owner;
    QorLineReader* r = o->reader;
    if (!r) {
        setLastLine(std::string());
        return 0;
    }
    std::string suffix;
    if (which == kBody && kind != kNodeMultipart && kind != kNodeMessage) suffix = bodySuffix();

    std::unique_ptr<QorFile>& field = which == kPreamble ? preamble : (which == kBody ? body : epilogue);
    QorTempFile* tf = nullptr;
    long long total = 0;
    size_t stageSize = 0;
    char* stage = nullptr;
    size_t staged = 0;
    bool ok = true;
    auto flush = [&]() {
        if (ok && staged > 0)
            ok = tf->write(reinterpret_cast<const unsigned char*>(stage), static_cast<int>(staged)) ==
                 static_cast<int>(staged);
        staged = 0;
    };
    QorLinePiece piece;
    while (ok && r->peek(piece)) {
        if (!tf) {
            auto file = makeWorkFile(info.prefix, suffix.c_str(), kSectionBuffer);
            tf = file.get();
            field = std::move(file);
            if (!tf->isValid()) {
                if (QorLog::getLevel() > 0)
                    QorLog::getLog(kLogGeneral) << "Create temp file for " << info.name
                                                << " section error, return code=-1" << std::endl;
                return -1;
            }
            stage = r->stage(stageSize);
        }
        if (debugAbove(3) && piece.first)
            QorLog::getLog(kLogDebug) << QOR_SITE(kSrc) << o->tracePrefix << info.marker
                                      << logSafe(std::string(piece.data, QorLineReader::contentSize(piece)))
                                      << std::endl;
        // Bytes as they came, through one staging block: one file write per
        // block, not per line.
        if (piece.size > stageSize - staged) {
            flush();
            if (piece.size >= stageSize) {
                ok = ok && tf->write(reinterpret_cast<const unsigned char*>(piece.data),
                                     static_cast<int>(piece.size)) == static_cast<int>(piece.size);
                total += static_cast<long long>(piece.size);
                r->take();
                continue;
            }
        }
        std::memcpy(stage + staged, piece.data, piece.size);
        staged += piece.size;
        total += static_cast<long long>(piece.size);
        r->take();
    }
    if (tf) flush();
    // A lost byte must fail the parse, never leave a shortened section.
    if (tf && (!ok || tf->park() < 0 || tf->failed())) {
        if (QorLog::getLevel() > 0)
            QorLog::getLog(kLogGeneral) << (tf->onDisk() ? "Write" : "Create") << " temp file for "
                                        << info.name << " section error, return code=-1" << std::endl;
        return -1;
    }
    const bool atDelimiter = r->stopDepth() >= 0;
    if (which == kBody) bodyBreak = atDelimiter && tf;
    if (which == kEpilogue) epilogueBreak = atDelimiter && tf;
    noteEndingLine();
    return clampToInt(total);
}

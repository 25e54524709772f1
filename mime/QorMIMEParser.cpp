// The message tree, its header operations, the parser and the line reader.
// Owns nothing beyond the tree; the source file stays with the caller.
// Every line, header and section comes from mail and is distrusted: layer
// count, node count and every read and write are checked.
#include "QorMIMEParser.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "QorCodec.h"
#include "QorConfig.h"
#include "QorLineReader.h"
#include "QorLog.h"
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

// Order matters: "application/ms-tnef" must win over "application".
constexpr Prefix kMediaTypes[] = {
    {"multipart", 9, kNodeMultipart},
    {"text", 4, kNodeText},
    {"application/ms-tnef", 19, kNodeTnef},
    {"application", 11, kNodeApplication},
    {"image", 5, kNodeImage},
    {"audio", 5, kNodeAudio},
    {"video", 5, kNodeVideo},
    {"message", 7, kNodeMessage},
};

constexpr Prefix kEncodings[] = {
    {"7bit", 4, kEncoding7bit},
    {"8bit", 4, kEncoding8bit},
    {"binary", 6, kEncodingBinary},
    {"quoted-printable", 16, kEncodingQuotedPrintable},
    {"base64", 6, kEncodingBase64},
    {"x-uuencode", 8, kEncodingUUEncode},
};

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

bool containsNoCase(const std::string& s, const char* word)
{
    const size_t n = std::strlen(word);
    for (size_t i = 0; i + n <= s.size(); ++i)
        if (equalsNoCase(s.data() + i, n, word, n)) return true;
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

std::string_view trimmed(std::string_view v, const char* left, const char* right)
{
    while (!v.empty() && inCharSet(v.front(), left)) v.remove_prefix(1);
    while (!v.empty() && inCharSet(v.back(), right)) v.remove_suffix(1);
    return v;
}

// Node kind of a Content-Type's media type.
int mediaKind(std::string_view mediaType)
{
    return codeByPrefix(mediaType, kMediaTypes, sizeof kMediaTypes / sizeof kMediaTypes[0]);
}

// A Content-Type parameter that cuts into exactly two pieces at "=" (outside
// quotes) and whose name begins with "boundary" sets boundary.
void takeBoundary(std::string_view parameter, std::string& boundary)
{
    std::string_view pieces[2];
    size_t count = 0;
    forEachQuotedToken(parameter, "=", [&](std::string_view piece) {
        if (count < 2) pieces[count] = piece;
        return ++count <= 2;
    });
    if (count != 2 || !startsWithNoCase(trimmed(pieces[0], " \t", " \t"), "boundary", 8)) return;
    boundary = std::string(trimmed(pieces[1], " \t\"", " \t\""));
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

// A delimiter line kept as a node's last line needs no more than this to be
// told from the closing delimiter; the rest of a longer line is dropped.
size_t maxKeptLine()
{
    return maxHeaderField + 8;
}

// The last line (CRs and LF already cut) is the closing delimiter, maybe
// followed by transport padding. A line cut to maxKeptLine never is.
bool isClosingLine(const std::string& line, const std::string& closing)
{
    if (line.size() >= maxKeptLine() || line.compare(0, closing.size(), closing) != 0) return false;
    return line.find_first_not_of(" \t", closing.size()) == std::string::npos;
}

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

// The value of the "filename" / "name" parameter of a header value. Parameter
// names are case-insensitive; an exact name wins over one that merely holds
// the keyword (x-name must not hide name), and the media type is never taken
// for a parameter.
std::string parameterValue(const std::string& headerValue, const char* keyword)
{
    // Most values hold no such parameter: no cutting for them.
    if (!containsNoCase(headerValue, keyword)) return std::string();
    std::vector<std::string> pieces;
    splitQuotedTokens(headerValue, pieces, ";", 1, 0);
    const std::string* chosen = nullptr;
    for (const auto& piece : pieces) {
        size_t eq = piece.find('=');
        if (eq == std::string::npos) continue;
        std::string name = piece.substr(0, eq);
        trimLeft(name, " \t");
        trimRight(name, " \t");
        toLower(name);
        if (name == keyword) {
            chosen = &piece;
            break;
        }
        if (!chosen && name.find(keyword) != std::string::npos) chosen = &piece;
    }
    if (!chosen) return std::string();
    std::vector<std::string> parts;
    splitQuotedTokens(*chosen, parts, "= \t", 1, 1);
    return parts.empty() ? std::string() : parts.back();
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

QorMIME::QorMIME(QorLineReader* shared, int startLayer, int nodesBefore, int encoded)
    : layer(startLayer), reader(shared), nodeCount(nodesBefore), encodedLevels(encoded)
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

long long QorMIME::readField(std::string& line, size_t limit, bool* bareCR)
{
    line.clear();
    const size_t keep = limit < std::string::npos ? limit + 1 : limit;
    if (takeLine(&line, keep, false, nullptr) == 0) return 0;
    if (writtenFieldSize(line) > limit) return -1;
    if (bareCR && holdsBareCR(line, 0)) *bareCR = true;
    // Tested once: joining never takes the text away.
    if (!hasText(line)) return static_cast<long long>(line.size());
    QorLinePiece next;
    while (reader->peek(next) && next.first && (next.data[0] == ' ' || next.data[0] == '\t')) {
        trimRight(line, "\r\n");
        line += '\t';
        const size_t from = line.size();
        (void)takeLine(&line, keep, true, nullptr);
        if (writtenFieldSize(line) > limit) return -1;
        if (bareCR && holdsBareCR(line, from)) *bareCR = true;
    }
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
    if (owner) parse();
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
    encoding = codeByPrefix(name, kEncodings, sizeof kEncodings / sizeof kEncodings[0]);
    return encoding == kEncodingNone ? 1 : 0;
}

void QorMIMENode::setBodyFile(QorFile* file)
{
    // The caller has deleted or still holds the file it replaces.
    (void)body.release();
    body.reset(file);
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

int QorMIMENode::getFileName(std::string& name)
{
    std::string value;
    (void)getHeader(kHeaderContentDisposition, value, 0);
    std::string dispositionName = parameterValue(value, "filename");
    (void)getHeader(kHeaderContentType, value, 0);
    std::string typeName = parameterValue(value, "name");

    if (dispositionName.empty()) {
        name = typeName;
    } else if (typeName.empty() || dispositionName == typeName ||
               configValue("message", "malformed_file_name_check").compare(0, 1, "1") != 0) {
        name = dispositionName;
    } else {
        if (owner) owner->malformed = 1;
        name.clear();
        if (debugAbove(2))
            QorLog::getLog(kLogDebug) << QOR_SITE(kSrc) << "[MALFORMED MESSAGE] Inconsistent file name:"
                                      << logSafe(dispositionName) << "!=" << logSafe(typeName)
                                      << std::endl;
    }
    // Callers use the name as C text and as a file name: "x\0.exe" must not
    // reach them as "x".
    for (char& c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '_';
    return 0;
}

void QorMIMENode::copyStandardHeaders(QorMIMENode* other) const
{
    if (other && other != this)
        other->standardHeaders.insert(other->standardHeaders.end(), standardHeaders.begin(),
                                      standardHeaders.end());
}

void QorMIMENode::copyProprietaryHeaders(QorMIMENode* other) const
{
    if (other && other != this)
        other->proprietaryHeaders.insert(other->proprietaryHeaders.end(),
                                         proprietaryHeaders.begin(), proprietaryHeaders.end());
}

void QorMIMENode::copyHeaders(QorMIMENode* other) const
{
    copyStandardHeaders(other);
    copyProprietaryHeaders(other);
}

// ---------------------------------------------------------------------------
// Parser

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
        if (debugAbove(2))
            QorLog::getLog(kLogDebug) << QOR_SITE(kSrc) << "[MALFORMED MESSAGE] Too many MIME nodes."
                                      << std::endl;
        o->malformed = 1;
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
    if (readBody() < 0) valid = 0;
}

bool QorMIMENode::parseChildren()
{
    QorMIME* o = owner;
    if (readPreamble() < 0) {
        valid = 0;
        return false;
    }
    if (o->malformed) return false;
    const std::string closing = "--" + boundary + "--";
    while (!lastLine.empty() && !isClosingLine(lastLine, closing)) {
        auto child = std::make_unique<QorMIMENode>(o, this);
        if (!child->isValid()) {
            valid = 0;
            return false;
        }
        if (o->malformed) return false;  // the child and its sections go with it
        QorMIMENode* added = child.get();
        children.push_back(std::move(child));
        if (children.size() > 1) children[children.size() - 2]->nextSibling = added;
    }
    if (lastLine.empty()) {
        if (debugAbove(2))
            QorLog::getLog(kLogDebug) << QOR_SITE(kSrc) << "[MALFORMED MESSAGE] No end_boundary."
                                      << std::endl;
        o->malformed = 1;
    }
    return true;
}

// The body of an embedded message is parsed where it stands, its end being
// the parent's delimiter: a nested message costs no copy of the text below
// it, however deep the nesting.
void QorMIMENode::parseEmbedded()
{
    QorMIME* o = owner;
    QorLineReader* r = o->reader;
    std::string delimiter;
    const bool bounded = parentDelimiter(delimiter);
    if (bounded) r->reserveFirst(delimiter.size());
    QorLinePiece first;
    if (!r->peek(first) || (bounded && QorLineReader::beginsWith(first, delimiter))) {
        takeEndingLine();  // an empty body: no nested message
        return;
    }
    if (bounded) r->pushStop(delimiter);
    std::unique_ptr<QorMIME> message(new QorMIME(r, o->layer, o->nodeCount, o->encodedLevels));
    if (bounded) r->popStop();
    if (adoptNested(std::move(message))) takeEndingLine();
}

// RFC 2046 allows no such encoding here, but mail readers decode it: read as
// it stands, the encoded lines would be taken for the header block of the
// message, and nothing in it would reach a decoded part.
void QorMIMENode::parseEncodedEmbedded()
{
    QorMIME* o = owner;
    if (o->encodedLevels >= maxEncodedNesting) {
        if (debugAbove(2))
            QorLog::getLog(kLogDebug) << QOR_SITE(kSrc)
                                      << "[MALFORMED MESSAGE] Encoded embedded messages nested too deep."
                                      << std::endl;
        o->malformed = 1;
        return;
    }
    const int n = readBody();
    if (n < 0) {
        valid = 0;
        return;
    }
    if (n == 0 || o->malformed) return;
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
    std::unique_ptr<QorMIME> message(new QorMIME(&reader, o->layer, o->nodeCount, o->encodedLevels + 1));
    // The writer encodes the nested message again.
    if (adoptNested(std::move(message))) body.reset();
}

bool QorMIMENode::adoptNested(std::unique_ptr<QorMIME> message)
{
    QorMIME* o = owner;
    o->nodeCount = message->nodeCount;
    if (!message->isValid()) {
        o->failure = message->failure;
        if (debugAbove(2))
            QorLog::getLog(kLogDebug) << "[WARNING] Construct Mail in Mail MIME ERROR." << std::endl;
        valid = 0;
        return false;
    }
    if (message->malformed) {
        if (debugAbove(2))
            QorLog::getLog(kLogDebug) << QOR_SITE(kSrc)
                                      << "[MALFORMED MESSAGE] Malformed message inside MIME node."
                                      << std::endl;
        o->malformed = 1;
        return false;
    }
    nested = std::move(message);
    return true;
}

int QorMIMENode::parseHeaders()
{
    QorMIME* o = owner;
    long long total = 0;
    std::string line;
    bool bareCR = false;
    long long n = o->readField(line, maxHeaderField, &bareCR);
    trimRight(line, "\r\n");
    while (n > 0 && !bareCR && !line.empty()) {
        if (debugAbove(3))
            QorLog::getLog(kLogDebug) << QOR_SITE(kSrc) << o->tracePrefix << "<H>" << logSafe(line)
                                      << std::endl;
        total += n;
        if (storeHeaderLine(std::move(line)) == -1) return clampToInt(total);
        n = o->readField(line, maxHeaderField, &bareCR);
        trimRight(line, "\r\n");
    }
    if (n < 0 || bareCR) {
        if (debugAbove(2))
            QorLog::getLog(kLogDebug) << QOR_SITE(kSrc)
                                      << (bareCR ? "[MALFORMED MESSAGE] Bare CR in a header line."
                                                 : "[MALFORMED MESSAGE] Header field too long.")
                                      << std::endl;
        o->malformed = 1;
        return clampToInt(total);
    }
    setLastLine(line);
    return clampToInt(total);
}

int QorMIMENode::addHeaderLine(std::string line)
{
    withoutLineBreaks(line);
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
        if (owner) owner->malformed = 1;
        return -1;
    }
    if (id == kHeaderContentType || id == kHeaderContentTransferEncoding) {
        size_t colon = line.find(':');
        value = colon == std::string::npos ? std::string() : line.substr(colon + 1);
    }
    if (standardHeaders.empty()) standardHeaders.reserve(kFirstHeaders);
    standardHeaders.push_back(std::move(line));
    if (debugAbove(3))
        QorLog::getLog(kLogDebug) << QOR_SITE(kSrc) << "Push to Standard Header set." << std::endl;

    if (id == kHeaderContentType) {
        // As parseContentType over the ";"-tokens, without copying them.
        bool first = true;
        forEachQuotedToken(value, ";", [&](std::string_view token) {
            if (first)
                setMediaType(trimmed(token, " \t", " \t;"));
            else
                takeBoundary(token, boundary);
            first = false;
            return true;
        });
    } else if (id == kHeaderContentTransferEncoding) {
        trimLeft(value, "\t ");
        trimRight(value, " \r\n");
        encoding = codeByPrefix(value, kEncodings, sizeof kEncodings / sizeof kEncodings[0]);
    }
    return 0;
}

void QorMIMENode::parseContentType(const std::vector<std::string>& tokens)
{
    if (tokens.empty()) return;
    setMediaType(tokens[0]);
    for (size_t i = 1; i < tokens.size(); ++i) takeBoundary(tokens[i], boundary);
}

void QorMIMENode::setMediaType(std::string_view mediaType)
{
    kind = mediaKind(mediaType);
    const char* type = mediaType.data();
    digest = kind == kNodeMultipart && equalsNoCase(type, mediaType.size(), "multipart/digest", 16);
    partial = kind == kNodeMessage && equalsNoCase(type, mediaType.size(), "message/partial", 15);
}

// ---------------------------------------------------------------------------
// Section reading

namespace {

// Writes the lines of a section, each ending in CR LF whatever it ended in,
// through a staging block: one file write per block, not per line. Pieces of
// an overlong line arrive one by one; CRs at a piece's end wait until it is
// known whether they end the line.
class SectionSink {
public:
    explicit SectionSink(QorFile& file, QorLineReader& reader) : out(file), stage(reader.stage(stageSize)) {}
    SectionSink(const SectionSink&) = delete;
    SectionSink& operator=(const SectionSink&) = delete;

    void add(const QorLinePiece& p)
    {
        if (p.last) {
            // The usual line: already ends in a single CR LF.
            if (!pendingCR && p.size >= 2 && p.data[p.size - 1] == '\n' && p.data[p.size - 2] == '\r' &&
                (p.size == 2 || p.data[p.size - 3] != '\r')) {
                put(p.data, p.size);
                return;
            }
            size_t n = QorLineReader::contentSize(p);
            if (n > 0) {
                putPendingCR();
                put(p.data, n);
            }
            pendingCR = 0;
            put("\r\n", 2);
            return;
        }
        size_t n = QorLineReader::contentSize(p);
        if (n == 0) {
            pendingCR += p.size;
            return;
        }
        putPendingCR();
        put(p.data, n);
        pendingCR = p.size - n;
    }
    // CRs inside a line whose end is not yet known.
    void addCRs(size_t n) { pendingCR += n; }
    // False once a write failed.
    bool finish()
    {
        flush();
        return ok;
    }
    bool good() const { return ok; }

private:
    void put(const char* p, size_t n)
    {
        if (n > stageSize - used) {
            flush();
            if (n >= stageSize) {
                write(p, n);
                return;
            }
        }
        std::memcpy(stage + used, p, n);
        used += n;
    }
    void putPendingCR()
    {
        static const char kCRs[64] = {'\r', '\r', '\r', '\r', '\r', '\r', '\r', '\r', '\r', '\r', '\r',
                                      '\r', '\r', '\r', '\r', '\r', '\r', '\r', '\r', '\r', '\r', '\r',
                                      '\r', '\r', '\r', '\r', '\r', '\r', '\r', '\r', '\r', '\r', '\r',
                                      '\r', '\r', '\r', '\r', '\r', '\r', '\r', '\r', '\r', '\r', '\r',
                                      '\r', '\r', '\r', '\r', '\r', '\r', '\r', '\r', '\r', '\r', '\r',
                                      '\r', '\r', '\r', '\r', '\r', '\r', '\r', '\r', '\r'};
        while (pendingCR > 0) {
            size_t n = pendingCR < sizeof kCRs ? pendingCR : sizeof kCRs;
            put(kCRs, n);
            pendingCR -= n;
        }
    }
    void flush()
    {
        write(stage, used);
        used = 0;
    }
    void write(const char* p, size_t n)
    {
        if (!ok || n == 0) return;
        ok = n <= static_cast<size_t>(INT_MAX) &&
             out.write(reinterpret_cast<const unsigned char*>(p), static_cast<int>(n)) ==
                 static_cast<int>(n);
    }

    QorFile& out;
    size_t stageSize = 0;
    char* stage;
    size_t used = 0;
    size_t pendingCR = 0;
    bool ok = true;
};

}  // namespace

void QorMIMENode::setLastLine(const std::string& line)
{
    lastLine = line;
    if (parent) parent->lastLine = line;
}

bool QorMIMENode::parentDelimiter(std::string& delimiter) const
{
    if (!parent || parent->kind != kNodeMultipart) return false;
    delimiter = "--" + parent->boundary;
    return true;
}

void QorMIMENode::takeEndingLine()
{
    std::string line;
    bool cut = false;
    (void)owner->takeLine(&line, maxKeptLine(), false, &cut);
    if (!cut) trimRight(line, "\r\n");
    setLastLine(line);
}

std::string QorMIMENode::bodySuffix()
{
    std::string name;
    (void)getFileName(name);
    // The name a reader shows: an extension written as an encoded word counts.
    std::string shown;
    if (decodeSubject(name, shown, "UTF-8") > 0) name.swap(shown);
    size_t dot = name.rfind('.');
    if (dot == std::string::npos) return std::string();
    std::string extension = name.substr(dot);
    // A suffix that could leave the directory or that is overlong is dropped,
    // not allowed to fail the parse of an otherwise good message.
    if (extension.find('/') != std::string::npos || extension.size() > kMaxTempSuffix)
        return std::string();
    return sanitizeTempSuffix(extension);
}

namespace {

enum class Verdict {
    kContent,    // the line belongs to the section
    kEnds,       // the line ends the section and is left in place
    kEndedHere,  // the line ended the section and has been taken
    kHeld,       // the line was taken up to a piece of content: it belongs to the section
};

// A line taken while deciding whether it is a delimiter line.
struct HeldLine {
    std::string head;      // its pieces up to the first that holds a CR
    size_t crs = 0;        // the pieces after those: CRs only
    long long bytes = 0;   // source bytes taken
};

// What may follow a delimiter on its line: transport padding (blanks), then
// the CRs and LF that end the line. Past maxHeaderField blanks the line counts
// as a delimiter line whatever follows, so no padding is ever held whole.
class PaddingTail {
public:
    enum State { kOpen, kNotDelimiter, kDelimiter };

    State take(const char* p, size_t n)
    {
        for (size_t i = 0; i < n; ++i) {
            const char c = p[i];
            if (c == '\r' || c == '\n') {
                sawCR = true;
            } else if ((c == ' ' || c == '\t') && !sawCR) {
                if (++blanks > maxHeaderField) return kDelimiter;
            } else {
                return kNotDelimiter;
            }
        }
        return kOpen;
    }
    bool pastBlanks() const { return sawCR; }

private:
    size_t blanks = 0;
    bool sawCR = false;
};

// Takes the rest of a line that has turned out to be a delimiter line.
long long skipRestOfLine(QorLineReader& r)
{
    long long bytes = 0;
    QorLinePiece next;
    while (r.peek(next)) {
        bytes += static_cast<long long>(next.size);
        r.take();
        if (next.last) break;
    }
    return bytes;
}

// Whether the line whose first piece is piece ends a section at delimiter;
// whole says the line must be the delimiter with nothing but blanks after it
// (a preamble), else it need only begin with it. A first piece cut at the
// block's end that may still be such a line leaves the answer to the rest of
// the line, which is then taken: only blanks, CRs and the line end make it
// the delimiter line (kEndedHere); anything else makes it content (kHeld,
// with piece left at the next unread piece).
Verdict lineVerdict(QorLineReader& r, QorLinePiece& piece, const std::string& delimiter, bool whole,
                    HeldLine& held)
{
    if (!QorLineReader::beginsWith(piece, delimiter)) return Verdict::kContent;
    if (!whole) return Verdict::kEnds;
    PaddingTail tail;
    PaddingTail::State state = tail.take(piece.data + delimiter.size(), piece.size - delimiter.size());
    if (state == PaddingTail::kNotDelimiter) return Verdict::kContent;
    if (piece.last) return Verdict::kEnds;
    held.head.assign(piece.data, piece.size);
    held.bytes = static_cast<long long>(piece.size);
    r.take();
    if (state == PaddingTail::kDelimiter) {
        held.bytes += skipRestOfLine(r);
        return Verdict::kEndedHere;
    }
    QorLinePiece next;
    while (r.peek(next)) {
        const bool blanksOnly = !tail.pastBlanks();
        state = tail.take(next.data, next.size);
        if (state == PaddingTail::kNotDelimiter) {
            piece = next;
            return Verdict::kHeld;
        }
        held.bytes += static_cast<long long>(next.size);
        r.take();
        if (state == PaddingTail::kDelimiter) {
            held.bytes += next.last ? 0 : skipRestOfLine(r);
            return Verdict::kEndedHere;
        }
        if (next.last) break;
        // Blanks (at most maxHeaderField) are held as they are; once a CR has
        // come, only CRs can follow, and they are counted.
        if (blanksOnly)
            held.head.append(next.data, next.size);
        else
            held.crs += next.size;
    }
    return Verdict::kEndedHere;
}

}  // namespace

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

    std::string delimiter;
    bool haveDelimiter = false;
    if (which == kPreamble) {
        delimiter = "--" + boundary;
        haveDelimiter = true;
    } else {
        haveDelimiter = parentDelimiter(delimiter);
    }
    if (haveDelimiter) r->reserveFirst(delimiter.size());

    std::string suffix;
    if (which == kBody && kind != kNodeMultipart && kind != kNodeMessage) suffix = bodySuffix();

    std::unique_ptr<QorFile>& field = which == kPreamble ? preamble : (which == kBody ? body : epilogue);
    QorTempFile* tf = nullptr;
    std::optional<SectionSink> sink;
    long long total = 0;
    bool endedHere = false;
    QorLinePiece piece;
    while (r->peek(piece)) {
        HeldLine held;
        Verdict verdict = haveDelimiter
                              ? lineVerdict(*r, piece, delimiter, which == kPreamble, held)
                              : Verdict::kContent;
        if (verdict == Verdict::kEnds) break;
        if (verdict == Verdict::kEndedHere) {
            endedHere = true;
            break;
        }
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
            sink.emplace(*tf, *r);
        }
        if (debugAbove(3)) {
            std::string line = verdict == Verdict::kHeld
                                   ? held.head
                                   : std::string(piece.data, QorLineReader::contentSize(piece));
            QorLog::getLog(kLogDebug) << QOR_SITE(kSrc) << o->tracePrefix << info.marker
                                      << logSafe(line) << std::endl;
        }
        if (verdict == Verdict::kHeld) {
            sink->add(QorLinePiece{held.head.data(), held.head.size(), true, false});
            sink->addCRs(held.crs);
            total += held.bytes;
        }
        // The rest of the line, piece by piece.
        for (;;) {
            sink->add(piece);
            total += static_cast<long long>(piece.size);
            r->take();
            if (piece.last || !r->peek(piece)) break;
        }
        if (!sink->good()) break;
    }
    // A lost line must fail the parse, never leave a shortened section.
    if (tf && (!sink->finish() || tf->park() < 0 || tf->failed())) {
        if (QorLog::getLevel() > 0)
            QorLog::getLog(kLogGeneral) << (tf->onDisk() ? "Write" : "Create") << " temp file for "
                                        << info.name << " section error, return code=-1" << std::endl;
        return -1;
    }
    if (endedHere)
        setLastLine(delimiter);
    else
        takeEndingLine();
    return clampToInt(total);
}

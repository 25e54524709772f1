// The message tree, its header operations, the parser and the line reader.
// Owns nothing beyond the tree; the source file stays with the caller.
// Every line, header and section comes from mail and is distrusted: layer
// count, node count and every read and write are checked.
#include "QorMIMEParser.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "QorConfig.h"
#include "QorLog.h"
#include "QorTempFile.h"

int maxLayerLimit = 20;

namespace {

constexpr const char* kSrc = "../daemon/c_c++/src/QorMIMEParser";
constexpr int kSectionBuffer = 4096;

struct HeaderName {
    const char* name;
    int id;
};

constexpr HeaderName kOnceHeaders[] = {
    {"Date", kHeaderDate},
    {"From", kHeaderFrom},
    {"Sender", kHeaderSender},
    {"Reply-To", kHeaderReplyTo},
    {"To", kHeaderTo},
    {"Cc", kHeaderCc},
    {"Bcc", kHeaderBcc},
    {"Message-Id", kHeaderMessageId},
    {"In-Reply-To", kHeaderInReplyTo},
    {"References", kHeaderReferences},
    {"Subject", kHeaderSubject},
    {"MIME-Version", kHeaderMIMEVersion},
    {"Content-Type", kHeaderContentType},
    {"Content-Transfer-Encoding", kHeaderContentTransferEncoding},
    {"Content-Id", kHeaderContentId},
    {"Content-Description", kHeaderContentDescription},
    {"Content-Disposition", kHeaderContentDisposition},
};

constexpr HeaderName kOtherHeaders[] = {
    {"Comments", kHeaderComments},
    {"Keywords", kHeaderKeywords},
    {"Resent-Date", kHeaderResentDate},
    {"Resent-From", kHeaderResentFrom},
    {"Resent-Sender", kHeaderResentSender},
    {"Resent-To", kHeaderResentTo},
    {"Resent-Cc", kHeaderResentCc},
    {"Resent-Bcc", kHeaderResentBcc},
    {"Resent-Message-Id", kHeaderResentMessageId},
    {"Return-Path", kHeaderReturnPath},
    {"Received", kHeaderReceived},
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

bool startsWithNoCase(const std::string& s, const char* prefix, size_t n)
{
    if (s.size() < n) return false;
    for (size_t i = 0; i < n; ++i) {
        if (lowerAscii(static_cast<unsigned char>(s[i])) !=
            lowerAscii(static_cast<unsigned char>(prefix[i])))
            return false;
    }
    return true;
}

bool equalsNoCase(const std::string& s, const char* other)
{
    size_t n = std::strlen(other);
    return s.size() == n && startsWithNoCase(s, other, n);
}

int codeByPrefix(const std::string& value, const Prefix* table, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        if (startsWithNoCase(value, table[i].text, table[i].length)) return table[i].code;
    }
    return 0;
}

const char* headerName(int id)
{
    for (const auto& h : kOnceHeaders)
        if (h.id == id) return h.name;
    for (const auto& h : kOtherHeaders)
        if (h.id == id) return h.name;
    return nullptr;
}

bool hasText(const std::string& line)
{
    return line.find_first_not_of("\r\n") != std::string::npos;
}

// Name of a stored header line: before the first colon, trailing blanks cut.
std::string lineName(const std::string& line)
{
    std::string name = line.substr(0, line.find(':'));
    trimRight(name, " \t");
    return name;
}

// Value of a stored header line: after the first colon, leading spaces cut;
// the TABs that stand for folds stay.
std::string lineValue(const std::string& line)
{
    size_t colon = line.find(':');
    if (colon == std::string::npos) return std::string();
    std::string value = line.substr(colon + 1);
    trimLeft(value, " ");
    return value;
}

bool lineMatches(const std::string& line, const char* name)
{
    std::string n = lineName(line);
    return !n.empty() && equalsNoCase(n, name);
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

QorMIME::QorMIME(QorFile* src, int startLayer) : QorMIME(src, startLayer, 0) {}

QorMIME::QorMIME(QorFile* src, int startLayer, int nodesBefore)
    : layer(startLayer), source(src), nodeCount(nodesBefore)
{
    valid = 1;
    try {
        build();
    } catch (...) {
        // An exhausted resource while building: no partial tree survives.
        root.reset();
        valid = 0;
    }
    // The caller may close the source, and a nested message's source is the
    // body file released right after this: later reads must not reach it.
    source = nullptr;
}

void QorMIME::build()
{
    if (!source) {
        root = std::make_unique<QorMIMENode>();
        root->owner = this;
        return;
    }
    if (source->readLine(lookAhead, 0) < 1) {
        lookAhead.clear();
        valid = 0;
        return;
    }
    auto node = std::make_unique<QorMIMENode>(this, nullptr);
    if (!node->isValid() || readError) {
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

int QorMIME::readLine(std::string& line, int headersDone, int sourceMode)
{
    auto readAhead = [&]() -> int {
        if (!source || readError) {
            lookAhead.clear();
            return 0;
        }
        int r = source->readLine(lookAhead, sourceMode);
        if (r < 0) {
            // Counted as the end of the data for the reader, but the whole
            // parse fails: a shortened tree must never pass for the message.
            readError = 1;
            lookAhead.clear();
            if (QorLog::getLevel() > 0)
                QorLog::getLog(kLogGeneral) << "[ERROR] Read error on the message source." << std::endl;
            return 0;
        }
        return r;
    };

    line.swap(lookAhead);
    int r = readAhead();
    // Tested once: joining never takes the text away, and a test per fold
    // would rescan the whole joined line each time.
    if (!headersDone && hasText(line)) {
        while (r > 0 && !lookAhead.empty() && (lookAhead[0] == ' ' || lookAhead[0] == '\t')) {
            trimRight(line, "\r\n");
            lookAhead[0] = '\t';
            line += lookAhead;
            r = readAhead();
        }
    }
    if (r <= 0) {
        lookAhead.clear();
    } else if (line.empty()) {
        line.swap(lookAhead);
        if (readAhead() <= 0) lookAhead.clear();
    }
    return clampToInt(static_cast<long long>(line.size()));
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
    for (const auto& h : kOnceHeaders)
        if (equalsNoCase(name, h.name)) return h.id;
    for (const auto& h : kOtherHeaders)
        if (equalsNoCase(name, h.name)) return h.id;
    return kHeaderNone;
}

bool QorMIMENode::isOnceHeader(int id)
{
    return (id >= kHeaderDate && id <= kHeaderSubject) ||
           (id >= kHeaderMIMEVersion && id <= kHeaderContentDisposition);
}

int QorMIMENode::getHeader(int id, std::string& value, int start) const
{
    value.clear();
    const char* name = headerName(id);
    if (!name || start < 0) return -1;
    for (size_t i = static_cast<size_t>(start); i < standardHeaders.size(); ++i) {
        if (lineMatches(standardHeaders[i], name)) {
            value = lineValue(standardHeaders[i]);
            return static_cast<int>(i);
        }
    }
    return -1;
}

int QorMIMENode::removeHeader(int id, int start)
{
    const char* name = headerName(id);
    if (!name || start < 0) return -1;
    for (size_t i = static_cast<size_t>(start); i < standardHeaders.size(); ++i) {
        if (lineMatches(standardHeaders[i], name)) {
            standardHeaders.erase(standardHeaders.begin() + static_cast<long>(i));
            return static_cast<int>(i) + 1;
        }
    }
    return -1;
}

int QorMIMENode::setHeader(int id, const std::string& value)
{
    const char* name = headerName(id);
    if (!name) return -1;
    std::string line = std::string(name) + ": " + value;
    if (!isOnceHeader(id)) {
        standardHeaders.push_back(line);
        return 0;
    }
    if (debugAbove(2)) QorLog::getLog(kLogDebug) << QOR_SITE(kSrc) << logSafe(line) << std::endl;
    for (auto& old : standardHeaders) {
        if (!lineMatches(old, name)) continue;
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
        if (QorLog::getLevel() > 1)
            QorLog::getLog(kLogGeneral) << "The MIME layer of this message exceeds the limitation."
                                        << std::endl;
        return;
    }
    if (o->nodeCount >= kMaxMIMENodes) {
        if (debugAbove(2))
            QorLog::getLog(kLogDebug) << QOR_SITE(kSrc) << "[MALFORMED MESSAGE] Too many MIME nodes."
                                      << std::endl;
        o->malformed = 1;
        return;
    }
    ++o->nodeCount;

    char marker[16];
    std::snprintf(marker, sizeof marker, "[%02X]", static_cast<unsigned>(o->layer));
    if (opensLayer) o->tracePrefix += marker;

    (void)parseHeaders();
    if (o->malformed) return;
    headersDone = 1;

    if (kind == kNodeMultipart) {
        bool complete = parseChildren();
        size_t cut = std::strlen(marker);
        if (o->tracePrefix.size() >= cut) o->tracePrefix.resize(o->tracePrefix.size() - cut);
        if (complete && readEpilogue() < 0) valid = 0;
        return;
    }

    int n = readBody();
    if (n < 0) {
        valid = 0;
        return;
    }
    if (n == 0 || o->malformed) return;
    if (kind == kNodeMessage) parseNested();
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
    while (!lastLine.empty() && lastLine != closing) {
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

void QorMIMENode::parseNested()
{
    QorMIME* o = owner;
    if (body->reopen(O_RDONLY, kSectionBuffer) < 0) {
        if (QorLog::getLevel() > 0)
            QorLog::getLog(kLogGeneral) << "[ERROR] Cannot reopen the body of an embedded message."
                                        << std::endl;
        valid = 0;
        return;
    }
    std::unique_ptr<QorMIME> message(new QorMIME(body.get(), o->layer, o->nodeCount));
    body.reset();
    o->nodeCount = message->nodeCount;
    if (!message->isValid()) {
        if (debugAbove(2))
            QorLog::getLog(kLogDebug) << "[WARNING] Construct Mail in Mail MIME ERROR." << std::endl;
        valid = 0;
        return;
    }
    if (message->malformed) {
        if (debugAbove(2))
            QorLog::getLog(kLogDebug) << QOR_SITE(kSrc)
                                      << "[MALFORMED MESSAGE] Malformed message inside MIME node."
                                      << std::endl;
        o->malformed = 1;
        return;
    }
    nested = std::move(message);
}

int QorMIMENode::parseHeaders()
{
    QorMIME* o = owner;
    long long total = 0;
    std::string line;
    int n = o->readLine(line, headersDone, 0);
    trimRight(line, "\r\n");
    while (n > 0 && !line.empty()) {
        if (debugAbove(3))
            QorLog::getLog(kLogDebug) << QOR_SITE(kSrc) << o->tracePrefix << "<H>" << logSafe(line)
                                      << std::endl;
        if (addHeaderLine(line) == -1) return clampToInt(total);
        total += n;
        n = o->readLine(line, headersDone, 0);
        trimRight(line, "\r\n");
    }
    setLastLine(line);
    return clampToInt(total);
}

int QorMIMENode::addHeaderLine(std::string line)
{
    std::string name, value;
    (void)split(line, name, value, ":", 0);
    // TAB too: "Content-Transfer-Encoding<TAB>:" must not pass for an unknown header.
    trimRight(name, " \t:");
    int id = getHeaderId(name);
    if (id == kHeaderNone) {
        proprietaryHeaders.push_back(std::move(line));
        if (debugAbove(3))
            QorLog::getLog(kLogDebug) << QOR_SITE(kSrc) << "Push to Proprietary Header set." << std::endl;
        return 0;
    }
    std::string existing;
    if (isOnceHeader(id) && getHeader(id, existing, 0) >= 0) {
        if (debugAbove(2))
            QorLog::getLog(kLogDebug) << QOR_SITE(kSrc) << "[MALFORMED MESSAGE] Multiple Once Header:"
                                      << logSafe(line) << std::endl;
        if (owner) owner->malformed = 1;
        return -1;
    }
    standardHeaders.push_back(line);
    if (debugAbove(3))
        QorLog::getLog(kLogDebug) << QOR_SITE(kSrc) << "Push to Standard Header set." << std::endl;

    if (id == kHeaderContentType) {
        std::vector<std::string> tokens;
        splitQuotedTokens(value, tokens, ";", 0, 0);
        if (!tokens.empty()) {
            trimLeft(tokens[0], " \t");
            trimRight(tokens[0], " \t;");
            parseContentType(tokens);
        }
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
    kind = codeByPrefix(tokens[0], kMediaTypes, sizeof kMediaTypes / sizeof kMediaTypes[0]);
    std::vector<std::string> pieces;
    for (size_t i = 1; i < tokens.size(); ++i) {
        splitQuotedTokens(tokens[i], pieces, "=", 1, 0);
        if (pieces.size() != 2) continue;
        std::string& name = pieces[0];
        trimLeft(name, " \t");
        trimRight(name, " \t");
        if (!startsWithNoCase(name, "boundary", 8)) continue;
        std::string& value = pieces[1];
        trimLeft(value, " \t\"");
        trimRight(value, " \t\"");
        boundary = value;
    }
}

// ---------------------------------------------------------------------------
// Section reading

void QorMIMENode::setLastLine(const std::string& line)
{
    lastLine = line;
    if (parent) parent->lastLine = line;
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
    if (extension.find('/') != std::string::npos || extension.size() > kMaxTempSuffix)
        return std::string();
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

    std::string delimiter;
    bool haveDelimiter = false;
    if (which == kPreamble) {
        delimiter = "--" + boundary;
        haveDelimiter = true;
    } else if (parent && parent->kind == kNodeMultipart) {
        delimiter = "--" + parent->boundary;
        haveDelimiter = true;
    }
    auto ends = [&](const std::string& line) {
        if (!haveDelimiter) return false;
        if (which == kPreamble) return line == delimiter;
        return line.size() >= delimiter.size() &&
               std::memcmp(line.data(), delimiter.data(), delimiter.size()) == 0;
    };

    std::string suffix;
    if (which == kBody && kind != kNodeMultipart && kind != kNodeMessage) suffix = bodySuffix();

    std::unique_ptr<QorFile>& field =
        which == kPreamble ? preamble : (which == kBody ? body : epilogue);
    long long total = 0;
    std::string line;
    int n = o->readLine(line, headersDone, 0);
    trimRight(line, "\r\n");
    if (n > 0 && !ends(line)) {
        auto file = makeWorkFile(info.prefix, suffix.c_str(), kSectionBuffer);
        QorTempFile* tf = file.get();
        field = std::move(file);
        if (!tf->isValid()) {
            if (QorLog::getLevel() > 0)
                QorLog::getLog(kLogGeneral) << "Create temp file for " << info.name
                                            << " section error, return code=-1" << std::endl;
            return -1;
        }
        bool failed = false;
        while (n > 0 && !ends(line)) {
            if (debugAbove(3))
                QorLog::getLog(kLogDebug) << QOR_SITE(kSrc) << o->tracePrefix << info.marker
                                          << logSafe(line) << std::endl;
            if (tf->writeLine(line, 1) < 0) {
                failed = true;
                break;
            }
            total += n;
            n = o->readLine(line, headersDone, 0);
            trimRight(line, "\r\n");
        }
        // A lost line must fail the parse, never leave a shortened section.
        if (failed || tf->park() < 0 || tf->failed()) {
            if (QorLog::getLevel() > 0)
                QorLog::getLog(kLogGeneral) << "Write temp file for " << info.name
                                            << " section error, return code=-1" << std::endl;
            return -1;
        }
    }
    setLastLine(line);
    return clampToInt(total);
}

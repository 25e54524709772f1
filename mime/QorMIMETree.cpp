// The tree's model and edits: walking it, inserting and removing nodes, a
// node's header sets (get, set, remove, copy) and the file name it gives.
// A header line set by code stays one line; an edit marks the node and its
// message changed, so that the writer lays them out anew.
#include "QorMIMEParser.h"

#include <optional>

#include "QorConfig.h"
#include "QorLog.h"
#include "QorMIMEHeaderTables.h"
#include "QorMIMEInternal.h"
#include "QorMIMENames.h"

namespace {

// A header line set by code goes out as one line: written as they stand, a
// CR or LF in it would end the line there, or the whole header block, and
// turn the headers after it into body text.
void withoutLineBreaks(std::string& line)
{
    for (char& c : line)
        if (c == '\r' || c == '\n') c = ' ';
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

// ---------------------------------------------------------------------------
// QorMIMENode: model and header operations

QorMIMENode::QorMIMENode()
{
    valid = 1;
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
    return headerIdOf(name);
}

bool QorMIMENode::isOnceHeader(int id)
{
    return (id >= kHeaderDate && id <= kHeaderSubject) ||
           (id >= kHeaderMIMEVersion && id <= kHeaderContentDisposition);
}

int QorMIMENode::getHeader(int id, std::string& value, int start) const
{
    value.clear();
    const int i = headerLineIndex(standardHeaders, id, start);
    if (i >= 0) value = headerLineValue(standardHeaders[static_cast<size_t>(i)]);
    return i;
}

int QorMIMENode::removeHeader(int id, int start)
{
    const int i = headerLineIndex(standardHeaders, id, start);
    if (i < 0) return -1;
    standardHeaders.erase(standardHeaders.begin() + i);
    headersEditedNow();
    return i + 1;
}

int QorMIMENode::setHeader(int id, const std::string& value)
{
    const QorHeaderName* name = headerNameOf(id);
    if (!name) return -1;
    std::string line = std::string(name->name) + ": " + value;
    withoutLineBreaks(line);
    headersEditedNow();
    if (!isOnceHeader(id)) {
        standardHeaders.push_back(line);
        return 0;
    }
    if (debugAbove(2)) QorLog::getLog(kLogDebug) << QOR_SITE(kMIMESource) << logSafe(line) << std::endl;
    for (auto& old : standardHeaders) {
        if (!headerLineIs(old, *name)) continue;
        if (debugAbove(2)) {
            QorLog::getLog(kLogDebug) << QOR_SITE(kMIMESource) << "Replace Header" << std::endl;
            QorLog::getLog(kLogDebug) << QOR_SITE(kMIMESource) << logSafe(old) << std::endl;
            QorLog::getLog(kLogDebug) << QOR_SITE(kMIMESource) << logSafe(line) << std::endl;
        }
        old = line;
        return 0;
    }
    if (debugAbove(2)) QorLog::getLog(kLogDebug) << QOR_SITE(kMIMESource) << "Add Header" << std::endl;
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
        if (grammarName) *grammarName = grammarFileName;
        return 0;
    }
    std::string dispositionValue, typeValue;
    (void)getHeader(kHeaderContentDisposition, dispositionValue, 0);
    const QorGivenNames disposition = namesIn(dispositionValue, "filename");
    (void)getHeader(kHeaderContentType, typeValue, 0);
    const QorGivenNames type = namesIn(typeValue, "name");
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
    std::string shownByGrammar;
    if (byGrammar && *byGrammar != name) {
        shownByGrammar = *byGrammar;
        sanitizeName(shownByGrammar);
    }
    if (grammarName) *grammarName = shownByGrammar;
    if (other && QorConfig::getInstance()->getString("message", "malformed_file_name_check")[0] == '1') {
        if (owner) owner->setMalformed("Inconsistent file names.");
        name.clear();
        if (debugAbove(2))
            QorLog::getLog(kLogDebug) << QOR_SITE(kMIMESource) << "[MALFORMED MESSAGE] Inconsistent file name:"
                                      << logSafe(*first) << "!=" << logSafe(*other) << std::endl;
    }
    sanitizeName(name);
    if (!other) {
        fileName = name;
        grammarFileName.swap(shownByGrammar);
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

int QorMIMENode::addHeaderLine(std::string line)
{
    withoutLineBreaks(line);
    headersEditedNow();
    return storeHeaderLine(std::move(line));
}

void QorMIMENode::parseContentType(const std::vector<std::string>& tokens)
{
    if (tokens.empty()) return;
    std::string value;
    for (size_t i = 0; i < tokens.size(); ++i) value += (i ? ";" : "") + tokens[i];
    takeContentType(value);
}

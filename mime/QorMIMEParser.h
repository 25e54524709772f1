// The message tree: a QorMIME owns a root QorMIMENode, each node owns its
// header sets, section files (preamble, body, epilogue), children and nested
// message. Parsing happens in the constructors (QorMIMEParser.cpp, reading
// the source in QorMIMEReading.cpp); the model and its edits are in
// QorMIMETree.cpp, the writer and the stamps in QorMIMEWriter.cpp and
// QorMIMEStamp.cpp.
// Limits (QorMIMEOptions.h): layer count, node count per message, the size
// of one header field, of one header block and of all header blocks of a
// message, each in the options or fixed. A parse reads its source once, in
// blocks, and copies each byte into at most one section file as it came: an
// embedded message is parsed in place, never copied first. Beside what it
// decodes, a node keeps how it came (the layout of its header block, the
// delimiter line before it, a multipart's closing line): an unchanged node
// is written back byte for byte. A malformed message's tree is cut where the
// fault was found and is not written back.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "QorBaseObj.h"
#include "QorFile.h"
#include "QorFilterEvent.h"
#include "QorHeaderLayout.h"
#include "QorMIMECodes.h"
#include "QorMIMEOptions.h"
#include "QorSubject.h"

class QorMIMENode;

// A copy of line with CR LF in front of every TAB at or after position from.
std::string foldedCopy(const std::string& line, size_t from);

class QorLineReader;

class QorMIME : public QorBaseObj {
public:
    // Pre-order cursor over one message's tree; never enters nested messages.
    // Null is the end.
    class iterator {
    public:
        iterator(QorMIMENode* n = nullptr) : node(n) {}
        operator QorMIMENode*() const { return node; }
        QorMIMENode& operator*() const { return *node; }
        QorMIMENode* operator->() const { return node; }
        iterator& operator++();
        iterator operator++(int);

    private:
        QorMIMENode* node;
    };

    // Parses the message read from source (null: an empty default root)
    // within the bounds of options, which the message keeps. Valid flag 0
    // when the parse failed; no exception leaves it.
    QorMIME(QorFile* source, int startLayer, const QorMIMEOptions& options = QorMIMEOptions());
    ~QorMIME() override;
    QorMIME(const QorMIME&) = delete;
    QorMIME& operator=(const QorMIME&) = delete;

    iterator begin() const { return iterator(root.get()); }
    iterator end() const { return iterator(); }
    bool empty() const { return !root; }
    int isMalformed() const { return malformed; }
    // Why the parse failed (QorParseFailure); kParseOk when it did not.
    int parseFailure() const { return valid ? kParseOk : failure ? failure : kParseTemporary; }
    // Marks the message malformed by rule, a text that lasts as long as the
    // program (the first rule stays): a fault found inside an embedded
    // message is the whole message's, whose flag the verdict reads.
    void setMalformed(const char* why)
    {
        malformed = 1;
        if (!rule) rule = why;
    }
    // The first rule the message broke ("" while it is not malformed).
    const char* malformedRule() const { return rule ? rule : ""; }
    int isConverted() const { return convertedToMultipart; }
    // Whether anything in this tree (nested messages aside) was changed
    // since it was parsed: a header, a body, a node added or removed.
    bool isEdited() const { return edited; }
    // The root's boundary; empty when there is no root.
    std::string getBoundary() const;
    // The root's header (QorMIMENode::getHeader); -1 and an empty value when
    // there is no root.
    int getHeader(int id, std::string& value, int start) const;

    // Unlinks and destroys node; the pre-order successor outside its subtree,
    // or end when none or when node is not in this tree.
    iterator removeNode(QorMIMENode* node);
    // Puts node in front of before (above it when before is the root). The tree
    // takes node only when before is in the tree; otherwise nothing changes,
    // node stays the caller's and end is returned.
    iterator insertNode(QorMIMENode* before, QorMIMENode* node);

    // Hands out the next source line (header mode joins folded lines when
    // headersDone is 0); its length, 0 when no line is left. Once the message
    // is built the source is no longer read. The parser itself reads sections
    // in place and never holds a body line whole.
    int readLine(std::string& line, int headersDone, int sourceMode);

    // Byte counts; 0 without a root; -1 when a write or a section read fails.
    [[nodiscard]] int writeHeaders(QorFile* out);
    [[nodiscard]] int writeBody(QorFile* out);
    [[nodiscard]] int write(QorFile* out);

    // "----_NextPart_%lX_%lX.%lX" from values a sender cannot predict.
    static void newBoundary(std::string& boundary);

    // Adds the stamp of kind (QorStampKind) to the chosen text parts, at the
    // top when location is 0, else at the bottom; event fills the template
    // variables of kinds 0 and 2. A message without a part that takes it is
    // wrapped once in a new multipart/mixed root with a stamp part of its own;
    // later stamps that find no part go into that stamp part. 0 as the last
    // stamping went (or for an empty stamp file); -1 for a bad kind, a stamp
    // file that cannot be read, or a stamp that could not be placed.
    [[nodiscard]] int addInlineStamp(int kind, int location, const QorFilterEvent* event);
    // Puts a new multipart/mixed root above the current one; 0, or -1 (tree
    // unchanged) without a root or memory.
    [[nodiscard]] int shrinkToMultipart();

    // RFC 2047 decoding of a Subject value into toCharset (see QorSubject.h).
    [[nodiscard]] static int decodeSubject(const std::string& subject, std::string& out,
                                           const char* toCharset)
    {
        return ::decodeSubject(subject, out, toCharset);
    }

private:
    friend class QorMIMENode;
    // An embedded message read in place from the enclosing message's reader.
    QorMIME(QorLineReader* shared, const QorMIMEOptions& options, int startLayer, int nodesBefore,
            long long headerBytesBefore, int encodedLevels);
    // Builds the tree from the reader (or from source, read by a reader of
    // its own); no exception leaves it.
    void build();
    void buildTree();
    void markEdited() { edited = true; }
    int writeEmpty() const;
    bool contains(const QorMIMENode* node) const;
    // Takes one whole line: its source bytes (0 at the end of the data), at
    // most keep of them appended to out (the first dropped when skipFirst);
    // cut is set when some were not kept.
    long long takeLine(std::string* out, size_t keep, bool skipFirst, bool* cut);
    // A header-mode line with its folds joined: its length, 0 at the end, -1
    // when it passes limit bytes. bareCR (when given) is set when one of its
    // physical lines holds a CR that no LF follows; shape (when given) gets
    // how its physical lines came, and a Content-Type or Content-Disposition
    // field is then bound by kMaxParameterField.
    long long readField(std::string& line, size_t limit, bool* bareCR = nullptr, QorFieldShape* shape = nullptr);

    const QorMIMEOptions options;
    std::string tracePrefix;
    int layer = 0;
    int malformed = 0;
    const char* rule = nullptr;  // why it is malformed
    int failure = kParseOk;  // a permanent cause, once found
    std::unique_ptr<QorMIMENode> root;
    int convertedToMultipart = 0;
    bool edited = false;
    QorFile* source = nullptr;  // not owned; read only while constructing, null after
    std::unique_ptr<QorLineReader> ownReader;  // for a message read from its own source
    QorLineReader* reader = nullptr;           // null once the message is built
    int nodeCount = 0;  // nodes made for this message and the ones enclosing it
    long long headerBytes = 0;  // header bytes held by them, as kMaxMessageHeaders counts
    int encodedLevels = 0;  // encoded embedded messages this one lies in, itself included
    QorMIMENode* stampPart = nullptr;  // part added by the conversion; owned by the tree
};

class QorMIMENode : public QorBaseObj {
public:
    using Children = std::vector<std::unique_ptr<QorMIMENode>>;

    // An empty node: valid, kind text, no headers, sections or links.
    QorMIMENode();
    // Parses one entity from owner's line reader; the caller links it.
    QorMIMENode(QorMIME* owner, QorMIMENode* parent);
    ~QorMIMENode() override;
    QorMIMENode(const QorMIMENode&) = delete;
    QorMIMENode& operator=(const QorMIMENode&) = delete;

    int getKind() const { return kind; }
    int getEncoding() const { return encoding; }
    // 0 when name is a known transfer encoding; the code becomes 0 otherwise.
    int setEncoding(const std::string& name);
    std::string getBoundary() const { return boundary; }
    QorMIME* getOwner() const { return owner; }
    QorFile* getBodyFile() const { return body.get(); }
    // The node owns file from now on; the replaced file is not destroyed here.
    void setBodyFile(QorFile* file);
    void clearStandardHeaders();

    QorMIMENode* getParent() const { return parent; }
    QorMIMENode* getNextSibling() const { return nextSibling; }
    const Children& getChildren() const { return children; }
    QorMIME* getNestedMessage() const { return nested.get(); }
    QorFile* getPreamble() const { return preamble.get(); }
    QorFile* getEpilogue() const { return epilogue.get(); }
    const std::vector<std::string>& getStandardHeaders() const { return standardHeaders; }
    const std::vector<std::string>& getProprietaryHeaders() const { return proprietaryHeaders; }
    const std::string& getLastLine() const { return lastLine; }
    // Whether the header block was changed since it was parsed.
    bool headersChanged() const { return headersEdited; }

    // CR LF in front of every TAB.
    static void foldHeaderLine(std::string& line);
    // Id of a header name (whole name, ASCII case ignored), 0 when unknown.
    static int getHeaderId(const std::string& name);
    static bool isOnceHeader(int id);

    // Index of the first standard line at or after start with that header's
    // name, its value in value; -1 and an empty value when none.
    int getHeader(int id, std::string& value, int start) const;
    // Position (from 1) of the one line removed, -1 when none.
    int removeHeader(int id, int start);
    // Replaces a once-header in place or appends; -1 for an id without name.
    int setHeader(int id, const std::string& value);
    // The attachment's file name as readers show it: Content-Disposition's
    // filename, else Content-Type's name, RFC 2231 continuations joined and
    // charsets converted, RFC 2047 words decoded, in UTF-8, every control
    // character made "_". Flags the owner malformed, and gives no name, when
    // the names given differ and [message] malformed_file_name_check is on.
    // grammarName (when given) gets the name that readers of the header
    // grammar show where it is another one (else it is emptied): the name
    // rules apply to it too.
    int getFileName(std::string& name, std::string* grammarName = nullptr);
    void copyStandardHeaders(QorMIMENode* other) const;
    void copyProprietaryHeaders(QorMIMENode* other) const;
    void copyHeaders(QorMIMENode* other) const;

    // Stores one header line in its set, a CR or LF in it as a space (one
    // stored line must stay one line when written); -1 for a repeated
    // once-header.
    int addHeaderLine(std::string line);
    // Kind and boundary from the ";"-tokens of a Content-Type value.
    void parseContentType(const std::vector<std::string>& tokens);

    // Adds stamp (UTF-8) to this text/plain or text/html part, converted to
    // the part's charset and re-encoded in its own transfer encoding; headers
    // stay as they are. 0 when stamped; -1 leaves the part exactly as it was.
    [[nodiscard]] int addStampToText(const std::string& stamp, int location);

    [[nodiscard]] int writeNode(QorFile* out);
    [[nodiscard]] int writeHeaders(QorFile* out);
    [[nodiscard]] int writeStandardHeaders(QorFile* out);
    [[nodiscard]] int writeProprietaryHeaders(QorFile* out);
    [[nodiscard]] int writeBody(QorFile* out);
    [[nodiscard]] int writePreamble(QorFile* out);
    [[nodiscard]] int writeEpilogue(QorFile* out);

private:
    friend class QorMIME;
    enum Section { kPreamble, kBody, kEpilogue };

    void parse();
    int parseHeaders();
    // Kind, boundary and the media-type flags from a Content-Type value,
    // parameters read as mail readers read them.
    void takeContentType(const std::string& value);
    void headersEditedNow();
    // Malformed, with the debug line that says why.
    void malformedBecause(const char* why);
    // Whether the line at the reader continues the header block as Python's
    // email reads it (a field, a continuation, a "From " line); false when it
    // starts the body.
    bool headerLineAhead();
    // addHeaderLine for a line of the parser, which holds no CR or LF;
    // folded when the field came in more than one physical line.
    int storeHeaderLine(std::string line, bool folded = false);
    // Whether the Content-Type or Content-Transfer-Encoding value of header
    // id, read as received and by its grammar, gives one type, boundary and
    // transfer encoding.
    bool readersAgree(int id, const std::string& value) const;
    // False when the parse stopped early (the epilogue is then not read).
    bool parseChildren();
    void parseEmbedded();
    // An embedded message sent in a transfer encoding: decoded, then parsed.
    void parseEncodedEmbedded();
    // Takes message as the nested message when it was parsed whole; false
    // (this node or the owner marked) when not.
    bool adoptNested(std::unique_ptr<QorMIME> message);
    // Records the line that ended a section (a stop line, or "" at the end).
    void noteEndingLine();
    // A uuencoded body as readers read it: no begin line leaves it unencoded,
    // a line some readers decode and others refuse makes it malformed, and
    // so does a body that decodes to more than kMaxUUDecodedRatio times its
    // size.
    void checkUUBody();
    // Whether what this node writes last ends where a delimiter line may
    // follow without a line end of its own.
    bool endsAtBreak() const;
    // This multipart's body as it came, with what the scan changed.
    int writeParsedParts(QorFile* out);
    int writeEmptyPart(QorFile* out);
    int readPreamble() { return readSection(kPreamble); }
    int readBody() { return readSection(kBody); }
    int readEpilogue() { return readSection(kEpilogue); }
    int readSection(Section which);
    std::string bodySuffix();
    void setLastLine(const std::string& line);

    std::vector<std::string> proprietaryHeaders;
    std::unique_ptr<QorFile> preamble;
    std::unique_ptr<QorFile> epilogue;
    std::unique_ptr<QorFile> body;
    std::unique_ptr<QorMIME> nested;
    std::vector<std::string> standardHeaders;
    Children children;
    QorMIMENode* parent = nullptr;
    QorMIMENode* nextSibling = nullptr;
    int kind = kNodeText;
    int encoding = kEncodingNone;
    std::string boundary;
    QorMIME* owner = nullptr;
    int headersDone = 0;
    std::string lastLine;
    // multipart/digest: a part without Content-Type is an embedded message.
    bool digest = false;
    // message/partial: a fragment is scanned as it stands, never parsed;
    // one that is the whole message (total=1) is.
    bool partial = false;
    // The boundary parameter is missing, or holds a fold, a CR or a LF: no
    // line of the body can be read as a delimiter alike by every reader.
    bool unusableBoundary = false;

    // What came, for writing an unchanged node back as it came.
    QorHeaderLayout headerLayout;  // with the header sets, the block as it came
    std::string rawSeparator;  // the empty line that ended it, if one did
    std::string rawDelimiter;  // the delimiter line before this part
    std::string rawClose;      // a multipart's closing delimiter line
    bool headersEdited = true;  // false while the header block is as it came
    // getFileName's last answer while the standard headers stay as they
    // were: the parse and every filter stage ask for it. Names that disagree
    // are never kept, so their finding is made on every call. The grammar's
    // name is kept with it: a name only that reading gives must reach every
    // caller that asks, whoever asked first.
    std::string fileName;
    std::string grammarFileName;
    bool fileNameKnown = false;
    bool bodyChanged = true;    // false while the body is as it came
    bool bodyBreak = false;     // the body ended where a delimiter line followed
    bool epilogueBreak = false;
    bool rawParts = false;      // the parts' delimiters came from the source
    // The body of an embedded message sent in a transfer encoding, as it came.
    std::unique_ptr<QorFile> rawEncoded;
};

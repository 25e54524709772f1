// Inline stamps: the stamp file with its template variables, the choice of
// text parts, the stamping of one part in its own charset and transfer
// encoding, and the wrap into a new multipart/mixed root. A part is replaced
// only by a body that was written whole; the stamp file is bounded, values
// from mail are one capped line, and an HTML part gets exactly one copy.
#include <time.h>

#include <cstring>
#include <memory>
#include <string>

#include "QorCodec.h"
#include "QorConfig.h"
#include "QorICUWrapper.h"
#include "QorLog.h"
#include "QorMIMEParams.h"
#include "QorMIMEInternal.h"
#include "QorMIMEParser.h"
#include "QorNotificationVariables.h"
#include "QorTempFile.h"

namespace {

constexpr int kBlock = 4096;
// Largest piece handed to a codec or a file in one call.
constexpr size_t kMaxPiece = 1 << 20;

constexpr const char* kHtmlTopOpen = "\n<table>\n<tr>\n<td>";
constexpr const char* kHtmlTopClose = "</td>\n</tr>\n</table>\n<br>\n<br>\n";
constexpr const char* kHtmlBottomOpen = "<br>\n<br>\n<table>\n<tr>\n<td>";
constexpr const char* kHtmlBottomClose = "</td>\n</tr>\n</table>\n";
constexpr const char* kPlainSeparator = "\r\n\r\n";

constexpr const char* kNoStampFile = "Can't open stamp files. Give up adding stamps to the message body.";

// site is the caller's QOR_SITE(kMIMESource), so the line names the logging statement.
void debugLine(int level, const QorLogSite& site, const std::string& text)
{
    if (QorLog::getLevel() > level) QorLog::getLog(kLogDebug) << site << text << std::endl;
}

void generalLine(int level, const std::string& text)
{
    if (QorLog::getLevel() > level) QorLog::getLog(kLogGeneral) << text << std::endl;
}

// The media type of a Content-Type value, lower case.
std::string mediaType(const std::string& contentType)
{
    std::string type = contentType.substr(0, contentType.find(';'));
    trimLeft(type, " \t");
    trimRight(type, " \t");
    return toLower(type);
}

// Only these two take a stamp: in any other text type (a calendar invitation,
// CSV data) the stamp would corrupt the content. No Content-Type at all is
// plain text.
bool stampable(const QorMIMENode& node)
{
    if (node.getKind() != kNodeText) return false;
    std::string value;
    if (node.getHeader(kHeaderContentType, value, 0) < 0) return true;
    std::string type = mediaType(value);
    return type == "text/plain" || type == "text/html";
}

// Complete character references: a stamp (with mail-borne file names in it)
// must never become markup.
std::string escapeHtml(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '<')
            out += "&#60;";
        else if (c == '>')
            out += "&#62;";
        else
            out += c;
    }
    return out;
}

// The charset parameter's value, as mail readers read the part; false when
// the value names none.
bool charsetOf(const std::string& contentType, std::string& charset)
{
    const QorMIMEParams params(contentType);
    const QorMIMEParam* p = params.find("charset");
    if (!p) return false;
    charset = pythonStrip(QorMIMEParams::text(*p));
    return true;
}

// Receives the new text piece by piece and writes it, encoded, into the new
// body; the first failure sticks.
class BodyWriter {
public:
    BodyWriter(QorTempFile* file, int encoding) : out(file), codec(makeEncoder(encoding, file)) {}

    bool start(const std::string& uuName)
    {
        if (codec) {
            codec->setName(uuName);
            ok = codec->start() >= 0;
        }
        return ok;
    }
    bool put(const char* data, size_t length)
    {
        while (ok && length > 0) {
            size_t n = length < kMaxPiece ? length : kMaxPiece;
            if (codec)
                ok = codec->update(data, static_cast<unsigned>(n)) >= 0;
            else
                ok = out->write(reinterpret_cast<const unsigned char*>(data), static_cast<int>(n)) ==
                     static_cast<int>(n);
            data += n;
            length -= n;
        }
        return ok;
    }
    bool put(const std::string& s) { return put(s.data(), s.size()); }
    bool finish()
    {
        if (ok && codec) ok = codec->finish(nullptr, 0) >= 0;
        if (ok) ok = out->flush() == 0 && !out->failed();
        return ok;
    }

private:
    QorTempFile* out;
    std::unique_ptr<QorCodec> codec;
    bool ok = true;
};

enum class Placed { kStamped, kFailed };

// The whole text with before in front of it and after behind it.
Placed placeAround(QorFile* source, const std::string& before, const std::string& after, BodyWriter& out)
{
    if (!out.put(before)) return Placed::kFailed;
    if (source) {
        unsigned char buffer[kBlock];
        for (;;) {
            int n = source->read(buffer, kBlock);
            if (n < 0) return Placed::kFailed;
            if (n == 0) break;
            if (!out.put(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n)))
                return Placed::kFailed;
        }
    }
    return out.put(after) ? Placed::kStamped : Placed::kFailed;
}

// Plain text: the stamp and an empty line in front of the text, or behind it.
Placed placePlain(QorFile* source, const std::string& stamp, int location, BodyWriter& out)
{
    if (location == kStampTop) return placeAround(source, stamp + kPlainSeparator, "", out);
    return placeAround(source, "", kPlainSeparator + stamp, out);
}

enum class Found { kSpot, kNone, kFailed };

// Where the wrapped stamp goes: in front of byte offset of line number line.
struct Spot {
    unsigned long long line = 0;
    size_t offset = 0;
};

// The one place of an HTML stamp: right after the first BODY start tag (top)
// or right before the last BODY end tag (bottom). A hostile part with
// thousands of BODY tags still gets one copy.
Found findHtmlSpot(QorFile* source, bool top, Spot& spot)
{
    bool found = false;
    bool openTag = false;  // "<BODY" seen, its ">" not yet
    std::string line, upper;
    unsigned long long number = 0;
    int n = 0;
    for (; (n = source->readLine(line, 0)) > 0; ++number) {
        size_t q = std::string::npos;
        if (openTag) {
            q = line.find('>');
        } else {
            upper = line;
            toUpper(upper);
            size_t p = top ? upper.find("<BODY") : upper.rfind("</BODY>");
            if (p == std::string::npos) continue;
            if (!top) {
                spot = {number, p};
                found = true;
                continue;
            }
            q = line.find('>', p);
            openTag = q == std::string::npos;
        }
        if (q != std::string::npos) {
            spot = {number, q + 1};
            return Found::kSpot;
        }
    }
    if (n < 0) return Found::kFailed;
    if (openTag) debugLine(3, QOR_SITE(kMIMESource), "Can't find '>' from BODY tag.");
    return found ? Found::kSpot : Found::kNone;
}

// HTML: a first pass finds the place, a second copies the text line by line
// with the wrapped stamp put in there; nothing but one line is held. Without
// the BODY tag that the place needs, the stamp goes at the start or the end
// of the text, which a browser shows all the same: every view of the message
// shows it once.
Placed placeHtml(QorFile* source, const std::string& stamp, int location, BodyWriter& out)
{
    const bool top = location == kStampTop;
    const std::string wrapped = top ? kHtmlTopOpen + stamp + kHtmlTopClose
                                    : kHtmlBottomOpen + stamp + kHtmlBottomClose;
    Spot spot;
    Found found = source ? findHtmlSpot(source, top, spot) : Found::kNone;
    if (found == Found::kFailed) return Placed::kFailed;
    if (source && source->reopen(O_RDONLY, kBlock) < 0) return Placed::kFailed;
    if (found == Found::kNone) {
        debugLine(3, QOR_SITE(kMIMESource), "No BODY tag, inline notification at the edge of the text.");
        return top ? placeAround(source, wrapped, "", out) : placeAround(source, "", wrapped, out);
    }

    bool placed = false;
    std::string line;
    unsigned long long number = 0;
    int n = 0;
    for (; (n = source->readLine(line, 0)) > 0; ++number) {
        bool ok;
        if (number != spot.line) {
            ok = out.put(line);
        } else {
            if (spot.offset > line.size()) return Placed::kFailed;
            ok = out.put(line.data(), spot.offset) && out.put(wrapped) &&
                 out.put(line.data() + spot.offset, line.size() - spot.offset);
            placed = true;
        }
        if (!ok) return Placed::kFailed;
    }
    if (n < 0 || !placed) return Placed::kFailed;
    return Placed::kStamped;
}

// Writes the stamped text of node into a new body file; null (with the
// reason logged) when anything fails, so that the caller keeps the old body.
std::unique_ptr<QorFile> stampedBody(const QorMIMENode& node, const std::string& stamp, int location)
{
    std::string contentType;
    (void)node.getHeader(kHeaderContentType, contentType, 0);
    trimLeft(contentType, " \t");
    if (!stampable(node)) {
        debugLine(3, QOR_SITE(kMIMESource), "Not a plain-text or HTML part, no inline notification.");
        return nullptr;
    }
    const bool html = mediaType(contentType) == "text/html";

    // Cheap checks first: nothing is decoded for a stamp that cannot go in.
    std::string charset;
    if (!charsetOf(contentType, charset)) {
        debugLine(3, QOR_SITE(kMIMESource), "Can't find charset information, give up.");
        return nullptr;
    }
    debugLine(2, QOR_SITE(kMIMESource), "Convert stamp from UTF-8 to " + logSafe(charset));
    std::string converted;
    // -1 (too large, no memory) is a failure too: never a stamp-less "success".
    if (convertCharset(charset.c_str(), "UTF-8", html ? escapeHtml(stamp) : stamp, converted) <= 0) {
        debugLine(3, QOR_SITE(kMIMESource), "Fail to Convert inline stamp.");
        return nullptr;
    }

    // Made on every call, so a kept copy shows what was decoded.
    std::unique_ptr<QorTempFile> decoded = makeWorkFile("ZEPA-ADDSTAMP-DE", "", kBlock);
    QorFile* source = node.getBodyFile();
    if (source && (!source->isValid() || source->reopen(O_RDONLY, kBlock) < 0)) {
        debugLine(2, QOR_SITE(kMIMESource), "Can't create body for inline notification.");
        return nullptr;
    }
    std::string uuName;
    if (std::unique_ptr<QorCodec> decoder = makeDecoder(node.getEncoding(), decoded.get())) {
        bool ok = decoded->isValid() && (!source || decoder->updateFromFile(source) >= 0) &&
                  decoder->finish(nullptr, 0) >= 0 && decoded->flush() == 0 && !decoded->failed() &&
                  decoded->reopen(O_RDONLY, kBlock) == 0;
        if (!ok) {
            debugLine(2, QOR_SITE(kMIMESource), "Can't decode body for inline notification.");
            return nullptr;
        }
        uuName = decoder->getName();
        source = decoded.get();
    }

    std::unique_ptr<QorTempFile> fresh = makeWorkFile("ZEPA-ADDSTAMP-EN", "", kBlock);
    if (!fresh->isValid()) {
        debugLine(2, QOR_SITE(kMIMESource), "Can't create encoded body for inline notification.");
        return nullptr;
    }
    BodyWriter out(fresh.get(), node.getEncoding());
    Placed placed = Placed::kFailed;
    if (out.start(uuName))
        placed = html ? placeHtml(source, converted, location, out)
                      : placePlain(source, converted, location, out);
    if (placed == Placed::kStamped && !out.finish()) placed = Placed::kFailed;
    if (placed == Placed::kFailed) {
        debugLine(2, QOR_SITE(kMIMESource), "Can't write encoded body for inline notification.");
        return nullptr;
    }
    return fresh;
}

// The date and time variable: local time, "%Y/%m/%d %H:%M:%S".
std::string localTimeText()
{
    time_t now = time(nullptr);
    struct tm parts;
    char text[64];
    if (!localtime_r(&now, &parts) || strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &parts) == 0)
        return std::string();
    return text;
}

// A value from mail made fit for a stamp: it stays on its line, so it cannot
// forge a boundary or header line inside the part, and it is bounded. The cut
// backs off to the start of a UTF-8 sequence, so the stamp still converts.
std::string stampValue(std::string value)
{
    if (value.size() > kMaxStampValue) {
        size_t cut = kMaxStampValue;
        for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80; ++i)
            --cut;
        value.resize(cut);
    }
    for (char& c : value) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) c = ' ';
    }
    // A value at the start of a template line could still read as a
    // boundary line of the enclosing multipart.
    if (value.compare(0, 2, "--") == 0) value.insert(0, 1, ' ');
    return value;
}

// The first occurrence of each placeholder gets its value, made only when the
// placeholder is there; the virus name and file type only in the stamps that
// tell of them.
void fillVariables(std::string& text, int kind, const QorFilterEvent* event, const QorMIME& message)
{
    static const QorFilterEvent kNoEvent;
    const QorFilterEvent& e = event ? *event : kNoEvent;
    auto header = [&message](int id) {
        std::string value;
        (void)message.getHeader(id, value, 0);
        return value;
    };
    auto valueOf = [&](int id, std::string& value) {
        switch (id) {
        case kVarVirusName:
            if (kind != kStampVirusDetected) return false;
            value = e.virusName;
            return true;
        case kVarFileType:
            if (kind != kStampFileBlocked) return false;
            value = e.fileType;
            return true;
        case kVarAction: value = e.actionName; return true;
        case kVarDateTime: value = localTimeText(); return true;
        case kVarFileName: value = e.fileName; return true;
        case kVarMessageAction: value = e.messageActionName; return true;
        case kVarMessageId: value = header(kHeaderMessageId); return true;
        case kVarQuarantinePath:
            value = QorConfig::getInstance()->getString("attachment", "quarantine_path");
            return true;
        case kVarRcpts: value = e.recipients; return true;
        case kVarSender: value = e.sender; return true;
        case kVarSubject: value = header(kHeaderSubject); return true;
        default: return false;
        }
    };
    auto fill = [&valueOf](int id, std::string& out) {
        std::string value;
        if (!valueOf(id, value)) return false;
        out += stampValue(std::move(value));
        return true;
    };
    // Without a size limit the fill cannot fail.
    (void)fillPlaceholders(text, fill, true, std::string::npos);
}

// The whole stamp file; -1 when it cannot be opened or read whole, or
// holds more than limit bytes.
int readStampFile(int kind, long long limit, std::string& text)
{
    static const char* const kKeys[] = {"inline_file_blocked_msg", "inline_virus_free_msg",
                                        "inline_virus_detected_msg", "inline_disclaimer_msg"};
    const char* path = QorConfig::getInstance()->getString("notification", kKeys[kind]);
    QorDskFile file(path, O_RDONLY, 0600, kBlock);
    if (!file.isValid()) {
        generalLine(0, kNoStampFile);
        return -1;
    }
    unsigned char buffer[kBlock];
    for (;;) {
        int n = file.read(buffer, kBlock);
        if (n == 0) return 0;
        if (n < 0) {
            // A shortened stamp must not pass for the administrator's text.
            generalLine(0, "[ERROR] Can't read the stamp file " + logSafe(path) +
                               ". Give up adding stamps to the message body.");
            return -1;
        }
        if (static_cast<long long>(text.size()) > limit - n) {
            generalLine(0, "[ERROR] The stamp file " + logSafe(path) +
                               " is too large. Give up adding stamps to the message body.");
            return -1;
        }
        text.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
    }
}

// One stamp run over the chosen parts; notes whether the stamp part of an
// earlier conversion was among them and how it went.
struct StampRun {
    const std::string& text;
    int location;
    const QorMIMENode* stampPart;
    int stampPartResult = 1;  // 1: not tried in this run

    int stamp(QorMIMENode& node)
    {
        int r = node.addStampToText(text, location);
        if (&node == stampPart) stampPartResult = r;
        return r;
    }
};

bool startsWith(const std::string& s, const char* prefix, size_t length)
{
    return s.compare(0, length, prefix) == 0;
}

bool inAttachmentPosition(const QorMIMENode& node)
{
    std::string value;
    if (node.getHeader(kHeaderContentDisposition, value, 0) < 0) return false;
    toUpper(value);
    return value.find("ATTACHMENT") != std::string::npos;
}

// Signed or encrypted content: a stamp inside would break the signature or
// mean nothing, so the selection never enters it.
bool sealed(const QorMIMENode& node)
{
    std::string value;
    if (node.getHeader(kHeaderContentType, value, 0) < 0) return false;
    std::string type = mediaType(value);
    return type == "multipart/signed" || type == "multipart/encrypted";
}

// The result of the last stamping attempt, -1 when no part was chosen.
int stampChosenParts(QorMIMENode& root, StampRun& run)
{
    int result = -1;
    if (root.getKind() == kNodeText) return stampable(root) ? run.stamp(root) : -1;
    if (root.getKind() != kNodeMultipart || sealed(root)) return -1;

    std::string type;
    (void)root.getHeader(kHeaderContentType, type, 0);
    trimLeft(type, " \t");
    if (type.size() > 21 && startsWith(type, "multipart/alternative", 21)) {
        for (const auto& child : root.getChildren()) {
            debugLine(2, QOR_SITE(kMIMESource), "Start to add inline notification for multipart/alternative.");
            if (!stampable(*child)) continue;
            result = run.stamp(*child);
            if (result == -1) {
                debugLine(2, QOR_SITE(kMIMESource), "Add inline notification to miltipart/alternative fail.");
                break;
            }
        }
    } else if (type.size() > 16 && startsWith(type, "multipart/digest", 16)) {
        // The parts of a digest are messages of their own.
    } else if (type.size() > 15 && startsWith(type, "multipart/mixed", 15)) {
        for (const auto& child : root.getChildren()) {
            if (child->getKind() == kNodeText) {
                if (!stampable(*child)) continue;
                if (inAttachmentPosition(*child)) {
                    debugLine(3, QOR_SITE(kMIMESource), "Bypass text node in attachment position.");
                    continue;
                }
                result = run.stamp(*child);
                if (result == -1) {
                    debugLine(2, QOR_SITE(kMIMESource), "Add inline notification fail.");
                    break;
                }
            } else if (child->getKind() == kNodeMultipart && !sealed(*child)) {
                for (const auto& inner : child->getChildren()) {
                    if (!stampable(*inner)) continue;
                    result = run.stamp(*inner);
                    if (result == -1) {
                        debugLine(2, QOR_SITE(kMIMESource), "Add inline notification to multipart/mixed fail.");
                        break;
                    }
                }
            }
        }
    }
    return result;
}

}  // namespace

int QorMIMENode::addStampToText(const std::string& stamp, int location)
{
    try {
        std::unique_ptr<QorFile> fresh = stampedBody(*this, stamp, location);
        if (!fresh) return -1;
        body = std::move(fresh);  // the old body file goes (removed unless kept)
        bodyChanged = true;
        if (owner) owner->markEdited();
        return 0;
    } catch (...) {
        debugLine(2, QOR_SITE(kMIMESource), "Out of memory while adding inline notification.");
        return -1;
    }
}

int QorMIME::shrinkToMultipart()
{
    if (!root) return -1;
    try {
        auto top = std::make_unique<QorMIMENode>();
        root->copyStandardHeaders(top.get());
        root->copyProprietaryHeaders(top.get());
        newBoundary(top->boundary);
        top->kind = kNodeMultipart;
        top->owner = this;
        (void)top->setHeader(kHeaderContentType, "multipart/mixed;\tboundary=\"" + top->boundary + "\"");
        while (top->removeHeader(kHeaderContentDisposition, 0) > 0) {
        }
        // A multipart entity takes no transfer encoding but an identity one,
        // and a message that now has parts must say it is MIME.
        while (top->removeHeader(kHeaderContentTransferEncoding, 0) > 0) {
        }
        std::string version;
        if (top->getHeader(kHeaderMIMEVersion, version, 0) < 0)
            (void)top->setHeader(kHeaderMIMEVersion, "1.0");
        // Room for the old root and a stamp part: linking below cannot fail.
        top->children.reserve(2);
        root->parent = top.get();
        root->nextSibling = nullptr;
        top->children.push_back(std::move(root));
        root = std::move(top);
        convertedToMultipart = 1;
        edited = true;
        return 0;
    } catch (...) {
        return -1;
    }
}

int QorMIME::addInlineStamp(int kind, int location, const QorFilterEvent* event)
{
    if (kind < kStampFileBlocked || kind > kStampDisclaimer) {
        generalLine(1, "Unknown stamp type. Give up adding stamps to the message body.");
        return -1;
    }
    try {
        std::string text;
        if (readStampFile(kind, options.maxStampFile, text) < 0) return -1;
        if (text.empty()) return 0;
        if (kind == kStampFileBlocked || kind == kStampVirusDetected) fillVariables(text, kind, event, *this);
        if (!root) return -1;

        StampRun run{text, location, stampPart};
        int result = stampChosenParts(*root, run);
        if (result != -1) return 0;

        if (convertedToMultipart) {
            // Never a second level: the stamp part made by the earlier
            // conversion takes the stamp, unless it already has it.
            if (run.stampPartResult != 1) return run.stampPartResult;
            return stampPart ? stampPart->addStampToText(text, location) : -1;
        }

        debugLine(2, QOR_SITE(kMIMESource), "Start to shrink MIME Node.");
        auto part = std::make_unique<QorMIMENode>();
        part->body = makeWorkFile("ZEPA-ADDSTAMP-SH", "", kBlock);
        const char* charset = QorConfig::getInstance()->getString("notification", "charset");
        (void)part->setHeader(kHeaderContentType,
                              std::string("text/plain;\tcharset=\"") + charset + "\"");
        (void)part->setHeader(kHeaderContentTransferEncoding, "quoted-printable");
        part->kind = kNodeText;
        part->encoding = kEncodingQuotedPrintable;
        part->owner = this;
        // Stamped before the wrap: a stamp part that cannot be made leaves the
        // message as it was rather than wrapped around an empty part.
        if (!part->body->isValid() || part->addStampToText(text, location) != 0 ||
            shrinkToMultipart() != 0) {
            generalLine(0, "[ERROR] Can't make the inline stamp part; the message is left as it was.");
            return -1;
        }
        debugLine(2, QOR_SITE(kMIMESource), "Start to add new node for inline notification.");
        QorMIMENode* added = part.get();
        auto& list = root->children;  // room for it was reserved by the wrap
        added->parent = root.get();
        if (location == kStampTop) {
            added->nextSibling = list.front().get();
            list.insert(list.begin(), std::move(part));
        } else {
            list.back()->nextSibling = added;
            list.push_back(std::move(part));
        }
        stampPart = added;
        edited = true;
        return 0;
    } catch (...) {
        generalLine(0, "[ERROR] Out of memory while adding an inline stamp.");
        return -1;
    }
}

// TNEF decoder: reads the stream in place with seeks, so memory does not grow
// with an attachment's size. Every read is bounded by the attribute and the
// stream it lies in; a damaged stream fails and leaves no extracted file.
#include "tnef.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <ostream>

#include "QorBaseObj.h"
#include "QorConfig.h"
#include "QorICUWrapper.h"
#include "QorLog.h"
#include "QorTempFile.h"

namespace {

constexpr const char* kTnefSource = "../daemon/c_c++/src/tnef";
constexpr const char* kTnefPrefix = "ZEPA-TNEF";  // QorTempFile adds "-XXXXXX"
constexpr size_t kTempNameTail = sizeof("/ZEPA-TNEF-XXXXXX");
constexpr uint64_t kAttributeHead = 9;  // level, id, length
constexpr uint64_t kChecksumSize = 2;
constexpr uint64_t kSignatureSize = 4;
constexpr uint64_t kAttachKeySize = 2;
constexpr size_t kCopyChunk = 8192;
// Lines about a stream's damage logged per decoded file.
constexpr unsigned kMaxDamageLines = 16;

// MAPI property types and the tags that name an attachment.
constexpr uint16_t kPtI2 = 2, kPtLong = 3, kPtR4 = 4, kPtDouble = 5, kPtCurrency = 6,
                   kPtAppTime = 7, kPtError = 10, kPtBoolean = 11, kPtObject = 13, kPtI8 = 20,
                   kPtString8 = 30, kPtUnicode = 31, kPtSysTime = 64, kPtClsid = 72,
                   kPtBinary = 258;
constexpr uint16_t kMultiValued = 0x1000;
// Property ids (the upper half of a tag) that name an attachment or hold its data.
constexpr uint32_t kPropLongFileName = 0x3707;
constexpr uint32_t kPropDisplayName = 0x3001;
constexpr uint32_t kPropAttachData = 0x3701;
constexpr uint32_t kNamedFirst = 0x8000, kNamedLast = 0xFFFE;
constexpr uint32_t kNameKindId = 0, kNameKindString = 1;
constexpr uint64_t kGuidSize = 16;
constexpr uint32_t kIidMessage = 0x00020307;  // first u32 of IID_IMessage
constexpr uint64_t kIidSize = 16;

// A seek costs a system call and drops the stream's buffer: a step forward
// within a chunk is read through the buffer instead, so that a list of small
// properties does not read the file again for each.
bool seekTo(FILE* stream, uint64_t pos)
{
    const off_t here = ftello(stream);
    if (here >= 0 && pos >= static_cast<uint64_t>(here) && pos - static_cast<uint64_t>(here) <= kCopyChunk) {
        char skipped[kCopyChunk];
        const size_t n = static_cast<size_t>(pos - static_cast<uint64_t>(here));
        if (fread(skipped, 1, n, stream) == n) return true;
    }
    return pos <= static_cast<uint64_t>(INT64_MAX) &&
           fseeko(stream, static_cast<off_t>(pos), SEEK_SET) == 0;
}

// Room taken by n bytes of a variable-size value: padded to a multiple of 4.
uint64_t padded(uint64_t n)
{
    return (n + 3) & ~static_cast<uint64_t>(3);
}

// A read position inside [pos, end) of the stream; reads never pass end.
class Cursor {
public:
    Cursor(FILE* s, uint64_t from, uint64_t to) : stream(s), pos(from), end(to) {}

    bool take(void* buf, size_t n)
    {
        if (n > left() || !sync()) return false;
        if (fread(buf, 1, n, stream) != n) return false;
        pos += n;
        return true;
    }
    bool u32(uint32_t& v)
    {
        unsigned char b[4];
        if (!take(b, sizeof b)) return false;
        v = tnefGetLong(b);
        return true;
    }
    bool skip(uint64_t n)
    {
        if (n > left()) return false;
        pos += n;
        synced = false;
        return true;
    }
    // A string of len bytes at the cursor, which does not move.
    bool string(uint64_t len, char* buf, size_t size)
    {
        if (len > left() || !sync()) return false;
        synced = false;
        return tnefReadString(stream, len, buf, size) >= 0;
    }
    // At most max of the len bytes at the cursor, which does not move.
    bool bytes(uint64_t len, size_t max, std::string& out)
    {
        if (len > left() || !sync()) return false;
        synced = false;
        out.resize(len < max ? static_cast<size_t>(len) : max);
        return fread(&out[0], 1, out.size(), stream) == out.size();
    }
    // Positions the stream for a walk that reads on its own.
    bool handOver()
    {
        if (!sync()) return false;
        synced = false;
        return true;
    }
    uint64_t left() const { return end - pos; }
    uint64_t at() const { return pos; }

private:
    bool sync()
    {
        if (!synced && !seekTo(stream, pos)) return false;
        synced = true;
        return true;
    }

    FILE* stream;
    uint64_t pos;
    uint64_t end;
    bool synced = false;
};

std::string hex32(uint32_t v)
{
    char buf[16];
    (void)snprintf(buf, sizeof buf, "0x%08" PRIX32, v);
    return buf;
}

void logLine(const char* tag, const std::string& source, const std::string& text)
{
    if (QorLog::getLevel() <= 0) return;
    QorLog& log = QorLog::getLog(kLogGeneral);
    log << tag << " TNEF: " << text;
    if (!source.empty()) log << " (" << source << ")";
    log << std::endl;
}

void logError(const std::string& source, const std::string& text)
{
    logLine("[ERROR]", source, text);
}

// Whether a line about the stream's damage may still be logged: a stream
// damaged at every attribute would log more than its own size.
bool damageLogged(TnefWalk& walk)
{
    if (walk.damageLines > kMaxDamageLines) return false;
    if (++walk.damageLines <= kMaxDamageLines) return true;
    logError(walk.source, "further damage not logged");
    return false;
}

void logFailure(TnefWalk& walk, const std::string& what, uint64_t offset)
{
    if (damageLogged(walk)) logError(walk.source, what + " at offset " + std::to_string(offset));
}

// Counts the streams currently open, on every exit.
class DepthGuard {
public:
    explicit DepthGuard(int& d) : depth(d) { ++depth; }
    ~DepthGuard() { --depth; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;

private:
    int& depth;
};

// Bytes one value of a fixed-size type takes in the stream, padding
// included; 0 for other types.
uint64_t fixedValueSize(uint16_t type)
{
    switch (type) {
    case kPtI2:
    case kPtLong:
    case kPtR4:
    case kPtError:
    case kPtBoolean:
        return 4;
    case kPtDouble:
    case kPtCurrency:
    case kPtAppTime:
    case kPtI8:
    case kPtSysTime:
        return 8;
    case kPtClsid:
        return 16;
    default:
        return 0;
    }
}

bool isVariableSize(uint16_t type)
{
    return type == kPtString8 || type == kPtUnicode || type == kPtBinary || type == kPtObject;
}

// A named property's name: a GUID, then a numeric id or a padded UTF-16 string.
bool skipPropertyName(Cursor& c)
{
    uint32_t kind = 0, value = 0;
    if (!c.skip(kGuidSize) || !c.u32(kind) || !c.u32(value)) return false;
    if (kind == kNameKindId) return true;
    if (kind == kNameKindString) return c.skip(padded(value));
    return false;
}

// The name rules of an attachment's property list: a long file name that is
// only an extension waits for the display name to go in front of it; of two
// long file names (one 8-bit, one Unicode) the last counts, as for readers.
struct NameState {
    std::string name;
    std::string extension;
    bool haveExtension = false;
    bool haveName = false;

    void take(uint32_t id, const char* value)
    {
        if (id == kPropLongFileName) {
            if (value[0] == '\0' || value[0] == '.') {
                extension = value;
                haveExtension = true;
            } else {
                name = value;
                haveName = true;
            }
        } else if (id == kPropDisplayName && haveExtension) {
            name = std::string(value) + extension;
            haveName = true;
            haveExtension = false;
        }
    }
};

struct PendingData {
    bool present = false;
    uint32_t length = 0;
    uint64_t offset = 0;
};

// Per-stream state: what the current attachment has given so far.
struct StreamState {
    char title[kTnefNameSize] = {};
    PendingData data;
};

// Ends the walk for good, for the first cause found; false.
bool failFatal(TnefWalk& walk, int cause)
{
    walk.fatal = true;
    if (walk.cause == kTnefNoFailure) walk.cause = cause;
    return false;
}

// Writes the pending data out and hands the file over; false ends the walk
// (walk.stopped or walk.fatal says why).
bool extractPending(FILE* stream, PendingData& data, const char* name, TnefWalk& walk,
                    TnefExtractContext* context)
{
    if (!data.present) return true;
    TnefAttribute record;
    record.id = attAttachData;
    record.length = data.length;
    record.dataOffset = data.offset;
    data = PendingData();

    if (walk.files >= context->maxFiles) {
        logError(walk.source, "more than " + std::to_string(context->maxFiles) + " attachments");
        return failFatal(walk, kTnefOverCap);
    }
    if (record.length > context->maxBytes - walk.bytes) {
        logError(walk.source,
                 "attachments larger than " + std::to_string(context->maxBytes) + " bytes");
        return failFatal(walk, kTnefOverCap);
    }
    std::string path;
    if (tnefSaveAttachment(record, stream, path) != kTnefSaved) return failFatal(walk, kTnefWorkFailed);
    walk.written.push_back(path);
    ++walk.files;
    walk.bytes += record.length;
    (void)snprintf(context->path, sizeof context->path, "%s", path.c_str());

    if (QorLog::getLevel() > 2)
        QorLog::getLog(kLogDebug) << QOR_SITE(kTnefSource) << "Extract from TNEF:["
                                  << logSafe(name) << "][" << path << "]" << std::endl;
    if (context->onFile(name, context, context->userData) == kTnefStop) {
        walk.stopped = true;
        return false;
    }
    return true;
}

// Notes data to hand over like an attached file; false (the walk ended)
// past the file cap.
bool noteObject(TnefAttribute& attribute, uint64_t offset, uint32_t length, TnefWalk& walk,
                TnefExtractContext* context)
{
    if (attribute.objects.size() >= context->maxFiles) {
        logError(walk.source, "more than " + std::to_string(context->maxFiles) + " attachments");
        return failFatal(walk, kTnefOverCap);
    }
    attribute.objects.push_back(TnefObjectData{offset, length});
    return true;
}

// Name under which an embedded stream that could not be walked is handed over.
constexpr const char* kUnwalkedName = "winmail.dat";

// One value of a PT_OBJECT property at the cursor: its length, the interface
// id, the object. An embedded message is walked at once; of one that cannot
// be walked (damaged, or nested too deep) the part not walked is handed over
// whole, so that what it holds is still scanned. Any other object is noted,
// to be handed over like an attached file. The cursor ends behind the value.
bool walkObject(FILE* stream, Cursor& c, TnefAttribute& attribute, TnefWalk& walk,
                TnefExtractContext* context)
{
    uint32_t len = 0, iid = 0;
    if (!c.u32(len) || len < kIidSize || len > c.left()) return false;
    const uint64_t valueEnd = c.at() + std::min<uint64_t>(padded(len), c.left());
    const uint64_t start = c.at() + kIidSize;
    const uint64_t end = c.at() + len;
    if (!c.u32(iid) || !c.skip(kIidSize - 4)) return false;
    if (iid != kIidMessage) {
        return noteObject(attribute, start, len - static_cast<uint32_t>(kIidSize), walk, context) &&
               c.skip(valueEnd - c.at());
    }
    if (!c.handOver()) return false;
    int rc = tnefDecodeStream(stream, len - kIidSize, walk, context);
    if (rc != kTnefOk && !walk.fatal && !walk.stopped) {
        // Only the part not walked: what was walked has been handed over.
        uint64_t from = walk.failedAt >= start && walk.failedAt < end ? walk.failedAt : start;
        logFailure(walk, "embedded message not decoded, the rest handed over whole", from);
        PendingData rest{true, static_cast<uint32_t>(end - from), from};
        // A stop or a failure shows in walk, where the caller looks.
        (void)extractPending(stream, rest, kUnwalkedName, walk, context);
    }
    return c.skip(valueEnd - c.at());
}

// A Unicode (UTF-16LE) name up to its first NUL, as UTF-8 of at most
// kTnefMaxString bytes; empty when it cannot be converted.
std::string unicodeName(const std::string& utf16)
{
    size_t n = 0;
    while (n + 1 < utf16.size() && (utf16[n] != '\0' || utf16[n + 1] != '\0')) n += 2;
    std::string utf8;
    if (convertCharset("UTF-8", "UTF-16LE", utf16.substr(0, n), utf8) <= 0) return std::string();
    size_t keep = utf8.size() < kTnefMaxString ? utf8.size() : kTnefMaxString;
    // Never half a character.
    while (keep < utf8.size() && keep > 0 && (static_cast<unsigned char>(utf8[keep]) & 0xC0) == 0x80) --keep;
    utf8.resize(keep);
    const size_t nul = utf8.find('\0');
    if (nul != std::string::npos) utf8.resize(nul);
    return utf8;
}

void copyName(char* to, const char* from)
{
    (void)snprintf(to, kTnefNameSize, "%s", from);
}

// Hands over the embedded objects of an attribute's property list under
// name; false ends the walk.
bool extractObjects(const TnefAttribute& attribute, FILE* stream, const char* name, TnefWalk& walk,
                    TnefExtractContext* context)
{
    for (const TnefObjectData& object : attribute.objects) {
        PendingData data{true, object.length, object.offset};
        if (!extractPending(stream, data, name, walk, context)) return false;
    }
    return true;
}

// Acts on one attribute of the stream; false ends the walk.
bool actOn(const TnefAttribute& attribute, FILE* stream, StreamState& state, TnefWalk& walk,
           TnefExtractContext* context)
{
    switch (attribute.id) {
    case attAttachTitle:
        copyName(state.title, attribute.name);
        return true;
    case attAttachData:
        // A second data block of one attachment is handed over too, never
        // silently replaced.
        if (!extractPending(stream, state.data, state.title, walk, context)) return false;
        state.data = PendingData{true, attribute.length, attribute.dataOffset};
        return true;
    case attAttachment: {
        char name[kTnefNameSize];
        copyName(name, attribute.name[0] != '\0' ? attribute.name : state.title);
        // Data of its own beside an embedded message is handed over too: the
        // walk of the message does not cover it.
        bool go = extractPending(stream, state.data, name, walk, context) &&
                  extractObjects(attribute, stream, name, walk, context);
        // Nothing of this attachment may stick to the next one.
        state = StreamState();
        return go;
    }
    case attMAPIProps:
        return extractObjects(attribute, stream, attribute.name, walk, context);
    default:
        return true;
    }
}

}  // namespace

uint32_t tnefGetLong(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint16_t tnefGetShort(const unsigned char* p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

int tnefReadString(FILE* stream, uint64_t length, char* buffer, size_t bufferSize)
{
    if (!buffer || bufferSize == 0) return -1;
    buffer[0] = '\0';
    size_t n = bufferSize - 1 < kTnefMaxString ? bufferSize - 1 : kTnefMaxString;
    if (length < n) n = static_cast<size_t>(length);
    if (fread(buffer, 1, n, stream) != n) {
        buffer[0] = '\0';
        return -1;
    }
    buffer[n] = '\0';
    return static_cast<int>(n);
}

int tnefCheckSignature(FILE* stream, uint64_t size)
{
    unsigned char b[kSignatureSize];
    if (size < kSignatureSize || fread(b, 1, sizeof b, stream) != sizeof b)
        return kTnefShortSignature;
    if (tnefGetLong(b) != kTnefSignature) return kTnefBadSignature;
    if (size < kSignatureSize + kAttachKeySize ||
        fread(b, 1, kAttachKeySize, stream) != kAttachKeySize)
        return kTnefShortSignature;
    return kTnefOk;
}

int tnefSaveAttachment(const TnefAttribute& record, FILE* stream, std::string& path)
{
    std::string dir = QorConfig::getInstance()->getString("admin", "tmp_path");
    if (dir.size() + kTempNameTail > kTnefPathSize) {
        logError("", "[admin] tmp_path too long for an attachment file");
        return kTnefNotSaved;
    }
    // Written straight to disk: the caller reads the file by its path.
    QorTempFile file(dir.c_str(), kTnefPrefix, "", 0, 0, static_cast<int>(kCopyChunk));
    if (!file.isValid() || file.toDisk() != 0) {
        logError("", "cannot create an attachment file in " + dir);
        return kTnefNotSaved;
    }
    bool ok = seekTo(stream, record.dataOffset);
    unsigned char chunk[kCopyChunk];
    for (uint64_t left = record.length; ok && left > 0;) {
        size_t n = left < kCopyChunk ? static_cast<size_t>(left) : kCopyChunk;
        ok = fread(chunk, 1, n, stream) == n &&
             file.write(chunk, static_cast<int>(n)) == static_cast<int>(n);
        left -= n;
    }
    if (ok) ok = file.flush() == 0;
    if (!ok) {
        logError("", std::string("cannot write attachment file ") + file.getPathCStr());
        return kTnefNotSaved;  // keep clear: closing removes it
    }
    file.setKeep(1);
    path = file.getPathCStr();
    if (file.close() != 0) {
        (void)unlink(path.c_str());
        logError("", "cannot write attachment file " + path);
        return kTnefNotSaved;
    }
    return kTnefSaved;
}

int tnefReadMapiProps(FILE* stream, uint64_t start, uint64_t end, TnefAttribute& attribute,
                      TnefWalk& walk, TnefExtractContext* context)
{
    Cursor c(stream, start, end);
    NameState names;
    bool ok = true;
    uint32_t count = 0;
    if (!c.u32(count)) ok = false;
    for (uint32_t i = 0; ok && i < count; ++i) {
        uint32_t tag = 0, values = 1;
        if (!c.u32(tag)) {
            ok = false;
            break;
        }
        uint16_t type = static_cast<uint16_t>(tag & 0xFFFF);
        uint32_t id = tag >> 16;
        bool multi = (type & kMultiValued) != 0;
        uint16_t base = static_cast<uint16_t>(type & ~kMultiValued);
        if (id >= kNamedFirst && id <= kNamedLast && !skipPropertyName(c)) {
            ok = false;
            break;
        }
        if ((multi || isVariableSize(base)) && !c.u32(values)) {
            ok = false;
            break;
        }
        if (uint64_t size = fixedValueSize(base)) {
            ok = values <= c.left() / size && c.skip(values * size);
            continue;
        }
        // A value of unknown size hides where the next property starts.
        if (!isVariableSize(base) || (multi && base == kPtObject)) break;
        if (base == kPtObject) {
            for (uint32_t v = 0; ok && v < values; ++v) ok = walkObject(stream, c, attribute, walk, context);
            if (walk.fatal || walk.stopped) break;
            continue;
        }
        for (uint32_t v = 0; ok && v < values; ++v) {
            uint32_t len = 0;
            if (!c.u32(len) || len > c.left()) {
                ok = false;
                break;
            }
            if (base == kPtString8 && !multi && v == 0) {
                char value[kTnefMaxString + 1];
                ok = c.string(len, value, sizeof value);
                if (ok) names.take(id, value);
            } else if (base == kPtUnicode && !multi && v == 0 && (id == kPropLongFileName || id == kPropDisplayName)) {
                std::string value;
                ok = c.bytes(len, 2 * kTnefMaxString, value);
                if (ok) names.take(id, unicodeName(value).c_str());
            } else if (base == kPtBinary && !multi && id == kPropAttachData) {
                // Readers take an attachment's data from here before its
                // data attribute: both are handed over.
                if (!noteObject(attribute, c.at(), len, walk, context)) break;
            }
            ok = ok && c.skip(padded(len) < c.left() ? padded(len) : c.left());
        }
        if (walk.fatal) break;
    }
    if (names.haveName) copyName(attribute.name, names.name.c_str());
    return ok ? kTnefOk : kTnefFailed;
}

int tnefReadAttribute(FILE* stream, uint64_t pos, uint64_t end, TnefAttribute& attribute,
                      uint64_t& next, TnefWalk& walk, TnefExtractContext* context)
{
    attribute = TnefAttribute();
    Cursor c(stream, pos, end);
    unsigned char head[kAttributeHead];
    if (!c.take(head, sizeof head)) {
        logFailure(walk, "stream ends inside an attribute header", pos);
        return kTnefFailed;
    }
    attribute.level = head[0];
    attribute.id = tnefGetLong(head + 1);
    attribute.length = tnefGetLong(head + 5);
    attribute.dataOffset = c.at();
    if (attribute.length > c.left() || c.left() - attribute.length < kChecksumSize) {
        logFailure(walk, "attribute " + hex32(attribute.id) + " runs past its stream", pos);
        return kTnefFailed;
    }
    next = attribute.dataOffset + attribute.length + kChecksumSize;
    switch (attribute.id) {
    case attAttachTitle:
        if (tnefReadString(stream, attribute.length, attribute.name, sizeof attribute.name) < 0) {
            logFailure(walk, "cannot read an attachment title", attribute.dataOffset);
            return kTnefFailed;
        }
        break;
    case attMAPIProps:
    case attAttachment:
        if (tnefReadMapiProps(stream, attribute.dataOffset, attribute.dataOffset + attribute.length,
                              attribute, walk, context) != kTnefOk)
            logFailure(walk, "damaged property list", attribute.dataOffset);
        break;
    default:
        break;
    }
    return kTnefOk;
}

int tnefDecodeStream(FILE* stream, uint64_t size, TnefWalk& walk, TnefExtractContext* context)
{
    if (!stream || !context || !context->onFile) return kTnefFailed;
    DepthGuard guard(walk.depth);
    off_t here = ftello(stream);
    if (here < 0) {
        if (walk.cause == kTnefNoFailure) walk.cause = kTnefWorkFailed;
        return kTnefFailed;
    }
    const uint64_t start = static_cast<uint64_t>(here);
    walk.failedAt = start;
    if (walk.depth > kTnefMaxDepth) {
        logFailure(walk, "embedded messages nested too deep, not decoded", start);
        return kTnefFailed;
    }
    if (size > UINT64_MAX - start) return kTnefFailed;
    int sig = tnefCheckSignature(stream, size);
    if (sig != kTnefOk) {
        logFailure(
            walk, sig == kTnefBadSignature ? "wrong signature" : "stream ends inside the signature",
            start);
        return kTnefFailed;
    }
    const uint64_t end = start + size;
    StreamState state;
    // The data still pending was not handed over either.
    auto failAt = [&walk, &state](uint64_t pos) {
        walk.failedAt = state.data.present ? std::min<uint64_t>(state.data.offset, pos) : pos;
        return kTnefFailed;
    };
    for (uint64_t pos = start + kSignatureSize + kAttachKeySize; pos < end;) {
        // A few stray bytes behind the last attribute (a line end added on
        // the way) hold no attachment: what came before them stands.
        if (end - pos < kAttributeHead) {
            if (damageLogged(walk))
                logLine("[WARNING]", walk.source,
                        std::to_string(end - pos) + " stray bytes after the last attribute ignored at offset " +
                            std::to_string(pos));
            break;
        }
        TnefAttribute attribute;
        uint64_t next = 0;
        if (tnefReadAttribute(stream, pos, end, attribute, next, walk, context) != kTnefOk ||
            walk.fatal)
            return failAt(pos);
        if (walk.stopped) return kTnefOk;
        if (next <= pos) {
            logFailure(walk, "walk does not advance", pos);
            return failAt(pos);
        }
        pos = next;
        if (!actOn(attribute, stream, state, walk, context))
            return walk.stopped ? kTnefOk : kTnefFailed;
    }
    // Data that no attachment record closed is handed over all the same.
    if (!extractPending(stream, state.data, state.title, walk, context))
        return walk.stopped ? kTnefOk : kTnefFailed;
    return kTnefOk;
}

bool tnefPermanentFailure(int failure)
{
    return failure == kTnefDamaged || failure == kTnefOverCap;
}

const char* tnefFailureText(int failure)
{
    switch (failure) {
    case kTnefNoFailure: return "no failure";
    case kTnefDamaged: return "damaged stream";
    case kTnefOverCap: return "too many files or bytes";
    default: return "working file failed";
    }
}

int tnefDecodeFile(const char* path, TnefExtractContext* context)
{
    if (!context) return kTnefFailed;
    context->failure = kTnefNoFailure;
    if (!path || !context->onFile) {
        context->failure = kTnefWorkFailed;
        return kTnefFailed;
    }
    TnefWalk walk;
    int rc = kTnefFailed;
    try {
        walk.source = logSafe(path);
        FILE* stream = fopen(path, "rbe");
        struct stat st;
        if (!stream) {
            logError(walk.source, std::string("cannot open: ") + errnoText(errno));
            walk.cause = kTnefWorkFailed;
        } else if (fstat(fileno(stream), &st) != 0) {
            logError(walk.source, std::string("cannot stat: ") + errnoText(errno));
            walk.cause = kTnefWorkFailed;
        } else if (fseeko(stream, 0, SEEK_SET) != 0) {
            // A seek first makes stdio keep the position: ftello then asks no system call.
            logError(walk.source, std::string("cannot seek: ") + errnoText(errno));
            walk.cause = kTnefWorkFailed;
        } else {
            rc = tnefDecodeStream(stream, static_cast<uint64_t>(st.st_size), walk, context);
            // A read that failed is the working file's fault, not the stream's.
            if (rc != kTnefOk && ferror(stream) && walk.cause == kTnefNoFailure) walk.cause = kTnefWorkFailed;
        }
        if (stream) (void)fclose(stream);
    } catch (...) {
        // Nothing may unwind into the caller (or through the milter's C frames).
        logError(walk.source, "unexpected failure");
        rc = kTnefFailed;
        walk.cause = kTnefWorkFailed;
    }
    if (rc != kTnefOk) {
        for (const std::string& file : walk.written) (void)unlink(file.c_str());
        context->path[0] = '\0';
        // Whatever else stopped the walk lies in the stream.
        context->failure = walk.cause != kTnefNoFailure ? walk.cause : kTnefDamaged;
    }
    return rc;
}

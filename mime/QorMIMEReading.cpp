// How the parser takes its source from the line reader: whole lines, a
// header field with its folds joined (bound by the field limit before it is
// held), and the sections, whose bytes go to their working files as they
// came, one staged write per block. No line is held whole but a field.
#include "QorMIMEParser.h"

#include <cstring>

#include "QorLineReader.h"
#include "QorLog.h"
#include "QorMIMEInternal.h"
#include "QorMIMEText.h"
#include "QorTempFile.h"

namespace {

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

// The bound of a field whose first physical line is line: names and
// parameters longer than kMaxParameterField are no client's, and read whole
// they would cost many times their size. A field's name runs up to its colon,
// no blank before it.
size_t fieldLimit(const std::string& line, size_t limit)
{
    auto named = [&line](std::string_view name) {
        return line.size() > name.size() && line[name.size()] == ':' &&
               equalsNoCase(std::string_view(line.data(), name.size()), name);
    };
    const bool parameters = named("content-type") || named("content-disposition");
    return parameters && kMaxParameterField < limit ? kMaxParameterField : limit;
}

}  // namespace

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
            auto file = makeWorkFile(info.prefix, suffix.c_str(), kWorkFileBuffer);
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
            QorLog::getLog(kLogDebug) << QOR_SITE(kMIMESource) << o->tracePrefix << info.marker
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

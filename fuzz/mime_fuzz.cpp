// libFuzzer target for the MIME engine: any bytes as a spooled message are
// parsed, walked the way the scanning pipeline walks them, written back and
// parsed again. Section files must all be gone once a message is destroyed;
// writing a well-formed message that nothing changed must give the input
// back byte for byte, and a second rewrite the first; a parse whose reader cuts
// lines into small pieces must give the same message as whole lines; and a
// message that parsed clean, with a part taken out, must read back from its
// rewrite with the same node kinds, header sets and decoded leaf bytes.
#include <cstdint>
#include <cstring>
#include <string>

#include "FuzzEnv.h"
#include "MimeEdits.h"
#include "QorCodec.h"
#include "QorLog.h"
#include "QorTempFile.h"

namespace {

void walk(QorMIME& m)
{
    for (QorMIME::iterator it = m.begin(); it != m.end(); ++it) {
        std::string value;
        (void)it->getFileName(value);
        (void)it->getHeader(kHeaderMessageId, value, 0);
        (void)it->getHeader(kHeaderSubject, value, 0);
        if (it->getNestedMessage()) walk(*it->getNestedMessage());
    }
}

void readersView(QorMIME& m, std::string& out);

// What a reader of the parsed message sees, or "-" when the parse failed and
// "~" when it was malformed (the tree is then cut wherever the fault was
// found, which may lie inside a line that came in pieces).
std::string parseAndView(const unsigned char* data, size_t size, QorMIMEOptions options, size_t block)
{
    static unsigned char none = 0;
    options.readerBlock = block;
    QorMemFile source("", O_RDONLY, 0600, static_cast<int>(size),
                      size ? const_cast<unsigned char*>(data) : &none);
    QorMIME m(&source, 0, options);
    if (!m.isValid()) return "-";
    if (m.isMalformed()) return "~";
    std::string view;
    readersView(m, view);
    return view;
}

// A leaf's body decoded by its transfer encoding, its trailing CRs and LFs
// cut: the writer puts a line end before every delimiter.
std::string decodedLeaf(QorMIMENode& node)
{
    QorFile* body = node.getBodyFile();
    if (!body) return std::string();
    QorMemFile out("", O_WRONLY, 0600, 4096, nullptr);
    auto decoder = makeDecoder(node.getEncoding(), &out);
    if (body->reopen(O_RDONLY, 4096) < 0) abort();
    std::string text;
    if (decoder) {
        if (decoder->updateFromFile(body) < 0) abort();
        text.assign(reinterpret_cast<char*>(out.getBuffer()), static_cast<size_t>(out.size()));
    } else {
        unsigned char buf[4096];
        int n;
        while ((n = body->read(buf, sizeof buf)) > 0) text.append(reinterpret_cast<char*>(buf), n);
        if (n < 0) abort();
    }
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
    return text;
}

void addLines(std::string& out, const std::vector<std::string>& lines)
{
    for (const auto& line : lines) out += std::to_string(line.size()) + ":" + line;
    out += ";";
}

// What a reader of the tree sees, nested messages included: per node its
// kind, encoding and header sets, and the decoded bytes of every leaf.
void readersView(QorMIME& m, std::string& out)
{
    for (QorMIME::iterator it = m.begin(); it != m.end(); ++it) {
        out += "[" + std::to_string(it->getKind()) + "/" + std::to_string(it->getEncoding());
        addLines(out, it->getStandardHeaders());
        addLines(out, it->getProprietaryHeaders());
        QorMIME* nested = it->getNestedMessage();
        if (nested) {
            out += "M";
            readersView(*nested, out);
        } else if (it->getKind() != kNodeMultipart) {
            const std::string leaf = decodedLeaf(*it);
            out += std::to_string(leaf.size()) + ":" + leaf;
        }
        out += "]";
    }
}

// The first leaf that has a parent, as the pipeline deletes an attachment.
QorMIMENode* firstPart(QorMIME& m)
{
    for (QorMIME::iterator it = m.begin(); it != m.end(); ++it)
        if (it->getParent() && it->getKind() != kNodeMultipart) return it;
    return nullptr;
}

void roundTrip(const unsigned char* data, size_t size, const QorMIMEOptions& options)
{
    static unsigned char none = 0;
    QorMemFile source("", O_RDONLY, 0600, static_cast<int>(size),
                      size ? const_cast<unsigned char*>(data) : &none);
    QorMIME m(&source, 0, options);
    if (!m.isValid()) return;
    walk(m);
    const std::string first = fuzzenv::writeOut(m);
    if (fuzzenv::writeOut(m) != first) abort();
    // A malformed tree is cut where the fault lay and never written back.
    if (m.isMalformed()) return;
    // Unchanged, the message goes back as it came.
    if (first != std::string(reinterpret_cast<const char*>(data), size)) abort();

    // With a part taken out, the rewrite reads back as what is left.
    QorMIMENode* part = firstPart(m);
    if (!part) return;
    (void)m.removeNode(part);
    std::string edited = fuzzenv::writeOut(m);
    QorMemFile rewrite("", O_RDONLY, 0600, static_cast<int>(edited.size()),
                       edited.empty() ? &none : reinterpret_cast<unsigned char*>(&edited[0]));
    QorMIME second(&rewrite, 0, options);
    if (!second.isValid() || second.isMalformed()) abort();
    if (fuzzenv::writeOut(second) != edited) abort();
    // A multipart left without parts is written with one empty part.
    for (QorMIME::iterator it = m.begin(); it != m.end(); ++it)
        if (it->getKind() == kNodeMultipart && it->getChildren().empty()) return;
    std::string want, got;
    readersView(m, want);
    readersView(second, got);
    if (got != want) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzenv::setUp("mime", "[message]\nmalformed_file_name_check=1\n");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Up to a header block at its bound and a little more.
    if (size > kMaxHeaderBlock + (64 << 10)) return 0;
    // A leading NUL (no message begins so) makes the next byte knobs: bit 0
    // lowers the node limit to 16, the header-field bound to 256 bytes and
    // the reader's line bound to two blocks (still above any first buffer, so
    // every read block meets it alike), bit 1 writes every log line (up to 64 KiB), bit 2 edits the tree as the
    // pipeline does (MimeEdits.h).
    const uint8_t knobs = size >= 2 && data[0] == 0 ? data[1] : 0;
    if (size >= 2 && data[0] == 0) {
        data += 2;
        size -= 2;
    }
    QorMIMEOptions options;
    if (knobs & 1) {
        options.maxNodes = 16;
        options.maxHeaderField = 256;
        options.maxReaderBuffer = 2 * kLineReaderBlock + 64;
    }
    // Log lines only for inputs up to 64 KiB: they reach every log path, and
    // a line per header line of a megabyte of fields costs system calls by
    // the hundred thousand, not paths.
    QorLog::setLevel(knobs & 2 && size <= (64 << 10) ? 4 : 0);
    // The input's length picks the memory threshold and the layer limit, so
    // spills to disk and the deepest nesting are explored without spending
    // input bytes on settings.
    static const int kThresholds[] = {64 * 1024, 0, 1, 4096};
    memFileThreshold = kThresholds[size % 4];
    options.layerLimit = (size / 4) % 2 ? kMaxLayerLimit : kDefaultLayerLimit;
    roundTrip(data, size, options);
    // Lines cut at any block size read as whole lines do.
    static const size_t kBlocks[] = {1, 2, 3, 5, 8, 13, 64};
    const size_t block = kBlocks[(size / 8) % (sizeof kBlocks / sizeof kBlocks[0])];
    if (parseAndView(data, size, options, block) != parseAndView(data, size, options, kLineReaderBlock)) abort();
    if (knobs & 4) fuzzenv::editTree(data, size, options);
    if (fuzzenv::entriesIn(fuzzenv::tmpDir()) != 0) abort();  // a section file outlived its tree
    return 0;
}

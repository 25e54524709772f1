// libFuzzer target for the MIME engine: any bytes as a spooled message are
// parsed, walked the way the scanning pipeline walks them, written back and
// parsed again. Section files must all be gone once a message is destroyed,
// writing one tree twice must give the same bytes, and a parse whose reader
// cuts lines into small pieces must give the same message as whole lines.
#include <cstdint>
#include <cstring>
#include <string>

#include "FuzzEnv.h"
#include "QorLineReader.h"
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

// The message as written back, or "-" when the parse failed and "~" when it
// was malformed (a malformed tree is cut wherever the fault was found).
std::string parseAndWrite(const unsigned char* data, size_t size, size_t block)
{
    static unsigned char none = 0;
    lineReaderBlock = block;
    QorMemFile source("", O_RDONLY, 0600, static_cast<int>(size),
                      size ? const_cast<unsigned char*>(data) : &none);
    QorMIME m(&source, 0);
    lineReaderBlock = kLineReaderBlock;
    if (!m.isValid()) return "-";
    if (m.isMalformed()) return "~" + fuzzenv::writeOut(m);
    return fuzzenv::writeOut(m);
}

void roundTrip(const unsigned char* data, size_t size, int again)
{
    static unsigned char none = 0;
    QorMemFile source("", O_RDONLY, 0600, static_cast<int>(size),
                      size ? const_cast<unsigned char*>(data) : &none);
    QorMIME m(&source, 0);
    if (!m.isValid()) return;
    walk(m);
    std::string first = fuzzenv::writeOut(m);
    if (fuzzenv::writeOut(m) != first) abort();
    if (again && !first.empty())
        roundTrip(reinterpret_cast<const unsigned char*>(first.data()), first.size(), 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzenv::setUp("mime", "[message]\nmalformed_file_name_check=1\n");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 20)) return 0;
    // The input's length picks the memory threshold and the layer limit, so
    // spills to disk and the deepest nesting are explored without spending
    // input bytes on settings.
    static const int kThresholds[] = {64 * 1024, 0, 1, 4096};
    memFileThreshold = kThresholds[size % 4];
    maxLayerLimit = (size / 4) % 2 ? kMaxLayerLimit : 20;
    roundTrip(data, size, 1);
    // Lines cut at any block size read as whole lines do. A boundary that
    // ends in CR is the one known exception (QorLineReader::beginsWith); it
    // needs a CR before a quote, blank or ";" in a header.
    static const size_t kBlocks[] = {1, 2, 3, 5, 8, 13, 64};
    const size_t block = kBlocks[(size / 8) % (sizeof kBlocks / sizeof kBlocks[0])];
    const std::string text(reinterpret_cast<const char*>(data), size);
    bool crBoundary = false;
    for (size_t at = text.find('\r'); at != std::string::npos && !crBoundary; at = text.find('\r', at + 1))
        crBoundary = at + 1 < size && std::strchr("\" \t;", text[at + 1]) != nullptr;
    if (!crBoundary && parseAndWrite(data, size, block) != parseAndWrite(data, size, kLineReaderBlock))
        abort();
    if (fuzzenv::entriesIn(fuzzenv::tmpDir()) != 0) abort();  // a section file outlived its tree
    return 0;
}

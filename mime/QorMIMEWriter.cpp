// The message writer: header sets, the empty line, sections and delimiter
// lines back out as mail text, and the boundary generator for new multiparts.
// What the scan did not change goes out as it came (header blocks, delimiter
// lines, sections with the line end before a delimiter); what it made or
// changed is laid out anew. Any failed write or section read fails the whole
// write: never a shortened body reported as success.
#include <fcntl.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "QorCodec.h"
#include "QorLog.h"
#include "QorMIMEParser.h"
#include "QorMIMEText.h"
#include "QorTempFile.h"

namespace {

// Disk sections are read back in blocks of this size.
constexpr int kCopyBlock = 128 * 1024;
constexpr const char* kEncodedMessagePrefix = "ZEPA-DECODED-BODY";
// The name in the begin line of a uuencoded embedded message.
constexpr const char* kEncodedMessageName = "message.eml";

// Sums write results; the first failure sticks.
class WriteSum {
public:
    bool add(int r)
    {
        if (r < 0) failed = true;
        else sum += r;
        return !failed;
    }
    int result() const
    {
        return failed ? -1 : clampToInt(sum);
    }

private:
    long long sum = 0;
    bool failed = false;
};

// Copies a section file to out from its start: a section held in memory in
// one write, one on disk in blocks.
int copySection(QorFile* section, QorFile* out)
{
    if (!section) return 0;
    if (auto* work = dynamic_cast<QorTempFile*>(section)) {
        if (unsigned char* block = work->getBuffer()) {
            int n = work->size();
            if (n <= 0) return n;
            return out->write(block, n) == n ? n : -1;
        }
    }
    if (section->reopen(O_RDONLY, kCopyBlock) < 0) return -1;
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[kCopyBlock]);
    WriteSum sum;
    for (;;) {
        int r = section->read(buffer.get(), kCopyBlock);
        if (r == 0) break;
        if (r < 0) return -1;
        if (!sum.add(out->write(buffer.get(), r))) break;
    }
    (void)section->park();
    return sum.result();
}

int writeBytes(QorFile* out, const char* p, size_t n)
{
    if (n == 0) return 0;
    if (n > static_cast<size_t>(INT_MAX)) return -1;
    return out->write(reinterpret_cast<const unsigned char*>(p), static_cast<int>(n));
}

// head, middle and tail one after the other; their byte count or -1.
int writeText(QorFile* out, const char* head, const std::string& middle, const char* tail)
{
    WriteSum sum;
    if (sum.add(writeBytes(out, head, std::strlen(head))) &&
        sum.add(writeBytes(out, middle.data(), middle.size())))
        (void)sum.add(writeBytes(out, tail, std::strlen(tail)));
    return sum.result();
}

// Each TAB of a stored line starts a continuation line again. A TAB at the
// very start gets no CR LF: an empty line there would end the header block
// and turn the following headers into body text. For the same reason no
// stored line holds a CR or LF: the parser marks such a header block
// malformed, and lines set by code have them as spaces.
int writeHeaderSet(const std::vector<std::string>& lines, QorFile* out)
{
    WriteSum sum;
    for (const auto& line : lines) {
        if (line.find('\t', 1) == std::string::npos) {
            if (!sum.add(out->writeLine(line, 1))) break;
            continue;
        }
        if (!sum.add(out->writeLine(foldedCopy(line, 1), 1))) break;
    }
    return sum.result();
}

// A nested message that came in a transfer encoding goes out in it again:
// written whole into a working file, then encoded. Base64 ends without a line
// end, which the section rules want.
int writeEncodedMessage(QorMIME& message, int encoding, QorFile* out)
{
    auto work = makeWorkFile(kEncodedMessagePrefix, "", 4096);
    if (!work->isValid() || message.write(work.get()) < 0 || work->failed() ||
        work->reopen(O_RDONLY, kCopyBlock) < 0)
        return -1;
    auto encoder = makeEncoder(encoding, out);
    if (!encoder) return -1;
    encoder->setName(kEncodedMessageName);
    WriteSum sum;
    if (sum.add(encoder->updateFromFile(work.get())) && encoding == kEncodingBase64)
        (void)sum.add(writeBytes(out, "\r\n", 2));
    return sum.result();
}

// A line that begins with white space is read back as the continuation of
// the line before it. The parser keeps such a line only as the first of a
// header block, where it is always proprietary.
bool startsWithBlank(const std::vector<std::string>& lines)
{
    return !lines.empty() && !lines[0].empty() && (lines[0][0] == ' ' || lines[0][0] == '\t');
}

// Whether anything in message or in a message nested in it changed.
bool treeEdited(const QorMIME& message)
{
    if (message.isEdited()) return true;
    for (QorMIME::iterator it = message.begin(); it != message.end(); ++it)
        if (it->getNestedMessage() && treeEdited(*it->getNestedMessage())) return true;
    return false;
}

template <class F>
int guarded(QorFile* out, F&& write)
{
    if (!out) return -1;
    try {
        return write();
    } catch (...) {
        return -1;
    }
}

bool randomWords(uint32_t* words, size_t count)
{
    size_t want = count * sizeof(uint32_t);
    auto* bytes = reinterpret_cast<unsigned char*>(words);
    size_t got = 0;
    while (got < want) {
        ssize_t r = getrandom(bytes + got, want - got, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    if (got == want) return true;
    int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    got = 0;
    while (got < want) {
        ssize_t r = ::read(fd, bytes + got, want - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    ::close(fd);
    return got == want;
}

// Last resort when the kernel gives no randomness: still distinct per call.
void fallbackWords(uint32_t* words, size_t count)
{
    static std::atomic<uint64_t> counter{0};
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    uint64_t x = (static_cast<uint64_t>(ts.tv_sec) << 30) ^ static_cast<uint64_t>(ts.tv_nsec) ^
                 (static_cast<uint64_t>(getpid()) << 48) ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ULL);
    for (size_t i = 0; i < count; ++i) {
        x += 0x9E3779B97F4A7C15ULL;
        uint64_t z = x;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        words[i] = static_cast<uint32_t>(z ^ (z >> 31));
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// QorMIMENode

int QorMIMENode::writeStandardHeaders(QorFile* out)
{
    return guarded(out, [&] { return writeHeaderSet(standardHeaders, out); });
}

int QorMIMENode::writeProprietaryHeaders(QorFile* out)
{
    return guarded(out, [&] { return writeHeaderSet(proprietaryHeaders, out); });
}

// A header block as it came; a changed one laid out anew: standard lines
// first, but a proprietary set that opens with a blank-led line goes first,
// or a rewrite would join that line to the last standard header (a
// Content-Type could gain a new boundary on its way out).
int QorMIMENode::writeHeaders(QorFile* out)
{
    if (!headersEdited)
        return guarded(out, [&] { return headerLayout.write(standardHeaders, proprietaryHeaders, out); });
    WriteSum sum;
    if (startsWithBlank(proprietaryHeaders)) {
        if (sum.add(writeProprietaryHeaders(out))) (void)sum.add(writeStandardHeaders(out));
    } else if (sum.add(writeStandardHeaders(out))) {
        (void)sum.add(writeProprietaryHeaders(out));
    }
    return sum.result();
}

int QorMIMENode::writePreamble(QorFile* out)
{
    return guarded(out, [&] { return copySection(preamble.get(), out); });
}

int QorMIMENode::writeEpilogue(QorFile* out)
{
    return guarded(out, [&] { return copySection(epilogue.get(), out); });
}

bool QorMIMENode::endsAtBreak() const
{
    switch (kind) {
    case kNodeMultipart:
        // The closing line, as it came or laid out, ends with its line end.
        return epilogue ? epilogueBreak : true;
    case kNodeMessage:
        if (nested && isCoded(encoding)) {
            // Encoded anew, the text ends with a line end of its own.
            return rawEncoded && !treeEdited(*nested) ? bodyBreak : true;
        }
        if (nested) return nested->empty() || nested->begin()->endsAtBreak();
        break;
    default:
        break;
    }
    // Without a body the header block ends the part, with its line end.
    return body ? !bodyChanged && bodyBreak : true;
}

// A multipart whose parts were all taken out keeps one empty part: without
// a delimiter line before it, its closing line would read as preamble, and
// readers would call the message malformed or take the parts after it in.
int QorMIMENode::writeEmptyPart(QorFile* out)
{
    return writeText(out, "--", boundary, "\r\n\r\n");
}

// The parts between the delimiter lines as they came: a delimiter line that
// came with a part goes out with it, one for a part the scan added is laid
// out, and a line end goes before it where the part before was changed.
int QorMIMENode::writeParsedParts(QorFile* out)
{
    static const char kLineEnd[] = "\r\n";
    WriteSum sum;
    bool atBreak = true;  // the headers or the preamble end with their line end
    for (const auto& child : children) {
        if (!atBreak && !sum.add(writeBytes(out, kLineEnd, 2))) return -1;
        const int d = child->rawDelimiter.empty()
                          ? writeText(out, "--", boundary, "\r\n")
                          : writeBytes(out, child->rawDelimiter.data(), child->rawDelimiter.size());
        if (!sum.add(d) || !sum.add(child->writeNode(out))) return -1;
        atBreak = child->endsAtBreak();
    }
    if (children.empty()) {
        if (!sum.add(writeEmptyPart(out))) return -1;
        atBreak = false;
    }
    if (!atBreak && !sum.add(writeBytes(out, kLineEnd, 2))) return -1;
    (void)sum.add(rawClose.empty() ? writeText(out, "--", boundary, "--\r\n")
                                   : writeBytes(out, rawClose.data(), rawClose.size()));
    return sum.result();
}

int QorMIMENode::writeBody(QorFile* out)
{
    return guarded(out, [&] {
        WriteSum sum;
        if (!sum.add(writePreamble(out))) return -1;
        switch (kind) {
        case kNodeMultipart:
            if (rawParts) {
                if (!sum.add(writeParsedParts(out))) return -1;
                break;
            }
            // A multipart the scan made.
            for (const auto& child : children) {
                if (!sum.add(writeText(out, "\r\n--", boundary, "\r\n"))) return -1;
                if (!sum.add(child->writeNode(out))) return -1;
            }
            if (children.empty() && !(sum.add(writeBytes(out, "\r\n", 2)) && sum.add(writeEmptyPart(out)))) return -1;
            if (!sum.add(writeText(out, "\r\n\r\n--", boundary, "--\r\n"))) return -1;
            break;
        case kNodeMessage:
            // A body put in place of the nested message is not lost either.
            if (nested && isCoded(encoding)) {
                const int n = rawEncoded && !treeEdited(*nested) ? copySection(rawEncoded.get(), out)
                                                                 : writeEncodedMessage(*nested, encoding, out);
                if (!sum.add(n)) return -1;
            } else if (nested) {
                if (!sum.add(nested->write(out))) return -1;
            } else if (!sum.add(copySection(body.get(), out))) {
                return -1;
            }
            break;
        default:
            if (!sum.add(copySection(body.get(), out))) return -1;
            break;
        }
        (void)sum.add(writeEpilogue(out));
        return sum.result();
    });
}

int QorMIMENode::writeNode(QorFile* out)
{
    return guarded(out, [&] {
        WriteSum sum;
        const std::string& separator = headersEdited ? std::string("\r\n") : rawSeparator;
        if (sum.add(writeHeaders(out)) && sum.add(writeBytes(out, separator.data(), separator.size())))
            (void)sum.add(writeBody(out));
        return sum.result();
    });
}

// ---------------------------------------------------------------------------
// QorMIME

int QorMIME::writeEmpty() const
{
    if (QorLog::getLevel() > 1)
        QorLog::getLog(kLogGeneral) << "The MIME structure is empty." << std::endl;
    return 0;
}

int QorMIME::writeHeaders(QorFile* out)
{
    if (!root) return writeEmpty();
    return root->writeHeaders(out);
}

int QorMIME::writeBody(QorFile* out)
{
    if (!root) return writeEmpty();
    return root->writeBody(out);
}

int QorMIME::write(QorFile* out)
{
    if (!root) return writeEmpty();
    return root->writeNode(out);
}

void QorMIME::newBoundary(std::string& boundary)
{
    uint32_t words[3];
    if (!randomWords(words, 3)) fallbackWords(words, 3);
    char first[32], second[32], third[32];
    std::snprintf(first, sizeof first, "%lX_", static_cast<unsigned long>(words[0] & 0x7fffffffU));
    std::snprintf(second, sizeof second, "%lX.", static_cast<unsigned long>(words[1] & 0x7fffffffU));
    std::snprintf(third, sizeof third, "%lX", static_cast<unsigned long>(words[2] & 0x7fffffffU));
    boundary = std::string("----_NextPart_") + first + second + third;
}

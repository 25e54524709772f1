// Hostile messages cost what plain ones of their size cost: each shape a
// sender can write against the loops that read it, timed beside a plain
// message of the same size in the same test (the thread's CPU time). The
// sizes are those at which a path that costs the square of its input takes
// tens of seconds and a linear one milliseconds; the bound lies far from
// both, so that neither noise nor a quadratic path can go unnoticed.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>

#include "CostTestUtil.h"
#include "MimeTestUtil.h"
#include "PythonEmail.h"
#include "QorCodec.h"
#include "QorUUCodec.h"

namespace {

using costtest::bestSeconds;
using mimetest::parseText;

constexpr size_t kMessageSize = 4 << 20;
// A name set by code is not bound by the parser's field limits.
constexpr size_t kNameSize = 400 << 10;
constexpr double kBound = 20;         // times the plain message
constexpr double kNoiseFloor = 0.25;  // seconds any shape may take beside it

std::string randomBytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
}

std::string encoded(int encoding, const std::string& bytes)
{
    mimetest::Output out;
    auto encoder = makeEncoder(encoding, &out.file);
    EXPECT_GE(encoder->start(), 0);
    EXPECT_GE(encoder->finish(bytes.data(), static_cast<unsigned>(bytes.size())), 0);
    return out.text();
}

std::string mixed(const std::vector<std::string>& parts)
{
    std::string text = "Subject: s\r\nContent-Type: multipart/mixed; boundary=zb\r\n\r\n";
    for (const std::string& p : parts) text += "--zb\r\n" + p + "\r\n";
    return text + "--zb--\r\n";
}

std::string attachment(const std::string& bytes)
{
    return "Content-Type: application/octet-stream; name=\"a.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
           encoded(kEncodingBase64, bytes);
}

// A message of about size bytes: one base64 attachment.
std::string plainMessage(size_t size)
{
    return mixed({attachment(randomBytes(size * 3 / 4, 1))});
}

// n parts, each with a Content-Disposition of the given parameter text.
std::string dispositions(const std::string& parameters, size_t n)
{
    std::vector<std::string> parts;
    for (size_t i = 0; i < n; ++i) parts.push_back("Content-Disposition: attachment; " + parameters + "\r\n\r\nx");
    return mixed(parts);
}

// text folded into physical lines of 76 bytes.
std::string folded(const std::string& text)
{
    std::string out;
    for (size_t at = 0; at < text.size(); at += 76) out += (at ? "\r\n " : "") + text.substr(at, 76);
    return out;
}

std::string repeated(const std::string& unit, size_t bytes)
{
    std::string out;
    out.reserve(bytes + unit.size());
    while (out.size() < bytes) out += unit;
    return out;
}

// Discards every uuencoded file it is given.
class NoFiles : public QorUUFileSink {
public:
    QorFile* open(const QorUUBlock&) override
    {
        file = std::make_unique<QorMemFile>("", O_WRONLY, 0600, 4096, nullptr);
        return file.get();
    }
    bool close(const QorUUBlock&) override { return true; }

private:
    std::unique_ptr<QorMemFile> file;
};

// What the scan does with a tree, the filters aside: every part's name,
// every leaf decoded, and the uuencoded files of every text.
void walk(QorMIME& m)
{
    for (QorMIME::iterator it = m.begin(); it != m.end(); ++it) {
        std::string name;
        (void)it->getFileName(name);
        if (QorMIME* nested = it->getNestedMessage()) {
            walk(*nested);
            continue;
        }
        if (it->getKind() == kNodeMultipart || !it->getBodyFile()) continue;
        std::string leaf = mimetest::decodedBody(it);
        if (it->getKind() != kNodeText) continue;
        QorMemFile text("", O_RDONLY, 0600, static_cast<int>(leaf.size()), reinterpret_cast<unsigned char*>(&leaf[0]));
        NoFiles sink;
        (void)decodeUUFiles(&text, sink);
    }
}

void scanMessage(const std::string& text)
{
    auto p = parseText(text);
    ASSERT_TRUE(p->isValid());
    if (!p->isMalformed()) walk(*p.mime);  // a malformed message goes no further
}

// The name of a part whose Content-Disposition code set to value.
void nameOf(const std::string& value)
{
    QorMIME m(nullptr, 0);
    ASSERT_EQ(m.begin()->addHeaderLine("Content-Disposition: " + value), 0);
    std::string name;
    ASSERT_EQ(m.begin()->getFileName(name), 0);
}

struct Shape {
    const char* label;
    std::function<void(const std::string&)> work;
    std::string hostile;
    std::string plain;  // the same size, read the plain way
};

std::vector<Shape> shapes()
{
    const std::string unclosedWords = repeated("=?x?Q?a", 60 << 10);
    const std::string c1 = repeated("\xC2\x85", 60 << 10);
    std::string uuText = "Content-Type: text/plain\r\n\r\nsee the files\r\n";
    for (int i = 0; i < 64; ++i) uuText += "begin 644 f" + std::to_string(i) + ".bin\r\n";
    uuText += encoded(kEncodingUUEncode, randomBytes(kMessageSize * 3 / 4, 2)).substr(strlen("begin 644  \r\n"));
    const std::string claiming = "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: x-uuencode\r\n"
                                 "\r\nbegin 644 z\r\n" + repeated("M\r\n", kMessageSize) + "end\r\n";
    std::vector<std::string> longBlocks, shortFields, manyParts;
    for (int i = 0; i < 16; ++i) longBlocks.push_back(repeated("X-Filler: " + std::string(66, 'h') + "\r\n", 256 << 10) + "\r\nx");
    for (int i = 0; i < 16; ++i) shortFields.push_back(repeated("a:\r\n", 256 << 10) + "\r\nx");
    for (int i = 0; i < kMaxMIMENodes - 1; ++i) manyParts.push_back(attachment(randomBytes(kMessageSize / 1400, 3)));
    std::string deep = attachment(randomBytes(kMessageSize * 3 / 4, 4));
    for (int i = 1; i < 19; ++i) {
        const std::string b = "n" + std::to_string(i);
        deep = "Content-Type: multipart/mixed; boundary=" + b + "\r\n\r\n--" + b + "\r\n" + deep + "\r\n--" + b + "--";
    }
    std::string nested = "Subject: in\r\n\r\n" + randomBytes(kMessageSize / 3, 5);
    for (int i = 0; i < kMaxEncodedNesting; ++i)
        nested = "Content-Type: message/rfc822\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                 encoded(kEncodingBase64, nested);

    std::vector<Shape> rows = {
        {"file names of unclosed encoded words", scanMessage,
         dispositions("filename=\"" + folded(unclosedWords) + "\"", 48), ""},
        {"file names of C1 controls", scanMessage, dispositions("filename=\"" + folded(c1) + "\"", 48), ""},
        {"many parameters, semicolons in quotes", scanMessage,
         dispositions("filename*0=a; " + folded(repeated("p=\"a;b\"; ", 60 << 10)) + "filename*1=b", 48), ""},
        {"the most parameters a field may hold, long ones", scanMessage,
         dispositions("filename*0=a; " + folded(repeated("p=\"" + std::string(220, 'v') + "\"; ", 56 << 10)) +
                          "filename*1=b",
                      48),
         ""},
        {"a file name of unclosed words, set by code", nameOf, "attachment; filename=\"" + repeated("=?x?Q?a", kNameSize) + "\"",
         "attachment; filename=\"" + std::string(kNameSize, 'a') + "\""},
        // Made safe in place, one by one, they cost the square of a name far longer.
        {"a file name of C1 controls, set by code", nameOf,
         "attachment; filename=\"" + repeated("\xC2\x85", 8 * kNameSize) + "\"",
         "attachment; filename=\"" + std::string(8 * kNameSize, 'a') + "\""},
        {"64 begin lines over one uuencoded block", scanMessage, mixed({uuText}), ""},
        {"a uuencoded body of lines claiming bytes they lack", scanMessage, mixed({claiming}), ""},
        {"parts of long header blocks", scanMessage, mixed(longBlocks), ""},
        {"parts of the shortest header fields", scanMessage, mixed(shortFields), ""},
        {"as many parts as a message holds", scanMessage, mixed(manyParts), ""},
        {"multiparts nested to the layer limit", scanMessage, mixed({deep}), ""},
        {"base64 messages nested to the decoding limit", scanMessage, mixed({nested}), ""},
    };
    for (Shape& s : rows)
        if (s.plain.empty()) s.plain = plainMessage(s.hostile.size());
    return rows;
}

TEST(MIMEHostile, CostsWhatAPlainMessageOfItsSizeCosts)
{
    const size_t before = mimetest::sectionFilesLeft();
    for (const Shape& s : shapes()) {
        SCOPED_TRACE(s.label);
        // Under the sanitizers each shape is read once, for what they find:
        // their cost per allocation and access, not the code's paths, would
        // set the times there.
        if (ZEPA_TEST_SANITIZED) {
            s.work(s.hostile);
            continue;
        }
        const double plain = bestSeconds([&] { s.work(s.plain); });
        const double bound = kBound * plain + kNoiseFloor;
        const double hostile = bestSeconds([&] { s.work(s.hostile); }, bound);
        std::printf("%-52s %9zu bytes: plain %.4f s, hostile %.4f s\n", s.label, s.hostile.size(), plain, hostile);
        EXPECT_LE(hostile, bound);
    }
    EXPECT_EQ(mimetest::sectionFilesLeft(), before);
}

}  // namespace

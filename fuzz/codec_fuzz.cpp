// Fuzzes the decoders and subject decoding with mail-like hostile input.
// Besides the sanitizers, it checks that a decoder gives the same output
// however the input is cut or read from a file, that an output that fails
// fails the codec for good exactly when the output would pass it, and that
// every encoder's output (the uuencode name too) decodes back.
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <unicode/ustring.h>

#include "FuzzEnv.h"
#include "QorCodec.h"
#include "QorFile.h"
#include "QorLog.h"
#include "QorMIMECodes.h"
#include "QorSubject.h"
#include "QorUUCodec.h"

namespace {

std::unique_ptr<QorCodec> make(int kind, QorFile* out)
{
    // The codecs of transfer encodings come as the parser and writer get them.
    switch (kind) {
    case 0: return makeDecoder(kEncodingBase64, out);
    case 1: return makeDecoder(kEncodingQuotedPrintable, out);
    case 2: return makeDecoder(kEncodingUUEncode, out);
    case 3: return std::make_unique<QorQPDec>(out, 1);
    case 4: return makeEncoder(kEncodingBase64, out);
    case 5: return makeEncoder(kEncodingQuotedPrintable, out);
    default: return makeEncoder(kEncodingUUEncode, out);
    }
}


std::string textOf(QorMemFile& f)
{
    return std::string(reinterpret_cast<const char*>(f.getBuffer()), static_cast<size_t>(f.size()));
}

// The name a uuencoder writes: one token of at most 200 bytes.
std::string shownName(const std::string& name)
{
    std::string shown = name.substr(0, 200);
    for (char& ch : shown) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c <= ' ' || c == 0x7F) ch = '_';
    }
    return shown;
}

// Runs data through a codec, cut wherever cuts has a set bit (cycled); name
// is the codec's name before and after.
std::string run(int kind, const std::string& data, uint8_t cuts, std::string* name = nullptr)
{
    QorMemFile out("", O_WRONLY, 0600, 4096, nullptr);
    auto codec = make(kind, &out);
    if (name) codec->setName(*name);
    long long counted = codec->start();
    size_t from = 0;
    for (size_t i = 1; i < data.size(); ++i) {
        if (cuts == 0 || !((cuts >> (i % 8)) & 1)) continue;
        int n = codec->update(data.data() + from, static_cast<unsigned>(i - from));
        if (n < 0) abort();
        counted += n;
        from = i;
    }
    int n = codec->finish(data.data() + from, static_cast<unsigned>(data.size() - from));
    if (n < 0 || counted + n != out.size()) abort();
    if (codec->finish(nullptr, 0) != 0) abort();
    if (name) *name = codec->getName();
    return textOf(out);
}

// The same through updateFromFile, from a memory file holding data.
std::string runFromFile(int kind, const std::string& data)
{
    QorMemFile source("", O_WRONLY, 0600, 4096, nullptr);
    if (source.write(reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size())) !=
            static_cast<int>(data.size()) ||
        source.reopen(O_RDONLY, 0) != 0) {
        abort();
    }
    QorMemFile out("", O_WRONLY, 0600, 4096, nullptr);
    auto codec = make(kind, &out);
    const int n = codec->updateFromFile(&source);
    if (n < 0 || n != out.size()) abort();
    return textOf(out);
}

// Into an output that takes limit bytes: every call after the one that met
// the limit fails too, and only an output longer than the limit fails.
void runShort(int kind, const std::string& data, const std::string& name, size_t limit, size_t wholeSize)
{
    fuzzenv::ShortFile out(limit);
    auto codec = make(kind, &out);
    codec->setName(name);
    bool failed = codec->start() < 0;
    for (size_t i = 0; i < data.size(); i += 7) {
        const int n = codec->update(data.data() + i, static_cast<unsigned>(std::min<size_t>(7, data.size() - i)));
        if (failed && n != -1) abort();
        failed = failed || n < 0;
    }
    const int n = codec->finish(nullptr, 0);
    if (failed && n != -1) abort();
    failed = failed || n < 0;
    if (failed != (wholeSize > limit) || failed != (codec->failed() != 0)) abort();
    if (codec->update("x", 1) != -1) abort();
}

void check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "broken: %s\n", what);
        abort();
    }
}

// Keeps the files decodeUUFiles hands over.
class FileSink : public QorUUFileSink {
public:
    QorFile* open(const QorUUBlock&) override
    {
        files.push_back(std::make_unique<QorMemFile>("", O_WRONLY, 0600, 4096, nullptr));
        return files.back().get();
    }
    bool close(const QorUUBlock& block) override
    {
        blocks.push_back(block);
        return true;
    }
    std::vector<std::unique_ptr<QorMemFile>> files;
    std::vector<QorUUBlock> blocks;
};

// The uuencoded files of a text: blocks in order inside the text, at most
// kMaxUUBlocks of them, together decoding to at most kMaxUUDecodedRatio
// times the text, each decoded again alike from its block; and the text
// read as a uuencoded body has one of the readings.
void runUUBlocks(const std::string& data, bool lastLineEndIsNoContent)
{
    QorMemFile text("", O_RDONLY, 0600, static_cast<int>(data.size()),
                    reinterpret_cast<unsigned char*>(const_cast<char*>(data.data())));
    const int reading = readUUBody(&text, lastLineEndIsNoContent);
    check(reading == kUUDecoded || reading == kUUNoBegin || reading == kUUAmbiguous || reading == kUUOverDecoded,
          "uuencoded body reading");
    FileSink sink;
    const int found = decodeUUFiles(&text, sink);
    check(found == kUUTooManyBlocks ? sink.blocks.size() == kMaxUUBlocks
                                    : found == kUUNestedBegin || found == kUUOverDecodedFiles ||
                                          found == static_cast<int>(sink.blocks.size()),
          "block count");
    check(sink.blocks.size() <= kMaxUUBlocks, "blocks past the most found");
    long long previous = -1, decoded = 0;
    for (size_t i = 0; i < sink.blocks.size(); ++i) {
        const QorUUBlock& block = sink.blocks[i];
        check(block.beginOffset > previous && block.beginOffset < block.endOffset &&
                  block.endOffset <= static_cast<long long>(data.size()),
              "block inside the text, in order");
        previous = block.endOffset - 1;
        QorMemFile out("", O_WRONLY, 0600, 4096, nullptr);
        const int n = decodeUUBlock(&text, block, &out);
        check(n >= 0 && n == out.size() && textOf(out) == textOf(*sink.files[i]), "block decoded again alike");
        decoded += n;
    }
    check(decoded <= kMaxUUDecodedRatio * static_cast<long long>(data.size()), "decoded bytes over the bound");
}

bool isUTF8(const std::string& text)
{
    UErrorCode status = U_ZERO_ERROR;
    (void)u_strFromUTF8(nullptr, 0, nullptr, text.data(), static_cast<int32_t>(text.size()), &status);
    return status == U_BUFFER_OVERFLOW_ERROR || U_SUCCESS(status);
}

// File-name words: the text outside them stays, so a name in UTF-8 stays
// UTF-8 whatever its words decode to.
void runNameWords(const std::string& data)
{
    std::string out = "unchanged";
    const int words = decodeEncodedWords(data, out);
    check(words >= 0, "word count");
    check(words > 0 || out == data, "a name without words stays");
    if (words > 0 && isUTF8(data)) check(isUTF8(out), "decoded name is UTF-8");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Subject decoding writes its temporary files under [admin] tmp_path
    // (kept only when keep_tmp_file is 1, which the set-up leaves unset).
    fuzzenv::setUp("codec", "");
    return 0;
}

// Byte 0 picks the target (bits 0-2) and how it is fed (bits 3-4: cut
// updates, from a file, into an output of byte 1 times 16 bytes, or the
// uuencoded files found in the input as a text); byte 1 the cuts (for
// subjects: the target charset); the rest is the input. The uuencoder's name
// is the input's first line; for subjects, bit 2 of byte 1 turns on every
// log line and bit 3 decodes the input as a file name too.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    if (size < 2) return 0;
    int target = bytes[0] % 8;
    const int feed = bytes[0] >> 3 & 3;
    uint8_t cuts = bytes[1];
    std::string data(reinterpret_cast<const char*>(bytes) + 2, size - 2);

    if (target == 7) {
        static const char* const kCharsets[] = {"UTF-8", "ISO-8859-1", "UTF-16BE", "NO/SUCH-CHARSET"};
        std::string out = "unchanged";
        const char* charset = kCharsets[cuts & 3];
        // Bit 2 writes every log line, with the words in them.
        QorLog::setLevel(cuts & 4 ? 4 : 0);
        bool utf8 = (cuts & 3) == 0;
        if (cuts & 8) runNameWords(data);
        int n = decodeSubject(data, out, charset);
        check(n == 0 || (cuts & 3) != 3, "converted into an unfit charset");
        check((n == 0 && out == "unchanged") || n == static_cast<int>(out.size()),
              "subject result is the output length");
        for (size_t i = 0; i < out.size(); ++i) {
            unsigned char c = static_cast<unsigned char>(out[i]);
            check(c != '\r' && c != '\n' && c != '\0', "line break in subject");
            if (!utf8) continue;
            unsigned char next = i + 1 < out.size() ? static_cast<unsigned char>(out[i + 1]) : 0;
            bool c1 = c == 0xC2 && next >= 0x80 && next <= 0x9F;
            check((c >= 0x20 || c == '\t') && c != 0x7F && !c1, "control character in subject");
        }
        return 0;
    }
    if (feed == 3) {
        runUUBlocks(data, cuts & 1);
        return 0;
    }
    std::string name = target == 6 ? data.substr(0, std::min(data.find('\n'), data.size())) : std::string();
    const std::string given = name;
    std::string whole = run(target, data, 0, &name);
    if (feed == 0) check(run(target, data, cuts, &name) == whole, "output depends on the cuts");
    if (feed == 1 && target != 6) check(runFromFile(target, data) == whole, "output depends on the source");
    if (feed == 2) runShort(target, data, given, static_cast<size_t>(cuts) * 16, whole.size());
    if (target >= 4) {
        // Encoders: the matching decoder gives the input back.
        int decoder = target - 4;
        std::string read;
        check(run(decoder, whole, cuts, &read) == data, "round trip");
        if (target == 6) check(read == shownName(given), "uuencode name");
    }
    return 0;
}

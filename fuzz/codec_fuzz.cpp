// Fuzzes the decoders and subject decoding with mail-like hostile input.
// Besides the sanitizers, it checks that a decoder gives the same output
// however the input is cut, and that every encoder's output decodes back.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "FuzzEnv.h"
#include "QorCodec.h"
#include "QorFile.h"
#include "QorSubject.h"

namespace {

std::unique_ptr<QorCodec> make(int kind, QorFile* out)
{
    switch (kind) {
    case 0: return std::make_unique<QorBase64Dec>(out);
    case 1: return std::make_unique<QorQPDec>(out);
    case 2: return std::make_unique<QorUUDec>(out);
    case 3: return std::make_unique<QorQPDec>(out, 1);
    case 4: return std::make_unique<QorBase64Enc>(out);
    case 5: return std::make_unique<QorQPEnc>(out);
    default: return std::make_unique<QorUUEnc>(out);
    }
}

// Runs data through a codec, cut wherever cuts has a set bit (cycled).
std::string run(int kind, const std::string& data, uint8_t cuts)
{
    QorMemFile out("", O_WRONLY, 0600, 4096, nullptr);
    auto codec = make(kind, &out);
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
    return std::string(reinterpret_cast<const char*>(out.getBuffer()),
                       static_cast<size_t>(out.size()));
}

void check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "broken: %s\n", what);
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Subject decoding writes its temporary files under [admin] tmp_path
    // (kept only when keep_tmp_file is 1, which the set-up leaves unset).
    fuzzenv::setUp("codec", "");
    return 0;
}

// Byte 0 picks the target, byte 1 the cuts; the rest is the input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    if (size < 2) return 0;
    int target = bytes[0] % 8;
    uint8_t cuts = bytes[1];
    std::string data(reinterpret_cast<const char*>(bytes) + 2, size - 2);

    if (target == 7) {
        std::string out = "unchanged";
        bool utf8 = (cuts & 1) == 0;
        int n = decodeSubject(data, out, utf8 ? "UTF-8" : "ISO-8859-1");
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
    std::string whole = run(target, data, 0);
    check(run(target, data, cuts) == whole, "output depends on the cuts");
    if (target >= 4) {
        // Encoders: the matching decoder gives the input back.
        int decoder = target - 4;
        check(run(decoder, whole, cuts) == data, "round trip");
    }
    return 0;
}

// Encodes and decodes 64 MiB with every codec, in memory and file to file,
// beside coreutils base64 / base64 -d on the same files. Bytes processed are
// the unencoded 64 MiB in every case, so the rates compare directly.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include "QorCodec.h"
#include "QorFile.h"
#include "QorUUCodec.h"

namespace {

// Drives the codecs made by make() over inputs that are built on first use and then kept, so
// preparing data stays outside the timed loops. Decoder inputs come from running the matching
// encoder, which ties the in-memory decode figures to working encoders. The file benchmarks
// instead share one temporary directory, which lives until the program exits. Throughput is the
// measure; decoded output is not compared with the original.
constexpr size_t kTotal = 64 << 20;
constexpr size_t kChunk = 64 << 10;

// Output that only counts.
class NullFile : public QorFile {
public:
    NullFile() { valid = 1; }
    using QorFile::write;
    int read(unsigned char*, int) override { return -1; }
    int readLine(std::string&, int) override { return -1; }
    // Reports the full length as written, so a codec never meets a short write here.
    int write(const unsigned char*, int len) override
    {
        written += len;
        return len;
    }
    int writeLine(const std::string&, int) override { return -1; }
    int reopen(int, int) override { return 0; }
    int close() override { return 0; }
    // The cast fits because each iteration uses a new NullFile: 64 MiB in Base64 is about 85 MiB,
    // far below the int limit.
    int size() override { return static_cast<int>(written); }
    int flush() override { return 0; }
    int toDisk() override { return 0; }
    long long written = 0;
};

// The order matters: encoders are even and each decoder is its encoder plus one, which input()
// relies on. A new pair also needs a larger cache there and a wider benchmark range.
enum Codec { kB64Enc, kB64Dec, kQPEnc, kQPDec, kUUEnc, kUUDec };

std::unique_ptr<QorCodec> make(int kind, QorFile* out)
{
    switch (kind) {
    case kB64Enc: return std::make_unique<QorBase64Enc>(out);
    case kB64Dec: return std::make_unique<QorBase64Dec>(out);
    case kQPEnc: return std::make_unique<QorQPEnc>(out);
    case kQPDec: return std::make_unique<QorQPDec>(out);
    case kUUEnc: return std::make_unique<QorUUEnc>(out);
    default: return std::make_unique<QorUUDec>(out);
    }
}

// Binary for Base64 and uuencode; mail-like text (lines of 70, some 8-bit
// letters) for quoted-printable, the encoding meant for text.
const std::string& plain(bool text)
{
    // The fixed seed gives the same bytes in every run, and the static builds them only once.
    static const std::string binary = [] {
        std::mt19937 rng(1);
        std::string s(kTotal, '\0');
        for (char& c : s) c = static_cast<char>(rng());
        return s;
    }();
    static const std::string mail = [] {
        std::mt19937 rng(2);
        const char letters[] = "abcdefghijklmnopqrstuvwxyz ABCDEFGHIJ.,0123456789 \xe9\xfc";
        std::string s(kTotal, '\0');
        for (size_t i = 0; i < s.size(); ++i) {
            // Positions 0 to 69 of each 72-byte line are letters, 70 is CR and 71 is LF. The
            // length is no multiple of 72, so the text ends in a 40-letter line without a line
            // end. The - 1 keeps the terminating NUL out of the choice.
            s[i] = i % 72 == 70 ? '\r' : i % 72 == 71 ? '\n' : letters[rng() % (sizeof letters - 1)];
        }
        return s;
    }();
    return text ? mail : binary;
}

std::string encodeAll(int kind, const std::string& data)
{
    QorMemFile out("", O_WRONLY, 0600, 1 << 20, nullptr);
    // Declared after out, so the codec is destroyed before the file it writes to.
    auto codec = make(kind, &out);
    (void)codec->start();
    (void)codec->finish(data.data(), static_cast<unsigned>(data.size()));
    return std::string(reinterpret_cast<const char*>(out.getBuffer()),
                       static_cast<size_t>(out.size()));
}

const std::string& input(int kind)
{
    static std::string cache[6];
    std::string& s = cache[kind];
    if (s.empty()) {
        bool text = kind == kQPEnc || kind == kQPDec;
        // For example, kQPDec is 3, so it gets the mail text encoded by codec 2, kQPEnc; an even
        // kind gets the plain data itself.
        s = kind % 2 == 0 ? plain(text) : encodeAll(kind - 1, plain(text));
    }
    return s;
}

// range(0): codec; the input is fed in 64 KiB chunks to a counting output.
void BM_CodecMemory(benchmark::State& state)
{
    const int kind = static_cast<int>(state.range(0));
    const std::string& in = input(kind);
    for (auto _ : state) {
        NullFile out;
        auto codec = make(kind, &out);
        (void)codec->start();
        for (size_t at = 0; at < in.size(); at += kChunk) {
            // The last chunk may be shorter, since an encoded input need not be a multiple of 64
            // KiB.
            size_t n = in.size() - at < kChunk ? in.size() - at : kChunk;
            (void)codec->update(in.data() + at, static_cast<unsigned>(n));
        }
        (void)codec->finish(nullptr, 0);
        // Keeps the count observable, so the compiler cannot discard the work behind it.
        benchmark::DoNotOptimize(out.written);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

// Files shared with the coreutils runs: data and its coreutils encoding.
struct Files {
    Files()
    {
        char tmpl[] = "/tmp/zepa-bench-XXXXXX";
        if (mkdtemp(tmpl)) dir = tmpl;
        std::FILE* f = std::fopen(data().c_str(), "wb");
        if (f) {
            (void)std::fwrite(plain(false).data(), 1, kTotal, f);
            // Closing flushes the buffered bytes; the base64 command below reads the file by name
            // and needs them all.
            std::fclose(f);
        }
        // coreutils wraps its output at 76 characters by default, so the decoder under test also
        // has to get past line feeds.
        std::string cmd = "base64 '" + data() + "' > '" + encoded() + "'";
        ok = !dir.empty() && std::system(cmd.c_str()) == 0;
    }
    ~Files()
    {
        std::string cmd = "rm -rf '" + dir + "'";
        (void)!std::system(cmd.c_str());
    }
    std::string data() const { return dir + "/data"; }
    std::string encoded() const { return dir + "/data.b64"; }
    std::string dir;
    bool ok = false;
};

const Files& files()
{
    static Files f;
    return f;
}

// range(0): 0 encode, 1 decode; our codec from the file to /dev/null.
void BM_Base64File(benchmark::State& state)
{
    const Files& f = files();
    // An error set before the loop makes it run zero iterations, so no return is needed.
    if (!f.ok) state.SkipWithError("cannot prepare the files");
    const bool decode = state.range(0) != 0;
    for (auto _ : state) {
        QorDskFile source((decode ? f.encoded() : f.data()).c_str(), O_RDONLY, 0600, 65536);
        QorDskFile sink("/dev/null", O_WRONLY, 0600, 65536);
        auto codec = make(decode ? kB64Dec : kB64Enc, &sink);
        if (codec->updateFromFile(&source) < 0) state.SkipWithError("codec failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

// range(0): 0 "base64", 1 "base64 -d", on the same files.
void BM_CoreutilsBase64(benchmark::State& state)
{
    const Files& f = files();
    if (!f.ok) state.SkipWithError("cannot prepare the files");
    const bool decode = state.range(0) != 0;
    std::string cmd = decode ? "base64 -d '" + f.encoded() + "' > /dev/null"
                             : "base64 '" + f.data() + "' > /dev/null";
    // Each iteration also pays for starting a shell and the base64 process.
    for (auto _ : state) {
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("base64 failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

}  // namespace

// DenseRange includes both ends, so all six codecs run.
BENCHMARK(BM_CodecMemory)
    ->ArgName("codec")
    ->DenseRange(kB64Enc, kUUDec)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Base64File)
    ->ArgName("decode")
    ->DenseRange(0, 1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// The work happens in a child process, whose CPU time is not counted for this one; only wall time
// shows it. BM_Base64File uses wall time too, so the two compare.
BENCHMARK(BM_CoreutilsBase64)
    ->ArgName("decode")
    ->DenseRange(0, 1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

// TNEF decoding speed: one large attachment (copied in pieces, so memory does
// not grow with it) and many small ones (the per-file cost).
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "QorConfig.h"
#include "QorFile.h"
#include "tnef.h"

namespace {

// Assembles a TNEF stream in memory, writes it to a scratch file once and then decodes that file
// over and over. attachment builds on attr, which frames data with numbers from le32, and
// decodeBench puts the signature and a two-byte key in front. The first call to setup() creates
// the directory and loads the configuration, so it has to come before any decoding.
std::string le32(uint32_t v)
{
    std::string s(4, '\0');
    // Lowest byte first: 0x37050003 becomes 03 00 05 37.
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
    return s;
}

// Wraps data in 11 bytes: level, id, length and, at the end, two zero bytes in the checksum's
// place. A title "f0" with its NUL is 3 bytes of data and makes 14.
std::string attr(uint32_t id, const std::string& data)
{
    return std::string(1, '\x02') + le32(id) + le32(static_cast<uint32_t>(data.size())) + data +
           std::string(2, '\0');
}

std::string attachment(const std::string& title, const std::string& data)
{
    return attr(attAttachTitle, title + '\0') + attr(attAttachData, data) +
           attr(attAttachment, le32(1) + le32(0x37050003) + le32(1));
}

struct Setup {
    std::string root;
    Setup()
    {
        // mkdtemp replaces the X characters in place, so the template must be a writable array.
        char tmpl[] = "/tmp/zepa-tnef-bench-XXXXXX";
        if (!mkdtemp(tmpl)) abort();
        root = tmpl;
        if (mkdir((root + "/tmp").c_str(), 0700) != 0) abort();
        FILE* f = fopen((root + "/zepa.ini").c_str(), "w");
        if (!f) abort();
        fprintf(f, "[admin]\ntmp_path = %s/tmp\n", root.c_str());
        // Closing flushes the text to disk before setFileName is given the file.
        fclose(f);
        if (QorConfig::setFileName((root + "/zepa.ini").c_str()) != 0) abort();
    }
    ~Setup() { (void)removeDirRecursive(root.c_str(), 1); }
};

Setup& setup()
{
    static Setup s;
    return s;
}

// Deletes each extracted file at once, so repeated decoding does not pile up output; the cost of
// the unlink is part of the measured time.
int removeFile(const char*, TnefExtractContext* context, void*)
{
    (void)unlink(context->path);
    return 0;
}

void decodeBench(benchmark::State& state, const std::string& body)
{
    std::string input = setup().root + "/in.tnef";
    FILE* f = fopen(input.c_str(), "wb");
    std::string bytes = le32(kTnefSignature) + std::string(2, '\0') + body;
    if (!f || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) abort();
    fclose(f);
    for (auto _ : state) {
        TnefExtractContext context;
        context.onFile = removeFile;
        if (tnefDecodeFile(input.c_str(), &context) != 0) state.SkipWithError("decode failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(bytes.size()));
}

void BM_TnefLargeAttachment(benchmark::State& state)
{
    decodeBench(state,
                attachment("big.bin", std::string(static_cast<size_t>(state.range(0)), 'x')));
}
BENCHMARK(BM_TnefLargeAttachment)->Arg(1 << 20)->Arg(16 << 20);

void BM_TnefManyAttachments(benchmark::State& state)
{
    std::string body;
    // For 100 attachments the stream is only 5,396 bytes, so per-file work outweighs copying.
    for (int i = 0; i < state.range(0); ++i) body += attachment("f" + std::to_string(i), "small");
    decodeBench(state, body);
}
BENCHMARK(BM_TnefManyAttachments)->Arg(100);

}  // namespace

BENCHMARK_MAIN();

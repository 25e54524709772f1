// Parses and writes back (a) the Python email test corpus, all 47 messages
// per iteration, and (b) a 10 MiB message with one base64 attachment, with
// the temporary-file memory threshold at its default (4096) and at 1 MiB.
// Throughput counts the message bytes once per parse + write. A header of
// TABs shows that folding stays linear; a 14 MiB message nested 1, 18 and 99
// levels deep that nesting costs no copy per level; a subject of 800,000
// encoded words that subject decoding needs no file; a Content-Type of 256
// parameters (the most read) what the header grammar costs per parameter.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "MimeBenchUtil.h"
#include "QorMIMECodes.h"
#include "QorMIMEGrammar.h"
#include "QorMIMEParser.h"
#include "QorSubject.h"
#include "QorTempFile.h"

namespace {

struct Setup {
    mimebench::WorkDir dir{"mime"};
    std::string& tmp = dir.tmp;
    std::vector<std::string> corpus = mimebench::pythonCorpus();
    std::string large = mimebench::attachmentMessage(static_cast<size_t>(7.5 * (1 << 20)));
    std::string tabs;

    Setup()
    {
        tabs = "X-Folded: ";
        while (tabs.size() < kMaxHeaderField - 64) tabs += "a\t";  // one field under the bound
        tabs += "\r\n\r\nbody\r\n";
    }
};

Setup& setup()
{
    static Setup s;
    return s;
}

// One parse of text and one write of its tree into a temporary file, as the
// daemon does for a replacement body.
bool parseAndWrite(const std::string& text, const std::string& tmp, const QorMIMEOptions& options = {})
{
    QorMemFile source("", O_RDONLY, 0600, static_cast<int>(text.size()),
                      reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())));
    QorMIME m(&source, 0, options);
    if (!m.isValid()) return false;
    QorTempFile out(tmp.c_str(), "ZEPA-BENCH", "", 0, memFileThreshold, 4096);
    return m.write(&out) > 0;
}

// range(0): memory threshold in bytes.
void BM_Corpus(benchmark::State& state)
{
    Setup& s = setup();
    if (s.corpus.size() != 47) {
        state.SkipWithError("install libpython3.11-testsuite");
        return;
    }
    memFileThreshold = static_cast<int>(state.range(0));
    long long bytes = 0;
    for (const auto& m : s.corpus) bytes += static_cast<long long>(m.size());
    for (auto _ : state)
        for (const auto& m : s.corpus)
            if (!parseAndWrite(m, s.tmp)) state.SkipWithError("parse or write failed");
    state.SetBytesProcessed(state.iterations() * bytes);
}

void BM_LargeAttachment(benchmark::State& state)
{
    Setup& s = setup();
    memFileThreshold = static_cast<int>(state.range(0));
    for (auto _ : state)
        if (!parseAndWrite(s.large, s.tmp)) state.SkipWithError("parse or write failed");
    state.SetBytesProcessed(state.iterations() * static_cast<long long>(s.large.size()));
}

// A hostile 1 MiB header of TABs, each a fold on the way out.
void BM_TabHeader(benchmark::State& state)
{
    Setup& s = setup();
    memFileThreshold = 4096;
    for (auto _ : state)
        if (!parseAndWrite(s.tabs, s.tmp)) state.SkipWithError("parse or write failed");
    state.SetBytesProcessed(state.iterations() * static_cast<long long>(s.tabs.size()));
}

// range(0): levels of message/rfc822 around a 14 MiB body; threshold 1 MiB,
// layer limit 100.
void BM_NestedMessage(benchmark::State& state)
{
    Setup& s = setup();
    memFileThreshold = 1 << 20;
    QorMIMEOptions options;
    options.layerLimit = kMaxLayerLimit;
    std::string text;
    for (int i = 1; i < state.range(0); ++i) text += "Content-Type: message/rfc822\r\n\r\n";
    text += "Subject: leaf\r\n\r\n";
    const std::string line = std::string(76, 'N') + "\r\n";
    while (text.size() < (14u << 20)) text += line;
    for (auto _ : state)
        if (!parseAndWrite(text, s.tmp, options)) state.SkipWithError("parse or write failed");
    state.SetBytesProcessed(state.iterations() * static_cast<long long>(text.size()));
}

// range(0): encoded words in one subject.
void BM_SubjectWords(benchmark::State& state)
{
    (void)setup();
    std::string subject;
    for (long i = 0; i < state.range(0); ++i) subject += "=?UTF-8?B?SGk=?= ";
    std::string out;
    for (auto _ : state)
        if (decodeSubject(subject, out, "UTF-8") != 2 * state.range(0)) state.SkipWithError("decoding");
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// range(0): parameters, each with a comment, so that the grammar reads the
// value (a plain one reads as received); the file name among them last.
void BM_GrammarParameters(benchmark::State& state)
{
    (void)setup();
    std::string value = "application/octet-stream";
    for (long i = 1; i < state.range(0); ++i)
        value += "; param" + std::to_string(i) + "=\"value " + std::to_string(i) + "\" (note)";
    value += "; name=\"report.pdf\"";
    for (auto _ : state)
        if (grammarReading(value, kHeaderContentType).empty()) state.SkipWithError("no reading");
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(BM_Corpus)->Arg(4096)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LargeAttachment)->Arg(4096)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TabHeader)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NestedMessage)->Arg(1)->Arg(18)->Arg(99)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SubjectWords)->Arg(800000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GrammarParameters)->Arg(256)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();

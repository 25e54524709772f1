// This MIME engine side by side with GMime 3 and mimetic, in one run, on the
// same messages held in memory: Python's 47 test messages and one message of
// a single base64 attachment of 1 MiB and of 10 MiB (generated). Three
// stages: parse, parse + decode (every base64, quoted-printable and uuencode
// part into a new file or stream), parse + decode + write (the whole message
// into a new file or stream). This engine runs with the working-file memory
// threshold at 0, 4096 and 1 MiB; its files go to a temporary directory.
// The ratios the engine is held to are printed at the end (from the medians
// with --benchmark_repetitions=N, best on a busy machine).
//
// "--fs-rounds N THRESHOLD" instead runs parse + decode + write over the 47
// messages N times and exits: bench/fs-calls.sh counts its system calls.
//
// Before the runs it prints how many of the 47 messages, with CR LF line
// ends as Sendmail hands mail over, each engine writes back byte for byte
// after a parse that changed nothing (GMime with its DOS line ends; this
// engine the well-formed ones: a malformed message is never written back).
#include <benchmark/benchmark.h>
#include <gmime/gmime.h>
#include <mimetic/mimetic.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "MimeBenchUtil.h"
#include "QorCodec.h"
#include "QorMIMEParser.h"
#include "QorTempFile.h"
#include "SpooledText.h"

namespace {

enum Stage { kParse = 0, kDecode = 1, kWrite = 2 };
const char* const kStageNames[] = {"parse", "parse+decode", "parse+decode+write"};

struct Corpus {
    Corpus(const char* n, std::vector<std::string> m = {}) : name(n), messages(std::move(m)) {}
    const char* name;
    std::vector<std::string> messages;
    std::vector<GByteArray*> arrays;  // the same bytes for GMime, never copied by its streams
    long long bytes = 0;
};

struct Setup {
    mimebench::WorkDir dir{"peers"};
    std::vector<Corpus> corpora;

    Setup()
    {
        g_mime_init();
        Corpus python("python", mimebench::pythonCorpus());
        corpora.push_back(std::move(python));
        corpora.emplace_back("base64-1MiB", std::vector<std::string>{mimebench::attachmentMessage(1 << 20)});
        corpora.emplace_back("base64-10MiB", std::vector<std::string>{mimebench::attachmentMessage(10 << 20)});
        for (Corpus& c : corpora) {
            for (const std::string& m : c.messages) {
                c.bytes += static_cast<long long>(m.size());
                GByteArray* a = g_byte_array_sized_new(static_cast<guint>(m.size()));
                g_byte_array_append(a, reinterpret_cast<const guint8*>(m.data()),
                                    static_cast<guint>(m.size()));
                c.arrays.push_back(a);
            }
        }
    }
    ~Setup()
    {
        for (Corpus& c : corpora)
            for (GByteArray* a : c.arrays) g_byte_array_unref(a);
    }
};

Setup& setup()
{
    static Setup s;
    return s;
}

// ---- this engine ----

// Decodes every encoded leaf into a working file, as the scanning pipeline
// does before it scans a part; the copy goes when the part is done.
bool zepaDecode(QorMIME& m)
{
    for (QorMIME::iterator it = m.begin(); it != m.end(); ++it) {
        if (QorMIME* nested = it->getNestedMessage()) {
            if (!zepaDecode(*nested)) return false;
            continue;
        }
        QorFile* body = it->getBodyFile();
        if (!body) continue;
        std::unique_ptr<QorTempFile> out = makeWorkFile("ZEPA-DECODED-BODY", "", 4096);
        std::unique_ptr<QorCodec> codec = makeDecoder(it->getEncoding(), out.get());
        if (!codec) continue;
        if (body->reopen(O_RDONLY, 64 * 1024) != 0 || codec->updateFromFile(body) < 0) return false;
        benchmark::DoNotOptimize(out->size());
    }
    return true;
}

bool zepaRun(const std::string& text, int stage)
{
    QorMemFile source("", O_RDONLY, 0600, static_cast<int>(text.size()),
                      reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())));
    QorMIME m(&source, 0);
    if (!m.isValid()) return false;
    if (stage >= kDecode && !zepaDecode(m)) return false;
    if (stage >= kWrite) {
        std::unique_ptr<QorTempFile> out = makeWorkFile("ZEPA-BENCH", "", 4096);
        if (m.write(out.get()) <= 0 || out->flush() != 0) return false;
    }
    return true;
}

// ---- GMime ----

void gmimeDecode(GMimeObject* object)
{
    if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart* multipart = GMIME_MULTIPART(object);
        int n = g_mime_multipart_get_count(multipart);
        for (int i = 0; i < n; ++i) gmimeDecode(g_mime_multipart_get_part(multipart, i));
    } else if (GMIME_IS_MESSAGE_PART(object)) {
        GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
        if (inner && g_mime_message_get_mime_part(inner)) gmimeDecode(g_mime_message_get_mime_part(inner));
    } else if (GMIME_IS_PART(object)) {
        GMimePart* part = GMIME_PART(object);
        GMimeContentEncoding e = g_mime_part_get_content_encoding(part);
        if (e != GMIME_CONTENT_ENCODING_BASE64 && e != GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE &&
            e != GMIME_CONTENT_ENCODING_UUENCODE)
            return;
        GMimeDataWrapper* content = g_mime_part_get_content(part);
        if (!content) return;
        GMimeStream* out = g_mime_stream_mem_new();
        benchmark::DoNotOptimize(g_mime_data_wrapper_write_to_stream(content, out));
        g_object_unref(out);
    }
}

bool gmimeRun(GByteArray* array, int stage)
{
    GMimeStream* stream = g_mime_stream_mem_new_with_byte_array(array);
    g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(stream), FALSE);
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
    bool ok = message != nullptr;
    if (ok && stage >= kDecode && g_mime_message_get_mime_part(message))
        gmimeDecode(g_mime_message_get_mime_part(message));
    if (ok && stage >= kWrite) {
        GMimeStream* out = g_mime_stream_mem_new();
        ok = g_mime_object_write_to_stream(GMIME_OBJECT(message), nullptr, out) > 0;
        g_object_unref(out);
    }
    if (message) g_object_unref(message);
    g_object_unref(parser);
    g_object_unref(stream);
    return ok;
}

// ---- mimetic ----

void mimeticDecode(mimetic::MimeEntity& entity)
{
    for (mimetic::MimeEntity* part : entity.body().parts()) mimeticDecode(*part);
    if (!entity.body().parts().empty()) return;
    const std::string mechanism = entity.header().contentTransferEncoding().mechanism().c_str();
    const mimetic::Body& body = entity.body();
    std::string out;
    out.reserve(body.size());
    if (strcasecmp(mechanism.c_str(), "base64") == 0) {
        mimetic::Base64::Decoder decoder;
        mimetic::decode(body.begin(), body.end(), decoder, std::back_inserter(out));
    } else if (strcasecmp(mechanism.c_str(), "quoted-printable") == 0) {
        mimetic::QP::Decoder decoder;
        mimetic::decode(body.begin(), body.end(), decoder, std::back_inserter(out));
    } else {
        return;
    }
    benchmark::DoNotOptimize(out.size());
}

bool mimeticRun(const std::string& text, int stage)
{
    mimetic::MimeEntity entity(text.begin(), text.end());
    if (stage >= kDecode) mimeticDecode(entity);
    if (stage >= kWrite) {
        std::ostringstream out;
        out << entity;
        benchmark::DoNotOptimize(out.tellp());
    }
    return true;
}

// ---- byte-identical rewrites ----

// 1 when written back byte for byte, 0 when not, -1 for a malformed message,
// which zepad never writes back.
int zepaIdentical(const std::string& text)
{
    QorMemFile source("", O_RDONLY, 0600, static_cast<int>(text.size()),
                      reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())));
    QorMIME m(&source, 0);
    if (m.isValid() && m.isMalformed()) return -1;
    QorMemFile out("", O_WRONLY, 0600, 4096, nullptr);
    return m.isValid() && m.write(&out) == static_cast<int>(text.size()) &&
           std::memcmp(out.getBuffer(), text.data(), text.size()) == 0;
}

bool gmimeIdentical(const std::string& text)
{
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(text.data(), text.size());
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
    bool same = false;
    if (message) {
        GMimeFormatOptions* options = g_mime_format_options_new();
        g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
        GByteArray* bytes = g_byte_array_new();
        GMimeStream* out = g_mime_stream_mem_new_with_byte_array(bytes);
        g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(out), FALSE);
        same = g_mime_object_write_to_stream(GMIME_OBJECT(message), options, out) >= 0 && bytes->len == text.size() &&
               std::memcmp(bytes->data, text.data(), text.size()) == 0;
        g_object_unref(out);
        g_byte_array_unref(bytes);
        g_mime_format_options_free(options);
        g_object_unref(message);
    }
    g_object_unref(parser);
    g_object_unref(stream);
    return same;
}

bool mimeticIdentical(const std::string& text)
{
    mimetic::MimeEntity entity(text.begin(), text.end());
    std::ostringstream out;
    out << entity;
    return out.str() == text;
}

void printIdentical()
{
    const std::vector<std::string>& messages = setup().corpora[0].messages;
    size_t zepa = 0, malformed = 0, gmime = 0, mimetic = 0;
    for (const std::string& message : messages) {
        const std::string text = mimetest::withCRLF(message);
        const int same = zepaIdentical(text);
        zepa += same == 1;
        malformed += same == -1;
        gmime += gmimeIdentical(text);
        mimetic += mimeticIdentical(text);
    }
    const double n = messages.empty() ? 1.0 : static_cast<double>(messages.size());
    std::printf("Byte-identical after parse and write, %zu messages with CR LF: zepa %zu of the %zu well-formed "
                "(%zu malformed, never written back), GMime %zu (%.0f%%), mimetic %zu (%.0f%%)\n\n",
                messages.size(), zepa, messages.size() - malformed, malformed, gmime, 100.0 * gmime / n, mimetic,
                100.0 * mimetic / n);
}

// ---- benchmarks ----

enum Engine { kZepa = 0, kGMime = 1, kMimetic = 2 };
const char* const kEngineNames[] = {"zepa", "gmime", "mimetic"};

// range(0): engine, range(1): corpus, range(2): stage, range(3): this
// engine's memory threshold (0 for the peers, which have none).
void BM_Mime(benchmark::State& state)
{
    Setup& s = setup();
    const int engine = static_cast<int>(state.range(0));
    const Corpus& c = s.corpora[static_cast<size_t>(state.range(1))];
    const int stage = static_cast<int>(state.range(2));
    if (c.messages.empty()) {
        state.SkipWithError("install libpython3.11-testsuite");
        return;
    }
    memFileThreshold = static_cast<int>(state.range(3));
    for (auto _ : state) {
        for (size_t i = 0; i < c.messages.size(); ++i) {
            bool ok = engine == kZepa    ? zepaRun(c.messages[i], stage)
                      : engine == kGMime ? gmimeRun(c.arrays[i], stage)
                                         : mimeticRun(c.messages[i], stage);
            if (!ok && engine == kZepa) state.SkipWithError("failed");
        }
    }
    state.SetBytesProcessed(state.iterations() * c.bytes);
    std::string label = std::string(kEngineNames[engine]) + " " + c.name + " " + kStageNames[stage];
    if (engine == kZepa) label += " threshold " + std::to_string(state.range(3));
    state.SetLabel(label);
}

// The engines side by side for each corpus and stage, so that a change in
// the machine's load falls on all of them alike.
void allArgs(benchmark::internal::Benchmark* b)
{
    for (int corpus = 0; corpus < 3; ++corpus) {
        for (int stage = kParse; stage <= kWrite; ++stage) {
            for (int threshold : {0, 4096, 1 << 20}) b->Args({kZepa, corpus, stage, threshold});
            b->Args({kGMime, corpus, stage, 0});
            b->Args({kMimetic, corpus, stage, 0});
        }
    }
}

// Keeps the throughput of every run by name (the median where repetitions
// give one), to print the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            auto it = r.counters.find("bytes_per_second");
            if (it == r.counters.end() || r.error_occurred) continue;
            const std::string name = r.run_name.str();
            const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            if (median || (r.run_type == Run::RT_Iteration && !medians.count(name)))
                rate[name] = it->second.value / (1 << 20);
            if (median) medians[name] = true;
        }
    }
    void ratio(const char* what, const std::string& ours, const std::string& theirs)
    {
        if (!rate.count(ours) || !rate.count(theirs)) return;
        std::printf("%-58s %8.1f / %8.1f MiB/s = %5.2f\n", what, rate[ours], rate[theirs],
                    rate[ours] / rate[theirs]);
    }

private:
    std::map<std::string, double> rate;
    std::map<std::string, bool> medians;
};

BENCHMARK(BM_Mime)->Apply(allArgs)->Unit(benchmark::kMillisecond);

// parse + decode + write over the corpus rounds times, for a system-call count.
int fsRounds(int rounds, int threshold)
{
    Setup& s = setup();
    memFileThreshold = threshold;
    for (int i = 0; i < rounds; ++i)
        for (const std::string& m : s.corpora[0].messages)
            if (!zepaRun(m, kWrite)) return 1;
    std::printf("%zu messages\n", s.corpora[0].messages.size() * static_cast<size_t>(rounds));
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--fs-rounds") == 0) return fsRounds(atoi(argv[2]), atoi(argv[3]));
    benchmark::Initialize(&argc, argv);
    printIdentical();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nRatios (this engine / peer; parse + decode + write unless named):\n");
    // Names: BM_Mime/engine/corpus/stage/threshold.
    reporter.ratio("python, threshold 1 MiB / mimetic", "BM_Mime/0/0/2/1048576", "BM_Mime/2/0/2/0");
    reporter.ratio("python, threshold 1 MiB / GMime", "BM_Mime/0/0/2/1048576", "BM_Mime/1/0/2/0");
    reporter.ratio("base64 10 MiB, threshold 1 MiB / GMime", "BM_Mime/0/2/2/1048576", "BM_Mime/1/2/2/0");
    reporter.ratio("base64 10 MiB, threshold 1 MiB / mimetic", "BM_Mime/0/2/2/1048576", "BM_Mime/2/2/2/0");
    reporter.ratio("base64 1 MiB, threshold 1 MiB / GMime", "BM_Mime/0/1/2/1048576", "BM_Mime/1/1/2/0");
    reporter.ratio("python, threshold 0 / threshold 1 MiB", "BM_Mime/0/0/2/0", "BM_Mime/0/0/2/1048576");
    reporter.ratio("base64 1 MiB, threshold 0 / threshold 1 MiB", "BM_Mime/0/1/2/0", "BM_Mime/0/1/2/1048576");
    reporter.ratio("base64 10 MiB, threshold 0 / threshold 1 MiB", "BM_Mime/0/2/2/0", "BM_Mime/0/2/2/1048576");
    reporter.ratio("python parse only, threshold 1 MiB / mimetic", "BM_Mime/0/0/0/1048576", "BM_Mime/2/0/0/0");
    reporter.ratio("python parse only, threshold 1 MiB / GMime", "BM_Mime/0/0/0/1048576", "BM_Mime/1/0/0/0");
    benchmark::Shutdown();
    return 0;
}

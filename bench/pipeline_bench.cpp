// The whole message road as the end-of-message callback runs it (parse,
// preProcess + process + postProcess on the stand-in engine, write) beside
// the MIME engine's parse + write alone on the same message: a clean small
// message and one with a 1 MiB base64 attachment, both held in memory
// (threshold 2 MiB). "ratio" is pipeline / MIME; what the filters and the
// processors add is the difference.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "BenchEnv.h"
#include "Qor822MsgProcessor.h"
#include "QorCodec.h"
#include "QorTempFile.h"

namespace {

constexpr int kThreshold = 2 << 20;

std::string base64(const std::string& bytes)
{
    QorMemFile out("", O_WRONLY, 0600, 4096, nullptr);
    QorBase64Enc codec(&out);
    if (codec.start() < 0 || codec.update(bytes.data(), static_cast<unsigned>(bytes.size())) < 0 ||
        codec.finish(nullptr, 0) < 0) {
        return {};
    }
    return std::string(reinterpret_cast<char*>(out.getBuffer()), static_cast<size_t>(out.size())) + "\r\n";
}

struct Message {
    const char* label;
    std::string text;
};

struct Setup {
    benchenv::ConfiguredDir dir{"pipeline", [](const std::string& d) {
                                    return "[admin]\ntmp_path=" + d + "\nkeep_tmp_file=0\n[logs]\nlog_path=" + d +
                                           "\n[milter]\nvirus_filter=1\ntype_filter=1\n[ZELQA]\npattern_path=" + d +
                                           "\n[virus_filter]\ngrey_area_scan=1\ngeneral_first_action=3\n"
                                           "general_second_action=1\nstack_size=1\n"
                                           "[type_filter]\nblock_type=3d\ngeneral_first_action=1\nstack_size=1\n";
                                }};
    Message messages[2];

    Setup()
    {
        memFileThreshold = kThreshold;
        std::mt19937 rng(20240611);
        const std::string head =
            "From: Sender <sender@example.org>\r\nTo: rcpt@example.com\r\nSubject: quarterly figures\r\n"
            "Message-Id: <bench@example.org>\r\nMIME-Version: 1.0\r\n"
            "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n";
        const std::string textPart = "--b1\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n" +
                                     zelqatest::mailText(2 << 10, rng) + "\r\n";
        messages[0] = {"small clean message", head + textPart + "--b1--\r\n"};
        messages[1] = {"1 MiB attachment",
                       head + textPart +
                           "--b1\r\nContent-Type: application/octet-stream; name=\"figures.txt\"\r\n"
                           "Content-Disposition: attachment; filename=\"figures.txt\"\r\n"
                           "Content-Transfer-Encoding: base64\r\n\r\n" +
                           base64(zelqatest::mailText(1 << 20, rng)) + "--b1--\r\n"};
    }
};

Setup& setup()
{
    static Setup s;
    return s;
}

// Parses text from memory; with stages, runs the processor over the tree;
// writes the message out. False on any failure.
bool road(const std::string& text, bool stages)
{
    QorMemFile spool("", O_RDONLY, 0600, static_cast<int>(text.size()),
                     reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())));
    QorMIME mime(&spool, 0);
    if (!mime.isValid() || mime.isMalformed()) return false;
    if (stages) {
        Qor822MsgProcessor processor(&mime);
        processor.sender = "<sender@example.org>";
        processor.recipients = {"<rcpt@example.com>"};
        if (processor.preProcess() != kStageGoOn || processor.process() != kStageGoOn ||
            processor.postProcess() != kStageGoOn || processor.actionNeeded != 0) {
            return false;
        }
    }
    QorMemFile out("", O_WRONLY, 0600, 1 << 16, nullptr);
    return mime.write(&out) > 0;
}

// Both roads on the same message in every iteration; the time reported is
// the pipeline's.
void BM_PipelineBesideMime(benchmark::State& state)
{
    Setup& s = setup();
    if (!s.dir.error.empty()) {
        state.SkipWithError(s.dir.error.c_str());
        return;
    }
    const Message& m = s.messages[state.range(0)];
    double mime = 0;
    double pipeline = 0;
    if (!benchenv::inTurns(
            state, [&] { return road(m.text, false); }, [&] { return road(m.text, true); }, mime, pipeline,
            "road")) {
        return;
    }
    state.SetLabel(m.label);
    const auto n = static_cast<double>(state.iterations());
    const double bytes = n * static_cast<double>(m.text.size());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(m.text.size()));
    if (mime > 0 && pipeline > 0) {
        state.counters["mime_MB/s"] = bytes / mime / 1e6;
        state.counters["pipeline_MB/s"] = bytes / pipeline / 1e6;
        state.counters["mime_msgs/s"] = n / mime;
        state.counters["pipeline_msgs/s"] = n / pipeline;
        state.counters["ratio"] = pipeline / mime;
    }
}

}  // namespace

// range(0): 0 small clean message, 1 message with a 1 MiB attachment.
BENCHMARK(BM_PipelineBesideMime)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();

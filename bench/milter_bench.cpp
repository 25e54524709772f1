// The milter callbacks of one connection in-process, message after message,
// as libmilter calls them for the end-to-end benchmark's small message
// (envfrom, one recipient, the header lines Sendmail hands over, end of
// headers, one body chunk, end of message) on the sample configuration,
// against a fake context. Beside it, in the same iterations, the MIME
// engine's parse of the same message alone. Counters: time per message
// of each, "ratio" (callbacks / parse) and the allocations (operator new)
// (malloc) per message of the callbacks. Then the same message on several
// connections at once, and what counting a running callback costs on one
// shared counter beside per-thread counter slots in cache lines of their own.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "../daemon/tests/FakeMilter.h"
#include "BenchEnv.h"
#include "QorMIMEParser.h"
#include "QorMessageVerdict.h"
#include "QorMilterCallbacks.h"
#include "QorMilterServer.h"
#include "QorTempFile.h"

namespace {

std::atomic<long> allocations{0};

}  // namespace

// Every allocation of the process, C and C++, is counted on its way to the
// C library's own malloc.
extern "C" void* __libc_malloc(size_t size);
extern "C" void* malloc(size_t size)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}

namespace {

using fakemilter::ctxOf;
using fakemilter::FakeContext;

// The sample configuration with every path under dir.
std::string sampleIni(const std::string& dir)
{
    std::ifstream in(std::string(ZEPA_SOURCE_ROOT) + "/samples/zepa.ini");
    std::stringstream text;
    text << in.rdbuf();
    std::string ini = text.str();
    const std::string base = "/var/zepa";
    for (size_t at = ini.find(base); at != std::string::npos; at = ini.find(base, at + dir.size()))
        ini.replace(at, base.size(), dir);
    for (const char* sub : {"/log", "/tmp", "/run", "/queue", "/quarantine", "/quarantine/message",
                            "/quarantine/attachment", "/templates"})
        (void)mkdir((dir + sub).c_str(), 0700);
    // The standard patterns lie in dir itself; no x_header, as in the end-to-end run.
    for (const auto& kv : {std::pair<std::string, std::string>{"pattern_path=" + dir + "/patterns", "pattern_path=" + dir},
                           {"x_header=X-ZEPA-Scanned: yes", "x_header="}}) {
        const size_t at = ini.find(kv.first);
        if (at != std::string::npos) ini.replace(at, kv.first.size(), kv.second);
    }
    return ini;
}

// The small message of bench/e2e as Sendmail hands it to a milter: header
// fields (Sendmail's Received first) and the body with CR LF line ends.
struct SmallMessage {
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Received", "from zepa-bench.example.org (localhost [127.0.0.1])\n\tby zepa-bench.example.org "
                     "(8.17.1.9/8.17.1.9/Debian-2+deb12u2) with ESMTP id 44B0fJ3c000001\n\tfor "
                     "<rcpt@example.com>; Tue, 11 Jun 2024 10:00:01 GMT"},
        {"Message-Id", "<zepa-load-1@example.org>"},
        {"From", "Sender <sender@example.org>"},
        {"To", "Recipient <rcpt@example.com>"},
        {"Subject", "quarterly figures"},
        {"Date", "Tue, 11 Jun 2024 10:00:00 +0000"},
        {"MIME-Version", "1.0"},
        {"Content-Type", "multipart/mixed; boundary=\"zepa-bench-boundary\""},
    };
    std::string body;

    SmallMessage()
    {
        std::string attachment;
        for (int i = 0; i < 5; ++i) attachment += std::string(76, "QUJD"[i % 4]) + "\r\n";
        body = "This is a multi-part message in MIME format.\r\n--zepa-bench-boundary\r\n"
               "Content-Type: text/plain; charset=us-ascii\r\n\r\nHello,\r\n\r\nthe figures for the quarter are "
               "attached; the summary is below.\r\nRevenue grew in every region but one, and costs fell "
               "slightly.\r\nPlease send your comments before Friday.\r\n\r\nRegards,\r\nSender\r\n"
               "--zepa-bench-boundary\r\nContent-Type: application/octet-stream; name=\"notes.txt\"\r\n"
               "Content-Disposition: attachment; filename=\"notes.txt\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
               attachment + "--zepa-bench-boundary--\r\n";
    }

    std::string text() const
    {
        std::string t;
        for (const auto& h : headers) t += h.first + ": " + h.second + "\r\n";
        return t + "\r\n" + body;
    }
};

struct Setup {
    benchenv::ConfiguredDir dir{"milter", sampleIni};
    SmallMessage message;
    std::string text = message.text();

    Setup()
    {
        memFileThreshold = QorConfig::getInstance()->getInt("admin", "mem_file_threshold");
        parserOptions.layerLimit = QorConfig::getInstance()->getInt("message", "max_layer_limit");
    }
};

Setup& setup()
{
    static Setup s;
    return s;
}

// One message through the callbacks; false unless it passes unchanged.
bool callbacks(FakeContext& f, SmallMessage& m)
{
    std::string from = "<sender@example.org>", rcpt = "<rcpt@example.com>";
    char* fromArgv[] = {&from[0], nullptr};
    char* rcptArgv[] = {&rcpt[0], nullptr};
    bool ok = onEnvFrom(ctxOf(f), fromArgv) == SMFIS_NOREPLY && onEnvRcpt(ctxOf(f), rcptArgv) == SMFIS_NOREPLY;
    for (auto& h : m.headers) ok = ok && onHeader(ctxOf(f), &h.first[0], &h.second[0]) == SMFIS_NOREPLY;
    ok = ok && onEndOfHeaders(ctxOf(f)) == SMFIS_NOREPLY;
    ok = ok && onBody(ctxOf(f), reinterpret_cast<unsigned char*>(&m.body[0]), m.body.size()) == SMFIS_CONTINUE;
    ok = ok && onEndOfMessage(ctxOf(f)) == SMFIS_CONTINUE;
    return ok && f.changes.empty();
}

// The measured message; the first one, which builds the filters, is not.
__attribute__((noinline)) bool measuredMessage(FakeContext& f, SmallMessage& m)
{
    return callbacks(f, m);
}

bool parseAlone(const std::string& text)
{
    QorMemFile spool("", O_RDONLY, 0600, static_cast<int>(text.size()),
                     reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())));
    QorMIME mime(&spool, 0);
    return mime.isValid() && !mime.isMalformed();
}

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void BM_SmallMessageCallbacks(benchmark::State& state)
{
    Setup& s = setup();
    if (!s.dir.error.empty()) {
        state.SkipWithError(s.dir.error.c_str());
        return;
    }
    FakeContext f;
    (void)onConnect(ctxOf(f), nullptr, nullptr);
    if (!callbacks(f, s.message)) {  // the filters are built with the first message
        state.SkipWithError("the message did not pass unchanged");
        return;
    }
    double mine = 0, peer = 0;
    long allocated = 0;
    for (auto _ : state) {
        const double t0 = now();
        const long a0 = allocations.load(std::memory_order_relaxed);
        const bool ok = measuredMessage(f, s.message);
        const long a1 = allocations.load(std::memory_order_relaxed);
        const double t1 = now();
        const bool parsed = parseAlone(s.text);
        const double t2 = now();
        if (!ok || !parsed) {
            state.SkipWithError("a message failed");
            break;
        }
        mine += t1 - t0;
        peer += t2 - t1;
        allocated += a1 - a0;
        state.SetIterationTime(t1 - t0);
    }
    (void)onClose(ctxOf(f));
    const auto n = static_cast<double>(state.iterations());
    if (n > 0 && peer > 0) {
        state.counters["callbacks_us"] = mine / n * 1e6;
        state.counters["parse_us"] = peer / n * 1e6;
        state.counters["ratio"] = mine / peer;
        state.counters["allocations"] = static_cast<double>(allocated) / n;
    }
}

// Connections at once, one a thread: the messages of all of them per second.
void BM_ParallelConnections(benchmark::State& state)
{
    Setup& s = setup();
    SmallMessage message;
    FakeContext f;
    (void)onConnect(ctxOf(f), nullptr, nullptr);
    if (!s.dir.error.empty() || !callbacks(f, message)) {
        state.SkipWithError("the message did not pass unchanged");
        return;
    }
    for (auto _ : state) {
        if (!callbacks(f, message)) {
            state.SkipWithError("a message failed");
            break;
        }
    }
    (void)onClose(ctxOf(f));
    state.SetItemsProcessed(state.iterations());
}

// One callback counted as running, as every callback does: one counter
// shared by all connection threads.
void BM_CountedCallback(benchmark::State& state)
{
    for (auto _ : state) {
        QorActiveCallback active;
        benchmark::ClobberMemory();
    }
}

// The peer: a counter slot of its own cache line per thread, found through a
// thread_local reference, all slots added up when the count is read.
struct alignas(64) CounterSlot {
    std::atomic<int> running{0};
};
CounterSlot counterSlots[32];

std::atomic<int>& counterSlot()
{
    static std::atomic<size_t> next{0};
    thread_local std::atomic<int>& mine = counterSlots[next.fetch_add(1) % 32].running;
    return mine;
}

void BM_CountedCallbackInSlots(benchmark::State& state)
{
    for (auto _ : state) {
        counterSlot().fetch_add(1);
        benchmark::ClobberMemory();
        counterSlot().fetch_sub(1);
    }
}

}  // namespace

BENCHMARK(BM_SmallMessageCallbacks)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParallelConnections)->Threads(1)->Threads(4)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CountedCallback)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_CountedCallbackInSlots)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_MAIN();

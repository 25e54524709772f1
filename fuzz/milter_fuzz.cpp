// libFuzzer target over the milter callbacks, from connect to close: byte 0
// chooses the malformed and message actions, the virus action, stamps and
// whether working files go to disk; byte 1 the body chunk size (bits 0-6)
// and a Sendmail that throws when a header is added (bit 7); byte 2 the
// recipients (bits 0-2, one to eight, three allowed), the messages on the
// connection (bits 3-4, one to four), the first message left after its
// headers for the next envelope, the close or an abort to end (bit 5), a
// close at the end (bit 6) and every log line (bit 7); byte 3 how many more
// times the body is sent (bits 0-3, so the 1 MiB size limit is met), the
// MIME layer limit (bits 4-6, 0 the usual 20) and a working directory taken
// away during the messages (bit 7).
// The rest is the message as Sendmail would pass it (header fields up to the
// first empty line, then the body). Its first bytes are also the
// processed-mail counter file, read as a worker start reads it. The envelope
// and header steps answer NOREPLY, every other callback a milter status, the
// record is gone after the end of each message, no working file is left, a
// new body goes only with CONTINUE, every quarantine pair is whole, a message
// over a limit is rejected, and the counter file holds a count.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "../daemon/tests/FakeMilter.h"
#include "FuzzEnv.h"
#include "QorCallbackObject.h"
#include "QorLog.h"
#include "QorMessageVerdict.h"
#include "QorMilterCallbacks.h"
#include "QorTempFile.h"
#include "ZelqaTestUtil.h"

namespace {

using fakemilter::ctxOf;
using fakemilter::FakeContext;

using fuzzenv::dirOf;

constexpr size_t kRecipientLimit = 3;

// The actions are read from the configuration on every use: it is written
// again only when the choice changes.
void configure(unsigned char choice)
{
    static int current = -1;
    memFileThreshold = (choice & 0x80) ? 0 : 1 << 20;
    if (choice == current) return;
    current = choice;
    const std::string malformed = std::to_string(choice & 3);
    const std::string general = std::to_string(choice >> 2 & 3);
    const std::string first = std::to_string(choice >> 4 & 3);
    const std::string stamps = (choice & 0x40) ? "1" : "0";
    const std::string stampFile = dirOf("stamp.txt");
    fuzzenv::configure("[ZELQA]\npattern_path=" + fuzzenv::baseDir() +
                       "\n[milter]\nvirus_filter=1\ntype_filter=1\n"
                       "[virus_filter]\ngrey_area_scan=1\ngeneral_first_action=" + first +
                       "\ngeneral_second_action=1\nother_threat_first_action=3\nmultiple_scan_times=1\nstack_size=1\n"
                       "[type_filter]\nblock_type=4\nstack_size=1\ngeneral_first_action=0\n"
                       "[attachment]\nquarantine_path=" + dirOf("attachments") +
                       "\n[message]\nquarantine_path=" + dirOf("messages") + "\ngeneral_action=" + general +
                       "\nmalformed_action=" + malformed +
                       "\nx_header=X-ZEPA-Scanned: yes\nmax_size=1\nmax_size_limit=1\nmax_recipient=1\n"
                       "max_recipient_num=" + std::to_string(kRecipientLimit) + "\n"
                       "[notification]\ncharset=utf-8\ninline_virus_free=" + stamps +
                       "\ninline_disclaimer=" + stamps + "\ninline_virus_free_msg=" + stampFile +
                       "\ninline_disclaimer_msg=" + stampFile + "\nzepa_processed_num_file=" + dirOf("counter") +
                       "\n");
}

bool isStatus(sfsistat r)
{
    return r >= SMFIS_CONTINUE && r <= SMFIS_TEMPFAIL;
}

void check(bool ok)
{
    if (!ok) abort();
}

// Quarantine pairs are whole (a control and a data file each, no marker);
// then the directory is emptied.
void checkPairs(const std::string& dir)
{
    size_t control = 0, data = 0;
    for (const std::string& path : fuzzenv::filesIn(dir)) {
        const std::string name = path.substr(path.rfind('/') + 1);
        check(name.size() < 5 || name.compare(name.size() - 5, 5, ".lock") != 0);
        control += name.compare(0, 2, "qf") == 0;
        data += name.compare(0, 2, "df") == 0;
        (void)unlink(path.c_str());
    }
    check(control == data);
}

constexpr size_t kKnobs = 4;
constexpr unsigned long long kSizeLimit = 1 << 20;  // max_size_limit=1 (MiB)
constexpr int kUsualLayerLimit = 20;

// A message as Sendmail passes it: header fields (the name up to the first
// ":", the value without its leading blanks, continuation lines joined with
// LF, no line keeping the CR of its CR LF) up to the first empty line, then
// the body.
struct Message {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

Message splitMessage(const std::string& text)
{
    Message m;
    size_t at = 0;
    while (at < text.size()) {
        size_t eol = text.find('\n', at);
        if (eol == std::string::npos) eol = text.size();
        auto physical = [&text](size_t from, size_t to) {
            return text.substr(from, to > from && text[to - 1] == '\r' ? to - from - 1 : to - from);
        };
        std::string line = physical(at, eol);
        at = eol + 1;
        if (line.empty()) break;
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) {
            eol = text.find('\n', at);
            if (eol == std::string::npos) eol = text.size();
            line += "\n" + physical(at, eol);
            at = eol + 1;
        }
        const size_t colon = line.find(':');
        std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
        const size_t start = value.find_first_not_of(" \t");
        value.erase(0, start == std::string::npos ? value.size() : start);
        m.headers.emplace_back(line.substr(0, colon), value);
    }
    if (at < text.size()) m.body = text.substr(at);
    return m;
}

struct Connection {
    size_t recipients = 1;
    int repeats = 1;  // times the body is sent
};

// One message from envfrom to its end (or to an abort after its headers):
// the limits reject it exactly when it passes them, and after every end no
// record, working file or broken quarantine pair is left.
void send(FakeContext& f, const Connection& c, const Message& m, size_t chunk, bool stopAfterHeaders)
{
    std::string from = "<sender@example.org>";
    char* fromArgv[] = {&from[0], nullptr};
    sfsistat r = onEnvFrom(ctxOf(f), fromArgv);
    // Sendmail waits for none of the envelope and header answers.
    check(r == SMFIS_NOREPLY);
    for (size_t i = 0; r == SMFIS_NOREPLY && i < c.recipients; ++i) {
        std::string rcpt = "<rcpt" + std::to_string(i) + "@example.com>";
        char* rcptArgv[] = {&rcpt[0], nullptr};
        r = onEnvRcpt(ctxOf(f), rcptArgv);
    }
    unsigned long long spooled = 0;
    for (size_t i = 0; r == SMFIS_NOREPLY && i < m.headers.size(); ++i) {
        std::string name = m.headers[i].first, value = m.headers[i].second;
        r = onHeader(ctxOf(f), &name[0], &value[0]);
        spooled += std::string(name.c_str()).size() + 2 + std::string(value.c_str()).size() + 2;
    }
    if (r == SMFIS_NOREPLY) r = onEndOfHeaders(ctxOf(f));
    spooled += 2;
    // Left after its headers: the next envelope, the close or the abort at
    // the end must release its record.
    if (r == SMFIS_NOREPLY && stopAfterHeaders) {
        check(f.priv != nullptr);
        return;
    }
    r = SMFIS_CONTINUE;
    std::string body = m.body;
    bool overLimit = false;
    for (int k = 0; r == SMFIS_CONTINUE && k < c.repeats; ++k) {
        for (size_t b = 0; r == SMFIS_CONTINUE && b < body.size(); b += chunk) {
            const size_t n = std::min(chunk, body.size() - b);
            r = onBody(ctxOf(f), reinterpret_cast<unsigned char*>(&body[b]), n);
            spooled += n;
            overLimit = c.recipients > kRecipientLimit || spooled > kSizeLimit;
            // Rejected at the chunk that passes a limit, and only then.
            check((r == SMFIS_REJECT) == overLimit);
        }
    }
    if (r == SMFIS_CONTINUE) r = onEndOfMessage(ctxOf(f));
    check(isStatus(r));
    if (overLimit || r != SMFIS_CONTINUE) check(f.priv == nullptr);
    if (f.priv) check(onAbort(ctxOf(f)) == SMFIS_CONTINUE);
    check(f.priv == nullptr);

    bool newBody = false;
    for (const std::string& change : f.changes) newBody = newBody || change.compare(0, 5, "body ") == 0;
    check(!newBody || r == SMFIS_CONTINUE);
    f.changes.clear();
    f.newBody.clear();
    check(fuzzenv::entriesIn(fuzzenv::tmpDir()) == 0);
    checkPairs(dirOf("messages"));
    for (const std::string& path : fuzzenv::filesIn(dirOf("attachments"))) (void)unlink(path.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzenv::setUpMailPath("milter", "[stamp]\n");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < kKnobs || size > (1u << 20)) return 0;
    configure(data[0]);
    const size_t chunk = static_cast<size_t>(data[1] & 127) * 16 + 1;
    const bool noWorkDir = data[3] & 128;
    Connection c;
    c.recipients = 1 + (data[2] & 7);
    const int messages = 1 + (data[2] >> 3 & 3);
    const bool stopFirst = data[2] & 32;
    QorLog::setLevel(data[2] & 128 ? 4 : 0);
    c.repeats = 1 + (data[3] & 15);
    parserOptions.layerLimit = data[3] >> 4 & 7 ? data[3] >> 4 & 7 : kUsualLayerLimit;
    const std::string text(reinterpret_cast<const char*>(data + kKnobs), size - kKnobs);
    fuzzenv::writeText(dirOf("counter"), text.substr(0, 40));
    openProcessedCounter();
    const Message message = splitMessage(text);

    FakeContext f;
    f.throwOnAdd = data[1] & 128;
    if (noWorkDir) (void)rmdir(fuzzenv::tmpDir().c_str());
    check(onConnect(ctxOf(f), nullptr, nullptr) == SMFIS_CONTINUE);
    for (int i = 0; i < messages; ++i) send(f, c, message, chunk, stopFirst && i == 0);
    if (data[2] & 64) check(onClose(ctxOf(f)) == SMFIS_ACCEPT);
    if (f.priv) check(onAbort(ctxOf(f)) == SMFIS_CONTINUE);
    check(f.priv == nullptr);
    check(fuzzenv::entriesIn(fuzzenv::tmpDir()) == 0);
    if (noWorkDir && mkdir(fuzzenv::tmpDir().c_str(), 0700) != 0) abort();

    const std::string counter = [] {
        FILE* in = fopen(dirOf("counter").c_str(), "rb");
        std::string t(64, '\0');
        const size_t n = in ? fread(&t[0], 1, t.size(), in) : 0;
        if (in) fclose(in);
        t.resize(n);
        return t;
    }();
    check(!counter.empty() && counter.size() <= 31 && counter.find_first_not_of("0123456789") == std::string::npos);
    return 0;
}

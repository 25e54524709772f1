// libFuzzer target over the milter callbacks, from envfrom to the reply:
// the first byte chooses the malformed and message actions, the virus
// action, stamps and whether working files go to disk; the second the body
// chunk size; the rest is the message as Sendmail would pass it (header
// fields up to the first empty line, then the body). Its first bytes are
// also the processed-mail counter file. Every callback answers a milter
// status, the record is gone after the end of the message, no working file
// is left, a new body goes only with CONTINUE, every quarantine pair is
// whole, and the counter file holds a count.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "../daemon/tests/FakeMilter.h"
#include "FuzzEnv.h"
#include "QorCallbackObject.h"
#include "QorMilterCallbacks.h"
#include "QorTempFile.h"
#include "ZelqaTestUtil.h"

namespace {

using fakemilter::ctxOf;
using fakemilter::FakeContext;

std::string dirOf(const char* name)
{
    return fuzzenv::baseDir() + "/" + name;
}

void configure(unsigned char choice)
{
    const std::string malformed = std::to_string(choice & 3);
    const std::string general = std::to_string(choice >> 2 & 3);
    const std::string first = std::to_string(choice >> 4 & 3);
    const std::string stamps = (choice & 0x40) ? "1" : "0";
    memFileThreshold = (choice & 0x80) ? 0 : 1 << 20;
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
                       "max_recipient_num=5\n"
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

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzenv::setUp("milter", "");
    fuzzenv::writeText(dirOf("stamp.txt"), "[stamp]\n");
    if (!zelqatest::writeStandardPatterns(fuzzenv::baseDir()) || mkdir(dirOf("attachments").c_str(), 0700) != 0 ||
        mkdir(dirOf("messages").c_str(), 0700) != 0) {
        abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > (1u << 20)) return 0;
    configure(data[0]);
    const size_t chunk = static_cast<size_t>(data[1]) * 16 + 1;
    const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
    fuzzenv::writeText(dirOf("counter"), text.substr(0, 40));

    FakeContext f;
    std::string from = "<sender@example.org>";
    std::string rcpt = "<rcpt@example.com>";
    char* fromArgv[] = {&from[0], nullptr};
    char* rcptArgv[] = {&rcpt[0], nullptr};
    check(onConnect(ctxOf(f), nullptr, nullptr) == SMFIS_CONTINUE);
    sfsistat r = onEnvFrom(ctxOf(f), fromArgv);
    check(isStatus(r));
    if (r == SMFIS_CONTINUE) r = onEnvRcpt(ctxOf(f), rcptArgv);

    // Header fields as Sendmail passes them: the name up to the first ":",
    // the value without its leading blanks, continuation lines joined.
    size_t at = 0;
    while (r == SMFIS_CONTINUE && at < text.size()) {
        size_t eol = text.find('\n', at);
        if (eol == std::string::npos) eol = text.size();
        std::string line = text.substr(at, eol - at);
        at = eol + 1;
        if (line.empty() || line == "\r") break;
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) {
            eol = text.find('\n', at);
            if (eol == std::string::npos) eol = text.size();
            line += "\n" + text.substr(at, eol - at);
            at = eol + 1;
        }
        const size_t colon = line.find(':');
        std::string name = line.substr(0, colon);
        std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t") == std::string::npos ? value.size()
                                                                            : value.find_first_not_of(" \t"));
        r = onHeader(ctxOf(f), &name[0], &value[0]);
    }
    if (r == SMFIS_CONTINUE) r = onEndOfHeaders(ctxOf(f));
    std::string body = at < text.size() ? text.substr(at) : std::string();
    for (size_t b = 0; r == SMFIS_CONTINUE && b < body.size(); b += chunk)
        r = onBody(ctxOf(f), reinterpret_cast<unsigned char*>(&body[b]), std::min(chunk, body.size() - b));
    if (r == SMFIS_CONTINUE) r = onEndOfMessage(ctxOf(f));
    check(isStatus(r));
    if (f.priv) check(onAbort(ctxOf(f)) == SMFIS_CONTINUE);
    check(f.priv == nullptr);

    bool newBody = false;
    for (const std::string& change : f.changes) newBody = newBody || change.compare(0, 5, "body ") == 0;
    check(!newBody || r == SMFIS_CONTINUE);
    check(fuzzenv::entriesIn(fuzzenv::tmpDir()) == 0);
    checkPairs(dirOf("messages"));
    for (const std::string& path : fuzzenv::filesIn(dirOf("attachments"))) (void)unlink(path.c_str());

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

// Pattern files as an update might deliver them: whatever loads must hold
// only what the format allows, count the signatures its lines give, and find
// each of them in a sample. Byte 0 is a knob: its low nibble gives the digits
// of the file's number (names of 14, 15 and 16 characters), bit 4 names the
// prefix without its dot; 0xFD to 0xFF pad the file with comment lines after
// its first line to one byte under, at and over the size limit.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzEnv.h"
#include "ZelqaTestUtil.h"
#include "zelqa.h"

namespace {

constexpr size_t kMaxPatternFileBytes = 16u << 20;  // the engine's own limit
constexpr uint8_t kPadUnder = 0xFD;

int engine()
{
    static int handle = [] {
        fuzzenv::makeBaseDir("zelqa-pattern");
        int h = 0;
        if (ZelInit(0, "fuzz", 0, &h) != kZelOk || ZelSetPatternPath(h, fuzzenv::baseDir().c_str()) != kZelOk ||
            ZelSetProcessFileCallBackFunc(h, [](int, PFCB* b, int phase, int*) {
                if (phase == kZelPhaseBefore && b->status > 0) ++*static_cast<int*>(b->userData);
                return 0;
            }) != kZelOk) {
            abort();
        }
        return h;
    }();
    return handle;
}

std::vector<std::string> fields(const std::string& line)
{
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        const size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

// The bytes of every "sig" line's hex field, as a loaded file must hold them.
std::vector<std::string> signatureBytes(const std::string& text)
{
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string::npos) eol = text.size();
        const std::vector<std::string> f = fields(text.substr(pos, eol - pos));
        pos = eol + 1;
        if (f.size() < 5 || f[0] != "sig") continue;
        std::string bytes;
        for (size_t i = 0; i + 1 < f[4].size(); i += 2) bytes += static_cast<char>(std::stoi(f[4].substr(i, 2), nullptr, 16));
        out.push_back(bytes);
    }
    return out;
}

// Comment lines after the first line, so the file has exactly size bytes.
std::string padded(const std::string& text, size_t size)
{
    size_t cut = text.find('\n');
    cut = cut == std::string::npos ? text.size() : cut + 1;
    std::string head = text.substr(0, cut);
    if (cut == text.size() && !head.empty() && head.back() != '\n') head += '\n';
    const std::string tail = text.substr(cut);
    if (head.size() + tail.size() + 2 > size) return text;
    std::string fill;
    size_t room = size - head.size() - tail.size();
    fill.reserve(room);
    while (room > 0) {
        const size_t line = room > 1000 ? 1000 : room;  // never over the line limit
        fill.append(line - 1, line == 1 ? '\n' : '#');
        fill += '\n';
        room -= line;
    }
    return head + fill + tail;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const int h = engine();
    if (size == 0) return 0;
    const uint8_t knob = data[0];
    std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (knob >= kPadUnder) text = padded(text, kMaxPatternFileBytes - kPadUnder - 1 + knob);
    const std::string& dir = fuzzenv::baseDir();
    for (const std::string& old : fuzzenv::filesIn(dir)) (void)remove(old.c_str());
    const size_t digits = knob >= kPadUnder ? 1 : 1 + (knob & 15);
    const std::string name = "vkvptn." + std::string(digits, '1');
    if (!zelqatest::writeBytes(dir + "/" + name, text)) abort();

    int id = 0;
    const int rc = ZelReadVirusPattern(h, 0, (knob & 16) && knob < kPadUnder ? "vkvptn" : "vkvptn.", &id);
    if (name.size() > 15) {
        if (rc != kZelErrNoPattern) abort();  // never listed
        return 0;
    }
    if (rc != kZelOk && rc != kZelErrBadPattern) abort();
    if (rc != kZelOk) return 0;
    if (text.size() > kMaxPatternFileBytes) abort();
    const std::vector<std::string> sigs = signatureBytes(text);
    ZelPatternInfo info;
    if (ZelGetVirusPatternInfoEx(id, &info) != kZelOk || info.virusCount != sigs.size()) abort();
    for (const std::string& sig : sigs) {
        const std::string sample = "x" + sig + "x";
        int res = 0;
        if (ZelOpenResource(sample.data(), kZelResourceMemory, 0, 0, static_cast<int64_t>(sample.size()), &res) != 0)
            abort();
        int found = 0;
        ZelResource record{"", "", res, kZelResourceMemory};
        if (ZelScanResource(h, &record, &found) != kZelOk || found != 1) abort();
        (void)ZelCloseResource(res);
    }
    return 0;
}

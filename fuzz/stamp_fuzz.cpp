// libFuzzer target for inline stamps: any bytes as a spooled message are
// parsed and given two stamps (the second one meets the tree the first left),
// then written out twice. A stamp never wraps a message twice, the tree stays
// linked as a tree, writing is repeatable, and every working file is gone
// once the message is destroyed. Byte 0 is a knob: the memory threshold (bits
// 0-1), the first stamp's kind (bits 2-3) and place (bit 4), stamp files one
// byte under, at or over a size limit lowered to 4 KiB (bits 5-6) and every
// log line (bit 7).
#include <cstdint>
#include <string>

#include "FuzzEnv.h"
#include "QorLog.h"
#include "QorTempFile.h"

namespace {

constexpr long long kLowStampLimit = 4096;

// Stamp files of set 0 (short, with placeholders) or of sets 1 to 3, one
// byte under, at and over the lowered size limit; configured when the set
// changes.
void useStampFiles(int set)
{
    static int current = -1;
    if (set == current) return;
    current = set;
    const std::string blocked = fuzzenv::baseDir() + "/blocked" + std::to_string(set) + ".txt";
    const std::string free = fuzzenv::baseDir() + "/free" + std::to_string(set) + ".txt";
    if (set == 0) {
        fuzzenv::writeText(blocked,
                           "<b>%FILE_NAME%</b> (%FILE_TYPE%) blocked: %SUBJECT% %MESSAGE_ID% caf\xC3\xA9\n");
        fuzzenv::writeText(free, "Checked \xE2\x9C\x93 <virus free>\n");
    } else {
        std::string big = "%SUBJECT% caf\xC3\xA9 ";
        big.resize(static_cast<size_t>(kLowStampLimit) - 2 + static_cast<size_t>(set), '.');
        fuzzenv::writeText(blocked, big);
        fuzzenv::writeText(free, big);
    }
    fuzzenv::configure("[notification]\ncharset=utf-8\ninline_file_blocked_msg=" + blocked +
                       "\ninline_virus_free_msg=" + free + "\ninline_virus_detected_msg=" + blocked +
                       "\ninline_disclaimer_msg=" + free + "\n");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzenv::setUp("stamp", "");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t length)
{
    if (length == 0 || length > (1u << 20)) return 0;
    const uint8_t knob = bytes[0];
    const uint8_t* data = bytes + 1;
    const size_t size = length - 1;
    static const int kThresholds[] = {64 * 1024, 0, 1, 4096};
    memFileThreshold = kThresholds[knob & 3];
    const int firstKind = knob >> 2 & 3;
    const int location = knob >> 4 & 1;
    const int stampFiles = knob >> 5 & 3;
    useStampFiles(stampFiles);
    QorMIMEOptions options;
    if (stampFiles != 0) options.maxStampFile = kLowStampLimit;
    QorLog::setLevel(knob & 0x80 ? 4 : 0);
    {
        static unsigned char none = 0;
        QorMemFile source("", O_RDONLY, 0600, static_cast<int>(size),
                          size ? const_cast<unsigned char*>(data) : &none);
        QorMIME m(&source, 0, options);
        if (!m.isValid() || m.empty()) return 0;
        QorFilterEvent event;
        event.fileName = "a<b>.exe";
        event.fileType = "Executable";
        const QorMIMENode* firstRoot = m.begin();
        (void)m.addInlineStamp(firstKind, location, &event);
        const QorMIMENode* secondRoot = m.begin();
        (void)m.addInlineStamp((firstKind + 1) % 4, 1 - location, &event);
        // A converted message has exactly one new level above the old root.
        const QorMIMENode* root = m.begin();
        if (m.isConverted()) {
            if (secondRoot != firstRoot && secondRoot != root) abort();  // wrapped twice
            if (root == firstRoot || root->getKind() != kNodeMultipart || root->getChildren().size() != 2)
                abort();
            if (root->getChildren()[0].get() != firstRoot && root->getChildren()[1].get() != firstRoot)
                abort();
        } else if (root != firstRoot) {
            abort();
        }
        fuzzenv::checkLinks(root);
        std::string first = fuzzenv::writeOut(m);
        if (fuzzenv::writeOut(m) != first) abort();
    }
    if (fuzzenv::entriesIn(fuzzenv::tmpDir()) != 0) abort();  // a working file outlived its message
    return 0;
}

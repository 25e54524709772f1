// libFuzzer target over the whole pipeline: the first byte chooses the
// attachment and message actions and the stamps, the rest is the spooled
// message; its length chooses the memory threshold (length % 4), every log
// line ((length / 4) % 2), the MIME dump, which keeps every working file
// ((length / 8) % 8 == 7), a missing message quarantine directory
// ((length / 64) % 4 == 3) and a [message] general_action that is missing or
// no action ((length / 256) % 16 == 14 or 15), so no message byte is spent on
// them. It is
// parsed and run through the three stages on the stand-in engine, with the
// filters borrowed from their pools, as the end-of-message callback runs
// them. Every stage gives a stage result, the walk never leaves a working
// file or an extracted TNEF file behind, and the changed message is written
// and parses again.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzEnv.h"
#include "QorLog.h"
#include "Qor822MsgProcessor.h"
#include "QorTempFile.h"
#include "ZelqaTestUtil.h"

namespace {

using fuzzenv::dirOf;

// The actions are read from the configuration on every use: it is written
// again only when the choice changes.
void configure(unsigned char choice, bool dump, int generalKey)
{
    static int current = -1;
    const int key = choice | dump << 8 | generalKey << 9;
    if (key == current) return;
    current = key;
    const std::string typeAction = std::to_string(choice & 3);
    const std::string first = std::to_string(choice >> 2 & 3);
    const std::string second = std::to_string(choice >> 4 & 1);
    const std::string stamps = (choice & 0x20) ? "1" : "0";
    static const char* const kGeneralLines[] = {"general_action=", "", "general_action=x9"};
    const std::string general = kGeneralLines[generalKey] + (generalKey == 0 ? std::to_string(choice >> 6 & 3) : "");
    const std::string stampFile = dirOf("stamp.txt");
    fuzzenv::configure("[ZELQA]\npattern_path=" + fuzzenv::baseDir() +
                       "\ndecompress_layer=1\ndecompress_layer_limit=4\n"
                       "[milter]\nvirus_filter=1\ntype_filter=1\n"
                       "[virus_filter]\ngrey_area_scan=1\ngeneral_first_action=" + first +
                       "\ngeneral_second_action=" + second +
                       "\nother_threat_first_action=3\nmultiple_scan_times=1\nstack_size=1\n"
                       "[type_filter]\nblock_type=4\nstack_size=1\ngeneral_first_action=" + typeAction +
                       "\n[attachment]\nquarantine_path=" + dirOf("attachments") +
                       "\n[message]\nquarantine_path=" + dirOf("messages") + "\n" + general +
                       "\n[notification]\ncharset=utf-8\ninline_file_blocked=" + stamps +
                       "\ninline_virus_detected=" + stamps + "\ninline_virus_free=" + stamps +
                       "\ninline_disclaimer=" + stamps + "\ninline_file_blocked_msg=" + stampFile +
                       "\ninline_virus_detected_msg=" + stampFile + "\ninline_virus_free_msg=" + stampFile +
                       "\ninline_disclaimer_msg=" + stampFile + "\nemail_virus_detected_admin=1\n"
                       "email_file_blocked_recipient=1\nnotification_queue=" + dirOf("no-queue") + "\n",
                       dump ? "keep_tmp_file=1\n" : "keep_tmp_file=0\n");
}

bool isStage(int r)
{
    return r == kStageGoOn || r == kStageFail;
}

void emptyDir(const std::string& dir)
{
    for (const std::string& path : fuzzenv::filesIn(dir)) (void)unlink(path.c_str());
}

// The three stages as the end-of-message callback runs them, and the
// changed message written and parsed again; whether a MIME dump was written.
bool runStages(QorMIME& mime, bool dump, bool noQuarantine)
{
    static unsigned char none = 0;
    bool dumped = false;
    Qor822MsgProcessor processor(&mime);
    processor.sender = "<sender@example.org>";
    processor.recipients = {"<a@example.com>", "<b@example.net>"};
    int r = processor.preProcess();
    if (!isStage(r)) abort();
    if (r == kStageGoOn) {
        r = processor.process();
        if (!isStage(r)) abort();
    }
    if (r == kStageGoOn && !mime.isMalformed()) {
        r = processor.postProcess();
        // Only a whole-message quarantine without its directory fails.
        const bool quarantine = processor.actionNeeded == 1 && processor.messageAction == kMessageQuarantine;
        if (r != (quarantine && noQuarantine ? kStageFail : kStageGoOn)) abort();
        if (processor.messageAction < kMessageReject || processor.messageAction > kMessageDeliver) abort();
        dumped = dump && r == kStageGoOn;
    }
    const std::string out = fuzzenv::writeOut(mime);
    // Only a root without header lines whose body was taken out writes nothing.
    const QorMIMENode* root = mime.empty() ? nullptr : &*mime.begin();
    const bool bare = root && !root->getBodyFile() && root->getStandardHeaders().empty() &&
                      root->getProprietaryHeaders().empty();
    if (root && !bare && out.empty()) abort();
    // A stamp that wrapped the message adds a level, which may pass the
    // layer limit on a second parse; nothing is no message to parse.
    if (!mime.isConverted() && !out.empty()) {
        QorMemFile again("", O_RDONLY, 0600, static_cast<int>(out.size()),
                         out.empty() ? &none : reinterpret_cast<unsigned char*>(const_cast<char*>(out.data())));
        QorMIME reread(&again, 0);
        if (!reread.isValid()) abort();
    }
    return dumped;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzenv::setUpMailPath("pipeline", "[%FILE_NAME% %VIRUS_NAME% %ACTION% %MESSAGE_ACTION%]\n");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > (1u << 20)) return 0;
    const bool dump = (size / 8) % 8 == 7;
    const bool noQuarantine = (size / 64) % 4 == 3;
    const int generalKey = (size / 256) % 16 == 14 ? 1 : (size / 256) % 16 == 15 ? 2 : 0;
    configure(data[0], dump, generalKey);
    if (noQuarantine) (void)rmdir(dirOf("messages").c_str());
    static const int kThresholds[] = {64 * 1024, 0, 1, 4096};
    memFileThreshold = kThresholds[size % 4];
    QorLog::setLevel((size / 4) % 2 ? 4 : 0);
    bool dumped = false;
    {
        static unsigned char none = 0;
        QorMemFile spool("", O_RDONLY, 0600, static_cast<int>(size - 1),
                         size > 1 ? const_cast<unsigned char*>(data + 1) : &none);
        QorMIME mime(&spool, 0);
        if (mime.isValid() && !mime.isMalformed()) dumped = runStages(mime, dump, noQuarantine);
    }
    // Working files stay only with the dump, which a message that got through has.
    const std::vector<std::string> kept = fuzzenv::filesIn(fuzzenv::tmpDir());
    if (!dump && !kept.empty()) abort();
    bool sawDump = false;
    for (const std::string& path : kept) {
        sawDump = sawDump || path.find("/ZEPA-MIME-DUMP") != std::string::npos;
        (void)unlink(path.c_str());
    }
    if (sawDump != dumped) abort();
    emptyDir(dirOf("attachments"));
    emptyDir(dirOf("messages"));
    if (noQuarantine && mkdir(dirOf("messages").c_str(), 0700) != 0) abort();
    return 0;
}

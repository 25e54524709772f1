// libFuzzer target over the whole pipeline: the first byte chooses the
// attachment and message actions and the stamps, the rest is the spooled
// message. It is parsed and run through the three stages on the stand-in
// engine as the end-of-message callback runs them. Every stage gives a stage
// result, the walk never leaves a working file or an extracted TNEF file
// behind, and the changed message is written and parses again.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzEnv.h"
#include "Qor822MsgProcessor.h"
#include "QorTempFile.h"
#include "ZelqaTestUtil.h"

namespace {

std::string dirOf(const char* name)
{
    return fuzzenv::baseDir() + "/" + name;
}

void configure(unsigned char choice)
{
    const std::string typeAction = std::to_string(choice & 3);
    const std::string first = std::to_string(choice >> 2 & 3);
    const std::string second = std::to_string(choice >> 4 & 1);
    const std::string stamps = (choice & 0x20) ? "1" : "0";
    const std::string general = std::to_string(choice >> 6 & 3);
    const std::string stampFile = dirOf("stamp.txt");
    fuzzenv::configure("keep_tmp_file=0\n[ZELQA]\npattern_path=" + fuzzenv::baseDir() +
                       "\ndecompress_layer=1\ndecompress_layer_limit=4\n"
                       "[milter]\nvirus_filter=1\ntype_filter=1\n"
                       "[virus_filter]\ngrey_area_scan=1\ngeneral_first_action=" + first +
                       "\ngeneral_second_action=" + second +
                       "\nother_threat_first_action=3\nmultiple_scan_times=1\nstack_size=1\n"
                       "[type_filter]\nblock_type=4\nstack_size=1\ngeneral_first_action=" + typeAction +
                       "\n[attachment]\nquarantine_path=" + dirOf("attachments") +
                       "\n[message]\nquarantine_path=" + dirOf("messages") + "\ngeneral_action=" + general +
                       "\n[notification]\ncharset=utf-8\ninline_file_blocked=" + stamps +
                       "\ninline_virus_detected=" + stamps + "\ninline_virus_free=" + stamps +
                       "\ninline_disclaimer=" + stamps + "\ninline_file_blocked_msg=" + stampFile +
                       "\ninline_virus_detected_msg=" + stampFile + "\ninline_virus_free_msg=" + stampFile +
                       "\ninline_disclaimer_msg=" + stampFile + "\nemail_virus_detected_admin=1\n"
                       "email_file_blocked_recipient=1\nnotification_queue=" + dirOf("no-queue") + "\n");
}

bool isStage(int r)
{
    return r == kStageGoOn || r == kStageFail;
}

void emptyDir(const std::string& dir)
{
    for (const std::string& path : fuzzenv::filesIn(dir)) (void)unlink(path.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzenv::setUp("pipeline", "");
    fuzzenv::writeText(dirOf("stamp.txt"), "[%FILE_NAME% %VIRUS_NAME% %ACTION% %MESSAGE_ACTION%]\n");
    if (!zelqatest::writeStandardPatterns(fuzzenv::baseDir()) || mkdir(dirOf("attachments").c_str(), 0700) != 0 ||
        mkdir(dirOf("messages").c_str(), 0700) != 0) {
        abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > (1u << 20)) return 0;
    configure(data[0]);
    {
        static unsigned char none = 0;
        QorMemFile spool("", O_RDONLY, 0600, static_cast<int>(size - 1),
                         size > 1 ? const_cast<unsigned char*>(data + 1) : &none);
        QorMIME mime(&spool, 0);
        if (!mime.isValid() || mime.isMalformed()) return 0;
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
            // The quarantine directory is there: only an unexpected failure fails.
            if (r != kStageGoOn) abort();
            if (processor.messageAction < kMessageReject || processor.messageAction > kMessageDeliver) abort();
        }
        const std::string out = fuzzenv::writeOut(mime);
        if (!mime.empty() && out.empty()) abort();
        // A stamp that wrapped the message adds a level, which may pass the
        // layer limit on a second parse.
        if (!mime.isConverted()) {
            QorMemFile again("", O_RDONLY, 0600, static_cast<int>(out.size()),
                             out.empty() ? &none : reinterpret_cast<unsigned char*>(const_cast<char*>(out.data())));
            QorMIME reread(&again, 0);
            if (!reread.isValid()) abort();
        }
    }
    if (fuzzenv::entriesIn(fuzzenv::tmpDir()) != 0) abort();
    emptyDir(dirOf("attachments"));
    emptyDir(dirOf("messages"));
    return 0;
}

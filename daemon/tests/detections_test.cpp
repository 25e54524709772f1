// Every detection is reported once and none in silence: whether the
// attachment's working file lies in memory or on disk, whatever the engine
// can do with the detection (clean it, not, name it, reach it two archive
// layers down) and whatever the first action, one infected attachment gives
// one virus-log record, one event, one stamp and one notification per
// switch. Real scans on the stand-in engine, with a heuristic signature.
#include <gtest/gtest.h>

#include "PipelineTestUtil.h"

using namespace pipetest;
using daemontest::infected;
using daemontest::LogMark;
using zepatest::count;
using zelqatest::kAlpha;
using zelqatest::kBravo;
using zelqatest::makeZip;

namespace {

// Detected without virus information, never cleanable.
const zelqatest::Sig kHeuristic{"ZEPA.Test.Heuristic", false, false, "ZEPA-TEST-MARKER-HEURISTIC-3E07", true};

const std::string kRule(34, '-');

class Detections : public daemontest::ConfiguredTest {
protected:
    // The pool reads its patterns once per process: every test here sets
    // the same ones before any scan.
    void SetUp() override
    {
        static const std::string dir = madeDir("patterns-heuristic");
        ASSERT_TRUE(zelqatest::writePattern(dir, zelqatest::kVirusPatternFile, zelqatest::kVirusPatternNumber,
                                            {kAlpha, kBravo, kHeuristic}));
        ASSERT_TRUE(zelqatest::writePattern(dir, zelqatest::kMalwarePatternFile, zelqatest::kMalwarePatternNumber,
                                            {zelqatest::kSpy}));
        patternDir = dir;
        emptyAll();
    }
    void TearDown() override
    {
        emptyAll();
        ConfiguredTest::TearDown();
    }

    static void emptyAll()
    {
        emptyDir(queueDir());
        emptyDir(messageQuarantineDir());
        emptyDir(Env::get().quarantineDir());
    }

    Ini settings(const Ini& overrides) const
    {
        Ini ini = postIni(overrides);
        ini["ZELQA"]["pattern_path"] = patternDir;
        return ini;
    }

    std::string patternDir;
};

}  // namespace

// The sample configuration's rescans (three), second action and message
// action, over every first action.
TEST_F(Detections, EachReportedOnceWhateverTheRescans)
{
    const std::string padding(8192, 'p');  // above the small threshold
    const zelqatest::Member stored{"pad.txt", padding, ZIP_CM_STORE};
    struct Kind {
        const char* label;
        std::string bytes;
        std::string wantVirus;
        bool cleanable;  // CLEAN first cleans it
    } kinds[] = {
        {"cleanable", infected(kAlpha) + padding, kAlpha.name, true},
        {"not cleanable", infected(kBravo) + padding, kBravo.name, false},
        {"nameless", infected(kHeuristic) + padding, kUnknownThreatName, false},
        {"two layers deep",
         makeZip({{"in.zip", makeZip({{"x.txt", infected(kAlpha)}, {"y.txt", "y"}})}, stored}), kAlpha.name,
         false},
    };
    struct Where {
        const char* label;
        int threshold;
    } wheres[] = {{"in memory", 1 << 20}, {"on disk", 1024}};
    for (const Where& where : wheres) {
        for (const Kind& kind : kinds) {
            for (int first = 0; first <= 3; ++first) {
                SCOPED_TRACE(std::string(where.label) + ", " + kind.label + ", first action " + std::to_string(first));
                ThresholdGuard threshold(where.threshold);
                Env::get().configure(settings({
                    {"virus_filter",
                     {{"general_first_action", std::to_string(first)},
                      {"general_second_action", "2"},
                      {"other_threat_first_action", "2"},
                      {"multiple_scan_times", "3"}}},
                    {"message", {{"general_action", "2"}}},
                    {"notification",
                     {{"inline_virus_detected", "1"},
                      {"email_virus_detected_admin", "1"},
                      {"email_virus_detected_sender", "1"},
                      {"email_virus_detected_recipient", "1"}}},
                }));
                LogMark virusLog(kLogVirus);
                Pipeline p(message(multipart({textPart("hello\n"), attachment("doc.bin", kind.bytes)})));
                ASSERT_EQ(p.run(), kStageGoOn);

                // "records events stamps notifications | virus action" of the message.
                std::string got = std::to_string(count(virusLog.since(), kRule)) + " " +
                                  std::to_string(p->virusEvents.size()) + " " +
                                  std::to_string(count(p.written(), "[[V ")) + " " +
                                  std::to_string(p->notifications.size());
                for (const QorFilterEvent& e : p->virusEvents) got += " | " + e.virusName + " " + e.actionName;
                const std::string wantAction =
                    first == kActionClean ? (kind.cleanable ? "CLEAN" : "QUARANTINE") : attachmentActionName(first);
                EXPECT_EQ(got, "1 1 1 3 | " + kind.wantVirus + " " + wantAction);
                emptyAll();
            }
        }
    }
}

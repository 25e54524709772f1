// The processors of the scanning pipeline: a message processor walks one
// parsed message and runs a short-lived node processor over every leaf,
// which decodes the body, hands it to the type and the virus filter,
// records the findings as filter events and applies the outcome to the
// tree. TNEF attachments are unpacked and judged file by file. Nothing is
// thrown out of a stage: a failure is the stage result kStageFail.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "QorBaseObj.h"
#include "QorFilterEvents.h"
#include "QorMIMEParser.h"
#include "QorNotification.h"
#include "QorPipelineCodes.h"
#include "QorTempFile.h"
#include "tnef.h"

struct QorUUBlock;
class QorVirusFilter;
struct QorVirusResult;

// Events of one message that get stamps and notifications; past it only
// report records are written (one general-log line tells how many were left
// out), so an archive of thousands of infected members cannot make thousands
// of stamps and queue files.
constexpr size_t kMaxNotifiedEvents = 100;

// The queue id shown for a message Sendmail named none for (as Sendmail's own
// log does).
constexpr const char* kNoQueueId = "NOQUEUE";

// What both processors share: the node state of the node in hand and the two
// flags the message's verdict reads. Stages return a QorStageResult.
class Qor822Processor : public QorBaseObj {
public:
    Qor822Processor() { valid = 1; }
    ~Qor822Processor() override = default;
    Qor822Processor(const Qor822Processor&) = delete;
    Qor822Processor& operator=(const Qor822Processor&) = delete;

    [[nodiscard]] virtual int preProcess() = 0;
    [[nodiscard]] virtual int process() = 0;
    [[nodiscard]] virtual int postProcess() = 0;

    int state = kStateUntouched;  // QorNodeState
    int actionNeeded = 0;         // an attachment was passed after a filter hit
    int modified = 0;             // the message tree was changed
};

class Qor822MsgProcessor : public Qor822Processor {
public:
    // Over the message's tree, which stays the caller's. The caller fills
    // sender and recipients.
    explicit Qor822MsgProcessor(QorMIME* message);
    // Queues the notifications in list order (one that cannot be made is
    // logged with the queue id) and deletes them.
    ~Qor822MsgProcessor() override;

    [[nodiscard]] int preProcess() override;
    // Walks the whole tree; kStageGoOn, or the first failing node stage's result.
    [[nodiscard]] int process() override;
    // After the walk: names the message action, completes the events, adds
    // the stamps, quarantines the message when its action says so, makes the
    // notifications and writes the report records. kStageFail when the
    // quarantine failed (then only the report records follow it) or on an
    // unexpected failure.
    [[nodiscard]] int postProcess() override;

    // Stores the message as a quarantine pair in [message] quarantine_path;
    // messageId becomes the message's Message-Id when it has one. 0 or -1.
    [[nodiscard]] int quarantineMessage(std::string& messageId);

    // Pre-order from it: embedded messages walked in place, multipart
    // containers passed over, every other node run through a node processor.
    [[nodiscard]] int processNodes(QorMIME::iterator& it);

    QorMIME* mime;
    std::string sender;
    std::vector<std::string> recipients;
    // Sendmail's queue id of the message, for the lines about it.
    std::string queueId = kNoQueueId;
    QorFilterEventList virusEvents;
    QorFilterEventList blockedEvents;
    std::vector<std::unique_ptr<QorNotification>> notifications;
    // Decided by postProcess: DELIVER unless actionNeeded, else [message]
    // general_action (a value that is no single digit 0 to 3 counts as REJECT).
    int messageAction = kMessageDeliver;

private:
    int processNode(QorMIME::iterator& it);
    int finishMessage();
    std::string decideMessageAction();
    void completeEvents(const std::string& actionName);
    void addStamps(size_t blockedShown, size_t virusShown);
    // A report record for every event; notifications for the first
    // blockedShown and virusShown events of the two lists.
    void notifyAndReport(const std::string& timeText, const std::string& actionName, size_t blockedShown,
                         size_t virusShown);
    void notify(const QorFilterEvent& event, bool blocked, const std::string& timeText,
                const std::string& subject, const std::string& actionName);
    void dumpMessage();
};

// The two lists a TNEF decoding fills: entry i of both is one extracted file.
struct TnefFileLists {
    std::vector<std::string> names;  // as the container gives them (raw)
    std::vector<std::string> paths;  // the working file of each
    bool lost = false;               // a file could not be recorded
};

class Qor822MsgNodeProcessor : public Qor822Processor {
public:
    // The current node is the one *it stands on; postProcess moves it on.
    Qor822MsgNodeProcessor(QorMIME::iterator* it, Qor822MsgProcessor* parentProcessor);
    ~Qor822MsgNodeProcessor() override;

    // Reads the name and makes the decoded copy that the filters read.
    [[nodiscard]] int preProcess() override;
    // Runs the filters (the TNEF branch for a TNEF stream, however labelled);
    // the uuencoded files a text part holds are filtered as attachments.
    [[nodiscard]] int process() override;
    // Keeps, re-encodes or removes the node by state and advances the walk.
    [[nodiscard]] int postProcess() override;

    // The TNEF decoder's per-file callback: records the file; never stops it.
    static int onTnefFile(const char* name, TnefExtractContext* context, void* userData);
    // Unlinks every path; failures (a file already gone) are ignored. 0.
    static int removeExtractedFiles(const std::vector<std::string>& paths);

    // Event builders: each appends to the parent's lists.
    void addBlockedEvent(int category);
    void addTnefBlockedEvent(int category, const std::string& extractedName);
    void addVirusEvent(const QorVirusResult& result);
    void addTnefVirusEvent(const QorVirusResult& result, const std::string& extractedName);

    QorMIME::iterator* nodeIterator;
    Qor822MsgProcessor* parent;
    std::unique_ptr<QorTempFile> decodedBody;
    QorFile* scanFile = nullptr;  // decodedBody, or the node's own body file

private:
    QorMIMENode* node() const { return *nodeIterator; }
    int filterNode();
    int filterUnderGrammarName();
    int filterFile(QorFile* file, int& fileState, const QorUUBlock* uuFile);
    int filterUUFiles();
    std::unique_ptr<QorTempFile> decodeUUFile(const QorUUBlock& block);
    int settleCleanedUUFile(QorVirusFilter& virus, const QorUUBlock& block, int& verdict);
    int filterTnef();
    int filterExtracted(TnefFileLists& lists, size_t i, int& fileState);
    int reencode();
    void removeNode();
    // " (in " + the attachment's name + ")", or "" without a name.
    std::string inAttachment() const;
    void addVirusEvents(const QorVirusResult& result, const std::string* extractedName);

    std::string fileName;     // the attachment's name as readers decode it
    // The name readers of the header grammar show, where it is another one.
    std::string grammarName;
    std::string uuName;       // the name of a uuencoded body's begin line
    bool passedHit = false;   // a filter let the file pass after a hit
};

// A general-log line about one message, written at log level 1: text, then
// " QUEUE_ID=" and Sendmail's queue id, so that it matches the MTA's log,
// and " <TEMPFAIL>" when the message gets a temporary failure.
void logMessageLine(const std::string& queueId, const std::string& text, bool tempfail = false);

// "-" + the end of name, as the suffix of a working file named after an
// attachment: a long name keeps its extension, which the filters read, and
// trailing dots and blanks, which Windows drops, are dropped.
std::string attachmentSuffix(const std::string& name);

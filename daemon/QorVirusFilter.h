// The virus filter: scans one attachment through the scan engine, lets the
// engine clean or delete inside it as the configured actions say per
// archive layer, records every detection and archive condition, and turns
// them into a node state. Each instance owns one engine handle; a worker
// keeps a pool (capacity [virus_filter] stack_size) of children of one
// master handle that holds the engine settings and the per-file callback.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "QorFilter.h"
#include "zelqa.h"

// One detection, or one archive condition under a pseudo-virus name.
struct QorVirusRecord {
    // Asked of the engine: kZelActionClean, kZelActionDelete or
    // kZelActionLeave; kActionDelete once the engine deleted it; 0 for a condition.
    int engineAction = 0;
    int outcome = kOutcomeCleaned;  // QorVirusOutcome
    int layer = 0;                  // 0: the scanned file itself (and conditions)
    // The file or member; deeper than layer 1: + " (in " + each outer member + ")".
    std::string fileName;
    std::vector<std::string> virusNames;
};

// The detections of one loan of an instance.
struct QorVirusResult {
    int lastStatus = 0;       // status of the latest callback
    int detectedCount = 0;    // detections plus archive conditions
    int cleanedCount = 0;     // detections the engine cleaned or deleted
    int callbackEntered = 0;  // 1 once the callback ran in the latest scan pass
    std::vector<std::unique_ptr<QorVirusRecord>> records;
    int attachmentAction = kActionNone;
    // The record the latest phase-1 call pushed or found; -1 for none.
    int currentRecord = -1;
    // The latest phase-1 call found its detection already recorded.
    bool currentKnown = false;
    // Records [knownFrom, knownTo) are the file's from its earlier passes: a
    // rescan that meets one of them again neither counts nor records it.
    size_t knownFrom = 0;
    size_t knownTo = 0;
};

class QorVirusFilter : public QorFilter {
public:
    // At most this many records are kept per loan; detections past it are
    // still counted and acted on.
    static constexpr size_t kMaxRecords = 1024;

    // parentHandle 0 makes the master, which sets the engine up from the
    // configuration; a child shares its master's patterns and settings.
    explicit QorVirusFilter(int parentHandle);
    ~QorVirusFilter() override;
    QorVirusFilter(const QorVirusFilter&) = delete;
    QorVirusFilter& operator=(const QorVirusFilter&) = delete;

    // kStateUntouched (clean, or not to be scanned), kStateCleaned (every
    // detection cleaned or deleted), kStateError, else what doAction gives
    // for the chosen attachment action. The file is left rewound.
    [[nodiscard]] int filter(QorFile* file) override;
    // Scans the file, and rescans it on disk after the engine cleaned or
    // deleted in it (for a memory file: after it was asked to) until a pass
    // changes nothing; each detection is recorded once. 0 or the failing
    // engine result (-1 for a file failure). The file is left rewound.
    [[nodiscard]] int scan(QorFile* file);
    int readEngineVersion();
    // A fresh result, for the next borrower.
    void reset();
    QorVirusResult* getResult() const { return result.get(); }
    int countViruses() const;

    // An instance for this thread, or null; give it back with releaseInstance.
    static QorVirusFilter* getInstance();
    static void releaseInstance(QorVirusFilter* instance);
    static void initPool();
    static void destroyPool();

    // The engine's per-file callback; userData is the scanning instance's result.
    static int processFileCallback(int handle, PFCB* pfcb, int phase, int* action);

    int engineHandle = 0;
    std::unique_ptr<QorVirusResult> result;

private:
    bool setUp(int parentHandle, const char*& failedStep, int& engineResult);
    void setUpScanLevel();
    void setUpGreyArea();
    int judge(QorFile* file);
    int scanPasses(QorFile* file);
    int scanOnce(const void* source, int type, int size, const char* failureText);
};

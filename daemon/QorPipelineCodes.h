// Fixed codes of the scanning pipeline: the node states the filters return
// and the node processor acts on, the attachment and message actions as
// the configuration holds them (single digits), the outcome of one virus
// detection, and the results of the processors' stages.
#pragma once

enum QorNodeState {
    kStateRemove = 0,     // drop the node (DELETE, QUARANTINE, unknown action)
    kStatePassed = 1,     // the node stays after a filter hit (PASS)
    kStateCleaned = 2,    // the engine cleaned or deleted every detection
    kStateUntouched = 3,  // nothing found, or not scanned
    kStateError = 4,      // a filter failed: the message gets a temporary failure
};

enum QorAttachmentAction {
    kActionPass = 0,
    kActionDelete = 1,
    kActionQuarantine = 2,
    kActionClean = 3,
    kActionNone = 4,  // the virus filter chose none (every detection cleaned)
};

// What became of one detection of the virus filter.
enum QorVirusOutcome {
    kOutcomeCleaned = 0,
    kOutcomeNotCleaned = 1,
    kOutcomeDeleted = 2,
};

enum QorMessageAction {
    kMessageReject = 0,
    kMessageDrop = 1,
    kMessageQuarantine = 2,
    kMessageDeliver = 3,
};

// Result of a processor stage (preProcess, process, postProcess).
enum QorStageResult {
    kStageGoOn = 0,   // go on with the next stage
    kStageBreak = 1,  // stop; the message passes unchanged
    kStageFail = 2,   // stop with a temporary failure
};

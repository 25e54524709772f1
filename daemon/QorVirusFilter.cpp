// Virus filter: engine set-up and pool, the scan with its rescans on disk,
// and the per-file callback that chooses the engine's action per archive
// layer and records detections. Names from the engine (members, viruses,
// types) are bounded before they are kept or logged; no exception leaves
// the callback.
#include "QorVirusFilter.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "QorConfig.h"

namespace {

constexpr const char* kSource = "../daemon/c_c++/src/QorVirusFilter";
constexpr int kRewindBuffer = 4096;
// Caps each single name, not the whole text: recordName joins up to one such piece per layer, so a
// deeply nested member's record can grow past this size.
constexpr size_t kMaxMemberName = 1024;  // bytes of one archive member name kept
// Upper bound on the table describeVirus allocates, since the count behind it comes from the
// engine: a reported 500 still gives 32 entries.
constexpr int kMaxMinorTypes = 32;
const char kVirusPrefix[] = "vkvptn.";
const char kMalwarePrefix[] = "vkaptn.";
const char kSpywareFlag[] = "Spyware";
const std::string kBannerRule(59, '=');

// Written by a master's set-up (once per process through initPool), read
// without a lock afterwards.
struct VirusFilterState {
    std::string engineVersion;
    std::string virusPatternVersion;
    std::string malwarePatternVersion;
    // Holds the virus pattern's count, plus the malware pattern's count when grey_area_scan is on.
    int detectableViruses = 0;
    // [virus_filter] scan_level 2: only files whose extension the engine lists.
    bool extensionScan = false;
    QorFilterPool<QorVirusFilter>* pool = nullptr;  // never freed: late borrowers may still come
};

VirusFilterState state;
pthread_once_t once = PTHREAD_ONCE_INIT;

// debugLog does not test the level itself, so callers check this first. That also spares building
// the escaped names when nothing would be written.
bool debugOn()
{
    return QorLog::getLevel() > 2;
}

QorLog& debugLog()
{
    return QorLog::getLog(kLogDebug) << QOR_SITE(kSource);
}

// Looks at the first character only: "1" and "10" are on, while "0", "yes" and an empty value are
// off.
bool switchOn(const char* section, const char* key)
{
    return config()->getString(section, key)[0] == '1';
}

// Splits the packed number into three decimal groups, zero-padding the last two: 1234567 gives
// 12.345.67 and 100205 gives 1.002.05.
std::string patternVersion(uint32_t v)
{
    char text[128];
    std::snprintf(text, sizeof text, "%ld.%03ld.%02ld", static_cast<long>(v / 100000),
                  static_cast<long>((v / 100) % 1000), static_cast<long>(v % 100));
    return text;
}

// Text the engine handed over, never read past max bytes.
std::string bounded(const char* text, size_t max)
{
    // strnlen stops at max when the engine's buffer holds no terminator, and a null pointer
    // becomes an empty string, so callers need no check of their own.
    return text ? std::string(text, strnlen(text, max)) : std::string();
}

bool isSpyware(int handle, const std::string& virus)
{
    // The lookup's return code is dropped. Starting from 0 means a lookup that writes nothing
    // leaves the virus under the general action rather than the spyware one.
    int flag = 0;
    (void)ZelGetVirusPropertyByName(handle, virus.c_str(), kZelPropertyFlag, kSpywareFlag, &flag);
    return flag != 0;
}

// The first action for a detection: other_threat_first_action for spyware,
// general_first_action otherwise (and when the engine named no virus).
int firstAction(int handle, const std::string& virus)
{
    const bool spyware = !virus.empty() && isSpyware(handle, virus);
    return config()->getInt("virus_filter", spyware ? "other_threat_first_action" : "general_first_action");
}

// Debug output only. Minor types are fetched in two steps: a call with room for one entry yields
// the number available, and a second call with a larger table follows only when there is more than
// one.
void describeVirus(int handle, const std::string& virus)
{
    debugLog() << "Virus Name:" << logSafe(virus) << std::endl;
    ZelTypeEntry major{};
    (void)ZelGetVirusPropertyByName(handle, virus.c_str(), kZelPropertyMajorType, nullptr, &major);
    debugLog() << "Major Type:" << logSafe(bounded(major.name, sizeof major.name)) << std::endl;
    ZelTypeEntry first{};
    ZelTypeList list{1, &first};
    const int n = ZelGetVirusPropertyByName(handle, virus.c_str(), kZelPropertyMinorTypes, nullptr, &list);
    if (n < 1) {
        debugLog() << "No Minor Type" << std::endl;
        return;
    }
    std::vector<ZelTypeEntry> entries(1, first);
    if (n > 1) {
        // Sized from the engine's count but capped, so n = 5 gives 5 entries and n = 40 gives 32.
        // Reaching here needs n of at least 2, so the cast never sees a negative number.
        entries.assign(static_cast<size_t>(std::min(n, kMaxMinorTypes)), ZelTypeEntry{});
        ZelTypeList all{static_cast<int32_t>(entries.size()), entries.data()};
        (void)ZelGetVirusPropertyByName(handle, virus.c_str(), kZelPropertyMinorTypes, nullptr, &all);
        // The count field is read back after the call and kept between 0 and the table's size.
        // With 32 entries, a returned 40 stays 32 and a negative value empties the list.
        entries.resize(static_cast<size_t>(std::clamp<int32_t>(all.count, 0, static_cast<int32_t>(entries.size()))));
    }
    for (const ZelTypeEntry& e : entries) {
        debugLog() << "Minor Type:" << logSafe(bounded(e.name, sizeof e.name)) << std::endl;
    }
}

// The text begins with ">" because recordVirus prints "<" and the file name in front of it, which
// closes the bracket.
struct EngineChoice {
    int action;
    const char* text;
};

// The engine's action for a detection at a layer. Only the scanned file and
// cleanable first-layer members are ever cleaned; deeper down the second
// action stands in for CLEAN. nullopt leaves the engine's own action.
std::optional<EngineChoice> engineChoice(int layer, bool cleanable, int first)
{
    if (layer == 0) {
        if (first == kActionClean) return EngineChoice{kZelActionClean, "> Layer 0, set CLEAN to ZELQA."};
        // Delete, quarantine and pass all end up here for the scanned file itself. The engine
        // leaves it alone, afterAction then stores the configured action, and judge carries it out
        // on the whole attachment through doAction.
        return EngineChoice{kZelActionLeave, "> Layer 0, set UNCHANGE to ZELQA."};
    }
    if (layer == 1 && cleanable) {
        switch (first) {
        case kActionClean:
            return EngineChoice{kZelActionClean, ">Layer 1, cleanable, set CLEAN to ZELQA."};
        case kActionDelete:
        case kActionQuarantine:
            // The engine is asked only to clean, delete or leave, so quarantine of a member
            // becomes a delete inside the archive.
            return EngineChoice{kZelActionDelete, ">Layer 1, cleanable, set DELETE to ZELQA."};
        case kActionPass:
            return EngineChoice{kZelActionLeave, ">Layer 1, cleanable, set PASS to ZELQA."};
        default:
            return std::nullopt;
        }
    }
    // Example: at layer 2 with first action clean and second action delete, a is delete and the
    // engine is told to delete the member. If the second action is clean too, no case matches and
    // the engine's own action stays.
    const int a = first == kActionClean ? config()->getInt("virus_filter", "general_second_action") : first;
    switch (a) {
    case kActionPass:
        return EngineChoice{kZelActionLeave, "> not cleanable, set UNCHANGE to ZELQA."};
    case kActionDelete:
    case kActionQuarantine:
        return EngineChoice{kZelActionDelete, "> not cleanable, set DELETE to ZELQA."};
    default:
        return std::nullopt;
    }
}

// Member name, then " (in " + name + ")" for each layer between the scanned
// file and the member, within the engine's slots.
std::string recordName(const PFCB& b)
{
    std::string name = bounded(b.fileName, kMaxMemberName);
    // Layers 0 and 1 append nothing; layer 3 appends slots 1 and 2. The cap keeps the index inside
    // layerNames when the engine reports a layer beyond its table.
    const int outer = std::min(b.layer, static_cast<int>(kZelMaxLayers));
    for (int i = 1; i < outer; ++i) {
        if (b.layerNames[i]) name += " (in " + bounded(b.layerNames[i], kMaxMemberName) + ")";
    }
    return name;
}

// A detection a rescan meets again was recorded by an earlier pass over the
// same file (the engine could not act on it): it becomes the current record
// and is neither counted nor recorded twice.
bool knownDetection(QorVirusResult& r, const QorVirusRecord& record)
{
    // During a file's first pass the range is empty, so two equal detections in that pass count as
    // two. The second bound keeps the index valid whatever range was set.
    for (size_t i = r.knownFrom; i < r.knownTo && i < r.records.size(); ++i) {
        const QorVirusRecord& known = *r.records[i];
        if (known.layer == record.layer && known.fileName == record.fileName &&
            known.virusNames == record.virusNames) {
            // Pointing at the old record lets afterAction update its outcome when the rescan
            // succeeds where the earlier pass did not.
            r.currentRecord = static_cast<int>(i);
            r.currentKnown = true;
            return true;
        }
    }
    return false;
}

// Counts a detection and records it.
void pushRecord(QorVirusResult& r, std::unique_ptr<QorVirusRecord> record)
{
    ++r.detectedCount;
    // At the limit the count has already risen but currentRecord stays at the -1 that beforeAction
    // set, so afterAction still adjusts the counts and the attachment action without touching a
    // record.
    if (r.records.size() >= QorVirusFilter::kMaxRecords) return;
    r.records.push_back(std::move(record));
    r.currentRecord = static_cast<int>(r.records.size()) - 1;
}

// Handles a detection before the engine acts: it picks the action, hands it back through the
// pointer, then records the detection. The order matters, because the record must hold the action
// the engine was finally given.
int recordVirus(int handle, const PFCB& b, QorVirusResult& r, int* action)
{
    const std::string virus = b.virusInfo ? bounded(b.virusInfo->name, sizeof b.virusInfo->name) : "";
    if (debugOn() && !virus.empty()) describeVirus(handle, virus);
    // Both conditions must hold: a detection without virus details is never cleanable, and the
    // masked bits have to equal the cleanable value exactly, not merely be non-zero.
    const bool cleanable = b.virusInfo && (b.virusInfo->flags & kZelVirusCleanMask) == kZelVirusCleanable;
    const std::string fileName = bounded(b.fileName, kMaxMemberName);
    if (auto choice = engineChoice(b.layer, cleanable, firstAction(handle, virus))) {
        *action = choice->action;
        if (debugOn()) debugLog() << "<" << logSafe(fileName) << choice->text << std::endl;
    }
    auto record = std::make_unique<QorVirusRecord>();
    record->fileName = recordName(b);
    record->layer = b.layer;
    // Read after the choice was applied, so when engineChoice returned nothing this is the
    // engine's own action. scanPasses later looks at it to decide whether a rescan is worthwhile.
    record->engineAction = *action;
    if (!virus.empty()) record->virusNames.push_back(virus);
    // Tested only after the action was set: a detection met again in a rescan must still get its
    // action, and only the counting and recording are skipped.
    if (knownDetection(r, *record)) return 0;
    if (debugOn()) {
        // A detection without a name is recorded all the same: its event
        // names it with a fixed name.
        if (!b.virusInfo && b.layer == 0) debugLog() << "ZIP top level, filename=" << logSafe(fileName) << std::endl;
        if (!virus.empty()) debugLog() << "Push virus info: " << logSafe(virus) << std::endl;
    }
    pushRecord(r, std::move(record));
    return 0;
}

struct Condition {
    int status;
    const char* pseudoVirus;
    const char* actionKey;
};

// Links a status to the name its record carries and to the configuration key for its action.
// Password protection has a key of its own; the other five conditions share ccv_file_action.
const Condition kConditions[] = {
    {kZelStatusPasswordProtected, "PASSWORD_PROTECTED_FILE", "password_protected_file_action"},
    {kZelStatusNoSupport, "NO_SUPP_ERR", "ccv_file_action"},
    {kZelStatusZipFileCount, "ZIP_FILE_COUNT_ERR", "ccv_file_action"},
    {kZelStatusZipRatio, "ZIP_RATIO_ERR", "ccv_file_action"},
    {kZelStatusExtractTooBig, "EXTRACT_TOO_BIG_ERR", "ccv_file_action"},
    {kZelStatusMaxDecompress, "MAX_DECOMPRESS_ERR", "ccv_file_action"},
};

// An archive the engine could not (wholly) look into: a record under a
// pseudo-virus name and the configured action; -1 for a status unknown here.
int recordCondition(const PFCB& b, QorVirusResult& r)
{
    const Condition* c = nullptr;
    for (const Condition& each : kConditions) {
        if (each.status == b.status) c = &each;
    }
    // The callback passes this -1 on to the engine, and nothing is counted or recorded for the
    // status.
    if (!c) return -1;
    const std::string fileName = bounded(b.fileName, kMaxMemberName);
    if (debugOn()) {
        if (b.status == kZelStatusPasswordProtected) {
            debugLog() << "Password protected ZIP file, file name=" << logSafe(fileName) << std::endl;
        } else if (b.status == kZelStatusNoSupport) {
            debugLog() << "Unsupported format, pfcb_status=" << b.status << std::endl;
        } else {
            debugLog() << "Exceeds compressed file constraint, pfcb_status=" << b.status << std::endl;
        }
    }
    auto record = std::make_unique<QorVirusRecord>();
    // Layer and engineAction keep their defaults of 0, and the name is the bare member name
    // without the outer archives. knownDetection compares these same values, so a repeat matches.
    record->fileName = fileName;
    record->virusNames.push_back(c->pseudoVirus);
    if (knownDetection(r, *record)) return 0;
    // Set for the whole file, and the latest writer wins: a later condition or uncleaned detection
    // replaces it. A condition already known returns above and leaves the present choice alone.
    r.attachmentAction = config()->getInt("virus_filter", c->actionKey);
    pushRecord(r, std::move(record));
    return 0;
}

// First half of the pair the engine calls around its action. What it leaves in currentRecord and
// currentKnown is how afterAction finds the matching detection, so the two calls for one file must
// follow each other on the same result.
int beforeAction(int handle, const PFCB& b, QorVirusResult& r, int* action)
{
    r.currentRecord = -1;
    r.currentKnown = false;
    if (debugOn()) debugLog() << "FT: PFCB_STATUS=" << b.status << std::endl;
    if (b.status == kZelStatusClean) return 0;
    // A positive status is a detection and needs somewhere to put the action, hence the null test.
    // Other statuses apart from clean are looked up in the condition table.
    if (b.status > 0) return action ? recordVirus(handle, b, r, action) : -1;
    return recordCondition(b, r);
}

// After the engine acted: a detection it cleaned or deleted counts as
// cleaned; otherwise the attachment action is chosen for the whole file.
int afterAction(int handle, const PFCB& b, QorVirusResult& r, int action)
{
    if (debugOn()) {
        debugLog() << "ST: PFCB_STATUS=" << b.status << std::endl;
        debugLog() << "ST: ACTION=" << action << std::endl;
        debugLog() << "ST: FILENAME=" << logSafe(bounded(b.fileName, kMaxMemberName)) << std::endl;
        debugLog() << "ST: LAYER=" << b.layer << std::endl;
    }
    // With no action for the scanned file itself, counts, outcome and attachment action all stay
    // as they were.
    if (action == -1 && b.layer == 0) return 0;
    // Only the record of this detection: never one of an earlier file.
    const bool known = r.currentRecord >= 0 && static_cast<size_t>(r.currentRecord) < r.records.size();
    // Stays null when no record was made, for instance past kMaxRecords. The code below still
    // counts in that case and falls back to an empty virus name.
    QorVirusRecord* record = known ? r.records[static_cast<size_t>(r.currentRecord)].get() : nullptr;
    const bool done = b.status == kZelStatusClean && (action == kZelActionClean || action == kZelActionDelete);
    if (r.currentKnown && record) {
        // Met again in a rescan: only a change of its outcome counts.
        const bool doneBefore = record->outcome != kOutcomeNotCleaned;
        // The same outcome as before would otherwise be counted a second time, and judge relies on
        // the two counts matching exactly.
        if (done == doneBefore) return 0;
        // Takes back the earlier success: with 2 detected and 2 cleaned, one that now fails gives
        // 2 and 1, so judge no longer reports the file as cleaned. The opposite change, from
        // failed to done, is added by the branches below.
        if (!done) --r.cleanedCount;
    }
    if (b.status == kZelStatusClean && action == kZelActionClean) {
        ++r.cleanedCount;
        if (record) record->outcome = kOutcomeCleaned;
    } else if (b.status == kZelStatusClean && action == kZelActionDelete) {
        ++r.cleanedCount;
        if (record) {
            record->outcome = kOutcomeDeleted;
            // Replaces the engine's action code with the filter's own, so a reader can tell a
            // finished deletion from one that was only asked for.
            record->engineAction = kActionDelete;
        }
    } else {
        if (record) record->outcome = kOutcomeNotCleaned;
        const std::string virus = record && !record->virusNames.empty() ? record->virusNames.back() : "";
        // Worked out again from the recorded name, because the action given to the engine may
        // differ from the configured one: at layer 0 a configured delete was passed on as leave.
        const int first = firstAction(handle, virus);
        // Any first action but clean can be applied to the whole attachment as it stands. Clean
        // cannot, since only the engine cleans, so with clean first and quarantine second the
        // attachment is quarantined.
        if (first != kActionClean) {
            r.attachmentAction = first;
            if (debugOn()) debugLog() << "Filter shall take first action=" << first << std::endl;
        } else {
            // Cleaning was the first action and did not succeed.
            r.attachmentAction = config()->getInt("virus_filter", "general_second_action");
            if (debugOn()) debugLog() << "Filter shall take second action=" << r.attachmentAction << std::endl;
        }
    }
    if (record && debugOn()) {
        debugLog() << "The second time in call-back function, result=" << record->outcome << std::endl;
    }
    return 0;
}

void logSetUpFailure(const char* step, int rc)
{
    if (QorLog::getLevel() > 0) {
        QorLog::getLog(kLogGeneral) << "[ERROR]Virus Filter initialization error. [" << step << ", ret=" << rc
                                    << "]" << std::endl;
    }
}

void logStackFailure()
{
    if (QorLog::getLevel() > 0) {
        QorLog::getLog(kLogGeneral) << "[ERROR]Can't initialize Virus Filter Stack." << std::endl;
    }
}

}  // namespace

// A failed set-up does not throw; it leaves an object with valid at 0, which the owner has to
// test. A handle opened before the failing step is kept and closed by the destructor.
QorVirusFilter::QorVirusFilter(int parentHandle) : result(std::make_unique<QorVirusResult>())
{
    valid = 1;
    const char* failedStep = "";
    int rc = 0;
    if (!setUp(parentHandle, failedStep, rc)) {
        logSetUpFailure(failedStep, rc);
        valid = 0;
    }
}

QorVirusFilter::~QorVirusFilter()
{
    if (engineHandle != 0) (void)ZelQuit(engineHandle);
}

// The engine set-up of a master, or the pattern loads of a child; false
// with the failing step's word and the engine's result.
bool QorVirusFilter::setUp(int parent, const char*& failedStep, int& rc)
{
    const bool master = parent == 0;
    auto failed = [&](const char* step, int engineResult) {
        failedStep = step;
        rc = engineResult;
        return false;
    };
    rc = ZelInit(0, "VkHalvaneAntiVirus", parent, &engineHandle);
    if (rc != kZelOk) {
        // Whatever the failed call left in the handle is discarded, so the destructor does not
        // close an engine that was never opened.
        engineHandle = 0;
        return failed("init", rc);
    }
    // Comes before the pattern loads, which name only a prefix and no directory. A child skips it
    // and passes its parent's handle to the loads instead.
    if (master && (rc = ZelSetPatternPath(engineHandle, config()->getString("ZELQA", "pattern_path"))) != kZelOk) {
        return failed("set pattern path", rc);
    }
    int patternId = 0;
    if ((rc = ZelReadVirusPattern(engineHandle, parent, kVirusPrefix, &patternId)) != kZelOk) {
        return failed("load vkv pattern", rc);
    }
    ZelPatternInfo info{};
    if (master) {
        (void)ZelGetVirusPatternInfoEx(patternId, &info);
        state.detectableViruses = info.virusCount;
        state.virusPatternVersion = patternVersion(info.patternNumber);
    }
    if (switchOn("virus_filter", "grey_area_scan")) {
        if ((rc = ZelReadVirusPattern(engineHandle, parent, kMalwarePrefix, &patternId)) != kZelOk) {
            return failed("load vka pattern", rc);
        }
        if (master) {
            // Cleared so that a failed query adds 0 here. The old contents would count the virus
            // pattern twice.
            info = ZelPatternInfo{};
            (void)ZelGetVirusPatternInfoEx(patternId, &info);
            state.detectableViruses += info.virusCount;
            state.malwarePatternVersion = patternVersion(info.patternNumber);
        }
    }
    // A child is complete once its patterns are loaded. The callback, limits and scan flags below
    // are set on the master's handle alone.
    if (!master) return true;

    if ((rc = ZelSetProcessFileCallBackFunc(engineHandle, &QorVirusFilter::processFileCallback)) != kZelOk) {
        return failed("set file cb", rc);
    }
    const std::string tmpPath = config()->getString("admin", "tmp_path");
    if (!tmpPath.empty() && (rc = ZelSetTempPath(engineHandle, tmpPath.c_str())) != kZelOk) {
        return failed("set tmp path", rc);
    }
    int previous = 0;
    auto limit = [](const char* key) { return config()->getInt("ZELQA", key); };
    // The switch is tested first, so with it off the setter is not called and the engine's own
    // limit stays in force. The three limits below work the same way.
    if (switchOn("ZELQA", "decompress_number") &&
        (rc = ZelSetExtractFileCountLimit(engineHandle, limit("decompress_number_limit"), &previous)) != kZelOk) {
        return failed("set decompress num", rc);
    }
    if (switchOn("ZELQA", "decompress_size") &&
        (rc = ZelSetExtractFileSizeLimit(engineHandle, limit("decompress_size_limit"))) != kZelOk) {
        return failed("set decompress size", rc);
    }
    // The layer and ratio setters fail on a bad value only; other results
    // (a value clamped to the engine's maximum) leave the limit set.
    if (switchOn("ZELQA", "decompress_layer") &&
        (rc = ZelSetDecompressLayer(engineHandle, limit("decompress_layer_limit"))) == kZelErrParam) {
        return failed("set decompress layer", rc);
    }
    if (switchOn("ZELQA", "decompress_ratio") &&
        (rc = ZelSetExtractFileRatioLimit(engineHandle, limit("decompress_ratio_limit"), &previous)) == kZelErrParam) {
        return failed("set decompress ratio", rc);
    }
    setUpScanLevel();
    setUpGreyArea();
    (void)ZelSetCleanBackupFlag(engineHandle, 0);
    (void)ZelSetCleanZipFlag(engineHandle, 1);
    (void)ZelSetVirusAction(engineHandle, kZelActionClean);
    (void)readEngineVersion();
    return true;
}

// Decided here once: filter asks the engine about extensions exactly when
// the engine was given an extension list.
void QorVirusFilter::setUpScanLevel()
{
    const int level = config()->getInt("virus_filter", "scan_level");
    state.extensionScan = level == 2;
    // Level 1 turns the active scan flag on and processes all files; level 2 turns both off and
    // relies on the extension list; any other level processes all files with the flag off.
    const int flags = level == 1 ? 1 : 0;
    const int all = level == 2 ? 0 : 1;
    (void)ZelSetActiveScanFlag(engineHandle, flags);
    (void)ZelSetProcessAllFileFlag(engineHandle, all);
    (void)ZelSetProcessAllFileInArcFlag(engineHandle, all);
    if (!state.extensionScan) return;
    std::vector<std::string> extensions;
    tokenize(config()->getString("virus_filter", "scan_extension"), extensions, " \t", 1);
    for (const std::string& ext : extensions) {
        (void)ZelAddProcessExtName(engineHandle, ext.c_str());
        (void)ZelAddArchProcessExtName(engineHandle, ext.c_str());
        if (QorLog::getLevel() > 3) debugLog() << "Add EXT [" << logSafe(ext) << "]" << std::endl;
    }
    if (debugOn()) debugLog() << "Number of extensions:" << ZelGetProcessExtNumber(engineHandle) << std::endl;
}

void QorVirusFilter::setUpGreyArea()
{
    unsigned previous = 0;
    if (switchOn("virus_filter", "grey_area_scan")) {
        // Read as hexadecimal, with or without 0x: "1F" gives 31. Text without a leading hex digit
        // gives 0, which sets no flag although the switch is on.
        const auto flags =
            static_cast<unsigned>(std::strtol(config()->getString("virus_filter", "grey_area_scan_type"), nullptr, 16));
        (void)ZelSetConfig(engineHandle, kZelConfigGreyArea, flags, &previous);
        if (debugOn()) {
            debugLog() << "Turn on grey area scan. Old Flag=" << previous << ", New Flag=" << flags << std::endl;
        }
    } else {
        (void)ZelSetConfig(engineHandle, kZelConfigGreyArea, 0, &previous);
        if (debugOn()) debugLog() << "Turn off grey area scan." << std::endl;
    }
}

// Writes the shared version text without a lock, so it belongs to set-up, before other threads
// read the state.
int QorVirusFilter::readEngineVersion()
{
    return readEngineVersionText(engineHandle, state.engineVersion);
}

void QorVirusFilter::reset()
{
    // Frees the old result, so a pointer obtained from getResult must not be used after this call.
    result = std::make_unique<QorVirusResult>();
    forgetQuarantine();
}

int QorVirusFilter::countViruses() const
{
    size_t n = 0;
    // Counts names, not detections: a record without a name adds 0 and an archive condition adds 1
    // for its pseudo-virus. Detections past kMaxRecords are missing here although detectedCount
    // includes them.
    for (const auto& record : result->records) n += record->virusNames.size();
    return static_cast<int>(n);
}

// The result is not cleared here, so counts and records build up over the files of one loan until
// reset is called.
int QorVirusFilter::filter(QorFile* file)
{
    forgetQuarantine();
    return file ? judge(file) : kStateError;
}

int QorVirusFilter::judge(QorFile* file)
{
    // Tested before the scan, so a file whose extension is not listed is neither opened by the
    // engine nor rewound.
    if (state.extensionScan && ZelFileNeedProcess(engineHandle, file->getPathCStr()) == 0) {
        if (debugOn()) {
            debugLog() << "Extension mismatch, no need to process " << logSafe(file->getPathCStr()) << std::endl;
        }
        return kStateUntouched;
    }
    if (scan(file) != 0) return kStateError;
    // Bound only after the scan, because rescanning a memory file replaces the result object and
    // an earlier reference would dangle.
    const QorVirusResult& r = *result;
    if (debugOn()) {
        debugLog() << "Total detected virus=" << r.detectedCount << std::endl;
        debugLog() << "Total killed virus= " << r.cleanedCount << std::endl;
    }
    if (r.detectedCount == 0) return kStateUntouched;
    // Example: 3 detected and 3 cleaned reports cleaned and needs no further action; 3 and 2 falls
    // through, and the attachment action is applied to the whole file.
    if (r.detectedCount == r.cleanedCount) {
        for (const auto& record : r.records) {
            if (!debugOn()) break;
            debugLog() << "File Name: " << logSafe(record->fileName) << std::endl;
            debugLog() << "Compress Layer: " << record->layer << std::endl;
            debugLog() << "Result: " << record->outcome << std::endl;
        }
        return kStateCleaned;
    }
    if (debugOn()) debugLog() << "Virus Filter takes action " << r.attachmentAction << std::endl;
    const int nodeState = doAction(file, r.attachmentAction);
    // A quarantine copy read the file to its end.
    if (file->reopen(O_RDONLY, kRewindBuffer) == -1) return kStateError;
    return nodeState;
}

int QorVirusFilter::scan(QorFile* file)
{
    int rc = scanPasses(file);
    // The rewind is attempted after a failed scan as well, and its own failure is reported only
    // when the scan had none, so the engine's code is not overwritten.
    if (file->reopen(O_RDONLY, kRewindBuffer) == -1 && rc == 0) rc = -1;
    return rc;
}

int QorVirusFilter::scanPasses(QorFile* file)
{
    result->lastStatus = 0;
    // The result may already hold records of earlier files in this loan; those from this index on
    // belong to the current file.
    const size_t firstRecord = result->records.size();
    result->knownFrom = result->knownTo = firstRecord;
    int cleaned = result->cleanedCount;
    const int type = file->getType();
    // Buffered data has to reach the disk first, because the engine opens the file by path. A
    // failed flush is turned into size -1 and ends in the error branch with unknown file types.
    const int size = type == kFileDisk && file->flush() != 0 ? -1 : file->size();
    const char* const firstPhase = "Virus Filter exception during the first phase. ret=";
    int rc;
    if (type == kFileDisk && size >= 0) {
        if (debugOn()) {
            debugLog() << "Prepare scan resource on disk, file name=" << logSafe(file->getPathCStr())
                       << ", size=" << size << std::endl;
        }
        rc = scanOnce(file->getPathCStr(), kZelResourceDisk, size, firstPhase);
    } else if (type == kFileMemory && size >= 0) {
        if (debugOn()) debugLog() << "Prepare scan resource on memory, size=" << size << std::endl;
        rc = scanOnce(file->getBuffer(), kZelResourceMemory, size, firstPhase);
    } else {
        if (QorLog::getLevel() > 0) {
            QorLog::getLog(kLogGeneral) << "[ERROR]File is corrupted during virus scanning." << std::endl;
        }
        return -1;
    }
    if (rc != kZelOk) return rc;

    // Rescans only for a file the engine was told to clean or delete in, and
    // on disk only once it did: a pass that changed nothing finds the same again.
    const auto& records = result->records;
    // The size test must come first: it returns when nothing was added, so back() is never called
    // on an empty list.
    if (records.size() == firstRecord || records.back()->engineAction == kZelActionLeave) return 0;
    if (type == kFileDisk && result->cleanedCount == cleaned) return 0;
    const int times = config()->getInt("virus_filter", "multiple_scan_times");
    if (times <= 0) return 0;  // the first scan's detections stand
    // For a disk file this grows only with new detections, as known ones are not counted again.
    // For a memory file it is the count of the memory scan, which the first disk pass is compared
    // with.
    int previous = result->detectedCount;
    size_t fileRecords = firstRecord;  // where this file's records start
    if (type == kFileMemory) {
        // The engine changes files on disk only.
        if (file->toDisk() != 0) return -1;
        if (debugOn()) {
            debugLog() << "Dump data to disk, file name=" << logSafe(file->getPathCStr()) << ", size=" << size
                       << std::endl;
        }
        // Frees the object that records refers to, so that reference must not be used from here
        // on.
        result = std::make_unique<QorVirusResult>();  // the rescans record this file anew
        fileRecords = 0;
    }
    const int diskSize = file->flush() == 0 ? file->size() : -1;
    if (diskSize < 0) return -1;
    // Example for a disk file with a limit of 3: the first scan cleaned 1, pass 0 finds and cleans
    // another (2 detected, 2 cleaned), pass 1 finds nothing new and ends the loop. Reaching the
    // limit also returns 0.
    for (int i = 0; i < times; ++i) {
        if (debugOn()) debugLog() << "Multiple Scan Times=" << i << std::endl;
        result->knownFrom = fileRecords;
        // The range is widened before each pass to take in what the previous pass added, but not
        // what this pass will add.
        result->knownTo = result->records.size();
        cleaned = result->cleanedCount;
        rc = scanOnce(file->getPathCStr(), kZelResourceDisk, diskSize,
                      "Virus Filter exception during the second phase ret=");
        if (rc != kZelOk) return rc;
        // The engine reported no file at all in this pass, so the counts say nothing new.
        if (!result->callbackEntered) return 0;
        if (result->detectedCount == previous) {
            if (debugOn()) debugLog() << "No more virus has been found. Total number=" << previous << std::endl;
            return 0;
        }
        // New detections appeared but none was removed, so another pass would meet the same
        // content.
        if (result->cleanedCount == cleaned) return 0;
        previous = result->detectedCount;
    }
    return 0;
}

// One engine pass over a disk file (writable, so the engine may clean) or
// a memory block. Any engine failure is a failure: a file the engine could
// not read was not scanned.
int QorVirusFilter::scanOnce(const void* source, int type, int size, const char* failureText)
{
    // Cleared for each pass, since scanPasses asks whether this particular pass reached the
    // callback.
    result->callbackEntered = 0;
    const bool disk = type == kZelResourceDisk;
    ZelResource record{};
    record.name = disk ? static_cast<const char*>(source) : "";
    record.altName = record.name;
    record.type = static_cast<int16_t>(type);
    int rc = ZelOpenResource(source, type, disk ? kZelOpenWritable : kZelOpenReadOnly, 0, size, &record.resource);
    // No resource was opened, so there is nothing to close; the failure text is logged only when
    // the scan itself fails.
    if (rc != kZelOk) return rc;
    // The raw result pointer comes back to the callback as userData, so the result must stay in
    // place until this call returns.
    rc = ZelScanResource(engineHandle, &record, result.get());
    if (debugOn()) {
        debugLog() << "ZelScanResource ret=" << rc << std::endl;
        debugLog() << "ZELQA ret=" << result->lastStatus << std::endl;
    }
    (void)ZelCloseResource(record.resource);
    if (rc != kZelOk && QorLog::getLevel() > 1) {
        QorLog::getLog(kLogGeneral) << "[ERROR]" << failureText << rc << std::endl;
    }
    return rc;
}

// Static because the engine calls a plain function; the scanning instance is reached only through
// userData. Before the engine acts the action pointer is passed on so it can be changed,
// afterwards only its value is.
int QorVirusFilter::processFileCallback(int handle, PFCB* pfcb, int phase, int* action)
{
    try {
        if (!pfcb || !pfcb->userData) return -1;
        QorVirusResult& r = *static_cast<QorVirusResult*>(pfcb->userData);
        r.lastStatus = pfcb->status;
        r.callbackEntered = 1;
        switch (phase) {
        case kZelPhaseBefore:
            return beforeAction(handle, *pfcb, r, action);
        case kZelPhaseAfter:
            return action ? afterAction(handle, *pfcb, r, *action) : -1;
        default:
            return 0;
        }
    } catch (...) {
        return -1;  // nothing may unwind into the engine
    }
}

void QorVirusFilter::initPool()
{
    // Building the master here runs the whole engine set-up and fills the shared state, which the
    // banner below prints and later children depend on.
    state.pool = new QorFilterPool<QorVirusFilter>(std::make_unique<QorVirusFilter>(0),
                                                   config()->getInt("virus_filter", "stack_size"));
    if (!state.pool->getMaster()->isValid()) {
        logStackFailure();
        // The pool object itself stays, so state.pool is not null after a failed start; it merely
        // has no master.
        state.pool->dropMaster();
        return;
    }
    if (QorLog::getLevel() > 0) {
        QorLog::getLog(kLogGeneral) << kBannerRule << std::endl;
        QorLog::getLog(kLogGeneral) << "  Halvane Virus Filter initialized in pid " << static_cast<int>(getpid())
                                    << std::endl;
        QorLog::getLog(kLogGeneral) << "  Engine Version: " << state.engineVersion << std::endl;
        QorLog::getLog(kLogGeneral) << "  Virus Pattern Version: " << state.virusPatternVersion << std::endl;
        if (!state.malwarePatternVersion.empty()) {
            QorLog::getLog(kLogGeneral) << "  Malware Pattern Version: " << state.malwarePatternVersion << std::endl;
        }
        QorLog::getLog(kLogGeneral) << "  Detectable Virus Number: " << state.detectableViruses << std::endl;
        QorLog::getLog(kLogGeneral) << kBannerRule << std::endl;
    }
    QorLog::getLog(kLogGeneral).flush();
    // A failed fill is logged but does not undo the start: the pool remains and is still closed at
    // exit.
    if (!state.pool->fill()) logStackFailure();
    (void)atexit(&QorVirusFilter::destroyPool);
}

QorVirusFilter* QorVirusFilter::getInstance()
{
    return borrowFromPool(once, state.pool, "Can't create new Virus Filter.");
}

void QorVirusFilter::releaseInstance(QorVirusFilter* instance)
{
    giveBackToPool(state.pool, instance);
}

void QorVirusFilter::destroyPool()
{
    // Closes the pool without deleting it or clearing the pointer. The null test covers a process
    // in which initPool never ran.
    if (state.pool) state.pool->close();
}

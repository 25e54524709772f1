// The walk over one message and the work on each leaf: decoding into a
// working file named after the attachment, the type filter and then the
// virus filter (also after a hit that was let pass, the worse outcome
// kept), the TNEF branch, the events, and re-encoding or removal. Every
// decoder and encoder result is checked; a stage that fails releases its
// filters and working files on the way out and gives kStageFail.
#include "Qor822MsgProcessor.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "QorCodec.h"
#include "QorConfig.h"
#include "QorFilter.h"
#include "QorLog.h"
#include "QorTypeFilter.h"
#include "QorVirusFilter.h"

namespace {

constexpr int kBlock = 4096;
constexpr const char* kDecodedPrefix = "ZEPA-DECODED-BODY";
constexpr const char* kEncodedPrefix = "ZEPA-ENCODED-BODY";
// The decoder's answer "go on" (anything but kTnefStop).
constexpr int kTnefGoOn = 3;

QorConfig* config()
{
    return QorConfig::getInstance();
}

// Which filters a node goes through, read once per configuration.
struct QorFilterSwitches {
    explicit QorFilterSwitches(const QorConfig& c)
        : type(c.getString("milter", "type_filter")[0] == '1'), virus(c.getString("milter", "virus_filter")[0] == '1')
    {
    }
    bool type;
    bool virus;
};

const QorFilterSwitches& filtersOn()
{
    return QorConfigured<QorFilterSwitches>::get();
}

bool transferEncoded(int encoding)
{
    return encoding == kEncodingBase64 || encoding == kEncodingQuotedPrintable ||
           encoding == kEncodingUUEncode;
}

bool rewind(QorFile* file)
{
    return file->reopen(O_RDONLY, kBlock) == 0;
}

// The attachment's name as a reader shows it: RFC 2047 encoded words
// decoded into UTF-8, else the name as it stands.
std::string displayNameOf(const std::string& name)
{
    std::string decoded;
    if (QorMIME::decodeSubject(name, decoded, "UTF-8") > 0) return decoded;
    return name;
}

void generalError(const std::string& text)
{
    if (QorLog::getLevel() > 0) QorLog::getLog(kLogGeneral) << "[ERROR]" << text << std::endl;
}

// Decodes body into the decoder's output. A body stored inside a multipart
// ends with the line end of the delimiter line after it, which is no content:
// with dropLineEnd it is left out, so a cleaned body encodes back to exactly
// the cleaned bytes. False on a read or write failure.
bool decodeContent(QorFile* body, QorCodec& decoder, bool dropLineEnd)
{
    if (!dropLineEnd) return decoder.updateFromFile(body) >= 0;
    if (decoder.start() < 0) return false;
    constexpr size_t kHold = 2;  // CR LF
    // Sized to the body up to 64 KiB: a small attachment needs no large block.
    const int size = body->size();
    const int chunk = size > 0 && size < 65536 ? size : 65536;
    std::unique_ptr<char[]> buffer(new char[kHold + static_cast<size_t>(chunk)]);
    size_t held = 0;  // bytes at the buffer's start not yet decoded
    for (;;) {
        const int n = body->read(reinterpret_cast<unsigned char*>(buffer.get() + held), chunk);
        if (n < 0) return false;
        if (n == 0) break;
        const size_t total = held + static_cast<size_t>(n);
        held = total < kHold ? total : kHold;
        const size_t ready = total - held;
        if (ready > 0 && decoder.update(buffer.get(), static_cast<unsigned>(ready)) < 0) return false;
        std::memmove(buffer.get(), buffer.get() + ready, held);
    }
    if (held == kHold && buffer[0] == '\r' && buffer[1] == '\n') held = 0;
    return decoder.finish(buffer.get(), static_cast<unsigned>(held)) >= 0;
}

// Removes the extracted files of one TNEF decoding on every way out.
class ExtractedFiles {
public:
    explicit ExtractedFiles(const TnefFileLists& l) : lists(l) {}
    ~ExtractedFiles() { (void)Qor822MsgNodeProcessor::removeExtractedFiles(lists.paths); }
    ExtractedFiles(const ExtractedFiles&) = delete;
    ExtractedFiles& operator=(const ExtractedFiles&) = delete;

private:
    const TnefFileLists& lists;
};

// Removes the copy a filter made of an extracted file: exactly the file that
// filter created, whatever name it got.
void dropQuarantineCopy(const std::string& path)
{
    if (!path.empty()) (void)unlink(path.c_str());
}

}  // namespace

std::string attachmentSuffix(const std::string& name)
{
    const size_t room = kMaxTempSuffix - 1;
    return "-" + (name.size() > room ? name.substr(name.size() - room) : name);
}

// ---------------------------------------------------------------------------
// Message processor

Qor822MsgProcessor::Qor822MsgProcessor(QorMIME* message) : mime(message) {}

Qor822MsgProcessor::~Qor822MsgProcessor()
{
    for (auto& notification : notifications) notification.reset();
}

int Qor822MsgProcessor::preProcess()
{
    return kStageGoOn;
}

int Qor822MsgProcessor::process()
{
    if (!mime) return kStageGoOn;
    QorMIME::iterator it = mime->begin();
    return processNodes(it);
}

int Qor822MsgProcessor::processNodes(QorMIME::iterator& it)
{
    while (QorMIMENode* node = it) {
        if (node->getKind() == kNodeMessage && node->getNestedMessage()) {
            QorMIME::iterator inner = node->getNestedMessage()->begin();
            const int result = processNodes(inner);
            if (result != kStageGoOn) return result;
            ++it;
        } else if (node->getKind() == kNodeMultipart) {
            ++it;
        } else {
            const int result = processNode(it);
            if (result != kStageGoOn) return result;
        }
    }
    return kStageGoOn;
}

// One leaf through the three node stages. Whatever is thrown stops here:
// the node processor's working files and loans go with it.
int Qor822MsgProcessor::processNode(QorMIME::iterator& it)
{
    try {
        Qor822MsgNodeProcessor node(&it, this);
        int result = node.preProcess();
        if (result == kStageGoOn) result = node.process();
        if (result == kStageGoOn) result = node.postProcess();
        return result;
    } catch (...) {
        generalError("Unexpected failure while filtering a MIME node. <TEMPFAIL>");
        return kStageFail;
    }
}

// ---------------------------------------------------------------------------
// Node processor: stages

Qor822MsgNodeProcessor::Qor822MsgNodeProcessor(QorMIME::iterator* it, Qor822MsgProcessor* parentProcessor)
    : nodeIterator(it), parent(parentProcessor)
{
}

Qor822MsgNodeProcessor::~Qor822MsgNodeProcessor() = default;

int Qor822MsgNodeProcessor::preProcess()
{
    QorMIMENode* n = node();
    (void)n->getFileName(fileName);
    // The name check marks only the tree that holds the node; the verdict
    // reads the outermost one.
    QorMIME* owner = n->getOwner();
    if (owner && owner->isMalformed() && parent->mime) parent->mime->setMalformed();
    displayName = displayNameOf(fileName);

    QorFile* body = n->getBodyFile();
    if (!body) return kStageGoOn;
    if (!rewind(body)) return kStageFail;
    if (!transferEncoded(n->getEncoding())) {
        scanFile = body;
        return kStageGoOn;
    }
    decodedBody = makeWorkFile(kDecodedPrefix, attachmentSuffix(displayName).c_str(), kBlock);
    if (!decodedBody->isValid()) return kStageFail;
    std::unique_ptr<QorCodec> decoder = makeDecoder(n->getEncoding(), decodedBody.get());
    // A body that failed to decode halfway is never scanned as if whole.
    const bool outermostRoot = !n->getParent() && owner == parent->mime;
    if (!decoder || !decodeContent(body, *decoder, !outermostRoot) || decodedBody->flush() != 0 ||
        decodedBody->failed()) {
        return kStageFail;
    }
    uuName = decoder->getName();
    scanFile = decodedBody.get();
    return kStageGoOn;
}

int Qor822MsgNodeProcessor::process()
{
    if (!scanFile) return kStageGoOn;
    return node()->getKind() == kNodeTnef ? filterTnef() : filterNode();
}

int Qor822MsgNodeProcessor::postProcess()
{
    if (passedHit) parent->actionNeeded = 1;
    switch (state) {
    case kStatePassed:
        parent->actionNeeded = 1;
        ++*nodeIterator;
        return kStageGoOn;
    case kStateCleaned:
        // Without a decoded copy the engine cleaned the node's own body.
        if (decodedBody && reencode() != kStageGoOn) return kStageFail;
        parent->modified = 1;
        ++*nodeIterator;
        return kStageGoOn;
    case kStateRemove:
        removeNode();
        parent->modified = 1;
        return kStageGoOn;
    default:
        ++*nodeIterator;
        return kStageGoOn;
    }
}

// The type filter, then the virus filter. A file the type filter let pass
// after a hit is scanned too; a virus verdict replaces that state, and a
// clean scan keeps it.
int Qor822MsgNodeProcessor::filterNode()
{
    if (filtersOn().type) {
        if (!rewind(scanFile)) return kStageFail;
        QorFilterLoan<QorTypeFilter> type;
        if (!type) return kStageFail;
        state = type->filter(scanFile);
        if (state == kStateError) return kStageFail;
        if (type->matchedCategory != -1) addBlockedEvent(type->matchedCategory);
    }
    if (state == kStateRemove) return kStageGoOn;
    passedHit = state == kStatePassed;
    if (filtersOn().virus) {
        if (!rewind(scanFile)) return kStageFail;
        QorFilterLoan<QorVirusFilter> virus;
        if (!virus) return kStageFail;
        const int verdict = virus->filter(scanFile);
        if (verdict == kStateError) return kStageFail;
        if (virus->result->detectedCount != 0) addVirusEvent(*virus->result);
        if (verdict != kStateUntouched) state = verdict;
    }
    return kStageGoOn;
}

// The cleaned copy encoded as the node's transfer encoding became the body.
int Qor822MsgNodeProcessor::reencode()
{
    QorMIMENode* n = node();
    std::unique_ptr<QorTempFile> fresh = makeWorkFile(kEncodedPrefix, "", kBlock);
    if (!fresh->isValid()) return kStageFail;
    std::unique_ptr<QorCodec> encoder = makeEncoder(n->getEncoding(), fresh.get());
    if (!encoder) return kStageFail;
    encoder->setName(uuName);
    // Read from the start, wherever the filters left the copy.
    if (!rewind(decodedBody.get()) || encoder->updateFromFile(decodedBody.get()) < 0 || fresh->flush() != 0 ||
        fresh->failed()) {
        return kStageFail;
    }
    std::unique_ptr<QorFile> old(n->getBodyFile());
    n->setBodyFile(fresh.release());
    return kStageGoOn;
}

// A root node loses its body and stays; any other node leaves its tree and
// the walk goes on with its successor.
void Qor822MsgNodeProcessor::removeNode()
{
    QorMIMENode* n = node();
    QorMIME* owner = n->getOwner();
    scanFile = nullptr;
    if (!owner || n == static_cast<QorMIMENode*>(owner->begin())) {
        std::unique_ptr<QorFile> old(n->getBodyFile());
        n->setBodyFile(nullptr);
        ++*nodeIterator;
        return;
    }
    *nodeIterator = owner->removeNode(n);
}

// ---------------------------------------------------------------------------
// TNEF branch

int Qor822MsgNodeProcessor::onTnefFile(const char* name, TnefExtractContext* context, void* userData)
{
    auto* lists = static_cast<TnefFileLists*>(userData);
    if (!lists || !context) return kTnefStop;
    try {
        lists->paths.push_back(context->path);
        try {
            lists->names.push_back(name ? name : "");
        } catch (...) {
            lists->paths.pop_back();
            throw;
        }
        return kTnefGoOn;
    } catch (...) {
        // Unrecorded, the file would be neither scanned nor removed.
        lists->lost = true;
        (void)unlink(context->path);
        return kTnefStop;
    }
}

int Qor822MsgNodeProcessor::removeExtractedFiles(const std::vector<std::string>& paths)
{
    for (const std::string& path : paths) (void)unlink(path.c_str());
    return 0;
}

// The packed files judged one by one; the node takes the strongest outcome
// of all of them (removed over passed after a hit over untouched).
int Qor822MsgNodeProcessor::filterTnef()
{
    std::string path;
    if (!rewind(scanFile) || scanFile->toDisk() != 0 || scanFile->flush() != 0) return kStageFail;
    scanFile->getPath(path);

    TnefFileLists lists;
    ExtractedFiles cleanup(lists);
    TnefExtractContext context;
    context.onFile = &Qor822MsgNodeProcessor::onTnefFile;
    context.userData = &lists;
    if (tnefDecodeFile(path.c_str(), &context) != 0) {
        lists.paths.clear();  // the decoder removed every file it wrote
        if (!tnefPermanentFailure(context.failure)) return kStageFail;
        // The stream itself is at fault and would fail every retry:
        // [message] malformed_action decides. The node stays as it is.
        if (parent->mime) parent->mime->setMalformed();
        if (QorLog::getLevel() > 0) {
            QorLog::getLog(kLogGeneral) << "[MALFORMED MESSAGE] TNEF attachment \"" << logSafe(displayName)
                                        << "\" not decoded: " << tnefFailureText(context.failure) << std::endl;
        }
        return kStageGoOn;
    }
    if (lists.lost) return kStageFail;

    int strongest = kStateUntouched;
    for (size_t i = 0; i < lists.paths.size(); ++i) {
        int fileState = kStateUntouched;
        const int result = filterExtracted(lists, i, fileState);
        if (result != kStageGoOn) return result;
        if (fileState == kStateRemove) {
            strongest = kStateRemove;
            break;
        }
        if (fileState == kStatePassed) strongest = kStatePassed;
    }
    state = strongest;
    return kStageGoOn;
}

// One extracted file through both filters; fileState gets its outcome for
// the whole TNEF node.
int Qor822MsgNodeProcessor::filterExtracted(TnefFileLists& lists, size_t i, int& fileState)
{
    // Named after the packed file, so the filters' extension rules see it.
    if (!lists.names[i].empty()) {
        const std::string named = lists.paths[i] + sanitizeTempSuffix(attachmentSuffix(lists.names[i]));
        if (renameat2(AT_FDCWD, lists.paths[i].c_str(), AT_FDCWD, named.c_str(), RENAME_NOREPLACE) != 0) {
            return kStageFail;
        }
        lists.paths[i] = named;
    }
    QorDskFile file(lists.paths[i].c_str(), O_RDONLY, 0600, kBlock);
    if (!file.isValid()) return kStageFail;

    if (filtersOn().type) {
        QorFilterLoan<QorTypeFilter> type;
        if (!type) return kStageFail;
        fileState = type->filter(&file);
        if (fileState == kStateError) return kStageFail;
        if (fileState == kStatePassed) passedHit = true;
        if (type->matchedCategory != -1) {
            if (config()->getInt("type_filter", "general_first_action") == kActionQuarantine) {
                // The whole container goes to quarantine, not the packed file.
                const std::string copy = type->quarantinedPath();
                const int whole = type->doAction(scanFile, kActionQuarantine);
                dropQuarantineCopy(copy);
                if (whole == kStateError) return kStageFail;
            }
            addTnefBlockedEvent(type->matchedCategory, lists.names[i]);
        }
    }
    if (fileState == kStateRemove) return kStageGoOn;

    if (filtersOn().virus) {
        if (!rewind(&file)) return kStageFail;
        QorFilterLoan<QorVirusFilter> virus;
        if (!virus) return kStageFail;
        if (virus->filter(&file) == kStateError) return kStageFail;
        QorVirusResult& result = *virus->result;
        if (result.detectedCount == 0) return kStageGoOn;
        // A cleaned packed file cannot be put back: the second action decides.
        for (size_t r = 0; r < result.records.size() && result.attachmentAction == kActionNone; ++r) {
            const QorVirusRecord& record = *result.records[r];
            if (!record.virusNames.empty() && record.engineAction == kZelActionClean) {
                result.attachmentAction = config()->getInt("virus_filter", "general_second_action");
            }
        }
        switch (result.attachmentAction) {
        case kActionPass:
            fileState = kStatePassed;
            break;
        case kActionQuarantine: {
            const std::string copy = virus->quarantinedPath();
            const int whole = virus->doAction(scanFile, kActionQuarantine);
            dropQuarantineCopy(copy);
            if (whole == kStateError) return kStageFail;
            fileState = kStateRemove;
            break;
        }
        default:
            fileState = kStateRemove;
            break;
        }
        addTnefVirusEvent(result, lists.names[i]);
    }
    return kStageGoOn;
}

// ---------------------------------------------------------------------------
// Event builders

std::string Qor822MsgNodeProcessor::inAttachment() const
{
    return displayName.empty() ? std::string() : " (in " + displayName + ")";
}

void Qor822MsgNodeProcessor::addBlockedEvent(int category)
{
    QorFilterEvent event;
    event.fileName = eventText(displayName);
    event.fileType = QorTypeFilter::categoryName(category);
    event.action = config()->getInt("type_filter", "general_first_action");
    event.actionName = attachmentActionName(event.action);
    parent->blockedEvents.push_back(std::move(event));
}

void Qor822MsgNodeProcessor::addTnefBlockedEvent(int category, const std::string& extractedName)
{
    addBlockedEvent(category);
    parent->blockedEvents.back().fileName = eventText(extractedName + inAttachment());
}

void Qor822MsgNodeProcessor::addVirusEvent(const QorVirusResult& result)
{
    addVirusEvents(result, nullptr);
}

void Qor822MsgNodeProcessor::addTnefVirusEvent(const QorVirusResult& result, const std::string& extractedName)
{
    addVirusEvents(result, &extractedName);
}

// One event per virus name of every record. The action is the one the
// filter chose for the file, or, when it chose none because the engine
// cleaned or deleted everything, what the engine did to that detection.
void Qor822MsgNodeProcessor::addVirusEvents(const QorVirusResult& result, const std::string* extractedName)
{
    for (const auto& record : result.records) {
        std::string name;
        if (extractedName) {
            name = *extractedName + inAttachment();
        } else if (record->layer == 0) {
            name = fileName;
        } else {
            name = record->fileName + inAttachment();
        }
        const int action = result.attachmentAction == kActionNone ? record->engineAction : result.attachmentAction;
        for (const std::string& virus : record->virusNames) {
            QorFilterEvent event;
            event.fileName = eventText(name);
            event.virusName = eventText(virus);
            event.action = action;
            event.actionName = attachmentActionName(action);
            parent->virusEvents.push_back(std::move(event));
        }
    }
}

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
#include "QorUUCodec.h"
#include "QorVirusFilter.h"

namespace {

constexpr int kBlock = 4096;
constexpr const char* kDecodedPrefix = "ZEPA-DECODED-BODY";
constexpr const char* kEncodedPrefix = "ZEPA-ENCODED-BODY";
// The decoder's answer "go on" (anything but kTnefStop).
constexpr int kTnefGoOn = 3;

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
    return config()->derived<QorFilterSwitches>();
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

// Copies from's bytes (from where it stands) into to; false on a failure.
bool copyFile(QorFile* from, QorFile* to)
{
    unsigned char block[kBlock];
    int n;
    while ((n = from->read(block, sizeof block)) > 0)
        if (to->write(block, n) != n) return false;
    return n == 0 && to->flush() == 0;
}

// The extension the name rules read at the end of a working file named
// after name, upper case; empty without one.
std::string ruleExtension(const std::string& name)
{
    const std::string suffix = attachmentSuffix(name);
    const size_t dot = suffix.rfind('.');
    std::string extension = dot == std::string::npos ? std::string() : suffix.substr(dot + 1);
    toUpper(extension);
    return extension;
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

// Whether file starts with the TNEF signature; the file is left rewound.
// False when it cannot be read.
bool startsWithTnef(QorFile* file, bool& tnef)
{
    unsigned char head[4];
    int got = 0;
    if (!rewind(file)) return false;
    while (got < 4) {
        const int n = file->read(head + got, 4 - got);
        if (n < 0) return false;
        if (n == 0) break;
        got += n;
    }
    tnef = got == 4 && (uint32_t(head[0]) | uint32_t(head[1]) << 8 | uint32_t(head[2]) << 16 |
                        uint32_t(head[3]) << 24) == kTnefSignature;
    return rewind(file);
}

// A file whose cleaned form cannot be put back (one packed in a TNEF
// attachment, one uuencoded in a text): when the engine cleaned a detection
// in it and the filter chose no action, the second action decides for the
// part that holds it. The attachment action then settled.
int secondActionIfCleaned(QorVirusResult& result)
{
    for (size_t r = 0; r < result.records.size() && result.attachmentAction == kActionNone; ++r) {
        const QorVirusRecord& record = *result.records[r];
        if (!record.virusNames.empty() && record.engineAction == kZelActionClean) {
            result.attachmentAction = config()->getInt("virus_filter", "general_second_action");
        }
    }
    return result.attachmentAction;
}

// A sink of uuencoded files made of two callables: open(block) gives the
// file to decode into, close(block) takes it once whole.
template <class Open, class Close>
class UUFileCalls : public QorUUFileSink {
public:
    UUFileCalls(Open& o, Close& c) : openFile(o), closeFile(c) {}
    QorFile* open(const QorUUBlock& block) override { return openFile(block); }
    bool close(const QorUUBlock& block) override { return closeFile(block); }

private:
    Open& openFile;
    Close& closeFile;
};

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
    // Windows saves "run.com. " as run.com: trailing dots and blanks do not
    // hide an extension from the name rules.
    const size_t last = name.find_last_not_of(". \t");
    const size_t end = last == std::string::npos ? 0 : last + 1;
    const size_t room = kMaxTempSuffix - 1;
    return "-" + (end > room ? name.substr(end - room, room) : name.substr(0, end));
}

void logMessageLine(const std::string& queueId, const std::string& text, bool tempfail)
{
    if (QorLog::getLevel() <= 0) return;
    QorLog::getLog(kLogGeneral) << text << " QUEUE_ID=" << queueId << (tempfail ? " <TEMPFAIL>" : "") << std::endl;
}

// ---------------------------------------------------------------------------
// Message processor

Qor822MsgProcessor::Qor822MsgProcessor(QorMIME* message) : mime(message) {}

Qor822MsgProcessor::~Qor822MsgProcessor()
{
    for (auto& notification : notifications) {
        try {
            std::string failure;
            if (notification->send(failure) < 0) logMessageLine(queueId, "[ERROR]" + failure);
        } catch (...) {
            // Out of memory: the notification's own release says nothing more.
        }
        notification.reset();
    }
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
        logMessageLine(queueId, "[ERROR]Unexpected failure while filtering a MIME node.", true);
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
    // The one name of the attachment, as readers decode it: the working
    // file's suffix, the filters' name rules, events and quarantine copies
    // all take it from here.
    (void)n->getFileName(fileName, &grammarName);
    // The name check marks only the tree that holds the node; the verdict
    // reads the outermost one.
    QorMIME* owner = n->getOwner();
    if (owner && owner->isMalformed() && parent->mime) parent->mime->setMalformed(owner->malformedRule());

    QorFile* body = n->getBodyFile();
    if (!body) return kStageGoOn;
    if (!rewind(body)) return kStageFail;
    if (!transferEncoded(n->getEncoding())) {
        scanFile = body;
        return kStageGoOn;
    }
    decodedBody = makeWorkFile(kDecodedPrefix, attachmentSuffix(fileName).c_str(), kBlock);
    if (!decodedBody->isValid()) return kStageFail;
    std::unique_ptr<QorCodec> decoder = makeDecoder(n->getEncoding(), decodedBody.get());
    // A body that failed to decode halfway is never scanned as if whole.
    const bool outermostRoot = !n->getParent() && owner == parent->mime;
    if (!decoder || !decodeContent(body, *decoder, !outermostRoot) || decodedBody->flush() != 0 ||
        decodedBody->failed()) {
        return kStageFail;
    }
    // Python's email would give its readers other bytes (or the body raw):
    // what they get was never scanned.
    if (decoder->readersDiffer() && parent->mime) {
        parent->mime->setMalformed("A transfer-encoded body that readers decode otherwise.");
        logMessageLine(parent->queueId, "[MALFORMED MESSAGE] Attachment \"" + logSafe(fileName) +
                                            "\": readers decode its transfer encoding otherwise.");
    }
    uuName = decoder->getName();
    scanFile = decodedBody.get();
    return kStageGoOn;
}

int Qor822MsgNodeProcessor::process()
{
    if (!scanFile) return kStageGoOn;
    // A TNEF stream is unpacked whatever the part's label says: a winmail.dat
    // sent as application/octet-stream or without a type is one too.
    bool tnef = node()->getKind() == kNodeTnef;
    if (!tnef && !startsWithTnef(scanFile, tnef)) return kStageFail;
    int result = tnef ? filterTnef() : filterNode();
    // Readers find uuencoded files in any attachment's text, not only in
    // text parts: a notes.dat that holds one is such a text too, and so is
    // a file packed in a TNEF stream, which holds its data as it came.
    if (result == kStageGoOn && state != kStateRemove) result = filterUUFiles();
    return result;
}

int Qor822MsgNodeProcessor::postProcess()
{
    // A hit calls for the message action only while it is left in the message.
    if (passedHit && state != kStateRemove) parent->actionNeeded = 1;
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

int Qor822MsgNodeProcessor::filterNode()
{
    const int result = filterFile(scanFile, state, nullptr);
    if (result != kStageGoOn || grammarName.empty() || state == kStateRemove ||
        ruleExtension(fileName) == ruleExtension(grammarName))
        return result;
    return filterUnderGrammarName();
}

// Readers of the header grammar show the attachment under another name: its
// data is filtered once more under that name, so that every name rule (the
// ".com" rule, the engine's list of extensions) sees both names. The part
// takes the stronger outcome; data the engine cleaned under that name
// becomes the part's.
int Qor822MsgNodeProcessor::filterUnderGrammarName()
{
    std::unique_ptr<QorTempFile> copy = makeWorkFile(kDecodedPrefix, attachmentSuffix(grammarName).c_str(), kBlock);
    if (!copy->isValid() || !rewind(scanFile) || !copyFile(scanFile, copy.get()) || copy->failed())
        return kStageFail;
    int named = kStateUntouched;
    const std::string firstName = fileName;
    fileName = grammarName;
    const int result = filterFile(copy.get(), named, nullptr);
    fileName = firstName;
    if (result != kStageGoOn) return result;
    if (named == kStateCleaned) {
        if (decodedBody) {
            decodedBody = std::move(copy);
            scanFile = decodedBody.get();
        } else {
            std::unique_ptr<QorFile> old(node()->getBodyFile());
            node()->setBodyFile(copy.release());
            scanFile = node()->getBodyFile();
        }
    }
    if (named == kStateRemove || named == kStateCleaned || (named == kStatePassed && state == kStateUntouched))
        state = named;
    return kStageGoOn;
}

// The type filter, then the virus filter, on file, named in the events by
// fileName; fileState gets the outcome. A file the type filter let pass
// after a hit is scanned too; a virus verdict replaces that state, and a
// clean scan keeps it. uuFile is the block a uuencoded file came from.
int Qor822MsgNodeProcessor::filterFile(QorFile* file, int& fileState, const QorUUBlock* uuFile)
{
    if (filtersOn().type) {
        if (!rewind(file)) return kStageFail;
        QorFilterLoan<QorTypeFilter> type;
        if (!type) return kStageFail;
        fileState = type->filter(file);
        if (fileState == kStateError) return kStageFail;
        if (type->matchedCategory != -1) addBlockedEvent(type->matchedCategory);
    }
    if (fileState == kStateRemove) return kStageGoOn;
    if (fileState == kStatePassed) passedHit = true;
    if (filtersOn().virus) {
        if (!rewind(file)) return kStageFail;
        QorFilterLoan<QorVirusFilter> virus;
        if (!virus) return kStageFail;
        int verdict = virus->filter(file);
        if (verdict == kStateError) return kStageFail;
        if (verdict == kStateCleaned && uuFile && settleCleanedUUFile(*virus.get(), *uuFile, verdict) != kStageGoOn) {
            return kStageFail;
        }
        if (virus->result->detectedCount != 0) addVirusEvent(*virus->result);
        if (verdict != kStateUntouched) fileState = verdict;
    }
    return kStageGoOn;
}

// ---------------------------------------------------------------------------
// uuencoded files in a text

// The uuencoded files of a text part, which mail clients show as
// attachments: each filtered as an attachment of its own name as soon as the
// one pass over the text has decoded it, a hit acting on the part that holds
// it. The part takes the strongest outcome (removed over passed after a
// hit). A text that readers would not all split alike into files, or whose
// files would cost many times its size, makes the message malformed.
int Qor822MsgNodeProcessor::filterUUFiles()
{
    // A text in memory without a "begin " has no block: most texts are
    // passed over without being read line by line.
    if (const unsigned char* text = scanFile->getBuffer()) {
        const int size = scanFile->size();
        if (size >= 0 && !memmem(text, static_cast<size_t>(size), "begin ", 6)) return kStageGoOn;
    }
    const std::string partName = fileName;
    std::unique_ptr<QorTempFile> file;
    int stage = kStageGoOn;
    auto open = [&](const QorUUBlock& block) -> QorFile* {
        file = makeWorkFile(kDecodedPrefix, attachmentSuffix(block.name).c_str(), kBlock);
        return file->isValid() ? file.get() : nullptr;
    };
    auto close = [&](const QorUUBlock& block) {
        const std::unique_ptr<QorTempFile> decoded = std::move(file);
        if (decoded->flush() != 0 || decoded->failed()) {
            stage = kStageFail;
            return false;
        }
        int fileState = kStateUntouched;
        fileName = block.name;
        stage = filterFile(decoded.get(), fileState, &block);
        fileName = partName;
        if (fileState == kStateRemove) state = kStateRemove;
        if (fileState == kStatePassed) passedHit = true;
        return stage == kStageGoOn && state != kStateRemove;
    };
    UUFileCalls<decltype(open), decltype(close)> sink(open, close);
    const int found = decodeUUFiles(scanFile, sink);
    if (stage != kStageGoOn) return stage;
    if (found == -1) return kStageFail;
    // The rule broken, and what the log line says the text holds.
    const char* rule = nullptr;
    std::string holds;
    if (found == kUUTooManyBlocks) {
        rule = "A text part holds too many uuencoded files.";
        holds = "more than " + std::to_string(kMaxUUBlocks) + " uuencoded files";
    } else if (found == kUUNestedBegin) {
        rule = "A text part holds a begin line inside a uuencoded file.";
        holds = "a begin line inside a uuencoded file";
    } else if (found == kUUOverDecodedFiles) {
        rule = "A text part holds uuencoded files that decode to many times its size.";
        holds = "uuencoded files that decode to more than " + std::to_string(kMaxUUDecodedRatio) + " times its size";
    }
    if (rule) {
        if (parent->mime) parent->mime->setMalformed(rule);
        logMessageLine(parent->queueId, "[MALFORMED MESSAGE] Text part \"" + logSafe(fileName) + "\" holds " + holds + ".");
    }
    return kStageGoOn;
}

// The file of one block, decoded into a working file named after it (the
// filters' name rules read its name); null on a failure.
std::unique_ptr<QorTempFile> Qor822MsgNodeProcessor::decodeUUFile(const QorUUBlock& block)
{
    std::unique_ptr<QorTempFile> file = makeWorkFile(kDecodedPrefix, attachmentSuffix(block.name).c_str(), kBlock);
    if (!file->isValid() || decodeUUBlock(scanFile, block, file.get()) < 0 || file->flush() != 0 ||
        file->failed()) {
        return nullptr;
    }
    return file;
}

// A uuencoded file the engine cleaned cannot go back into its text without
// rewriting the text: as for a file packed in a TNEF attachment, the second
// action decides for the part (PASS keeps it, any other removes it), and a
// quarantine keeps the file as it came, decoded again from the text.
int Qor822MsgNodeProcessor::settleCleanedUUFile(QorVirusFilter& virus, const QorUUBlock& block, int& verdict)
{
    switch (secondActionIfCleaned(*virus.result)) {
    case kActionPass:
        verdict = kStatePassed;
        return kStageGoOn;
    case kActionQuarantine: {
        std::unique_ptr<QorTempFile> original = decodeUUFile(block);
        if (!original || virus.doAction(original.get(), kActionQuarantine) == kStateError) return kStageFail;
        verdict = kStateRemove;
        return kStageGoOn;
    }
    default:
        verdict = kStateRemove;
        return kStageGoOn;
    }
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

// The packed files judged one by one, then the container itself as the file
// it is (a property the decoder does not read can hold a payload too), its
// hit acting on the part as for any attachment; the node takes the
// strongest outcome of all of them (removed over passed after a hit over
// untouched; the container's cleaned data is kept unless a file removes it).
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
        if (parent->mime) parent->mime->setMalformed("A TNEF attachment that cannot be decoded.");
        logMessageLine(parent->queueId, "[MALFORMED MESSAGE] TNEF attachment \"" + logSafe(fileName) +
                                            "\" not decoded: " + tnefFailureText(context.failure));
        return kStageGoOn;
    }
    if (lists.lost) return kStageFail;

    int strongest = kStateUntouched;
    for (size_t i = 0; i < lists.paths.size(); ++i) {
        int fileState = kStateUntouched;
        const int result = filterExtracted(lists, i, fileState);
        if (result != kStageGoOn) return result;
        if (fileState == kStateRemove) {
            state = kStateRemove;
            return kStageGoOn;
        }
        if (fileState == kStatePassed) strongest = kStatePassed;
    }
    const int result = filterNode();
    if (result != kStageGoOn) return result;
    if (state == kStateUntouched) state = strongest;
    if (strongest == kStatePassed) passedHit = true;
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
        switch (secondActionIfCleaned(result)) {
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
    return fileName.empty() ? std::string() : " (in " + fileName + ")";
}

void Qor822MsgNodeProcessor::addBlockedEvent(int category)
{
    QorFilterEvent event;
    event.fileName = eventText(fileName);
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

// One event per virus name of every record, one under kUnknownThreatName
// for a record the engine named nothing. The action is the one the filter
// chose for the file, or, when it chose none because the engine cleaned or
// deleted everything, what the engine did to that detection.
void Qor822MsgNodeProcessor::addVirusEvents(const QorVirusResult& result, const std::string* extractedName)
{
    static const std::vector<std::string> kUnnamed{kUnknownThreatName};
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
        for (const std::string& virus : record->virusNames.empty() ? kUnnamed : record->virusNames) {
            QorFilterEvent event;
            event.fileName = eventText(name);
            event.virusName = eventText(virus);
            event.action = action;
            event.actionName = attachmentActionName(action);
            parent->virusEvents.push_back(std::move(event));
        }
    }
}

// Queue-file pair writing: reservation, marker, data file, control collector
// and the final rename, with every file removed again on any failure.
#include "QorQueueFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "QorTempFile.h"

namespace {

constexpr int kQueueBufferSize = 4096;

const char* eolText(int eol) { return eol == kQueueEolCrLf ? "\r\n" : "\n"; }

bool isControlByte(unsigned char c) { return c < 0x20 || c == 0x7f; }

std::string controlLine(char letter, const std::string& value, int eol)
{
    std::string line(1, letter);
    line += queueLineValue(value);
    line += eolText(eol);
    return line;
}

}  // namespace

std::string queueFilePath(const std::string& path, const char* tag)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return tag + path;
    return path.substr(0, slash + 1) + tag + path.substr(slash + 1);
}

std::string queueLineValue(const std::string& value)
{
    std::string clean = value;
    for (char& c : clean) {
        if (isControlByte(static_cast<unsigned char>(c))) c = ' ';
    }
    return clean;
}

int writeQueueLine(QorFile& file, char letter, const std::string& value, int eol)
{
    const std::string line = controlLine(letter, value, eol);
    int n = file.write(line);
    return n == static_cast<int>(line.size()) ? n : -1;
}

QorQueueFilePair::QorQueueFilePair(const std::string& dir, const char* prefix, int lineEnd, int layout)
    : eol(lineEnd == kQueueEolCrLf ? kQueueEolCrLf : kQueueEolLf),
      format(layout == kQueueQuarantineFormat ? kQueueQuarantineFormat : kQueueSendmailFormat)
{
    if (open(dir, prefix)) {
        valid = 1;
    } else {
        discard();
    }
}

QorQueueFilePair::~QorQueueFilePair()
{
    if (!committed) discard();
}

// Reserve the base name (the collector's own file), then the marker, then the
// data file; the control file gets its name only at commit.
bool QorQueueFilePair::open(const std::string& dir, const char* prefix)
{
    if (prefix == nullptr || *prefix == '\0') return false;
    collector = std::make_unique<QorTempFile>(dir.c_str(), prefix, "", 0, memFileThreshold,
                                              kQueueBufferSize);
    // On disk at once: its name is the reservation of the base name.
    if (!collector->isValid() || collector->toDisk() != 0) return false;
    collectorPath = collector->getPathCStr();
    size_t slash = collectorPath.rfind('/');
    base = slash == std::string::npos ? collectorPath : collectorPath.substr(slash + 1);
    controlFilePath = queueFilePath(collectorPath, kQueueControlTag);
    dataFilePath = queueFilePath(collectorPath, kQueueDataTag);
    markerFilePath = controlFilePath + kQueueMarkerSuffix;

    // Exclusive and never through a link: the name is ours alone once reserved.
    markerFd = ::open(markerFilePath.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (markerFd < 0) return false;

    auto data = std::make_unique<QorDskFile>(dataFilePath.c_str(), O_WRONLY | O_CREAT | O_EXCL,
                                             0600, kQueueBufferSize);
    if (!data->isValid()) return false;
    dataFile = std::move(data);
    return true;
}

// Removes what this pair made, the reservation last so that no other writer
// can take the base name while its files still lie about.
void QorQueueFilePair::discard()
{
    if (dataFile) {
        dataFile.reset();
        ::unlink(dataFilePath.c_str());
    }
    if (markerFd >= 0) {
        ::close(markerFd);
        markerFd = -1;
        ::unlink(markerFilePath.c_str());
    }
    if (collector) {
        collector->setKeep(0);
        collector.reset();  // closing an unkept temporary file unlinks it
    } else if (collectorKept) {
        ::unlink(collectorPath.c_str());
        collectorKept = 0;
    }
}

QorFile* QorQueueFilePair::control() { return valid && !committed ? collector.get() : nullptr; }

QorFile* QorQueueFilePair::data() { return valid && !committed ? dataFile.get() : nullptr; }

int QorQueueFilePair::put(const std::string& bytes)
{
    if (!valid || committed || !collector) return -1;
    int n = collector->write(bytes);
    if (n != static_cast<int>(bytes.size())) {
        failed = 1;
        return -1;
    }
    return n;
}

int QorQueueFilePair::addLine(char letter, const std::string& value)
{
    int n = put(controlLine(letter, value, eol));
    lastWasHeader = letter == kQueueHeader;
    return n;
}

int QorQueueFilePair::addHeaderLine(const std::string& line)
{
    std::string text = line;
    std::string end = "\r\n";
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0) {
        text.resize(text.size() - 2);
    } else if (!text.empty() && text.back() == '\n') {
        text.pop_back();
        end = "\n";
    }
    if (text.empty()) return 0;
    for (char& c : text) {
        if (c != '\t' && isControlByte(static_cast<unsigned char>(c))) c = ' ';
    }
    // Sendmail folds a line that starts with a blank into the line before it:
    // only a header line may be continued that way.
    bool continuation =
        format == kQueueSendmailFormat && (text[0] == ' ' || text[0] == '\t') && lastWasHeader;
    int n = put((continuation ? "" : "H") + text + end);
    lastWasHeader = 1;
    return n;
}

int QorQueueFilePair::commit()
{
    if (!valid || committed || !collector || !dataFile) return -1;

    bool ok = !failed && dataFile->flush() == 0 && ::fsync(dataFile->getFd()) == 0;
    ok = dataFile->close() == 0 && ok;
    if (ok && format == kQueueSendmailFormat) ok = put(std::string(".") + eolText(eol)) >= 0;
    if (ok) {
        // Kept, the closed collector's file is left alone by its destructor:
        // from here on only this pair removes or renames it.
        collector->setKeep(1);
        ok = collector->close() == 0 && !collector->failed();
        collector.reset();
        collectorKept = 1;
        ok = ok && syncFile(collectorPath) == 0;
    }
    // link, not rename: a control file of that name already there (of a pair
    // whose base name was drawn again) must fail this pair, not be replaced.
    if (ok) ok = ::link(collectorPath.c_str(), controlFilePath.c_str()) == 0;
    if (!ok) {
        discard();
        return -1;
    }
    (void)::unlink(collectorPath.c_str());
    // The new names on disk too; the pair is complete whatever this gives.
    (void)syncFile(controlFilePath.substr(0, controlFilePath.rfind('/') + 1) + ".");
    committed = 1;
    collectorKept = 0;
    dataFile.reset();
    ::close(markerFd);
    markerFd = -1;
    ::unlink(markerFilePath.c_str());
    return 0;
}

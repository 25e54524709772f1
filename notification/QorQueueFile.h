// Sendmail queue-file pairs: control file "qf" + base and data file "df" +
// base in one directory, base = prefix "-" six mkstemp characters. A pair is
// written so that a queue runner only ever finds it whole: the control lines
// are collected under the reserved temporary name, the data file is written
// and flushed, and only then the control file is renamed into place. Every
// value that lands in a control line is kept to that one line.
#pragma once

#include <memory>
#include <string>

#include "QorBaseObj.h"
#include "QorFile.h"

class QorTempFile;

// Base-name prefixes of the pair writers.
constexpr const char* kNotificationPrefix = "ZEPA-NOTI";
constexpr const char* kTypeQuarantinePrefix = "ZEPA-TYPE-QUARANTINE";
constexpr const char* kVirusQuarantinePrefix = "ZEPA-VIRUS-QUARANTINE";
constexpr const char* kMalformedQuarantinePrefix = "ZEPA-MALFORMED-QUARANTINE";

constexpr const char* kQueueControlTag = "qf";
constexpr const char* kQueueDataTag = "df";
constexpr const char* kQueueMarkerSuffix = ".lock";

// Line ends of the control lines; the values are QorFile::writeLine's eol modes.
enum QorQueueEol { kQueueEolLf = 0, kQueueEolCrLf = 1 };

// How the control file is laid out. Sendmail's own format (notifications): a
// header line's continuation lines follow it without "H", and a "." line
// closes the file. The stored quarantine format, which tools outside the
// system read: "H" before every physical header line, no closing line.
enum QorQueueFormat { kQueueSendmailFormat = 0, kQueueQuarantineFormat = 1 };

// Control-line letters.
enum QorQueueLine : char {
    kQueueSender = 'S',
    kQueueRecipient = 'R',
    kQueueReason = 'W',
    kQueueHeader = 'H',
};

// path with tag inserted right after its last "/" (in front when it has none).
std::string queueFilePath(const std::string& path, const char* tag);

// value with every control byte (CR, LF, NUL, TAB, DEL, ...) made a space, so
// it cannot start a line of its own.
std::string queueLineValue(const std::string& value);

// Writes letter + queueLineValue(value) + the line end; bytes written or -1.
[[nodiscard]] int writeQueueLine(QorFile& file, char letter, const std::string& value, int eol);

// One pair being written. Construction reserves the base name, creates the
// marker "qf" + base + ".lock" and opens the data file (exclusive, 0600); an
// invalid pair has left nothing behind. Then, in any order, add the control
// lines and write the body into data(); commit() finishes the files and puts
// the control file in place. A pair destroyed without a successful commit
// removes every file it made, so a failed write must simply not be committed.
//
//   QorQueueFilePair pair(dir, kVirusQuarantinePrefix, kQueueEolLf);
//   if (!pair.isValid()) -> -1
//   addLine(kQueueSender, sender); addLine(kQueueRecipient, r) for each recipient;
//   addLine(kQueueReason, reason); addHeaderLine(line) for each physical header line;
//   write the body into *pair.data();
//   any of these failed -> -1 (the pair removes itself); else return pair.commit();
class QorQueueFilePair : public QorBaseObj {
public:
    // eol: line end of the lines made by addLine and of the closing "." line;
    // format: a QorQueueFormat.
    QorQueueFilePair(const std::string& dir, const char* prefix, int eol, int format = kQueueSendmailFormat);
    ~QorQueueFilePair() override;
    QorQueueFilePair(const QorQueueFilePair&) = delete;
    QorQueueFilePair& operator=(const QorQueueFilePair&) = delete;

    // One control line: letter + value cleaned by queueLineValue + line end.
    [[nodiscard]] int addLine(char letter, const std::string& value);
    // One physical header line with its own line end ("\r\n" added when it has
    // none): "H" + line; in Sendmail's format the line alone when it continues
    // (leading blank or TAB) a header line written just before. Empty lines
    // are dropped.
    [[nodiscard]] int addHeaderLine(const std::string& line);

    // The control lines' collector (raw: nothing written there is cleaned) and
    // the data file; null when invalid or committed.
    QorFile* control();
    QorFile* data();

    // Ends the control file (Sendmail's format: a "." line), flushes and syncs both files,
    // renames the control file into place and removes the marker. 0, or -1
    // when anything failed (then nothing of the pair is left).
    [[nodiscard]] int commit();

    const std::string& baseName() const { return base; }
    const std::string& controlPath() const { return controlFilePath; }
    const std::string& dataPath() const { return dataFilePath; }
    const std::string& markerPath() const { return markerFilePath; }

private:
    bool open(const std::string& dir, const char* prefix);
    void discard();
    int put(const std::string& bytes);

    std::unique_ptr<QorTempFile> collector;
    std::unique_ptr<QorDskFile> dataFile;  // set once created: ours to remove
    int markerFd = -1;
    int eol;
    int format;
    int failed = 0;         // sticky: a control write was lost
    int lastWasHeader = 0;  // a continuation line may follow
    int committed = 0;
    int collectorKept = 0;  // the closed collector's file is ours to remove
    std::string collectorPath;
    std::string base;
    std::string controlFilePath;
    std::string dataFilePath;
    std::string markerFilePath;
};

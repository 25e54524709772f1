// Process-wide, line-oriented log files, sliced by size and dated by day.
// One statement (getLog ... endl) holds the log's mutex and writes one whole
// line, so lines of different threads never interleave.
#pragma once

#include <memory>
#include <ostream>
#include <string>

#include "QorBaseObj.h"
#include "QorFile.h"
#include "QorMutex.h"

enum QorLogType {
    kLogGeneral = 0,
    kLogType = 1,
    kLogVirus = 2,
    kLogDebug = 3,
    kLogUpdateGeneral = 4,
    kLogUpdateDebug = 5,
};

enum QorLogHeader : unsigned { kLogHeaderTime = 1, kLogHeaderPid = 2, kLogHeaderTid = 4 };

// Where a debug line comes from: written as "[" file ":" line "]".
struct QorLogSite {
    const char* file;
    int line;
};
#define QOR_SITE(file) (QorLogSite{(file), __LINE__})

// Longest piece of mail text that goes into one log line.
constexpr size_t kMaxLoggedText = 256;

// Mail text made fit for a log line: cut to maxLength bytes, every control
// byte but TAB, and DEL, shown as '?', so it cannot forge a line.
std::string logSafe(const std::string& text, size_t maxLength = kMaxLoggedText);

class QorLog : public QorBaseObj {
public:
    QorLog(const char* directory, const char* prefix, unsigned headerFlags, unsigned sliceSize,
           unsigned cacheSize);
    ~QorLog() override;
    QorLog(const QorLog&) = delete;
    QorLog& operator=(const QorLog&) = delete;

    // The log of that type (unknown types: general), created on first use,
    // returned with its mutex held until endl or flush.
    static QorLog& getLog(int type);
    static void setLevel(int level);
    static int getLevel();

    QorLog& operator<<(char v);
    QorLog& operator<<(int v);
    QorLog& operator<<(unsigned v);
    QorLog& operator<<(long v);
    QorLog& operator<<(unsigned long v);
    QorLog& operator<<(long long v);
    QorLog& operator<<(unsigned long long v);
    QorLog& operator<<(double v);
    QorLog& operator<<(const char* v);
    QorLog& operator<<(const std::string& v);
    QorLog& operator<<(const QorLogSite& site);
    // Any manipulator (callers insert std::endl) ends the line.
    QorLog& operator<<(std::ostream& (*)(std::ostream&)) { return endl(); }

    QorLog& endl();
    // Ends a statement without a newline and writes the cache out.
    QorLog& flush();

    // Name of the file of a slice on a given day.
    static std::string fileNameFor(const std::string& directory, const std::string& prefix,
                                   unsigned slice, const struct tm& day);
    const std::string& currentPath() const { return path; }

private:
    std::string buildFileName();
    void findLastSlice();
    std::unique_ptr<QorDskFile> openFile(const std::string& name) const;
    void reopenIfMissing();
    void dropFailedFile();
    void writeHeader();
    void writeText(const char* text, size_t len);
    void value(const char* text, size_t len);
    void flushIfNeeded(bool force);
    void checkSlice();
    void checkDate();
    void writeNote(const std::string& text);

    std::unique_ptr<QorDskFile> file;
    std::string path;
    unsigned long unflushed = 0;
    std::string directory;
    std::string prefix;
    unsigned headerFlags;
    unsigned sliceSize;
    unsigned cacheSize;
    int lineStarted = 0;
    int year = 0, month = 0, day = 0;  // date in the current file name
    unsigned sliceNumber = 0;
    std::unique_ptr<QorMutex> mutex;
    bool exiting = false;

    friend struct QorLogSlots;
};

// Process-wide logs: each statement runs under the log's mutex from getLog to
// its line end. Files are named <dir>/<prefix>.<slice>-<mm.dd.yyyy>, start a
// new slice past the slice size and a new file when the date changes.
#include "QorLog.h"

#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "QorConfig.h"

namespace {

// A new log type needs a row in kTypes, an initialiser in the once array and a creator in getLog
// as well as a higher count here.
constexpr int kLogTypes = 6;
// Floor for the file buffer: a log with cacheSize 0 still gathers the pieces of a line here until
// the flush at its end.
constexpr unsigned kMinFileBuffer = 4096;

// Read when a log is created, so a later setLevel leaves the cache size of a log already in use as
// it was.
int logLevel = 0;

struct TypeInfo {
    const char* prefixKey;
    unsigned headerFlags;
    bool cached;  // flushes only past internal_cache_size
};

// Indexed by QorLogType, so the rows must stay in the order of that enum.
const TypeInfo kTypes[kLogTypes] = {
    {"zepa_general_log_prefix", kLogHeaderTime | kLogHeaderPid | kLogHeaderTid, true},
    {"zepa_type_log_prefix", 0, false},
    {"zepa_virus_log_prefix", 0, false},
    {"zepa_debug_log_prefix", kLogHeaderTime | kLogHeaderPid | kLogHeaderTid, false},
    {"zepu_general_log_prefix", kLogHeaderTime | kLogHeaderPid | kLogHeaderTid, true},
    {"zepu_debug_log_prefix", kLogHeaderTime | kLogHeaderPid | kLogHeaderTid, false},
};

struct tm localNow()
{
    time_t now = time(nullptr);
    struct tm tmNow;
    if (!localtime_r(&now, &tmNow)) tmNow = {};
    return tmNow;
}

template <class T>
std::string format(const char* fmt, T v)
{
    // snprintf returns the length without the NUL: 63 characters fit here, 64 do not. "%f" of
    // 1e300 gives 308 and takes the second pass, sized one byte larger for the NUL, which the
    // resize then cuts off.
    char small[64];
    int n = std::snprintf(small, sizeof small, fmt, v);
    if (n < 0) return std::string();
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
    std::string big(static_cast<size_t>(n) + 1, '\0');
    (void)std::snprintf(&big[0], big.size(), fmt, v);
    big.resize(static_cast<size_t>(n));
    return big;
}

}  // namespace

std::string logSafe(const std::string& text, size_t maxLength)
{
    std::string out = text.substr(0, maxLength);
    for (char& c : out) {
        // Where char is signed, bytes from 0x80 up would be negative and count as control bytes;
        // as unsigned they pass unchanged. An LF becomes '?', so "a", LF, "b" is logged as "a?b".
        unsigned char u = static_cast<unsigned char>(c);
        if ((u < 0x20 && u != '\t') || u == 0x7f) c = '?';
    }
    return out;
}

struct QorLogSlots {
    static QorLog* slots[kLogTypes];
    static pthread_once_t once[kLogTypes];

    // pthread_once passes no argument to its routine, so the log type has to be a template
    // parameter.
    template <int T>
    static void create()
    {
        QorConfig* config = QorConfig::getInstance();
        const TypeInfo& info = kTypes[T];
        unsigned cache = 0;
        // From level 3 up the cache stays 0, which makes flushIfNeeded write out at each line end
        // instead of holding lines back.
        if (info.cached && logLevel < 3)
            cache = static_cast<unsigned>(config->getInt("logs", "internal_cache_size"));
        slots[T] = new QorLog(config->getString("logs", "log_path"),
                              config->getString("logs", info.prefixKey), info.headerFlags,
                              static_cast<unsigned>(config->getInt("logs", "slice_size")), cache);
        (void)atexit(&QorLogSlots::atExit<T>);
    }

    // Connection threads may still log while the process exits: write the
    // cache out and let every later line flush at once, but keep the log and
    // its mutex alive.
    template <int T>
    static void atExit()
    {
        QorLog* log = slots[T];
        if (!log) return;
        QorMutexGuard guard(log->mutex.get());
        log->exiting = true;
        if (log->file) (void)log->file->flush();
        log->unflushed = 0;
    }
};

QorLog* QorLogSlots::slots[kLogTypes];
pthread_once_t QorLogSlots::once[kLogTypes] = {PTHREAD_ONCE_INIT, PTHREAD_ONCE_INIT,
                                               PTHREAD_ONCE_INIT, PTHREAD_ONCE_INIT,
                                               PTHREAD_ONCE_INIT, PTHREAD_ONCE_INIT};

QorLog::QorLog(const char* dir, const char* pfx, unsigned flags, unsigned slice, unsigned cache)
    : directory(dir ? dir : ""),
      prefix(pfx ? pfx : ""),
      headerFlags(flags),
      sliceSize(slice),
      cacheSize(cache)
{
    valid = 1;
    // The mutex comes first: getLog locks even a log whose file failed.
    mutex = std::make_unique<QorMutex>(0, nullptr);
    // With valid 0 the statements write nothing, yet endl and flush still unlock, so callers need
    // no check of their own.
    if (!mutex->isValid()) valid = 0;
    findLastSlice();
    path = buildFileName();
    file = openFile(path);
    if (!file) valid = 0;
}

QorLog::~QorLog()
{
    if (mutex && mutex->isValid()) (void)mutex->lock();
    file.reset();
    if (mutex && mutex->isValid()) (void)mutex->unlock();
}

// Directory "/logs", prefix "zepa", slice 3 and 5 March 2024 give "/logs/zepa.0003-03.05.2024".
// The four digits are a minimum width: slice 12345 prints in full.
std::string QorLog::fileNameFor(const std::string& dir, const std::string& pfx, unsigned slice,
                                const struct tm& date)
{
    char stamp[32];
    // The array's content is undefined when strftime returns 0, hence the explicit empty string.
    if (strftime(stamp, sizeof stamp, "%m.%d.%Y", &date) == 0) stamp[0] = '\0';
    return dir + "/" + pfx + format(".%04u-", slice) + stamp;
}

// Also stores today's date in year, month and day, which checkDate compares against. A caller that
// may give up on the new name has to consider those fields too, as checkSlice does.
std::string QorLog::buildFileName()
{
    struct tm now = localNow();
    year = now.tm_year;
    month = now.tm_mon;
    day = now.tm_mday;
    return fileNameFor(directory, prefix, sliceNumber, now);
}

// Finds where an earlier run stopped, by probing today's names from slice 1 until one is missing.
// With .0001 and .0002 present the loop stops at 3 and leaves 2; with neither it leaves 0, the
// first file of a day. The constructor then appends to that file.
void QorLog::findLastSlice()
{
    struct stat st;
    sliceNumber = 1;
    while (stat(buildFileName().c_str(), &st) == 0) ++sliceNumber;
    --sliceNumber;
}

std::unique_ptr<QorDskFile> QorLog::openFile(const std::string& name) const
{
    int buffer = static_cast<int>(cacheSize > kMinFileBuffer ? cacheSize : kMinFileBuffer);
    auto f = std::make_unique<QorDskFile>(name.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600,
                                          buffer);
    if (!f->isValid()) return nullptr;
    return f;
}

QorLog& QorLog::getLog(int type)
{
    // Negative numbers and numbers from 6 up select the general log.
    int t = (type >= 1 && type < kLogTypes) ? type : 0;
    static void (*const creators[kLogTypes])() = {
        &QorLogSlots::create<0>, &QorLogSlots::create<1>, &QorLogSlots::create<2>,
        &QorLogSlots::create<3>, &QorLogSlots::create<4>, &QorLogSlots::create<5>};
    (void)pthread_once(&QorLogSlots::once[t], creators[t]);
    QorLog& log = *QorLogSlots::slots[t];
    // The lock outlasts this call and is released by endl or flush. A statement that ends with
    // neither keeps other threads out of this log, and one that asks for the same log again midway
    // would wait for itself.
    if (log.mutex && log.mutex->isValid()) (void)log.mutex->lock();
    return log;
}

void QorLog::setLevel(int level)
{
    logLevel = level;
}

int QorLog::getLevel()
{
    return logLevel;
}

void QorLog::reopenIfMissing()
{
    struct stat st;
    // Covers a log file deleted or renamed from outside, and one dropped after a failed write:
    // O_CREAT makes the name anew, so later lines don't go to a file nobody can find.
    if (file && stat(path.c_str(), &st) == 0) return;
    file.reset();
    file = openFile(path);
}

void QorLog::writeText(const char* text, size_t len)
{
    if (!file || len == 0) return;
    // After a failure the rest of the line is discarded, because file is null until the next line
    // start calls reopenIfMissing.
    if (file->write(reinterpret_cast<const unsigned char*>(text), static_cast<int>(len)) > 0)
        unflushed += len;
    else
        dropFailedFile();
}

// A failed write is sticky on its file: only a new one lets later lines
// (after a disk-full spell, say) reach the log again.
void QorLog::dropFailedFile()
{
    file.reset();
    unflushed = 0;
}

void QorLog::writeHeader()
{
    // Set before any text goes out, so the further pieces of this line skip the header and the
    // stat.
    lineStarted = 1;
    std::string header;
    if (headerFlags & kLogHeaderTime) {
        struct tm now = localNow();
        char stamp[64];
        if (strftime(stamp, sizeof stamp, "[%m/%d/%Y %T]", &now) > 0) header += stamp;
    }
    // Asked for on each line rather than kept, so a forked child logs its own ids. With all three
    // flags a header reads "[03/05/2024 14:07:09][1234|1240]".
    const int pid = static_cast<int>(getpid());
    const int tid = static_cast<int>(syscall(SYS_gettid));
    const bool withPid = headerFlags & kLogHeaderPid;
    const bool withTid = headerFlags & kLogHeaderTid;
    if (withPid && withTid)
        header += "[" + std::to_string(pid) + "|" + std::to_string(tid) + "]";
    else if (withPid)
        header += "[" + std::to_string(pid) + "]";
    else if (withTid)
        header += "[" + std::to_string(tid) + "]";
    writeText(header.data(), header.size());
}

void QorLog::value(const char* text, size_t len)
{
    if (!valid) return;
    // Once a line: a stat per piece made a debug line cost six system calls.
    if (!lineStarted) {
        reopenIfMissing();
        writeHeader();
    }
    writeText(text, len);
}

QorLog& QorLog::operator<<(char v)
{
    value(&v, 1);
    return *this;
}
QorLog& QorLog::operator<<(int v)
{
    return *this << std::to_string(v);
}
QorLog& QorLog::operator<<(unsigned v)
{
    return *this << std::to_string(v);
}
QorLog& QorLog::operator<<(long v)
{
    return *this << std::to_string(v);
}
QorLog& QorLog::operator<<(unsigned long v)
{
    return *this << std::to_string(v);
}
QorLog& QorLog::operator<<(long long v)
{
    return *this << std::to_string(v);
}
QorLog& QorLog::operator<<(unsigned long long v)
{
    return *this << std::to_string(v);
}
QorLog& QorLog::operator<<(double v)
{
    return *this << format("%f", v);
}
QorLog& QorLog::operator<<(const char* v)
{
    // A null pointer adds nothing and does not start a line either.
    if (v) value(v, std::strlen(v));
    return *this;
}
QorLog& QorLog::operator<<(const std::string& v)
{
    value(v.data(), v.size());
    return *this;
}
QorLog& QorLog::operator<<(const QorLogSite& site)
{
    std::string s = std::string("[") + (site.file ? site.file : "") + ":" +
                    std::to_string(site.line) + "]";
    value(s.data(), s.size());
    return *this;
}

void QorLog::flushIfNeeded(bool force)
{
    if (!file) return;
    // The comparison is strict: with a cache of 4096, 4096 pending bytes stay and 4097 are
    // written. With a cache of 0 any pending byte is enough.
    if (force || exiting || unflushed > cacheSize) {
        if (file->flush() == -1) dropFailedFile();
        unflushed = 0;
    }
}

// Writes a complete line of the log's own while the caller's statement still holds the mutex. It
// must not go through getLog or endl: the first would lock again, the second would call checkSlice
// and checkDate again.
void QorLog::writeNote(const std::string& text)
{
    writeHeader();
    writeText(text.data(), text.size());
    lineStarted = 0;
    flushIfNeeded(false);
}

// Called after a statement's text is written, so a file may pass the limit by its last line. With
// a slice size of 1000, 950 bytes on disk and 80 unflushed make 1030 and start a new slice; a
// slice size of 0 turns slicing off.
void QorLog::checkSlice()
{
    struct stat st;
    if (stat(path.c_str(), &st) == -1) {
        writeNote("Can't get the size of " + path + ", give up.\n");
        return;
    }
    // The buffered bytes belong to the file too.
    long long size = static_cast<long long>(st.st_size) + static_cast<long long>(unflushed);
    if (sliceSize == 0 || size <= static_cast<long long>(sliceSize)) return;

    // buildFileName overwrites the date. If the day has just changed and the open fails, the old
    // date must come back, or checkDate would see no change.
    const int keptYear = year, keptMonth = month, keptDay = day;
    ++sliceNumber;
    std::string next = buildFileName();
    // The new file is opened before the old one is let go, so a failure leaves a log that still
    // works.
    auto fresh = openFile(next);
    if (!fresh) {
        --sliceNumber;
        year = keptYear;
        month = keptMonth;
        day = keptDay;
        writeNote("Can't create sliced log file, continue to use this one.\n");
        return;
    }
    file = std::move(fresh);  // the old file object writes out its buffer as it goes
    path = next;
    unflushed = 0;
}

void QorLog::checkDate()
{
    struct tm now = localNow();
    if (now.tm_year == year && now.tm_mon == month && now.tm_mday == day) return;
    const unsigned keptSlice = sliceNumber;
    sliceNumber = 0;
    std::string next = buildFileName();  // stores the new date
    auto fresh = openFile(next);
    if (!fresh) {
        // The new date stays stored here, unlike in checkSlice, so the failed open and its note
        // are not repeated on each following line.
        sliceNumber = keptSlice;
        writeNote("Can't create log file for " + std::to_string(now.tm_mon + 1) + "/" +
                  std::to_string(now.tm_mday) + "/" + std::to_string(now.tm_year + 1900) +
                  ", continue to use this one.\n");
        return;
    }
    file = std::move(fresh);
    path = next;
    unflushed = 0;
}

// The order matters: the newline goes out before the flush, and the file is changed only once the
// line is complete. The unlock comes last, after which the returned log must not be written to
// without a new getLog.
QorLog& QorLog::endl()
{
    if (valid) {
        // A statement without any text has not passed through value, so the file is checked here;
        // such a line is a bare newline with no header.
        if (!lineStarted) reopenIfMissing();
        writeText("\n", 1);
        lineStarted = 0;
        flushIfNeeded(false);
        checkSlice();
        checkDate();
    }
    if (mutex && mutex->isValid()) (void)mutex->unlock();
    return *this;
}

// lineStarted is left as it is, so text from the next statement continues the same line without a
// second header.
QorLog& QorLog::flush()
{
    if (valid) {
        reopenIfMissing();
        flushIfNeeded(true);
        checkSlice();
        checkDate();
    }
    if (mutex && mutex->isValid()) (void)mutex->unlock();
    return *this;
}

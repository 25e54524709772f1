// The libmilter callbacks up to the end of the message: the per-message
// record with its spool, the processed-mail counter file, and the recipient
// and size limits. A callback that finds no record (an abort in between, a
// failed envfrom) never lets the message pass: the envelope and header
// steps, whose answer Sendmail does not wait for, keep the failure, and the
// body or the end of the message answers it (a temporary failure unless an
// earlier step kept another answer). The record is released on every path
// that ends a message.
#include "QorMilterCallbacks.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "Qor822MsgProcessor.h"
#include "QorCallbackObject.h"
#include "QorConfig.h"
#include "QorLog.h"

namespace {

constexpr const char* kSource = "../daemon/c_c++/src/QorMilterServer";
constexpr int kSpoolBuffer = 4096;
// The counter file is read into a 32-byte buffer that must end in a NUL.
constexpr size_t kCounterText = 31;
// Counts at or past this would not fit the buffer as "%.0f".
constexpr double kCounterMax = 1e30;
constexpr unsigned long long kMegabyte = 1048576;

const char* orEmpty(const char* text)
{
    return text ? text : "";
}

// The processed-mail count, kept in memory under processedCounterMutex
// from the file's value at worker start, and the file's descriptor: each
// envelope costs one pwrite. The count only grows, so its text never
// shortens and needs no truncation.
int counterFd = -1;
double counted = 0;

int formatCount(char (&text)[kCounterText + 1], double count)
{
    return std::snprintf(text, sizeof text, "%.0f", count);
}

// Opens the counter file and reads its count; the caller holds the mutex.
bool openCounter()
{
    counterFd = open(config()->getString("notification", "zepa_processed_num_file"),
                     O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (counterFd == -1) return false;
    char text[kCounterText + 1] = {};
    const ssize_t n = pread(counterFd, text, kCounterText, 0);
    counted = n > 0 ? std::strtod(text, nullptr) : 0;
    if (!std::isfinite(counted) || counted < 0 || counted >= kCounterMax) counted = 0;
    // A longer text than the count's own would keep a tail behind every write.
    const int length = formatCount(text, counted);
    if (length > 0 && n > length && pwrite(counterFd, text, static_cast<size_t>(length), 0) == length)
        (void)ftruncate(counterFd, length);
    return true;
}

// Adds one envelope to the processed-mail counter file. A failure is
// logged and never touches the message.
void countEnvelope()
{
    {
        QorMutexGuard lock(&processedCounterMutex);
        if (counterFd != -1 || openCounter()) {
            char text[kCounterText + 1];
            const int length = formatCount(text, counted + 1);
            if (length > 0 && pwrite(counterFd, text, static_cast<size_t>(length), 0) == length) ++counted;
            return;
        }
    }
    logGeneral(0, "Can't update mail processed number, give up.");
}

std::atomic<bool> sizeLimitLogged{false};

// The limits the body checks, read once per configuration; 0 is no limit.
struct QorMessageLimits {
    explicit QorMessageLimits(const QorConfig& config)
    {
        // [message] max_recipient_num when [message] max_recipient is on,
        // values of 0 or less meaning none.
        if (config.getString("message", "max_recipient")[0] == '1') {
            const long limit = std::strtol(config.getString("message", "max_recipient_num"), nullptr, 10);
            recipients = limit > 0 ? static_cast<unsigned long>(limit) : 0;
        }
        if (config.getString("message", "max_size")[0] == '1')
            bytes = sizeLimitBytes(config.getString("message", "max_size_limit"));
    }
    unsigned long recipients = 0;
    unsigned long long bytes = 0;
};

}  // namespace

void openProcessedCounter()
{
    QorMutexGuard lock(&processedCounterMutex);
    if (counterFd != -1) (void)close(counterFd);
    counterFd = -1;
    (void)openCounter();
}

unsigned long long sizeLimitBytes(const char* megabytes)
{
    errno = 0;
    const long long value = std::strtoll(orEmpty(megabytes), nullptr, 10);
    if (value == 0) return 0;
    if (value < 0 || errno == ERANGE || static_cast<unsigned long long>(value) > ULLONG_MAX / kMegabyte) {
        if (!sizeLimitLogged.exchange(true) && logAbove(0)) {
            QorLog::getLog(kLogGeneral) << "[ERROR][message] max_size_limit " << logSafe(orEmpty(megabytes))
                                        << " is out of range; messages are not limited in size." << std::endl;
        }
        return 0;
    }
    return static_cast<unsigned long long>(value) * kMegabyte;
}

sfsistat onConnect(SMFICTX* ctx, char*, _SOCK_ADDR*)
{
    return runCallback(ctx, "connect", [&] {
        (void)smfi_setpriv(ctx, nullptr);
        return SMFIS_CONTINUE;
    });
}

sfsistat onEnvFrom(SMFICTX* ctx, char** argv)
{
    return runNoReplyCallback(ctx, "envfrom", [&] {
        // A record left by an earlier message of this connection goes first.
        (void)releaseCallbackObject(ctx);
        std::unique_ptr<QorCallbackObject> record(new (std::nothrow) QorCallbackObject);
        if (!record) {
            logMessageLine(queueIdOf(ctx), "[FATAL] Can't create callback object.", true);
            return SMFIS_TEMPFAIL;
        }
        record->queueId = queueIdOf(ctx);
        try {
            record->spool = makeWorkFile(kSpoolPrefix, "", kSpoolBuffer);
        } catch (...) {
            logMessageLine(record->queueId, "[FATAL] Can't allocate storage for callback object.", true);
            return SMFIS_TEMPFAIL;
        }
        if (!record->spool->isValid()) {
            logMessageLine(record->queueId, "[FATAL] Create storage for callback object failed.", true);
            return SMFIS_TEMPFAIL;
        }
        record->sender = argv ? orEmpty(argv[0]) : "";
        (void)smfi_setpriv(ctx, record.release());
        countEnvelope();
        return SMFIS_CONTINUE;
    });
}

sfsistat onEnvRcpt(SMFICTX* ctx, char** argv)
{
    return runNoReplyCallback(ctx, "envrcpt", [&] {
        QorCallbackObject* record = callbackObject(ctx);
        if (!record) return SMFIS_TEMPFAIL;
        record->recipients.emplace_back(argv ? orEmpty(argv[0]) : "");
        if (logAbove(2)) {
            QorLog::getLog(kLogDebug) << QOR_SITE(kSource) << "Recipient:" << logSafe(record->recipients.back())
                                      << std::endl;
        }
        return SMFIS_CONTINUE;
    });
}

namespace {

// Sendmail hands a folded value over with a bare LF before each
// continuation; the spool keeps every line ending in CR LF, as the rest of
// the message, so that the header block is written back as one kind of line.
bool appendFolded(QorCallbackObject& record, const char* value)
{
    const char* start = value;
    for (const char* p = value; *p; ++p) {
        if (*p != '\n' || (p > value && p[-1] == '\r')) continue;
        if (!record.append(start, static_cast<size_t>(p - start)) || !record.append("\r\n", 2)) return false;
        start = p + 1;
    }
    return record.append(start, std::strlen(start));
}

}  // namespace

sfsistat onHeader(SMFICTX* ctx, char* name, char* value)
{
    return runNoReplyCallback(ctx, "header", [&] {
        QorCallbackObject* record = callbackObject(ctx);
        if (!record) return SMFIS_TEMPFAIL;
        const char* n = orEmpty(name);
        const char* v = orEmpty(value);
        (void)(record->append(n, std::strlen(n)) && record->append(": ", 2) && appendFolded(*record, v) &&
               record->append("\r\n", 2));
        if (strcasecmp(n, "Content-Transfer-Encoding") == 0)
            ++record->transferEncodingHeaders;
        else if (strcasecmp(n, "Content-Disposition") == 0)
            ++record->dispositionHeaders;
        else if (strcasecmp(n, "MIME-Version") == 0)
            ++record->mimeVersionHeaders;
        return SMFIS_CONTINUE;
    });
}

sfsistat onEndOfHeaders(SMFICTX* ctx)
{
    return runNoReplyCallback(ctx, "eoh", [&] {
        QorCallbackObject* record = callbackObject(ctx);
        if (!record) return SMFIS_TEMPFAIL;
        (void)record->append("\r\n", 2);
        return SMFIS_CONTINUE;
    });
}

sfsistat onBody(SMFICTX* ctx, unsigned char* chunk, size_t length)
{
    return runCallback(ctx, "body", [&] {
        QorCallbackObject* record = callbackObject(ctx);
        if (!record) return takeKeptReply(ctx);
        // A lost write is answered at the end of the message.
        (void)record->append(chunk, length);
        return limitsReply(ctx, *record);
    });
}

sfsistat limitsReply(SMFICTX* ctx, const QorCallbackObject& record)
{
    const QorMessageLimits& limits = config()->derived<QorMessageLimits>();
    if (limits.recipients != 0 && record.recipients.size() > limits.recipients) {
        if (logAbove(2)) {
            QorLog::getLog(kLogDebug) << QOR_SITE(kSource) << "Recipient number exceeds " << limits.recipients
                                      << ", reject message." << std::endl;
        }
        (void)releaseCallbackObject(ctx);
        return SMFIS_REJECT;
    }
    if (limits.bytes != 0 && record.spooled > limits.bytes) {
        if (logAbove(2)) {
            QorLog::getLog(kLogDebug) << QOR_SITE(kSource) << "Message size is larger than " << limits.bytes
                                      << ", reject message." << std::endl;
        }
        (void)releaseCallbackObject(ctx);
        return SMFIS_REJECT;
    }
    return SMFIS_CONTINUE;
}

sfsistat onAbort(SMFICTX* ctx)
{
    return runCallback(ctx, "abort", [&] { return static_cast<sfsistat>(releaseCallbackObject(ctx)); });
}

sfsistat onClose(SMFICTX* ctx)
{
    return runCallback(ctx, "close", [&] {
        (void)releaseCallbackObject(ctx);
        return SMFIS_ACCEPT;
    });
}

// The per-message record: checked spool writes and the one release that
// every path ending a message goes through.
#include "QorCallbackObject.h"

#include "Qor822MsgProcessor.h"
#include "QorLog.h"

namespace {

// Largest block handed to one spool write (its length is an int).
constexpr size_t kMaxSpoolWrite = 1u << 30;
// Longest queue id shown; Sendmail's are about 14 characters.
constexpr size_t kMaxQueueId = 64;
char kQueueIdMacro[] = "i";

// The private pointer of a message whose failure is kept: no record.
char failureMark;

}  // namespace

bool QorCallbackObject::append(const void* bytes, size_t length)
{
    if (!spool || spoolFailed || (!bytes && length > 0)) {
        spoolFailed = 1;
        return false;
    }
    const unsigned char* at = static_cast<const unsigned char*>(bytes);
    while (length > 0) {
        const int block = static_cast<int>(length < kMaxSpoolWrite ? length : kMaxSpoolWrite);
        if (spool->write(at, block) != block) {
            spoolFailed = 1;
            return false;
        }
        at += block;
        length -= static_cast<size_t>(block);
        spooled += static_cast<unsigned long long>(block);
    }
    return true;
}

QorCallbackObject* callbackObject(SMFICTX* ctx)
{
    void* priv = smfi_getpriv(ctx);
    return priv == &failureMark ? nullptr : static_cast<QorCallbackObject*>(priv);
}

int releaseCallbackObject(SMFICTX* ctx) noexcept
{
    delete callbackObject(ctx);
    (void)smfi_setpriv(ctx, nullptr);
    return 0;
}

void keepFailure(SMFICTX* ctx) noexcept
{
    (void)releaseCallbackObject(ctx);
    (void)smfi_setpriv(ctx, &failureMark);
}

bool failureKept(SMFICTX* ctx)
{
    return smfi_getpriv(ctx) == &failureMark;
}

std::string queueIdOf(SMFICTX* ctx)
{
    const char* id = smfi_getsymval(ctx, kQueueIdMacro);
    return id && *id ? logSafe(id, kMaxQueueId) : kNoQueueId;
}

void logCallbackFailure(SMFICTX* ctx, const char* name) noexcept
{
    try {
        const QorCallbackObject* record = callbackObject(ctx);
        logMessageLine(record ? record->queueId : queueIdOf(ctx),
                       std::string("[ERROR]Unexpected failure in ") + name + ".", true);
    } catch (...) {
        // Nothing more can be said; the reply still goes out.
    }
}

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

// The private pointer of a message whose answer is kept points at that
// answer here: no record.
sfsistat keptReplies[] = {SMFIS_TEMPFAIL, SMFIS_REJECT, SMFIS_DISCARD, SMFIS_ACCEPT};

sfsistat* keptMark(void* priv)
{
    for (sfsistat& mark : keptReplies)
        if (priv == &mark) return &mark;
    return nullptr;
}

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
    return keptMark(priv) ? nullptr : static_cast<QorCallbackObject*>(priv);
}

int releaseCallbackObject(SMFICTX* ctx) noexcept
{
    delete callbackObject(ctx);
    (void)smfi_setpriv(ctx, nullptr);
    return 0;
}

void keepReply(SMFICTX* ctx, sfsistat reply) noexcept
{
    try {
        if (replyKept(ctx)) return;
        (void)releaseCallbackObject(ctx);
        sfsistat* mark = &keptReplies[0];  // TEMPFAIL for what no step may answer later
        for (sfsistat& kept : keptReplies)
            if (kept == reply) mark = &kept;
        (void)smfi_setpriv(ctx, mark);
    } catch (...) {
        // Without a private pointer the next step that replies fails the message.
    }
}

bool replyKept(SMFICTX* ctx)
{
    return keptMark(smfi_getpriv(ctx)) != nullptr;
}

sfsistat takeKeptReply(SMFICTX* ctx) noexcept
{
    sfsistat reply = SMFIS_TEMPFAIL;
    try {
        if (const sfsistat* mark = keptMark(smfi_getpriv(ctx))) reply = *mark;
    } catch (...) {
        // No kept answer is known: the temporary failure stands.
    }
    (void)releaseCallbackObject(ctx);
    return reply;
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

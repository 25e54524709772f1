// The end of a message: the spool parsed into a MIME tree, the pipeline's
// three stages, the malformed-message action, then towards Sendmail the
// added header, the Content-Type repair of a message a stamp made
// multipart, the new body and the reply. A message that was not spooled
// whole, or whose record is gone, is never scanned: it gets a temporary
// failure.
#pragma once

#include <libmilter/mfapi.h>

#include <string>

#include "QorMIMEOptions.h"

class QorMIME;
struct QorCallbackObject;

// The bounds every message is parsed within: the layer limit is the
// configuration's, read at start-up (loadSettings); a reload keeps it.
extern QorMIMEOptions parserOptions;

// messageReply's answer that asks for the new body: replaceBody's result is
// then the reply.
constexpr sfsistat kReplyNewBody = -1;

// The one mapping from the pipeline's outcome to a reply: a stage result
// (QorStageResult) other than go-on, else the reply table over
// actionNeeded, modified and the message action post-processing decided.
sfsistat messageReply(int stageResult, int actionNeeded, int modified, int messageAction);

// Sends the tree's body as the new body, always at least one chunk (an
// empty one for an empty body, so Sendmail never keeps the old one).
// SMFIS_CONTINUE once all of it went, SMFIS_TEMPFAIL on any failure (logged
// with the queue id).
sfsistat replaceBody(SMFICTX* ctx, QorMIME* mime, const std::string& queueId);

// [message] x_header as a header: the name ends at the first ":" (without
// one, at the first space); the value is the rest without its leading ":"
// and spaces. False when there is no name.
bool splitExtraHeader(const std::string& text, std::string& name, std::string& value);

// Sendmail's copy of the top-level headers after a stamp wrapped the
// single-part message in a multipart/mixed root with this boundary: the
// new Content-Type, every Content-Disposition and Content-Transfer-Encoding
// of the old part gone, MIME-Version added when missing. False when
// libmilter refused a change.
bool repairContentType(SMFICTX* ctx, const QorCallbackObject& record, const std::string& boundary);

// Fixed codes of the MIME engine: node kinds, transfer encodings and the ids
// of the 28 known header names. Values are stored and compared as plain ints.
#pragma once

enum QorMIMEKind {
    kNodeOther = 0,
    kNodeText = 1,
    kNodeImage = 2,
    kNodeAudio = 3,
    kNodeVideo = 4,
    kNodeApplication = 5,
    kNodeTnef = 6,
    kNodeMultipart = 7,
    kNodeMessage = 8,
};

enum QorMIMEEncoding {
    kEncodingNone = 0,
    kEncoding7bit = 1,
    kEncoding8bit = 2,
    kEncodingBinary = 3,
    kEncodingQuotedPrintable = 4,
    kEncodingBase64 = 5,
    kEncodingUUEncode = 6,
};

// The encodings that have a codec (QorCodec.h); the others are used as they stand.
inline bool isCoded(int encoding)
{
    return encoding == kEncodingQuotedPrintable || encoding == kEncodingBase64 ||
           encoding == kEncodingUUEncode;
}

// Ids 1-11 and 23-28 may occur once per header block, 12-22 may repeat;
// 0 is every other name (the proprietary set).
enum QorHeaderId {
    kHeaderNone = 0,
    kHeaderDate = 1,
    kHeaderFrom = 2,
    kHeaderSender = 3,
    kHeaderReplyTo = 4,
    kHeaderTo = 5,
    kHeaderCc = 6,
    kHeaderBcc = 7,
    kHeaderMessageId = 8,
    kHeaderInReplyTo = 9,
    kHeaderReferences = 10,
    kHeaderSubject = 11,
    kHeaderComments = 12,
    kHeaderKeywords = 13,
    kHeaderResentDate = 14,
    kHeaderResentFrom = 15,
    kHeaderResentSender = 16,
    kHeaderResentTo = 17,
    kHeaderResentCc = 18,
    kHeaderResentBcc = 19,
    kHeaderResentMessageId = 20,
    kHeaderReturnPath = 21,
    kHeaderReceived = 22,
    kHeaderMIMEVersion = 23,
    kHeaderContentType = 24,
    kHeaderContentTransferEncoding = 25,
    kHeaderContentId = 26,
    kHeaderContentDescription = 27,
    kHeaderContentDisposition = 28,
};

// Why a parse failed (QorMIME::parseFailure): a temporary cause may pass on
// a retry, a permanent one lies in the message itself.
enum QorParseFailure {
    kParseOk = 0,
    kParseTemporary = 1,  // a working file could not be made, written or read; memory ran out
    kParseTooDeep = 2,    // nested deeper than the layer limit
};

// Kinds of inline stamp, each with its own [notification] stamp file.
enum QorStampKind {
    kStampFileBlocked = 0,
    kStampVirusFree = 1,
    kStampVirusDetected = 2,
    kStampDisclaimer = 3,
};

// Where a stamp goes: kStampTop, or the bottom for any other value.
enum QorStampLocation {
    kStampTop = 0,
    kStampBottom = 1,
};

// Structured MIME header values (Content-Type, Content-Disposition,
// Content-Transfer-Encoding) as readers that parse them by their grammar
// read them, Python's email with its default policy the model: comments
// between tokens, a token that ends at a blank or a tspecial, text after a
// closing quote, a stray quote, RFC 2047 words where such readers decode
// them and RFC 2231 parameters joined. The reading is written out again as
// such a reader writes it, so that the parameter reader (QorMIMEParams)
// reads the value as received and this one alike and the two can be
// compared. Linear in the value's length, comments nested to any depth;
// owns nothing.
#pragma once

#include <string>
#include <string_view>

// value (the text after the colon, leading blanks cut) of the header with
// id header (kHeaderContentType, kHeaderContentDisposition or
// kHeaderContentTransferEncoding), written out again as a reader of its
// grammar writes it: the media type, disposition or mechanism as read, then
// each parameter once as name="value". Any other header's value comes back
// as it is.
std::string grammarReading(std::string_view value, int header);

// Whether value is so plain that the grammar reads it as it is received: a
// token (a Content-Type's type "/" subtype), then "; name=value" parameters
// whose names and unquoted values are tokens and whose quoted values hold
// no backslash and no encoded word, blanks only around them; a mechanism
// without comment, quote, backslash or encoded word. Most mail is; for it
// the two readings need not be compared.
bool readsAsReceived(std::string_view value, int header);
// Whether the media type (or disposition) before the parameters is plain in
// that way (a type without subtype too): the grammar reads the same type,
// whatever the parameters hold.
bool typeReadsAsReceived(std::string_view value, int header);

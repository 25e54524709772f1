// From the text of a header to the codes of QorMIMECodes.h: header names and
// ids, the name and value of a stored header line, media types, transfer
// encodings, and the Content-Type reading the parse takes (kind, boundary).
// Names are compared whole and without ASCII case; every function reads only
// the text it is given.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "QorMIMECodes.h"

struct QorHeaderName {
    std::string_view name;
    int id;
};

// The name of header id; null for an id without one.
const QorHeaderName* headerNameOf(int id);
// The id of a header name (whole, ASCII case ignored); kHeaderNone when
// unknown.
int headerIdOf(std::string_view name);

// Length of the name of a stored header line: before the first colon, with
// trailing blanks (and, for a line without colon, colons) cut.
size_t headerLineNameLength(const std::string& line, bool colons);
// Value of a stored header line: after the first colon, leading spaces cut;
// the TABs that stand for folds stay.
std::string headerLineValue(const std::string& line);
// Whether a stored header line is one of header.
bool headerLineIs(const std::string& line, const QorHeaderName& header);
// Index of the first of lines at or after start that is a header id; -1
// when none is, or for an id without name.
int headerLineIndex(const std::vector<std::string>& lines, int id, int start);

// Node kind of a media type (lower case, blanks cut). One that is not a
// type and a subtype around one "/" is text/plain; only a "multipart" or
// "message" main type holds parts or a message.
int mediaKind(std::string_view type);
// Transfer-encoding code of a Content-Transfer-Encoding value (blanks cut).
int encodingCode(std::string_view value);
// The transfer encoding Python's email decodes a value as: only one of the
// codec names, whole, blanks included; 0 for any other value.
int decodedEncoding(std::string_view value);

// What one reading of a Content-Type value gives the parse.
struct QorTypeReading {
    int kind = kNodeText;
    bool digest = false;
    // message/partial scanned as it stands: a fragment other than the
    // first, whose lines are no header block to parse. A first fragment
    // starts with the message's header block, and one that is the whole
    // message (total=1) holds all of it: both are messages.
    bool partial = false;
    bool hasBoundary = false;
    std::string boundary;
};
// A Content-Type value read as mail readers read its parameters.
QorTypeReading readContentType(const std::string& value);

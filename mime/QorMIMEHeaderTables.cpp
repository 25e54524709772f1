// The header, media-type and transfer-encoding tables, and the reading of a
// Content-Type value's type, boundary and fragment numbers through the one
// parameter reader (QorMIMEParams). Lookups walk short fixed tables.
#include "QorMIMEHeaderTables.h"

#include "QorMIMEParams.h"
#include "QorMIMEText.h"

namespace {

// Maps header names to ids and back, and media types and transfer encodings to codes. The two name
// tables serve lookups by name, and a compile-time index over them serves lookups by id, which is
// how headerLineIndex gets the name it compares stored lines with. readContentType first settles
// the node kind, then reads only the parameters that kind needs. All tables are constant, so no
// call depends on an earlier one.
constexpr QorHeaderName kOnceHeaders[] = {
    {"Date", kHeaderDate},
    {"From", kHeaderFrom},
    {"Sender", kHeaderSender},
    {"Reply-To", kHeaderReplyTo},
    {"To", kHeaderTo},
    {"Cc", kHeaderCc},
    {"Bcc", kHeaderBcc},
    {"Message-Id", kHeaderMessageId},
    {"In-Reply-To", kHeaderInReplyTo},
    {"References", kHeaderReferences},
    {"Subject", kHeaderSubject},
    {"MIME-Version", kHeaderMIMEVersion},
    {"Content-Type", kHeaderContentType},
    {"Content-Transfer-Encoding", kHeaderContentTransferEncoding},
    {"Content-Id", kHeaderContentId},
    {"Content-Description", kHeaderContentDescription},
    {"Content-Disposition", kHeaderContentDisposition},
};

constexpr QorHeaderName kOtherHeaders[] = {
    {"Comments", kHeaderComments},
    {"Keywords", kHeaderKeywords},
    {"Resent-Date", kHeaderResentDate},
    {"Resent-From", kHeaderResentFrom},
    {"Resent-Sender", kHeaderResentSender},
    {"Resent-To", kHeaderResentTo},
    {"Resent-Cc", kHeaderResentCc},
    {"Resent-Bcc", kHeaderResentBcc},
    {"Resent-Message-Id", kHeaderResentMessageId},
    {"Return-Path", kHeaderReturnPath},
    {"Received", kHeaderReceived},
};

// Must stay the highest id in both tables, since it sizes the index and bounds headerNameOf.
constexpr int kLastHeaderId = kHeaderContentDisposition;

// The tables by id: every header line lookup starts from an id.
struct NamesById {
    const QorHeaderName* v[kLastHeaderId + 1];
};

// Runs at compile time, so a table id beyond the array stops the build instead of writing out of
// bounds.
constexpr NamesById makeNamesById()
{
    // Zeroed first, so an id that has no table row reads as null.
    NamesById t{};
    for (const auto& h : kOnceHeaders) t.v[h.id] = &h;
    for (const auto& h : kOtherHeaders) t.v[h.id] = &h;
    return t;
}

constexpr NamesById kNameById = makeNamesById();

struct Prefix {
    std::string_view text;  // compared with the start of a value
    int code;
};

// The leaf types by the start of the media type. Order matters: the TNEF
// types must win over "application".
constexpr Prefix kLeafTypes[] = {
    {"text", kNodeText},
    {"application/ms-tnef", kNodeTnef},
    {"application/vnd.ms-tnef", kNodeTnef},
    {"application", kNodeApplication},
    {"image", kNodeImage},
    {"audio", kNodeAudio},
    {"video", kNodeVideo},
};

constexpr Prefix kEncodings[] = {
    {"7bit", kEncoding7bit},
    {"8bit", kEncoding8bit},
    {"binary", kEncodingBinary},
    {"quoted-printable", kEncodingQuotedPrintable},
    {"base64", kEncodingBase64},
};

// The names under which mail readers decode uuencode, whole.
constexpr std::string_view kUUNames[] = {"x-uuencode", "uuencode", "x-uue", "uue"};

// The first matching row wins and whatever follows the prefix is ignored: "base64x" still gives
// kEncodingBase64. No match gives 0.
template <size_t N>
int codeByPrefix(std::string_view value, const Prefix (&table)[N])
{
    for (const Prefix& p : table)
        if (startsWithNoCase(value, p.text)) return p.code;
    return 0;
}

bool isUUName(std::string_view value)
{
    for (std::string_view name : kUUNames)
        if (equalsNoCase(value, name)) return true;
    return false;
}

// The text of parameter name in a header value, as get_param gives it;
// false when there is none. All parameters are read only where RFC 2231
// ones may be.
bool parameterText(const std::string& value, const char* name, std::string& text)
{
    // Without a "*" there can be no RFC 2231 parameter, so the scan can stop at the first match.
    if (value.find('*') == std::string::npos) return QorMIMEParams::firstPlain(value, name, text);
    // A named object, because find is deleted on temporaries: its result points into params.
    const QorMIMEParams params(value, name);
    const QorMIMEParam* p = params.find(name);
    if (p) text = QorMIMEParams::text(*p);
    return p != nullptr;
}

// A count parameter (a fragment's number or total) that is 1.
bool isOne(const std::string& text)
{
    // Leading zeros are skipped: "001" leaves "1" and counts, while "10", "0" and an empty text do
    // not.
    const std::string_view n = pythonStripped(text);
    const size_t digits = n.find_first_not_of('0');
    return digits != std::string_view::npos && n.substr(digits) == "1";
}

}  // namespace

const QorHeaderName* headerNameOf(int id)
{
    if (id <= kHeaderNone || id > kLastHeaderId) return nullptr;
    return kNameById.v[id];
}

int headerIdOf(std::string_view name)
{
    // Keeps name[0] below from reading an empty view.
    if (name.empty()) return kHeaderNone;
    const unsigned char first = lowerAscii(static_cast<unsigned char>(name[0]));
    auto is = [&](const QorHeaderName& h) {
        // Length and first letter are compared first, so most rows are ruled out without a full
        // comparison.
        return h.name.size() == name.size() && lowerAscii(static_cast<unsigned char>(h.name[0])) == first &&
               equalsNoCase(name, h.name);
    };
    for (const auto& h : kOnceHeaders)
        if (is(h)) return h.id;
    for (const auto& h : kOtherHeaders)
        if (is(h)) return h.id;
    return kHeaderNone;
}

size_t headerLineNameLength(const std::string& line, bool colons)
{
    size_t n = line.find(':');
    if (n == std::string::npos) n = line.size();
    // Cuts blanks before the colon, so "Subject : x" gives 7.
    while (n > 0) {
        char c = line[n - 1];
        if (c != ' ' && c != '\t' && !(colons && c == ':')) break;
        --n;
    }
    return n;
}

std::string headerLineValue(const std::string& line)
{
    size_t colon = line.find(':');
    if (colon == std::string::npos) return std::string();
    // Skips spaces only, so a leading TAB remains; a value of nothing but spaces comes back empty.
    size_t start = line.find_first_not_of(' ', colon + 1);
    return start == std::string::npos ? std::string() : line.substr(start);
}

bool headerLineIs(const std::string& line, const QorHeaderName& header)
{
    // A line without a colon is compared as a whole, so a bare "Subject" matches too.
    size_t n = headerLineNameLength(line, false);
    return n > 0 && equalsNoCase(std::string_view(line.data(), n), header.name);
}

int headerLineIndex(const std::vector<std::string>& lines, int id, int start)
{
    const QorHeaderName* name = headerNameOf(id);
    // An id without a name or a negative start finds nothing; a start past the end skips the loop,
    // also giving -1.
    if (!name || start < 0) return -1;
    for (size_t i = static_cast<size_t>(start); i < lines.size(); ++i)
        if (headerLineIs(lines[i], *name)) return static_cast<int>(i);
    return -1;
}

// RFC 2045 5.2 makes an invalid media type text/plain, as for mail readers.
int mediaKind(std::string_view type)
{
    const size_t slash = type.find('/');
    // Without exactly one "/" the type is text: "multipart" alone and "text/a/b" both give
    // kNodeText.
    if (slash == std::string_view::npos || type.find('/', slash + 1) != std::string_view::npos) return kNodeText;
    const std::string_view main = type.substr(0, slash);
    // Compared whole and case-sensitively, so type must already be lower case; "multipartx/mixed"
    // falls through to the prefix table and gives 0.
    if (main == "multipart") return kNodeMultipart;
    if (main == "message") return kNodeMessage;
    return codeByPrefix(type, kLeafTypes);
}

int encodingCode(std::string_view value)
{
    // These names must match whole, unlike the table's prefixes: "uuencoded" gives 0.
    if (isUUName(value)) return kEncodingUUEncode;
    return codeByPrefix(value, kEncodings);
}

int decodedEncoding(std::string_view value)
{
    // Whole names only, so "base64 " with a trailing blank gives 0 here although encodingCode
    // accepts it; "7bit" gives 0 as well.
    if (equalsNoCase(value, "base64")) return kEncodingBase64;
    if (equalsNoCase(value, "quoted-printable")) return kEncodingQuotedPrintable;
    if (isUUName(value)) return kEncodingUUEncode;
    return 0;
}

QorTypeReading readContentType(const std::string& value)
{
    QorTypeReading r;
    const std::string type = QorMIMEParams::mediaType(value);
    r.kind = mediaKind(type);
    if (r.kind == kNodeMessage && type == "message/partial") {
        std::string text;
        // Partial unless total or number is 1: "number=2; total=3" sets it, "number=1; total=3"
        // does not, and with both absent it is set.
        r.partial = !(parameterText(value, "total", text) && isOne(text)) &&
                    !(parameterText(value, "number", text) && isOne(text));
    } else if (r.kind == kNodeMultipart) {
        r.digest = type == "multipart/digest";
        r.hasBoundary = parameterText(value, "boundary", r.boundary);
        // Only trailing blanks go; leading ones belong to the boundary. An empty boundary="" still
        // leaves hasBoundary true.
        if (r.hasBoundary) r.boundary = pythonRightStrip(r.boundary);
    }
    return r;
}

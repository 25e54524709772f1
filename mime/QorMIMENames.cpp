// File names as readers show them, through the one parameter reader
// (QorMIMEParams), the header grammar (QorMIMEGrammar) and the RFC 2047
// decoder (QorSubject): each pass is linear in the value's length.
#include "QorMIMENames.h"

#include "QorMIMEGrammar.h"
#include "QorMIMEParams.h"
#include "QorMIMEText.h"
#include "QorSubject.h"

namespace {

// A file name as readers show it: RFC 2047 words decoded, blanks around cut.
std::string shownName(const std::string& name)
{
    std::string decoded;
    if (decodeEncodedWords(name, decoded) > 0) return pythonStrip(decoded);
    return pythonStrip(name);
}

}  // namespace

QorGivenNames namesIn(const std::string& headerValue, const char* parameter)
{
    QorGivenNames names;
    // Most values name no file: no cutting for them.
    if (headerValue.size() < 5 || !containsNoCase(headerValue, "name")) return names;
    names.named = true;
    std::string value;
    if (headerValue.find('*') == std::string::npos) {
        if (QorMIMEParams::firstPlain(headerValue, parameter, value)) names.plain = shownName(value);
        return names;
    }
    QorMIMEParams params(headerValue, parameter);
    if (const QorMIMEParam* p = params.findPlain(parameter)) names.plain = shownName(QorMIMEParams::text(*p));
    if (const QorMIMEParam* p = params.findRFC2231(parameter)) names.extended = pythonStrip(QorMIMEParams::text(*p));
    return names;
}

// Parameter names come from the value as it stands.
std::optional<std::string> nameByGrammar(std::string_view value, int header, const char* parameter)
{
    while (!value.empty() && (value[0] == ' ' || value[0] == '\t')) value.remove_prefix(1);
    if (readsAsReceived(value, header)) return std::nullopt;
    return namesIn(grammarReading(value, header), parameter).chosen();
}

void sanitizeName(std::string& name)
{
    std::string safe;
    safe.reserve(name.size());
    appendControlsAs(safe, name, '_', false);
    name.swap(safe);
}

// File names as readers show them, through the one parameter reader
// (QorMIMEParams), the header grammar (QorMIMEGrammar) and the RFC 2047
// decoder (QorSubject): each pass is linear in the value's length.
#include "QorMIMENames.h"

#include "QorMIMEGrammar.h"
#include "QorMIMEParams.h"
#include "QorMIMEText.h"
#include "QorSubject.h"

namespace {

// A file name as readers show it: RFC 2047 words decoded, blanks around cut
// in place (a name may be as long as its header field).
std::string shownName(std::string name)
{
    std::string decoded;
    if (decodeEncodedWords(name, decoded) > 0) name.swap(decoded);
    const std::string_view kept = pythonStripped(name);
    const size_t from = static_cast<size_t>(kept.data() - name.data());
    name.resize(from + kept.size());
    name.erase(0, from);
    return name;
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
        if (QorMIMEParams::firstPlain(headerValue, parameter, value)) names.plain = shownName(std::move(value));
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

// Charset conversion for subject decoding and inline stamps. Converter names
// often come from mail headers, so they are checked before ICU sees them.
#include "QorICUWrapper.h"

#include <unicode/ucnv.h>
#include <unicode/utypes.h>

#include <memory>
#include <new>

#include "QorLog.h"

namespace {

constexpr const char* kSource = "../daemon/c_c++/src/QorICUWrapper";
// ICU's own limit on a converter name.
constexpr size_t kMaxCharsetName = 60;

// A converter name from mail must not look like a path nor carry controls.
bool fitName(const char* name)
{
    if (name == nullptr || *name == '\0') return false;
    size_t len = 0;
    for (const char* p = name; *p != '\0'; ++p, ++len) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (len >= kMaxCharsetName || c < 0x20 || c >= 0x7F || c == '/' || c == '\\') return false;
    }
    return true;
}

}  // namespace

int convertCharset(const char* to, const char* from, const std::string& in, std::string& out)
{
    out.clear();
    if (!fitName(to) || !fitName(from)) {
        if (QorLog::getLevel() > 2) {
            QorLog::getLog(kLogDebug) << QOR_SITE(kSource) << "Unfit charset name, no conversion."
                                      << std::endl;
        }
        return 0;
    }
    if (in.size() > kMaxConvertInput) return -1;
    size_t capacity = 4 * in.size() + 7;
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[capacity]);
    if (!buffer) return -1;

    UErrorCode err = U_ZERO_ERROR;
    int32_t n = ucnv_convert(to, from, buffer.get(), static_cast<int32_t>(capacity), in.data(),
                             static_cast<int32_t>(in.size()), &err);
    if (QorLog::getLevel() > 2) {
        QorLog::getLog(kLogDebug) << QOR_SITE(kSource) << "Ret from ucnv_convert=" << n
                                  << ", u_err=" << static_cast<int>(err) << std::endl;
    }
    // On overflow ICU reports the length it needed: never take a partial result.
    if (U_FAILURE(err) || n <= 0) return 0;
    out.assign(buffer.get(), static_cast<size_t>(n) < capacity ? static_cast<size_t>(n) : capacity);
    return static_cast<int>(out.size());
}

// Path helpers of the update tool; every size is checked before a byte is
// written, so a result either fits whole or is not written.
#include "PathUtil.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "CodePage.h"

namespace {

bool isSeparator(char c)
{
    return c == '/' || c == '\\';
}

}  // namespace

// Sizes the result first and writes afterwards. With "/opt" and "/a" the slash of the name is
// dropped, and 4 + 1, one separator and the terminator make 7, so an outSize below 7 returns 7.
// name must not lie inside out, which receives dir before name is copied.
int PathUtil::join(char* out, size_t outSize, const char* dir, const char* name)
{
    if (!out || !dir || !name || !*dir) return -1;
    if (isSeparator(*name)) ++name;
    const bool backslash = dir[0] == '\\' && dir[1] == '\\';
    const char sep = backslash ? '\\' : '/';
    const char other = backslash ? '/' : '\\';
    const size_t dirLen = std::strlen(dir);
    const size_t nameLen = std::strlen(name);
    const char* last = dir + dirLen - 1;
    // A double-byte character can end in a byte equal to a separator; such a directory still needs
    // a real one.
    const bool addSep = !(isSeparator(*last) && !CodePage::isTrailByte(dir, last));
    const size_t needed = dirLen + nameLen + 1 + (addSep ? 1 : 0);
    // The size is returned as an int, so a larger one could not be reported.
    if (needed > static_cast<size_t>(INT32_MAX)) return -1;
    if (outSize < needed) return static_cast<int>(needed);
    std::memmove(out, dir, dirLen);  // memmove: out may be dir itself
    size_t at = dirLen;
    if (addSep) out[at++] = sep;
    std::memcpy(out + at, name, nameLen + 1);
    (void)unifySeparators(out, other, sep);  // the count is not needed
    return 0;
}

int PathUtil::unifySeparators(char* text, char from, char to)
{
    if (!text) return 0;
    int changed = 0;
    for (char* p = text; *p; ++p) {
        if (*p == from && !CodePage::isTrailByte(text, p)) {
            *p = to;
            ++changed;
        }
    }
    return changed;
}

bool PathUtil::realPath(const char* path, FeedString& out)
{
    if (!path || !*path) return false;
    // Given a null buffer, realpath allocates the result with malloc, so it has to go back through
    // free.
    std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path, nullptr), &std::free);
    if (!resolved) return false;
    return out.assign(resolved.get()) == 0;
}

// Only a slash splits, even in a path of backslashes. "/a/b.c" gives "b.c"; for "/a/" start ends
// on the terminator.
FeedString PathUtil::fileName(const char* path)
{
    if (!path || !*path) return FeedString();
    const char* start = path;
    for (const char* p = path; *p; ++p) {
        if (*p == '/' && !CodePage::isTrailByte(path, p)) start = p + 1;
    }
    return FeedString(start);
}

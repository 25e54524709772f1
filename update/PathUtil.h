// Path helpers of the update tool: joining a directory and a name (never a
// cut path), separator unification, realpath without a fixed buffer, and the
// file-name part. A path that starts with two backslashes uses the backslash
// as its separator; every other path uses the slash.
#pragma once

#include <cstddef>

#include "FeedString.h"

class PathUtil {
public:
    // Writes directory, a separator when the directory lacks one, and name
    // (one leading separator dropped) into out. 0; the size needed, with the
    // terminator, when out is smaller (nothing written); -1 for a null
    // argument or an empty directory.
    [[nodiscard]] static int join(char* out, size_t outSize, const char* dir, const char* name);
    // Every from byte that is not a trail byte becomes to; the count changed.
    static int unifySeparators(char* text, char from, char to);
    // The resolved absolute path; false (out unchanged) when it cannot be
    // resolved.
    [[nodiscard]] static bool realPath(const char* path, FeedString& out);
    // The part after the last slash that is not a trail byte; the whole path
    // when there is none; "" for a null or empty path or one ending in "/".
    static FeedString fileName(const char* path);
};

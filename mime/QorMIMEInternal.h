// What the files of the message tree (parse, reading, tree edits, writer,
// stamps) share and no caller needs: the source tag of their debug lines,
// the level test, and the buffer size of the working files they make.
#pragma once

#include "QorLog.h"

constexpr const char* kMIMESource = "../daemon/c_c++/src/QorMIMEParser";
constexpr int kWorkFileBuffer = 4096;

inline bool debugAbove(int level)
{
    return QorLog::getLevel() > level;
}

// Double-byte character tests for the process-wide code page. Only 932,
// 936, 949 and 950 are double-byte; 0 (the start value, never changed by the
// programs) and every other value mean one byte per character.
#pragma once

class CodePage {
public:
    static int get();
    static void set(int codePage);
    static bool isLeadByte(unsigned char byte);
    // Whether position (inside the NUL-terminated text) holds the second
    // byte of a double-byte character.
    static bool isTrailByte(const char* text, const char* position);
};

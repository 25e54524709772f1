// TNEF (winmail.dat) decoder: walks the attribute stream of an
// application/ms-tnef part and copies each packed attachment into a
// "ZEPA-TNEF-" file of its own in [admin] tmp_path, handing it to a callback.
// Lengths are believed only within the bytes that remain; nesting, the number
// of files and the bytes extracted are capped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

constexpr uint32_t kTnefSignature = 0x223E9F78;
// The file's own stream is level 1; deeper embedded messages are not walked.
constexpr int kTnefMaxDepth = 20;
// Per decoded file; past either cap the decoding fails.
constexpr unsigned kTnefMaxFiles = 1000;
constexpr uint64_t kTnefMaxBytes = 1ULL << 30;
constexpr size_t kTnefNameSize = 258;
constexpr size_t kTnefPathSize = 1024;
// Longest string taken from the stream (a title or a name property).
constexpr size_t kTnefMaxString = 255;

// Results of the decoder's steps; only kTnefOk and kTnefFailed leave
// tnefDecodeFile.
enum TnefResult : int {
    kTnefOk = 0,
    kTnefFailed = -1,
    kTnefBadSignature = -10,
    kTnefShortSignature = -14,
    kTnefSaved = -16,
    kTnefNotSaved = -17,
};

// The callback's answer that ends the decoding; any other value goes on.
constexpr int kTnefStop = 1;

// Attribute ids the decoder acts on; all others are stepped over.
enum TnefAttributeId : uint32_t {
    attAttachTitle = 0x00018010,
    attAttachData = 0x0006800F,
    attMAPIProps = 0x00069003,
    attAttachment = 0x00069005,
};

// Why tnefDecodeFile failed, in TnefExtractContext::failure. A permanent
// cause lies in the stream itself and fails the same way on every try; a
// temporary one lies in the working files and may pass later.
enum TnefFailure : int {
    kTnefNoFailure = 0,
    kTnefDamaged = 1,     // permanent: no TNEF stream, or one cut short or damaged
    kTnefOverCap = 2,     // permanent: more files or bytes than the caps allow
    kTnefWorkFailed = 3,  // temporary: a working file cannot be read, made or written
};

// True for the causes that lie in the stream itself.
bool tnefPermanentFailure(int failure);
// "damaged stream", "too many files or bytes", "working file failed".
const char* tnefFailureText(int failure);

struct TnefExtractContext;

// Called once per extracted file with the attachment's name (possibly empty);
// context->path then holds the file's path. The file is the caller's to remove.
using TnefFileCallback = int (*)(const char* name, TnefExtractContext* context, void* userData);

struct TnefExtractContext {
    char path[kTnefPathSize] = {};
    TnefFileCallback onFile = nullptr;
    void* userData = nullptr;
    // Caps of one tnefDecodeFile call; callers keep the defaults.
    unsigned maxFiles = kTnefMaxFiles;
    uint64_t maxBytes = kTnefMaxBytes;
    // Set by tnefDecodeFile: a TnefFailure, kTnefNoFailure after success.
    int failure = kTnefNoFailure;
};

// An attachment held as an embedded object other than a message: its bytes
// after the interface id.
struct TnefObjectData {
    uint64_t offset = 0;  // absolute position in the file
    uint32_t length = 0;
};

// One attribute as read.
struct TnefAttribute {
    uint32_t id = 0;
    uint8_t level = 0;
    uint32_t length = 0;
    uint64_t dataOffset = 0;  // absolute position of the data in the file
    char name[kTnefNameSize] = {};
    // Objects of its property list, handed over like attached files.
    std::vector<TnefObjectData> objects;
};

// State shared by the nested streams of one tnefDecodeFile call.
struct TnefWalk {
    std::string source;  // the decoded file, for log lines
    int depth = 0;       // streams currently open
    unsigned files = 0;
    uint64_t bytes = 0;
    unsigned damageLines = 0;  // damage logged so far
    std::vector<std::string> written;  // removed again when the decoding fails
    bool stopped = false;              // the callback asked to stop
    bool fatal = false;                // a cap was passed or a file could not be written
    int cause = kTnefNoFailure;        // a TnefFailure: why fatal, or a read that failed
    // Where the last stream that failed stopped: what lies from there to its
    // end was neither walked nor handed over.
    uint64_t failedAt = 0;
};

// Decodes the TNEF file at path. 0 on success (also when the callback stopped
// the walk); -1 on failure, and then every file this call wrote is removed
// again, including those already handed to the callback, and
// context->failure tells the cause.
[[nodiscard]] int tnefDecodeFile(const char* path, TnefExtractContext* context);

// Steps of the walk, on an open stream.
// Walks size bytes from the stream's current position; 0 or -1.
[[nodiscard]] int tnefDecodeStream(FILE* stream, uint64_t size, TnefWalk& walk,
                                   TnefExtractContext* context);
// 0, kTnefBadSignature, or kTnefShortSignature when size or the stream ends
// inside the signature or the attach key.
[[nodiscard]] int tnefCheckSignature(FILE* stream, uint64_t size);
// Reads the attribute at pos, which must end before end; next is the position
// after it. Its title or property list gives its name. 0 or -1.
[[nodiscard]] int tnefReadAttribute(FILE* stream, uint64_t pos, uint64_t end,
                                    TnefAttribute& attribute, uint64_t& next, TnefWalk& walk,
                                    TnefExtractContext* context);
// Walks the MAPI property list in [start, end) for the attachment's name
// (its long file name, 8-bit or Unicode), embedded messages (walked at once)
// and other embedded objects and the attachment's data property (noted in
// attribute.objects); -1 when the list runs past its end (what was found so
// far stays).
int tnefReadMapiProps(FILE* stream, uint64_t start, uint64_t end, TnefAttribute& attribute,
                      TnefWalk& walk, TnefExtractContext* context);
// Copies the record's data into a new file; kTnefSaved with its path, or
// kTnefNotSaved (nothing left behind).
[[nodiscard]] int tnefSaveAttachment(const TnefAttribute& record, FILE* stream, std::string& path);
// Reads min(length, kTnefMaxString, bufferSize - 1) bytes as a NUL-terminated
// string; the count, or -1 when the stream ends first.
[[nodiscard]] int tnefReadString(FILE* stream, uint64_t length, char* buffer, size_t bufferSize);

uint32_t tnefGetLong(const unsigned char* p);
uint16_t tnefGetShort(const unsigned char* p);

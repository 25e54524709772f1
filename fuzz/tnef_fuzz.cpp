// libFuzzer target over tnefDecodeFile: every input must end with 0 or -1,
// write no more bytes than it holds, leave no file behind on failure, and
// fail only for a cause in the stream. Two knob bytes lead the stream: byte
// 0 the file cap (low nibble, 0 the default) and the callback call that asks
// to stop (high nibble, 0 never); byte 1 the byte cap in units of 8 (low six
// bits, 0 the default) and a [admin] tmp_path one byte under, at or over the
// longest the decoder takes (high two bits).
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "FuzzEnv.h"
#include "tnef.h"

namespace {

constexpr size_t kKnobs = 2;
// Longest tmp_path: its attachment files' paths just fill the context's path.
constexpr size_t kLongestDir = kTnefPathSize - sizeof("/ZEPA-TNEF-XXXXXX");

struct Calls {
    unsigned count = 0;
    unsigned stopAt = 0;
};

int countFile(const char*, TnefExtractContext* context, void* userData)
{
    Calls& calls = *static_cast<Calls*>(userData);
    struct stat st;
    if (stat(context->path, &st) != 0) abort();  // handed over before it exists
    return ++calls.count == calls.stopAt ? kTnefStop : 0;
}

// A directory whose path is length bytes long, made under the base directory.
std::string dirOfLength(size_t length)
{
    std::string dir = fuzzenv::tmpDir();
    while (dir.size() < length) {
        const size_t room = length - dir.size() - 1;
        // Never leave a last part too short to be a name.
        dir += "/" + std::string(room > 200 ? (room - 200 < 2 ? 150 : 200) : room, 'd');
        if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) abort();
    }
    return dir;
}

// Working directory of choice 0 (the usual one) to 3 (one byte too long).
const std::string& workDir(int choice)
{
    static const std::string dirs[] = {fuzzenv::tmpDir(), dirOfLength(kLongestDir - 1), dirOfLength(kLongestDir),
                                       fuzzenv::tmpDir() + std::string(kLongestDir + 1 - fuzzenv::tmpDir().size(), 'x')};
    return dirs[choice];
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzenv::setUp("tnef", "");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < kKnobs) return 0;
    static int configured = 0;
    const int dirChoice = data[1] >> 6;
    const std::string& dir = workDir(dirChoice);
    if (dirChoice != configured) {
        fuzzenv::configure("[admin]\ntmp_path=" + dir + "\n");
        configured = dirChoice;
    }
    const std::string input = fuzzenv::baseDir() + "/in.tnef";
    fuzzenv::writeText(input, std::string(reinterpret_cast<const char*>(data) + kKnobs, size - kKnobs));

    Calls calls;
    calls.stopAt = data[0] >> 4;
    TnefExtractContext context;
    context.onFile = countFile;
    context.userData = &calls;
    if (data[0] & 15) context.maxFiles = data[0] & 15;
    if (data[1] & 63) context.maxBytes = (data[1] & 63) * 8u;
    const int rc = tnefDecodeFile(input.c_str(), &context);
    if (rc != 0 && rc != -1) abort();
    if ((rc == 0) != (context.failure == kTnefNoFailure)) abort();
    // Only a directory too long to take a name fails the working files.
    if (rc == -1 && context.failure == kTnefWorkFailed && dirChoice != 3) abort();

    std::vector<std::string> files = fuzzenv::filesIn(dir);
    if (dirChoice == 1 || dirChoice == 2) {
        // Only files: the directories of the longer paths are not in it.
        std::vector<std::string> only;
        for (const std::string& f : files) {
            struct stat st;
            if (stat(f.c_str(), &st) == 0 && S_ISREG(st.st_mode)) only.push_back(f);
        }
        files.swap(only);
    } else if (dirChoice == 0) {
        std::vector<std::string> only;
        for (const std::string& f : files)
            if (f.compare(dir.size() + 1, 9, "ZEPA-TNEF") == 0) only.push_back(f);
        files.swap(only);
    }
    if (rc == -1 && !files.empty()) abort();
    if (rc == 0 && files.size() != calls.count) abort();
    if (files.size() > context.maxFiles) abort();
    uint64_t total = 0;
    for (const auto& path : files) {
        struct stat st;
        if (stat(path.c_str(), &st) != 0) abort();
        total += static_cast<uint64_t>(st.st_size);
        (void)unlink(path.c_str());
    }
    if (total > size - kKnobs || total > context.maxBytes) abort();
    return 0;
}

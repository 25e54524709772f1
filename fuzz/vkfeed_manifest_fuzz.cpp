// Feed manifests as a server might send them: whatever the reader accepts
// names only plain files within the size limit, and a download of an
// accepted entry never holds more than the size the manifest gives nor
// publishes anything outside the download directory. Each accepted entry is
// downloaded four ways: too long, exact with a wrong digest, one byte short
// and right; only the last is published.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "FuzzEnv.h"
#include "VkfDownload.h"
#include "VkfManifest.h"
#include "vkfeed.h"

namespace {

constexpr uint64_t kMaxDriven = 64 * 1024;  // larger entries are only parsed

bool plain(const std::string& name)
{
    return !name.empty() && name[0] != '.' && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos && name.size() <= vkfeed::kMaxNameLength;
}

// How a download is fed: past the size the manifest gives, exactly that
// size with a wrong digest, one byte short, or exactly right.
enum class Feed { kOver, kWrongDigest, kShort, kRight };

// Feeds the body cut from the input, in chunks the input chooses.
void drive(const vkfeed::ManifestEntry& offered, const std::string& input, Feed feed)
{
    if (feed == Feed::kShort && offered.size == 0) return;
    vkfeed::ManifestEntry entry = offered;
    std::string body;
    while (body.size() < entry.size + 17) body += input.empty() ? std::string(1, 'x') : input;
    body.resize(entry.size + 17);
    vkfeed::Sha256 h;
    h.update(body.data(), entry.size);
    const vkfeed::Digest digest = h.finish();
    if (feed == Feed::kRight) entry.sha256 = digest;
    if (feed == Feed::kWrongDigest && entry.sha256 == digest) entry.sha256[0] ^= 1;
    const size_t end = feed == Feed::kOver ? body.size() : feed == Feed::kShort ? entry.size - 1 : entry.size;
    const std::string& dir = fuzzenv::baseDir();
    uint64_t accepted = 0;
    int rc;
    {
        vkfeed::Download d(dir, entry);
        if (d.open() != kVkuOk) abort();  // the reader passed the name
        size_t at = 0, i = 0;
        bool going = true;
        while (going && at < end) {
            size_t chunk = 1 + (input.empty() ? 0 : static_cast<unsigned char>(input[i++ % input.size()]));
            if (chunk > end - at) chunk = end - at;
            going = d.write(body.data() + at, chunk);
            if (going) accepted += chunk;
            at += chunk;
        }
        rc = going ? d.finish() : d.status();
    }
    if (accepted > entry.size) abort();
    std::vector<std::string> left = fuzzenv::filesIn(dir);
    if (rc == kVkuOk) {
        if (left.size() != 1 || left[0] != dir + "/" + entry.name) abort();
        FILE* f = fopen(left[0].c_str(), "rb");
        if (!f || fseek(f, 0, SEEK_END) != 0 || static_cast<uint64_t>(ftell(f)) != entry.size) abort();
        fclose(f);
        if (unlink(left[0].c_str()) != 0) abort();
    } else if (!left.empty()) {
        abort();
    }
    if ((feed == Feed::kRight) != (rc == kVkuOk)) abort();
    if (feed != Feed::kRight && rc != kVkuErrVerify) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzenv::makeBaseDir("vkfeed-manifest");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::vector<vkfeed::ManifestEntry> entries;
    int rc = vkfeed::parseManifest(input, entries);
    if (rc != kVkuOk) {
        if (rc != kVkuErrManifest || !entries.empty()) abort();
        return 0;
    }
    if (entries.size() > 3) abort();
    for (const vkfeed::ManifestEntry& e : entries) {
        if (!plain(e.name) || e.size > vkfeed::kMaxComponentBytes) abort();
        if (e.size <= kMaxDriven) {
            for (Feed feed : {Feed::kOver, Feed::kWrongDigest, Feed::kShort, Feed::kRight}) drive(e, input, feed);
        }
    }
    // What the reader accepts, the writer writes back the same.
    std::vector<vkfeed::ManifestEntry> again;
    if (vkfeed::parseManifest(vkfeed::formatManifest(entries), again) != kVkuOk || again.size() != entries.size()) {
        abort();
    }
    return 0;
}

// Download sink: mkstemp in the target directory, bounded writes, verify,
// rename. The temporary name starts with "." so it is never a pattern name.
#include "VkfDownload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "vkfeed.h"

namespace vkfeed {

// Turns one manifest entry into a file that appears under its own name only once complete. Calls
// go open(), write() for each chunk, then finish(); status_ keeps the first failure, after which
// write() refuses data and finish() returns that status. The entry is held by reference, so it
// must outlive the object.
Download::Download(const std::string& dir, const ManifestEntry& entry) : dir_(dir), entry_(entry) {}

Download::~Download()
{
    discard();
}

void Download::discard()
{
    if (fd_ >= 0) (void)close(fd_);
    fd_ = -1;
    if (!temp_.empty()) (void)unlink(temp_.c_str());  // best effort: nothing else to do
    temp_.clear();
}

int Download::open()
{
    if (!isPlainName(entry_.name)) return status_ = kVkuErrParam;
    if (dir_.empty()) return status_ = kVkuErrWrite;
    std::string templ = dir_ + "/.vkfeed-XXXXXX";
    fd_ = mkostemp(&templ[0], O_CLOEXEC);
    if (fd_ < 0) return status_ = kVkuErrWrite;
    // Set only after mkostemp succeeded, so discard() unlinks just the file created here.
    temp_ = templ;
    target_ = dir_ + "/" + entry_.name;
    return status_ = kVkuOk;
}

bool Download::write(const void* data, size_t size)
{
    if (status_ != kVkuOk || fd_ < 0) return false;
    // written_ never passes entry_.size, so the subtraction cannot wrap: with size 100 and 90
    // written, a chunk of 11 is refused whole.
    if (size > entry_.size - written_) {
        status_ = kVkuErrVerify;  // more than the manifest gives: stop here
        discard();
        return false;
    }
    sha_.update(data, size);
    const char* p = static_cast<const char*>(data);
    for (size_t left = size; left > 0;) {
        ssize_t n = ::write(fd_, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            status_ = kVkuErrWrite;
            discard();
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    written_ += size;
    return true;
}

int Download::finish()
{
    if (status_ != kVkuOk || fd_ < 0) return status_ != kVkuOk ? status_ : kVkuErrWrite;
    if (written_ != entry_.size || sha_.finish() != entry_.sha256) {
        discard();
        return status_ = kVkuErrVerify;
    }
    // Closed before the rename because close can report a delayed write error; fd_ is reset so
    // discard() cannot close it twice.
    int rc = close(fd_);
    fd_ = -1;
    if (rc != 0 || rename(temp_.c_str(), target_.c_str()) != 0) {
        discard();
        return status_ = kVkuErrWrite;
    }
    // With temp_ empty, the destructor leaves the published file alone.
    temp_.clear();
    return kVkuOk;
}

}  // namespace vkfeed

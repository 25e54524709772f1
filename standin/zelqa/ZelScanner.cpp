// Scan of one resource. Every file and archive member gets one phase-1 call
// (status 0 or a virus; a virus also gets phase 2 after the action), every
// member skipped for a limit, encryption or damage gets one call with its
// negative condition. Nested archives are unpacked into an unlinked
// temporary file. Only a writable disk resource is ever changed: clean
// overwrites the signature in the scanned file itself or in a first-layer
// member, delete removes a first-layer member; anything else asked for is
// reported as not done. A heuristic detection comes without virus
// information.
#include "ZelScanner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "ZelDataType.h"

namespace zelqa {

namespace {

constexpr size_t kChunkBytes = 256 * 1024;
constexpr size_t kHeadBytes = 4;
// Largest archive member cleaned: it is rewritten from memory.
constexpr uint64_t kMaxCleanMemberBytes = uint64_t(64) << 20;
const char kDefaultTempPath[] = "/tmp";
const char kTempName[] = "/zelqa-XXXXXX";

class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Bytes read, 0 at the end, -1 on a read failure.
    virtual ssize_t read(unsigned char* buf, size_t len) = 0;
};

class FdSource : public ByteSource {
public:
    explicit FdSource(int fd) : fd_(fd) {}
    ssize_t read(unsigned char* buf, size_t len) override
    {
        for (;;) {
            ssize_t n = pread(fd_, buf, len, offset_);
            if (n < 0 && errno == EINTR) continue;
            if (n > 0) offset_ += n;
            return n;
        }
    }

private:
    int fd_;
    off_t offset_ = 0;
};

class MemSource : public ByteSource {
public:
    MemSource(const unsigned char* block, size_t size) : block_(block), size_(size) {}
    ssize_t read(unsigned char* buf, size_t len) override
    {
        size_t n = std::min(len, size_ - pos_);
        if (n > 0) std::memcpy(buf, block_ + pos_, n);
        pos_ += n;
        return static_cast<ssize_t>(n);
    }

private:
    const unsigned char* block_;
    size_t size_;
    size_t pos_ = 0;
};

bool exceedsRatio(uint64_t size, uint64_t compressed, int ratio)
{
    return static_cast<unsigned __int128>(compressed) * static_cast<unsigned>(ratio) < size;
}

// An archive member; reading stops at the size and ratio limits, whatever
// the member's header claims, at damaged data, and when the whole scan has
// unpacked kMaxUnpackedBytes.
class MemberSource : public ByteSource {
public:
    MemberSource(zip_file_t* zf, uint64_t compressed, const ScanSettings& s, uint64_t& unpacked)
        : zf_(zf), compressed_(compressed), sizeLimit_(s.sizeLimit), ratioLimit_(s.ratioLimit), unpacked_(unpacked)
    {
    }
    ~MemberSource() override { zip_fclose(zf_); }
    MemberSource(const MemberSource&) = delete;
    MemberSource& operator=(const MemberSource&) = delete;

    ssize_t read(unsigned char* buf, size_t len) override
    {
        if (condition_ != 0) return 0;
        zip_int64_t n = zip_fread(zf_, buf, len);
        if (n < 0) {
            condition_ = kZelStatusNoSupport;
            return 0;
        }
        total_ += static_cast<uint64_t>(n);
        unpacked_ += static_cast<uint64_t>(n);
        if (unpacked_ > kMaxUnpackedBytes) {
            condition_ = kZelStatusExtractTooBig;
            overCeiling_ = true;
        } else if (sizeLimit_ > 0 && total_ > static_cast<uint64_t>(sizeLimit_)) {
            condition_ = kZelStatusExtractTooBig;
        } else if (ratioLimit_ > 0 && exceedsRatio(total_, compressed_, ratioLimit_)) {
            condition_ = kZelStatusZipRatio;
        }
        return static_cast<ssize_t>(n);
    }
    int condition() const { return condition_; }
    bool overCeiling() const { return overCeiling_; }

private:
    zip_file_t* zf_;
    uint64_t compressed_;
    int sizeLimit_;
    int ratioLimit_;
    uint64_t& unpacked_;
    uint64_t total_ = 0;
    int condition_ = 0;
    bool overCeiling_ = false;
};

class FdGuard {
public:
    explicit FdGuard(int fd) : fd_(fd) {}
    ~FdGuard()
    {
        if (fd_ >= 0) close(fd_);
    }
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

class ZipGuard {
public:
    explicit ZipGuard(zip_t* za) : za_(za) {}
    ~ZipGuard()
    {
        if (za_) zip_discard(za_);
    }
    ZipGuard(const ZipGuard&) = delete;
    ZipGuard& operator=(const ZipGuard&) = delete;
    zip_t* get() const { return za_; }
    void release() { za_ = nullptr; }

private:
    zip_t* za_;
};

bool writeAll(int fd, const unsigned char* p, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool pwriteAll(int fd, const char* p, size_t len, off_t offset)
{
    while (len > 0) {
        ssize_t n = pwrite(fd, p, len, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

// Up to want bytes (fewer only at the end); -1 on a read failure.
ssize_t readHead(ByteSource& src, unsigned char* head, size_t want)
{
    size_t got = 0;
    while (got < want) {
        ssize_t n = src.read(head + got, want - got);
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

bool isPasswordError(int code)
{
    return code == ZIP_ER_NOPASSWD || code == ZIP_ER_WRONGPASSWD || code == ZIP_ER_ENCRNOTSUPP;
}

// An index of the one signature whose every occurrence a clean overwrites.
std::unique_ptr<SignatureIndex> soleIndex(const Signature& sig)
{
    auto one = std::make_shared<Pattern>();
    one->signatures.push_back(sig);
    return std::make_unique<SignatureIndex>(std::vector<std::shared_ptr<const Pattern>>{one});
}

enum class ZipOpen { Opened, NotZip, Failed };

// Opens the archive that src (null when making it failed) reads; src goes
// with the archive, or is freed here. Finishes err.
ZipOpen openZipSource(zip_source_t* src, zip_error_t& err, zip_t*& za)
{
    za = src ? zip_open_from_source(src, ZIP_RDONLY, &err) : nullptr;
    zip_error_fini(&err);
    if (!src) return ZipOpen::Failed;
    if (za) return ZipOpen::Opened;
    zip_source_free(src);
    return ZipOpen::NotZip;
}

// Opens the archive behind a descriptor read-only; the descriptor stays ours.
ZipOpen openZipFd(int fd, zip_t*& za)
{
    za = nullptr;
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return ZipOpen::Failed;
    FILE* fp = fdopen(copy, "rb");
    if (!fp) {
        close(copy);
        return ZipOpen::Failed;
    }
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_filep_create(fp, 0, -1, &err);
    if (!src) fclose(fp);
    return openZipSource(src, err, za);
}

ZipOpen openZipMemory(const unsigned char* block, size_t size, zip_t*& za)
{
    zip_error_t err;
    zip_error_init(&err);
    return openZipSource(zip_source_buffer_create(block, size, 0, &err), err, za);
}

class Scanner {
public:
    Scanner(int handle, const ScanSettings& s, const ResourceData& r, const char* name, void* user)
        : handle_(handle), s_(s), r_(r), user_(user), names_(kZelMaxLayers), chunk_(new unsigned char[kChunkBytes])
    {
        names_[0] = name ? name : "";
    }

    int run();

private:
    // Where a file sits and what an action on it may change.
    enum class Target { None, TopFile, TopMember };
    struct Place {
        int layer;
        Target target;
        zip_uint64_t index;  // member index in the top archive as first opened
    };

    int runOn(ByteSource& src, int fd);
    void scanArchive(zip_t* za, int layer, bool top);
    void scanMember(zip_t* za, zip_uint64_t index, int layer, bool top);
    void enterNested(MemberSource& src, const unsigned char* head, size_t headLen, const Place& place);
    bool stream(ByteSource& src, const unsigned char* head, size_t headLen, Matcher& m, int copyFd = -1);

    void setBlock(int status, int layer, const Signature* match);
    bool call(int phase, int* action);
    void report(int status, int layer);
    void verdict(const Place& place, const Signature* match);
    void postExtract(int layer);
    void fail(int result);
    bool carryOut(int action, const Place& place, const Signature& sig);
    bool cleanTopFile(const Signature& sig);
    bool cleanTopMember(zip_uint64_t index, const Signature& sig);
    bool deleteTopMember(zip_uint64_t index);
    zip_t* openTopForChange(zip_uint64_t index, zip_uint64_t& now) const;

    int handle_;
    const ScanSettings& s_;
    const ResourceData& r_;
    void* user_;
    std::vector<std::string> names_;
    // Not zeroed: a scan of a few bytes must not pay for clearing the whole block.
    std::unique_ptr<unsigned char[]> chunk_;
    PFCB block_{};
    ZelVirusInfo info_{};
    bool stop_ = false;
    int result_ = kZelOk;
    uint64_t members_ = 0;
    uint64_t unpacked_ = 0;
    zip_uint64_t deleted_ = 0;
};

int Scanner::run()
{
    if (r_.type == kZelResourceMemory) {
        MemSource src(r_.block, r_.size);
        return runOn(src, -1);
    }
    FdGuard fd(openRegularFile(r_.path));
    if (fd.get() < 0) return kZelErrPath;
    FdSource src(fd.get());
    return runOn(src, fd.get());
}

int Scanner::runOn(ByteSource& src, int fd)
{
    unsigned char head[kHeadBytes];
    ssize_t headLen = readHead(src, head, sizeof head);
    if (headLen < 0) return kZelErrFail;
    const Place top{0, Target::TopFile, 0};
    if (looksLikeZip(head, static_cast<size_t>(headLen))) {
        if (s_.layerLimit == 0) {
            report(kZelStatusMaxDecompress, 0);
        } else {
            zip_t* opened = nullptr;
            ZipOpen how = fd >= 0 ? openZipFd(fd, opened) : openZipMemory(r_.block, r_.size, opened);
            if (how == ZipOpen::Failed) return kZelErrFail;
            if (how == ZipOpen::Opened) {
                ZipGuard za(opened);
                verdict(top, nullptr);
                if (!stop_) scanArchive(za.get(), 1, true);
                if (!stop_) postExtract(0);
                return result_;
            }
            report(kZelStatusNoSupport, 0);
        }
        if (stop_) return result_;
    }
    Matcher m(*s_.index);
    if (!stream(src, head, static_cast<size_t>(headLen), m)) return kZelErrFail;
    verdict(top, m.first());
    return result_;
}

void Scanner::scanArchive(zip_t* za, int layer, bool top)
{
    zip_int64_t n = zip_get_num_entries(za, 0);
    for (zip_int64_t i = 0; i < n && !stop_; ++i) {
        scanMember(za, static_cast<zip_uint64_t>(i), layer, top);
    }
}

void Scanner::scanMember(zip_t* za, zip_uint64_t index, int layer, bool top)
{
    zip_stat_t st;
    zip_stat_init(&st);
    int statResult = zip_stat_index(za, index, 0, &st);
    names_[layer] = statResult == 0 && (st.valid & ZIP_STAT_NAME) && st.name ? st.name : "";
    const std::string& name = names_[layer];
    if (statResult != 0) {
        report(kZelStatusNoSupport, layer);
        return;
    }
    if (!name.empty() && name.back() == '/') return;  // a directory entry holds nothing
    if (s_.countLimit > 0 && ++members_ > static_cast<uint64_t>(s_.countLimit)) {
        report(kZelStatusZipFileCount, layer);
        stop_ = true;  // nothing after the limit is looked at
        return;
    }
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) {
        report(kZelStatusPasswordProtected, layer);
        return;
    }
    uint64_t size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    uint64_t compressed = (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : 0;
    if (s_.sizeLimit > 0 && size > static_cast<uint64_t>(s_.sizeLimit)) {
        report(kZelStatusExtractTooBig, layer);
        return;
    }
    if (s_.ratioLimit > 0 && exceedsRatio(size, compressed, s_.ratioLimit)) {
        report(kZelStatusZipRatio, layer);
        return;
    }
    zip_file_t* zf = zip_fopen_index(za, index, 0);
    if (!zf) {
        int code = zip_error_code_zip(zip_get_error(za));
        zip_error_clear(za);
        report(isPasswordError(code) ? kZelStatusPasswordProtected : kZelStatusNoSupport, layer);
        return;
    }
    MemberSource src(zf, compressed, s_, unpacked_);
    unsigned char head[kHeadBytes];
    size_t headLen = static_cast<size_t>(readHead(src, head, sizeof head));
    const Place place{layer, top ? Target::TopMember : Target::None, index};
    if (src.condition() == 0 && looksLikeZip(head, headLen)) {
        if (layer < s_.layerLimit) {
            enterNested(src, head, headLen, place);
            return;
        }
        report(kZelStatusMaxDecompress, layer);
        if (stop_) return;
    }
    Matcher m(*s_.index);
    (void)stream(src, head, headLen, m);  // a member's failures show as its condition
    if (src.condition() != 0) report(src.condition(), layer);
    if (!stop_ && (m.first() || src.condition() == 0)) verdict(place, m.first());
    if (src.overCeiling()) stop_ = true;
}

// Unpacks a nested archive member, searching its bytes on the way, and
// enters it; a member cut short or not opening as an archive is judged by
// the bytes read.
void Scanner::enterNested(MemberSource& src, const unsigned char* head, size_t headLen, const Place& place)
{
    const int layer = place.layer;
    std::string dir = s_.tempPath.empty() ? kDefaultTempPath : s_.tempPath;
    std::string tmpl = dir + kTempName;
    FdGuard tmp(mkostemp(&tmpl[0], O_CLOEXEC));
    if (tmp.get() < 0) return fail(kZelErrTemp);
    (void)unlink(tmpl.c_str());  // the descriptor keeps it; nothing is left behind
    Matcher m(*s_.index);
    if (!stream(src, head, headLen, m, tmp.get())) return fail(kZelErrTemp);
    if (src.condition() != 0) {
        report(src.condition(), layer);
        if (!stop_ && m.first()) verdict(place, m.first());
        if (src.overCeiling()) stop_ = true;
        return;
    }
    zip_t* opened = nullptr;
    ZipOpen how = openZipFd(tmp.get(), opened);
    if (how == ZipOpen::Failed) return fail(kZelErrTemp);
    if (how == ZipOpen::NotZip) {
        report(kZelStatusNoSupport, layer);
        if (!stop_) verdict(place, m.first());
        return;
    }
    ZipGuard nested(opened);
    verdict(place, nullptr);
    if (!stop_) scanArchive(nested.get(), layer + 1, false);
    if (!stop_) postExtract(layer);
}

// Feeds head and the rest of src to the matcher (and to copyFd when given);
// false on a read or copy failure. Without a copy it stops at the first hit.
bool Scanner::stream(ByteSource& src, const unsigned char* head, size_t headLen, Matcher& m, int copyFd)
{
    m.feed(head, headLen);
    if (copyFd >= 0 && !writeAll(copyFd, head, headLen)) return false;
    while (copyFd >= 0 || !m.done()) {
        ssize_t n = src.read(chunk_.get(), kChunkBytes);
        if (n < 0) return false;
        if (n == 0) break;
        m.feed(chunk_.get(), static_cast<size_t>(n));
        if (copyFd >= 0 && !writeAll(copyFd, chunk_.get(), static_cast<size_t>(n))) return false;
    }
    m.finish();
    return true;
}

void Scanner::setBlock(int status, int layer, const Signature* match)
{
    block_ = PFCB{};
    block_.status = status;
    block_.layer = layer;
    block_.userData = user_;
    for (int l = 0; l <= layer; ++l) block_.layerNames[l] = names_[l].c_str();
    block_.fileName = names_[layer].c_str();
    if (match && !match->heuristic) {
        info_ = ZelVirusInfo{};
        info_.virusId = match->id;
        info_.flags = match->cleanable ? kZelVirusCleanable : kZelVirusNotCleanable;
        std::snprintf(info_.name, sizeof info_.name, "%s", match->name.c_str());
        block_.virusInfo = &info_;
    }
}

bool Scanner::call(int phase, int* action)
{
    if (s_.fileCallback(handle_, &block_, phase, action) == 0) return true;
    fail(kZelErrAborted);
    return false;
}

void Scanner::report(int status, int layer)
{
    if (!s_.fileCallback) return;
    setBlock(status, layer, nullptr);
    int action = kZelActionLeave;
    (void)call(kZelPhaseBefore, &action);  // the engine takes no action on a condition
}

void Scanner::verdict(const Place& place, const Signature* match)
{
    if (!s_.fileCallback) return;
    setBlock(match ? kZelStatusVirus : kZelStatusClean, place.layer, match);
    int action = kZelActionLeave;
    if (!call(kZelPhaseBefore, &action) || !match) return;
    bool done = carryOut(action, place, *match);
    setBlock(done ? kZelStatusClean : kZelStatusVirus, place.layer, match);
    (void)call(kZelPhaseAfter, &action);
}

void Scanner::postExtract(int layer)
{
    if (!s_.postCallback) return;
    setBlock(kZelStatusClean, layer, nullptr);
    if (s_.postCallback(handle_, &block_) != 0) fail(kZelErrAborted);
}

void Scanner::fail(int result)
{
    stop_ = true;
    result_ = result;
}

bool Scanner::carryOut(int action, const Place& place, const Signature& sig)
{
    if (r_.type != kZelResourceDisk || !r_.writable) return false;
    if (action == kZelActionClean && sig.cleanable) {
        if (place.target == Target::TopFile) return cleanTopFile(sig);
        if (place.target == Target::TopMember) return cleanTopMember(place.index, sig);
        return false;
    }
    if (action == kZelActionDelete) {
        return place.target == Target::TopMember && deleteTopMember(place.index);
    }
    return false;
}

// Overwrites every occurrence of the signature with zero bytes, in place.
bool Scanner::cleanTopFile(const Signature& sig)
{
    FdGuard fd(openRegularFile(r_.path, O_RDWR));
    if (fd.get() < 0) return false;
    auto sole = soleIndex(sig);
    Matcher m(*sole, true);
    FdSource src(fd.get());
    if (!stream(src, nullptr, 0, m) || m.overflow() || m.offsets().empty()) return false;
    const std::string zeros(sig.bytes.size(), '\0');
    for (uint64_t offset : m.offsets()) {
        if (!pwriteAll(fd.get(), zeros.data(), zeros.size(), static_cast<off_t>(offset))) return false;
    }
    return true;
}

// Opens the archive on disk for a change to the first-layer member that
// the scan knows by its index in the archive as first opened; null unless
// that member is still there under the name the scan saw.
zip_t* Scanner::openTopForChange(zip_uint64_t index, zip_uint64_t& now) const
{
    if (index < deleted_) return nullptr;
    now = index - deleted_;
    int err = 0;
    zip_t* za = zip_open(r_.path.c_str(), 0, &err);
    if (!za) return nullptr;
    zip_int64_t n = zip_get_num_entries(za, 0);
    const char* current = now < static_cast<zip_uint64_t>(n) ? zip_get_name(za, now, 0) : nullptr;
    if (!current || names_[1] != current) {
        zip_discard(za);
        return nullptr;
    }
    return za;
}

// Rewrites a first-layer member with every occurrence of the signature
// zeroed; libzip writes the archive anew and renames it into place, while
// this scan goes on reading the original.
bool Scanner::cleanTopMember(zip_uint64_t index, const Signature& sig)
{
    zip_uint64_t now = 0;
    ZipGuard za(openTopForChange(index, now));
    if (!za.get()) return false;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za.get(), now, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE) ||
        st.size > kMaxCleanMemberBytes) {
        return false;
    }
    std::string data(static_cast<size_t>(st.size), '\0');
    zip_file_t* zf = zip_fopen_index(za.get(), now, 0);
    if (!zf) return false;
    zip_int64_t got = data.empty() ? 0 : zip_fread(zf, &data[0], data.size());
    zip_fclose(zf);
    if (got != static_cast<zip_int64_t>(data.size())) return false;
    auto sole = soleIndex(sig);
    Matcher m(*sole, true);
    m.feed(reinterpret_cast<const unsigned char*>(data.data()), data.size());
    m.finish();
    if (m.overflow() || m.offsets().empty()) return false;
    for (uint64_t offset : m.offsets()) {
        std::fill_n(data.begin() + static_cast<ptrdiff_t>(offset), sig.bytes.size(), '\0');
    }
    zip_source_t* src = zip_source_buffer(za.get(), data.data(), data.size(), 0);
    if (!src) return false;
    if (zip_file_replace(za.get(), now, src, 0) != 0) {
        zip_source_free(src);
        return false;
    }
    // zip_close frees the archive only when it succeeds.
    if (zip_close(za.get()) != 0) return false;
    za.release();
    return true;
}

// Removes a first-layer member. An archive is never left without entries:
// that delete is reported as not done.
bool Scanner::deleteTopMember(zip_uint64_t index)
{
    zip_uint64_t now = 0;
    ZipGuard za(openTopForChange(index, now));
    if (!za.get() || zip_get_num_entries(za.get(), 0) < 2 || zip_delete(za.get(), now) != 0 ||
        zip_close(za.get()) != 0) {
        return false;
    }
    za.release();
    ++deleted_;
    return true;
}

}  // namespace

int openRegularFile(const std::string& path, int access)
{
    int fd = open(path.c_str(), access | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

int readFileHead(const std::string& path, unsigned char* head, size_t want, size_t& got)
{
    got = 0;
    FdGuard fd(openRegularFile(path));
    if (fd.get() < 0) return kZelErrPath;
    FdSource src(fd.get());
    ssize_t n = readHead(src, head, want);
    if (n < 0) return kZelErrFail;
    got = static_cast<size_t>(n);
    return kZelOk;
}

int scanResource(int handle, const ScanSettings& settings, const ResourceData& resource,
                 const char* name, void* userData)
{
    Scanner scanner(handle, settings, resource, name, userData);
    return scanner.run();
}

}  // namespace zelqa

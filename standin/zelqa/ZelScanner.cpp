// Scan of one resource. Every file and archive member gets one phase-1 call
// (status 0 or a virus; a virus also gets phase 2 after the action), every
// member skipped for a limit, encryption or damage gets one call with its
// negative condition. An archive is found as unzip finds it, also behind
// bytes in front of it (those bytes are searched as the archive file's
// own). Nested archives are unpacked into an unlinked temporary file. Only
// a writable disk resource is ever changed: clean overwrites the signature
// in the scanned file itself (only in front of an archive it holds) or in a
// first-layer member, delete removes a first-layer member, and the bytes
// in front of an archive stay; anything else asked for is reported as not
// done. A heuristic detection comes without virus information.
#include "ZelScanner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "ZelDataType.h"
#include "ZelZipLocate.h"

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
    // Bytes still to come when known, else SIZE_MAX.
    virtual size_t left() const { return SIZE_MAX; }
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

// The first bytes of another source.
class LimitedSource : public ByteSource {
public:
    LimitedSource(ByteSource& src, uint64_t limit) : src_(src), left_(limit) {}
    ssize_t read(unsigned char* buf, size_t len) override
    {
        if (left_ == 0) return 0;
        ssize_t n = src_.read(buf, static_cast<size_t>(std::min<uint64_t>(len, left_)));
        if (n > 0) left_ -= static_cast<uint64_t>(n);
        return n;
    }

private:
    ByteSource& src_;
    uint64_t left_;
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
    size_t left() const override { return size_ - pos_; }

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

// Opens the archive behind a descriptor read-only, its offsets counted from
// base; the descriptor stays ours.
ZipOpen openZipFd(int fd, zip_t*& za, uint64_t base = 0)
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
    zip_source_t* src = zip_source_filep_create(fp, base, -1, &err);
    if (!src) fclose(fp);
    return openZipSource(src, err, za);
}

// Copies the rest of src to fd; false on a read or write failure.
bool copyAll(ByteSource& src, int fd, unsigned char* chunk, size_t size)
{
    for (;;) {
        ssize_t n = src.read(chunk, size);
        if (n < 0) return false;
        if (n == 0) return true;
        if (!writeAll(fd, chunk, static_cast<size_t>(n))) return false;
    }
}

bool copyAll(ByteSource& src, int fd, std::vector<unsigned char>& chunk)
{
    return copyAll(src, fd, chunk.data(), chunk.size());
}

// A unique file in dir, descriptor and path; -1 when none can be made.
int makeTemp(const std::string& dir, std::string& path)
{
    path = (dir.empty() ? std::string(kDefaultTempPath) : dir) + kTempName;
    return mkostemp(&path[0], O_CLOEXEC);
}

std::string directoryOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The top archive opened for one change. An archive behind bytes in front is
// changed in a copy of the archive's own bytes, and commit rebuilds the
// file: those bytes, then the changed archive (its offsets then counted from
// its own start, as unzip reads it), renamed into place like libzip's own
// rewrite, so a scan still reading the original is not disturbed.
class TopChange {
public:
    explicit TopChange(const std::string& path) : path_(path), fd_(openRegularFile(path)) { open(); }
    ~TopChange()
    {
        if (za_) zip_discard(za_);
        if (!copy_.empty()) (void)unlink(copy_.c_str());
    }
    TopChange(const TopChange&) = delete;
    TopChange& operator=(const TopChange&) = delete;

    zip_t* archive() const { return za_; }

    bool commit()
    {
        // zip_close frees the archive only when it succeeds.
        if (!za_ || zip_close(za_) != 0) return false;
        za_ = nullptr;
        return copy_.empty() || rebuild();
    }

private:
    void open()
    {
        if (fd_.get() < 0) return;
        FdReader file(fd_.get());
        if (!locateZip(file, span_)) return;
        int err = 0;
        if (span_.start == 0) {
            za_ = zip_open(path_.c_str(), 0, &err);
            return;
        }
        FdGuard copy(makeTemp(directoryOf(path_), copy_));
        if (copy.get() < 0) {
            copy_.clear();
            return;
        }
        std::vector<unsigned char> chunk(kChunkBytes);
        FdSource whole(fd_.get());
        if (!skipTo(whole, span_.base, chunk) || !copyAll(whole, copy.get(), chunk)) return;
        za_ = zip_open(copy_.c_str(), 0, &err);
    }

    static bool skipTo(ByteSource& src, uint64_t offset, std::vector<unsigned char>& chunk)
    {
        LimitedSource front(src, offset);
        for (;;) {
            ssize_t n = front.read(chunk.data(), chunk.size());
            if (n < 0) return false;
            if (n == 0) return true;
        }
    }

    // The bytes in front, then the changed archive, under the file's name.
    bool rebuild()
    {
        std::string outPath;
        FdGuard out(makeTemp(directoryOf(path_), outPath));
        if (out.get() < 0) return false;
        std::vector<unsigned char> chunk(kChunkBytes);
        FdSource original(fd_.get());
        LimitedSource front(original, span_.start);
        FdGuard changed(openRegularFile(copy_));
        struct stat st;
        bool ok = changed.get() >= 0 && copyAll(front, out.get(), chunk) && fstat(fd_.get(), &st) == 0 &&
                  fchmod(out.get(), st.st_mode & 07777) == 0;
        if (ok) {
            FdSource archive(changed.get());
            ok = copyAll(archive, out.get(), chunk) && rename(outPath.c_str(), path_.c_str()) == 0;
        }
        if (!ok) (void)unlink(outPath.c_str());
        return ok;
    }

    std::string path_;
    FdGuard fd_;
    ZipSpan span_;
    std::string copy_;
    zip_t* za_ = nullptr;
};

ZipOpen openZipMemory(const unsigned char* block, size_t size, zip_t*& za)
{
    zip_error_t err;
    zip_error_init(&err);
    return openZipSource(zip_source_buffer_create(block, size, 0, &err), err, za);
}

class Scanner {
public:
    Scanner(int handle, const ScanSettings& s, const ResourceData& r, const char* name, void* user)
        : handle_(handle), s_(s), r_(r), user_(user), names_(kZelMaxLayers)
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
    bool locateTop(int fd, ZipSpan& span) const;
    void scanTopArchive(zip_t* za, ByteSource& src, const unsigned char* head, size_t headLen, uint64_t inFront);
    void scanArchive(zip_t* za, int layer, bool top);
    void scanMember(zip_t* za, zip_uint64_t index, int layer, bool top);
    void enterNested(MemberSource& src, const unsigned char* head, size_t headLen, const Place& place);
    bool enterBehindPrefix(zip_t* za, uint64_t compressed, const Place& place);
    bool stream(ByteSource& src, const unsigned char* head, size_t headLen, Matcher& m, int copyFd = -1,
                EndRecordWatch* watch = nullptr);
    unsigned char* chunkFor(const ByteSource& src);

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
    bool openTopForChange(TopChange& change, zip_uint64_t index, zip_uint64_t& now) const;

    int handle_;
    const ScanSettings& s_;
    const ResourceData& r_;
    void* user_;
    std::vector<std::string> names_;
    // The read buffer, uninitialised, made on first use and sized to what
    // a memory resource holds: a small attachment's scan must not pay for
    // clearing or mapping kChunkBytes.
    std::unique_ptr<unsigned char[]> chunk_;
    size_t chunkSize_ = 0;
    PFCB block_{};
    ZelVirusInfo info_{};
    bool stop_ = false;
    int result_ = kZelOk;
    uint64_t members_ = 0;
    uint64_t unpacked_ = 0;
    zip_uint64_t deleted_ = 0;
    // A clean of the scanned file itself changes no byte from here on: the
    // archive it holds is cleaned member by member.
    uint64_t cleanEnd_ = UINT64_MAX;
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
    const size_t len = static_cast<size_t>(headLen);
    const Place top{0, Target::TopFile, 0};
    ZipSpan span;
    if (locateTop(fd, span) || looksLikeZip(head, len)) {
        if (s_.layerLimit == 0) {
            report(kZelStatusMaxDecompress, 0);
        } else {
            zip_t* opened = nullptr;
            ZipOpen how = fd >= 0 ? openZipFd(fd, opened, span.base)
                                  : openZipMemory(r_.block + span.base, r_.size - span.base, opened);
            if (how == ZipOpen::Failed) return kZelErrFail;
            if (how == ZipOpen::Opened) {
                ZipGuard za(opened);
                scanTopArchive(za.get(), src, head, len, span.start);
                return result_;
            }
            report(kZelStatusNoSupport, 0);
        }
        if (stop_) return result_;
    }
    Matcher m(*s_.index);
    if (!stream(src, head, len, m)) return kZelErrFail;
    verdict(top, m.first());
    return result_;
}

// The archive at the end of the resource, found as unzip finds it.
bool Scanner::locateTop(int fd, ZipSpan& span) const
{
    if (fd >= 0) {
        FdReader file(fd);
        return locateZip(file, span);
    }
    MemReader block(r_.block, r_.size);
    return locateZip(block, span);
}

// The top archive: the bytes in front of it (inFront of them, the head
// among them) judged as the file's own, then every member.
void Scanner::scanTopArchive(zip_t* za, ByteSource& src, const unsigned char* head, size_t headLen,
                             uint64_t inFront)
{
    const Signature* found = nullptr;
    Matcher m(*s_.index);
    if (inFront > 0) {
        const size_t fromHead = static_cast<size_t>(std::min<uint64_t>(headLen, inFront));
        LimitedSource front(src, inFront - fromHead);
        if (!stream(front, head, fromHead, m)) return fail(kZelErrFail);
        found = m.first();
        cleanEnd_ = inFront;
    }
    verdict({0, Target::TopFile, 0}, found);
    if (!stop_) scanArchive(za, 1, true);
    if (!stop_) postExtract(0);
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
    const bool zipHead = looksLikeZip(head, headLen);
    if (src.condition() == 0 && zipHead) {
        if (layer < s_.layerLimit) {
            enterNested(src, head, headLen, place);
            return;
        }
        report(kZelStatusMaxDecompress, layer);
        if (stop_) return;
    }
    Matcher m(*s_.index);
    EndRecordWatch watch;
    (void)stream(src, head, headLen, m, -1, &watch);  // a member's failures show as its condition
    if (src.condition() == 0 && !m.first() && !zipHead && watch.mayHoldZip() &&
        enterBehindPrefix(za, compressed, place)) {
        return;
    }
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
    std::string path;
    FdGuard tmp(makeTemp(s_.tempPath, path));
    if (tmp.get() < 0) return fail(kZelErrTemp);
    (void)unlink(path.c_str());  // the descriptor keeps it; nothing is left behind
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

// A member that searched clean and ends in an end record: unpacked again
// into a temporary file, where an archive behind bytes in front is located
// and entered. False when there is none to enter: the caller judges the
// member as a plain file.
bool Scanner::enterBehindPrefix(zip_t* za, uint64_t compressed, const Place& place)
{
    const int layer = place.layer;
    zip_file_t* zf = zip_fopen_index(za, place.index, 0);
    if (!zf) return false;
    MemberSource src(zf, compressed, s_, unpacked_);
    std::string path;
    FdGuard tmp(makeTemp(s_.tempPath, path));
    if (tmp.get() < 0) {
        fail(kZelErrTemp);
        return true;
    }
    (void)unlink(path.c_str());  // the descriptor keeps it
    unsigned char* chunk = chunkFor(src);
    if (!copyAll(src, tmp.get(), chunk, chunkSize_)) {
        fail(kZelErrTemp);
        return true;
    }
    if (src.condition() != 0) {
        report(src.condition(), layer);
        if (src.overCeiling()) stop_ = true;
        return true;
    }
    FdReader file(tmp.get());
    ZipSpan span;
    if (!locateZip(file, span)) return false;
    if (layer >= s_.layerLimit) {
        report(kZelStatusMaxDecompress, layer);
        return false;
    }
    zip_t* opened = nullptr;
    ZipOpen how = openZipFd(tmp.get(), opened, span.base);
    if (how == ZipOpen::Failed) {
        fail(kZelErrTemp);
        return true;
    }
    if (how == ZipOpen::NotZip) {
        report(kZelStatusNoSupport, layer);
        return false;
    }
    ZipGuard nested(opened);
    verdict(place, nullptr);
    if (!stop_) scanArchive(nested.get(), layer + 1, false);
    if (!stop_) postExtract(layer);
    return true;
}

// Feeds head and the rest of src to the matcher (and to copyFd and watch
// when given); false on a read or copy failure. Without a copy it stops at
// the first hit.
bool Scanner::stream(ByteSource& src, const unsigned char* head, size_t headLen, Matcher& m, int copyFd,
                     EndRecordWatch* watch)
{
    m.feed(head, headLen);
    if (watch) watch->add(head, headLen);
    if (copyFd >= 0 && !writeAll(copyFd, head, headLen)) return false;
    unsigned char* chunk = chunkFor(src);
    while (copyFd >= 0 || !m.done()) {
        ssize_t n = src.read(chunk, chunkSize_);
        if (n < 0) return false;
        if (n == 0) break;
        m.feed(chunk, static_cast<size_t>(n));
        if (watch) watch->add(chunk, static_cast<size_t>(n));
        if (copyFd >= 0 && !writeAll(copyFd, chunk, static_cast<size_t>(n))) return false;
    }
    m.finish();
    return true;
}

unsigned char* Scanner::chunkFor(const ByteSource& src)
{
    const size_t want = std::max<size_t>(1, std::min(src.left(), kChunkBytes));
    if (chunkSize_ < want) {
        chunk_.reset(new unsigned char[want]);
        chunkSize_ = want;
    }
    return chunk_.get();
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
    bool cleaned = false;
    for (uint64_t offset : m.offsets()) {
        if (offset > cleanEnd_ || zeros.size() > cleanEnd_ - offset) continue;
        if (!pwriteAll(fd.get(), zeros.data(), zeros.size(), static_cast<off_t>(offset))) return false;
        cleaned = true;
    }
    return cleaned;
}

// Opens the archive on disk for a change to the first-layer member that
// the scan knows by its index in the archive as first opened; false unless
// that member is still there under the name the scan saw.
bool Scanner::openTopForChange(TopChange& change, zip_uint64_t index, zip_uint64_t& now) const
{
    if (index < deleted_ || !change.archive()) return false;
    now = index - deleted_;
    zip_int64_t n = zip_get_num_entries(change.archive(), 0);
    const char* current = now < static_cast<zip_uint64_t>(n) ? zip_get_name(change.archive(), now, 0) : nullptr;
    return current && names_[1] == current;
}

// Rewrites a first-layer member with every occurrence of the signature
// zeroed; libzip writes the archive anew and renames it into place, while
// this scan goes on reading the original.
bool Scanner::cleanTopMember(zip_uint64_t index, const Signature& sig)
{
    zip_uint64_t now = 0;
    TopChange change(r_.path);
    if (!openTopForChange(change, index, now)) return false;
    zip_t* za = change.archive();
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, now, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE) || st.size > kMaxCleanMemberBytes) {
        return false;
    }
    std::string data(static_cast<size_t>(st.size), '\0');
    zip_file_t* zf = zip_fopen_index(za, now, 0);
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
    zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
    if (!src) return false;
    if (zip_file_replace(za, now, src, 0) != 0) {
        zip_source_free(src);
        return false;
    }
    return change.commit();
}

// Removes a first-layer member. An archive is never left without entries:
// that delete is reported as not done.
bool Scanner::deleteTopMember(zip_uint64_t index)
{
    zip_uint64_t now = 0;
    TopChange change(r_.path);
    if (!openTopForChange(change, index, now) || zip_get_num_entries(change.archive(), 0) < 2 ||
        zip_delete(change.archive(), now) != 0 || !change.commit()) {
        return false;
    }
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

int scanResource(int handle, const ScanSettings& settings, const ResourceData& resource,
                 const char* name, void* userData)
{
    Scanner scanner(handle, settings, resource, name, userData);
    return scanner.run();
}

}  // namespace zelqa

// Temporary files: a name chosen at once, content in memory up to the
// threshold, the file created exclusively only past it. Errors are sticky so
// that a file which lost bytes is never read back as whole.
#include "QorTempFile.h"

#include <pthread.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "QorConfig.h"

int memFileThreshold = 4096;

namespace {

// The name is ours alone only once created; never follow a link put there.
constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
// Names tried when the chosen ones are taken, as mkstemp does.
constexpr int kCreateTries = 100;
// Smallest first block of the memory side.
constexpr size_t kFirstBlock = 256;

constexpr char kNameChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr uint64_t kNameBase = 62;
constexpr int kNameLength = 6;
constexpr uint64_t kNameSpace = 62ULL * 62 * 62 * 62 * 62 * 62;

// Names are a counter through x -> (scale * x + shift) mod 62^6, a bijection
// because scale shares no factor with 62^6 (it is odd and no multiple of 31):
// no two names of one process are alike until 62^6 have been drawn. scale and
// shift are drawn anew in every process, a forked child included.
struct NameSequence {
    uint64_t scale = 1;
    uint64_t shift = 0;
    std::atomic<uint64_t> counter{0};
};

NameSequence sequence;
pthread_once_t sequenceOnce = PTHREAD_ONCE_INIT;

void drawSequence()
{
    uint64_t r[2] = {0, 0};
    if (getrandom(r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        r[0] = (static_cast<uint64_t>(ts.tv_nsec) << 20) ^ static_cast<uint64_t>(getpid());
        r[1] = static_cast<uint64_t>(ts.tv_sec) * 0x9E3779B97F4A7C15ULL ^ r[0];
    }
    // Below 2^27, so scale * (x < 62^6 < 2^36) stays within 64 bits.
    uint64_t scale = (r[0] & ((1ULL << 26) - 1)) | (1ULL << 26) | 1;
    while (scale % 31 == 0) scale += 2;
    sequence.scale = scale;
    sequence.shift = r[1] % kNameSpace;
    sequence.counter.store(0);
}

void startSequence()
{
    drawSequence();
    (void)pthread_atfork(nullptr, nullptr, drawSequence);
}

// Six name characters, never the same twice in this process.
std::string nameCharacters()
{
    (void)pthread_once(&sequenceOnce, startSequence);
    uint64_t x = sequence.counter.fetch_add(1, std::memory_order_relaxed) % kNameSpace;
    uint64_t v = (sequence.scale * x + sequence.shift) % kNameSpace;
    std::string out(kNameLength, 'A');
    for (int i = 0; i < kNameLength; ++i) {
        out[static_cast<size_t>(i)] = kNameChars[v % kNameBase];
        v /= kNameBase;
    }
    return out;
}

}  // namespace

std::string sanitizeTempSuffix(const std::string& suffix)
{
    std::string out = suffix.size() > kMaxTempSuffix ? suffix.substr(suffix.size() - kMaxTempSuffix) : suffix;
    for (char& c : out) {
        const unsigned char u = static_cast<unsigned char>(c);
        const bool safe = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                          u == '.' || u == '_' || u == '-';
        if (!safe) c = '_';
    }
    return out;
}

QorTempFile::QorTempFile(const char* dir, const char* prefix, const char* suffix, int k,
                         int thresh, int bufSize)
    : keep(k), threshold(thresh), bufferSize(bufSize > 0 ? bufSize : 4096)
{
    valid = 1;
    oflag = O_WRONLY;
    type = kFileMemory;
    try {
        const char* d = dir ? dir : "";
        const char* p = prefix ? prefix : "";
        const std::string tail = sanitizeTempSuffix(suffix ? suffix : "");
        path.reserve(std::strlen(d) + std::strlen(p) + 2 + kNameLength + tail.size());
        path.append(d).append("/").append(p).append("-");
        nameAt = path.size();
        path += nameCharacters();
        path += tail;
    } catch (...) {
        valid = 0;
        error = 1;
        closed = 1;
    }
}

QorTempFile::~QorTempFile()
{
    (void)close();
}

bool QorTempFile::usable() const
{
    return !error && !closed;
}

// A write refused because the file is open for reading loses nothing; any
// other failed write does.
int QorTempFile::failWrite()
{
    if (type == kFileMemory || (dskFile && dskFile->writable())) error = 1;
    return -1;
}

bool QorTempFile::spillNeeded(size_t extra) const
{
    if (type != kFileMemory) return false;
    return threshold <= 0 || written + static_cast<long long>(extra) > threshold;
}

// The memory side is made at the first write, its first block as large as
// that write: a small section costs one small allocation.
QorFile* QorTempFile::memory(size_t firstWrite)
{
    if (memFile) return memFile.get();
    size_t first = firstWrite > kFirstBlock ? firstWrite : kFirstBlock;
    if (first > static_cast<size_t>(INT_MAX)) return nullptr;
    auto made = std::make_unique<QorMemFile>("", O_WRONLY, 0600, static_cast<int>(first), nullptr);
    if (!made->isValid()) return nullptr;
    memFile = std::move(made);
    return memFile.get();
}

// Creates the file under the chosen name, or under a new one when that is
// taken; the disk file is then open for writing.
bool QorTempFile::create()
{
    const int buffer = bufferSize > kMinTempDiskBuffer ? bufferSize : kMinTempDiskBuffer;
    for (int attempt = 0; attempt < kCreateTries; ++attempt) {
        if (attempt > 0) path.replace(nameAt, kNameLength, nameCharacters());
        auto disk = std::make_unique<QorDskFile>(path.c_str(), kCreateFlags, 0600, buffer);
        int why = errno;
        if (disk->isValid()) {
            dskFile = std::move(disk);
            named = 1;
            return true;
        }
        if (why != EEXIST) return false;
    }
    return false;
}

// Moves the content to disk; the bytes may still sit in the disk buffer.
int QorTempFile::spill()
{
    if (error) return -1;
    if (type != kFileMemory) return 0;
    bool ok = false;
    try {
        ok = create();
    } catch (...) {
        ok = false;
    }
    if (ok && memFile) {
        const int content = memFile->size();
        ok = content >= 0 &&
             (content == 0 || dskFile->write(memFile->getBuffer(), content) == content);
    }
    memFile.reset();
    if (!ok) {
        error = 1;
        return -1;
    }
    type = kFileDisk;
    oflag = O_WRONLY;
    return 0;
}

int QorTempFile::read(unsigned char* buf, int len)
{
    if (!usable()) return -1;
    if (type == kFileMemory) return memFile ? memFile->read(buf, len) : (len < 0 ? -1 : 0);
    return dskFile->read(buf, len);
}

int QorTempFile::readLine(std::string& line, int m)
{
    if (!usable()) {
        line.clear();
        return -1;
    }
    if (type == kFileMemory && !memFile) {
        line.clear();
        return 0;
    }
    return type == kFileMemory ? memFile->readLine(line, m) : dskFile->readLine(line, m);
}

int QorTempFile::write(const unsigned char* buf, int len)
{
    if (!usable() || len < 0) return -1;
    if (spillNeeded(static_cast<size_t>(len)) && spill() == -1) return -1;
    QorFile* f = type == kFileMemory ? memory(static_cast<size_t>(len)) : dskFile.get();
    if (!f) return failWrite();
    int n = f->write(buf, len);
    if (n == -1) return failWrite();
    written += n;
    return n;
}

int QorTempFile::writeLine(const std::string& line, int eol)
{
    if (!usable() || (eol != 0 && eol != 1)) return -1;
    if (spillNeeded(line.size()) && spill() == -1) return -1;
    QorFile* f = type == kFileMemory ? memory(line.size() + 2) : dskFile.get();
    if (!f) return failWrite();
    int n = f->writeLine(line, eol);
    if (n == -1) return failWrite();
    written += n;
    return n;
}

int QorTempFile::reopen(int flags, int bufSize)
{
    if (!usable()) return -1;
    // A reopen that empties the content starts the count again.
    bool truncates = (flags & O_ACCMODE) == O_WRONLY &&
                     (type == kFileMemory ? !(flags & O_APPEND) : (flags & O_TRUNC) != 0);
    if ((flags & O_ACCMODE) == O_RDWR) return -1;
    if (truncates) written = 0;
    int rc = 0;
    if (type == kFileMemory) {
        if (memFile) rc = memFile->reopen(flags, bufSize);
    } else {
        rc = dskFile->reopen(flags, bufSize > kMinTempDiskBuffer ? bufSize : kMinTempDiskBuffer);
    }
    if (rc == -1) {
        error = 1;
        return -1;
    }
    oflag = flags;
    return 0;
}

int QorTempFile::flush()
{
    if (error) return -1;
    if (dskFile && dskFile->flush() == -1) {
        error = 1;
        return -1;
    }
    return 0;
}

int QorTempFile::toDisk()
{
    if (!usable() || spill() == -1) return -1;
    return flush();
}

int QorTempFile::park()
{
    if (error) return -1;
    if (!dskFile) return 0;
    if (dskFile->close() == -1) {
        error = 1;
        return -1;
    }
    return 0;
}

unsigned char* QorTempFile::getBuffer()
{
    // An empty file has a block too: callers pass it on with its size.
    if (type != kFileMemory || !usable() || !memory(0)) return nullptr;
    return memFile->getBuffer();
}

int QorTempFile::close()
{
    if (closed) return error ? -1 : 0;
    if (keep && type == kFileMemory) (void)spill();
    closed = 1;
    if (dskFile && dskFile->close() == -1) error = 1;
    memFile.reset();
    dskFile.reset();
    if (!keep && named) (void)unlink(path.c_str());
    named = 0;
    return error ? -1 : 0;
}

namespace {

// Where working files go and whether they stay, read once per configuration.
struct WorkFileSettings {
    explicit WorkFileSettings(const QorConfig& config)
        : dir(config.getString("admin", "tmp_path")), keep(config.getString("admin", "keep_tmp_file")[0] == '1')
    {
    }
    std::string dir;
    int keep;
};

}  // namespace

std::unique_ptr<QorTempFile> makeWorkFile(const char* prefix, const char* suffix, int bufferSize)
{
    const WorkFileSettings& s = config()->derived<WorkFileSettings>();
    return std::make_unique<QorTempFile>(s.dir.c_str(), prefix, suffix, s.keep, memFileThreshold, bufferSize);
}

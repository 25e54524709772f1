// The ini configuration: parsed once per instance, read without locks, and
// rewritten in place through a temporary file beside it that is renamed over
// the original only once it is complete.
#include "QorConfig.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "QorFile.h"
#include "QorMutex.h"
#include "QorTempFile.h"

// Loads the ini file into a map of sections, answers lookups from it, and writes single values
// back to the file. The first getInstance or reload call creates the one instance through
// pthread_once from fileName, so setFileName has to come before it. parse fills the maps once;
// after that the getters only read them, which is why they take no lock. reload builds a whole new
// object and swaps it in. setValue changes the file alone, so a new value shows only after a
// reload.
std::string QorConfig::fileName;

namespace {

const char kBlanks[] = " \t";
const char kLineEnd[] = " \t\r\n";
const char kEmpty[] = "";

pthread_once_t configOnce = PTHREAD_ONCE_INIT;
QorMutex* configMutex = nullptr;
QorConfig* instance = nullptr;

// Makes the mutex along with the instance, so that reload can lock it right after its own
// pthread_once call.
void createInstance()
{
    configMutex = new QorMutex(0, nullptr);
    instance = new QorConfig(QorConfig::fileName.c_str());
}

// Multiplier for a size suffix; 0 means the character is no suffix and getInt must keep it in the
// text.
long long suffixFactor(char c)
{
    switch (c) {
    case 'b': case 'B': return 1;
    case 'k': case 'K': return 1024LL;
    case 'm': case 'M': return 1024LL * 1024;
    case 'g': case 'G': return 1024LL * 1024 * 1024;
    default: return 0;
    }
}

}  // namespace

bool parseConfigLine(const std::string& raw, std::string& key, std::string& value)
{
    std::string line = raw;
    trimLeft(line, kBlanks);
    trimRight(line, kLineEnd);
    // key and value stay untouched on false. Only a # that starts the line marks a comment; one
    // after a value stays part of the value.
    if (line.empty() || line[0] == '#' || line[0] == '[') return false;
    (void)split(line, key, value, "\t=", 0);
    trimRight(key, kBlanks);
    trimLeft(value, kBlanks);
    return true;
}

QorConfig::QorConfig(const char* path)
{
    valid = 1;
    if (!path || parse(path) == -1) valid = 0;
}

// Gives 0 at end of file and -1 when the file can't be opened or read or a section line lacks its
// bracket. Sections stored before a failure stay in the map; the constructor marks the object
// invalid.
int QorConfig::parse(const char* path)
{
    QorDskFile file(path, O_RDONLY, 0600, 4096);
    if (!file.isValid()) return -1;

    std::string current;
    Section block;
    std::string raw;
    int rc;
    // A section given again replaces the one before, as it always did; the
    // administrator is told (repeatedSections), as of keys outside any.
    auto keep = [&] {
        if (current.empty()) return;
        // A name enters the list once, however often its section comes back.
        if (sections.count(current) &&
            std::find(repeated.begin(), repeated.end(), current) == repeated.end())
            repeated.push_back(current);
        sections[current] = block;
    };
    while ((rc = file.readLine(raw, 0)) > 0) {
        std::string line = raw;
        trimLeft(line, kBlanks);
        trimRight(line, kLineEnd);
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            keep();
            size_t close = line.find(']');
            if (close == std::string::npos) return -1;
            // For "[logs]" the bracket is at index 5, so substr(1, 4) gives "logs"; text after the
            // bracket is ignored.
            current = line.substr(1, close - 1);
            block.clear();
            continue;
        }
        std::string key, value;
        (void)parseConfigLine(line, key, value);
        // Such a key also lands in block, but keep() stores nothing while current is empty and the
        // next section line clears it.
        if (current.empty()) outside.push_back(key);
        block[key] = value;
    }
    // No section line follows the last section, so it is stored here.
    keep();
    return rc;
}

int QorConfig::setFileName(const char* path)
{
    struct stat st;
    if (!path || stat(path, &st) == -1) return -1;
    fileName = path;
    return 0;
}

QorConfig* QorConfig::getInstance()
{
    (void)pthread_once(&configOnce, createInstance);
    return instance;
}

int QorConfig::reload()
{
    (void)pthread_once(&configOnce, createInstance);
    QorMutexGuard guard(configMutex);
    auto fresh = std::make_unique<QorConfig>(fileName.c_str());
    // A missing or broken file must not switch every setting off.
    if (!fresh->isValid()) return -1;
    // Texts from getString and values from derived() end with the old instance; nobody may hold on
    // to them across a reload.
    delete instance;
    instance = fresh.release();
    return 0;
}

size_t QorConfig::newDerivedSlot()
{
    static std::atomic<size_t> next{0};
    return next.fetch_add(1);
}

const void* QorConfig::findDerived(size_t slot) const
{
    // The acquire load pairs with the release store in keepDerived, so a non-null pointer leads to
    // a fully built value.
    if (slot < kUnlockedSlots) return unlockedSlots[slot].load(std::memory_order_acquire);
    std::lock_guard<std::mutex> lock(derivedMutex);
    const auto found = derivedValues.find(slot);
    return found == derivedValues.end() ? nullptr : found->second.get();
}

const void* QorConfig::keepDerived(size_t slot, std::shared_ptr<const void> value) const
{
    std::lock_guard<std::mutex> lock(derivedMutex);
    // emplace keeps the value already in the slot, so threads that built one at the same time all
    // get the first. The shared_ptr remembers the real type and destroys it properly although it
    // is held as void.
    const void* kept = derivedValues.emplace(slot, std::move(value)).first->second.get();
    if (slot < kUnlockedSlots) unlockedSlots[slot].store(kept, std::memory_order_release);
    return kept;
}

bool QorConfig::hasSection(const char* section) const
{
    return section && sections.count(section) != 0;
}

const char* QorConfig::getString(const char* section, const char* key) const
{
    if (!section || !key) return kEmpty;
    auto s = sections.find(section);
    if (s == sections.end()) return kEmpty;
    auto k = s->second.find(key);
    if (k == s->second.end()) return kEmpty;
    return k->second.c_str();
}

// Returns a copy, which outlives a later reload, unlike the pointer form.
std::string QorConfig::getString(const std::string& section, const std::string& key) const
{
    return getString(section.c_str(), key.c_str());
}

int QorConfig::getInt(const char* section, const char* key) const
{
    std::string s = getString(section, key);
    if (s.empty()) return 0;
    long long factor = suffixFactor(s.back());
    if (factor) s.pop_back();
    else factor = 1;
    errno = 0;
    long long n = std::strtoll(s.c_str(), nullptr, 10);
    if (errno == ERANGE) n = n < 0 ? LLONG_MIN : LLONG_MAX;
    // Saturate rather than wrap: a huge size must not become a small or negative one.
    if (n > INT_MAX / factor) return INT_MAX;
    // With suffix g the factor is 1073741824, so INT_MIN / factor is -2: "-2g" is exactly INT_MIN
    // and still multiplied, "-3g" saturates. Checking by division keeps the product below from
    // overflowing.
    if (n < INT_MIN / factor) return INT_MIN;
    return static_cast<int>(n * factor);
}

int QorConfig::getInt(const std::string& section, const std::string& key) const
{
    return getInt(section.c_str(), key.c_str());
}

int QorConfig::setValue(const char* section, const char* key, const char* value)
{
    if (!section || !key || !value || fileName.empty()) return -1;
    QorDskFile in(fileName.c_str(), O_RDONLY, 0600, 4096);
    if (!in.isValid()) return -1;
    struct stat st;
    if (fstat(in.getFd(), &st) == -1) return -1;

    // Beside the original, so the rename stays on one file system.
    // Created at once: its name is what gets synced and renamed below.
    QorTempFile out(dirOf(fileName).c_str(), "INI", "", 1, 0, 4096);
    if (!out.isValid() || out.toDisk() != 0) {
        const bool made = out.onDisk();
        (void)out.close();
        if (made) (void)unlink(out.getPathCStr());
        return -1;
    }
    const std::string tmpPath = out.getPathCStr();
    const std::string sectionLine = std::string("[") + section + "]";
    // A value must not add lines to the file.
    std::string replacement = std::string(key) + "=" + value;
    for (char& c : replacement)
        if (c == '\r' || c == '\n') c = ' ';

    bool ok = true;
    bool inside = false;
    std::string raw;
    int rc = 0;
    while (ok && (rc = in.readLine(raw, 0)) > 0) {
        if (raw[0] == '[') {
            inside = raw.compare(0, sectionLine.size(), sectionLine) == 0;
        } else if (inside && raw.compare(0, std::strlen(key), key) == 0) {
            std::string k, v;
            if (parseConfigLine(raw, k, v) && k == key) {
                ok = out.writeLine(replacement, 0) != -1;
                continue;
            }
        }
        ok = out.write(raw) != -1;
    }
    if (rc == -1) ok = false;
    if (out.close() == -1) ok = false;
    // On disk before the rename, or a crash could leave an empty configuration.
    if (ok) ok = syncFile(tmpPath) == 0;
    // The new file takes over the permissions of the old one; the mask drops the file type bits,
    // so 0100640 becomes 0640.
    if (ok) ok = chmod(tmpPath.c_str(), st.st_mode & 07777) == 0;
    if (ok) ok = rename(tmpPath.c_str(), fileName.c_str()) == 0;
    if (!ok) {
        (void)unlink(tmpPath.c_str());
        return -1;
    }
    return 0;
}

// The ini configuration file: a process-wide, read-only instance behind a
// static accessor, replaced whole by reload, with what owners derive from it
// kept inside it; setValue rewrites one existing key in the file itself,
// atomically, never losing the file.
#pragma once

#include <pthread.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "QorBaseObj.h"

class QorMutex;

class QorConfig : public QorBaseObj {
public:
    explicit QorConfig(const char* path);
    ~QorConfig() override = default;

    // Remembers the configuration path; -1 when it cannot be stat'ed.
    static int setFileName(const char* path);
    // Never null; may be invalid when the file could not be read.
    static QorConfig* getInstance();
    // Parses the remembered file again. A file that is missing or broken
    // leaves the current instance in place and gives -1.
    static int reload();

    // True when the file has a line "[section]".
    bool hasSection(const char* section) const;
    // The value, or "" when the section or key is missing. Valid until reload.
    const char* getString(const char* section, const char* key) const;
    std::string getString(const std::string& section, const std::string& key) const;
    // Decimal with an optional b/k/m/g suffix; saturated to the int range.
    int getInt(const char* section, const char* key) const;
    int getInt(const std::string& section, const std::string& key) const;
    // Rewrites every line of key inside section in the remembered file.
    [[nodiscard]] int setValue(const char* section, const char* key, const char* value);

    // The path remembered by setFileName; empty until one succeeded.
    static std::string fileName;

    // What an owner derives from this configuration, T(const QorConfig&):
    // built on first use, then the same unchanging value for as long as this
    // instance lives, which is as long as getString's texts stay valid. A
    // worker reads one instance for its life (a reload starts a new worker).
    template <class T>
    const T& derived() const;

    // Every section with its keys and values, as parsed.
    using Section = std::map<std::string, std::string>;
    const std::map<std::string, Section>& entries() const { return sections; }
    // What the file gives that the parse drops, in file order: sections
    // given again (the last one's keys are the ones read) and keys outside
    // any section.
    const std::vector<std::string>& repeatedSections() const { return repeated; }
    const std::vector<std::string>& keysOutsideSections() const { return outside; }

private:
    int parse(const char* path);
    // A slot number of its own for each type derived in the process.
    static size_t newDerivedSlot();
    // The value kept in slot, null before one is.
    const void* findDerived(size_t slot) const;
    // Keeps value unless another thread kept one first; the one kept.
    const void* keepDerived(size_t slot, std::shared_ptr<const void> value) const;

    std::map<std::string, Section> sections;
    std::vector<std::string> repeated;
    std::vector<std::string> outside;
    // Derived values by slot, owned under the mutex; the message road reads
    // them many times a message on every connection thread, so the first
    // slots (more than the program derives) are found without the lock.
    static constexpr size_t kUnlockedSlots = 16;
    mutable std::mutex derivedMutex;
    mutable std::map<size_t, std::shared_ptr<const void>> derivedValues;
    mutable std::atomic<const void*> unlockedSlots[kUnlockedSlots] = {};
};

template <class T>
const T& QorConfig::derived() const
{
    static const size_t slot = newDerivedSlot();
    const void* found = findDerived(slot);
    // Built outside the lock: T may read other derived values.
    if (!found) found = keepDerived(slot, std::make_shared<const T>(*this));
    return *static_cast<const T*>(found);
}

// The process's configuration, QorConfig::getInstance(); never null.
inline QorConfig* config()
{
    return QorConfig::getInstance();
}

// Parses one "key = value" / "key<TAB>value" line the way the reader does;
// false for comments, section lines and empty lines.
bool parseConfigLine(const std::string& raw, std::string& key, std::string& value);

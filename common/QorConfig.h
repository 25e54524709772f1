// The ini configuration file: a process-wide, read-only instance behind a
// static accessor, replaced whole by reload; setValue rewrites one existing
// key in the file itself, atomically, never losing the file.
#pragma once

#include <pthread.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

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

    // Tells this instance from every other one parsed in the process.
    unsigned long serial() const { return serialNumber; }

    // Every section with its keys and values, as parsed.
    using Section = std::map<std::string, std::string>;
    const std::map<std::string, Section>& entries() const { return sections; }

private:
    int parse(const char* path);

    std::map<std::string, Section> sections;
    unsigned long serialNumber;
};

// What an owner reads from the configuration, T built from the instance
// (T(const QorConfig&)), once per instance: a worker reads it once (a reload
// starts a new worker), and whatever reloads in one process gets it read
// again. Like the instance, it may be replaced only while no other thread
// of the process uses the configuration.
template <class T>
class QorConfigured {
public:
    static const T& get()
    {
        const QorConfig& config = *QorConfig::getInstance();
        const Entry* e = current.load(std::memory_order_acquire);
        return e && e->serial == config.serial() ? e->value : rebuild(config);
    }

private:
    struct Entry {
        explicit Entry(const QorConfig& config) : serial(config.serial()), value(config) {}
        unsigned long serial;
        T value;
    };

    static const T& rebuild(const QorConfig& config)
    {
        static std::mutex mutex;
        std::lock_guard<std::mutex> lock(mutex);
        const Entry* e = current.load(std::memory_order_acquire);
        if (!e || e->serial != config.serial()) {
            auto fresh = std::make_unique<const Entry>(config);
            delete current.exchange(fresh.get(), std::memory_order_acq_rel);
            e = fresh.release();
        }
        return e->value;
    }

    static inline std::atomic<const Entry*> current{nullptr};
};

// Parses one "key = value" / "key<TAB>value" line the way the reader does;
// false for comments, section lines and empty lines.
bool parseConfigLine(const std::string& raw, std::string& key, std::string& value);

// The purge tool: one pass over the log directory and the two quarantine
// directories, each with its own switch and age from the configuration.
// Nothing is locked; today's log file is never deleted under an age >= 0.
#include "QorPurgeTool.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>

#include "QorCommandLine.h"
#include "QorConfig.h"

namespace {

const char kLogSection[] = "logs";
const char kProgram[] = "zepapurge";
const char kUsage[] = "usage: zepapurge -c <zepa.ini>";
const char kAgeError[] = "purge_num error, exit.";
const size_t kDateLength = 10;  // "MM.DD.YYYY"
const double kSecondsPerDay = 86400.0;

// In the order the log purge reads them.
const char* const kLogPrefixKeys[] = {
    "zepa_virus_log_prefix",   "zepa_type_log_prefix",   "zepa_general_log_prefix",
    "zepa_debug_log_prefix",   "zepu_general_log_prefix", "zepu_debug_log_prefix",
    "zepnot_general_log_prefix",
};

const char* const kQuarantineSections[] = {"attachment", "message"};

bool switchOn(const char* value)
{
    return value[0] == '1';
}

// len decimal digits at text, nothing else (no sign, no blank).
bool readDigits(const char* text, size_t len, int& out)
{
    int value = 0;
    for (size_t i = 0; i < len; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    out = value;
    return true;
}

int daysInMonth(int month, int year)
{
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

// Closes a directory on every path.
class QorDirGuard {
public:
    explicit QorDirGuard(DIR* d) : dir(d) {}
    ~QorDirGuard()
    {
        if (dir) closedir(dir);
    }
    QorDirGuard(const QorDirGuard&) = delete;
    QorDirGuard& operator=(const QorDirGuard&) = delete;
    DIR* get() const { return dir; }

private:
    DIR* dir;
};

}  // namespace

time_t todayMidnight()
{
    time_t now = time(nullptr);
    struct tm day {};
    localtime_r(&now, &day);
    day.tm_hour = 0;
    day.tm_min = 0;
    day.tm_sec = 0;
    day.tm_isdst = -1;  // the zone decides, as for the dates in log-file names
    return mktime(&day);
}

double purgeAgeSeconds(int number, int unit)
{
    static const int64_t kUnitSeconds[] = {86400, 604800, 2592000, 31536000};
    if (unit < 0 || unit > 3 || number < 0) {
        std::printf("%s\n", kAgeError);
        return -1.0;
    }
    // 64 bits: no number of an int can wrap into a short or negative age.
    return static_cast<double>(static_cast<int64_t>(number) * kUnitSeconds[unit]);
}

void buildLogPrefixSet(std::set<std::string>& prefixes)
{
    prefixes.insert(".zepa-virus.");
    const QorConfig* config = QorConfig::getInstance();
    for (const char* key : kLogPrefixKeys) {
        const char* prefix = config->getString(kLogSection, key);
        if (prefix[0] != '\0') prefixes.insert(prefix);
    }
}

int collectLogFiles(const std::string& dir, const std::set<std::string>& prefixes,
                    std::set<std::string>& files)
{
    QorDirGuard guard(opendir(dir.c_str()));
    if (!guard.get()) return -1;
    while (const dirent* entry = readdir(guard.get())) {
        const std::string name = entry->d_name;
        for (const std::string& prefix : prefixes) {
            if (name.compare(0, prefix.size(), prefix) == 0) {
                files.insert(name);
                break;
            }
        }
    }
    return 0;
}

std::optional<time_t> logFileDate(const std::string& name)
{
    if (name.size() < kDateLength) return std::nullopt;
    const char* date = name.c_str() + (name.size() - kDateLength);
    int month = 0, day = 0, year = 0;
    if (!readDigits(date, 2, month) || date[2] != '.' || !readDigits(date + 3, 2, day) ||
        date[5] != '.' || !readDigits(date + 6, 4, year))
        return std::nullopt;
    // mktime would roll the 31st of February into March: such a name was
    // never written by the log writer and must not be dated at all.
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(month, year)) return std::nullopt;
    struct tm when {};
    when.tm_year = year - 1900;
    when.tm_mon = month - 1;
    when.tm_mday = day;
    when.tm_isdst = -1;
    const time_t midnight = mktime(&when);
    if (midnight == static_cast<time_t>(-1)) return std::nullopt;
    return midnight;
}

void purgeLogFile(const std::string& name, double age, time_t today)
{
    const std::optional<time_t> dated = logFileDate(name);
    if (!dated) return;  // a name we cannot date is never old enough
    // Both are local midnights: count whole days, so a change of daylight
    // saving time between them cannot add the hour that tips the balance.
    const double days = std::round(difftime(today, *dated) / kSecondsPerDay);
    if (days * kSecondsPerDay <= age) return;
    const std::string path =
        std::string(QorConfig::getInstance()->getString(kLogSection, "log_path")) + "/" + name;
    (void)unlink(path.c_str());  // a file that will not go is simply left
}

void purgeQuarantineDir(const std::string& dir, double age)
{
    const time_t today = todayMidnight();
    QorDirGuard guard(opendir(dir.c_str()));
    if (!guard.get()) return;
    while (const dirent* entry = readdir(guard.get())) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = dir + "/" + name;
        struct stat st;
        if (stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
        if (difftime(today, st.st_mtime) > age) (void)unlink(path.c_str());
    }
}

int purgeToolMain(int argc, char** argv)
{
    std::string configPath;
    optind = 1;
    opterr = 0;  // one usage line of our own instead
    int opt;
    while ((opt = getopt(argc, argv, ":c:h")) != -1) {
        if (opt == 'c') {
            configPath = optarg;
        } else if (opt == 'h') {
            std::printf("%s\n", kUsage);
            return 0;
        } else {
            reportBadOption(kProgram, opt, optopt, kUsage);
        }
    }
    if (configPath.empty()) {
        std::fprintf(stderr, "zepapurge: no configuration file; %s\n", kUsage);
        return -1;
    }
    // Read as empty, every purge would be off and nothing said.
    const QorConfig* config = nullptr;
    if (QorConfig::setFileName(configPath.c_str()) == 0) config = QorConfig::getInstance();
    if (!config || !config->isValid()) {
        std::fprintf(stderr, "zepapurge: can't read the configuration file %s.\n", configPath.c_str());
        return -1;
    }

    if (switchOn(config->getString(kLogSection, "log_purge"))) {
        const double age = purgeAgeSeconds(config->getInt(kLogSection, "log_purge_num"),
                                           config->getInt(kLogSection, "log_purge_unit"));
        if (age < 0) return -1;
        std::set<std::string> prefixes;
        std::set<std::string> files;
        buildLogPrefixSet(prefixes);
        // An unreadable log directory leaves the set empty; the quarantines still run.
        (void)collectLogFiles(config->getString(kLogSection, "log_path"), prefixes, files);
        // One today for the whole run: every mktime re-reads the zone file.
        const time_t today = todayMidnight();
        for (const std::string& name : files) purgeLogFile(name, age, today);
    }

    for (const char* section : kQuarantineSections) {
        if (!switchOn(config->getString(section, "quarantine_purge"))) continue;
        const double age = purgeAgeSeconds(config->getInt(section, "quarantine_purge_num"),
                                           config->getInt(section, "quarantine_purge_unit"));
        if (age < 0) return -1;
        purgeQuarantineDir(config->getString(section, "quarantine_path"), age);
    }
    return 0;
}

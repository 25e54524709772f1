// Small helpers shared by the tests of every folder: a temporary directory
// removed by its guard, whole-file read and write, and the skip of a test
// that the sanitizers' own needs defeat.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// 1 in a build with AddressSanitizer (the sanitizer build pairs it with
// UndefinedBehaviorSanitizer), else 0.
#if defined(__SANITIZE_ADDRESS__)
#define ZEPA_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZEPA_TEST_SANITIZED 1
#endif
#endif
#ifndef ZEPA_TEST_SANITIZED
#define ZEPA_TEST_SANITIZED 0
#endif

// The first line of a test that sets memory or descriptor limits: the
// sanitizers' shadow memory, reports and own descriptors defeat such
// limits, so under them the test is skipped. It goes with the test's body
// whatever the test is called.
#define ZEPA_SKIP_UNDER_SANITIZERS() \
    do { \
        if (ZEPA_TEST_SANITIZED) GTEST_SKIP() << "sets limits that the sanitizers' needs defeat"; \
    } while (false)

namespace zepatest {

class TempDir {
public:
    TempDir()
    {
        char tmpl[] = "/tmp/zepa-test-XXXXXX";
        const char* made = mkdtemp(tmpl);
        path_ = made ? made : "";
    }
    ~TempDir()
    {
        if (!path_.empty()) {
            std::string cmd = "rm -rf '" + path_ + "'";
            (void)!std::system(cmd.c_str());
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline bool writeFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return static_cast<bool>(out);
}

inline bool exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Lines of a text, without their line ends.
inline std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// How often part stands in text, occurrences not overlapping.
inline size_t count(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// Entries of a directory, sorted, without "." and "..".
inline std::vector<std::string> listDir(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Sets the time zone of this process (and the programs it starts) for one
// scope; set() moves it again within the scope.
class ZoneGuard {
public:
    explicit ZoneGuard(const char* tz)
    {
        const char* old = getenv("TZ");
        hadOld = old != nullptr;
        if (hadOld) oldValue = old;
        set(tz);
    }
    ~ZoneGuard()
    {
        if (hadOld)
            setenv("TZ", oldValue.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    void set(const char* tz)
    {
        setenv("TZ", tz, 1);
        tzset();
    }
    ZoneGuard(const ZoneGuard&) = delete;
    ZoneGuard& operator=(const ZoneGuard&) = delete;

private:
    bool hadOld = false;
    std::string oldValue;
};

}  // namespace zepatest

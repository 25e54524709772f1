// Helpers of the daemon tests: one directory per test program holding the
// configuration, logs, working files, attachment quarantine and the stand-in
// engine's pattern files; working files with content in memory or on disk;
// reading what the logs got; running a body in a forked child, for state
// that is built once per process (filter pools, the log files).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "QorConfig.h"
#include "QorLog.h"
#include "QorTempFile.h"
#include "QorTestUtil.h"
#include "ZelqaTestUtil.h"

namespace daemontest {

// Configuration sections: section -> key -> value.
using Ini = std::map<std::string, std::map<std::string, std::string>>;

class Env {
public:
    static Env& get()
    {
        static Env env;
        return env;
    }

    // Rewrites the ini as the base settings with overrides laid over them
    // (an empty value removes a key) and reloads it.
    void configure(const Ini& overrides = {})
    {
        Ini ini = base();
        for (const auto& section : overrides) {
            for (const auto& kv : section.second) {
                if (kv.second.empty()) {
                    ini[section.first].erase(kv.first);
                } else {
                    ini[section.first][kv.first] = kv.second;
                }
            }
        }
        std::string text;
        for (const auto& section : ini) {
            text += "[" + section.first + "]\n";
            for (const auto& kv : section.second) text += kv.first + "=" + kv.second + "\n";
        }
        ASSERT_TRUE(zepatest::writeFile(dir / "zepa.ini", text));
        ASSERT_EQ(QorConfig::setFileName((dir / "zepa.ini").c_str()), 0);
        ASSERT_EQ(QorConfig::reload(), 0);
    }

    std::string root() const { return dir.path(); }
    std::string tmpDir() const { return dir / "tmp"; }
    std::string logDir() const { return dir / "logs"; }
    std::string quarantineDir() const { return dir / "quarantine"; }
    std::string patternDir() const { return dir / "patterns"; }

private:
    Env()
    {
        for (const std::string& d : {tmpDir(), logDir(), quarantineDir(), patternDir()}) {
            EXPECT_EQ(mkdir(d.c_str(), 0700), 0) << d;
        }
        EXPECT_TRUE(zelqatest::writeStandardPatterns(patternDir()));
        configure();
    }

    Ini base() const
    {
        return {
            {"admin", {{"tmp_path", tmpDir()}, {"keep_tmp_file", "0"}}},
            {"logs",
             {{"log_path", logDir()},
              {"zepa_general_log_prefix", "general"},
              {"zepa_debug_log_prefix", "debug"},
              {"zepa_type_log_prefix", "type"},
              {"zepa_virus_log_prefix", "virus"}}},
            {"ZELQA", {{"pattern_path", patternDir()}}},
            {"virus_filter",
             {{"grey_area_scan", "1"},
              {"general_first_action", "3"},
              {"general_second_action", "1"},
              {"other_threat_first_action", "3"},
              {"multiple_scan_times", "0"},
              {"stack_size", "2"}}},
            {"type_filter", {{"block_type", "3f"}, {"general_first_action", "1"}, {"stack_size", "2"}}},
            {"attachment", {{"quarantine_path", quarantineDir()}}},
        };
    }

    zepatest::TempDir dir;
};

// A test that starts from the base configuration and leaves it, with the
// attachment quarantine empty, behind.
class ConfiguredTest : public ::testing::Test {
protected:
    void SetUp() override { Env::get().configure(); }
    void TearDown() override
    {
        Env::get().configure();
        for (const std::string& name : zepatest::listDir(Env::get().quarantineDir())) {
            (void)unlink((Env::get().quarantineDir() + "/" + name).c_str());
        }
    }
};

// A file that says it is neither on disk nor in memory.
class OddFile : public QorMemFile {
public:
    OddFile() : QorMemFile("odd", O_WRONLY, 0600, 16, nullptr) {}
    int getType() const override { return 2; }
};

// Puts the process-wide log level back at the end of a scope.
class LevelGuard {
public:
    explicit LevelGuard(int level) : saved(QorLog::getLevel()) { QorLog::setLevel(level); }
    ~LevelGuard() { QorLog::setLevel(saved); }
    LevelGuard(const LevelGuard&) = delete;
    LevelGuard& operator=(const LevelGuard&) = delete;

private:
    int saved;
};

// What a log got after this mark was taken.
class LogMark {
public:
    explicit LogMark(int logType) : type(logType), start(text().size()) {}
    std::string since() const
    {
        std::string all = text();
        return all.size() > start ? all.substr(start) : std::string();
    }

private:
    std::string text() const
    {
        QorLog& log = QorLog::getLog(type);
        log.flush();
        return zepatest::readFile(log.currentPath());
    }
    int type;
    size_t start;
};

// General- or debug-log text without the "[date time][pid|tid]" header of
// each line.
inline std::string withoutHeaders(const std::string& text)
{
    std::string out;
    for (size_t at = 0; at < text.size();) {
        size_t eol = text.find('\n', at);
        if (eol == std::string::npos) eol = text.size() - 1;
        size_t second = text.find("][", at);
        size_t body = second != std::string::npos && second < eol ? text.find(']', second + 2) + 1 : at;
        out += text.substr(body, eol + 1 - body);
        at = eol + 1;
    }
    return out;
}

inline bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// A working file named like a decoded attachment ("...-" + name) with the
// content, rewound; held in memory, or on disk when onDisk.
inline std::unique_ptr<QorTempFile> workFile(const std::string& name, const std::string& content, bool onDisk,
                                             const std::string& dir = Env::get().tmpDir())
{
    auto f = std::make_unique<QorTempFile>(dir.c_str(), "ZEPA-DECODED-BODY", ("-" + name).c_str(), 0,
                                           onDisk ? 0 : 64 << 20, 4096);
    EXPECT_TRUE(f->isValid());
    EXPECT_EQ(f->write(content), static_cast<int>(content.size()));
    if (onDisk) {
        EXPECT_EQ(f->toDisk(), 0);
    }
    EXPECT_EQ(f->reopen(O_RDONLY, 4096), 0);
    EXPECT_EQ(f->getType(), onDisk ? kFileDisk : kFileMemory);
    return f;
}

// What is left to read from a file, without rewinding it.
inline std::string rest(QorFile& f)
{
    std::string all;
    unsigned char buf[4096];
    int n;
    while ((n = f.read(buf, sizeof buf)) > 0) all.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
    return all;
}

// Text with a marker signature, compressible so that deflate hides it.
inline std::string infected(const zelqatest::Sig& sig)
{
    return "Dear reader,\n" + sig.bytes + "\n" + std::string(200, '=') + "\n";
}

// Runs body in a forked child, so that once-per-process state it builds
// (filter pools) starts afresh and does not outlive it; the child's
// failures fail the test.
template <class Body>
void inChild(Body body)
{
    std::fflush(nullptr);
    pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        alarm(120);  // a hang ends as a failure
        body();
        std::fflush(nullptr);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

}  // namespace daemontest

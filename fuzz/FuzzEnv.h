// Shared set-up of the fuzz targets: a private base directory removed at exit
// and, for the targets that run the mail path, a tmp/ folder for working
// files and a configuration file, plus small checks on what they leave behind.
#pragma once

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "QorConfig.h"
#include "QorFile.h"
#include "QorMIMEParser.h"

namespace fuzzenv {

inline std::string& baseDir()
{
    static std::string dir;
    return dir;
}

inline std::string tmpDir()
{
    return baseDir() + "/tmp";
}

inline void removeBaseDir()
{
    (void)removeDirRecursive(baseDir().c_str(), 1);
}

// Writes bytes (NULs included) to path; aborts when it cannot.
inline void writeText(const std::string& path, const std::string& text)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) abort();
    if (fwrite(text.data(), 1, text.size(), f) != text.size() || fclose(f) != 0) abort();
}

// Makes the base directory for target name in $TMPDIR (else /tmp), removed
// with all it holds at exit.
inline void makeBaseDir(const char* name)
{
    const char* root = getenv("TMPDIR");
    std::string tmpl = std::string(root && *root ? root : "/tmp") + "/zepa-" + name + "-fuzz-XXXXXX";
    if (!mkdtemp(&tmpl[0])) abort();
    baseDir() = tmpl;
    (void)atexit(removeBaseDir);
}

// (Re)writes and loads the configuration whose [admin] tmp_path and
// [logs] log_path point into the base directory; moreAdmin goes into the
// [admin] section (a section given twice keeps only its last block), moreIni
// is appended.
inline void configure(const std::string& moreIni, const std::string& moreAdmin = std::string())
{
    const std::string ini = baseDir() + "/zepa.ini";
    writeText(ini, "[admin]\ntmp_path=" + tmpDir() + "\n" + moreAdmin + "[logs]\nlog_path=" + baseDir() + "\n" +
                       moreIni);
    if (QorConfig::setFileName(ini.c_str()) != 0 || QorConfig::reload() != 0) abort();
}

// Makes the base directory for target name, its tmp/ folder and the
// configuration (see configure).
inline void setUp(const char* name, const std::string& moreIni)
{
    makeBaseDir(name);
    if (mkdir(tmpDir().c_str(), 0700) != 0) abort();
    configure(moreIni);
}

// Paths of the entries of a directory, dot files aside.
inline std::vector<std::string> filesIn(const std::string& dir)
{
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') out.push_back(dir + "/" + e->d_name);
        closedir(d);
    }
    return out;
}

inline size_t entriesIn(const std::string& dir)
{
    return filesIn(dir).size();
}

// The whole message as the writer gives it; empty when it fails.
inline std::string writeOut(QorMIME& m)
{
    QorMemFile out("", O_WRONLY, 0600, 4096, nullptr);
    int r = m.write(&out);
    if (r < 0) return std::string();
    if (r != out.size()) abort();
    return std::string(reinterpret_cast<char*>(out.getBuffer()), static_cast<size_t>(out.size()));
}

}  // namespace fuzzenv

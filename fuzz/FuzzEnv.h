// Shared set-up of the fuzz targets: a private base directory removed at exit
// and, for the targets that run the mail path, a tmp/ folder for working
// files and a configuration file, plus small checks on what they leave behind.
#pragma once

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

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

inline void writeText(const std::string& path, const std::string& text)
{
    FILE* f = fopen(path.c_str(), "w");
    if (!f) abort();
    fputs(text.c_str(), f);
    fclose(f);
}

// Makes the base directory for target name, removed with all it holds at exit.
inline void makeBaseDir(const char* name)
{
    std::string tmpl = std::string("/tmp/zepa-") + name + "-fuzz-XXXXXX";
    if (!mkdtemp(&tmpl[0])) abort();
    baseDir() = tmpl;
    (void)atexit(removeBaseDir);
}

// Makes the base directory for target name and a configuration whose
// [admin] tmp_path and [logs] log_path point into it; moreIni is appended.
inline void setUp(const char* name, const std::string& moreIni)
{
    makeBaseDir(name);
    if (mkdir(tmpDir().c_str(), 0700) != 0) abort();
    const std::string ini = baseDir() + "/zepa.ini";
    writeText(ini, "[admin]\ntmp_path=" + tmpDir() + "\n[logs]\nlog_path=" + baseDir() + "\n" +
                       moreIni);
    if (QorConfig::setFileName(ini.c_str()) != 0 || QorConfig::reload() != 0) abort();
}

// Entries of a directory, dot files aside.
inline size_t entriesIn(const std::string& dir)
{
    size_t n = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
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

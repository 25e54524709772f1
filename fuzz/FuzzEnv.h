// Shared set-up of the fuzz targets: a private base directory removed at exit
// and, for the targets that run the mail path, a tmp/ folder for working
// files, a configuration file, patterns and quarantine directories, plus
// small checks on what they leave behind and an output that fails.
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
#include "ZelqaTestUtil.h"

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

// A path in the base directory.
inline std::string dirOf(const char* name)
{
    return baseDir() + "/" + name;
}

// The set-up of the targets that run the mail path: the base directory, a
// stamp file, the standard pattern files and the two quarantine directories
// "attachments" and "messages"; the configuration comes later.
inline void setUpMailPath(const char* name, const std::string& stampText)
{
    setUp(name, "");
    writeText(dirOf("stamp.txt"), stampText);
    if (!zelqatest::writeStandardPatterns(baseDir()) || mkdir(dirOf("attachments").c_str(), 0700) != 0 ||
        mkdir(dirOf("messages").c_str(), 0700) != 0) {
        abort();
    }
}

// An output that takes no more than limit bytes.
class ShortFile : public QorMemFile {
public:
    explicit ShortFile(size_t bytes) : QorMemFile("", O_WRONLY, 0600, 4096, nullptr), limit(bytes) {}
    using QorMemFile::write;
    int write(const unsigned char* buf, int len) override
    {
        if (len < 0 || static_cast<size_t>(len) > limit - static_cast<size_t>(size())) return -1;
        return QorMemFile::write(buf, len);
    }
    int writeLine(const std::string& line, int eol) override
    {
        if (line.size() + 2 > limit - static_cast<size_t>(size())) return -1;
        return QorMemFile::writeLine(line, eol);
    }

private:
    size_t limit;
};

// Every child points back at its parent and on to its next sibling.
inline void checkLinks(const QorMIMENode* n)
{
    const auto& children = n->getChildren();
    for (size_t i = 0; i < children.size(); ++i) {
        if (children[i]->getParent() != n) abort();
        const QorMIMENode* next = i + 1 < children.size() ? children[i + 1].get() : nullptr;
        if (children[i]->getNextSibling() != next) abort();
        checkLinks(children[i].get());
    }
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

// libFuzzer target for inline stamps: any bytes as a spooled message are
// parsed and given two stamps (the second one meets the tree the first left),
// then written out twice. A stamp never wraps a message twice, the tree stays
// linked as a tree, writing is repeatable, and every working file is gone
// once the message is destroyed.
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "QorConfig.h"
#include "QorFile.h"
#include "QorMIMEParser.h"
#include "QorTempFile.h"

namespace {

std::string baseDir;
std::string tmpDir;

void removeBaseDir()
{
    (void)removeDirRecursive(baseDir.c_str(), 1);
}

size_t entriesIn(const std::string& dir)
{
    size_t n = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

void writeText(const std::string& path, const char* text)
{
    FILE* f = fopen(path.c_str(), "w");
    if (!f) abort();
    fputs(text, f);
    fclose(f);
}

std::string writeOut(QorMIME& m)
{
    QorMemFile out("", O_WRONLY, 0600, 4096, nullptr);
    int r = m.write(&out);
    if (r < 0) return std::string();
    if (r != out.size()) abort();
    return std::string(reinterpret_cast<char*>(out.getBuffer()), static_cast<size_t>(out.size()));
}

// Every child points back at its parent and on to its next sibling.
void checkLinks(const QorMIMENode* n)
{
    const auto& children = n->getChildren();
    for (size_t i = 0; i < children.size(); ++i) {
        if (children[i]->getParent() != n) abort();
        const QorMIMENode* next = i + 1 < children.size() ? children[i + 1].get() : nullptr;
        if (children[i]->getNextSibling() != next) abort();
        checkLinks(children[i].get());
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char base[] = "/tmp/zepa-stamp-fuzz-XXXXXX";
    if (!mkdtemp(base)) abort();
    baseDir = base;
    (void)atexit(removeBaseDir);
    tmpDir = baseDir + "/tmp";
    if (mkdir(tmpDir.c_str(), 0700) != 0) abort();
    const std::string blocked = baseDir + "/blocked.txt";
    const std::string free = baseDir + "/free.txt";
    writeText(blocked, "<b>%FILE_NAME%</b> (%FILE_TYPE%) blocked: %SUBJECT% %MESSAGE_ID% caf\xC3\xA9\n");
    writeText(free, "Checked \xE2\x9C\x93 <virus free>\n");
    std::string ini = baseDir + "/zepa.ini";
    FILE* f = fopen(ini.c_str(), "w");
    if (!f) abort();
    fprintf(f,
            "[admin]\ntmp_path=%s\n[logs]\nlog_path=%s\n[notification]\ncharset=utf-8\n"
            "inline_file_blocked_msg=%s\ninline_virus_free_msg=%s\ninline_virus_detected_msg=%s\n"
            "inline_disclaimer_msg=%s\n",
            tmpDir.c_str(), base, blocked.c_str(), free.c_str(), blocked.c_str(), free.c_str());
    fclose(f);
    if (QorConfig::setFileName(ini.c_str()) != 0 || QorConfig::reload() != 0) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 20)) return 0;
    // The input's length picks the memory threshold, the stamps and where
    // they go, so no input bytes are spent on settings.
    static const int kThresholds[] = {64 * 1024, 0, 1, 4096};
    memFileThreshold = kThresholds[size % 4];
    const int firstKind = static_cast<int>((size / 4) % 4);
    const int location = static_cast<int>((size / 16) % 2);
    {
        static unsigned char none = 0;
        QorMemFile source("", O_RDONLY, 0600, static_cast<int>(size),
                          size ? const_cast<unsigned char*>(data) : &none);
        QorMIME m(&source, 0);
        if (!m.isValid() || m.empty()) return 0;
        QorFilterEvent event;
        event.fileName = "a<b>.exe";
        event.fileType = "Executable";
        const QorMIMENode* firstRoot = m.begin();
        (void)m.addInlineStamp(firstKind, location, &event);
        const QorMIMENode* secondRoot = m.begin();
        (void)m.addInlineStamp((firstKind + 1) % 4, 1 - location, &event);
        // A converted message has exactly one new level above the old root.
        const QorMIMENode* root = m.begin();
        if (m.isConverted()) {
            if (secondRoot != firstRoot && secondRoot != root) abort();  // wrapped twice
            if (root == firstRoot || root->getKind() != kNodeMultipart || root->getChildren().size() != 2)
                abort();
            if (root->getChildren()[0].get() != firstRoot && root->getChildren()[1].get() != firstRoot)
                abort();
        } else if (root != firstRoot) {
            abort();
        }
        checkLinks(root);
        std::string first = writeOut(m);
        if (writeOut(m) != first) abort();
    }
    if (entriesIn(tmpDir) != 0) abort();  // a working file outlived its message
    return 0;
}

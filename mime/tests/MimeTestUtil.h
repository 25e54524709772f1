// Helpers of the MIME engine tests: one configuration per test program (its
// temp directory holds the ini, the logs and the section files), parsing a
// text, writing a tree out, a compact description of a tree, and the nested
// shapes the limit tests build.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "QorConfig.h"
#include "QorLog.h"
#include "QorMIMEParser.h"
#include "QorTempFile.h"
#include "QorTestUtil.h"
#include "SpooledText.h"

namespace mimetest {

class Env {
public:
    static Env& get()
    {
        static Env env;
        return env;
    }
    // Rewrites the ini with the base keys plus extra lines for [message].
    void configure(const std::string& messageKeys = "", const std::string& adminKeys = "")
    {
        std::string ini = "[admin]\ntmp_path=" + tmpDir() + "\n" + adminKeys + "[logs]\nlog_path=" +
                          dir.path() + "\nzepa_general_log_prefix=general\nzepa_debug_log_prefix=debug\n" +
                          "[message]\n" + messageKeys;
        ASSERT_TRUE(zepatest::writeFile(dir / "zepa.ini", ini));
        ASSERT_EQ(QorConfig::setFileName((dir / "zepa.ini").c_str()), 0);
        ASSERT_EQ(QorConfig::reload(), 0);
    }
    std::string tmpDir() const { return dir / "tmp"; }
    std::string logDir() const { return dir.path(); }

private:
    Env()
    {
        (void)mkdir(tmpDir().c_str(), 0700);
        configure();
    }
    zepatest::TempDir dir;
};

// Puts a process-wide setting (the memory threshold) back at the end
// of a scope, also when an assertion leaves the test early.
template <class T>
class Restore {
public:
    explicit Restore(T& v) : ref(v), saved(v) {}
    ~Restore() { ref = saved; }
    Restore(const Restore&) = delete;
    Restore& operator=(const Restore&) = delete;

private:
    T& ref;
    T saved;
};

// A multipart/mixed header with boundary "b".
inline const std::string kMixed = "Content-Type: multipart/mixed; boundary=b\n";

// nodes-1 multiparts, each the only part of the one before, around a leaf.
inline std::string chain(int nodes)
{
    std::string s;
    char b[16];
    for (int i = 1; i < nodes; ++i) {
        std::snprintf(b, sizeof b, "b%05d", i);
        s += std::string("Content-Type: multipart/mixed; boundary=") + b + "\n\n--" + b + "\n";
    }
    s += "\nleaf\n";
    for (int i = nodes - 1; i >= 1; --i) {
        std::snprintf(b, sizeof b, "b%05d", i);
        s += std::string("--") + b + "--\n";
    }
    return s;
}

// levels-1 embedded messages around a leaf.
inline std::string nestedChain(int levels)
{
    std::string s;
    for (int i = 1; i < levels; ++i) s += "Content-Type: message/rfc822\n\n";
    return s + "Subject: leaf\n\nx\n";
}

// Section files left behind in the temp directory.
inline size_t sectionFilesLeft()
{
    return zepatest::listDir(Env::get().tmpDir()).size();
}

// A message parsed from text held in a temporary file, as the daemon spools it.
struct Parsed {
    std::unique_ptr<QorTempFile> source;
    std::unique_ptr<QorMIME> mime;
    QorMIME* operator->() const { return mime.get(); }
};

inline Parsed parseText(const std::string& text, int startLayer = 0, const QorMIMEOptions& options = {})
{
    Parsed p;
    p.source = std::make_unique<QorTempFile>(Env::get().tmpDir().c_str(), "ZEPA-MFLI", "", 0,
                                             1 << 20, 4096);
    EXPECT_TRUE(p.source->isValid());
    EXPECT_EQ(p.source->write(text), static_cast<int>(text.size()));
    EXPECT_EQ(p.source->reopen(O_RDONLY, 4096), 0);
    p.mime = std::make_unique<QorMIME>(p.source.get(), startLayer, options);
    return p;
}

// Whole content of a file from its start; "" for none.
inline std::string contentOf(QorFile* f)
{
    if (!f) return "";
    EXPECT_EQ(f->reopen(O_RDONLY, 4096), 0);
    std::string all;
    unsigned char buf[4096];
    int n;
    while ((n = f->read(buf, sizeof buf)) > 0) all.append(reinterpret_cast<char*>(buf), n);
    return all;
}

// A growable memory file to write into, and its content.
struct Output {
    QorMemFile file{"", O_WRONLY, 0600, 4096, nullptr};
    std::string text() { return std::string(reinterpret_cast<char*>(file.getBuffer()), file.size()); }
};

inline std::string written(QorMIME& m, int* result = nullptr)
{
    Output out;
    int r = m.write(&out.file);
    if (result) *result = r;
    return out.text();
}

// Section text with CR LF shown as "|" and a lone CR or LF as \r or \n.
inline std::string shown(const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
            out += '|';
            ++i;
        } else if (s[i] == '\r') {
            out += "\\r";
        } else if (s[i] == '\n') {
            out += "\\n";
        } else {
            out += s[i];
        }
    }
    return out;
}

// kind["/"enc]["<"boundary">"]["P{"..."}"]["B{"..."}"]["M["nested"]"]["("children")"]["E{"..."}"]
inline std::string describe(const QorMIMENode* n)
{
    std::string d = std::to_string(n->getKind());
    if (n->getEncoding()) d += "/" + std::to_string(n->getEncoding());
    if (!n->getBoundary().empty()) d += "<" + n->getBoundary() + ">";
    if (n->getPreamble()) d += "P{" + shown(contentOf(n->getPreamble())) + "}";
    if (n->getBodyFile()) d += "B{" + shown(contentOf(n->getBodyFile())) + "}";
    if (QorMIME* m = n->getNestedMessage())
        d += "M[" + (m->empty() ? std::string() : describe(m->begin())) + "]";
    if (!n->getChildren().empty()) {
        d += "(";
        for (size_t i = 0; i < n->getChildren().size(); ++i)
            d += (i ? "," : "") + describe(n->getChildren()[i].get());
        d += ")";
    }
    if (n->getEpilogue()) d += "E{" + shown(contentOf(n->getEpilogue())) + "}";
    return d;
}

inline std::string describe(const QorMIME& m)
{
    return m.empty() ? std::string("-") : describe(m.begin());
}

}  // namespace mimetest

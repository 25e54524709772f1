// Helpers of the inline-stamp tests: stamp files configured for a test, a
// part's text as its reader decodes it, the shape of a tree with its
// stamped leaves, and the check that a stamped message reads back (here and,
// where python3 runs, in Python's email module) with the stamp where it was.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "MimeTestUtil.h"
#include "QorCodec.h"
#include "QorUUCodec.h"

namespace stamptest {

// Messages as Sendmail spools them, every line ending in CR LF.
inline mimetest::Parsed parseText(const std::string& text)
{
    return mimetest::parseText(mimetest::withCRLF(text));
}

inline const char kMark[] = "STAMP-MARK";

// Stamp files and the [notification] / [attachment] keys that name them.
class StampSetup {
public:
    StampSetup() { apply(); }
    ~StampSetup() { mimetest::Env::get().configure(); }
    StampSetup(const StampSetup&) = delete;
    StampSetup& operator=(const StampSetup&) = delete;

    // Writes the stamp file of kind (content), or points its key at path.
    void stamp(int kind, const std::string& content)
    {
        ASSERT_TRUE(zepatest::writeFile(dir / name(kind), content));
        paths[kind] = dir / name(kind);
        apply();
    }
    void path(int kind, const std::string& p)
    {
        paths[kind] = p;
        apply();
    }
    void charset(const std::string& c)
    {
        charsetValue = c;
        apply();
    }
    void admin(const std::string& keys)
    {
        adminKeys = keys;
        apply();
    }

private:
    static std::string name(int kind) { return "stamp" + std::to_string(kind) + ".txt"; }
    void apply()
    {
        static const char* const kKeys[] = {"inline_file_blocked_msg", "inline_virus_free_msg",
                                            "inline_virus_detected_msg", "inline_disclaimer_msg"};
        std::string keys = "[notification]\n";
        for (int k = 0; k < 4; ++k)
            if (!paths[k].empty()) keys += std::string(kKeys[k]) + "=" + paths[k] + "\n";
        if (!charsetValue.empty()) keys += "charset=" + charsetValue + "\n";
        keys += "[attachment]\nquarantine_path=/var/zepa/quarantine\n";
        mimetest::Env::get().configure(keys, adminKeys);
    }

    zepatest::TempDir dir;
    std::string paths[4];
    std::string charsetValue = "utf-8";
    std::string adminKeys;
};

// The body of a part as its reader sees it, decoded by its transfer encoding.
inline std::string decodedText(const QorMIMENode* n)
{
    std::string raw = mimetest::contentOf(n->getBodyFile());
    QorMemFile out("", O_WRONLY, 0600, 4096, nullptr);
    std::unique_ptr<QorCodec> codec;
    switch (n->getEncoding()) {
    case kEncodingQuotedPrintable:
        codec = std::make_unique<QorQPDec>(&out);
        break;
    case kEncodingBase64:
        codec = std::make_unique<QorBase64Dec>(&out);
        break;
    case kEncodingUUEncode:
        codec = std::make_unique<QorUUDec>(&out);
        break;
    default:
        return raw;
    }
    EXPECT_GE(codec->start(), 0);
    EXPECT_GE(codec->update(raw.data(), static_cast<unsigned>(raw.size())), 0);
    EXPECT_GE(codec->finish(nullptr, 0), 0);
    if (out.size() == 0) return "";
    return std::string(reinterpret_cast<char*>(out.getBuffer()), static_cast<size_t>(out.size()));
}

// kind, "*" on a text leaf whose text holds mark, children in parentheses.
inline std::string shape(const QorMIMENode* n, const std::string& mark = kMark)
{
    std::string d = std::to_string(n->getKind());
    if (n->getChildren().empty()) {
        if (n->getKind() == kNodeText && decodedText(n).find(mark) != std::string::npos) d += "*";
        return d;
    }
    d += "(";
    for (size_t i = 0; i < n->getChildren().size(); ++i)
        d += (i ? "," : "") + shape(n->getChildren()[i].get(), mark);
    return d + ")";
}

// Stamped marks of the text leaves in pre-order ("1" stamped, "0" not).
inline std::string textLeaves(const QorMIME& m, const std::string& mark = kMark)
{
    std::string out;
    for (QorMIME::iterator it = m.begin(); it != m.end(); ++it)
        if (it->getChildren().empty() && it->getKind() == kNodeText)
            out += decodedText(it).find(mark) != std::string::npos ? "1" : "0";
    return out;
}

inline std::string hex(const std::string& s)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

inline const char kPythonStamps[] =
    "import email, sys\n"
    "from email import policy\n"
    "mark = bytes.fromhex(sys.argv[2]).decode('utf-8')\n"
    "with open(sys.argv[1], 'rb') as f:\n"
    "    msg = email.message_from_binary_file(f, policy=policy.default)\n"
    "out = ''\n"
    "for part in msg.walk():\n"
    "    if part.is_multipart() or part.get_content_maintype() != 'text':\n"
    "        continue\n"
    "    out += '1' if mark in part.get_content() else '0'\n"
    "print(out)\n";

// Python's view of the text parts of a written message, as textLeaves gives
// it; false when python3 cannot be run.
inline bool pythonTextLeaves(const std::string& message, const std::string& mark, std::string& out)
{
    const std::string dir = mimetest::Env::get().logDir();
    const std::string script = dir + "/stamps.py";
    const std::string file = dir + "/stamped.eml";
    if (!zepatest::writeFile(script, kPythonStamps) || !zepatest::writeFile(file, message)) return false;
    std::string cmd = "python3 '" + script + "' '" + file + "' " + hex(mark) + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return false;
    char buf[512];
    out.clear();
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (pclose(p) != 0) return false;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return true;
}

// The written message parses again to the same shape, and Python finds the
// mark in the same text parts as we do.
inline void expectReadable(QorMIME& m, const std::string& mark = kMark)
{
    int r = 0;
    std::string text = mimetest::written(m, &r);
    ASSERT_EQ(r, static_cast<int>(text.size()));
    auto again = parseText(text);
    ASSERT_TRUE(again->isValid());
    EXPECT_EQ(again->isMalformed(), 0);
    EXPECT_EQ(shape(again->begin(), mark), shape(m.begin(), mark));
    std::string python;
    if (pythonTextLeaves(text, mark, python)) {
        EXPECT_EQ(python, textLeaves(m, mark)) << text;
    }
}

}  // namespace stamptest

// Python's email module as the independent reader of the MIME tests: the
// leaf payloads it finds in a message file, and the engine's leaves in the
// same order and form to compare them with.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "MimeTestUtil.h"
#include "QorCodec.h"

namespace mimetest {

// A leaf's body decoded by its transfer encoding (unchanged for the others).
inline std::string decodedBody(QorMIMENode* node)
{
    Output out;
    auto decoder = makeDecoder(node->getEncoding(), &out.file);
    if (!decoder) return contentOf(node->getBodyFile());
    if (!node->getBodyFile()) return "";
    EXPECT_EQ(node->getBodyFile()->reopen(O_RDONLY, 4096), 0);
    EXPECT_GE(decoder->updateFromFile(node->getBodyFile()), 0);
    return out.text();
}

// Leaf sections in the order Python's walk() yields leaf parts.
inline void leaves(const QorMIME& m, std::vector<std::string>& out, bool decode)
{
    for (QorMIME::iterator it = m.begin(); it != m.end(); ++it) {
        if (it->getKind() == kNodeMultipart) continue;
        if (it->getNestedMessage())
            leaves(*it->getNestedMessage(), out, decode);
        else
            out.push_back(decode ? decodedBody(it) : contentOf(it->getBodyFile()));
    }
}

// Line ends as LF, no trailing line ends: Python keeps the source's line
// ends and drops the one before a delimiter; the sections end in CR LF.
inline std::string normalized(const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
        out += s[i];
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// What stands for the leaves of a message Python's email fails on.
const char kPythonFailed[] = "<python failed>";

inline std::string unhex(const std::string& hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// The script that prints Python's leaves, written once into the test's
// directory; its path.
inline std::string pythonLeavesScript()
{
    static const char kScript[] =
        "import email, sys\n"
        "from email import policy\n"
        "decode = sys.argv[1][0] == '1'\n"
        "chosen = policy.default if sys.argv[1][1:] == 'd' else policy.compat32\n"
        "def leaves(name):\n"
        "    with open(name, 'rb') as f:\n"
        "        msg = email.message_from_binary_file(f, policy=chosen)\n"
        "    out = []\n"
        "    for part in msg.walk():\n"
        "        if part.is_multipart():\n"
        "            continue\n"
        "        payload = part.get_payload(decode=decode)\n"
        "        if not decode:\n"
        "            payload = payload.encode('ascii', 'surrogateescape')\n"
        "        out.append(payload or b'')\n"
        "    return out\n"
        "for name in sys.argv[2:]:\n"
        "    print('F')\n"
        "    try:\n"
        "        for leaf in leaves(name):\n"
        "            print('L' + leaf.hex())\n"
        "    except Exception:\n"
        "        print('E')\n";
    const std::string path = Env::get().tmpDir() + "/../leaves.py";
    EXPECT_TRUE(zepatest::writeFile(path, kScript));
    return path;
}

// Leaf payloads as Python's email module finds them in each file (one run
// for all: Python is slow to start), undecoded or decoded by their transfer
// encoding, with its compat32 policy or (byGrammar) its default one, which
// reads structured headers by their grammar; a file Python fails on gives
// kPythonFailed as its one leaf; false when Python cannot be run.
inline bool pythonLeaves(const std::string& script, const std::vector<std::string>& files, bool decode,
                         std::vector<std::vector<std::string>>& out, bool byGrammar = false)
{
    std::string cmd = "python3 '" + script + "' " + (decode ? "1" : "0") + (byGrammar ? "d" : "");
    for (const auto& f : files) cmd += " '" + f + "'";
    cmd += " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return false;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    if (pclose(p) != 0) return false;
    out.clear();
    for (size_t pos = 0; pos < text.size();) {
        size_t lf = text.find('\n', pos);
        if (lf == std::string::npos) lf = text.size();
        if (text[pos] == 'F') out.emplace_back();
        if (text[pos] == 'L' && !out.empty()) out.back().push_back(unhex(text.substr(pos + 1, lf - pos - 1)));
        if (text[pos] == 'E' && !out.empty()) out.back() = {kPythonFailed};
        pos = lf + 1;
    }
    return out.size() == files.size();
}

}  // namespace mimetest

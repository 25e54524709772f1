// Edits the scanning pipeline and the verdict make on a parsed tree (a part
// removed, never a multipart's last, an empty part inserted, headers set, removed, added and copied, a
// body replaced, the root wrapped in a new multipart), applied to hostile
// trees: the tree stays linked as a tree, writing is repeatable, and what is
// written parses again, whole and well-formed, until the wrap adds a level;
// an output that fails fails the write, and a message without root writes
// nothing.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "FuzzEnv.h"
#include "QorMIMEParser.h"
#include "QorTempFile.h"

namespace fuzzenv {

inline std::string writeTwice(QorMIME& m)
{
    const std::string first = writeOut(m);
    if (writeOut(m) != first) abort();
    QorMemFile headers("", O_WRONLY, 0600, 4096, nullptr);
    QorMemFile body("", O_WRONLY, 0600, 4096, nullptr);
    if (m.writeHeaders(&headers) < 0 || m.writeBody(&body) < 0) abort();
    // The whole message is its header block, the line that ends it, its body.
    const std::string h(reinterpret_cast<char*>(headers.getBuffer()), static_cast<size_t>(headers.size()));
    const std::string b(reinterpret_cast<char*>(body.getBuffer()), static_cast<size_t>(body.size()));
    if (first != h + "\r\n" + b && first != h + "\n" + b) abort();
    return first;
}

inline void checkParsesAgain(const std::string& text, const QorMIMEOptions& options)
{
    QorMemFile again("", O_RDONLY, 0600, static_cast<int>(text.size()),
                     reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())));
    QorMIME reread(&again, 0, options);
    if (text.empty()) return;
    if (!reread.isValid() || reread.isMalformed()) abort();
}

// Parses data within options and, when it is well-formed, edits and checks it.
inline void editTree(const unsigned char* data, size_t size, const QorMIMEOptions& options)
{
    static unsigned char none = 0;
    QorMemFile source("", O_RDONLY, 0600, static_cast<int>(size), size ? const_cast<unsigned char*>(data) : &none);
    QorMIME m(&source, 0, options);
    std::string line;
    if (m.readLine(line, 0, 0) != 0) abort();  // the source is not read once the tree is built
    if (!m.isValid() || m.isMalformed() || m.empty()) return;

    std::vector<QorMIMENode*> nodes;
    for (QorMIME::iterator it = m.begin(); it != m.end(); ++it) nodes.push_back(it);
    QorMIMENode* root = m.begin();
    for (size_t i = 0; i < nodes.size(); ++i) {
        QorMIMENode* n = nodes[i];
        (void)n->setHeader(kHeaderSubject, "edited\r\nBcc: x");
        (void)n->removeHeader(kHeaderContentDisposition, 0);
        if (n->addHeaderLine("X-ZEPA-Edited: a\r\nb") != 0) abort();
        if (n->getKind() != kNodeMultipart && !n->getNestedMessage() && i % 2 == 1) {
            // A cleaned part: a new body of its own.
            auto body = std::make_unique<QorMemFile>("", O_WRONLY, 0600, 64, nullptr);
            if (body->write(reinterpret_cast<const unsigned char*>("cleaned"), 7) != 7) abort();
            QorFile* old = n->getBodyFile();
            n->setBodyFile(body.release());
            delete old;
        }
    }
    // A deleted attachment: every third node below the root, unless it
    // already goes with one removed above it.
    std::vector<QorMIMENode*> doomed;
    for (size_t i = 3; i < nodes.size(); i += 3) {
        bool below = false;
        for (const QorMIMENode* p = nodes[i]->getParent(); p; p = p->getParent())
            for (const QorMIMENode* d : doomed) below = below || p == d;
        if (!below) doomed.push_back(nodes[i]);
    }
    for (QorMIMENode* n : doomed) (void)m.removeNode(n);
    // An empty part in front of the first child, with the root's headers.
    if (!root->getChildren().empty()) {
        auto fresh = std::make_unique<QorMIMENode>();
        root->copyProprietaryHeaders(fresh.get());
        fresh->parseContentType({"text/plain", "boundary=unused"});
        // The first child is in the tree: the tree takes the node.
        (void)m.insertNode(root->getChildren().front().get(), fresh.release());
    }
    checkLinks(m.begin());
    checkParsesAgain(writeTwice(m), options);

    // The stamp's wrap: one level more, whose reparse may pass the layer limit.
    if (m.shrinkToMultipart() != 0 || !m.isConverted()) abort();
    checkLinks(m.begin());
    const std::string wrapped = writeTwice(m);

    // An output that takes only half of it fails the write.
    ShortFile half(wrapped.size() / 2);
    if (m.write(&half) != -1) abort();
    // Without its root the message writes nothing.
    if (m.removeNode(m.begin()) != m.end() || !m.empty()) abort();
    QorMemFile nothing("", O_WRONLY, 0600, 64, nullptr);
    if (m.write(&nothing) != 0 || m.writeHeaders(&nothing) != 0 || m.writeBody(&nothing) != 0 || nothing.size() != 0)
        abort();
}

}  // namespace fuzzenv

// Subject decoding: each encoded word goes through a Base64 or Q decoder in
// memory, is bounded in size, converted to the target charset through UTF-8
// and stripped of control characters.
#include "QorSubject.h"

#include <fcntl.h>

#include <cstring>
#include <vector>

#include "QorBaseObj.h"
#include "QorCodec.h"
#include "QorFile.h"
#include "QorICUWrapper.h"
#include "QorLog.h"
#include "QorMIMEText.h"

namespace {

constexpr const char* kSource = "../daemon/c_c++/src/QorMIMEParser";
constexpr const char* kLongSubject = "Suspecious long subject line, give up subject decoding.";
// First allocation of a decoded word; most words are short.
constexpr int kWordBufferSize = 256;

// Runs one decoder over the word's text; false when the output failed.
bool runDecoder(QorCodec& decoder, const std::string& text)
{
    return decoder.start() >= 0 &&
           decoder.finish(text.data(), static_cast<unsigned>(text.size())) >= 0;
}

// Decodes one word's text into decoded, in memory: a subject costs no file,
// however many words it has. False ends subject decoding.
bool decodeWordText(const std::string& text, bool base64, std::string& decoded)
{
    QorMemFile memory("", O_WRONLY, 0600, kWordBufferSize, nullptr);
    bool written = memory.isValid();
    if (written && base64) {
        QorBase64Dec decoder(&memory);
        written = runDecoder(decoder, text);
    } else if (written) {
        QorQPDec decoder(&memory, 1);
        written = runDecoder(decoder, text);
    }
    if (!written) {
        if (QorLog::getLevel() > 0)
            QorLog::getLog(kLogGeneral) << "[ERROR] Out of memory while decoding a subject." << std::endl;
        return false;
    }
    if (memory.size() > kMaxDecodedWord) {
        if (base64 && QorLog::getLevel() > 1) {
            QorLog::getLog(kLogGeneral) << kLongSubject << std::endl;
        } else if (!base64 && QorLog::getLevel() > 2) {
            QorLog::getLog(kLogDebug) << QOR_SITE(kSource) << kLongSubject << std::endl;
        }
        return false;
    }
    decoded.append(reinterpret_cast<const char*>(memory.getBuffer()),
                   static_cast<size_t>(memory.size()));
    return true;
}

// Every control character but TAB becomes one space (text in UTF-8, as ICU
// writes it): C0, DEL and C1, whose NEL ends a line for some readers.
std::string blankControls(const std::string& s)
{
    std::string r;
    r.reserve(s.size());
    appendControlsAs(r, s, ' ', true);
    return r;
}

// Whatever the target charset, no byte of the result may end a line.
void blankLineBreaks(std::string& s)
{
    for (char& ch : s) {
        if (ch == '\r' || ch == '\n' || ch == '\0') ch = ' ';
    }
}

}  // namespace

int decodeSubject(const std::string& subject, std::string& out, const char* toCharset)
{
    // Without a "?" no word is encoded: most subjects and file names.
    if (subject.find('?') == std::string::npos) {
        if (subject.find_first_not_of(" \r\n\t") != std::string::npos) out.clear();
        return 0;
    }
    std::vector<std::string> words;
    tokenize(subject, words, " \r\n\t", 1);
    if (words.empty()) return 0;
    out.clear();

    std::vector<std::string> pieces;
    for (std::string& word : words) {
        trimLeft(word, "=");
        trimRight(word, "=");
        tokenize(word, pieces, "?", 1);
        if (pieces.size() != 3) break;

        char encoding = pieces[1][0];
        bool base64 = encoding == 'B' || encoding == 'b';
        if (!base64 && encoding != 'Q' && encoding != 'q') {
            if (QorLog::getLevel() > 2) {
                QorLog::getLog(kLogDebug)
                    << QOR_SITE(kSource) << "Unsupported subject encoding, give up." << std::endl;
            }
            break;
        }
        std::string decoded;
        if (!decodeWordText(pieces[2], base64, decoded)) break;

        // Through UTF-8, where every control character is one byte below 0x20.
        std::string utf8;
        if (convertCharset("UTF-8", pieces[0].c_str(), decoded, utf8) < 1) break;
        std::string converted;
        if (convertCharset(toCharset, "UTF-8", blankControls(utf8), converted) < 1) break;
        blankLineBreaks(converted);
        out += converted;
    }
    return static_cast<int>(out.size());
}

// One pass: each "=?" opens at most one search for its charset's "?" and
// one for its closing "?="; a search that met a line end or the end of the
// text without a "?=" answers for every later word whose text begins before
// that point, so no byte is looked at again for each "=?" that precedes it.
int decodeEncodedWords(const std::string& text, std::string& out)
{
    out.clear();
    const size_t n = text.size();
    out.reserve(n);  // decoded words are mostly shorter than written
    int words = 0;
    size_t pos = 0;                          // first byte not yet in out
    size_t next = 0;                         // where the search for a word goes on
    size_t lastWordEnd = std::string::npos;  // where the last decoded word ended
    size_t noCloseUpTo = 0;  // a word whose text begins at or before it has no "?="
    auto lineEnd = [](char c) { return c == '\r' || c == '\n'; };
    for (;;) {
        const size_t start = text.find("=?", next);
        if (start == std::string::npos) break;
        size_t q1 = start + 2;  // the "?" after the charset
        while (q1 < n && text[q1] != '?' && !lineEnd(text[q1])) ++q1;
        const char letter = q1 + 2 < n && text[q1] == '?' ? text[q1 + 1] : '\0';
        size_t close = std::string::npos;
        if ((letter == 'B' || letter == 'b' || letter == 'Q' || letter == 'q') && text[q1 + 2] == '?' &&
            q1 + 3 > noCloseUpTo) {
            size_t c = q1 + 3;
            while (c + 1 < n && !lineEnd(text[c]) && !(text[c] == '?' && text[c + 1] == '=')) ++c;
            if (c + 1 < n && !lineEnd(text[c]))
                close = c;
            else
                noCloseUpTo = c;
        }
        if (close == std::string::npos) {  // not a word: copied with the text around it
            next = start + 2;
            continue;
        }
        std::string charset = text.substr(start + 2, q1 - start - 2);
        charset = charset.substr(0, charset.find('*'));  // RFC 2231 language
        const bool base64 = letter == 'B' || letter == 'b';
        std::string decoded, utf8;
        const bool good = decodeWordText(text.substr(q1 + 3, close - q1 - 3), base64, decoded) &&
                          (decoded.empty() || convertCharset("UTF-8", charset.c_str(), decoded, utf8) > 0);
        const bool blankGap = text.find_first_not_of(" \t\r\n", pos) >= start;
        if (!(good && lastWordEnd == pos && blankGap)) out.append(text, pos, start - pos);
        if (good) {
            out += blankControls(utf8);
            ++words;
            lastWordEnd = close + 2;
        } else {
            out.append(text, start, close + 2 - start);
        }
        pos = next = close + 2;
    }
    if (pos < n) out.append(text, pos, std::string::npos);
    return words;
}

// Structured header values read by their grammar, step by step as Python's
// email reads them under its default policy (its header value parser and
// the string it writes the parse back as), quirks and error recovery
// included: a boundary, media type, transfer encoding or file name read
// otherwise than such readers read it is a part or a name the filters miss.
// Every step moves forward through the value or gives up where it stands;
// the searches for an encoded word's end use indexes built once per text.
#include "QorMIMEGrammar.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "QorICUWrapper.h"
#include "QorMIMECodes.h"
#include "QorMIMEParams.h"
#include "QorMIMEText.h"

namespace {

using std::string;
using std::string_view;

constexpr size_t kNone = string_view::npos;

enum CharClass : uint8_t {
    kWsp = 1,        // blanks that separate tokens
    kSpecial = 2,    // RFC 2822 specials
    kTspecial = 4,   // RFC 2045 tspecials
    kAttrEnd = 8,    // what ends a parameter name or an unquoted value
    kPhraseEnd = 16, // specials that end a phrase
    kPlainType = 32,   // a plain token character (see readsAsReceived)
    kPlainName = 64,   // ... of a parameter name
    kPlainValue = 128, // ... of an unquoted parameter value
};
// What ends an extended parameter's unquoted run: kAttrEnd but "%" (a class
// of its own in the second table).
constexpr uint8_t kExtendedAttrEnd = 1;

struct ClassTable {
    uint8_t v[256];
};

constexpr ClassTable makeClasses()
{
    ClassTable t{};
    const char* specials = "()<>@,:;.\\\"[]";
    for (const char* s = specials; *s; ++s) t.v[static_cast<unsigned char>(*s)] |= kSpecial | kTspecial | kAttrEnd;
    for (const char* s = "/?="; *s; ++s) t.v[static_cast<unsigned char>(*s)] |= kTspecial | kAttrEnd;
    t.v[static_cast<unsigned char>('.')] &= static_cast<uint8_t>(~(kTspecial | kAttrEnd));
    for (const char* s = "*'%"; *s; ++s) t.v[static_cast<unsigned char>(*s)] |= kAttrEnd;
    for (const char* s = " \t"; *s; ++s) t.v[static_cast<unsigned char>(*s)] |= kWsp | kAttrEnd;
    for (const char* s = ")<>@,:;\\[]"; *s; ++s) t.v[static_cast<unsigned char>(*s)] |= kPhraseEnd;
    for (unsigned c = 0x21; c < 0x100; ++c) {
        if (c == 0x7F || (t.v[c] & kTspecial)) continue;
        t.v[c] |= kPlainType;
        if (c != '*' && c != '\'' && c != '%') t.v[c] |= kPlainName;
        if (c != '*' && c != '\'') t.v[c] |= kPlainValue;
    }
    return t;
}

constexpr ClassTable kClasses = makeClasses();

constexpr ClassTable makeExtendedEnds()
{
    ClassTable t{};
    for (unsigned c = 0; c < 0x100; ++c)
        if ((kClasses.v[c] & kAttrEnd) && c != '%') t.v[c] = kExtendedAttrEnd;
    return t;
}

constexpr ClassTable kExtendedEnds = makeExtendedEnds();

bool is(char c, uint8_t cls)
{
    return (kClasses.v[static_cast<unsigned char>(c)] & cls) != 0;
}

bool wsp(char c)
{
    return is(c, kWsp);
}
bool cfwsLeader(char c)
{
    return c == '(' || wsp(c);
}
bool atomEnd(char c)
{
    return is(c, kSpecial | kWsp);
}
bool tokenEnd(char c)
{
    return is(c, kTspecial | kWsp);
}
// The ends of a parameter's name and of an unquoted value.
struct AttrEnd {
    bool operator()(char c) const { return is(c, kAttrEnd); }
};
struct ExtendedAttrEnd {
    bool operator()(char c) const { return kExtendedEnds.v[static_cast<unsigned char>(c)] != 0; }
};
constexpr AttrEnd attrEnd{};
constexpr ExtendedAttrEnd extendedAttrEnd{};
bool phraseEnd(char c)
{
    return is(c, kPhraseEnd);
}

// A text being read, with the indexes an encoded word needs: where each
// "?=" and each "?" stands. Built at the first encoded word, so that trying
// one costs a binary search, not a search to the end of the text; they hold
// a position per "?", not per byte, as most of a value is other text.
class Text {
public:
    explicit Text(string_view s) : text(s) {}
    size_t size() const { return text.size(); }
    char operator[](size_t i) const { return text[i]; }
    string_view sub(size_t from, size_t to) const { return text.substr(from, to - from); }
    bool wordAt(size_t i) const { return i + 1 < text.size() && text[i] == '=' && text[i + 1] == '?'; }

    // First "?=" at or after from; kNone when there is none (and for a text
    // too long to index, which no header field is).
    size_t closeAt(size_t from)
    {
        if (!index()) return kNone;
        const auto at = std::lower_bound(closes.begin(), closes.end(), from);
        return at == closes.end() ? kNone : *at;
    }
    size_t questions(size_t from, size_t to)
    {
        if (!index()) return 0;
        return static_cast<size_t>(std::lower_bound(marks.begin(), marks.end(), to) -
                                   std::lower_bound(marks.begin(), marks.end(), from));
    }

private:
    bool index()
    {
        if (indexed) return true;
        if (text.size() >= UINT32_MAX) return false;
        for (size_t i = text.find('?'); i != kNone; i = text.find('?', i + 1)) {
            marks.push_back(static_cast<uint32_t>(i));
            if (i + 1 < text.size() && text[i + 1] == '=') closes.push_back(static_cast<uint32_t>(i));
        }
        indexed = true;
        return true;
    }

    string_view text;
    bool indexed = false;
    std::vector<uint32_t> closes;  // where each "?=" starts
    std::vector<uint32_t> marks;   // where each "?" stands
};

void appendEscaped(string& out, string_view text, const char* escaped)
{
    for (char c : text) {
        for (const char* e = escaped; *e; ++e)
            if (c == *e) {
                out += '\\';
                break;
            }
        out += c;
    }
}

void appendQuoted(string& out, string_view text)
{
    out += '"';
    appendEscaped(out, text, "\\\"");
    out += '"';
}

// Blanks, and Python's other white space right after them; written to out
// unless it is null (so for the other readers below).
void fws(Text& t, size_t& p, string* out)
{
    const size_t from = p;
    while (p < t.size() && isPythonBlank(static_cast<unsigned char>(t[p]))) ++p;
    if (out) out->append(t.sub(from, p));
}

// Text up to a blank or an unescaped end character, quoted pairs unquoted;
// a backslash before a blank or the end is dropped.
void ptext(Text& t, size_t& p, char end1, char end2, string* text)
{
    bool escape = false;
    size_t from = p;  // the first byte not yet written to text
    for (; p < t.size(); ++p) {
        const char c = t[p];
        if (c == ' ' || c == '\t') break;
        if (c == '\\' && !escape) {
            if (text) text->append(t.sub(from, p));
            from = p + 1;
            escape = true;
            continue;
        }
        if (escape)
            escape = false;
        else if (c == end1 || c == end2)
            break;
    }
    if (text) text->append(t.sub(from, p));
}

// A comment at p, nested ones included, written with its specials escaped;
// an unclosed one is closed.
void comment(Text& t, size_t& p, string* out)
{
    size_t depth = 0;
    string text;
    do {
        if (p >= t.size()) {
            if (out) out->append(depth, ')');
            return;
        }
        const char c = t[p];
        if (c == '(' || c == ')') {
            if (out) *out += c;
            ++p;
            depth = c == '(' ? depth + 1 : depth - 1;
        } else if (wsp(c)) {
            fws(t, p, out);
        } else if (out) {
            text.clear();
            ptext(t, p, '(', ')', &text);
            appendEscaped(*out, text, "\\()");
        } else {
            ptext(t, p, '(', ')', nullptr);
        }
    } while (depth > 0);
}

void cfws(Text& t, size_t& p, string* out)
{
    while (p < t.size() && cfwsLeader(t[p])) {
        if (wsp(t[p]))
            fws(t, p, out);
        else
            comment(t, p, out);
    }
}

constexpr string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// binascii.a2b_base64 as Python runs it without strict mode: an "=" that
// completes the padding ends the data. False when a group is left open.
bool looseBase64(string_view s, string& out)
{
    int quad = 0, pads = 0;
    unsigned left = 0;
    for (char ch : s) {
        if (ch == '=') {
            if (quad >= 2 && quad + ++pads >= 4) return true;
            continue;
        }
        const size_t v = kBase64Alphabet.find(ch);
        if (v == kNone) continue;
        pads = 0;
        const unsigned x = static_cast<unsigned>(v);
        switch (quad) {
        case 0:
            left = x;
            break;
        case 1:
            out += static_cast<char>((left << 2) | (x >> 4));
            left = x & 0x0F;
            break;
        case 2:
            out += static_cast<char>((left << 4) | (x >> 2));
            left = x & 0x03;
            break;
        default:
            out += static_cast<char>((left << 6) | x);
            break;
        }
        quad = (quad + 1) % 4;
    }
    return quad == 0;
}

// Base64 of an encoded word as Python decodes it: strict with the padding
// made up, else loose, else loose with "==" added, else the text itself.
string wordBase64(string_view s)
{
    size_t chars = 0;
    while (chars < s.size() && kBase64Alphabet.find(s[chars]) != kNone) ++chars;
    size_t pads = 0;
    while (chars + pads < s.size() && s[chars + pads] == '=') ++pads;
    const size_t made = s.size() % 4 ? 4 - s.size() % 4 : 0;
    const size_t q = chars % 4;
    const bool strict = chars + pads == s.size() && pads + made <= 3 &&
                        ((q == 0 && pads + made == 0) || (q == 2 && pads + made == 2) || (q == 3 && pads + made == 1));
    string out;
    if (strict || looseBase64(s, out)) {
        if (strict) (void)looseBase64(s, out);
        return out;
    }
    out.clear();
    if (looseBase64(string(s) + "==", out)) return out;
    return string(s);
}

string wordQ(string_view s)
{
    string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '=' && i + 2 < s.size() && hexDigitValue(s[i + 1]) >= 0 && hexDigitValue(s[i + 2]) >= 0) {
            out += static_cast<char>(hexDigitValue(s[i + 1]) * 16 + hexDigitValue(s[i + 2]));
            i += 2;
        } else {
            out += s[i] == '_' ? ' ' : s[i];
        }
    }
    return out;
}

// Charsets that leave ASCII as it is, as mail most often names them.
bool keepsAscii(const string& charset)
{
    static const struct {
        const char* name;
        bool prefix;  // any name that begins so
    } kNames[] = {{"us-ascii", false}, {"ascii", false},     {"ansi_x3.4-1968", false}, {"ansi-x3.4-1968", false},
                  {"utf-8", false},    {"utf8", false},      {"iso-8859-", true},       {"latin1", false},
                  {"windows-125", true}};
    for (const auto& k : kNames) {
        const size_t n = std::char_traits<char>::length(k.name);
        if (charset.size() < n || (!k.prefix && charset.size() != n)) continue;
        bool same = true;
        for (size_t i = 0; i < n && same; ++i)
            same = lowerAscii(static_cast<unsigned char>(charset[i])) == static_cast<unsigned char>(k.name[i]);
        if (same) return true;
    }
    return false;
}

// Bytes in charset as UTF-8; as they are when the charset is unknown.
string fromCharset(const string& charset, const string& bytes)
{
    if (std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }) &&
        keepsAscii(charset))
        return bytes;
    string utf8;
    if (!bytes.empty() && convertCharset("UTF-8", charset.c_str(), bytes, utf8) > 0) return utf8;
    return bytes;
}

// An RFC 2047 word at p ("=?" there), decoded into text; false (p kept)
// when it is none. Its end is the first "?=", or the next one when two
// hexadecimal digits follow and the charset and encoding are not complete.
bool encodedWord(Text& t, size_t& p, string& text)
{
    const size_t body = p + 2;
    const size_t close = t.closeAt(body);
    if (close == kNone) return false;
    size_t end = close, after = close + 2;
    if (t.size() - after > 1 && hexDigitValue(t[after]) >= 0 && hexDigitValue(t[after + 1]) >= 0 &&
        t.questions(body, close) < 2) {
        const size_t again = t.closeAt(after);
        end = again == kNone ? t.size() : again;
        after = again == kNone ? t.size() : again + 2;
    }
    if (t.questions(body, end) != 2) return false;
    const string_view word = t.sub(body, end);
    const size_t q1 = word.find('?'), q2 = word.find('?', q1 + 1);
    const string_view encoding = word.substr(q1 + 1, q2 - q1 - 1);
    if (encoding.size() != 1) return false;
    const char e = encoding[0];
    if (e != 'q' && e != 'Q' && e != 'b' && e != 'B') return false;
    const string_view data = word.substr(q2 + 1);
    const string charset(word.substr(0, std::min(q1, word.find('*'))));
    // No decoded word may end a line, as the engine shows every one.
    const string decoded = fromCharset(charset, e == 'q' || e == 'Q' ? wordQ(data) : wordBase64(data));
    appendControlsAs(text, decoded, ' ', true);
    p = after;
    return true;
}

// The content of the quoted string at p (a '"' there); false when it runs
// to the end unclosed. Words inside are decoded, blanks between two dropped.
bool bareQuoted(Text& t, size_t& p, string& content)
{
    ++p;
    enum Last { kOther, kBlank, kWord };
    Last last = kOther, before = kOther;
    size_t blankAt = 0;
    while (p < t.size() && t[p] != '"') {
        Last now = kOther;
        if (wsp(t[p])) {
            blankAt = content.size();
            fws(t, p, &content);
            now = kBlank;
        } else if (t.wordAt(p)) {
            string word;
            if (encodedWord(t, p, word)) {
                if (last == kBlank && before == kWord) content.resize(blankAt);
                content += word;
                now = kWord;
            } else {
                ptext(t, p, '"', '"', &content);
            }
        } else {
            ptext(t, p, '"', '"', &content);
        }
        before = last;
        last = now;
    }
    if (p >= t.size()) return false;
    ++p;
    return true;
}

// [cfws] quoted string [cfws]; its content in content. True when blanks
// or a comment follow it.
bool quotedString(Text& t, size_t& p, string* out, string& content)
{
    cfws(t, p, out);
    content.clear();
    (void)bareQuoted(t, p, content);
    if (out) appendQuoted(*out, content);
    const size_t at = p;
    cfws(t, p, out);
    return p > at;
}

bool atext(Text& t, size_t& p, string& out)
{
    const size_t from = p;
    while (p < t.size() && !atomEnd(t[p])) ++p;
    out.append(t.sub(from, p));
    return p > from;
}

bool atom(Text& t, size_t& p, string& out)
{
    const size_t from = p, written = out.size();
    cfws(t, p, &out);
    const bool ok = p < t.size() && !atomEnd(t[p]) &&
                    ((t.wordAt(p) && encodedWord(t, p, out)) || atext(t, p, out));
    if (!ok) {
        p = from;
        out.resize(written);
        return false;
    }
    cfws(t, p, &out);
    return true;
}

bool word(Text& t, size_t& p, string& out)
{
    const size_t from = p, written = out.size();
    cfws(t, p, &out);
    bool ok = false;
    if (p < t.size() && t[p] == '"') {
        string content;
        (void)quotedString(t, p, &out, content);
        ok = true;
    } else if (p < t.size() && !is(t[p], kSpecial)) {
        ok = atom(t, p, out);
    }
    if (!ok) {
        p = from;
        out.resize(written);
    }
    return ok;
}

void phrase(Text& t, size_t& p, string& out)
{
    (void)word(t, p, out);
    while (p < t.size() && !phraseEnd(t[p])) {
        if (t[p] == '.') {
            out += '.';
            ++p;
        } else if (!word(t, p, out)) {
            // Only a comment or blanks can stand here (see word).
            const size_t from = p;
            cfws(t, p, &out);
            if (p == from) ++p;
        }
    }
}

// Up to the next ";": text that is no parameter.
void invalidParameter(Text& t, size_t& p, string& out)
{
    while (p < t.size() && t[p] != ';') {
        if (phraseEnd(t[p]))
            out += t[p++];
        else
            phrase(t, p, out);
    }
}

bool token(Text& t, size_t& p, string& out)
{
    const size_t from = p, written = out.size();
    cfws(t, p, &out);
    const size_t start = p;
    while (p < t.size() && !tokenEnd(t[p])) ++p;
    if (p == start) {
        p = from;
        out.resize(written);
        return false;
    }
    out.append(t.sub(start, p));
    cfws(t, p, &out);
    return true;
}

// A run of characters that the end test lets pass; false when there is none.
template <class End>
bool run(Text& t, size_t& p, End end, string& text)
{
    const size_t from = p;
    while (p < t.size() && !end(t[p])) ++p;
    text.assign(t.sub(from, p));
    return p > from;
}

// Whether a comment or blanks stood before and after a token: the parser
// values each as one space around its text (a charset's value).
struct Spacing {
    bool before = false;
    bool after = false;
};

string spaced(const string& text, Spacing s)
{
    return (s.before ? " " : "") + text + (s.after ? " " : "");
}

// [cfws] name [cfws]: the name in text, the blanks around it in spacing
// when given.
template <class End>
bool attribute(Text& t, size_t& p, End end, string& text, Spacing* spacing = nullptr)
{
    const size_t from = p;
    cfws(t, p, nullptr);
    const bool leading = p > from;
    if (p >= t.size() || end(t[p]) || !run(t, p, end, text)) {
        p = from;
        return false;
    }
    const size_t at = p;
    cfws(t, p, nullptr);
    if (spacing) *spacing = {leading, p > at};
    return true;
}

// A parameter value: a quoted string or an unquoted run. text is what the
// parameter gives for it, spacing what the token's own value adds to it.
bool value(Text& t, size_t& p, string& text, Spacing& spacing)
{
    const size_t from = p;
    cfws(t, p, nullptr);
    const bool leading = p > from;
    if (p >= t.size()) {
        p = from;
        return false;
    }
    if (t[p] == '"') {
        spacing = {leading, quotedString(t, p, nullptr, text)};
        return true;
    }
    // Nothing is left for the run's own leading cfws: only its end counts.
    Spacing run;
    if (!attribute(t, p, extendedAttrEnd, text, &run)) {
        p = from;
        return false;
    }
    spacing = {leading, run.after};
    return true;
}

struct Param {
    string name;
    unsigned long section = 0;  // 0 for one without a section
    bool extended = false;
    string charset = "us-ascii";
    string value;
};

unsigned long sectionNumber(Text& t, size_t& p, bool& sectioned)
{
    // "*" and digits; none when no digit follows.
    size_t q = p + 1;
    unsigned long n = 0;
    while (q < t.size() && t[q] >= '0' && t[q] <= '9') {
        n = n > 100000000UL ? n : n * 10 + static_cast<unsigned long>(t[q] - '0');
        ++q;
    }
    sectioned = q > p + 1;
    if (sectioned) p = q;
    return sectioned ? n : 0;
}

// A value marked extended but quoted: the reader takes its content as the
// value when it looks like one (charset "'" first, or an unquoted run in a
// later section); false when it gives up on the parameter.
bool quotedExtended(const string& content, unsigned long section, bool& semiValid)
{
    Text inner(content);
    size_t p = 0;
    string text;
    if (section == 0) {
        if (!content.empty() && content[0] == '\'') {
            semiValid = true;
            return true;
        }
        if (!run(inner, p, attrEnd, text)) return false;
        semiValid = p < content.size() && content[p] == '\'';
        return true;
    }
    semiValid = run(inner, p, extendedAttrEnd, text) && p == content.size();
    return true;
}

// One parameter at p; false (p kept) when the reader gives up on it.
bool parameter(Text& t, size_t& p, Param& param)
{
    size_t q = p;
    string text;
    Spacing spacing;
    if (!attribute(t, q, attrEnd, text)) return false;
    param.name = pythonStrip(text);
    if (q >= t.size() || t[q] == ';') {
        p = q;
        return true;
    }
    if (t[q] == '*') {
        bool sectioned = false;
        param.section = sectionNumber(t, q, sectioned);
        if (q >= t.size()) return false;
        if (t[q] == '*') {
            ++q;
            param.extended = true;
        }
    }
    if (q >= t.size() || t[q] != '=') return false;
    ++q;
    cfws(t, q, nullptr);

    Text* v = &t;
    size_t vp = q;
    std::unique_ptr<string> innerText;
    std::unique_ptr<Text> inner;
    size_t remainder = kNone;  // where the text goes on after a quoted extended value
    if (param.extended && q < t.size() && t[q] == '"') {
        size_t r = q;
        string content;
        (void)quotedString(t, r, nullptr, content);
        bool semiValid = false;
        if (!quotedExtended(content, param.section, semiValid)) return false;
        if (semiValid) {
            innerText = std::make_unique<string>(std::move(content));
            inner = std::make_unique<Text>(*innerText);
            v = inner.get();
            vp = 0;
            remainder = r;
        }
    }
    const size_t n = v->size();
    bool haveValue = false;  // param.value holds the first value token's text
    bool haveToken = false;
    string valueText;
    if (!(vp < n && (*v)[vp] == '\'')) {
        if (!value(*v, vp, valueText, spacing)) return false;
        haveToken = true;
    }
    if (!param.extended || param.section > 0) {
        if (vp >= n || (*v)[vp] != '\'') {
            param.value = std::move(valueText);
            p = remainder != kNone ? remainder : vp;
            return true;
        }
    }
    if (vp >= n) {
        param.value = std::move(valueText);
        haveValue = true;
        if (remainder == kNone) {
            p = vp;
            return true;
        }
    } else {
        if (haveToken) param.charset = spaced(valueText, spacing);
        if ((*v)[vp] != '\'') return false;
        ++vp;
        if (vp < n && (*v)[vp] != '\'') {
            string language;
            if (!run(*v, vp, attrEnd, language)) return false;
            if (vp >= n || (*v)[vp] != '\'') return false;
        }
        if (vp < n) ++vp;
    }
    if (remainder != kNone) {
        // The rest of the quoted content, blanks as one space each.
        string rest;
        while (vp < n) {
            if (wsp((*v)[vp])) {
                string blanks;
                fws(*v, vp, nullptr);
                rest += ' ';
            } else if ((*v)[vp] == '"') {
                rest += '"';
                ++vp;
            } else {
                ptext(*v, vp, '"', '"', &rest);
            }
        }
        if (!haveValue) param.value = std::move(rest);
        p = remainder;
        return true;
    }
    string last;
    if (!value(*v, vp, last, spacing)) return false;
    param.value = std::move(last);
    p = vp;
    return true;
}

// The parameters as the reader joins them (by name as written, in the order
// first met; sections in order, a plain one given twice taken once) and
// writes them: " name=\"value\"; ..." or nothing.
void writeParameters(const std::vector<Param>& params, string& out)
{
    // Grouped by sorting, not by searching: a hostile value may hold
    // thousands of parameters. Equal names stay in the order they came.
    std::vector<size_t> order(params.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        const int c = params[a].name.compare(params[b].name);
        return c != 0 ? c < 0 : a < b;
    });
    struct Group {
        size_t begin, end;  // in order; order[begin] is where the name is first met
    };
    // The groups walked in the order their names were first met: the group
    // whose first parameter stands at i, for every such i.
    constexpr size_t kNoGroup = ~size_t(0);
    std::vector<size_t> firstMet(params.size(), kNoGroup);
    std::vector<Group> groups;
    for (size_t k = 0; k < order.size();) {
        size_t e = k + 1;
        while (e < order.size() && params[order[e]].name == params[order[k]].name) ++e;
        firstMet[order[k]] = groups.size();
        groups.push_back({k, e});
        k = e;
    }
    const size_t mark = out.size();
    out += ' ';
    bool firstGroup = true;
    for (size_t at : firstMet) {
        if (at == kNoGroup) continue;
        const Group& g = groups[at];
        if (g.end - g.begin > 1)
            std::stable_sort(order.begin() + static_cast<long>(g.begin), order.begin() + static_cast<long>(g.end),
                             [&](size_t a, size_t b) { return params[a].section < params[b].section; });
        const Param& head = params[order[g.begin]];
        const bool once = !head.extended && g.end - g.begin > 1 && params[order[g.begin + 1]].section == 0;
        const size_t end = once ? g.begin + 1 : g.end;
        string joined;
        const string* whole = nullptr;  // a value of one plain section, not copied
        unsigned long i = 0;
        for (size_t k = g.begin; k < end; ++k) {
            const Param& part = params[order[k]];
            if (part.section != i && !part.extended) continue;
            ++i;
            if (!part.extended && !whole && joined.empty()) {
                whole = &part.value;
                continue;
            }
            if (whole) joined = *whole;
            whole = nullptr;
            joined += part.extended ? fromCharset(pythonStrip(head.charset), percentDecoded(part.value)) : part.value;
        }
        const string& value = whole ? *whole : joined;
        if (!firstGroup) out += "; ";
        firstGroup = false;
        out += head.name;
        if (!value.empty()) {
            out += '=';
            appendQuoted(out, value);
        }
    }
    if (out.size() == mark + 1) out.resize(mark);
}

// parameter *(";" parameter), written as the reader writes it.
void parameters(Text& t, size_t& p, string& out)
{
    std::vector<Param> params;
    params.reserve(8);
    string sink;
    while (p < t.size()) {
        Param param;
        if (parameter(t, p, param)) {
            params.push_back(std::move(param));
        } else {
            cfws(t, p, nullptr);
            if (p >= t.size()) break;
            if (t[p] != ';') invalidParameter(t, p, sink);
        }
        // Text after a parameter belongs to it, which keeps its value.
        if (p < t.size() && t[p] != ';') invalidParameter(t, p, sink);
        if (p < t.size()) ++p;
    }
    writeParameters(params, out);
}

// What a header that could not be read as its grammar wants still gives:
// phrases and specials up to a ";", then the parameters.
void recover(Text& t, size_t& p, string& out)
{
    invalidParameter(t, p, out);
    if (p >= t.size()) return;
    out += ';';
    ++p;
    parameters(t, p, out);
}

// type ["/" subtype] *(";" parameter); a Content-Disposition has no subtype.
string structured(Text& t, bool subtype)
{
    string out;
    size_t p = 0;
    if (!token(t, p, out)) {
        recover(t, p, out);
        return out;
    }
    if (subtype) {
        if (p >= t.size() || t[p] != '/') {
            recover(t, p, out);
            return out;
        }
        out += '/';
        ++p;
        if (!token(t, p, out)) {
            recover(t, p, out);
            return out;
        }
    }
    if (p >= t.size()) return out;
    if (t[p] != ';') {
        recover(t, p, out);
        return out;
    }
    out += ';';
    ++p;
    parameters(t, p, out);
    return out;
}

string mechanism(Text& t)
{
    string out;
    size_t p = 0;
    (void)token(t, p, out);
    while (p < t.size()) {
        if (phraseEnd(t[p]))
            out += t[p++];
        else
            phrase(t, p, out);
    }
    return out;
}

// A run of characters of class cls at p; false when there is none.
bool plainRun(string_view v, size_t& p, uint8_t cls)
{
    const size_t from = p;
    while (p < v.size() && is(v[p], cls)) ++p;
    return p > from;
}

void plainBlanks(string_view v, size_t& p)
{
    while (p < v.size() && wsp(v[p])) ++p;
}

// The media type or disposition at the start of v, plain; p after it and
// the blanks after it.
bool plainType(string_view v, size_t& p, int header)
{
    plainBlanks(v, p);
    if (!plainRun(v, p, kPlainType)) return false;
    if (header == kHeaderContentType && !(p < v.size() && v[p++] == '/' && plainRun(v, p, kPlainType)))
        return false;
    plainBlanks(v, p);
    return true;
}

}  // namespace

bool readsAsReceived(std::string_view v, int header)
{
    if (header == kHeaderContentTransferEncoding)
        return !holdsAnyOf(v, "(\"\\") && v.find("=?") == kNone;
    size_t p = 0;
    if (!plainType(v, p, header)) return false;
    while (p < v.size()) {
        if (v[p++] != ';') return false;
        plainBlanks(v, p);
        if (p >= v.size() || v[p] == ';') continue;
        if (!plainRun(v, p, kPlainName) || p >= v.size() || v[p++] != '=') return false;
        if (p < v.size() && v[p] == '"') {
            const size_t close = v.find('"', p + 1);
            if (close == kNone) return false;
            const string_view content = v.substr(p + 1, close - p - 1);
            if (content.find('\\') != kNone || content.find("=?") != kNone) return false;
            p = close + 1;
        } else if (!plainRun(v, p, kPlainValue)) {
            return false;
        }
        plainBlanks(v, p);
    }
    return true;
}

bool typeReadsAsReceived(std::string_view v, int header)
{
    // A type without subtype reads as itself too.
    size_t p = 0;
    if (header == kHeaderContentType) {
        plainBlanks(v, p);
        if (!plainRun(v, p, kPlainType)) return false;
        if (p < v.size() && v[p] == '/' && !(++p < v.size() && plainRun(v, p, kPlainType))) return false;
        plainBlanks(v, p);
    } else if (!plainType(v, p, header)) {
        return false;
    }
    return p == v.size() || v[p] == ';';
}

std::string grammarReading(std::string_view value, int header)
{
    Text t(value);
    switch (header) {
    case kHeaderContentType: return structured(t, true);
    case kHeaderContentDisposition: return structured(t, false);
    case kHeaderContentTransferEncoding: return mechanism(t);
    default: return std::string(value);
    }
}

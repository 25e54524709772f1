// TNEF decoder: fixtures come from a small TNEF writer below; extracted names
// and bytes are checked, and where Debian's tnef program is installed the
// same fixtures must extract to the same files with it.
#include "tnef.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "CostTestUtil.h"
#include "QorConfig.h"
#include "QorLog.h"
#include "QorTestUtil.h"

namespace {

// ---- TNEF writer ----

std::string le32(uint32_t v)
{
    std::string s(4, '\0');
    // The low byte goes first whatever the host's own byte order, so le32(0x0102) gives the bytes
    // 02 01 00 00.
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
    return s;
}

std::string le16(uint16_t v)
{
    // Cutting to two bytes works because le32() puts the low half in front: le16(0x1234) gives 34
    // 12.
    return le32(v).substr(0, 2);
}

// Level 1 marks a message attribute, 2 an attachment attribute.
std::string attr(uint32_t id, const std::string& data, char level = 2)
{
    uint16_t sum = 0;
    // The bytes are summed as unsigned values and the sum wraps at 65536. Read through a signed
    // char, a byte of 0xC0 would add -64 instead of 192 and the checksum would come out different.
    for (unsigned char c : data) sum = static_cast<uint16_t>(sum + c);
    // An attribute is laid out as level (1 byte), id (4), length (4), data, checksum (2). The
    // length counts the data alone, so an attribute with 3 data bytes carries a length of 3 and
    // takes 14 bytes in all.
    return std::string(1, level) + le32(id) + le32(static_cast<uint32_t>(data.size())) + data +
           le16(sum);
}

std::string tnefStream(const std::string& attributes)
{
    // Six bytes stand before the first attribute: the signature and a 16-bit key. The key's value
    // carries no meaning for these tests; the step tests below use 1 and expect it to be accepted
    // as well.
    return le32(kTnefSignature) + le16(0x1234) + attributes;
}

std::string pad4(std::string s)
{
    // Rounds the size up to a multiple of four and fills with zero bytes: 5 becomes (5 + 3) / 4 *
    // 4 = 8, while 8 stays 8 and an empty string stays empty.
    s.resize((s.size() + 3) / 4 * 4, '\0');
    return s;
}

std::string propList(const std::vector<std::string>& props)
{
    // The list is a 32-bit count followed by the properties back to back with nothing between
    // them, so a property that is not padded to four bytes would shift all those after it.
    std::string out = le32(static_cast<uint32_t>(props.size()));
    for (const auto& p : props) out += p;
    return out;
}

// A property with its value bytes as given.
std::string prop(uint32_t tag, const std::string& value)
{
    // The upper 16 bits of a tag are the property id and the lower 16 its type: 0x3707001E is id
    // 0x3707 with type 0x001E, an 8-bit string. No padding is added here, so callers pass values
    // already filled up to four bytes.
    return le32(tag) + value;
}

std::string str8(uint32_t tag, const std::string& v)
{
    // A string value is written as a value count of 1, its length with the NUL counted, then the
    // padded bytes. For "a.pdf" the length says 6 and 8 bytes follow; the reader has to step over
    // the padding, not just the length.
    return le32(tag) + le32(1) + le32(static_cast<uint32_t>(v.size() + 1)) + pad4(v + '\0');
}

constexpr uint32_t kLongFileName = 0x3707001E;
constexpr uint32_t kDisplayName = 0x3001001E;
constexpr uint32_t kIidMessage = 0x00020307;
constexpr uint32_t kIidStorage = 0x0002030B;
// The explicit length is needed because the text starts with a NUL, at which a plain C string
// would end. These 12 bytes follow the 4-byte value that tells the interface ids apart, which
// makes 16 bytes in front of an object's content.
const std::string kIidTail("\0\0\0\0\xC0\0\0\0\0\0\0\x46", 12);

std::string object(const std::string& inner, uint32_t iid = kIidMessage)
{
    // The interface id is part of the value, so the length written below is 16 more than the
    // content and leaves out the padding. For an inner text of 5 bytes it says 21, and 24 bytes
    // are stored.
    std::string body = le32(iid) + kIidTail + inner;
    return le32(0x3701000D) + le32(1) + le32(static_cast<uint32_t>(body.size())) + pad4(body);
}

const std::string kMethod = prop(0x37050003, le32(1));  // attach method: by value
// This attribute opens an attachment in the fixtures. Cases with several attachments depend on it
// to separate one attachment's title and data from the next.
const std::string kRendData = attr(0x00069002, std::string(14, '\0'));

std::string title(const std::string& t)
{
    // The terminating NUL belongs to the attribute and is counted in its length.
    return attr(attAttachTitle, t + '\0');
}

std::string data(const std::string& d)
{
    return attr(attAttachData, d);
}

std::string closing(const std::vector<std::string>& props)
{
    // The property list comes after the title and the data, so a long file name is learned only
    // once the bytes have gone by. The name a case expects therefore depends on the decoder
    // waiting for this record before it hands the file over.
    return attr(attAttachment, propList(props));
}

// One attachment as an encoder writes it.
std::string attachment(const std::string& t, const std::string& d,
                       const std::vector<std::string>& props = {kMethod})
{
    // The order is part of the fixture: opening attribute, title, data, then the record with the
    // properties. Passing other props replaces the default list, so kMethod has to be named again
    // where a case wants it.
    return kRendData + title(t) + data(d) + closing(props);
}

// An attachment holding an embedded message.
std::string message(const std::string& inner)
{
    // There is no data attribute here; the message exists only as an object property in the
    // closing record. Cases that want outer data as well build the sequence by hand.
    return kRendData + title("MSG") + closing({object(inner)});
}

// ---- environment: configuration with tmp_path and logs in a temp dir ----

class TnefEnv : public ::testing::Environment {
public:
    void SetUp() override
    {
        // The directory was already made when the environment object was constructed, outside any
        // test, so its success is checked here where an assertion can report it.
        ASSERT_FALSE(root.path().empty());
        ASSERT_EQ(0, mkdir((root / "tmp").c_str(), 0700));
        ASSERT_EQ(0, mkdir((root / "logs").c_str(), 0700));
        // The configuration is written before its name is handed to QorConfig, and both
        // directories it names exist by then.
        writeConfig(tmpDir());
        ASSERT_EQ(0, QorConfig::setFileName((root / "zepa.ini").c_str()));
        ASSERT_TRUE(QorConfig::getInstance()->isValid());
    }

    void writeConfig(const std::string& tmpPath)
    {
        // Remembered together with the file's content, so that clearTmp() and decode() look into
        // the directory the decoder has been told to use. Writing the file alone does not change
        // the running configuration; TmpPathGuard calls reload() for that.
        active = tmpPath;
        // The / operator of the temp dir binds tighter than +, so root / "logs" is joined into a
        // path before it is appended to the text.
        ASSERT_TRUE(zepatest::writeFile(root / "zepa.ini",
                                        "[admin]\ntmp_path = " + tmpPath +
                                            "\n"
                                            "[logs]\nlog_path = " +
                                            root / "logs" +
                                            "\n"
                                            "zepa_general_log_prefix = general\n"
                                            "zepa_debug_log_prefix = debug\n"
                                            "slice_size = 0\ninternal_cache_size = 0\n"));
    }

    std::string tmpDir() const { return root / "tmp"; }
    // [admin] tmp_path as configured right now.
    const std::string& activeTmp() const { return active; }
    // Kept beside the tmp directory, not in it, because decode() compares the number of files
    // found there with the number of callbacks.
    std::string input() const { return root / "in.tnef"; }
    std::string logs() const { return root / "logs"; }

private:
    zepatest::TempDir root;
    std::string active;
};

// Runs during static initialization, so the environment is registered before the tests start,
// without a main() of its own. GoogleTest owns the object from then on; this pointer only borrows
// it and must not be deleted.
TnefEnv* env = static_cast<TnefEnv*>(::testing::AddGlobalTestEnvironment(new TnefEnv));

// Points [admin] tmp_path elsewhere for one test.
class TmpPathGuard {
public:
    explicit TmpPathGuard(const std::string& dir)
    {
        // The file has to be rewritten before the reload, which reads it. The reload is expected
        // to succeed even for a directory that cannot be used; that failure has to appear when a
        // stream is decoded.
        env->writeConfig(dir);
        EXPECT_EQ(0, QorConfig::reload());
    }
    ~TmpPathGuard()
    {
        // Puts the usual directory back at the end of the scope. In a loop over cases this happens
        // before the next case starts, also when an assertion leaves the test early.
        env->writeConfig(env->tmpDir());
        (void)QorConfig::reload();
    }
};

class LevelGuard {
public:
    // The old level is read in the initializer list, before the body sets the new one. Guards that
    // overlap must end in reverse order for the first level to come back.
    explicit LevelGuard(int level) : old(QorLog::getLevel()) { QorLog::setLevel(level); }
    ~LevelGuard() { QorLog::setLevel(old); }

private:
    int old;
};

// ---- decoding harness ----

using Files = std::vector<std::pair<std::string, std::string>>;  // name, bytes

struct Recorder {
    // Both strings are copied during the callback, so nothing depends on the decoder's buffers
    // once it has returned.
    std::vector<std::pair<std::string, std::string>> calls;  // name, path
    // Zero means never stop; 2 makes the second callback the last one.
    size_t stopAfter = 0;
};

int record(const char* name, TnefExtractContext* context, void* userData)
{
    auto* r = static_cast<Recorder*>(userData);
    r->calls.emplace_back(name, context->path);
    // The condition as a whole selects the result: with stopAfter 2 the first call returns 3 and
    // the second kTnefStop. The 3 stands for a callback result other than the stop value, after
    // which decoding is expected to go on.
    return r->stopAfter != 0 && r->calls.size() >= r->stopAfter ? kTnefStop : 3;
}

// What one decode() run left behind. The call count is kept apart from the files because a failed
// run can have handed over files before it failed: then calls is above zero while files stays
// empty.
struct Outcome {
    int rc = 0;
    int failure = kTnefNoFailure;  // context.failure
    size_t calls = 0;
    Files files;  // as handed over, read back from their paths
};

void clearTmp()
{
    // Works on the directory configured at this moment, so inside a TmpPathGuard scope it has to
    // be called before the guard ends. Results of unlink() are ignored, as this is only tidying
    // up.
    for (const auto& n : zepatest::listDir(env->activeTmp()))
        (void)unlink((env->activeTmp() + "/" + n).c_str());
}

// The context is taken by value: a caller sets limits in it, while the callback fields are
// overwritten here. The caller's own copy thus never shows the failure code, which is why Outcome
// carries it.
Outcome decode(const std::string& bytes, TnefExtractContext context = {}, size_t stopAfter = 0)
{
    // Files left from an earlier run would upset both directory checks below, the one for
    // emptiness and the one for the count.
    clearTmp();
    EXPECT_TRUE(zepatest::writeFile(env->input(), bytes));
    Recorder rec;
    rec.stopAfter = stopAfter;
    context.onFile = record;
    // The recorder lives on this stack frame. That is enough because the pointer sits in the local
    // copy of the context and is used only during the call below.
    context.userData = &rec;
    Outcome out;
    out.rc = tnefDecodeFile(env->input().c_str(), &context);
    out.failure = context.failure;
    // The two ways of reporting must agree: a zero result goes with kTnefNoFailure and nothing
    // else does. This is checked for each stream that passes through here.
    EXPECT_EQ(out.rc == 0, out.failure == kTnefNoFailure);
    out.calls = rec.calls.size();
    // After a failure the recorded paths are not opened, since the decoder must already have
    // removed the files behind them.
    if (out.rc != 0) {
        EXPECT_TRUE(zepatest::listDir(env->activeTmp()).empty()) << "failure left files behind";
        return out;
    }
    // One file per callback: a file that was written but never reported, or one path reported
    // twice, makes the numbers differ.
    EXPECT_EQ(rec.calls.size(), zepatest::listDir(env->activeTmp()).size());
    for (const auto& [name, path] : rec.calls) {
        struct stat st;
        // lstat() does not follow a symbolic link, so a link in place of the file would fail the
        // regular-file check that follows.
        EXPECT_EQ(0, lstat(path.c_str(), &st)) << path;
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(0600u, st.st_mode & 0777u) << path;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. It also proves that the path arrived with its directory part intact.
        EXPECT_EQ(0u, path.rfind(env->activeTmp() + "/ZEPA-TNEF-", 0)) << path;
        // The bytes are read after the decoding has ended, not in the callback, so a file changed
        // or cut short later in the run would be noticed.
        out.files.emplace_back(name, zepatest::readFile(path));
    }
    return out;
}

// One fixture with its expected result. The files are listed in the order of the callbacks, and
// that order is compared too. Where want is not 0 the list is left empty and not looked at.
struct DecodeCase {
    const char* label;
    std::string input;
    int want;
    Files files;
    bool crossCheck;  // Debian's tnef must agree
};

std::vector<DecodeCase> decodeCases()
{
    // A complete stream with one file, used below as the content of embedded messages. The title
    // and the long name differ in case, so the expected name "inner.txt" shows that the property
    // won inside the embedded stream too.
    const std::string inner = tnefStream(
        attachment("INNER.TXT", "inner bytes", {kMethod, str8(kLongFileName, "inner.txt")}));
    const std::string one = attachment("A.TXT", "first");
    // Fills the 16 bytes that stand in front of a named property's kind; the kind is 0 when an id
    // follows and 1 when a string does.
    const std::string named = std::string(16, 'G');
    // "abc" and its terminator in two-byte units. The length of 8 is spelled out because the
    // literal contains NULs, and it is also the length the properties below declare.
    const std::string utf16Name("a\0b\0c\0\0\0", 8);
    // The expected orders show the rules for objects. Embedded messages are unpacked while the
    // list is walked, so "inner.txt" precedes "MSG"; other objects wait for the end of the list,
    // so a long name placed behind them still applies. In the last case the cut takes the checksum
    // and three bytes of the record, whose length then overruns the stream; the wanted bytes run
    // from the waiting file's data up to the cut.
    return {
        // names
        {"title names the file",
         tnefStream(attachment("report.doc", "DOC BYTES")),
         0,
         {{"report.doc", "DOC BYTES"}},
         true},
        {"long file name beats the title",
         tnefStream(
             attachment("REPORT~1.DOC", "x", {kMethod, str8(kLongFileName, "report 2004.doc")})),
         0,
         {{"report 2004.doc", "x"}},
         true},
        {"extension waits for the display name",
         tnefStream(attachment("B.XLS", "xls",
                               {str8(kLongFileName, ".xls"), str8(kDisplayName, "Budget")})),
         0,
         {{"Budget.xls", "xls"}},
         false},
        {"full long name ignores the display name",
         tnefStream(attachment("A.PDF", "pdf",
                               {str8(kLongFileName, "a.pdf"), str8(kDisplayName, "Other")})),
         0,
         {{"a.pdf", "pdf"}},
         true},
        {"display name alone is not used",
         tnefStream(attachment("T.DAT", "t", {kMethod, str8(kDisplayName, "Other")})),
         0,
         {{"T.DAT", "t"}},
         true},
        {"sender-chosen LF TAB LF name is handed over",
         tnefStream(attachment("T.DAT", "evil", {str8(kLongFileName, "\n\t\n")})),
         0,
         {{"\n\t\n", "evil"}},
         false},
        {"title cut to 255 bytes",
         tnefStream(attachment(std::string(300, 'a'), "x")),
         0,
         {{std::string(255, 'a'), "x"}},
         false},
        {"display name and extension cut to 257 bytes",
         tnefStream(attachment("T", "x",
                               {str8(kLongFileName, "." + std::string(200, 'c')),
                                str8(kDisplayName, std::string(255, 'b'))})),
         0,
         {{std::string(255, 'b') + "." + std::string(1, 'c'), "x"}},
         false},
        // property values are stepped over as encoders write them
        {"short and boolean values padded to four bytes",
         tnefStream(attachment("T.DAT", "p",
                               {prop(0x10000002, le32(1)), prop(0x1001000B, le32(1)),
                                str8(kLongFileName, "probe.txt")})),
         0,
         {{"probe.txt", "p"}},
         true},
        {"currency, app time, i8, systime eight bytes; clsid sixteen",
         tnefStream(attachment(
             "T.DAT", "p",
             {prop(0x10000006, std::string(8, '\1')), prop(0x10010007, std::string(8, '\1')),
              prop(0x10020014, std::string(8, '\1')), prop(0x10030040, std::string(8, '\1')),
              prop(0x10040048, std::string(16, '\1')), str8(kLongFileName, "probe.txt")})),
         0,
         {{"probe.txt", "p"}},
         true},
        {"named properties by id and by string",
         tnefStream(attachment("T.DAT", "p",
                               {prop(0x80000003, named + le32(0) + le32(7) + le32(5)),
                                prop(0x80010003, named + le32(1) + le32(8) + utf16Name + le32(5)),
                                str8(kLongFileName, "probe.txt")})),
         0,
         {{"probe.txt", "p"}},
         true},
        {"multi-valued and binary values",
         tnefStream(attachment("T.DAT", "p",
                               {prop(0x10001003, le32(2) + le32(7) + le32(8)),
                                prop(0x1001101E, le32(2) + le32(3) + pad4(std::string("ab\0", 3)) +
                                                     le32(5) + pad4(std::string("abcd\0", 5))),
                                prop(0x10020102, le32(1) + le32(5) + pad4("12345")),
                                str8(kLongFileName, "probe.txt")})),
         0,
         {{"probe.txt", "p"}},
         true},
        {"long file name in Unicode",
         tnefStream(attachment(
             "B.DAT", "u",
             {prop(0x3707001F, le32(1) + le32(16) + pad4(std::string("r\0u\0n\0.\0c\0o\0m\0\0\0", 16)))})),
         0,
         {{"run.com", "u"}},
         true},
        {"of an 8-bit and a Unicode long name the last",
         tnefStream(attachment("B.DAT", "u", {str8(kLongFileName, "eight.dat"),
                                              prop(0x3707001F, le32(1) + le32(8) + utf16Name)})),
         0,
         {{"abc", "u"}},
         true},
        {"data property handed over after the data attribute",
         tnefStream(attachment("A.TXT", "hello", {prop(0x37010102, le32(1) + le32(5) + pad4("MZexe"))})),
         0,
         {{"A.TXT", "hello"}, {"A.TXT", "MZexe"}},
         false},
        {"unknown property type stops the list walk",
         tnefStream(attachment("T.DAT", "p",
                               {prop(0x10000099, le32(0)), str8(kLongFileName, "late.txt")})),
         0,
         {{"T.DAT", "p"}},
         false},
        // attachments and their data
        {"two attachments",
         tnefStream(one + attachment("B.TXT", "second")),
         0,
         {{"A.TXT", "first"}, {"B.TXT", "second"}},
         true},
        {"empty attachment", tnefStream(attachment("E.TXT", "")), 0, {{"E.TXT", ""}}, false},
        {"attachment record without data extracts nothing",
         tnefStream(kRendData + title("B.TXT") + closing({kMethod})),
         0,
         {},
         false},
        {"record without data does not repeat the previous one",
         tnefStream(one + kRendData + title("B.TXT") + closing({kMethod})),
         0,
         {{"A.TXT", "first"}},
         false},
        {"title does not stick to the next attachment",
         tnefStream(one + kRendData + data("second") + closing({kMethod})),
         0,
         {{"A.TXT", "first"}, {"", "second"}},
         false},
        {"second data block of one attachment is handed over too",
         tnefStream(kRendData + title("X") + data("one") + data("two") + closing({kMethod})),
         0,
         {{"X", "one"}, {"X", "two"}},
         false},
        {"data after the last attachment record",
         tnefStream(one + kRendData + title("Z") + data("tail")),
         0,
         {{"A.TXT", "first"}, {"Z", "tail"}},
         false},
        {"other attributes stepped over",
         tnefStream(attr(0x00078008, std::string("IPM.Microsoft Mail.Note", 24), 1) +
                    attr(0x00018004, std::string("Hello", 6), 1) +
                    attr(0x00038005, std::string(14, '\0'), 1) + one),
         0,
         {{"A.TXT", "first"}},
         true},
        // embedded messages
        {"embedded message: inner file, not the outer one",
         tnefStream(message(inner)),
         0,
         {{"inner.txt", "inner bytes"}},
         false},
        {"embedded message between files",
         tnefStream(one + message(inner) + attachment("C.TXT", "c")),
         0,
         {{"A.TXT", "first"}, {"inner.txt", "inner bytes"}, {"C.TXT", "c"}},
         false},
        {"embedded message in the message properties",
         tnefStream(attr(attMAPIProps, propList({object(inner)}))),
         0,
         {{"inner.txt", "inner bytes"}},
         false},
        {"walked message: data of its own handed over too",
         tnefStream(kRendData + title("MSG") + data("outer") + closing({object(inner)})),
         0,
         {{"inner.txt", "inner bytes"}, {"MSG", "outer"}},
         false},
        {"broken embedded stream: handed over whole, and the outer data",
         tnefStream(kRendData + title("MSG") + data("outer") +
                    closing({object("not tnef at all")})),
         0,
         {{"winmail.dat", "not tnef at all"}, {"MSG", "outer"}},
         false},
        {"object other than a message handed over, and the list walked on",
         tnefStream(
             attachment("T", "d", {object(inner, kIidStorage), str8(kLongFileName, "late.txt")})),
         0,
         {{"late.txt", "d"}, {"late.txt", inner}},
         false},
        {"every object of a list handed over",
         tnefStream(kRendData + title("T") +
                    closing({object("one", kIidStorage), object("two", kIidStorage), object(inner)})),
         0,
         {{"inner.txt", "inner bytes"}, {"T", "one"}, {"T", "two"}},
         false},
        {"object in the message properties",
         tnefStream(attr(attMAPIProps, propList({object("props", kIidStorage)})) + one),
         0,
         {{"", "props"}, {"A.TXT", "first"}},
         false},
        // damaged or hostile streams
        {"empty file", "", -1, {}, false},
        {"three bytes", le32(kTnefSignature).substr(0, 3), -1, {}, false},
        {"signature without key", le32(kTnefSignature), -1, {}, false},
        {"wrong signature", le32(0x223E9F79) + le16(0) + one, -1, {}, false},
        {"signature only", tnefStream(""), 0, {}, false},
        {"attribute longer than the stream",
         tnefStream(one + attr(attAttachData, "abc").substr(0, 12)),
         -1,
         {},
         false},
        {"huge attribute length",
         tnefStream(one + "\x02" + le32(attAttachData) + le32(0xFFFFFFFF) + "xx"),
         -1,
         {},
         false},
        {"stray line end after the last attribute", tnefStream(one + "\n"), 0, {{"A.TXT", "first"}}, true},
        {"tail shorter than an attribute header",
         tnefStream(one + std::string("\x02\x0F\x80\x06\0\0\0\0", 8)),
         0,
         {{"A.TXT", "first"}},
         false},
        {"tail of a whole attribute header",
         tnefStream(one + std::string("\x02\x0F\x80\x06\0\0\0\0\0", 9)),
         -1,
         {},
         false},
        {"checksum missing at the end",
         tnefStream(one).substr(0, tnefStream(one).size() - 1),
         -1,
         {},
         false},
        {"property count beyond the list",
         tnefStream(kRendData + title("T") + data("d") + attr(attAttachment, le32(0xFFFFFFFF))),
         0,
         {{"T", "d"}},
         false},
        {"string length beyond the list",
         tnefStream(
             attachment("T", "d", {prop(kLongFileName, le32(1) + le32(0x7FFFFFFF) + "evil")})),
         0,
         {{"T", "d"}},
         false},
        {"value count beyond the list",
         tnefStream(attachment("T", "d", {prop(0x10001003, le32(0xFFFFFFFF) + le32(1))})),
         0,
         {{"T", "d"}},
         false},
        {"object shorter than its interface id",
         tnefStream(kRendData + title("T") + data("d") +
                    closing({prop(0x3701000D, le32(1) + le32(8) + le32(kIidMessage) + le32(0))})),
         0,
         {{"T", "d"}},
         false},
        {"object longer than the list",
         tnefStream(kRendData + title("T") + data("d") +
                    closing({prop(0x3701000D,
                                  le32(1) + le32(0xFFFFFFF0) + le32(kIidMessage) + kIidTail)})),
         0,
         {{"T", "d"}},
         false},
        {"embedded stream cut inside an attribute",
         tnefStream(kRendData + title("MSG") + data("outer") +
                    closing({object(inner.substr(0, inner.size() - 5))})),
         0,
         {{"winmail.dat",
           inner.substr(inner.find("inner bytes"), inner.size() - 5 - inner.find("inner bytes"))},
          {"MSG", "outer"}},
         false},
    };
}

TEST(TnefDecode, ExtractsNamesAndBytes)
{
    for (const auto& c : decodeCases()) {
        SCOPED_TRACE(c.label);
        Outcome out = decode(c.input);
        EXPECT_EQ(c.want, out.rc);
        // For a failing case decode() has already checked that the directory is empty, so only the
        // result code is left to compare.
        if (c.want == 0) {
            EXPECT_EQ(c.files, out.files);
        }
    }
    clearTmp();
}

// Debian's tnef, written by others, must find the same files in the same fixtures.
TEST(TnefDecode, AgreesWithDebianTnef)
{
    const char* tool = "/usr/bin/tnef";
    // Without the program the comparison is reported as skipped, not as passed.
    if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
    for (const auto& c : decodeCases()) {
        if (!c.crossCheck) continue;
        SCOPED_TRACE(c.label);
        // A new directory per case, so files extracted from one fixture cannot show up in the
        // listing of the next.
        zepatest::TempDir out;
        ASSERT_TRUE(zepatest::writeFile(out / "in.tnef", c.input));
        ASSERT_EQ(0, mkdir((out / "files").c_str(), 0700));
        // As / binds before +, both paths are complete before they are joined in. The single
        // quotes keep each path one shell word, and the program's own messages are dropped.
        std::string cmd = std::string(tool) + " -C '" + out / "files" + "' -f '" + out / "in.tnef" +
                          "' >/dev/null 2>&1";
        // system() gives back the shell's wait status; zero means that the shell ran and that the
        // program ended with exit code 0.
        ASSERT_EQ(0, std::system(cmd.c_str()));
        Files theirs;
        for (const auto& n : zepatest::listDir(out / "files"))
            theirs.emplace_back(n, zepatest::readFile(out / "files" + "/" + n));
        Files ours = decode(c.input).files;
        // The decoder reports in stream order while the other list comes from a directory listing.
        // Only our side is sorted, so the comparison needs listDir() to return its names in
        // ascending order.
        std::sort(ours.begin(), ours.end());
        EXPECT_EQ(theirs, ours);
    }
    clearTmp();
}

// An attachment held as an object other than a message: Debian's tnef writes
// the object with its interface id in front; the scanner gets what follows it.
TEST(TnefDecode, ObjectAgreesWithDebianTnef)
{
    const char* tool = "/usr/bin/tnef";
    if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
    // The long name stands behind the object in the list, so the test also shows that both
    // programs apply a name found after the object.
    const std::string input = tnefStream(
        kRendData + title("T.DAT") +
        closing({kMethod, object("STORAGE BYTES", kIidStorage), str8(kLongFileName, "late.txt")}));
    zepatest::TempDir out;
    ASSERT_TRUE(zepatest::writeFile(out / "in.tnef", input));
    ASSERT_EQ(0, mkdir((out / "files").c_str(), 0700));
    std::string cmd = std::string(tool) + " -C '" + out / "files" + "' -f '" + out / "in.tnef" +
                      "' >/dev/null 2>&1";
    ASSERT_EQ(0, std::system(cmd.c_str()));
    const std::string theirs = zepatest::readFile(out / "files/late.txt");
    // With 16 bytes or fewer there would be nothing behind the interface id to compare, and a
    // still shorter file would make substr(16) throw.
    ASSERT_GT(theirs.size(), 16u);
    // The 16 bytes dropped are the 4-byte id value and the 12 bytes of kIidTail. The extra
    // parentheses keep the commas of the initializer from being taken as macro arguments.
    EXPECT_EQ((Files{{"late.txt", theirs.substr(16)}}), decode(input).files);
    clearTmp();
}

// A stream at level `level` with one file and, above `deepest`, one more level.
std::string nested(int level, int deepest)
{
    // The level appears in both the name and the bytes, so a missing or misplaced level can be
    // told from the result.
    std::string n = std::to_string(level);
    std::string body = attachment("L" + n + ".TXT", "level " + n);
    // The embedded stream follows this level's own file, which yields callbacks in the order 1, 2,
    // 3. nested(1, 2) is a stream with L1.TXT and a message whose stream holds L2.TXT alone.
    if (level < deepest) body += message(nested(level + 1, deepest));
    return tnefStream(body);
}

Files levels(int from, int to)
{
    // Mirrors what nested() writes, from the outer level inwards; the two must be changed
    // together.
    Files f;
    for (int i = from; i <= to; ++i)
        f.emplace_back("L" + std::to_string(i) + ".TXT", "level " + std::to_string(i));
    return f;
}

TEST(TnefDecode, NestingStopsAtTwentyLevels)
{
    // The outermost stream counts as level 1, so a stream with kTnefMaxDepth levels is still
    // unpacked completely.
    Outcome deepest = decode(nested(1, kTnefMaxDepth));
    EXPECT_EQ(0, deepest.rc);
    EXPECT_EQ(levels(1, kTnefMaxDepth), deepest.files);

    // One level more is handed over whole, so nothing of it goes unscanned.
    Outcome deep = decode(nested(1, kTnefMaxDepth + 1));
    EXPECT_EQ(0, deep.rc);
    Files deepWant = levels(1, kTnefMaxDepth);
    // The level that is too deep arrives as one file after the last unpacked one. nested() with
    // both arguments equal rebuilds exactly that innermost stream, so its bytes are compared in
    // full.
    deepWant.emplace_back("winmail.dat", nested(kTnefMaxDepth + 1, kTnefMaxDepth + 1));
    EXPECT_EQ(deepWant, deep.files);

    // Siblings each get the full depth: the counter is given back on leaving.
    Outcome siblings =
        decode(tnefStream(message(nested(2, kTnefMaxDepth)) + message(nested(2, kTnefMaxDepth))));
    // The outer stream has no file of its own and takes up level 1, so each sibling starts at
    // level 2 and uses the rest. A counter left raised by the first sibling would leave no room
    // for the second.
    Files want = levels(2, kTnefMaxDepth);
    Files twice = want;
    twice.insert(twice.end(), want.begin(), want.end());
    EXPECT_EQ(0, siblings.rc);
    EXPECT_EQ(twice, siblings.files);
    clearTmp();
}

// Inputs the fuzzer found, and its seeds: every file handed over once, and
// never more bytes handed over than the input holds.
TEST(TnefDecode, FuzzFindingsHandOverNoMoreThanTheInput)
{
    std::vector<std::string> inputs;
    for (const char* dir : {"/mime/tests/data/tnef", "/fuzz/seeds/tnef"}) {
        const std::string path = std::string(ZEPA_SOURCE_ROOT) + dir;
        for (const auto& n : zepatest::listDir(path)) inputs.push_back(path + "/" + n);
    }
    // Guards against a test that passes without checking anything, for instance when the source
    // root is wrong.
    ASSERT_FALSE(inputs.empty());
    for (const auto& path : inputs) {
        SCOPED_TRACE(path);
        const std::string bytes = zepatest::readFile(path);
        Outcome out = decode(bytes);
        // Damaged inputs may fail. The file list is empty then and the total stays 0, so the size
        // limit below only bears on streams that were decoded.
        EXPECT_TRUE(out.rc == 0 || out.rc == kTnefFailed);
        size_t total = 0;
        for (const auto& f : out.files) total += f.second.size();
        EXPECT_LE(total, bytes.size());
    }
    clearTmp();
}

TEST(TnefDecode, CallbackStopEndsTheWholeDecoding)
{
    // Two inner files are needed: stopping at the first one must hold back I2 in the same message
    // and also B in the stream around it.
    const std::string inner = tnefStream(attachment("I1", "i1") + attachment("I2", "i2"));
    const std::string input =
        tnefStream(attachment("A", "a") + message(inner) + attachment("B", "b"));
    struct Case {
        const char* label;
        size_t stopAfter;
        Files want;
    };
    const Case cases[] = {
        {"stop in the outer stream", 1, {{"A", "a"}}},
        {"stop inside the embedded message", 2, {{"A", "a"}, {"I1", "i1"}}},
        {"never stopped", 0, {{"A", "a"}, {"I1", "i1"}, {"I2", "i2"}, {"B", "b"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Outcome out = decode(input, {}, c.stopAfter);
        // A stop asked for by the callback counts as success, so the files survive where a failure
        // would have removed them.
        EXPECT_EQ(0, out.rc);
        EXPECT_EQ(c.want, out.files);  // files handed over stay for the caller
    }
    clearTmp();
}

TEST(TnefDecode, CapsFailAndRemoveEveryFile)
{
    // Three files of ten bytes, one of them inside an embedded message.
    const std::string input = tnefStream(attachment("A", "0123456789") +
                                         message(tnefStream(attachment("B", "0123456789"))) +
                                         attachment("C", "0123456789"));
    struct Case {
        const char* label;
        unsigned maxFiles;
        uint64_t maxBytes;
        int want;
        // Files handed over before the limit was hit. With 29 bytes allowed, A and B make 20 and C
        // would make 30, so two calls are expected. With one file allowed, A is reported and B
        // fails inside the message; that failure must reach the outer stream, not turn into
        // handing the message over whole.
        size_t calls;
    };
    const Case cases[] = {
        {"file count at the cap", 3, kTnefMaxBytes, 0, 3},
        {"file count past the cap", 2, kTnefMaxBytes, -1, 2},
        {"bytes at the cap", kTnefMaxFiles, 30, 0, 3},
        {"bytes past the cap", kTnefMaxFiles, 29, -1, 2},
        {"cap hit inside the embedded message", 1, kTnefMaxBytes, -1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TnefExtractContext context;
        // The limits are inclusive: exactly 3 files or exactly 30 bytes still pass, and the first
        // file beyond them fails the whole stream.
        context.maxFiles = c.maxFiles;
        context.maxBytes = c.maxBytes;
        Outcome out = decode(input, context);
        EXPECT_EQ(c.want, out.rc);
        EXPECT_EQ(c.calls, out.calls);  // decode() checks that nothing is left on failure
        if (c.want != 0) {
            EXPECT_EQ(kTnefOverCap, out.failure);
            // The same stream would exceed the same limit on each new try, so this failure has to
            // count as permanent.
            EXPECT_TRUE(tnefPermanentFailure(out.failure));
        }
    }
    clearTmp();
}

TEST(TnefDecode, DefaultFileCap)
{
    std::string body;
    // The limit comes from a default context here, not from a value the test sets. All attachments
    // share one name, so the number of files must not depend on distinct names.
    for (unsigned i = 0; i < kTnefMaxFiles; ++i) body += attachment("F", "x");
    EXPECT_EQ(0, decode(tnefStream(body)).rc);
    EXPECT_EQ(-1, decode(tnefStream(body + attachment("F", "x"))).rc);
    clearTmp();
}

TEST(TnefDecode, RefusesWithoutCallbackOrInput)
{
    TnefExtractContext context;
    // The callback is still unset at this point. The next call has no context at all, so there the
    // result code is the only way to report the refusal.
    EXPECT_EQ(-1, tnefDecodeFile(env->input().c_str(), &context));
    EXPECT_EQ(-1, tnefDecodeFile(env->input().c_str(), nullptr));
    context.onFile = record;
    Recorder rec;
    context.userData = &rec;
    // From here on the callback is set, so it is the unreadable input that causes the failure.
    EXPECT_EQ(-1, tnefDecodeFile((env->tmpDir() + "/missing.tnef").c_str(), &context));
    EXPECT_EQ(kTnefWorkFailed, context.failure);  // the caller's working file, not the stream
    EXPECT_EQ(-1, tnefDecodeFile(nullptr, &context));
    EXPECT_TRUE(rec.calls.empty());
}

TEST(TnefDecode, UnusableTmpPathFails)
{
    struct Case {
        const char* label;
        std::string tmpPath;
    };
    const Case cases[] = {
        {"missing directory", env->tmpDir() + "/missing"},
        {"a file, not a directory", "/dev/null"},
    };
    const std::string input = tnefStream(attachment("A", "a"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Must exist before decode() runs, because the decoder takes its directory from the
        // reloaded configuration.
        TmpPathGuard guard(c.tmpPath);
        Outcome out = decode(input);
        EXPECT_EQ(-1, out.rc);
        // The stream itself is sound, but no file could be created, so the callback must not have
        // been reached.
        EXPECT_EQ(0u, out.calls);
        EXPECT_EQ(kTnefWorkFailed, out.failure);  // may pass on a later try
        // The counterpart of the limit test: trouble with the working directory says nothing about
        // the stream, so it must not be reported as permanent.
        EXPECT_FALSE(tnefPermanentFailure(out.failure));
    }
}

TEST(TnefDecode, TmpPathLeavesRoomInTheContextPath)
{
    // The longest tmp_path whose file paths still fit the context's field.
    const size_t longest = kTnefPathSize - sizeof("/ZEPA-TNEF-XXXXXX");
    zepatest::TempDir base;
    std::string parent = base.path();
    // The path is built from components of 200 characters because a single name is limited to 255
    // on common file systems. The condition leaves at least 2 and at most 202 characters for the
    // last component of the fitting case, so both cases can be created.
    while (parent.size() + 201 < longest - 2) {
        parent += "/" + std::string(200, 'p');
        ASSERT_EQ(0, mkdir(parent.c_str(), 0700));
    }
    struct Case {
        const char* label;
        std::string dir;
        int want;
    };
    // Subtracting 1 for the slash makes the first directory exactly `longest` bytes long. The
    // second leaves that out and is one byte longer, which must be refused, not shortened.
    const Case cases[] = {
        {"longest that fits", parent + "/" + std::string(longest - parent.size() - 1, 'a'), 0},
        {"one byte more", parent + "/" + std::string(longest - parent.size(), 'b'), -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_EQ(0, mkdir(c.dir.c_str(), 0700));
        TmpPathGuard guard(c.dir);
        Outcome out = decode(tnefStream(attachment("A", "a")));  // checks the whole path arrived
        EXPECT_EQ(c.want, out.rc);
        EXPECT_EQ(c.want == 0 ? 1u : 0u, out.calls);
        // Has to run before the guard goes out of scope; afterwards it would clean the usual
        // directory and not this one.
        clearTmp();
    }
}

// Every prefix of a rich fixture: failure leaves nothing, success only true files.
TEST(TnefDecode, EveryTruncationIsSafe)
{
    const std::string inner = tnefStream(attachment("I", "inner"));
    const std::string input =
        tnefStream(attr(attMAPIProps, propList({kMethod})) + attachment("A", "aaaa") +
                   message(inner) + attachment("B", "bbbb", {str8(kLongFileName, "b.txt")}));
    const Files full = {{"A", "aaaa"}, {"I", "inner"}, {"b.txt", "bbbb"}};
    // The whole stream is checked first, since the loop below judges the shorter ones by these
    // files.
    Outcome whole = decode(input);
    ASSERT_EQ(full, whole.files);
    // Starts with the empty stream and ends one byte short of the whole.
    for (size_t cut = 0; cut < input.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        Outcome out = decode(input.substr(0, cut));
        // Some cuts are valid streams: those between two attributes, and those that leave less
        // than an attribute header behind. Both results are therefore allowed.
        ASSERT_TRUE(out.rc == 0 || out.rc == -1);
        // A cut stream fails the same way on every try.
        if (out.rc == -1) {
            EXPECT_EQ(kTnefDamaged, out.failure);
        }
        for (const auto& f : out.files) {
            bool known = false;
            // Only the bytes are compared, because a cut can change the name: if the stream ends
            // right behind the data of the last attachment, its property list is gone and the file
            // is called "B" instead of "b.txt".
            for (const auto& g : full) known = known || g.second == f.second;
            EXPECT_TRUE(known) << "unexpected bytes for " << f.first;
        }
    }
    clearTmp();
}

std::string logText(const std::string& prefix)
{
    std::string all;
    // Collects the log files whose names start with the prefix and a dot. The text reaches back to
    // the start of the program, so messages of earlier tests are in it too.
    for (const auto& n : zepatest::listDir(env->logs()))
        if (n.rfind(prefix + ".", 0) == 0) all += zepatest::readFile(env->logs() + "/" + n);
    return all;
}

// A stream costs what a plain one of its size costs: each shape a sender
// can write against the decoder's loops, timed beside one attachment of the
// same size. Sizes and bound as in the MIME hostile table: a path that
// reads or logs per property takes seconds, a linear one milliseconds.
TEST(TnefDecode, CostsWhatAPlainStreamOfItsSizeCosts)
{
    constexpr size_t kSize = 8 << 20;
    // The allowed time is 20 times the plain one plus a quarter of a second, which keeps timer
    // noise from deciding when the plain run is very short.
    constexpr double kBound = 20, kNoiseFloor = 0.25;
    std::vector<std::string> fixed;  // 4-byte values, as many as a list holds
    // The shift binds before the or, so i = 1 gives the tag 0x10010003, a 32-bit integer. The ids
    // run from 0x1000 to 0x2387 and so stay below those of the names and the attachment's content.
    for (uint32_t i = 0; i < 5000; ++i) fixed.push_back(prop(0x00000003 | (0x1000 + i) << 16, le32(i)));
    const std::string fixedList = closing(fixed);
    // Counts no list of its size can hold: each list is damaged.
    const std::string claims = attr(attAttachment, le32(0xFFFFFFFF) + le32(0x30000003) + std::string(40, '\0')) +
                               attr(attAttachment, le32(1) + le32(0x30011003) + le32(0xFFFFFFFF));
    struct Row {
        const char* label;
        std::string unit;
    } rows[] = {
        {"property lists of many fixed-size values", kRendData + title("f") + data("x") + fixedList},
        {"property lists claiming counts they lack", claims},
    };
    // Fixed for the whole test so that both streams are timed under the same logging.
    LevelGuard level(1);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        std::string units;
        while (units.size() < kSize) units += r.unit;
        // Whole units are repeated until 8 MiB are reached, so the size ends up somewhat above
        // that. The plain stream takes its length from the result, which keeps the two comparable.
        const std::string hostile = tnefStream(units);
        const std::string plain = tnefStream(attachment("a.bin", std::string(units.size(), 'p')));
        // Under the sanitizers a stream is read once, for what they find: their
        // cost per access, not the decoder's paths, would set the times.
        if (ZEPA_TEST_SANITIZED) {
            (void)decode(hostile);
            continue;
        }
        const double plainSeconds = costtest::bestSeconds([&] { (void)decode(plain); });
        // With a plain time of 0.01 s the bound is 20 * 0.01 + 0.25 = 0.45 s. The plain stream has
        // to be timed first for this reason.
        const double bound = kBound * plainSeconds + kNoiseFloor;
        const double hostileSeconds = costtest::bestSeconds([&] { (void)decode(hostile); }, bound);
        std::printf("%-44s %8zu bytes: plain %.4f s, hostile %.4f s\n", r.label, hostile.size(), plainSeconds,
                    hostileSeconds);
        EXPECT_LE(hostileSeconds, bound);
    }
    clearTmp();
}

TEST(TnefDecode, LogsErrorsAndExtractionsNeverStderr)
{
    LevelGuard level(3);
    // Only the decoding runs are captured; the capture ends before the checks, so their own output
    // is not swallowed.
    testing::internal::CaptureStderr();
    Outcome bad = decode(le32(0x12345678) + le16(0));
    Outcome good = decode(tnefStream(attachment("ev\r\nil", "x")));
    // One byte too many at the end is only a warning. Its offset is the index of that last byte,
    // hence size() - 1 in the expected message.
    const std::string tailed = tnefStream(attachment("A", "a")) + "\n";
    Outcome tail = decode(tailed);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(-1, bad.rc);
    ASSERT_EQ(1u, good.files.size());
    EXPECT_EQ(1u, tail.files.size());
    EXPECT_EQ("", err);

    std::string general = logText("general");
    EXPECT_NE(std::string::npos,
              general.find("[ERROR] TNEF: wrong signature at offset 0 (" + env->input() + ")"))
        << general;
    EXPECT_NE(std::string::npos,
              general.find("[WARNING] TNEF: 1 stray bytes after the last attribute ignored at offset " +
                           std::to_string(tailed.size() - 1) + " (" + env->input() + ")"))
        << general;
    // A stream damaged at every attribute logs a few lines, not one each.
    auto count = [](const std::string& text, const std::string& line) {
        size_t n = 0;
        // The search resumes one character behind each match and ends at npos, so a text that does
        // not occur gives 0.
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
        return n;
    };
    // One property of a multi-valued type that claims 0xFFFFFFFF values and brings none, so each
    // copy is a damaged list on its own.
    const std::string claims = attr(attAttachment, le32(1) + le32(0x30011003) + le32(0xFFFFFFFF));
    std::string damaged;
    for (int i = 0; i < 40; ++i) damaged += claims;
    (void)decode(tnefStream(damaged));
    const std::string after = logText("general");
    // The logs grow over the whole run, so the count from before this stream is subtracted. Of the
    // 40 damaged lists 16 are logged one by one, and a single further line stands for the other
    // 24.
    EXPECT_EQ(16u, count(after, "damaged property list") - count(general, "damaged property list"));
    EXPECT_EQ(1u, count(after, "further damage not logged") - count(general, "further damage not logged"));

    std::string debug = logText("debug");
    EXPECT_NE(std::string::npos, debug.find("[../daemon/c_c++/src/tnef:")) << debug;
    EXPECT_NE(std::string::npos,
              debug.find("]Extract from TNEF:[ev??il][" + env->tmpDir() + "/ZEPA-TNEF-"))
        << debug;
    clearTmp();
}

TEST(TnefSteps, SignatureAndStrings)
{
    struct SigCase {
        const char* label;
        std::string input;
        // Passed separately from the bytes, because the check must respect both: a stream that
        // ends before the stated size, and a stated size that ends before the stream does.
        uint64_t size;
        int want;
    };
    const SigCase sigs[] = {
        {"valid", le32(kTnefSignature) + le16(1), 6, kTnefOk},
        {"other signature", le32(1) + le16(1), 6, kTnefBadSignature},
        {"stream ends in the key", le32(kTnefSignature) + "x", 6, kTnefShortSignature},
        {"size ends in the key", le32(kTnefSignature) + le16(1), 5, kTnefShortSignature},
        {"size ends in the signature", le32(kTnefSignature) + le16(1), 3, kTnefShortSignature},
    };
    for (const auto& c : sigs) {
        SCOPED_TRACE(c.label);
        // fmemopen() takes a pointer to writable memory, so the constant case is copied. The copy
        // has to outlive the FILE, which is closed at the end of the same pass.
        std::string buf = c.input;
        FILE* f = fmemopen(buf.data(), buf.size(), "rb");
        ASSERT_NE(nullptr, f);
        EXPECT_EQ(c.want, tnefCheckSignature(f, c.size));
        fclose(f);
    }

    struct StrCase {
        const char* label;
        std::string input;
        uint64_t length;
        size_t bufferSize;
        // The result counts the bytes taken from the stream, not the length of the text: "ab",
        // NUL, "cd" gives 5 although the text is "ab". With a buffer of 4 it is 3, as one byte is
        // kept for the NUL.
        int want;
        std::string text;
    };
    const StrCase strs[] = {
        {"whole string", "abc", 3, 300, 3, "abc"},
        {"stops at its NUL", std::string("ab\0cd", 5), 5, 300, 5, "ab"},
        {"at most 255 bytes", std::string(300, 'x'), 300, 300, 255, std::string(255, 'x')},
        {"bounded by the buffer", "abcdef", 6, 4, 3, "abc"},
        {"stream too short", "ab", 5, 300, -1, ""},
    };
    for (const auto& c : strs) {
        SCOPED_TRACE(c.label);
        std::string buf = c.input;
        FILE* f = fmemopen(buf.data(), buf.size(), "rb");
        ASSERT_NE(nullptr, f);
        // Filled with a visible character, because zeros would hide a missing terminator.
        std::vector<char> out(c.bufferSize, '#');
        EXPECT_EQ(c.want, tnefReadString(f, c.length, out.data(), out.size()));
        // Compared on failure as well: a stream that is too short must leave an empty string, not
        // the part that could be read.
        EXPECT_EQ(c.text, std::string(out.data()));
        fclose(f);
    }
}

}  // namespace

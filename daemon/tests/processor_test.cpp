// Message and node processors on the stand-in engine: the walk with
// removals in outer and embedded trees, cleaned bodies re-encoded in every
// transfer encoding, attachment names (hostile, long, encoded), the TNEF
// branch on real TNEF streams, the events, and every failure path. The
// rewritten message is read back with Python's email module.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>

#include "PipelineTestUtil.h"
#include "QorTypeFilter.h"
#include "QorUUCodec.h"
#include "QorVirusFilter.h"

using namespace pipetest;
using daemontest::contains;
using daemontest::infected;
using daemontest::inChild;
using daemontest::LevelGuard;
using daemontest::LogMark;
using zelqatest::kAlpha;
using zelqatest::kBravo;
using zepatest::listDir;
using zepatest::readFile;

namespace {

std::string cleaned(const zelqatest::Sig& sig, std::string bytes)
{
    for (size_t at = bytes.find(sig.bytes); at != std::string::npos; at = bytes.find(sig.bytes, at))
        bytes.replace(at, sig.bytes.size(), std::string(sig.bytes.size(), '\0'));
    return bytes;
}

class Processor : public daemontest::ConfiguredTest {
protected:
    void SetUp() override { configure(); }

    static void configure(const Ini& overrides = {}) { Env::get().configure(pipelineIni(overrides)); }

    // Working files left in [admin] tmp_path.
    static std::vector<std::string> leftovers() { return listDir(Env::get().tmpDir()); }
};

// "type name", with " -" for a part left without content.
std::vector<std::string> leafShapes(const PyMessage& m)
{
    std::vector<std::string> out;
    for (const PyPart& p : m.parts) out.push_back(p.type + " " + p.fileName + (p.payload.empty() ? " -" : ""));
    return out;
}

}  // namespace

// Every leaf is filtered once, in pre-order; the successor of a removed
// node comes next; embedded messages are walked in place; a root node loses
// its body but stays.
TEST_F(Processor, WalkVisitsEveryLeafOnceAcrossRemovals)
{
    // Executables are deleted by the type filter, Bravo-infected files passed
    // by the virus filter: each leaf leaves exactly one event.
    configure({{"type_filter", {{"general_first_action", "1"}}}, {"virus_filter", {{"general_first_action", "0"}}}});
    auto E = [](const std::string& name) { return attachment(name, kExe); };
    auto V = [](const std::string& name) { return attachment(name, infected(kBravo)); };
    const std::string app = "application/octet-stream ";
    struct Case {
        const char* label;
        std::string text;
        std::vector<std::string> wantBlocked, wantVirus, wantLeaves;
    } cases[] = {
        {"neighbours of removed nodes", message(multipart({E("a.exe"), E("b.exe"), V("c.txt"), E("d.exe"), V("e.txt")})),
         {"a.exe", "b.exe", "d.exe"}, {"c.txt", "e.txt"}, {app + "c.txt", app + "e.txt"}},
        {"the last node", message(multipart({V("a.txt"), E("b.exe")})), {"b.exe"}, {"a.txt"}, {app + "a.txt"}},
        {"the first node", message(multipart({E("a.exe"), V("b.txt")})), {"a.exe"}, {"b.txt"}, {app + "b.txt"}},
        {"embedded message walked in place",
         message(multipart({V("a.txt"), embedded(message(multipart({E("b.exe"), V("c.txt"), E("d.exe")}))), E("e.exe"),
                            V("f.txt")})),
         {"b.exe", "d.exe", "e.exe"}, {"a.txt", "c.txt", "f.txt"}, {app + "a.txt", app + "c.txt", app + "f.txt"}},
        {"root of an embedded message keeps its node",
         message(multipart({V("a.txt"), embedded(message(E("b.exe"))), V("c.txt")})), {"b.exe"}, {"a.txt", "c.txt"},
         {app + "a.txt", app + "b.exe -", app + "c.txt"}},
        {"root of the message keeps its node", message(E("a.exe")), {"a.exe"}, {}, {app + "a.exe -"}},
        {"embedded two deep",
         message(multipart({embedded(message(multipart({embedded(message(multipart({E("a.exe"), V("b.txt")}))),
                                                        E("c.exe")}))),
                            V("d.txt")})),
         {"a.exe", "c.exe"}, {"b.txt", "d.txt"}, {app + "b.txt", app + "d.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Pipeline p(c.text);
        ASSERT_EQ(p.run(), kStageGoOn);
        EXPECT_EQ(names(p->blockedEvents), c.wantBlocked);
        EXPECT_EQ(names(p->virusEvents), c.wantVirus);
        EXPECT_EQ(p->modified, c.wantBlocked.empty() ? 0 : 1);
        EXPECT_EQ(p->actionNeeded, c.wantVirus.empty() ? 0 : 1);
        PyMessage py = readWithPython(p.written());
        EXPECT_EQ(leafShapes(py), c.wantLeaves);
        EXPECT_EQ(py.defects, 0);
    }
}

// A body the engine cleaned is encoded again as it came, and a reader
// decodes it to exactly the cleaned bytes.
TEST_F(Processor, CleanedBodiesRoundTripInTheirEncoding)
{
    configure({{"virus_filter", {{"general_first_action", "3"}, {"general_second_action", "1"}}}});
    const std::string original = infected(kAlpha) + std::string(3000, 'x') + "\n" + kAlpha.bytes + "\n";
    struct Case {
        const char* label;
        int encoding;
    } cases[] = {
        {"base64", kEncodingBase64},
        {"quoted-printable", kEncodingQuotedPrintable},
        {"x-uuencode", kEncodingUUEncode},
        {"7bit, cleaned in place", kEncoding7bit},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::vector<Entity> parts = {textPart("hello\n"), attachment("doc.txt", original, c.encoding),
                                           textPart("bye\n")};
        Pipeline p(message(multipart(parts)));
        ASSERT_EQ(p.run(), kStageGoOn);
        EXPECT_EQ(p->modified, 1);
        EXPECT_EQ(p->actionNeeded, 0);
        ASSERT_EQ(p->virusEvents.size(), 1u);
        EXPECT_EQ(p->virusEvents[0].actionName, "CLEAN");
        const std::string text = p.written();
        EXPECT_TRUE(contains(text, std::string("Content-Transfer-Encoding: ") + encodingName(c.encoding)));
        PyMessage py = readWithPython(text);
        ASSERT_EQ(py.parts.size(), parts.size());
        const std::string& got = py.parts[1].payload;
        if (c.encoding == kEncoding7bit) {
            // The part's own lines, with the reader's line ends.
            EXPECT_FALSE(contains(got, kAlpha.bytes));
            EXPECT_TRUE(contains(got, std::string(kAlpha.bytes.size(), '\0')));
        } else {
            EXPECT_EQ(got, cleaned(kAlpha, original));
        }
        EXPECT_EQ(py.defects, 0);
    }
}

// Attachment names reach the working file's path (which the filters read)
// cleaned, with their extension, however long or hostile they are; names
// written in encoded form: decoded_names_test.cpp.
TEST_F(Processor, AttachmentNamesKeepTheirExtension)
{
    configure({{"type_filter", {{"general_first_action", "2"}}}});
    const std::string longName = std::string(296, 'n') + ".com";
    struct Case {
        const char* label;
        std::string headerName;
        std::string bytes;
        int encoding;
        std::string wantEvent;
        std::string wantCopyEnd;  // how the quarantine copy's name ends
    } cases[] = {
        {"slash inside", "../../etc/evil.exe", kExe, kEncodingBase64, "../../etc/evil.exe", "-.._.._etc_evil.exe"},
        {"300 bytes", longName, kCom, kEncodingBase64, longName, "nnnnnnnnnn.com"},
        {"trailing dots and blanks", "run.com. .", kCom, kEncodingBase64, "run.com. .", "-run.com"},
        {"300 bytes and trailing dots", longName + std::string(100, '.'), kCom, kEncodingBase64,
         longName + std::string(100, '.'), "nnnnnnnnnn.com"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        LogMark general(kLogGeneral);
        Pipeline p(message(multipart({textPart("hi\n"), attachment(c.headerName, c.bytes, c.encoding)})));
        ASSERT_EQ(p.run(), kStageGoOn);
        ASSERT_EQ(p->blockedEvents.size(), 1u);
        EXPECT_EQ(p->blockedEvents[0].fileName, c.wantEvent);
        EXPECT_EQ(p->blockedEvents[0].fileType, "Executable");
        EXPECT_EQ(p->blockedEvents[0].actionName, "QUARANTINE");
        EXPECT_EQ(readWithPython(p.written()).parts.size(), 1u);
        const std::vector<std::string> copies = listDir(Env::get().quarantineDir());
        ASSERT_EQ(copies.size(), 1u);
        const std::string& copy = copies[0];
        EXPECT_EQ(copy.compare(copy.size() - c.wantCopyEnd.size(), std::string::npos, c.wantCopyEnd), 0) << copy;
        // An unencoded body carries the line end before the next delimiter.
        EXPECT_EQ(readFile(Env::get().quarantineDir() + "/" + copy).compare(0, c.bytes.size(), c.bytes), 0);
        EXPECT_FALSE(contains(general.since(), "\r"));
        (void)unlink((Env::get().quarantineDir() + "/" + copy).c_str());
    }
}

// A message held in memory touches no file system on its way through the
// pipeline: it goes through with [admin] tmp_path missing.
TEST_F(Processor, MessageUnderTheThresholdNeedsNoFileSystem)
{
    ThresholdGuard threshold(1 << 20);
    {
        // The engine is set up with a working directory that exists.
        Pipeline warm(message(textPart("warm up\n")));
        ASSERT_EQ(warm.run(false), kStageGoOn);
    }
    configure({{"type_filter", {{"general_first_action", "1"}}},
               {"admin", {{"tmp_path", Env::get().root() + "/missing"}}},
               {"notification", {{"inline_virus_free", "1"}, {"inline_disclaimer", "1"}}}});
    Pipeline p(message(multipart({textPart("hello\n"), attachment("report.txt", std::string(50000, 'r')),
                                  attachment("notes.txt", "quoted\n", kEncodingQuotedPrintable),
                                  attachment("run.exe", kExe)})));
    ASSERT_EQ(p.run(), kStageGoOn);
    EXPECT_EQ(names(p->blockedEvents), std::vector<std::string>{"run.exe"});
    EXPECT_EQ(p->modified, 1);
    PyMessage py = readWithPython(p.written());
    ASSERT_EQ(py.parts.size(), 3u);
    EXPECT_EQ(py.parts[1].payload, std::string(50000, 'r'));
    EXPECT_EQ(py.defects, 0);
}

// A file the type filter let pass after a hit is scanned for viruses too;
// the worse outcome stands, and the passed hit calls for the message action
// as long as the file stays in the message.
TEST_F(Processor, PassedTypeHitIsStillScanned)
{
    const std::string exeWithVirus = kExe + infected(kAlpha);
    struct Case {
        const char* label;
        std::string bytes;
        std::string virusFirst;
        int wantLeaves;
        int wantVirusEvents;
        int wantModified;
        int wantActionNeeded;  // the passed file is still in the message
    } cases[] = {
        {"virus cleaned", exeWithVirus, "3", 2, 1, 1, 1},
        {"virus deleted", exeWithVirus, "1", 1, 1, 1, 0},
        {"no virus: passed stays", kExe, "1", 2, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        configure({{"type_filter", {{"general_first_action", "0"}}},
                   {"virus_filter", {{"general_first_action", c.virusFirst}}}});
        Pipeline p(message(multipart({textPart("hi\n"), attachment("run.exe", c.bytes)})));
        ASSERT_EQ(p.run(), kStageGoOn);
        EXPECT_EQ(p->blockedEvents.size(), 1u);
        EXPECT_EQ(static_cast<int>(p->virusEvents.size()), c.wantVirusEvents);
        EXPECT_EQ(p->actionNeeded, c.wantActionNeeded);
        EXPECT_EQ(p->modified, c.wantModified);
        PyMessage py = readWithPython(p.written());
        ASSERT_EQ(static_cast<int>(py.parts.size()), c.wantLeaves);
        if (c.wantLeaves == 2) {
            EXPECT_FALSE(contains(py.parts[1].payload, kAlpha.bytes));
        }
    }
}

// The TNEF branch on real TNEF streams: the packed files are judged one by
// one and the container is kept or removed as a whole.
TEST_F(Processor, TnefContainerKeptOrRemovedAsAWhole)
{
    const std::string zipWithVirus = zelqatest::makeZip({{"inner.txt", infected(kBravo)}, {"b.txt", "fine"}});
    struct Case {
        const char* label;
        Ini settings;
        std::vector<std::pair<std::string, std::string>> files;
        bool wantKept;
        int wantActionNeeded;
        std::vector<std::string> wantBlocked;  // "file|action"
        std::vector<std::string> wantVirus;    // "file|virus|action"
        bool wantWholeCopy;
        // Kept, but cleaned: the engine cleaned the container's own bytes.
        bool wantCleanedContainer = false;
    } cases[] = {
        {"no documents", {}, {}, true, 0, {}, {}, false},
        {"clean then blocked, DELETE",
         {{"type_filter", {{"general_first_action", "1"}}}},
         {{"a.txt", "hello"}, {"b.exe", kExe}},
         false, 0, {"b.exe (in winmail.dat)|DELETE"}, {}, false},
        {"blocked, QUARANTINE: the container is the copy",
         {{"type_filter", {{"general_first_action", "2"}}}},
         {{"b.exe", kExe}},
         false, 0, {"b.exe (in winmail.dat)|QUARANTINE"}, {}, true},
        {"name tells a .com", {{"type_filter", {{"general_first_action", "1"}}}}, {{"prog.com", kCom}}, false, 0,
         {"prog.com (in winmail.dat)|DELETE"}, {}, false},
        // The file passes, and the container, scanned as the file it is, is
        // cleaned like any attachment.
        {"cleaned virus, second action PASS",
         {{"virus_filter", {{"general_first_action", "3"}, {"general_second_action", "0"}}}},
         {{"v.txt", infected(kAlpha)}},
         true, 1, {}, {"v.txt (in winmail.dat)|" + kAlpha.name + "|PASS", "winmail.dat|" + kAlpha.name + "|CLEAN"},
         false, true},
        {"cleaned virus, second action DELETE",
         {{"virus_filter", {{"general_first_action", "3"}, {"general_second_action", "1"}}}},
         {{"v.txt", infected(kAlpha)}},
         false, 0, {}, {"v.txt (in winmail.dat)|" + kAlpha.name + "|DELETE"}, false},
        {"cleaned virus, second action QUARANTINE",
         {{"virus_filter", {{"general_first_action", "3"}, {"general_second_action", "2"}}}},
         {{"v.txt", infected(kAlpha)}},
         false, 0, {}, {"v.txt (in winmail.dat)|" + kAlpha.name + "|QUARANTINE"}, true},
        {"cleaned virus, second action CLEAN",
         {{"virus_filter", {{"general_first_action", "3"}, {"general_second_action", "3"}}}},
         {{"v.txt", infected(kAlpha)}},
         false, 0, {}, {"v.txt (in winmail.dat)|" + kAlpha.name + "|CLEAN"}, false},
        {"passed after a type hit, then a virus",
         {{"type_filter", {{"general_first_action", "0"}}}, {"virus_filter", {{"general_first_action", "1"}}}},
         {{"b.exe", kExe + infected(kBravo)}},
         false, 0, {"b.exe (in winmail.dat)|PASS"}, {"b.exe (in winmail.dat)|" + kBravo.name + "|DELETE"}, false},
        {"a passed hit outlives a later clean file",
         {{"type_filter", {{"general_first_action", "0"}}}},
         {{"b.exe", kExe}, {"c.txt", "clean"}},
         true, 1, {"b.exe (in winmail.dat)|PASS"}, {}, false},
        {"ZIP holding a test signature",
         {{"virus_filter", {{"general_first_action", "1"}}}},
         {{"docs.zip", zipWithVirus}},
         false, 0, {}, {"docs.zip (in winmail.dat)|" + kBravo.name + "|DELETE"}, false},
        {"hostile name", {{"type_filter", {{"general_first_action", "1"}}}}, {{"a\r\nb.exe", kExe}}, false, 0,
         {"a??b.exe (in winmail.dat)|DELETE"}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        configure(c.settings);
        LevelGuard level(4);
        LogMark debug(kLogDebug);
        const std::string stream = tnef(c.files);
        Pipeline p(message(multipart({textPart("see attached\n"), tnefPart("winmail.dat", stream)})));
        ASSERT_EQ(p.run(), kStageGoOn);
        std::vector<std::string> blocked, virus;
        for (const QorFilterEvent& e : p->blockedEvents) blocked.push_back(e.fileName + "|" + e.actionName);
        for (const QorFilterEvent& e : p->virusEvents)
            virus.push_back(e.fileName + "|" + e.virusName + "|" + e.actionName);
        EXPECT_EQ(blocked, c.wantBlocked);
        EXPECT_EQ(virus, c.wantVirus);
        EXPECT_EQ(p->actionNeeded, c.wantActionNeeded);
        EXPECT_EQ(p->modified, c.wantKept && !c.wantCleanedContainer ? 0 : 1);
        PyMessage py = readWithPython(p.written());
        ASSERT_EQ(py.parts.size(), c.wantKept ? 2u : 1u);
        if (c.wantCleanedContainer) {
            EXPECT_EQ(py.parts[1].payload.size(), stream.size());
            EXPECT_FALSE(contains(py.parts[1].payload, kAlpha.bytes));
        } else if (c.wantKept) {
            EXPECT_EQ(py.parts[1].payload, stream);  // never re-encoded
        }
        const std::vector<std::string> copies = listDir(Env::get().quarantineDir());
        ASSERT_EQ(copies.size(), c.wantWholeCopy ? 1u : 0u);
        for (const std::string& copy : copies) {
            EXPECT_EQ(readFile(Env::get().quarantineDir() + "/" + copy), stream);
            (void)unlink((Env::get().quarantineDir() + "/" + copy).c_str());
        }
        EXPECT_FALSE(contains(debug.since(), "\r"));
        p.finish();
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
    }
}

// A hit is left in the message, and calls for the message action, exactly
// when the container stays: whatever the order of the packed files, and
// never when one of them has the whole container removed.
TEST_F(Processor, TnefOutcomeIsTheSameInEitherOrder)
{
    const std::pair<std::string, std::string> exe{"b.exe", kExe}, virus{"v.txt", infected(kBravo)};
    struct Case {
        const char* label;
        std::string virusFirst;
        std::vector<std::pair<std::string, std::string>> files;
        bool wantKept;
    } cases[] = {
        {"passed type hit, then a virus deleted", "1", {exe, virus}, false},
        {"virus deleted, then a passed type hit", "1", {virus, exe}, false},
        {"passed type hit, then a passed virus", "0", {exe, virus}, true},
        {"passed virus, then a passed type hit", "0", {virus, exe}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        configure({{"type_filter", {{"general_first_action", "0"}}},
                   {"virus_filter", {{"general_first_action", c.virusFirst}}}});
        Pipeline p(message(multipart({textPart("see attached\n"), tnefPart("winmail.dat", tnef(c.files))})));
        ASSERT_EQ(p.run(false), kStageGoOn);
        EXPECT_EQ(p->actionNeeded, c.wantKept ? 1 : 0);
        EXPECT_EQ(p->modified, c.wantKept ? 0 : 1);
        EXPECT_EQ(readWithPython(p.written()).parts.size(), c.wantKept ? 2u : 1u);
        EXPECT_FALSE(p->virusEvents.empty());
    }
}

// A TNEF stream that can never be decoded (damaged, or past the decoder's
// caps) is the message's fault, not a passing one: the message is marked
// malformed, so [message] malformed_action decides instead of a retry that
// fails the same way until the message bounces.
TEST_F(Processor, UndecodableTnefMarksTheMessageMalformed)
{
    const std::string good = tnef({{"a.txt", "hello world"}});
    std::vector<std::pair<std::string, std::string>> many;
    for (unsigned i = 0; i <= kTnefMaxFiles; ++i) many.emplace_back("f" + std::to_string(i), "x");
    struct Case {
        const char* label;
        std::string stream;
        const char* wantCause;
    } cases[] = {
        {"no TNEF signature", "not a TNEF stream at all", "damaged stream"},
        {"cut inside an attribute", good.substr(0, good.size() - 4), "damaged stream"},
        {"more files than the decoder takes", tnef(many), "too many files or bytes"},
    };
    LevelGuard level(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        LogMark general(kLogGeneral);
        Pipeline p(message(multipart({textPart("see attached\n"), tnefPart("winmail.dat", c.stream)})));
        ASSERT_EQ(p.run(false), kStageGoOn);
        EXPECT_EQ(p.mime->isMalformed(), 1);
        EXPECT_TRUE(contains(general.since(), std::string("[MALFORMED MESSAGE] TNEF attachment \"winmail.dat\" "
                                                          "not decoded: ") + c.wantCause));
        EXPECT_TRUE(p->blockedEvents.empty() && p->virusEvents.empty());
        PyMessage py = readWithPython(p.written());
        ASSERT_EQ(py.parts.size(), 2u);
        EXPECT_EQ(py.parts[1].payload, c.stream);
        p.finish();
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
    }
}

// A part whose two names disagree marks the whole message malformed, also
// inside an embedded message, whose own flag the verdict never reads.
TEST_F(Processor, NameMismatchInsideAnEmbeddedMessageMarksTheMessage)
{
    const Entity odd{"Content-Type: application/octet-stream; name=\"a.txt\"\n"
                     "Content-Disposition: attachment; filename=\"b.exe\"\n",
                     "data\n"};
    // The parse checks names too: with the check on then, the parse itself
    // marks the message. Here only the walk's own check can find it.
    configure({{"message", {{"malformed_file_name_check", "0"}}}});
    Pipeline p(message(multipart({textPart("hi\n"), embedded(message(multipart({textPart("inner\n"), odd})))})));
    EXPECT_EQ(p.mime->isMalformed(), 0);
    configure({{"message", {{"malformed_file_name_check", "1"}}}});
    ASSERT_EQ(p.run(false), kStageGoOn);
    EXPECT_EQ(p.mime->isMalformed(), 1);
}

// A TNEF stream is known by its signature whatever its label: a winmail.dat
// sent as application/octet-stream or without any type is unpacked and its
// files filtered one by one, as the tnef tool reads it.
TEST_F(Processor, TnefFoundByItsSignature)
{
    configure({{"type_filter", {{"general_first_action", "1"}}}, {"virus_filter", {{"general_first_action", "1"}}}});
    const std::string stream = tnef({{"a.txt", "hello"}, {"b.exe", kExe}});
    const std::string viral = tnef({{"v.txt", infected(kAlpha)}});
    std::string unsigned_ = stream;
    unsigned_[0] = 'y';  // the signature's first byte is 'x'
    const Entity untyped{"Content-Disposition: attachment; filename=\"winmail.dat\"\n"
                         "Content-Transfer-Encoding: base64\n",
                         encoded(stream, kEncodingBase64)};
    struct Case {
        const char* label;
        Entity part;
        std::vector<std::string> wantBlocked, wantVirus;
        int wantMalformed;
        size_t wantLeaves;
    } cases[] = {
        {"application/octet-stream", attachment("winmail.dat", stream), {"b.exe (in winmail.dat)"}, {}, 0, 1},
        {"no Content-Type", untyped, {"b.exe (in winmail.dat)"}, {}, 0, 1},
        {"unnamed, a virus inside", attachment("", viral), {}, {"v.txt"}, 0, 1},
        {"quoted-printable", attachment("x.bin", stream, kEncodingQuotedPrintable), {"b.exe (in x.bin)"}, {}, 0, 1},
        {"damaged after the signature", attachment("w.dat", stream.substr(0, stream.size() - 5)), {}, {}, 1, 2},
        {"no signature: a plain file", attachment("w.dat", unsigned_), {}, {}, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Pipeline p(message(multipart({textPart("see attached\n"), c.part})));
        ASSERT_EQ(p.run(false), kStageGoOn);
        EXPECT_EQ(names(p->blockedEvents), c.wantBlocked);
        EXPECT_EQ(names(p->virusEvents), c.wantVirus);
        EXPECT_EQ(p.mime->isMalformed(), c.wantMalformed);
        EXPECT_EQ(readWithPython(p.written()).parts.size(), c.wantLeaves);
        p.finish();
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
    }
}

// A uuencoded file inside a text part, which mail clients show as an
// attachment, is filtered as an attachment of its own name; a hit acts on
// the text part. A file the engine cleaned cannot go back into the text:
// the second action decides, and a quarantine keeps the file as it came.
TEST_F(Processor, UUEncodedFilesInATextActOnThePart)
{
    auto text = [](const std::vector<std::pair<std::string, std::string>>& files, int encoding = kEncoding7bit) {
        std::string body = "Hello,\n";
        for (const auto& f : files) body += "see " + f.first + ":\n" + encoded(f.second, kEncodingUUEncode, f.first);
        body += "Regards\n";
        return Entity{std::string("Content-Type: text/plain; charset=us-ascii\nContent-Transfer-Encoding: ") +
                          encodingName(encoding) + "\n",
                      encoded(body, encoding)};
    };
    const std::string zip = zelqatest::makeZip({{"inner.txt", infected(kBravo)}, {"b.txt", "fine"}});
    const Ini cleanThen = {{"virus_filter", {{"general_first_action", "3"}}}};
    auto second = [](const char* action) {
        return Ini{{"virus_filter", {{"general_first_action", "3"}, {"general_second_action", action}}}};
    };
    struct Case {
        const char* label;
        Ini settings;
        Entity part;
        std::vector<std::string> wantEvents;  // "file|virus or type|action"
        bool wantKept;
        int wantActionNeeded;
        std::string wantCopy;  // content of the one quarantine copy, named after the file
    } cases[] = {
        {"blocked, DELETE", {{"type_filter", {{"general_first_action", "1"}}}}, text({{"run.exe", kExe}}),
         {"run.exe|Executable|DELETE"}, false, 0, ""},
        {"blocked, QUARANTINE: the decoded file is the copy", {{"type_filter", {{"general_first_action", "2"}}}},
         text({{"run.exe", kExe}}), {"run.exe|Executable|QUARANTINE"}, false, 0, kExe},
        {"blocked, PASS", {{"type_filter", {{"general_first_action", "0"}}}}, text({{"run.exe", kExe}}),
         {"run.exe|Executable|PASS"}, true, 1, ""},
        {"the name's .com rule", {{"type_filter", {{"general_first_action", "1"}}}}, text({{"prog.com", kCom}}),
         {"prog.com|Executable|DELETE"}, false, 0, ""},
        {"virus, DELETE", {{"virus_filter", {{"general_first_action", "1"}}}}, text({{"doc.txt", infected(kBravo)}}),
         {"doc.txt|" + kBravo.name + "|DELETE"}, false, 0, ""},
        {"virus in an archive member", {{"virus_filter", {{"general_first_action", "1"}}}},
         text({{"docs.zip", zip}}), {"inner.txt (in docs.zip)|" + kBravo.name + "|DELETE"}, false, 0, ""},
        {"cleaned, second action PASS keeps the text as it is", second("0"), text({{"doc.txt", infected(kAlpha)}}),
         {"doc.txt|" + kAlpha.name + "|PASS"}, true, 1, ""},
        {"cleaned, second action DELETE", second("1"), text({{"doc.txt", infected(kAlpha)}}),
         {"doc.txt|" + kAlpha.name + "|DELETE"}, false, 0, ""},
        {"cleaned, second action QUARANTINE keeps the file as it came", second("2"),
         text({{"doc.txt", infected(kAlpha)}}), {"doc.txt|" + kAlpha.name + "|QUARANTINE"}, false, 0,
         infected(kAlpha)},
        {"cleaned, second action CLEAN", second("3"), text({{"doc.txt", infected(kAlpha)}}),
         {"doc.txt|" + kAlpha.name + "|CLEAN"}, false, 0, ""},
        {"a clean file, then a blocked one", {{"type_filter", {{"general_first_action", "1"}}}},
         text({{"a.txt", "fine"}, {"run.exe", kExe}}), {"run.exe|Executable|DELETE"}, false, 0, ""},
        {"in a quoted-printable text", {{"type_filter", {{"general_first_action", "1"}}}},
         text({{"run.exe", kExe}}, kEncodingQuotedPrintable), {"run.exe|Executable|DELETE"}, false, 0, ""},
        {"only clean files", cleanThen, text({{"a.txt", "fine"}, {"b.bin", "also fine"}}), {}, true, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        configure(c.settings);
        Pipeline p(message(multipart({c.part, attachment("ok.txt", "plain")})));
        const std::string before = p.written();
        ASSERT_EQ(p.run(), kStageGoOn);
        std::vector<std::string> events;
        for (const QorFilterEvent& e : p->blockedEvents) events.push_back(e.fileName + "|" + e.fileType + "|" + e.actionName);
        for (const QorFilterEvent& e : p->virusEvents) events.push_back(e.fileName + "|" + e.virusName + "|" + e.actionName);
        EXPECT_EQ(events, c.wantEvents);
        EXPECT_EQ(p->actionNeeded, c.wantActionNeeded);
        EXPECT_EQ(p->modified, c.wantKept ? 0 : 1);
        if (c.wantKept) {
            EXPECT_EQ(p.written(), before);
        } else {
            EXPECT_EQ(leaves(readWithPython(p.written())), std::vector<std::string>{"application/octet-stream ok.txt"});
        }
        const std::vector<std::string> copies = listDir(Env::get().quarantineDir());
        ASSERT_EQ(copies.size(), c.wantCopy.empty() ? 0u : 1u);
        for (const std::string& copy : copies) {
            EXPECT_EQ(copy.substr(copy.rfind('-')), "-" + c.wantEvents[0].substr(0, c.wantEvents[0].find('|')));
            EXPECT_EQ(readFile(Env::get().quarantineDir() + "/" + copy), c.wantCopy);
            (void)unlink((Env::get().quarantineDir() + "/" + copy).c_str());
        }
        p.finish();
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
    }
    {
        SCOPED_TRACE("a text that is the whole message loses its body");
        configure({{"type_filter", {{"general_first_action", "1"}}}});
        Pipeline p(message(text({{"run.exe", kExe}})));
        ASSERT_EQ(p.run(), kStageGoOn);
        EXPECT_EQ(names(p->blockedEvents), std::vector<std::string>{"run.exe"});
        EXPECT_EQ(p.mime->begin()->getBodyFile(), nullptr);
    }
    // Texts that readers would not all split into the same files, or whose
    // files would cost many times the text: malformed.
    std::vector<std::pair<std::string, std::string>> many;
    for (size_t i = 0; i <= kMaxUUBlocks; ++i) many.emplace_back("f" + std::to_string(i), "x");
    std::string claiming = "begin 644 z\n";
    for (int i = 0; i < 64; ++i) claiming += "M\n";  // each line claims 45 bytes
    const Entity plain{"Content-Type: text/plain\n", ""};
    const struct {
        const char* label;
        Entity part;
    } malformed[] = {
        {"more files than are filtered", text(many)},
        {"a begin line inside a file", {plain.headers, "begin 644 a\n!80``\nbegin 644 b\n!80``\nend\n"}},
        {"files that decode to many times the text", {plain.headers, claiming + "end\n"}},
    };
    for (const auto& c : malformed) {
        SCOPED_TRACE(c.label);
        configure();
        Pipeline p(message(multipart({c.part})));
        ASSERT_EQ(p.run(false), kStageGoOn);
        EXPECT_EQ(p.mime->isMalformed(), 1);
        p.finish();
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
    }
}

// Every way a node stage fails gives kStageFail and leaves no working file.
TEST_F(Processor, FailuresGiveTemporaryFailureAndLeaveNothing)
{
    const std::string missing = Env::get().root() + "/missing";
    const std::string text = message(multipart({textPart("hi\n"), attachment("run.exe", kExe)}));
    {
        SCOPED_TRACE("quarantine copy impossible: filter error");
        configure({{"type_filter", {{"general_first_action", "2"}}}, {"attachment", {{"quarantine_path", missing}}}});
        Pipeline p(text);
        EXPECT_EQ(p.run(), kStageFail);
        p.finish();
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
    }
    {
        SCOPED_TRACE("tmp_path gone, content above the memory threshold");
        ThresholdGuard threshold(1024);
        configure();
        Pipeline p(message(multipart({textPart("hi\n"), attachment("big.bin", std::string(20000, 'b'))})));
        configure({{"admin", {{"tmp_path", missing}}}});
        EXPECT_EQ(p.run(), kStageFail);
        p.finish();
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
    }
    {
        SCOPED_TRACE("TNEF files cannot be written");
        configure();
        Pipeline p(message(multipart({tnefPart("winmail.dat", tnef({{"a.txt", "hello"}}))})));
        QorMIME::iterator it = p.mime->begin();
        ++it;  // the TNEF part
        Qor822MsgNodeProcessor node(&it, p.processor.get());
        ASSERT_EQ(node.preProcess(), kStageGoOn);
        configure({{"admin", {{"tmp_path", missing}}}});
        EXPECT_EQ(node.process(), kStageFail);
    }
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(Processor, NoFilterInstanceGivesTemporaryFailure)
{
    inChild([] {
        configure({{"ZELQA", {{"pattern_path", Env::get().root() + "/missing"}}}});
        QorVirusFilter::destroyPool();  // whatever this process built before: none to lend now
        Pipeline p(message(multipart({textPart("hi\n"), attachment("a.txt", "plain")})));
        EXPECT_EQ(p.run(), kStageFail);
        p.finish();
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
    });
}

TEST(FilterEvents, ActionNamesOutsideTheTableAreUnknown)
{
    struct Case {
        int value;
        const char* wantAttachment;
        const char* wantMessage;
    } cases[] = {
        {INT_MIN, "UNKNOWN", "UNKNOWN"}, {-1, "UNKNOWN", "UNKNOWN"},     {0, "PASS", "REJECT"},
        {1, "DELETE", "DROP"},           {2, "QUARANTINE", "QUARANTINE"}, {3, "CLEAN", "DELIVER"},
        {4, "UNKNOWN", "UNKNOWN"},       {7, "UNKNOWN", "UNKNOWN"},       {INT_MAX, "UNKNOWN", "UNKNOWN"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_STREQ(attachmentActionName(c.value), c.wantAttachment);
        EXPECT_STREQ(messageActionName(c.value), c.wantMessage);
    }
}

// Names reach events as readers decode them (UTF-8): one line, and a cut
// at the length limit never splits a character.
TEST(FilterEvents, EventTextIsOneLineOfWholeCharacters)
{
    const std::string umlaut = "\xC3\xBC";                   // ü: two bytes
    const std::string pad(kMaxEventText - 1, 'n');
    struct Case {
        const char* label;
        std::string text;
        std::string want;
    } cases[] = {
        {"plain", "report.pdf", "report.pdf"},
        {"UTF-8 kept", "Pr" + umlaut + "fung.exe", "Pr" + umlaut + "fung.exe"},
        {"CR LF and NUL", std::string("a\r\nb\0c", 6), "a??b?c"},
        {"NEL and other C1 controls", "a\xC2\x85" "b\xC2\x9F" "c\xC2\xA0", "a?b?c\xC2\xA0"},
        {"at the limit", pad + "x", pad + "x"},
        {"a character across the limit", pad + umlaut, pad},
        {"a character just inside the limit", pad.substr(1) + umlaut + "x", pad.substr(1) + umlaut},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(eventText(c.text), c.want);
    }
}

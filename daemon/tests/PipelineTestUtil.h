// Helpers of the pipeline tests: messages built from parts whose bodies the
// MIME engine's own encoders write, TNEF containers, a run of the message
// processor over a parsed message on the stand-in engine, and Python's
// email module as the independent reader of the rewritten message.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "DaemonTestUtil.h"
#include "NotificationTestUtil.h"
#include "Qor822MsgProcessor.h"
#include "QorCodec.h"
#include "QorMIMEParser.h"
#include "QorTempFile.h"
#include "SpooledText.h"
#include "tnef.h"

namespace pipetest {

using daemontest::Env;
using daemontest::Ini;

// ---- payloads ----

// An MZ program: the type filter's Executable category.
inline const std::string kExe = std::string("MZ\x90\0\3\0\0\0\4\0\0\0\xff\xff\0\0", 16) + std::string(64, '\x01');
// A DOS .COM program: Executable only under a name ending in ".com".
inline const std::string kCom = std::string("\xE9\x10\x01", 3) + std::string(61, '\x90');

// ---- messages ----

// A MIME entity as text: header lines (each ended by "\n") and the body.
struct Entity {
    std::string headers;
    std::string body;
    std::string text() const { return headers + "\n" + body; }
};

inline const char* encodingName(int encoding)
{
    switch (encoding) {
    case kEncodingBase64: return "base64";
    case kEncodingQuotedPrintable: return "quoted-printable";
    case kEncodingUUEncode: return "x-uuencode";
    case kEncoding8bit: return "8bit";
    default: return "7bit";
    }
}

// bytes in the transfer encoding, written by the engine's encoder; other
// encodings leave them as they are.
inline std::string encoded(const std::string& bytes, int encoding, const std::string& uuName = "file")
{
    QorMemFile out("", O_WRONLY, 0600, 4096, nullptr);
    std::unique_ptr<QorCodec> codec = makeEncoder(encoding, &out);
    if (!codec) return bytes;
    codec->setName(uuName);
    EXPECT_GE(codec->start(), 0);
    EXPECT_GE(codec->update(bytes.data(), static_cast<unsigned>(bytes.size())), 0);
    EXPECT_GE(codec->finish(nullptr, 0), 0);
    std::string text(reinterpret_cast<char*>(out.getBuffer()), static_cast<size_t>(out.size()));
    if (!text.empty() && text.back() != '\n') text += "\r\n";
    return text;
}

// An attachment named in Content-Type and Content-Disposition (name as it
// stands in the header, quoted).
inline Entity attachment(const std::string& name, const std::string& bytes, int encoding = kEncodingBase64,
                         const std::string& type = "application/octet-stream")
{
    Entity e;
    e.headers = "Content-Type: " + type + (name.empty() ? "" : "; name=\"" + name + "\"") + "\n";
    if (!name.empty()) e.headers += "Content-Disposition: attachment; filename=\"" + name + "\"\n";
    e.headers += std::string("Content-Transfer-Encoding: ") + encodingName(encoding) + "\n";
    e.body = encoded(bytes, encoding, name.empty() ? "file" : name);
    return e;
}

inline Entity textPart(const std::string& text)
{
    return {"Content-Type: text/plain; charset=us-ascii\nContent-Transfer-Encoding: 7bit\n", text};
}

inline Entity multipart(const std::vector<Entity>& parts, const std::string& subtype = "mixed")
{
    static int counter = 0;
    const std::string boundary = "=_zepa_part_" + std::to_string(++counter);
    Entity e;
    e.headers = "Content-Type: multipart/" + subtype + "; boundary=\"" + boundary + "\"\n";
    for (const Entity& part : parts) e.body += "--" + boundary + "\n" + part.text() + "\n";
    e.body += "--" + boundary + "--\n";
    return e;
}

// A message/rfc822 part holding message.
inline Entity embedded(const std::string& message)
{
    return {"Content-Type: message/rfc822\n", message};
}

// A whole message with root as its top entity.
inline std::string message(const Entity& root, const std::string& subject = "pipeline test",
                           const std::string& extraHeaders = "")
{
    return "From: Sender <sender@example.org>\nTo: rcpt@example.com\nSubject: " + subject +
           "\nMessage-Id: <pipeline-test@example.org>\nMIME-Version: 1.0\n" + extraHeaders + root.text();
}

// ---- TNEF containers ----

inline std::string le32(uint32_t v)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
    return s;
}

inline std::string tnefAttribute(uint32_t id, const std::string& data)
{
    uint16_t sum = 0;
    for (unsigned char c : data) sum = static_cast<uint16_t>(sum + c);
    return std::string(1, '\2') + le32(id) + le32(static_cast<uint32_t>(data.size())) + data +
           le32(sum).substr(0, 2);
}

// A TNEF stream packing the files (name, bytes) as attachments.
inline std::string tnef(const std::vector<std::pair<std::string, std::string>>& files)
{
    std::string s = le32(kTnefSignature) + le32(0x1234).substr(0, 2);
    for (const auto& f : files) {
        s += tnefAttribute(attAttachTitle, f.first + '\0') + tnefAttribute(attAttachData, f.second) +
             tnefAttribute(attAttachment, le32(0));
    }
    return s;
}

inline Entity tnefPart(const std::string& name, const std::string& stream, int encoding = kEncodingBase64)
{
    return attachment(name, stream, encoding, "application/ms-tnef");
}

// ---- running the pipeline ----

// Sets the process-wide memory threshold of working files for one scope.
class ThresholdGuard {
public:
    explicit ThresholdGuard(int threshold) : saved(memFileThreshold) { memFileThreshold = threshold; }
    ~ThresholdGuard() { memFileThreshold = saved; }
    ThresholdGuard(const ThresholdGuard&) = delete;
    ThresholdGuard& operator=(const ThresholdGuard&) = delete;

private:
    int saved;
};

// The base settings of the pipeline tests: both filters on, executables
// blocked, one rescan so the engine can clean a file held in memory.
inline Ini pipelineIni(const Ini& overrides = {})
{
    Ini ini = {
        {"milter", {{"virus_filter", "1"}, {"type_filter", "1"}}},
        {"type_filter", {{"block_type", "4"}}},
        {"virus_filter", {{"multiple_scan_times", "1"}}},
    };
    for (const auto& section : overrides) {
        for (const auto& kv : section.second) ini[section.first][kv.first] = kv.second;
    }
    return ini;
}

// A directory of the test program's root, made on first use.
inline std::string madeDir(const std::string& name)
{
    const std::string dir = Env::get().root() + "/" + name;
    EXPECT_TRUE(mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) << dir;
    return dir;
}

// Where post-processing writes: the notification queue and the whole-message
// quarantine.
inline std::string queueDir()
{
    static const std::string dir = madeDir("queue");
    return dir;
}

inline std::string messageQuarantineDir()
{
    static const std::string dir = madeDir("mquarantine");
    return dir;
}

// Removes every file of a directory (between the rows of a table).
inline void emptyDir(const std::string& dir)
{
    for (const std::string& name : zepatest::listDir(dir)) (void)unlink((dir + "/" + name).c_str());
}

// The four stamp texts, one token each: "[[F]]" virus free, "[[D]]"
// disclaimer, "[[B file action message-action]]" file blocked, "[[V virus]]"
// virus detected.
inline const char* const kStampTexts[] = {"[[B %FILE_NAME% %ACTION% %MESSAGE_ACTION%]]", "[[F]]",
                                          "[[V %VIRUS_NAME%]]", "[[D]]"};
inline const char* const kStampKeys[] = {"inline_file_blocked_msg", "inline_virus_free_msg",
                                         "inline_virus_detected_msg", "inline_disclaimer_msg"};

// A template that shows every value a notification of kind k gets.
inline std::string noticeTemplate(int k)
{
    return "K" + std::to_string(k) +
           "|%FILE_NAME%|%FILE_TYPE%|%VIRUS_NAME%|%ACTION%|%MESSAGE_ACTION%|%SENDER%|%RCPTS%|%SUBJECT%|%DATE_TIME%\n";
}

// The pipeline's settings plus everything post-processing reads: stamp
// files, notification templates and addresses, the two directories; every
// stamp and notification switch off unless overrides turn it on.
inline Ini postIni(const Ini& overrides = {})
{
    Ini ini = pipelineIni();
    const std::string root = Env::get().root();
    for (int kind = 0; kind < 4; ++kind) {
        const std::string path = root + "/stamp-" + std::to_string(kind);
        EXPECT_TRUE(zepatest::writeFile(path, kStampTexts[kind]));
        ini["notification"][kStampKeys[kind]] = path;
    }
    for (int kind = 0; kind < 6; ++kind) {
        const std::string path = root + "/notice-" + std::to_string(kind);
        EXPECT_TRUE(zepatest::writeFile(path, noticeTemplate(kind)));
        ini["notification"][zepatest::kNotificationKeys[kind].subject] = "Notice " + std::to_string(kind);
        ini["notification"][zepatest::kNotificationKeys[kind].body] = path;
    }
    ini["notification"]["notification_queue"] = queueDir();
    ini["notification"]["sender"] = "zepa@example.org";
    ini["notification"]["charset"] = "utf-8";
    ini["admin"]["email_address"] = "admin@example.com";
    ini["message"]["quarantine_path"] = messageQuarantineDir();
    for (const auto& section : overrides) {
        for (const auto& kv : section.second) ini[section.first][kv.first] = kv.second;
    }
    return ini;
}

// One message from spool to rewritten text, as the end-of-message callback
// runs it: parsed, the processor's stages run in order.
class Pipeline {
public:
    explicit Pipeline(const std::string& text, std::vector<std::string> rcpts = {"<rcpt@example.com>"},
                      const std::string& envelopeSender = "<sender@example.org>")
    {
        spool = std::make_unique<QorTempFile>(Env::get().tmpDir().c_str(), "ZEPA-MFLI", "", 0, 1 << 30, 4096);
        EXPECT_TRUE(spool->isValid());
        const std::string spooled = mimetest::withCRLF(text);
        EXPECT_EQ(spool->write(spooled), static_cast<int>(spooled.size()));
        EXPECT_EQ(spool->reopen(O_RDONLY, 4096), 0);
        mime = std::make_unique<QorMIME>(spool.get(), 0);
        EXPECT_TRUE(mime->isValid());
        processor = std::make_unique<Qor822MsgProcessor>(mime.get());
        processor->sender = envelopeSender;
        processor->recipients = std::move(rcpts);
    }

    // The stages in order up to the first nonzero result, which is returned;
    // withPost false stops after process.
    int run(bool withPost = true)
    {
        int r = processor->preProcess();
        if (r == kStageGoOn) r = processor->process();
        if (r == kStageGoOn && withPost) r = processor->postProcess();
        return r;
    }

    std::string written() const
    {
        QorMemFile out("", O_WRONLY, 0600, 4096, nullptr);
        int n = mime->write(&out);
        EXPECT_EQ(n, out.size());
        return std::string(reinterpret_cast<char*>(out.getBuffer()), static_cast<size_t>(out.size()));
    }

    Qor822MsgProcessor& operator*() const { return *processor; }
    Qor822MsgProcessor* operator->() const { return processor.get(); }

    // Destroys the processor (its notifications queue now) and the tree.
    void finish()
    {
        processor.reset();
        mime.reset();
        spool.reset();
    }

    std::unique_ptr<QorTempFile> spool;
    std::unique_ptr<QorMIME> mime;
    std::unique_ptr<Qor822MsgProcessor> processor;
};

inline std::vector<std::string> names(const QorFilterEventList& events)
{
    std::vector<std::string> out;
    for (const QorFilterEvent& e : events) out.push_back(e.fileName);
    return out;
}

// ---- Python's reading ----

// One leaf part as Python's email module reads it.
struct PyPart {
    std::string type;      // content type, lower case
    std::string fileName;  // get_filename(), RFC 2047 decoded
    std::string payload;   // get_payload(decode=True)
};

struct PyMessage {
    std::vector<PyPart> parts;  // leaves in walk order
    int defects = 0;            // defects Python found in the whole message
};

inline std::string unhex(const std::string& h)
{
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

constexpr const char kPythonReader[] =
    "import email, sys\n"
    "from email import policy\n"
    "with open(sys.argv[1], 'rb') as f:\n"
    "    msg = email.message_from_binary_file(f, policy=policy.default)\n"
    "defects = 0\n"
    "for part in msg.walk():\n"
    "    defects += len(part.defects)\n"
    "    if part.is_multipart():\n"
    "        continue\n"
    "    name = (part.get_filename() or '').encode('utf-8', 'surrogateescape')\n"
    "    payload = part.get_payload(decode=True) or b''\n"
    "    print('P', part.get_content_type(), 'x' + name.hex(), 'x' + payload.hex())\n"
    "print('D', defects)\n";

// Python's reading of a message; a failure to run Python fails the test.
inline PyMessage readWithPython(const std::string& message)
{
    PyMessage out;
    const std::string script = Env::get().root() + "/reader.py";
    const std::string file = Env::get().root() + "/message.eml";
    EXPECT_TRUE(zepatest::writeFile(script, kPythonReader));
    EXPECT_TRUE(zepatest::writeFile(file, message));
    FILE* p = popen(("python3 '" + script + "' '" + file + "'").c_str(), "r");
    EXPECT_NE(p, nullptr);
    if (!p) return out;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << "python3 could not read the message";
    std::istringstream lines(text);
    for (std::string tag; lines >> tag;) {
        if (tag == "D") {
            lines >> out.defects;
            continue;
        }
        PyPart part;
        std::string name, payload;
        lines >> part.type >> name >> payload;
        part.fileName = unhex(name.substr(1));
        part.payload = unhex(payload.substr(1));
        out.parts.push_back(part);
    }
    return out;
}

// "type name" of each leaf Python reads.
inline std::vector<std::string> leaves(const PyMessage& m)
{
    std::vector<std::string> out;
    for (const PyPart& p : m.parts) out.push_back(p.type + " " + p.fileName);
    return out;
}

}  // namespace pipetest

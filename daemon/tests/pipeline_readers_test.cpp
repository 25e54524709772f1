// Mail built so that a scanner would miss what its reader gets: per trick,
// the files readers get (Python's email module for the parts, then what
// users open them with: Python's zipfile reading archives as unzip does,
// Debian's tnef, a uuencoded file in a text as mail clients show it), and
// what the pipeline must do: a filter event naming the hidden file, which
// it removes, so that the readers no longer get it from the rewritten
// message; or a malformed message.
#include <gtest/gtest.h>

#include "PipelineTestUtil.h"

using namespace pipetest;
using daemontest::infected;
using zelqatest::kBravo;

namespace {

// A file a reader gets: its name and its bytes.
struct ReadFile {
    // A part without a file name gives an empty string here. Bytes of a name that can't be decoded
    // are kept as they came.
    std::string name;
    // Data after transfer decoding. A container is listed with its own bytes and again through its
    // members, so one payload can show up under several names.
    std::string bytes;
};
using Reading = std::vector<ReadFile>;

// Prints F for a message, then L with name and data in hex for a file, the format readAll parses.
// The x before the hex keeps an empty name or file a token of its own, so that reading by white
// space can't shift. files() lists the data itself before it looks inside; data at depth 0 to 3 is
// opened, at depth 4 it is only listed. A ZIP member that can't be read ends that archive but
// keeps the members before it, and a begin line whose mode isn't octal is passed over.
constexpr const char kReaders[] =
    "import email, io, os, subprocess, sys, tempfile, zipfile\n"
    "from email import policy\n"
    "from email.message import _decode_uu\n"
    "def uu_files(data):\n"
    "    out, lines = [], data.splitlines()\n"
    "    for i, line in enumerate(lines):\n"
    "        words = line.split(b' ', 2)\n"
    "        if len(words) != 3 or words[0] != b'begin':\n"
    "            continue\n"
    "        try:\n"
    "            int(words[1], 8)\n"
    "            out.append((words[2].strip(), _decode_uu(b'\\n'.join(lines[i:]))))\n"
    "        except ValueError:\n"
    "            pass\n"
    "    return out\n"
    "def files(name, data, depth=0):\n"
    "    got = [(name, data)]\n"
    "    if depth > 3:\n"
    "        return got\n"
    "    if data[:4] == b'\\x78\\x9f\\x3e\\x22':\n"
    "        with tempfile.TemporaryDirectory() as d:\n"
    "            src, out = os.path.join(d, 'in.tnef'), os.path.join(d, 'out')\n"
    "            os.mkdir(out)\n"
    "            with open(src, 'wb') as f:\n"
    "                f.write(data)\n"
    "            subprocess.run(['tnef', '-f', src, '-C', out, '--overwrite'], capture_output=True)\n"
    "            for n in sorted(os.listdir(out)):\n"
    "                with open(os.path.join(out, n), 'rb') as f:\n"
    "                    got += files(n.encode(), f.read(), depth + 1)\n"
    "    elif zipfile.is_zipfile(io.BytesIO(data)):\n"
    "        try:\n"
    "            z = zipfile.ZipFile(io.BytesIO(data))\n"
    "            for n in z.namelist():\n"
    "                got += files(n.encode(), z.read(n), depth + 1)\n"
    "        except Exception:\n"
    "            pass\n"
    "    for n, d in uu_files(data):\n"
    "        got += files(n, d, depth + 1)\n"
    "    return got\n"
    "for path in sys.argv[1:]:\n"
    "    print('F')\n"
    "    with open(path, 'rb') as f:\n"
    "        msg = email.message_from_binary_file(f, policy=policy.default)\n"
    "    for part in msg.walk():\n"
    "        if part.is_multipart():\n"
    "            continue\n"
    "        data = part.get_payload(decode=True) or b''\n"
    "        name = (part.get_filename() or '').encode('utf-8', 'surrogateescape')\n"
    "        for n, d in files(name, data):\n"
    "            print('L', 'x' + n.hex(), 'x' + d.hex())\n";

// What the readers get from each message (one Python run for all).
std::vector<Reading> readAll(const std::vector<std::string>& messages)
{
    const std::string dir = Env::get().root();
    EXPECT_TRUE(zepatest::writeFile(dir + "/readers.py", kReaders));
    std::string cmd = "python3 '" + dir + "/readers.py'";
    // The position in the list is the file's number, its place on the command line and later the
    // index of its Reading, so the order must stay the same throughout.
    for (size_t i = 0; i < messages.size(); ++i) {
        const std::string file = dir + "/reader-" + std::to_string(i) + ".eml";
        EXPECT_TRUE(zepatest::writeFile(file, messages[i]));
        cmd += " '" + file + "'";
    }
    std::vector<Reading> out;
    FILE* p = popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr);
    if (!p) return out;
    std::string text;
    char buf[4096];
    // The output is drained before pclose: closing the pipe while the script still writes would
    // make it fail, and its exit status would then tell nothing.
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
    // If tnef isn't installed, subprocess.run raises and the script fails here. A stream that tnef
    // refuses just yields fewer files, as its exit status is not looked at.
    EXPECT_EQ(pclose(p), 0) << "the readers failed";
    std::istringstream lines(text);
    for (std::string tag; lines >> tag;) {
        if (tag == "F") {
            // F opens a Reading even when no file follows, so a message without files still takes
            // its place.
            out.emplace_back();
            continue;
        }
        std::string name, bytes;
        lines >> name >> bytes;
        // substr(1) drops the x: "x" alone becomes an empty string and "x61" becomes "a".
        if (!out.empty()) out.back().push_back({unhex(name.substr(1)), unhex(bytes.substr(1))});
    }
    EXPECT_EQ(out.size(), messages.size());
    // After output that ended early, the last messages get empty Readings, so callers can still
    // index by message; the count has failed the test by then.
    out.resize(messages.size());
    return out;
}

// Looks anywhere in the bytes, so text around the payload doesn't matter, and an undecoded body or
// a container that stores it unpacked counts as well.
bool holdsPayload(const std::string& bytes)
{
    return bytes.find(kExe) != std::string::npos || bytes.find(kCom) != std::string::npos ||
           bytes.find(kBravo.bytes) != std::string::npos;
}

// Names of the files read that hold a payload.
std::vector<std::string> payloadFiles(const Reading& reading)
{
    std::vector<std::string> names;
    for (const ReadFile& f : reading) {
        if (holdsPayload(f.bytes)) names.push_back(f.name);
    }
    return names;
}

// What runRows accepts for a row: with kNever the message must go through with exactly the row's
// events, with kAlways it must be found malformed, and with kOrEvents either will do, but a
// message that goes through must still have those events.
enum Malformed { kNever, kAlways, kOrEvents };

struct ReaderRow {
    const char* label;
    std::string message;
    std::string readerFile;           // a file the readers get that holds the payload
    // Compared as a whole and in order, type filter events before virus events. A row that must be
    // malformed leaves this empty, since its events are not looked at.
    std::vector<std::string> events;  // "file|category or virus" the pipeline must record
    Malformed malformed;
};

// Ends with its newline, as withHeaders adds the blank line. Bodies used with it open parts with
// --b and close with --b--.
const std::string kBoundary = "Content-Type: multipart/mixed; boundary=\"b\"\n";

// A message whose root entity is part (its header lines, a blank line, its body).
std::string messageOf(const std::string& part)
{
    return "From: a@example.org\nTo: b@example.com\nSubject: readers\nMIME-Version: 1.0\n" + part;
}

std::string withHeaders(const std::string& headers, const std::string& body)
{
    // The added newline is the blank line, so headers must end with a newline of its own. The
    // result is a complete message, which lets the message/partial rows nest one inside another.
    return messageOf(headers + "\n" + body);
}

// A TNEF stream as Outlook writes one (each file opened by its rendering
// record), which Debian's tnef reads too.
std::string outlookTnef(const std::vector<std::pair<std::string, std::string>>& files)
{
    // The signature is followed by a two-byte key: le32(0x1234) gives 34 12 00 00, of which the
    // first two bytes are kept.
    std::string s = le32(kTnefSignature) + le32(0x1234).substr(0, 2);
    for (const auto& f : files) {
        // Lengths are given because the record holds zero bytes, at which a plain literal would
        // end: 6 bytes plus 8 zeros make 14. The title carries its closing zero byte.
        s += tnefAttribute(0x00069002, std::string("\1\0\xff\xff\xff\xff", 6) + std::string(8, '\0')) +
             tnefAttribute(attAttachTitle, f.first + '\0') + tnefAttribute(attAttachData, f.second);
    }
    return s;
}

// One attachment as Outlook writes it, with a MAPI property list of
// variable-size values (tag, bytes) after its data.
std::string tnefWithProperties(const std::string& title, const std::string& data,
                               const std::vector<std::pair<uint32_t, std::string>>& properties)
{
    // The list starts with the number of properties. A value is written as tag, a count of 1, its
    // length and its bytes, then zeros up to a multiple of four: 5 bytes get (4 - 1) % 4 = 3 and 8
    // bytes get (4 - 0) % 4 = 0. The length doesn't include the padding.
    std::string list = le32(static_cast<uint32_t>(properties.size()));
    for (const auto& p : properties)
        list += le32(p.first) + le32(1) + le32(static_cast<uint32_t>(p.second.size())) + p.second +
                std::string((4 - p.second.size() % 4) % 4, '\0');
    // outlookTnef writes no end mark, so the attribute can simply be added and belongs to the
    // attachment last opened.
    return outlookTnef({{title, data}}) + tnefAttribute(attAttachment, list);
}

std::string utf16(const std::string& ascii)
{
    // Little-endian with a closing 16-bit zero: "ru" becomes r 0 u 0 0 0. Bytes are widened
    // without conversion, which is right for ASCII alone.
    std::string out;
    for (char c : ascii) out += std::string(1, c) + '\0';
    return out + std::string(2, '\0');
}

std::string uuText(const std::string& name, const std::string& bytes)
{
    // The plain lines before and after mean that the file has to be found by its begin line, and
    // the name in that line is the one readers report.
    return "Hello,\nthe file:\n" + encoded(bytes, kEncodingUUEncode, name) + "Regards\n";
}

std::string base64Part(const std::string& headers, const std::string& bytes)
{
    // headers must be whole lines without a transfer encoding, as the field and the blank line are
    // added here. Rows put a delimiter right behind the result, so the encoder has to end its last
    // line.
    return headers + "Content-Transfer-Encoding: base64\n\n" + encoded(bytes, kEncodingBase64);
}

std::vector<ReaderRow> readerRows()
{
    const std::string docs = zelqatest::makeZip({{"inner.txt", infected(kBravo)}, {"b.txt", "fine"}});
    // ZIP readers find the directory from the end of the data, so 700 bytes in front don't hide
    // the archive from them.
    const std::string junkZip = std::string(700, 'j') + docs;
    // A look at the first bytes alone finds an image; the archive starts at byte 206.
    const std::string gifZip = "GIF89a" + std::string(200, '\x01') + docs;
    // The executable comes second, so a decoder that stops after the first file would miss it.
    const std::string winmail = outlookTnef({{"a.txt", "hello"}, {"b.exe", kExe}});
    const std::string bravo = kBravo.name;
    const std::string exePart = base64Part("Content-Type: application/octet-stream; name=\"run.exe\"\n", kExe);
    // Shaped like a header field: a parser that took --b-more for a delimiter would read X-Note as
    // a header of a new part, and the virus would be in no body.
    const std::string bravoLine = "X-Note: " + kBravo.bytes + "\n";
    auto tnefPart = [](const std::string& stream) {
        return withHeaders(kBoundary, "--b\n" + base64Part("Content-Type: application/ms-tnef; name=\"winmail.dat\"\n",
                                                          stream) + "--b--\n");
    };
    // kExe in base64 with an "=" where no padding can stand.
    std::string exe64 = encoded(kExe, kEncodingBase64);
    // Position 5 is the second character of the second group of four, while padding can stand
    // third or fourth: ABCDEFGH becomes ABCDE=FGH.
    exe64.insert(5, "=");
    // An event for a file unpacked from a ZIP or TNEF names the container in brackets, while a
    // uuencoded file is named alone, even in a text packed in TNEF. The row with an empty reader
    // file has its payload in a text part without a name, so its event begins with the bar. The
    // a.bin rows carry the virus unencoded under a base64 label, so a scanner that decoded the
    // body would look at other bytes than the reader gets.
    return {
        // Archives, TNEF and uuencoded files: found in the decoded data.
        {"ZIP archive behind junk",
         messageOf(base64Part("Content-Type: application/zip; name=\"docs.zip\"\n", junkZip)),
         "inner.txt", {"inner.txt (in docs.zip)|" + bravo}, kNever},
        {"ZIP archive behind an image",
         withHeaders(kBoundary, "--b\n" + base64Part("Content-Type: image/gif; name=\"docs.gif\"\n", gifZip) +
                                    "--b--\n"),
         "inner.txt", {"inner.txt (in docs.gif)|" + bravo}, kNever},
        {"TNEF labelled application/octet-stream",
         withHeaders(kBoundary, "--b\n" + base64Part("Content-Type: application/octet-stream; name=\"winmail.dat\"\n",
                                                     winmail) + "--b--\n"),
         "b.exe", {"b.exe (in winmail.dat)|Executable"}, kNever},
        {"TNEF without Content-Type",
         withHeaders(kBoundary, "--b\n" + base64Part("Content-Disposition: attachment; filename=\"winmail.dat\"\n",
                                                     winmail) + "--b--\n"),
         "b.exe", {"b.exe (in winmail.dat)|Executable"}, kNever},
        {"TNEF labelled application/vnd.ms-tnef",
         withHeaders(kBoundary, "--b\n" + base64Part("Content-Type: application/vnd.ms-tnef; name=\"winmail.dat\"\n",
                                                     winmail) + "--b--\n"),
         "b.exe", {"b.exe (in winmail.dat)|Executable"}, kNever},
        {"uuencoded file in a text part",
         withHeaders(kBoundary, "--b\nContent-Type: text/plain\n\n" + uuText("run.exe", kExe) + "--b--\n"), "run.exe",
         {"run.exe|Executable"}, kNever},
        {"uuencoded file in a message that is one text",
         withHeaders("Content-Type: text/plain\n", uuText("doc.txt", infected(kBravo))), "doc.txt",
         {"doc.txt|" + bravo}, kNever},
        {"uuencoded file in a quoted-printable text",
         withHeaders("Content-Type: text/plain\nContent-Transfer-Encoding: quoted-printable\n",
                     encoded(uuText("run.exe", kExe), kEncodingQuotedPrintable)),
         "run.exe", {"run.exe|Executable"}, kNever},
        {"uuencoded file in an attachment that is no text part",
         withHeaders(kBoundary, "--b\n" + base64Part("Content-Type: application/octet-stream; name=\"notes.dat\"\n",
                                                     uuText("run.exe", kExe)) + "--b--\n"),
         "run.exe", {"run.exe|Executable"}, kNever},
        {"uuencoded file in a file packed in TNEF",
         tnefPart(outlookTnef({{"notes.txt", uuText("run.exe", kExe)}})), "run.exe", {"run.exe|Executable"}, kNever},
        {"uuencode with lines before the begin line",
         withHeaders(kBoundary, "--b\nContent-Type: application/octet-stream; name=\"run.exe\"\n"
                                "Content-Transfer-Encoding: x-uuencode\n\nsent as uuencode\n" +
                                    encoded(kExe, kEncodingUUEncode, "run.exe") + "--b--\n"),
         "run.exe", {"run.exe|Executable"}, kNever},
        // How the message is parsed.
        {"a line that goes on after the delimiter is body",
         withHeaders(kBoundary, "--b\nContent-Type: text/plain\n\nhello\n--b-more\n" + bravoLine + "\ntail\n--b--\n"),
         "", {"|" + bravo}, kNever},
        {"boundary given twice: readers take the first",
         withHeaders("Content-Type: multipart/mixed; boundary=\"a\"; boundary=\"z\"\n",
                     "--a\n" + exePart + "--a--\n"),
         "run.exe", {"run.exe|Executable"}, kNever},
        {"a parameter whose name only begins with boundary",
         withHeaders("Content-Type: multipart/mixed; boundary=\"a\"; boundary-alt=\"z\"\n",
                     "--a\n" + exePart + "--a--\n"),
         "run.exe", {"run.exe|Executable"}, kNever},
        {"boundary in RFC 2231 continuations",
         withHeaders("Content-Type: multipart/mixed; boundary*0=\"a\"; boundary*1=\"z\"\n",
                     "--az\n" + exePart + "--az--\n"),
         "run.exe", {"run.exe|Executable"}, kNever},
        {"boundary with a quoted-pair",
         withHeaders("Content-Type: multipart/mixed; boundary=\"a\\\"z\"\n", "--a\"z\n" + exePart + "--a\"z--\n"),
         "run.exe", {"run.exe|Executable"}, kNever},
        {"a line that is no header field starts the body",
         withHeaders(kBoundary, "--b\nContent-Type: application/octet-stream; name=\"run.exe\"\n"
                                "Content-Transfer-Encoding: base64\n" +
                                    encoded(kExe, kEncodingBase64) + "--b--\n"),
         "run.exe", {"run.exe|Executable"}, kNever},
        {"uuencode named x-uue",
         withHeaders(kBoundary, "--b\nContent-Type: application/octet-stream; name=\"run.exe\"\n"
                                "Content-Transfer-Encoding: X-UUE\n\n" +
                                    encoded(kExe, kEncodingUUEncode, "run.exe") + "--b--\n"),
         "run.exe", {"run.exe|Executable"}, kNever},
        {"message/partial that is the whole message",
         withHeaders("Content-Type: message/partial; id=\"p1@example.org\"; number=1; total=1\n",
                     withHeaders(kBoundary, "--b\n" + exePart + "--b--\n")),
         "run.exe", {"run.exe|Executable"}, kNever},
        {"a bare CR before a delimiter",
         withHeaders(kBoundary, "--b\nContent-Type: text/plain\n\nhello\r--b\n" + exePart + "--b--\n"), "run.exe",
         {"run.exe|Executable"}, kOrEvents},
        {"a name in an RFC 2231 extended value",
         withHeaders(kBoundary, "--b\n" + base64Part("Content-Type: application/octet-stream\n"
                                                     "Content-Disposition: attachment; filename*=UTF-8''run%2Ecom\n",
                                                     kCom) + "--b--\n"),
         "run.com", {"run.com|Executable"}, kNever},
        // Structured headers as readers of their grammar read them.
        {"a comment after the file name: name rules see both readings",
         withHeaders(kBoundary, "--b\n" + base64Part("Content-Type: application/octet-stream\n"
                                                     "Content-Disposition: attachment; filename=run.com (x)\n",
                                                     kCom) + "--b--\n"),
         "run.com", {"run.com|Executable"}, kNever},
        {"a comment before the name's \"=\": only readers of the grammar see a name",
         withHeaders(kBoundary, "--b\n" + base64Part("Content-Type: application/octet-stream\n"
                                                     "Content-Disposition: attachment; filename (x)=run.com\n",
                                                     kCom) + "--b--\n"),
         "run.com", {"run.com|Executable"}, kNever},
        // Readers decode a transfer encoding named exactly, nothing else.
        {"a transfer encoding the engine would decode by its prefix: readers show the part raw",
         withHeaders(kBoundary, "--b\nContent-Type: application/octet-stream; name=\"a.bin\"\n"
                                "Content-Transfer-Encoding: base64x\n\n" + infected(kBravo) + "\n--b--\n"),
         "a.bin", {}, kAlways},
        {"a transfer encoding after a fold: readers show the part raw",
         withHeaders(kBoundary, "--b\nContent-Type: application/octet-stream; name=\"a.bin\"\n"
                                "Content-Transfer-Encoding:\n base64\n\n" + infected(kBravo) + "\n--b--\n"),
         "a.bin", {}, kAlways},
        // Bodies Python's email decodes otherwise than the engine.
        {"base64 with one character over its last group: readers show the body raw",
         withHeaders(kBoundary, "--b\nContent-Type: application/octet-stream; name=\"a.bin\"\n"
                                "Content-Transfer-Encoding: base64\n\n" + infected(kBravo) + "\n--b--\n"),
         "a.bin", {}, kAlways},
        {"a comment before the boundary: readers split otherwise",
         withHeaders("Content-Type: multipart/mixed; (c) boundary=\"b\"\n", "--b\n" + exePart + "--b--\n"),
         "run.exe", {}, kAlways},
        {"an \"=\" inside base64 data",
         withHeaders(kBoundary, "--b\nContent-Type: application/octet-stream; name=\"run.exe\"\n"
                                "Content-Transfer-Encoding: base64\n\n" + exe64 + "--b--\n"),
         "run.exe", {"run.exe|Executable"}, kNever},
        // TNEF as Debian's tnef reads it, and the container's own bytes.
        {"TNEF attachment data in its MAPI data property",
         tnefPart(tnefWithProperties("a.txt", "hello", {{0x37010102, kExe}})), "a.txt",
         {"a.txt (in winmail.dat)|Executable"}, kNever},
        {"TNEF long name only in Unicode",
         tnefPart(tnefWithProperties("b.dat", kCom, {{0x3707001F, utf16("run.com")}})), "run.com",
         {"run.com (in winmail.dat)|Executable"}, kNever},
        {"TNEF payload in a property the decoder does not read",
         tnefPart(tnefWithProperties("a.txt", "hello", {{0x1000001E, infected(kBravo)}})), "winmail.dat",
         {"winmail.dat|" + bravo}, kNever},
        {"message/partial fragment 1 of several",
         withHeaders("Content-Type: message/partial; id=\"p1@example.org\"; number=1; total=2\n",
                     withHeaders(kBoundary, "--b\n" + exePart + "--b--\n")),
         "run.exe", {"run.exe|Executable"}, kNever},
        {"uuencoded file in a part whose type has no subtype",
         withHeaders(kBoundary, "--b\nContent-Type: application\n\n" + uuText("run.exe", kExe) + "--b--\n"),
         "run.exe", {"run.exe|Executable"}, kNever},
        {"a name in RFC 2231 continuations",
         withHeaders(kBoundary, "--b\n" + base64Part("Content-Type: application/octet-stream\n"
                                                     "Content-Disposition: attachment; filename*0=\"ru\";"
                                                     " filename*1=\"n.com\"\n",
                                                     kCom) + "--b--\n"),
         "run.com", {"run.com|Executable"}, kNever},
    };
}

// Both tests use the same rows: one proves that the readers get the payload at first, the other
// that they no longer do after the pipeline, and the second result means little without the first.
class PipelineReaders : public daemontest::ConfiguredTest {
protected:
    void SetUp() override
    {
        // Action 1 is DELETE for both filters, so a hit takes the file out of the message; with an
        // action that lets it pass, the readers would still find the payload.
        Env::get().configure(pipelineIni({{"type_filter", {{"general_first_action", "1"}}},
                                          {"virus_filter", {{"general_first_action", "1"}}}}));
    }

    // Every row through the pipeline; the readers read what it wrote.
    static void runRows()
    {
        // Held in a local that is not changed below, since rewritten keeps pointers into it.
        const std::vector<ReaderRow> rows = readerRows();
        std::vector<std::string> written;
        std::vector<const ReaderRow*> rewritten;
        for (const ReaderRow& row : rows) {
            SCOPED_TRACE(row.label);
            Pipeline p(row.message);
            // An ASSERT leaves runRows at once, so the rows after it and the readers are then not
            // run.
            ASSERT_EQ(p.run(false), kStageGoOn);
            // A malformed message is not written out here and so goes to no reader.
            if (p.mime->isMalformed()) {
                EXPECT_NE(row.malformed, kNever);
                continue;
            }
            EXPECT_NE(row.malformed, kAlways);
            std::vector<std::string> events;
            for (const QorFilterEvent& e : p->blockedEvents) events.push_back(e.fileName + "|" + e.fileType);
            for (const QorFilterEvent& e : p->virusEvents) events.push_back(e.fileName + "|" + e.virusName);
            EXPECT_EQ(events, row.events);
            // written and rewritten grow together: if row 3 is the first malformed one, row 4
            // takes index 3 in both, so the readings are matched to labels by rewritten and not by
            // rows.
            written.push_back(p.written());
            rewritten.push_back(&row);
        }
        const std::vector<Reading> after = readAll(written);
        for (size_t i = 0; i < after.size(); ++i) {
            SCOPED_TRACE(rewritten[i]->label);
            EXPECT_EQ(payloadFiles(after[i]), std::vector<std::string>{});
        }
    }
};

}  // namespace

// The readers column holds: every trick hides nothing from the readers.
TEST_F(PipelineReaders, ReadersGetEveryPayload)
{
    const std::vector<ReaderRow> rows = readerRows();
    std::vector<std::string> messages;
    for (const ReaderRow& row : rows) messages.push_back(row.message);
    const std::vector<Reading> readings = readAll(messages);
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].label);
        const std::vector<std::string> names = payloadFiles(readings[i]);
        // Finding the name among others is enough, as a container such as winmail.dat can hold the
        // payload in its own bytes beside the file unpacked from it.
        EXPECT_NE(std::find(names.begin(), names.end(), rows[i].readerFile), names.end());
    }
}

TEST_F(PipelineReaders, PipelineScansWhatReadersSee)
{
    runRows();
}

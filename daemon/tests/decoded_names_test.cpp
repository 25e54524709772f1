// Attachment names written as current mail clients write them (RFC 2047
// encoded words, RFC 2231 extended values and continuations) are used as
// readers decode them wherever the pipeline uses a name: the working file's
// suffix that the filters' name rules read (the ".com" rule), the events,
// and the quarantine copy's name. A name given both ways is one name, so
// such mail is never judged malformed.
#include <gtest/gtest.h>

#include "PipelineTestUtil.h"

using namespace pipetest;
using daemontest::infected;
using zelqatest::kAlpha;
using zepatest::listDir;

namespace {

class DecodedNames : public daemontest::ConfiguredTest {
protected:
    void SetUp() override { configure(); }
    static void configure(const Ini& overrides = {})
    {
        Ini ini = {{"message", {{"malformed_file_name_check", "1"}}}};
        for (const auto& section : overrides) {
            for (const auto& kv : section.second) ini[section.first][kv.first] = kv.second;
        }
        Env::get().configure(pipelineIni(ini));
    }
};

// An attachment whose name is given by the header lines nameHeaders.
Entity named(const std::string& nameHeaders, const std::string& bytes, int encoding = kEncodingBase64)
{
    return {nameHeaders + "Content-Transfer-Encoding: " + encodingName(encoding) + "\n", encoded(bytes, encoding)};
}

// The one quarantine copy, its name; the copy is removed.
std::string takeCopyName()
{
    const std::vector<std::string> copies = listDir(Env::get().quarantineDir());
    EXPECT_EQ(copies.size(), 1u);
    if (copies.size() != 1) return "";
    (void)unlink((Env::get().quarantineDir() + "/" + copies[0]).c_str());
    return copies[0];
}

bool endsWith(const std::string& s, const std::string& end)
{
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

bool hasControl(const std::string& s)
{
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7F) return true;
    }
    return false;
}

const std::string kOctet = "Content-Type: application/octet-stream\n";

}  // namespace

TEST_F(DecodedNames, NameRulesEventsAndCopiesUseTheDecodedName)
{
    configure({{"type_filter", {{"general_first_action", "2"}}}});
    struct Case {
        const char* label;
        std::string headers;
        std::string bytes;
        int encoding;
        std::string wantEvent;
        std::string wantCopyEnd;
    } cases[] = {
        {"RFC 2047 word naming a .com",
         "Content-Type: application/octet-stream; name=\"=?UTF-8?B?ZXZpbC5jb20=?=\"\n"
         "Content-Disposition: attachment; filename=\"=?UTF-8?B?ZXZpbC5jb20=?=\"\n",
         kCom, kEncodingBase64, "evil.com", "-evil.com"},
        {"RFC 2047 word, unencoded body", "Content-Type: application/octet-stream; name=\"=?UTF-8?Q?evil.com?=\"\n",
         kCom, kEncoding8bit, "evil.com", ".com"},
        {"RFC 2231 extended value only", kOctet + "Content-Disposition: attachment; filename*=UTF-8''%E2%82%ACvil.com\n",
         kCom, kEncodingBase64, "\xE2\x82\xAC" "vil.com", "-___vil.com"},
        {"RFC 2231 continuations, charset in the first",
         kOctet + "Content-Disposition: attachment; filename*0*=UTF-8''Pr%C3%BCfung; filename*1=\".com\"\n", kCom,
         kEncodingBase64, "Pr\xC3\xBC" "fung.com", "-Pr__fung.com"},
        {"RFC 2231 continuations, quoted", kOctet + "Content-Disposition: attachment; filename*0=\"long \";\n"
                                                    " filename*1=\"name.com\"\n",
         kCom, kEncodingBase64, "long name.com", "-long_name.com"},
        {"RFC 2231 name in Content-Type only", "Content-Type: application/octet-stream; name*=UTF-8''evil.com\n", kCom,
         kEncodingBase64, "evil.com", "-evil.com"},
        {"as current clients write it: both forms of one name",
         "Content-Type: application/octet-stream; name=\"=?UTF-8?Q?Pr=C3=BCfung.com?=\"\n"
         "Content-Disposition: attachment; filename*=UTF-8''Pr%C3%BCfung.com\n",
         kCom, kEncodingBase64, "Pr\xC3\xBC" "fung.com", "-Pr__fung.com"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Pipeline p(message(multipart({textPart("hi\n"), named(c.headers, c.bytes, c.encoding)})));
        EXPECT_EQ(p.mime->isMalformed(), 0);
        ASSERT_EQ(p.run(), kStageGoOn);
        EXPECT_EQ(p.mime->isMalformed(), 0);
        ASSERT_EQ(p->blockedEvents.size(), 1u);
        EXPECT_EQ(p->blockedEvents[0].fileName, c.wantEvent);
        EXPECT_EQ(p->blockedEvents[0].fileType, "Executable");
        const std::string copy = takeCopyName();
        EXPECT_TRUE(endsWith(copy, c.wantCopyEnd)) << copy;
    }
    {
        SCOPED_TRACE("a CR LF decoded from an encoded word");
        Pipeline p(message(multipart(
            {textPart("hi\n"),
             named("Content-Type: application/octet-stream; name=\"=?UTF-8?Q?x=0D=0AFake=3A_y.exe?=\"\n", kExe)})));
        ASSERT_EQ(p.run(), kStageGoOn);
        EXPECT_EQ(p.mime->isMalformed(), 0);
        ASSERT_EQ(p->blockedEvents.size(), 1u);
        EXPECT_FALSE(hasControl(p->blockedEvents[0].fileName));
        EXPECT_TRUE(endsWith(p->blockedEvents[0].fileName, "y.exe"));
        EXPECT_TRUE(endsWith(takeCopyName(), "y.exe"));
    }
}

// Virus events name the attachment, and a member inside it, by the decoded
// name; a quarantined copy carries it too (a member the engine deletes
// inside the archive leaves none).
TEST_F(DecodedNames, VirusEventsAndCopiesUseTheDecodedName)
{
    configure({{"virus_filter", {{"general_first_action", "2"}}}});
    const std::string zip = zelqatest::makeZip({{"inner.txt", infected(kAlpha)}, {"b.txt", "fine"}});
    struct Case {
        const char* label;
        std::string headers;
        std::string bytes;
        std::string wantEvent;
        std::string wantCopyEnd;  // "" for no copy
    } cases[] = {
        {"the attachment itself", kOctet + "Content-Disposition: attachment; filename*=UTF-8''Pr%C3%BCfung.txt\n",
         infected(kAlpha), "Pr\xC3\xBC" "fung.txt", "-Pr__fung.txt"},
        {"a member of it",
         kOctet + "Content-Disposition: attachment; filename*0*=UTF-8''Pr%C3%BC; filename*1=\"fung.zip\"\n", zip,
         "inner.txt (in Pr\xC3\xBC" "fung.zip)", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Pipeline p(message(multipart({textPart("hi\n"), named(c.headers, c.bytes)})));
        ASSERT_EQ(p.run(), kStageGoOn);
        EXPECT_EQ(p.mime->isMalformed(), 0);
        EXPECT_EQ(names(p->virusEvents), std::vector<std::string>{c.wantEvent});
        if (c.wantCopyEnd.empty()) {
            EXPECT_EQ(listDir(Env::get().quarantineDir()), std::vector<std::string>{});
        } else {
            EXPECT_TRUE(endsWith(takeCopyName(), c.wantCopyEnd));
        }
    }
}

// Attachment actions of the filter base: the node state per action, and the
// quarantine copy: whole, never replacing an earlier copy or following a
// link, and an error (nothing left behind) when it cannot be made.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "DaemonTestUtil.h"
#include "QorFilter.h"

using namespace daemontest;

namespace {

// The base alone: filter is not under test here.
class Probe : public QorFilter {
public:
    int filter(QorFile*) override { return kStateUntouched; }
};

class FilterAction : public ConfiguredTest {
protected:
    // The copy's name for a file made by workFile(attachment).
    static std::string copyName(QorFile& f)
    {
        // The part after the last slash. For a path without one, rfind gives npos, and npos + 1
        // wraps to 0, so the whole path is the name.
        std::string path = f.getPathCStr();
        return path.substr(path.rfind('/') + 1);
    }
    // One probe serves all cases of a test, so a path left by an earlier case would show in
    // quarantinedPath.
    Probe probe;
};

}  // namespace

TEST_F(FilterAction, StatePerAction)
{
    // High enough for the debug line about unknown actions to be written; the cases check both its
    // presence and its absence.
    LevelGuard level(3);
    struct Case {
        const char* label;
        int action;
        int want;
        bool unknownLine;
    } cases[] = {
        {"pass keeps the node", kActionPass, kStatePassed, false},
        {"delete drops it", kActionDelete, kStateRemove, false},
        {"clean is no action of the base", kActionClean, kStateRemove, true},
        {"unknown value", 7, kStateRemove, true},
        {"negative value", -1, kStateRemove, true},
    };
    // One file serves all cases, as none of these actions takes it away.
    auto file = workFile("a.exe", "MZ payload", false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A new mark per case, so that the line of an earlier case is not found again.
        LogMark debug(kLogDebug);
        EXPECT_EQ(probe.doAction(file.get(), c.action), c.want);
        EXPECT_EQ(contains(debug.since(), "Unknown action, drop this mime node."), c.unknownLine);
        EXPECT_TRUE(zepatest::listDir(Env::get().quarantineDir()).empty());
        EXPECT_EQ(probe.quarantinedPath(), "");
    }
}

TEST_F(FilterAction, QuarantineCopiesTheWholeFile)
{
    // Together with the empty and the 8 byte content this covers nothing to copy, a little, and
    // 100000 bytes.
    const std::string big(100000, 'x');
    for (bool onDisk : {false, true}) {
        for (const std::string& content : {std::string(), std::string("MZ small"), big}) {
            SCOPED_TRACE(std::string(onDisk ? "disk, " : "memory, ") + std::to_string(content.size()) + " bytes");
            auto file = workFile("invoice.exe", content, onDisk);
            ASSERT_EQ(rest(*file).size(), content.size());  // read to its end: the copy rewinds it
            // Success gives kStateRemove, the same state as a plain delete: the node goes once its
            // copy is kept.
            ASSERT_EQ(probe.doAction(file.get(), kActionQuarantine), kStateRemove);
            const std::string dest = Env::get().quarantineDir() + "/" + copyName(*file);
            EXPECT_EQ(probe.quarantinedPath(), dest);
            EXPECT_EQ(zepatest::readFile(dest), content);
            struct stat st;
            ASSERT_EQ(stat(dest.c_str(), &st), 0);
            // The mask also keeps the set-id and sticky bits, so the copy must have exactly owner
            // read and write, whatever the umask.
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            ASSERT_EQ(unlink(dest.c_str()), 0);
        }
    }
}

TEST_F(FilterAction, QuarantineNeverReplacesOrFollows)
{
    const std::string qdir = Env::get().quarantineDir();
    auto file = workFile("report.pdf", "%PDF-1.4 new evidence", false);
    const std::string name = copyName(*file);
    // Lies outside the quarantine directory, so it does not count in the listing below, and a
    // write through the link would show here.
    const std::string target = Env::get().root() + "/outside";
    ASSERT_TRUE(zepatest::writeFile(target, "not to be touched"));
    struct Case {
        const char* label;
        bool link;  // the name is taken by a link to target, else by an earlier copy
    } cases[] = {{"earlier copy of the same name", false}, {"link at the destination", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string taken = qdir + "/" + name;
        if (c.link) {
            ASSERT_EQ(symlink(target.c_str(), taken.c_str()), 0);
        } else {
            ASSERT_TRUE(zepatest::writeFile(taken, "earlier evidence"));
        }
        // The same file is quarantined in both cases, so the copy must leave its source usable.
        ASSERT_EQ(probe.doAction(file.get(), kActionQuarantine), kStateRemove);
        const std::string got = probe.quarantinedPath();
        ASSERT_NE(got, taken);
        // Same directory, the attachment's name still at the end.
        EXPECT_EQ(got.substr(0, qdir.size() + 1), qdir + "/");
        // A name of n characters is compared with the last n + 1 of the path, the extra one being
        // the hyphen after the part that makes the copy's name unique.
        EXPECT_EQ(got.substr(got.size() - name.size() - 1), "-" + name);
        EXPECT_EQ(zepatest::readFile(got), "%PDF-1.4 new evidence");
        // Reading the taken name follows the link, so in that case it gives the content of target.
        EXPECT_EQ(zepatest::readFile(taken), c.link ? "not to be touched" : "earlier evidence");
        EXPECT_EQ(zepatest::readFile(target), "not to be touched");
        // The taken name and the new copy, with no partial or temporary file beside them.
        EXPECT_EQ(zepatest::listDir(qdir).size(), 2u);
        ASSERT_EQ(unlink(got.c_str()), 0);
        // Removes the link itself, not what it points to.
        ASSERT_EQ(unlink(taken.c_str()), 0);
    }
}

TEST_F(FilterAction, QuarantineFailuresKeepTheNode)
{
    const std::string missing = Env::get().root() + "/no-such-dir";
    struct Case {
        const char* label;
        std::string dir;
        bool closedSource;  // the source cannot be read
    } cases[] = {
        {"missing directory", missing, false},
        {"empty directory setting", "", false},
        {"relative directory", "quarantine", false},
        {"source unreadable halfway", Env::get().quarantineDir(), true},
    };
    for (const Case& c : cases) {
        // At level 0 the failure must give the same state, only without its log lines.
        for (int level : {0, 1}) {
            SCOPED_TRACE(std::string(c.label) + ", level " + std::to_string(level));
            Env::get().configure({{"attachment", {{"quarantine_path", c.dir}}}});
            LevelGuard guard(level);
            // Made anew in each round, since the last case closes it.
            auto file = workFile("a.exe", "MZ data", false);
            // The destination can still be created, so the failure comes during the copy, and the
            // started copy must be removed again.
            if (c.closedSource) file->close();
            LogMark general(kLogGeneral);
            // kStateError, not kStateRemove: without a copy the attachment must not be dropped as
            // if it had been kept.
            EXPECT_EQ(probe.doAction(file.get(), kActionQuarantine), kStateError);
            EXPECT_EQ(probe.quarantinedPath(), "");
            const std::string lines = general.since();
            const std::string what = c.closedSource ? ", copy error." : ", create file error.";
            EXPECT_EQ(contains(lines, "Unable to quarantine " + std::string(file->getPathCStr()) + " to "), level > 0)
                << lines;
            EXPECT_EQ(contains(lines, what), level > 0) << lines;
            EXPECT_TRUE(zepatest::listDir(Env::get().quarantineDir()).empty());
            // An empty directory setting joined with a slash and the name would give a file in the
            // root directory.
            EXPECT_FALSE(zepatest::exists("/" + copyName(*file)));
        }
    }
    // A missing directory is an error; quarantining does not create it.
    EXPECT_FALSE(zepatest::exists(missing));
}

TEST_F(FilterAction, FileWithoutANameCannotBeQuarantined)
{
    QorMemFile nameless("", O_WRONLY, 0600, 64, nullptr);
    // Some content, so that the missing name is the only reason to refuse: an empty file with a
    // name can be quarantined.
    ASSERT_EQ(nameless.write(std::string("data")), 4);
    EXPECT_EQ(probe.doAction(&nameless, kActionQuarantine), kStateError);
    EXPECT_TRUE(zepatest::listDir(Env::get().quarantineDir()).empty());
}

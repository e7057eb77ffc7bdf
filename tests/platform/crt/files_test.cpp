/*
 * Tests the POSIX file helpers: path joining, existence checks, changing directory, the program's
 * own path, deleting, and renaming. The helpers report failure as an errno value returned as the
 * result, with 0 for success. Most tests work inside a TempFolder built with files, links, a pipe
 * and a folder.
 */
#include "platform/crt/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "support/tempfolder.h"

namespace tq {
namespace {

using test::ReadBytes;
using test::TempFolder;
using test::WriteBytes;

TEST(Files, PathAppendJoinsWithOneSlash) {
    struct Case {
        std::u16string base, more, joined;
    } cases[] = {
        {u"/work/ws", u"Workspace.udl", u"/work/ws/Workspace.udl"},
        {u"/work/ws/", u"a/b", u"/work/ws/a/b"},
        {u"/work/ws", u"/etc/other", u"/etc/other"},  // an absolute part replaces the first
        {u"/work/ws", u"", u"/work/ws"},
        {u"", u"rel", u"rel"},
        {u"folder", u"\u00e9t\u00e9", u"folder/\u00e9t\u00e9"},
    };
    // When the second part is absolute it replaces the base, and an empty part leaves the base
    // unchanged.
    for (const Case& c : cases) EXPECT_EQ(PathAppend(c.base, c.more), c.joined);
}

// A dangling link counts as existing because the entry itself is there, even though its target is
// not.
TEST(Files, FileExistsForEveryKindOfEntry) {
    TempFolder dir;
    WriteBytes(dir.Path("file"), "x");
    ASSERT_EQ(::symlink(dir.Path("nowhere").c_str(), dir.Path("dangling").c_str()), 0);
    EXPECT_TRUE(FileExists(dir.WPath("file")));
    EXPECT_TRUE(FileExists(dir.WPath()));
    EXPECT_TRUE(FileExists(dir.WPath("dangling")));
    EXPECT_FALSE(FileExists(dir.WPath("nowhere")));
    EXPECT_FALSE(FileExists(u""));
    // A name with an embedded NUL is reported as missing, not checked as its shorter prefix
    // "file", which does exist.
    EXPECT_FALSE(FileExists(dir.WPath("file") + std::u16string(1, u'\0') + u"x"));
}

TEST(Files, ChangeDirectoryEntersTheFolderOrReportsWhy) {
    TempFolder dir;
    const std::filesystem::path before = std::filesystem::current_path();
    ASSERT_EQ(ChangeDirectory(dir.WPath()), 0);
    const std::filesystem::path now = std::filesystem::current_path();
    // The old directory is restored before the comparisons below, so a failing check cannot leave
    // the process inside a folder that is about to be deleted.
    ASSERT_EQ(ChangeDirectory(Widen(before.string())), 0);
    // canonical resolves any links in the temporary folder's path, matching what current_path
    // reports.
    EXPECT_EQ(now, std::filesystem::canonical(dir.Path()));
    EXPECT_EQ(ChangeDirectory(dir.WPath("missing")), ENOENT);
    // An empty name fails with ENOENT, as chdir does for an empty path.
    EXPECT_EQ(ChangeDirectory(u""), ENOENT);
    EXPECT_EQ(std::filesystem::current_path(), before);
}

TEST(Files, ModulePathNamesThisProgram) {
    std::u16string path;
    ASSERT_EQ(GetModuleFilePath(path), 0);
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.front(), u'/');
    // The name checked is the test binary's own, crt_tests.
    EXPECT_EQ(std::filesystem::path(Narrow(path)).filename(), "crt_tests");
    EXPECT_TRUE(std::filesystem::is_regular_file(Narrow(path)));
}

// Only regular files and symbolic links are deleted. A pipe gives EPERM, a folder gives EISDIR,
// and a missing name gives ENOENT, and in each of these cases the entry is left in place.
TEST(Files, DeleteFileRemovesFilesAndLinksOnly) {
    TempFolder dir;
    WriteBytes(dir.Path("file"), "x");
    ASSERT_EQ(::symlink(dir.Path("file").c_str(), dir.Path("link").c_str()), 0);
    ASSERT_EQ(::mkfifo(dir.Path("pipe").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(dir.Path("sub").c_str(), 0700), 0);

    EXPECT_EQ(DeleteFile(dir.WPath("link")), 0);  // the link goes, its target stays
    EXPECT_FALSE(FileExists(dir.WPath("link")));
    EXPECT_TRUE(FileExists(dir.WPath("file")));
    EXPECT_EQ(DeleteFile(dir.WPath("file")), 0);
    EXPECT_FALSE(FileExists(dir.WPath("file")));

    EXPECT_EQ(DeleteFile(dir.WPath("pipe")), EPERM);
    EXPECT_TRUE(FileExists(dir.WPath("pipe")));
    EXPECT_EQ(DeleteFile(dir.WPath("sub")), EISDIR);
    EXPECT_TRUE(FileExists(dir.WPath("sub")));
    EXPECT_EQ(DeleteFile(dir.WPath("missing")), ENOENT);
}

TEST(Files, RenameFileReplacesTheTarget) {
    TempFolder dir;
    WriteBytes(dir.Path("new.tmp"), "new content");
    WriteBytes(dir.Path("backup"), "old content that is longer");
    // The target's longer old content is entirely gone: the rename replaces the file rather than
    // writing over it.
    ASSERT_EQ(RenameFile(dir.WPath("new.tmp"), dir.WPath("backup")), 0);
    EXPECT_EQ(ReadBytes(dir.Path("backup")), "new content");
    EXPECT_FALSE(FileExists(dir.WPath("new.tmp")));
    // Once the source is gone, the rename fails with ENOENT and the target is left as it was.
    EXPECT_EQ(RenameFile(dir.WPath("new.tmp"), dir.WPath("backup")), ENOENT);
    EXPECT_EQ(ReadBytes(dir.Path("backup")), "new content");
}

}  // namespace
}  // namespace tq

// /BackupAll through the real binary: every workspace of a catalogue, names
// made safe, a broken workspace in the middle, and /Keep.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "dataservices/tqdbbackup/tqdbbackup/backupall.h"
#include "fixture.h"
#include "process.h"
#include "support/tempfolder.h"

namespace tq {
namespace {

using test::Has;

std::vector<std::string> Files(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

bool IsChecksumFile(const std::string& name) {
    return name.size() > 7 && name.substr(name.size() - 7) == ".sha256";
}

// Backup files (not their checksum files) whose names start with prefix.
std::size_t CountStartingWith(const std::vector<std::string>& names, const std::string& prefix) {
    return static_cast<std::size_t>(std::count_if(names.begin(), names.end(), [&](const std::string& n) {
        return n.rfind(prefix, 0) == 0 && !IsChecksumFile(n);
    }));
}

TEST(BackupAll, SafeNamesAreInjectiveAndStayInTheFolder) {
    const struct {
        std::u16string name;
        std::string safe;
    } cases[] = {
        {u"Plant 1", "Plant%201"},    {u"../../etc/x", "%2E%2E%2F%2E%2E%2Fetc%2Fx"},   {u"a/b", "a%2Fb"},
        {u"a%2Fb", "a%252Fb"},        {u"a-20260101-000000", "a%2D20260101%2D000000"}, {u"", "%"},
        {u"Zürich", "Z\xC3\xBCrich"},
    };
    for (const auto& c : cases) {
        const std::string safe = SafeBackupName(c.name);
        EXPECT_EQ(safe, c.safe);
        EXPECT_EQ(safe.find_first_of("/-"), std::string::npos) << safe;
        EXPECT_NE(safe.front(), '.');
    }
    // 2026-12-13 01:02:03 UTC, and a second backup of the same second.
    EXPECT_EQ(BackupAllFileName("a", 1797123723, 1, false), "a-20261213-010203.tqbkp");
    EXPECT_EQ(BackupAllFileName("a", 1797123723, 2, true), "a-20261213-010203-2.tqbkp.zst");
}

struct Installation {
    test::TempFolder temp;
    std::string workspaces = temp / "workspaces";
    std::string backups = temp / "backups";
    std::string ini = temp / "etc/Broker.ini";
    Installation() {
        std::filesystem::create_directories(workspaces);
        std::filesystem::create_directories(backups);
        std::filesystem::create_directories(temp / "etc");
        std::ofstream(ini) << "WorkspacesFolder=\"" << workspaces << "\"\n";
        // Sorted by name: "Beta/one" (a broken one) comes between the others.
        std::ofstream(workspaces + "/Workspaces.lst") << "WORKSPACE \"Alpha 1\" alpha\n"
                                                         "WORKSPACE \"Beta/one\" broken\n"
                                                         "WORKSPACE ../../etc/x gamma\n"
                                                         "WORKSPACE Gamma gamma\n";
        fixture::GenerateOptions g;
        g.attributes = 200;
        g.blobs = 2;
        fixture::GenerateWorkspace(workspaces + "/alpha", g);
        fixture::GenerateWorkspace(workspaces + "/gamma", g);
        std::filesystem::create_directories(workspaces + "/broken");  // no Workspace.udl
    }
    test::ProcessResult Run(const std::vector<std::string>& more = {}) {
        std::vector<std::string> args = {"/BackupAll", "/BackupFolder", backups, "/Catalogue", ini};
        args.insert(args.end(), more.begin(), more.end());
        return test::RunTool(args);
    }
};

// Each workspace is backed up whatever fails before it; the broken one's
// older backups, a temporary file and another workspace's files are kept by
// /Keep; the exit code is the worst.
TEST(BackupAll, BacksUpEveryWorkspaceAndKeepsTheNewest) {
    Installation inst;
    const std::string broken = SafeBackupName(u"Beta/one");
    const std::vector<std::string> foreign = {broken + "-20200101-000000.tqbkp", ".tqbkp-1f-abc.tmp",
                                              "Alpha%201x-20200101-000000.tqbkp", "notes.txt"};
    for (const std::string& f : foreign) std::ofstream(inst.backups + "/" + f) << "x";

    test::ProcessResult r = inst.Run({"/Compress", "zstd"});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_TRUE(Has(r.out, "Alpha 1: done, ")) << r.out;
    EXPECT_TRUE(Has(r.out, "Beta/one: failed")) << r.out;
    EXPECT_TRUE(Has(r.out, "../../etc/x: done, ")) << r.out;
    EXPECT_TRUE(Has(r.out, "Gamma: done, ")) << r.out;
    EXPECT_TRUE(Has(r.out, "3 of 4 workspaces backed up (0 with warnings, 1 failed)")) << r.out;
    EXPECT_FALSE(std::filesystem::exists(inst.temp / "etc/x")) << "outside the folder";
    std::vector<std::string> files = Files(inst.backups);
    EXPECT_EQ(CountStartingWith(files, "Alpha%201-"), 1u);
    EXPECT_EQ(CountStartingWith(files, "%2E%2E%2F%2E%2E%2Fetc%2Fx-"), 1u);
    EXPECT_EQ(CountStartingWith(files, "Gamma-"), 1u);
    for (const std::string& f : files)
        if (f.rfind("Gamma-", 0) == 0 && !IsChecksumFile(f)) {
            EXPECT_TRUE(f.size() > 4 && f.substr(f.size() - 4) == ".zst") << f;
        }
    // Each backup has its checksum file, which sha256sum accepts.
    for (const std::string& f : files)
        if (f.find("-20") != std::string::npos && !IsChecksumFile(f) &&
            std::find(foreign.begin(), foreign.end(), f) == foreign.end()) {
            const test::ProcessResult sum =
                test::Run("/usr/bin/sha256sum", {"-c", f + ".sha256"}, inst.backups);
            EXPECT_EQ(sum.exitCode, 0) << f << sum.out << sum.err;
        }

    // Twice more, within the same second or not: never a question, a new
    // file each time, and /Keep 2 leaves the newest two of each.
    r = inst.Run();
    EXPECT_EQ(r.exitCode, 1) << r.err;
    r = inst.Run({"/Keep", "2"});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_TRUE(Has(r.out, "  deleted ")) << r.out;
    files = Files(inst.backups);
    EXPECT_EQ(CountStartingWith(files, "Alpha%201-"), 2u);
    EXPECT_EQ(CountStartingWith(files, "Gamma-"), 2u);
    EXPECT_EQ(CountStartingWith(files, "%2E%2E%2F%2E%2E%2Fetc%2Fx-"), 2u);
    for (const std::string& f : foreign) EXPECT_TRUE(std::filesystem::exists(inst.backups + "/" + f)) << f;
    // The newest two are the last two written.
    const std::vector<std::string> alpha = WorkspaceBackups(inst.backups, "Alpha%201");
    ASSERT_EQ(alpha.size(), 2u);
    EXPECT_FALSE(alpha[0].size() > 4 && alpha[0].substr(alpha[0].size() - 4) == ".zst") << alpha[0];

    // Without a broken workspace: exit 0.
    std::ofstream(inst.workspaces + "/Workspaces.lst") << "WORKSPACE Gamma gamma\n";
    r = inst.Run({"/Keep", "1"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(CountStartingWith(Files(inst.backups), "Gamma-"), 1u);

    const struct {
        std::vector<std::string> args;
        const char* message;
    } usage[] = {
        {{"/BackupAll"}, "/BackupFolder"},
        {{"/BackupAll", "/BackupFolder", inst.temp / "missing"}, "is not a folder"},
        {{"/BackupAll", "/BackupFolder", inst.backups, "/Keep", "0"}, "/Keep 0 is not"},
        {{"/BackupAll", "/BackupFolder", inst.backups, "/Compress", "xz"}, "/Compress xz is not known"},
    };
    for (const auto& u : usage) {
        r = test::RunTool(u.args);
        EXPECT_EQ(r.exitCode, 2) << u.message << r.err;
        EXPECT_TRUE(Has(r.err, u.message)) << r.err;
    }
    r = test::RunTool({"/BackupAll", "/BackupFolder", inst.backups, "/Catalogue", inst.temp / "none.ini"});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_TRUE(Has(r.err, "Unable to open")) << r.err;
}

}  // namespace
}  // namespace tq

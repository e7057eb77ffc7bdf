// Compressed backups, backups through pipes and the backup of a whole
// catalogue, through the real binary.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fixture.h"
#include "process.h"
#include "support/tempfolder.h"

namespace tq {
namespace {

using test::Has;
using test::ReadAll;

void Write(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// The shell, for pipes: the program's path is in $T.
test::ProcessResult Shell(const std::string& script) {
    return test::Run("/bin/bash", {"-c", "T='" + test::BinaryPath() + "'; " + script});
}

// The bytes zstd makes of a compressed file.
std::string Decompressed(const std::string& path) {
    test::ProcessResult r = test::Run("/usr/bin/zstd", {"-dc", "--", path});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
}

struct Workspaces {
    test::TempFolder temp;
    std::string source = temp / "source";
    std::string target = temp / "target";
    std::string plain = temp / "plain.tqbkp";
    explicit Workspaces(std::uint64_t attributes = 3000) {
        fixture::GenerateOptions g;
        g.attributes = attributes;
        g.longPercent = 5;
        g.blobs = 12;
        fixture::GenerateWorkspace(source, g);
        fixture::CreateEmptyWorkspace(target);
        test::ProcessResult r =
            test::RunTool({"/Backup", "/WorkspaceLocation", source, "/BackupFileLocation", plain});
        EXPECT_EQ(r.exitCode, 0) << r.err;
    }
    // The target's content as a plain backup of it.
    std::string TargetBackup() {
        const std::string file = temp / "check.tqbkp";
        std::filesystem::remove(file);
        test::ProcessResult r =
            test::RunTool({"/Backup", "/WorkspaceLocation", target, "/BackupFileLocation", file});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return ReadAll(file);
    }
    test::ProcessResult Restore(const std::string& file) {
        return test::RunTool({"/Restore", "/WorkspaceLocation", target, "/BackupFileLocation", file,
                              "/IgnoreRestoreWarning", "True"});
    }
};

// A .zst file and standard output (plain and compressed) hold the plain
// file's bytes; restores from the .zst file and from standard input give the
// workspace back; /Verify knows a compressed file by its bytes, not its name.
TEST(CompressedCli, RoundTripsThroughZstdAndPipesAreByteExact) {
    Workspaces w;
    const std::string plain = ReadAll(w.plain);
    ASSERT_FALSE(plain.empty());
    const std::string zst = w.temp / "b.tqbkp.zst";
    test::ProcessResult r =
        test::RunTool({"/Backup", "/WorkspaceLocation", w.source, "/BackupFileLocation", zst});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_LT(ReadAll(zst).size(), plain.size());
    EXPECT_EQ(Decompressed(zst), plain);

    r = Shell("\"$T\" /Backup /WorkspaceLocation '" + w.source + "' /BackupFileLocation - > '" +
              (w.temp / "out.tqbkp") + "'");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ReadAll(w.temp / "out.tqbkp"), plain);
    r = Shell("\"$T\" /Backup /WorkspaceLocation '" + w.source +
              "' /BackupFileLocation - /Compress zstd | cat > '" + (w.temp / "out.zst") + "'");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Decompressed(w.temp / "out.zst"), plain);

    r = w.Restore(zst);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(w.TargetBackup(), plain);
    std::filesystem::remove_all(w.target);
    fixture::CreateEmptyWorkspace(w.target);
    r = Shell("cat '" + (w.temp / "out.zst") + "' | \"$T\" /Restore /WorkspaceLocation '" + w.target +
              "' /BackupFileLocation - /IgnoreRestoreWarning True");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(w.TargetBackup(), plain);

    // A compressed file under a plain name, and a plain one from a pipe.
    std::filesystem::copy_file(zst, w.temp / "renamed.tqbkp");
    r = test::RunTool({"/Verify", "/BackupFileLocation", w.temp / "renamed.tqbkp"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Has(r.out, "(zstd-compressed)")) << r.out;
    r = Shell("\"$T\" /Verify /BackupFileLocation - < '" + w.plain + "'");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Has(r.out, "File size: " + std::to_string(plain.size()) + " bytes\n")) << r.out;
}

// A compressed file cut short (also by its checksum alone) or with one bit
// changed is refused as damaged, and the workspace stays as it was.
TEST(CompressedCli, DamagedCompressedFilesAreRefused) {
    Workspaces w(800);
    const std::string zst = w.temp / "b.tqbkp.zst";
    test::ProcessResult r =
        test::RunTool({"/Backup", "/WorkspaceLocation", w.source, "/BackupFileLocation", zst});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string good = ReadAll(zst);
    ASSERT_GT(good.size(), 100u);
    ASSERT_EQ(w.Restore(w.plain).exitCode, 0);
    const std::string before = w.TargetBackup();

    // A changed bit often still decodes, to other text: only the checksum
    // tells, and it must tell before the text is used.
    const auto flipped = [&](std::size_t at) {
        std::string bytes = good;
        bytes[at] ^= 0x10;
        return bytes;
    };
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"cut in the middle", good.substr(0, good.size() / 2)},
        {"without its checksum", good.substr(0, good.size() - 4)},
        {"one bit changed at 1/5", flipped(good.size() / 5)},
        {"one bit changed at 1/2", flipped(good.size() / 2)},
        {"one bit changed at 3/4", flipped(good.size() * 3 / 4)},
    };
    for (const auto& c : cases) {
        const std::string bad = w.temp / "bad.tqbkp.zst";
        Write(bad, c.bytes);
        r = w.Restore(bad);
        EXPECT_EQ(r.exitCode, 1) << c.what << r.err;
        EXPECT_TRUE(Has(r.err, "compressed data")) << c.what << r.err;
        EXPECT_TRUE(Has(r.err, "is damaged")) << c.what << r.err;
        EXPECT_EQ(w.TargetBackup(), before) << c.what;
        r = Shell("\"$T\" /Verify /BackupFileLocation - < '" + bad + "'");
        EXPECT_EQ(r.exitCode, 1) << c.what << r.err;
        EXPECT_TRUE(Has(r.err, "is damaged")) << c.what << r.err;
    }
}

// A reader that goes away mid-backup fails the job with a message, and what
// the options ask of a pipe or a compressed file is checked first.
TEST(CompressedCli, PipesAndCompressOptions) {
    Workspaces w(20000);
    test::ProcessResult r =
        Shell("\"$T\" /Backup /WorkspaceLocation '" + w.source +
              "' /BackupFileLocation - | head -c 1000 > /dev/null; exit ${PIPESTATUS[0]}");
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_TRUE(Has(r.err, "Can't write to standard output: the program reading it has ended")) << r.err;

    const struct {
        std::vector<std::string> args;
        const char* message;
    } usage[] = {
        {{"/Backup", "/WorkspaceLocation", w.source, "/BackupFileLocation", w.temp / "x.tqbkp", "/Compress",
          "zstd"},
         "a compressed backup file's name ends in .zst"},
        {{"/Backup", "/WorkspaceLocation", w.source, "/BackupFileLocation", w.temp / "x.tqbkp.zst",
          "/Compress", "none"},
         "is written compressed"},
        {{"/Backup", "/WorkspaceLocation", w.source, "/BackupFileLocation", "-", "/Compress", "gzip"},
         "/Compress gzip is not known"},
        {{"/Restore", "/WorkspaceLocation", w.target, "/BackupFileLocation", "-"},
         "needs /IgnoreRestoreWarning True"},
    };
    for (const auto& u : usage) {
        r = test::RunTool(u.args);
        EXPECT_EQ(r.exitCode, 2) << u.message << r.err;
        EXPECT_TRUE(Has(r.err, u.message)) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    EXPECT_FALSE(std::filesystem::exists(w.temp / "x.tqbkp"));
    EXPECT_FALSE(std::filesystem::exists(w.temp / "x.tqbkp.zst"));

    r = test::RunTool({"--version"});
    EXPECT_TRUE(Has(r.out, "zstd library 1.")) << r.out;
}

}  // namespace
}  // namespace tq

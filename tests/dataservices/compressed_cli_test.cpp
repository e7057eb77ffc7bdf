// Compressed backups, backups through pipes and the backup of a whole
// catalogue, through the real binary.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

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
    explicit Workspaces(std::uint64_t attributes = 3000, std::uint64_t blobs = 12,
                        std::uint64_t blobBytes = 65536) {
        fixture::GenerateOptions g;
        g.attributes = attributes;
        g.longPercent = 5;
        g.blobs = blobs;
        g.blobMax = blobBytes;
        g.blobMin = blobs == 1 ? blobBytes : 0;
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
        // The end mark (32 bytes) and the last frame's own checksum gone.
        {"without its checksum", good.substr(0, good.size() - 36)},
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

// The frames of a compressed file, in order: skippable frames by their
// size, zstd frames by their blocks (zstd's frame format).
std::vector<std::string> Frames(const std::string& bytes) {
    auto le = [&](std::size_t at, int n) {
        std::uint64_t v = 0;
        for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
        return v;
    };
    std::vector<std::string> frames;
    for (std::size_t at = 0; at < bytes.size();) {
        std::size_t end = at;
        if ((le(at, 4) & 0xFFFFFFF0u) == 0x184D2A50u) {
            end = at + 8 + le(at + 4, 4);
        } else {
            const unsigned fhd = static_cast<unsigned char>(bytes[at + 4]);
            const bool single = fhd & 0x20;
            const std::size_t fcs[] = {single ? 1u : 0u, 2, 4, 8};
            const std::size_t did[] = {0, 1, 2, 4};
            end = at + 5 + (single ? 0 : 1) + did[fhd & 3] + fcs[fhd >> 6];
            for (bool last = false; !last;) {
                const std::uint64_t block = le(end, 3);
                last = block & 1;
                end += 3 + ((block >> 1 & 3) == 1 ? 1 : block >> 3);
            }
            if (fhd & 4) end += 4;
        }
        frames.push_back(bytes.substr(at, end - at));
        at = end;
    }
    return frames;
}

// Frames swapped, dropped or doubled, or a stream cut at a frame's end, are
// refused though every frame checks: the end mark announced by the stream's
// first frame is missing or does not match. The frames swapped here lie
// inside one blob's Base64, where the text still reads as a backup.
TEST(CompressedCli, FramesOutOfPlaceAreRefused) {
    Workspaces w(200, 1, 12u << 20);
    const std::string zst = w.temp / "b.tqbkp.zst";
    test::ProcessResult r =
        test::RunTool({"/Backup", "/WorkspaceLocation", w.source, "/BackupFileLocation", zst});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::filesystem::remove(zst + ".sha256");  // the end mark alone decides here
    const std::vector<std::string> f = Frames(ReadAll(zst));
    // The opening frame, frames of text (the second and third inside the
    // blob), the closing frame.
    ASSERT_GE(f.size(), 6u);
    ASSERT_EQ(f.front().size(), 24u);
    ASSERT_EQ(f.back().size(), 32u);
    auto join = [&](std::initializer_list<std::size_t> order) {
        std::string bytes;
        for (std::size_t i : order) bytes += f[i];
        for (std::size_t i = 5; i < f.size(); ++i) bytes += f[i];
        return bytes;
    };
    const std::size_t end = f.size() - 1;
    ASSERT_EQ(w.Restore(w.plain).exitCode, 0);
    const std::string before = w.TargetBackup();

    const struct {
        const char* what;
        std::string bytes;
        bool restore;    // also restored, from the file and through a pipe
        bool textTells;  // the blob's length tells before the end mark does
    } cases[] = {
        {"two frames swapped", join({0, 1, 3, 2, 4}), true, false},
        {"a frame dropped", join({0, 1, 2, 4}), false, true},
        {"a frame doubled", join({0, 1, 2, 2, 3, 4}), false, true},
        {"the end mark doubled", join({0, 1, 2, 3, 4}) + f[end], false, false},
        {"cut at the end mark", join({0, 1, 2, 3, 4}).substr(0, ReadAll(zst).size() - 32), true, false},
        {"cut at a frame's end", f[0] + f[1] + f[2] + f[3], false, true},
    };
    for (const auto& c : cases) {
        const std::string bad = w.temp / "bad.tqbkp.zst";
        Write(bad, c.bytes);
        for (const std::string& verify : {"\"$T\" /Verify /BackupFileLocation '" + bad + "'",
                                          "cat '" + bad + "' | \"$T\" /Verify /BackupFileLocation -"}) {
            r = Shell(verify);
            EXPECT_EQ(r.exitCode, 1) << c.what << r.err;
            EXPECT_TRUE(c.textTells || Has(r.err, "does not end with the end mark its start announces"))
                << c.what << r.err;
        }
        if (!c.restore) continue;
        r = w.Restore(bad);
        EXPECT_EQ(r.exitCode, 1) << c.what << r.err;
        r = Shell("cat '" + bad + "' | \"$T\" /Restore /WorkspaceLocation '" + w.target +
                  "' /BackupFileLocation - /IgnoreRestoreWarning True");
        EXPECT_EQ(r.exitCode, 1) << c.what << r.err;
        EXPECT_TRUE(Has(r.err, "does not end with the end mark")) << c.what << r.err;
        EXPECT_EQ(w.TargetBackup(), before) << c.what;
    }
}

// A .zst of another tool has no end mark: it is read as it is, and the
// verify says what is not proven, and whether its frames carry checksums.
TEST(CompressedCli, StreamsOfOtherToolsAreReadAndNamed) {
    Workspaces w(800);
    const struct {
        const char* options;
        bool checksums;
    } cases[] = {{"-q", true}, {"-q --no-check", false}};
    for (const auto& c : cases) {
        const std::string other = w.temp / "other.zst";
        test::ProcessResult r =
            Shell(std::string("zstd ") + c.options + " -c < '" + w.plain + "' > '" + other + "'");
        ASSERT_EQ(r.exitCode, 0) << r.err;
        r = test::RunTool({"/Verify", "/BackupFileLocation", other});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(Has(r.out, "End mark: none")) << r.out;
        EXPECT_TRUE(Has(r.out, "order and completeness of its compressed frames are not proven")) << r.out;
        EXPECT_EQ(Has(r.out, "carry no checksum"), !c.checksums) << c.options << r.out;
    }
}

// A backup to a stream that fails writes nothing a reader takes for whole:
// the blob table's readability is tried before the first byte, and the
// stream ends with a line every reader refuses (a compressed one without
// its end mark).
TEST(CompressedCli, AFailedBackupToAStreamIsRefusedByEveryReader) {
    Workspaces w(800);
    ASSERT_EQ(w.Restore(w.plain).exitCode, 0);
    const std::string before = w.TargetBackup();
    test::ProcessResult r = test::Run(
        "/usr/bin/sqlite3",
        {fixture::DatabasePath(w.source), "ALTER TABLE tblQDatumBlob170 RENAME COLUMN Datum TO Bytes"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    for (const char* compress : {"none", "zstd"}) {
        const std::string out = w.temp / "out";
        r = Shell("\"$T\" /Backup /WorkspaceLocation '" + w.source + "' /BackupFileLocation - /Compress " +
                  compress + " > '" + out + "'");
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_TRUE(Has(r.err, "no such column: Datum")) << r.err;
        const std::string text = std::string(compress) == "zstd" ? Decompressed(out) : ReadAll(out);
        EXPECT_FALSE(Has(text, "<Header")) << compress;  // nothing of the workspace went out
        for (const std::string& reader :
             {"\"$T\" /Verify /BackupFileLocation - < '" + out + "'",
              "\"$T\" /Restore /WorkspaceLocation '" + w.target + "' /BackupFileLocation - " +
                  "/IgnoreRestoreWarning True < '" + out + "'"}) {
            r = Shell(reader);
            EXPECT_EQ(r.exitCode, 1) << compress << r.err;
            EXPECT_TRUE(Has(r.err, "is not a whole backup")) << compress << r.err;
        }
        EXPECT_EQ(w.TargetBackup(), before) << compress;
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

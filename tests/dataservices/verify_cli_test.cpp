// /Verify through the real binary, and how a restore that skipped rows ends.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fixture.h"
#include "process.h"
#include "support/tempfolder.h"

namespace tq {
namespace {

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

void Write(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

const std::string kHead = "\xEF\xBB\xBF<Header Version=\"131\"/>\r\n<Attributes>\r\n";

std::string Attr(int oid, const std::string& datum) {
    return "<Attribute OID=\"" + std::to_string(oid) + "\" Name=\"n\" Case=\"0\" AttributeID=\"" +
           std::to_string(oid) + "\" DatumLen=\"" + std::to_string(datum.size()) + "\">\r\n" + datum +
           "\r\n</Attribute>\r\n";
}

TEST(VerifyCli, AGeneratedBackupIsReadWhole) {
    test::TempFolder temp;
    fixture::GenerateOptions g;
    g.attributes = 20000;
    g.longPercent = 3;
    g.blobs = 30;
    const fixture::GenerateResult made = fixture::GenerateWorkspace(temp / "ws", g);
    test::ProcessResult r =
        test::RunTool({"/Backup", "/WorkspaceLocation", temp / "ws", "/BackupFileLocation", "b.tqbkp"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    r = test::RunTool({"/Verify", "/BackupFileLocation", temp / "ws/b.tqbkp"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Has(r.out, "Version: 131\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "Attributes: " + std::to_string(made.attributes) + " (")) << r.out;
    EXPECT_TRUE(Has(
        r.out, "Blobs: " + std::to_string(made.blobs) + " (" + std::to_string(made.blobBytes) + " bytes)"))
        << r.out;
    EXPECT_TRUE(Has(r.out, "A restore would read the whole file.")) << r.out;
}

// The shell, with the program's path in $T.
test::ProcessResult Shell(const std::string& script, const std::string& cwd = "") {
    return test::Run("/bin/bash", {"-c", "T='" + test::BinaryPath() + "'; " + script}, cwd);
}

// Every backup file gets its checksum file, which sha256sum accepts in the
// backup's folder (a name sha256sum writes escaped included) and the verify
// checks; a backup to standard output gives its digest on standard error.
TEST(VerifyCli, ChecksumFilesAreWrittenWithEveryBackup) {
    test::TempFolder temp;
    fixture::GenerateOptions g;
    g.attributes = 2000;
    g.blobs = 10;
    fixture::GenerateWorkspace(temp / "ws", g);
    for (const std::string name : {"b.tqbkp", "c.tqbkp.zst", "back\\slash\nnew line.tqbkp"}) {
        test::ProcessResult r =
            test::RunTool({"/Backup", "/WorkspaceLocation", temp / "ws", "/BackupFileLocation", temp / name});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        r = test::Run("/usr/bin/sha256sum", {"-c", "--strict", name + ".sha256"}, temp.Path());
        EXPECT_EQ(r.exitCode, 0) << name << r.out << r.err;
        r = test::RunTool({"/Verify", "/BackupFileLocation", temp / name});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(Has(r.out, "Checksum: the file matches " + temp / name + ".sha256 (SHA-256 ")) << r.out;
    }
    test::ProcessResult r = Shell(
        "\"$T\" /Backup /WorkspaceLocation ws /BackupFileLocation - /Compress zstd "
        "> out.zst && sha256sum < out.zst",
        temp.Path());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Has(r.err, "SHA-256 of the backup written to standard output: " + r.out.substr(0, 64)))
        << r.err << r.out;
}

// A file cut at a section's end reads as a whole backup of a workspace
// without blobs, and a changed byte inside a datum reads as another datum:
// only the checksum file tells. Both are refused, the restore before its
// commit; without a checksum file the verify says nothing proves the file.
TEST(VerifyCli, ChangedFilesAreRefusedByTheirChecksumFile) {
    test::TempFolder temp;
    fixture::GenerateOptions g;
    g.attributes = 300;
    g.blobs = 20;
    fixture::GenerateWorkspace(temp / "ws", g);
    fixture::CreateEmptyWorkspace(temp / "target");
    test::ProcessResult r = test::RunTool(
        {"/Backup", "/WorkspaceLocation", temp / "ws", "/BackupFileLocation", temp / "b.tqbkp"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string good = test::ReadAll(temp / "b.tqbkp");
    const std::string sum = test::ReadAll(temp / "b.tqbkp.sha256");
    auto restore = [&](const std::string& file) {
        return test::RunTool({"/Restore", "/WorkspaceLocation", temp / "target", "/BackupFileLocation", file,
                              "/IgnoreRestoreWarning", "True"});
    };
    ASSERT_EQ(restore(temp / "b.tqbkp").exitCode, 0);
    auto targetBackup = [&] {
        std::filesystem::remove(temp / "check.tqbkp");
        EXPECT_EQ(test::RunTool({"/Backup", "/WorkspaceLocation", temp / "target", "/BackupFileLocation",
                                 temp / "check.tqbkp"})
                      .exitCode,
                  0);
        return test::ReadAll(temp / "check.tqbkp");
    };
    const std::string before = targetBackup();

    const std::size_t attributesEnd = good.find("</Attributes>\r\n");
    const std::size_t datum = good.find("\r\n", good.find("<Attribute ")) + 2;
    ASSERT_NE(attributesEnd, std::string::npos);
    std::string changed = good;
    changed[datum] = changed[datum] == 'x' ? 'y' : 'x';
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"cut after </Attributes>", good.substr(0, attributesEnd + 15)},
        {"a byte of a datum changed", changed},
    };
    std::filesystem::create_directory(temp / "bad");
    for (const auto& c : cases) {
        const std::string bad = temp / "bad/b.tqbkp";
        Write(bad, c.bytes);
        Write(bad + ".sha256", sum);
        r = test::RunTool({"/Verify", "/BackupFileLocation", bad});
        EXPECT_EQ(r.exitCode, 1) << c.what << r.out;
        EXPECT_TRUE(Has(r.err, "does not match its checksum file " + bad + ".sha256")) << c.what << r.err;
        r = restore(bad);
        EXPECT_EQ(r.exitCode, 1) << c.what << r.err;
        EXPECT_TRUE(Has(r.err, "has changed since it was written")) << c.what << r.err;
        EXPECT_EQ(targetBackup(), before) << c.what;

        std::filesystem::remove(bad + ".sha256");
        r = test::RunTool({"/Verify", "/BackupFileLocation", bad});
        EXPECT_EQ(r.exitCode, 0) << c.what << r.err;
        EXPECT_TRUE(Has(r.out, "nothing proves the file whole")) << r.out;
    }
    // A checksum file that is not one is no proof, and no reason to skip it.
    Write(temp / "b.tqbkp.sha256", "not a checksum\n");
    r = test::RunTool({"/Verify", "/BackupFileLocation", temp / "b.tqbkp"});
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_TRUE(Has(r.err, "cannot be used: it is not in the format of sha256sum")) << r.err;
}

// A damaged file: the verify and the restore give the same message, with the
// line; neither touches anything.
TEST(VerifyCli, ADamagedFileGivesTheRestoresMessage) {
    test::TempFolder temp;
    fixture::CreateEmptyWorkspace(temp / "ws");
    const std::string file = temp / "b.tqbkp";
    Write(file, kHead + Attr(1, "v") + "<Attributf OID=\"2\">\r\n</Attributes>\r\n");
    // Records carry quotation marks as apostrophes.
    const std::string message = "Unexpected line in the attributes section at line 6: <Attributf OID='2'>";
    test::ProcessResult verify = test::RunTool({"/Verify", "/BackupFileLocation", file});
    EXPECT_EQ(verify.exitCode, 1) << verify.err;
    EXPECT_TRUE(Has(verify.err, "Error: " + message)) << verify.err;
    EXPECT_TRUE(verify.out.empty()) << verify.out;
    test::ProcessResult restore =
        test::RunTool({"/Restore", "/WorkspaceLocation", temp / "ws", "/BackupFileLocation", file,
                       "/IgnoreRestoreWarning", "True"});
    EXPECT_EQ(restore.exitCode, 1) << restore.err;
    EXPECT_TRUE(Has(restore.err, "Error: " + message)) << restore.err;

    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* message;
    } cases[] = {
        {{"/Verify"}, 2, "Please provide the location of the workspace backup file to be used"},
        {{"/Verify", "/BackupFileLocation", "/dev/zero"}, 1, "not a regular file"},
        {{"/Verify", "/BackupFileLocation", temp / "missing.tqbkp"}, 1, "Unable to open file"},
    };
    for (const Case& c : cases) {
        test::ProcessResult r = test::RunTool(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.args.back() << r.err;
        EXPECT_TRUE(Has(r.err, c.message)) << r.err;
    }
}

TEST(VerifyCli, SkippedDuplicatesMakeARestoreEndWithWarnings) {
    test::TempFolder temp;
    fixture::CreateEmptyWorkspace(temp / "ws");
    const std::string file = temp / "b.tqbkp";
    Write(file, kHead + Attr(1, "a") + Attr(1, "b") + Attr(2, "c") + Attr(2, "d") + "</Attributes>\r\n");
    test::ProcessResult r = test::RunTool({"/Restore", "/WorkspaceLocation", temp / "ws",
                                           "/BackupFileLocation", file, "/IgnoreRestoreWarning", "True"});
    EXPECT_EQ(r.exitCode, 4) << r.err;
    EXPECT_TRUE(Has(r.err, "warning: Restore: 2 attribute rows were skipped")) << r.err;
    EXPECT_EQ(fixture::WorkspaceDb(temp / "ws").Count("tblQAttributes130"), 2);
}

// Control characters from a damaged file are shown visibly in every message
// and trace line: a NUL never cuts the message or the record chain after it,
// and an escape sequence never reaches the terminal.
TEST(VerifyCli, ControlCharactersOfAFileAreShownNotSent) {
    test::TempFolder temp;
    fixture::CreateEmptyWorkspace(temp / "ws");
    const std::string file = temp / "b.tqbkp";
    Write(file, kHead + Attr(1, "v") + "<Attributf OID=\"2" + std::string(1, '\0') +
                    "\x1b[2J\" Name=\"x\r\">\r\n" + "</Attributes>\r\n");
    const std::string message =
        "Unexpected line in the attributes section at line 6: <Attributf OID='2\\0\\x1b[2J' Name='x\\r'>";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"/Verify", "/BackupFileLocation", file},
          std::vector<std::string>{"/Restore", "/WorkspaceLocation", temp / "ws", "/BackupFileLocation", file,
                                   "/IgnoreRestoreWarning", "True"}}) {
        test::ProcessResult r = test::RunTool(args);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_TRUE(Has(r.err, "Error: " + message + "\n")) << r.err;
        // The record chain is whole: each record goes on past the line.
        const std::size_t details = r.err.find("Details:\n");
        ASSERT_NE(details, std::string::npos) << r.err;
        EXPECT_TRUE(Has(r.err.substr(details), "<TQError Desc=\"" + message + "\" HR=\"E_FAIL\" />"))
            << r.err;
        EXPECT_EQ(r.err.find('\0'), std::string::npos);
        EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
    }

    // A name with an escape sequence, traced when its row is skipped.
    const std::string name = "n\x1b]0;owned\x07";
    std::string rows;
    for (int k = 0; k < 2; ++k)
        rows += "<Attribute OID=\"1\" Name=\"" + name + "\" Case=\"0\" AttributeID=\"" +
                std::to_string(k + 1) + "\" DatumLen=\"1\">\r\nv\r\n</Attribute>\r\n";
    Write(file, kHead + rows + "</Attributes>\r\n");
    test::ProcessResult r = test::RunTool({"/Restore", "/WorkspaceLocation", temp / "ws",
                                           "/BackupFileLocation", file, "/IgnoreRestoreWarning", "True"});
    EXPECT_EQ(r.exitCode, 4) << r.err;
    EXPECT_TRUE(Has(r.err, "Attribute: n\\x1b]0;owned\\x07, CaseID: 0")) << r.err;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
}

}  // namespace
}  // namespace tq

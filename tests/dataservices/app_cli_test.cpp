// The command-line front end through the real binary.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "fixture.h"
#include "process.h"
#include "support/tempfolder.h"

namespace tq {
namespace {

// Help text goes to standard output with exit code 0. Unknown commands go to standard error with
// exit code 2, a pointer to --help and no usage text.
TEST(AppCli, HelpAndUnknownCommands) {
    for (const char* help : {"--help", "-h", "/?"}) {
        test::ProcessResult r = test::RunTool({help});
        EXPECT_EQ(r.exitCode, 0) << help;
        EXPECT_NE(r.out.find("Usage:"), std::string::npos) << help;
        EXPECT_NE(r.out.find("Exit codes:"), std::string::npos) << help;
    }
    // A bare path such as "/home/u/ws" is refused as an unknown command, like the misspelled
    // options.
    for (const char* unknown : {"/Rest", "-Frobnicate", "/home/u/ws"}) {
        test::ProcessResult r = test::RunTool({unknown});
        EXPECT_EQ(r.exitCode, 2) << unknown;
        EXPECT_NE(r.err.find("unknown command"), std::string::npos) << unknown;
        EXPECT_NE(r.err.find("Try 'tqdbbackup --help'"), std::string::npos) << unknown;
        EXPECT_EQ(r.err.find("Usage:"), std::string::npos) << unknown;
    }
}

}  // namespace
}  // namespace tq

namespace tq {
namespace {

using test::Has;
using test::ReadAll;

// A generated workspace and an empty one beside it.
struct CliWorkspaces {
    // Declared first so that it is constructed before source and target, whose initialisers use
    // it.
    tq::test::TempFolder temp;
    std::string source = temp / "source ws";
    std::string target = temp / "target";
    CliWorkspaces() {
        fixture::GenerateOptions g;
        g.attributes = 120;
        g.longPercent = 10;
        g.blobs = 4;
        fixture::GenerateWorkspace(source, g);
        // An empty workspace beside the source, as the restore destination.
        fixture::CreateEmptyWorkspace(target);
    }
};

TEST(AppCli, BackupAndRestoreUnattended) {
    CliWorkspaces w;
    // A relative backup file path is taken relative to the workspace folder.
    test::ProcessResult r =
        test::RunTool({"/Backup", "/WorkspaceLocation", w.source, "/BackupFileLocation", "b.tqbkp"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Has(r.err, "Starting backup of workspace.")) << r.err;
    // Read back from inside the workspace folder, where the relative name put it.
    const std::string backup = ReadAll(w.source + "/b.tqbkp");
    // The written file carries header version 131.
    ASSERT_TRUE(Has(backup, "<Header Version=\"131\"/>"));

    // The same kind of job with '-' options and a lower-case command. The two True answers stand
    // in for questions that would otherwise stop an unattended run.
    r = test::RunTool({"-restore", "-WorkspaceLocation", w.target, "-BackupFileLocation",
                       w.source + "/b.tqbkp", "-IgnoreRestoreWarning", "True", "-IgnoreIf12TablesExist",
                       "True"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Has(r.err, "The Workspace Restore has successfully completed.")) << r.err;

    // Backing up the restored workspace must give the same bytes as the first backup. So a round
    // trip loses nothing, and the backup output does not depend on which workspace folder it came
    // from.
    r = test::RunTool(
        {"/Backup", "/WorkspaceLocation", w.target, "/BackupFileLocation", w.temp / "again.tqbkp"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ReadAll(w.temp / "again.tqbkp"), backup);
}

TEST(AppCli, QuestionsWithoutATerminalAreAnsweredNo) {
    CliWorkspaces w;
    const std::string file = w.temp / "b.tqbkp";
    { std::ofstream(file) << "keep me"; }
    // The block above closed its stream, so "keep me" is on disk before the tool runs.
    test::ProcessResult r =
        test::RunTool({"/Backup", "/WorkspaceLocation", w.source, "/BackupFileLocation", file});
    // Without a terminal the replace question is answered no. The result is exit code 3, the
    // question and the option that answers it on standard error, and the file untouched.
    EXPECT_EQ(r.exitCode, 3) << r.err;
    EXPECT_TRUE(Has(r.err, file + " already exists. \nDo you want to replace it?")) << r.err;
    EXPECT_TRUE(Has(r.err, "/ReplaceExistingFile True")) << r.err;
    EXPECT_EQ(ReadAll(file), "keep me");

    r = test::RunTool({"/Backup", "/WorkspaceLocation", w.source, "/BackupFileLocation", file,
                       "/ReplaceExistingFile", "True"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(ReadAll(file), "keep me");

    // The overwrite warning comes first, before the workspace is even looked at.
    r = test::RunTool({"/Restore", "/WorkspaceLocation", w.target, "/BackupFileLocation", file,
                       "/IgnoreRestoreWarning", "False"});
    EXPECT_EQ(r.exitCode, 3) << r.err;
    EXPECT_TRUE(Has(r.err, "Any data in the specified workspace will be overwritten.")) << r.err;
    EXPECT_TRUE(Has(r.err, "/IgnoreRestoreWarning True")) << r.err;
    // The refused restore left no rows in tblQAttributes130 of the empty target.
    EXPECT_EQ(fixture::WorkspaceDb(w.target).Count("tblQAttributes130"), 0);
}

// Each case gives the arguments, the expected exit code and a message. Missing options are usage
// errors (2); a missing workspace folder or an unopenable backup file are failures (1).
TEST(AppCli, UsageAndFailures) {
    CliWorkspaces w;
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* message;
    } cases[] = {
        {{"/Backup", "/BackupFileLocation", "x.tqbkp"},
         2,
         "Please provide the location of the workspace to be backed up"},
        {{"/Backup", "/WorkspaceLocation", w.source},
         2,
         "Please provide the location to generate the workspace backup file to"},
        {{"/Restore", "/BackupFileLocation", "x"},
         2,
         "Please provide the location of the workspace to be restored to"},
        {{"/Restore", "/WorkspaceLocation", w.target},
         2,
         "Please provide the location of the workspace backup file to be used"},
        {{"/Backup", "/WorkspaceLocation", w.temp / "missing", "/BackupFileLocation", "x.tqbkp"},
         1,
         "Error: Unable to find the specified workspace directory"},
        {{"/Restore", "/WorkspaceLocation", w.target, "/BackupFileLocation", w.temp / "none.tqbkp",
          "/IgnoreRestoreWarning", "yes"},
         1,
         "Unable to open file"},
    };
    for (const Case& c : cases) {
        test::ProcessResult r = test::RunTool(c.args);
        // args[0] tells which command a failing case ran.
        EXPECT_EQ(r.exitCode, c.exitCode) << c.args[0] << " " << r.err;
        EXPECT_TRUE(Has(r.err, c.message)) << r.err;
    }
    // The failure is also written as a TQError record carrying the message and the HRESULT name.
    test::ProcessResult r = test::RunTool(
        {"/Backup", "/WorkspaceLocation", w.temp / "missing", "/BackupFileLocation", "x.tqbkp"});
    EXPECT_TRUE(
        Has(r.err, "<TQError Desc=\"Unable to find the specified workspace directory\" HR=\"E_FAIL\" />"))
        << r.err;
}

TEST(AppCli, AMissingOverflowRowIsAWarning) {
    tq::test::TempFolder temp;
    fixture::WorkspaceRows rows;
    // The attribute's "#5" points at overflow record 5, which the workspace does not have, as the
    // expected warning shows.
    rows.attributes.push_back({1, u"a", 0, std::u16string(u"#5"), std::u16string(u""), 1});
    fixture::CreateWorkspace(temp / "ws", rows);
    test::ProcessResult r =
        test::RunTool({"/Backup", "/WorkspaceLocation", temp / "ws", "/BackupFileLocation", "b.tqbkp"});
    // The backup still finishes, with exit code 4 and the warning on standard error.
    EXPECT_EQ(r.exitCode, 4) << r.err;
    EXPECT_TRUE(Has(
        r.err, "warning: Backup problem occured: Failed to open Datum overflow record with OverflowID: 5"))
        << r.err;
}

}  // namespace
}  // namespace tq

namespace tq {
namespace {

// On a terminal the question is asked and the answer read from it.
TEST(AppCli, QuestionsAreAskedOnATerminal) {
    // script(1) runs the program on a pseudo-terminal; without it the test is skipped.
    if (access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "no script(1) to give the program a terminal";
    tq::test::TempFolder temp;
    fixture::CreateEmptyWorkspace(temp / "ws");
    const std::string file = temp / "b.tqbkp";
    struct Case {
        const char* answer;
        int exitCode;
        bool replaced;
    } cases[] = {{"y\n", 0, true}, {"n\n", 3, false}, {"\n", 3, false}};
    // Each case starts from a file holding "old", so replaced is judged for that case alone.
    for (const Case& c : cases) {
        { std::ofstream(file) << "old"; }
        // Single quotes keep paths with spaces as one word for the shell that script -c starts.
        const std::string command = "'" + test::BinaryPath() + "' /Backup /WorkspaceLocation '" +
                                    (temp / "ws") + "' /BackupFileLocation '" + file + "'";
        const std::string input = c.answer;
        // -q suppresses script's own messages, -e passes on the child's exit code, -c gives the
        // command, and /dev/null discards the typescript. input is typed at the terminal, and
        // everything the terminal showed comes back in r.out.
        test::ProcessResult r = test::Run("/usr/bin/script", {"-qec", command, "/dev/null"}, "", &input);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.out;
        EXPECT_TRUE(Has(r.out, "already exists. ")) << r.out;
        EXPECT_TRUE(Has(r.out, "[y/N]")) << r.out;
        EXPECT_EQ(ReadAll(file) != "old", c.replaced) << c.answer;
    }
}

}  // namespace
}  // namespace tq

namespace tq {
namespace {

// On a terminal the progress line is erased before the closing message is
// written, and a restore's line names its steps.
TEST(AppCli, TheProgressLineGoesBeforeTheClosingMessage) {
    if (access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "no script(1) to give the program a terminal";
    CliWorkspaces w;
    const std::string file = w.temp / "b.tqbkp";
    // Empty input, since these runs ask nothing.
    auto onTerminal = [&](const std::string& args) {
        const std::string input;
        return test::Run("/usr/bin/script", {"-qec", "'" + test::BinaryPath() + "' " + args, "/dev/null"}, "",
                         &input);
    };
    // What stands on the terminal's line just before text: empty when text
    // starts a line of its own.
    auto lineBefore = [](const std::string& out, const std::string& text) {
        const std::size_t at = out.find(text);
        if (at == std::string::npos) return std::string("(missing)");
        std::string line = out.substr(0, at);
        // With no newline, find_last_of returns npos and npos + 1 wraps to 0, so the whole prefix
        // is kept.
        line = line.substr(line.find_last_of('\n') + 1);
        // "\r\x1b[K" takes the line back to empty.
        const std::size_t erased = line.rfind("\r\x1b[K");
        // The erase sequence is four characters: carriage return, escape, '[' and 'K'. For out
        // "x\nBackup: 5%\r\x1b[KDone" and text "Done", the line is "Backup: 5%\r\x1b[K", and what
        // follows its erase is "", so Done starts on a clean line.
        return erased == std::string::npos ? line : line.substr(erased + 4);
    };
    test::ProcessResult r =
        onTerminal("/Backup /WorkspaceLocation '" + w.source + "' /BackupFileLocation '" + file + "'");
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_TRUE(Has(r.out, "Backup: ")) << r.out;  // the line was drawn
    EXPECT_EQ(lineBefore(r.out, "The Workspace Backup has successfully completed."), "") << r.out;

    r = onTerminal("/Restore /WorkspaceLocation '" + w.target + "' /BackupFileLocation '" + file +
                   "' /IgnoreRestoreWarning True");
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(lineBefore(r.out, "The Workspace Restore has successfully completed."), "") << r.out;
    // The restore's steps must appear in this order.
    const std::size_t emptying = r.out.find("Emptying the workspace...");
    const std::size_t restoring = r.out.find("Restoring: ");
    const std::size_t indexes = r.out.find("Rebuilding indexes...");
    EXPECT_NE(emptying, std::string::npos) << r.out;
    EXPECT_NE(restoring, std::string::npos) << r.out;
    EXPECT_NE(indexes, std::string::npos) << r.out;
    EXPECT_LT(emptying, restoring);
    EXPECT_LT(restoring, indexes);
    // The closing message comes after the last step, which is not drawn again.
    EXPECT_LT(indexes, r.out.find("The Workspace Restore has successfully completed.")) << r.out;
    // Searching from just past the first match shows the step line was drawn only once.
    EXPECT_EQ(r.out.find("Rebuilding indexes...", indexes + 1), std::string::npos) << r.out;
    // Nothing of the line is left at the end.
    EXPECT_EQ(lineBefore(r.out + "END", "END"), "") << r.out;
}

}  // namespace
}  // namespace tq

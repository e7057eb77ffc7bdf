// Unattended runs as a nightly job meets them, through the real binary: a
// line the command does not take, yes and no, quiet success, the JSON
// summary, and what the log says about a restore that did not finish.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "fixture.h"
#include "process.h"
#include "support/tempfolder.h"

namespace tq {
namespace {

using test::Has;
using test::ReadAll;

struct Workspaces {
    test::TempFolder temp;
    std::string source = temp / "source";
    std::string target = temp / "target";
    Workspaces() {
        fixture::GenerateOptions g;
        g.attributes = 40;
        g.blobs = 3;
        fixture::GenerateWorkspace(source, g);
        fixture::CreateEmptyWorkspace(target);
    }
};

std::size_t Lines(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Each of these is refused with exit code 2, one line naming what is wrong
// and a pointer to --help (not the whole usage), and nothing is written.
TEST(AppUnattended, ArgumentsTheCommandDoesNotTake) {
    Workspaces w;
    const std::string file = w.temp / "b.tqbkp";
    const std::vector<std::string> backup = {"/Backup", "/WorkspaceLocation", w.source,
                                             "/BackupFileLocation"};
    const auto with = [](std::vector<std::string> head, std::vector<std::string> tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    const struct {
        std::vector<std::string> args;
        const char* line;
    } cases[] = {
        // An unquoted value with a blank: the shell cut it in two.
        {with(backup, {w.temp / "my", "backup.tqbkp"}), "unexpected argument 'backup.tqbkp'"},
        {with(backup, {file, "/Keep", "3"}), "this command does not take '/Keep'"},
        {with(backup, {file, "-q"}), "unknown switch '-q'"},
        {with(backup, {file, "--json"}), "unknown switch '--json'"},
        {with(backup, {file, "--dry-run"}), "unknown switch '--dry-run'"},
        {{"/Backup", "/WorkspaceLocaton", w.source, "/BackupFileLocation", file},
         "unknown switch '/WorkspaceLocaton'; did you mean /WorkspaceLocation?"},
        {with(backup, {file, "/ReplaceExistingFile", "Nope"}),
         "/ReplaceExistingFile 'Nope' is neither yes nor no"},
        {with(backup, {file, "/Quiet", "quiet"}), "/Quiet 'quiet' is neither yes nor no"},
        {with(backup, {file, "/Summary"}), "/Summary needs a value"},
        {with(backup, {file, "/Summary", ""}), "/Summary needs a value"},
        {with(backup, {"-", "/Summary", "-"}), "/Summary - would write the summary into the backup"},
        {{"/Restore", "/WorkspaceLocation", w.target, "/BackupFileLocation", file, "/IgnoreRestoreWarning",
          "True", "/Compress", "zstd"},
         "this command does not take '/Compress'"},
        {{"/Restore", "/WorkspaceLocation", w.target, "/BackupFileLocation", file, "/IgnoreIf12TablesExist",
          "y"},
         "/IgnoreIf12TablesExist 'y' is neither yes nor no"},
        {{"/Verify", "/BackupFileLocation", file, "/WorkspaceLocation", w.source},
         "this command does not take '/WorkspaceLocation'"},
        {{"/Bakup", "/WorkspaceLocation", w.source}, "unknown command '/Bakup'; did you mean /Backup?"},
        {{"/Frobnicate"}, "unknown command '/Frobnicate'"},
        {{"stray", "/Backup"}, "unexpected argument 'stray'"},
        {{"/Backup", "/WorkspaceLocation", w.source, "/BackupFileLocation", file, "/Evil\u202Etxt"},
         "unknown switch '/Evil\\u202etxt'"},
    };
    for (const auto& c : cases) {
        const test::ProcessResult r = test::RunTool(c.args);
        EXPECT_EQ(r.exitCode, 2) << c.line << "\n" << r.err;
        EXPECT_EQ(r.err.rfind(std::string("tqdbbackup: ") + c.line, 0), 0u) << r.err;
        EXPECT_TRUE(Has(r.err, "\nTry 'tqdbbackup --help'")) << r.err;
        EXPECT_EQ(Lines(r.err), 2u) << r.err;
        EXPECT_EQ(r.out, "");
    }
    struct stat st;
    EXPECT_NE(::stat(file.c_str(), &st), 0);
    EXPECT_NE(::stat((w.temp / "my").c_str(), &st), 0);
    EXPECT_EQ(fixture::WorkspaceDb(w.target).Count("tblQAttributes130"), 0);

    // A command is still known by its first letters.
    const test::ProcessResult r =
        test::RunTool({"/BackupNow", "/WorkspaceLocation", w.source, "/BackupFileLocation", file});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
}

// "No" and "0" say no: the file and the workspace stay; yes-words say yes.
TEST(AppUnattended, YesAndNoValues) {
    Workspaces w;
    const std::string file = w.temp / "b.tqbkp";
    ASSERT_EQ(
        test::RunTool({"/Backup", "/WorkspaceLocation", w.source, "/BackupFileLocation", file}).exitCode, 0);
    const std::string backup = ReadAll(file);
    { std::ofstream(file) << "keep me"; }
    for (const char* no : {"No", "0", "FALSE", ""}) {
        const test::ProcessResult r =
            test::RunTool({"/Backup", "/WorkspaceLocation", w.source, "/BackupFileLocation", file,
                           "/ReplaceExistingFile", no});
        EXPECT_EQ(r.exitCode, 3) << no << r.err;
        EXPECT_EQ(ReadAll(file), "keep me") << no;
    }
    const test::ProcessResult yes =
        test::RunTool({"/Backup", "/WorkspaceLocation", w.source, "/BackupFileLocation", file,
                       "/ReplaceExistingFile", "yes"});
    EXPECT_EQ(yes.exitCode, 0) << yes.err;
    EXPECT_EQ(ReadAll(file), backup);

    for (const char* no : {"0", "no"}) {
        const test::ProcessResult r =
            test::RunTool({"/Restore", "/WorkspaceLocation", w.target, "/BackupFileLocation", file,
                           "/IgnoreRestoreWarning", no});
        EXPECT_EQ(r.exitCode, 3) << no << r.err;
        EXPECT_EQ(fixture::WorkspaceDb(w.target).Count("tblQAttributes130"), 0) << no;
    }
    const test::ProcessResult r = test::RunTool({"/Restore", "/WorkspaceLocation", w.target,
                                                 "/BackupFileLocation", file, "/IgnoreRestoreWarning", "1"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_GT(fixture::WorkspaceDb(w.target).Count("tblQAttributes130"), 0);
}

// A quiet run that succeeds writes nothing at all; one that fails still
// writes its whole error report. Lines end in LF, never CR LF.
TEST(AppUnattended, QuietSuccessAndLfLines) {
    Workspaces w;
    const std::string file = w.temp / "b.tqbkp";
    test::ProcessResult r = test::RunTool(
        {"/Backup", "/WorkspaceLocation", w.source, "/BackupFileLocation", file, "/Quiet", "True"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
    r = test::RunTool({"/Verify", "/BackupFileLocation", file, "/Quiet", "yes"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err + r.out, "");

    r = test::RunTool({"/Backup", "/WorkspaceLocation", w.source, "/BackupFileLocation", file});
    EXPECT_EQ(r.exitCode, 3);
    r = test::RunTool({"/Backup", "/WorkspaceLocation", w.source, "/BackupFileLocation", file,
                       "/ReplaceExistingFile", "True"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(Has(r.err, "The Workspace Backup has successfully completed.")) << r.err;
    EXPECT_FALSE(Has(r.err, "\r")) << r.err;
    // The backup file itself keeps its own line ends, byte for byte.
    EXPECT_TRUE(Has(ReadAll(file), "\r\n"));

    r = test::RunTool({"/Restore", "/WorkspaceLocation", w.temp / "missing", "/BackupFileLocation", file,
                       "/IgnoreRestoreWarning", "True", "/Quiet", "True"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(Has(r.err, "Error: Unable to find the specified workspace directory")) << r.err;
    EXPECT_TRUE(Has(r.err, "Details:\n<TQError ")) << r.err;
    EXPECT_FALSE(Has(r.err, "\r")) << r.err;
    // What a quiet run held back comes first, so the error reads in context.
    r = test::RunTool({"/Backup", "/WorkspaceLocation", w.source, "/BackupFileLocation",
                       w.temp / "no/b.tqbkp", "/Quiet", "True"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_LT(r.err.find("Starting backup of workspace."), r.err.find("Error: Open failed for")) << r.err;
}

// The summary of each job, read by a real JSON parser: a backup, a restore,
// a verify whose summary takes standard output (its report goes to standard
// error then) and a failed verify.
TEST(AppUnattended, SummaryIsJsonLines) {
    Workspaces w;
    const std::string file = w.temp / "b.tqbkp";
    const std::string summary = w.temp / "night.jsonl";
    test::ProcessResult r = test::RunTool({"/Backup", "/WorkspaceLocation", w.source, "/BackupFileLocation",
                                           "b.tqbkp", "/Summary", summary, "/Quiet", "True"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    r = test::RunTool({"/Restore", "/WorkspaceLocation", w.target, "/BackupFileLocation",
                       w.source + "/b.tqbkp", "/IgnoreRestoreWarning", "True", "/Summary", summary});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    r = test::RunTool({"/Verify", "/BackupFileLocation", w.temp / "missing.tqbkp", "/Summary", summary});
    EXPECT_EQ(r.exitCode, 1);
    r = test::RunTool({"/Verify", "/BackupFileLocation", w.source + "/b.tqbkp", "/Summary", "-"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Has(r.err, "A restore would read the whole file.")) << r.err;
    std::ofstream(summary, std::ios::app) << r.out;

    struct stat st;
    ASSERT_EQ(::stat((w.source + "/b.tqbkp").c_str(), &st), 0);
    const test::ProcessResult parsed = test::Run(
        "/usr/bin/env", {"python3", "-c",
                         "import json, sys\n"
                         "for line in open(sys.argv[1], encoding='utf-8'):\n"
                         "    o = json.loads(line)\n"
                         "    print(o['command'], o['workspace'] == sys.argv[2], o['file'], o['bytes'],\n"
                         "          o['rows'], o['blobs'], type(o['seconds']).__name__, o['exit_code'],\n"
                         "          o['warnings'], o['error'], o['sha256'], sorted(o) == sorted([\n"
                         "          'command', 'workspace', 'file', 'bytes', 'rows', 'blobs', 'seconds',\n"
                         "          'exit_code', 'warnings', 'error', 'sha256']))\n",
                         summary, w.source});
    ASSERT_EQ(parsed.exitCode, 0) << parsed.err << ReadAll(summary);
    const std::string size = std::to_string(st.st_size);
    // The digest the backup wrote beside its file; a verify that matched it
    // names it too.
    const std::string digest = ReadAll(w.source + "/b.tqbkp.sha256").substr(0, 64);
    EXPECT_EQ(parsed.out, "Backup True " + w.source + "/b.tqbkp " + size + " 40 3 float 0 0 None " + digest +
                              " True\n" + "Restore False " + w.source + "/b.tqbkp " + size +
                              " None None float 0 0 None None True\n" + "Verify False " +
                              w.temp / "missing.tqbkp" + " None None None float 1 0 Unable to open file " +
                              w.temp / "missing.tqbkp" + " None True\n" + "Verify False " + w.source +
                              "/b.tqbkp " + size + " 40 3 float 0 0 None " + digest + " True\n");
}

// Runs at once that share one summary file each add whole lines: none is
// lost, none is cut into another.
TEST(AppUnattended, SummaryLinesOfRunsAtOnceStayWhole) {
    Workspaces w;
    const std::string file = w.temp / "b.tqbkp";
    const std::string summary = w.temp / "night.jsonl";
    ASSERT_EQ(
        test::RunTool({"/Backup", "/WorkspaceLocation", w.source, "/BackupFileLocation", file}).exitCode, 0);
    std::vector<std::thread> runs;
    for (int t = 0; t < 4; ++t)
        runs.emplace_back([&] {
            for (int i = 0; i < 5; ++i)
                test::RunTool(
                    {"/Verify", "/BackupFileLocation", file, "/Quiet", "True", "/Summary", summary});
        });
    for (std::thread& run : runs) run.join();
    const test::ProcessResult parsed =
        test::Run("/usr/bin/env", {"python3", "-c",
                                   "import json, sys\n"
                                   "lines = open(sys.argv[1], encoding='utf-8').read().split('\\n')\n"
                                   "assert lines[-1] == ''\n"
                                   "print(sum(json.loads(l)['exit_code'] == 0 for l in lines[:-1]))\n",
                                   summary});
    EXPECT_EQ(parsed.exitCode, 0) << parsed.err;
    EXPECT_EQ(parsed.out, "20\n") << ReadAll(summary);
}

// The restore says it succeeded only once its transaction is committed: one
// that fails after its last row (here the post-restore fix-up, which a
// trigger refuses) logs no success, and the workspace stays as it was.
TEST(AppUnattended, RestoreFailingAfterItsLastRowLogsNoSuccess) {
    test::TempFolder temp;
    const std::string source = temp / "source", target = temp / "target", file = temp / "b.tqbkp";
    fixture::WorkspaceRows rows;
    rows.AddAttribute(1, u"GlobalsClass::EFDate", 0, 1, u"d");
    rows.AddAttribute(1, u"GlobalsClass::EFRestore", 0, 2, u"r");
    rows.AddAttribute(7, u"Name", 0, 3, u"pump");
    fixture::CreateWorkspace(source, rows);
    fixture::CreateEmptyWorkspace(target);
    fixture::WorkspaceDb(target).Exec(
        "CREATE TRIGGER refuse_fixup BEFORE UPDATE ON tblQAttributes130 "
        "BEGIN SELECT RAISE(ABORT, 'fix-up refused'); END");
    ASSERT_EQ(test::RunTool({"/Backup", "/WorkspaceLocation", source, "/BackupFileLocation", file}).exitCode,
              0);

    const test::ProcessResult r =
        test::RunTool({"/Restore", "/WorkspaceLocation", target, "/BackupFileLocation", file,
                       "/IgnoreRestoreWarning", "True"});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_TRUE(Has(r.err, "fix-up refused")) << r.err;
    EXPECT_TRUE(Has(r.err, "No restore performed.")) << r.err;
    EXPECT_FALSE(Has(r.err, "successfully completed")) << r.err;
    EXPECT_EQ(fixture::WorkspaceDb(target).Count("tblQAttributes130"), 0);
}

// The error reports say what failed and where, without a secret, and with
// nothing in a quoted line that would turn the rest of it around.
TEST(AppUnattended, ErrorsSayWhatAndWhereAndNoSecret) {
    test::TempFolder temp;
    const std::string secret = "Pg5ecret" + std::to_string(::getpid());
    // No server is needed: port 1 refuses at once, and a host that is no
    // host name is refused before any connection.
    const std::string links[] = {
        "Provider=PostgreSQL;Data Source=\"host=127.0.0.1 password=" + secret + "\";Location=ws",
        "Provider=PostgreSQL;Data Source=\"127.0.0.1 PWD = '" + secret + "'\";Location=ws",
        "Provider=PostgreSQL;Data Source=127.0.0.1;Port=1;Location=\"dbname=ws password=" + secret + "\"",
        "Provider=PostgreSQL;Data Source=127.0.0.1;Port=1;Location=ws;User ID=\"u password='" + secret +
            "'\"",
    };
    for (const std::string& link : links) {
        const std::string ws = temp / "ws";
        std::filesystem::remove_all(ws);
        std::filesystem::create_directory(ws);
        std::ofstream(ws + "/Workspace.udl")
            << "[oledb]\n; Everything after this line is an OLE DB initstring\n"
            << link << "\n";
        const test::ProcessResult r =
            test::RunTool({"/Backup", "/WorkspaceLocation", ws, "/BackupFileLocation", temp / "b.tqbkp"});
        EXPECT_EQ(r.exitCode, 1) << link << "\n" << r.err;
        EXPECT_FALSE(Has(r.out + r.err, secret)) << r.err;
    }

    // The folder and the system's reason under the message that stays.
    test::ProcessResult r = test::RunTool(
        {"/Backup", "/WorkspaceLocation", temp / "missing", "/BackupFileLocation", temp / "b.tqbkp"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(Has(r.err, "Error: Unable to find the specified workspace directory\n")) << r.err;
    EXPECT_TRUE(Has(
        r.err, "The workspace folder " + temp / "missing" + " cannot be entered: No such file or directory"))
        << r.err;
    r = test::RunTool({"/Verify", "/BackupFileLocation", temp / "none.tqbkp"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(Has(r.err, "Error: Unable to open file " + temp / "none.tqbkp" + "\n")) << r.err;
    EXPECT_TRUE(Has(r.err, temp / "none.tqbkp" + ": No such file or directory")) << r.err;

    // A device is not replaced, and the report says so once, not once a layer.
    Workspaces w;
    r = test::RunTool({"/Backup", "/WorkspaceLocation", w.source, "/BackupFileLocation", "/dev/full",
                       "/ReplaceExistingFile", "True"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(Has(r.err, "Error: Open failed for /dev/full")) << r.err;
    EXPECT_TRUE(Has(r.err, "/dev/full is not a regular file")) << r.err;
    std::istringstream lines(r.err);
    std::string line, previous;
    while (std::getline(lines, line)) {
        EXPECT_NE(line, previous) << r.err;
        previous = line;
    }

    // A backup file line quoted in a message: the override is shown escaped.
    const std::string file = w.temp / "b.tqbkp";
    ASSERT_EQ(
        test::RunTool({"/Backup", "/WorkspaceLocation", w.source, "/BackupFileLocation", file}).exitCode, 0);
    std::string text = ReadAll(file);
    text.insert(text.find("<Attributes>\r\n") + 14, "<Evil\u202Egnp.exe/>\r\n");
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    r = test::RunTool({"/Verify", "/BackupFileLocation", file});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(Has(r.err, "<Evil\\u202egnp.exe/>")) << r.err;
    EXPECT_FALSE(Has(r.err, "\u202E")) << r.err;
}

}  // namespace
}  // namespace tq

// The command line as a careless or unlucky administrator meets it, through
// the real binary: arguments that cannot be used, a backup aimed at the
// workspace's own files, passwords in broken data links, interrupted and
// failing backups, the progress line and --version.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "fixture.h"
#include "process.h"
#include "support/tempfolder.h"

namespace tq {
namespace {

namespace fs = std::filesystem;

using test::Has;
using test::ReadAll;

// Names of a folder's direct entries, for checking that a run left no stray files.
// directory_iterator without an error_code throws if the folder is gone.
std::set<std::string> Entries(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename());
    return names;
}

// Each spelling of the version option prints the program's 13.x version, the SQLite library
// version, the built-in ODBC backend and a line on the wizard.
TEST(AppHardening, Version) {
    for (const char* option : {"--version", "/Version", "-version"}) {
        test::ProcessResult r = test::RunTool({option});
        EXPECT_EQ(r.exitCode, 0) << option;
        EXPECT_TRUE(Has(r.out, "tqdbbackup 13.")) << r.out;
        EXPECT_TRUE(Has(r.out, "SQLite library 3.")) << r.out;
        EXPECT_TRUE(Has(r.out, "ODBC backend: built in")) << r.out;
        EXPECT_TRUE(Has(r.out, "GUI (wizard): ")) << r.out;
    }
}

// Every one of these is refused as a usage error before anything is written.
TEST(AppHardening, ArgumentsThatCannotBeUsedWriteNothing) {
    test::TempFolder temp;
    const std::string ws = temp / "ws";
    fixture::CreateEmptyWorkspace(ws);
    const std::set<std::string> before = Entries(ws);
    // Each case is appended to a backup of ws. They are a file name with both quote characters, a
    // value that is itself an option in either prefix style, and a name that is not UTF-8.
    const struct {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"/BackupFileLocation", "a'b\"c.tqbkp", "/ReplaceExistingFile", "True"}, "both quote characters"},
        {{"/BackupFileLocation", "/ReplaceExistingFile"}, "Please provide the location to generate"},
        {{"/BackupFileLocation", "-ReplaceExistingFile", "/ReplaceExistingFile", "True"},
         "Please provide the location to generate"},
        {{"/BackupFileLocation", "b\xff"}, "not valid UTF-8"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"/Backup", "/WorkspaceLocation", ws};
        args.insert(args.end(), c.args.begin(), c.args.end());
        test::ProcessResult r = test::RunTool(args, ws);
        // c.args[1] is the value given to /BackupFileLocation, which tells the cases apart in
        // failures.
        EXPECT_EQ(r.exitCode, 2) << c.args[1] << r.err;
        EXPECT_TRUE(Has(r.err, c.says)) << r.err;
        // An unchanged listing shows that nothing was written into the workspace.
        EXPECT_EQ(Entries(ws), before) << c.args[1];
    }
    // Neither option word was taken as an absolute file name and created at the root.
    EXPECT_FALSE(fs::exists("/ReplaceExistingFile"));
    EXPECT_FALSE(fs::exists("/-ReplaceExistingFile"));
}

TEST(AppHardening, ABackupNeverReplacesTheWorkspacesOwnFiles) {
    test::TempFolder temp;
    const std::string ws = temp / "ws";
    fixture::GenerateOptions g;
    g.attributes = 50;
    fixture::GenerateWorkspace(ws, g);
    const std::string db = fixture::DatabasePath(ws);
    const std::string dbBytes = ReadAll(db);
    const std::string udlBytes = ReadAll(ws + "/Workspace.udl");
    // The database starts with SQLite's 16-byte header, terminating zero included, so it is a real
    // SQLite file and the byte comparisons below mean something.
    ASSERT_EQ(dbBytes.compare(0, 16, std::string("SQLite format 3\0", 16)), 0);
    fs::create_symlink(db, temp / "link.db");
    fs::create_hard_link(ws + "/Workspace.udl", temp / "hard.udl");

    // The targets reach the database and the data link six ways: bare names taken against the
    // workspace folder, an absolute path, a path through ./sub/.., a symbolic link, and a hard
    // link to the data link.
    const struct {
        std::string target;
        const char* says;
    } cases[] = {
        {fs::path(db).filename(), "the workspace's own database file"},
        {db, "the workspace's own database file"},
        {"./sub/../" + fs::path(db).filename().string(), "the workspace's own database file"},
        {temp / "link.db", "the workspace's own database file"},
        {"Workspace.udl", "the workspace's data link"},
        {temp / "hard.udl", "the workspace's data link"},
    };
    // sub must exist for "./sub/.." to resolve.
    fs::create_directory(ws + "/sub");
    for (const auto& c : cases) {
        test::ProcessResult r = test::RunTool({"/Backup", "/WorkspaceLocation", ws, "/BackupFileLocation",
                                               c.target, "/ReplaceExistingFile", "True"});
        EXPECT_EQ(r.exitCode, 1) << c.target;
        EXPECT_TRUE(Has(r.err, c.says)) << r.err;
        // The message names the target as it was given.
        EXPECT_TRUE(Has(r.err, "The backup file " + c.target)) << r.err;
        EXPECT_EQ(ReadAll(db), dbBytes) << c.target;
        EXPECT_EQ(ReadAll(ws + "/Workspace.udl"), udlBytes) << c.target;
        // The link itself was not replaced by a file.
        EXPECT_TRUE(fs::is_symlink(temp / "link.db"));
    }
    // The workspace is still a workspace: it backs up.
    test::ProcessResult r =
        test::RunTool({"/Backup", "/WorkspaceLocation", ws, "/BackupFileLocation", "ok.tqbkp"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

TEST(AppHardening, NoPartOfABrokenDataLinkThatMayHoldAPasswordIsPrinted) {
    // The process id makes the secret unlikely to appear by chance. The check on its first eight
    // characters also catches an echo that was cut short.
    const std::string secret = "Sup3rSecret" + std::to_string(getpid());
    // Each link is broken in its own way around the password. The breaks are a key without '=', a
    // bare unkeyed token, an unclosed single or double quote, and a missing folder. Others are an
    // unknown provider, another provider's password key, and a PWD in ODBC extended properties
    // with and without its closing quote, plus the cases the inner comment lists.
    const std::string links[] = {
        "Provider=SQLite;Data Source=x.db;Password " + secret,
        "Provider=SQLite;" + secret + ";Data Source=x.db",
        "Provider=SQLite;Data Source='x.db;Password=" + secret,
        "Provider=SQLite;Data Source=x.db;Password=\"" + secret,
        "Provider=SQLite;Data Source=missing/x.db;Password=" + secret,
        "Provider=NoSuchProvider;Password=" + secret,
        "Data Source=x.db;Jet OLEDB:Database Password=" + secret,
        "Provider=MSDASQL;Extended Properties=\"Driver={No Such Driver};PWD=" + secret + "\"",
        "Provider=MSDASQL;Extended Properties=\"Driver={No Such Driver};PWD=" + secret,
        // A password typed without its key, in the ODBC connection string and
        // in the link itself; a brace left open; a key that is no key.
        "Provider=MSDASQL;Extended Properties=\"Driver={PostgreSQL Unicode};Server=h;UID=u;" + secret + "\"",
        "Driver={PostgreSQL Unicode};Server=h;UID=u;" + secret,
        "Provider=MSDASQL;Extended Properties=\"Driver={PostgreSQL Unicode};UID=u;PWD={" + secret + "\"",
        "Provider=MSDASQL;Extended Properties=\"Driver={x};UID={u}" + secret + "\"",
        "DSN=ws;UID=u;{" + secret + "}=1",
        "Data Source=x.db;Extended Properties=\"UID=u;" + secret + "\"",
    };
    test::TempFolder temp;
    for (const std::string& link : links) {
        const std::string ws = temp / "ws";
        fs::remove_all(ws);
        fs::create_directory(ws);
        // The data link layout: an [oledb] section, a comment line, then the init string.
        std::ofstream(ws + "/Workspace.udl")
            << "[oledb]\n; Everything after this line is an OLE DB initstring\n"
            << link << "\n";
        test::ProcessResult r =
            test::RunTool({"/Backup", "/WorkspaceLocation", ws, "/BackupFileLocation", temp / "b.tqbkp"});
        // Every link makes the backup fail with exit code 1.
        EXPECT_EQ(r.exitCode, 1) << link << "\n" << r.err;
        // Neither standard output nor standard error may contain the secret.
        EXPECT_FALSE(Has(r.out + r.err, secret)) << r.err;
        EXPECT_FALSE(Has(r.out + r.err, secret.substr(0, 8))) << r.err;
    }
}

// A backup in its own process, whose open files can be watched.
struct BackupChild {
    // Stays -1 when the pipe could not be made, which the tests assert against.
    pid_t pid = -1;
    int errFd = -1;

    // Replacing is allowed, so an existing target raises no question.
    BackupChild(const std::string& ws, const std::string& target)
        : BackupChild({"/Backup", "/WorkspaceLocation", ws, "/BackupFileLocation", target,
                       "/ReplaceExistingFile", "True"}) {}
    // Any job of the binary; its standard output into a file, when named.
    explicit BackupChild(const std::vector<std::string>& args, const std::string& standardOutput = "") {
        // The pipe carries the child's standard error back to the test.
        int fds[2];
        if (::pipe(fds) != 0) return;
        const std::string binary = test::BinaryPath();
        // argv is built before fork. execv takes char*, hence the const_cast, and the strings live
        // until exec replaces the child.
        std::vector<char*> argv{const_cast<char*>(binary.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid = ::fork();
        // In the child, standard output goes to the named file (exit 126 if it cannot be opened)
        // and standard error into the pipe. Both pipe ends are then closed before exec; exit 127
        // means the exec failed.
        if (pid == 0) {
            if (!standardOutput.empty()) {
                const int out = ::open(standardOutput.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                if (out < 0) ::_exit(126);
                ::dup2(out, 1);
                ::close(out);
            }
            ::dup2(fds[1], 2);
            ::close(fds[0]);
            ::close(fds[1]);
            ::execv(binary.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        // The parent's write end is closed so that read in Wait sees end of file once the child
        // has exited.
        errFd = fds[0];
    }

    // True once the child has the file open.
    bool HasOpen(const std::string& file) const {
        // The error_code keeps a child that has exited, or closed a descriptor mid-scan, from
        // throwing; a failed read_symlink gives an empty path.
        std::error_code ec;
        for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
            if (fs::read_symlink(e.path(), ec).string() == file) return true;
        return false;
    }

    // True once the child has a file open in folder that has no name: the
    // backup is writing.
    bool Writing(const std::string& folder) const {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
            const std::string target = fs::read_symlink(e.path(), ec).string();
            // Linux shows an unlinked or O_TMPFILE file as a path with " (deleted)" appended. The
            // second test catches a temporary name starting ".tqbkp-".
            if (target.rfind(folder + "/", 0) == 0 && Has(target, "(deleted)")) return true;
            if (target.rfind(folder + "/.tqbkp-", 0) == 0) return true;
        }
        return false;
    }

    // Waits for the end; the exit status and what went to standard error.
    int Wait(std::string& err) {
        // Reading standard error to its end before waitpid keeps the child from blocking on a full
        // pipe. A read error also ends the loop.
        char buffer[4096];
        for (ssize_t n; (n = ::read(errFd, buffer, sizeof buffer)) > 0;)
            err.append(buffer, static_cast<std::size_t>(n));
        ::close(errFd);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // The raw waitpid status, which callers decode with WIFEXITED and related macros.
        return status;
    }
};

// A generated workspace, and a folder of its own for the backup file.
struct WorkspaceAndOut {
    test::TempFolder temp;
    std::string ws = temp / "ws";
    std::string out = temp / "out";
    // out is a separate folder, so Entries(out) sees only what the backup leaves.
    WorkspaceAndOut(std::uint64_t attributes, std::uint64_t blobs) {
        fixture::GenerateOptions g;
        g.attributes = attributes;
        g.longPercent = 20;
        g.blobs = blobs;
        fixture::GenerateWorkspace(ws, g);
        fs::create_directory(out);
    }
};

TEST(AppHardening, AnInterruptedBackupLeavesNothingBehind) {
    // 40000 attributes and 200 blobs keep the backup running long enough to be caught while
    // writing.
    WorkspaceAndOut w(40000, 200);
    const std::string& ws = w.ws;
    const std::string& out = w.out;
    const std::string target = out + "/nightly.tqbkp";

    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGKILL}) {
        // Each signal starts from the old backup in place, which must survive.
        std::ofstream(target) << "last night's backup";
        BackupChild child(ws, target);
        ASSERT_GT(child.pid, 0);
        bool caught = false;
        // Up to 20000 polls with 500 microsecond sleeps, about ten seconds of sleeping in all.
        for (int i = 0; i < 20000 && !caught; ++i) {
            caught = child.Writing(out);
            if (!caught) std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        if (caught) ::kill(child.pid, signal);
        std::string err;
        const int status = child.Wait(err);
        // Asserted only after Wait, so the child is reaped even when it was not caught.
        ASSERT_TRUE(caught) << "the backup ended before it could be interrupted: " << err;
        // SIGKILL cannot be caught, so only death by signal is checked. The other signals must end
        // through the program's own message and exit code 1.
        if (signal == SIGKILL) {
            EXPECT_TRUE(WIFSIGNALED(status));
        } else {
            ASSERT_TRUE(WIFEXITED(status)) << err;
            EXPECT_EQ(WEXITSTATUS(status), 1) << err;
            EXPECT_TRUE(Has(err, "was stopped by SIG")) << err;
            EXPECT_TRUE(Has(err, target)) << err;
        }
        // Whatever the signal, the old content stays and nothing else is left in the folder.
        EXPECT_EQ(ReadAll(target), "last night's backup") << signal;
        EXPECT_EQ(Entries(out), std::set<std::string>{"nightly.tqbkp"}) << signal;
    }
}

// A backup to standard output stopped by a signal has sent part of a stream
// already: it says so, and the stream ends so that a restore refuses it.
TEST(AppHardening, AnInterruptedBackupToAStreamSaysWhatWasWritten) {
    WorkspaceAndOut w(40000, 200);
    const std::string out = w.out + "/stream";
    // "-" sends the backup to standard output, which the child writes into the file out.
    BackupChild child({"/Backup", "/WorkspaceLocation", w.ws, "/BackupFileLocation", "-"}, out);
    ASSERT_GT(child.pid, 0);
    std::error_code ec;
    bool started = false;
    for (int i = 0; i < 20000 && !started; ++i) {
        started = fs::file_size(out, ec) > (1u << 20);
        if (!started) std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    if (started) ::kill(child.pid, SIGTERM);
    std::string err;
    const int status = child.Wait(err);
    ASSERT_TRUE(started) << "the backup ended before it could be interrupted: " << err;
    ASSERT_TRUE(WIFEXITED(status)) << err;
    EXPECT_EQ(WEXITSTATUS(status), 1) << err;
    EXPECT_TRUE(Has(err, "Writing standard output was stopped by SIGTERM; a partial stream was written"))
        << err;
    // The message says a partial stream went out, not that the file was not written.
    EXPECT_FALSE(Has(err, "the file was not written")) << err;
    // Verify refuses the cut-off stream with exit code 1.
    const test::ProcessResult r = test::RunTool({"/Verify", "/BackupFileLocation", out});
    EXPECT_EQ(r.exitCode, 1) << r.out;
}

// A restore stopped by a signal ends through its failure path: its message,
// exit code 1, and the workspace as it was. Once while it waits for another
// connection's lock (the data link would wait a minute), once while its rows
// go in.
TEST(AppHardening, AnInterruptedRestoreChangesNothing) {
    WorkspaceAndOut w(40000, 200);
    const std::string file = w.out + "/big.tqbkp";
    // The large workspace's backup is what gets restored below.
    ASSERT_EQ(test::RunTool({"/Backup", "/WorkspaceLocation", w.ws, "/BackupFileLocation", file}).exitCode,
              0);
    const std::string target = w.temp / "target";
    fixture::GenerateOptions g;
    g.attributes = 50;
    g.seed = 3;
    fixture::GenerateWorkspace(target, g);
    // Busy Timeout is in milliseconds, so a restore that meets the lock waits up to 60 seconds,
    // far longer than the test takes.
    fixture::WriteDataLink(target, u"Provider=SQLite;Data Source=workspace.db;Busy Timeout=60000");
    // Backs target up into w.out and returns the bytes, so two states of target can be compared.
    auto backup = [&](const std::string& name) {
        EXPECT_EQ(test::RunTool({"/Backup", "/WorkspaceLocation", target, "/BackupFileLocation",
                                 w.out + "/" + name, "/ReplaceExistingFile", "True"})
                      .exitCode,
                  0);
        return ReadAll(w.out + "/" + name);
    };
    const std::string before = backup("before.tqbkp");
    // SQLite makes this rollback journal next to the database when a write transaction starts
    // changing it, so its existence shows the restore's rows going in.
    const std::string journal = fixture::DatabasePath(target) + "-journal";

    // Locked: another connection holds a write lock, and the restore is caught once it has the
    // backup file open, then stopped with SIGINT while it waits. Unlocked: the restore is stopped
    // with SIGTERM once the journal exists.
    for (const bool locked : {true, false}) {
        const int signal = locked ? SIGINT : SIGTERM;
        std::optional<fixture::WorkspaceDb> lock;
        if (locked) {
            lock.emplace(target);
            // BEGIN IMMEDIATE takes SQLite's reserved lock, which keeps any other connection from
            // writing.
            lock->Exec("BEGIN IMMEDIATE");
        }
        BackupChild child({"/Restore", "/WorkspaceLocation", target, "/BackupFileLocation", file,
                           "/IgnoreRestoreWarning", "True"});
        ASSERT_GT(child.pid, 0);
        bool caught = false;
        for (int i = 0; i < 20000 && !caught; ++i) {
            caught = locked ? child.HasOpen(file) : fs::exists(journal);
            if (!caught) std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        if (caught && locked) std::this_thread::sleep_for(std::chrono::milliseconds(200));  // into the wait
        if (caught) ::kill(child.pid, signal);
        std::string err;
        const int status = child.Wait(err);
        ASSERT_TRUE(caught) << "the restore ended before it could be interrupted: " << err;
        ASSERT_TRUE(WIFEXITED(status)) << err;
        EXPECT_EQ(WEXITSTATUS(status), 1) << err;
        EXPECT_TRUE(Has(err, std::string("The restore was stopped by ") + (locked ? "SIGINT" : "SIGTERM") +
                                 "; the workspace stays as it was before the restore"))
            << err;
        // Destroys the connection holding the lock before the check backup runs.
        lock.reset();
        // The same bytes as before the restore show the workspace unchanged.
        EXPECT_EQ(backup("after.tqbkp"), before) << locked;
    }
}

// A signal stops a run over the whole catalogue, not only the workspace under
// way: the workspaces after it are not backed up, and the run fails.
TEST(AppHardening, ASignalStopsTheWholeBackupAllRun) {
    test::TempFolder temp;
    // The run reads its workspaces folder from Broker.ini, and Workspaces.lst in that folder lists
    // both workspaces.
    const std::string workspaces = temp / "workspaces", backups = temp / "backups", ini = temp / "Broker.ini";
    fixture::GenerateOptions g;
    g.attributes = 50;
    fixture::GenerateWorkspace(workspaces + "/first", g);
    fixture::GenerateWorkspace(workspaces + "/second", g);
    // Only first gets the long busy timeout.
    fixture::WriteDataLink(workspaces + "/first",
                           u"Provider=SQLite;Data Source=workspace.db;Busy Timeout=60000");
    fs::create_directories(backups);
    std::ofstream(workspaces + "/Workspaces.lst") << "WORKSPACE A first\nWORKSPACE B second\n";
    std::ofstream(ini) << "WorkspacesFolder=\"" << workspaces << "\"\n";

    fixture::WorkspaceDb lock(workspaces + "/first");
    // BEGIN EXCLUSIVE keeps other connections from even reading, so the backup of first waits.
    lock.Exec("BEGIN EXCLUSIVE");
    BackupChild child({"/BackupAll", "/BackupFolder", backups, "/Catalogue", ini});
    ASSERT_GT(child.pid, 0);
    const std::string database = fixture::DatabasePath(workspaces + "/first");
    bool caught = false;
    for (int i = 0; i < 20000 && !caught; ++i) {
        // The child opening first's database shows it has reached the first workspace.
        caught = child.HasOpen(database);
        if (!caught) std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    if (caught) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // into the wait for the lock
        ::kill(child.pid, SIGTERM);
    }
    std::string err;
    const int status = child.Wait(err);
    ASSERT_TRUE(caught) << "the run ended before it could be stopped: " << err;
    ASSERT_TRUE(WIFEXITED(status)) << err;
    EXPECT_EQ(WEXITSTATUS(status), 1) << err;
    EXPECT_TRUE(Has(err, "the run was stopped by SIGTERM; 1 of 2 workspaces were not backed up")) << err;
    // No backup file exists for either workspace.
    EXPECT_TRUE(fs::is_empty(backups));
}

// A backup killed between linking its complete file under a temporary name
// and renaming it over the target leaves that copy; the next backup into the
// folder removes it, and leaves nothing but the target.
TEST(AppHardening, ACopyLeftByAKillAtTheCommitPointIsRemovedByTheNextBackup) {
    if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "no strace to stop the backup at its rename";
    // Where ptrace is denied, strace cannot trace even /bin/true, and the test is skipped.
    if (test::Run("/usr/bin/strace", {"-qq", "-o", "/dev/null", "/bin/true"}).exitCode != 0)
        GTEST_SKIP() << "strace may not trace here (no ptrace in this container)";
    WorkspaceAndOut w(300, 5);
    const std::string target = w.out + "/nightly.tqbkp";
    std::ofstream(target) << "last night's backup";
    const std::vector<std::string> backup = {
        test::BinaryPath(),    "/Backup", "/WorkspaceLocation",   w.ws,
        "/BackupFileLocation", target,    "/ReplaceExistingFile", "True"};
    // -f follows child processes, and -qq with -o /dev/null silences strace. The two -e options
    // trace the rename calls and inject SIGKILL into them, so the backup dies at its first rename.
    std::vector<std::string> killed = {"-f", "-qq",
                                       "-o", "/dev/null",
                                       "-e", "trace=rename,renameat,renameat2",
                                       "-e", "inject=rename,renameat,renameat2:signal=KILL"};
    killed.insert(killed.end(), backup.begin(), backup.end());
    test::ProcessResult r = test::Run("/usr/bin/strace", killed);
    EXPECT_NE(r.exitCode, 0) << r.err;
    EXPECT_EQ(ReadAll(target), "last night's backup");
    std::set<std::string> left = Entries(w.out);
    // Exactly the target and one leftover copy.
    ASSERT_EQ(left.size(), 2u) << "the kill did not come at the rename: " << r.err;
    left.erase("nightly.tqbkp");
    const std::string copy = w.out + "/" + *left.begin();
    EXPECT_TRUE(Has(copy, "/.tqbkp-")) << copy;
    // "</Attributes>" in the copy shows it was complete before the rename.
    EXPECT_TRUE(Has(ReadAll(copy), "</Attributes>")) << "not a whole copy";

    // The same backup, run without strace.
    r = test::Run(backup[0], {backup.begin() + 1, backup.end()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The leftover copy is gone.
    EXPECT_EQ(Entries(w.out), std::set<std::string>{"nightly.tqbkp"});
    EXPECT_TRUE(Has(ReadAll(target), "</Attributes>"));
}

// A backup that replaces a file keeps who may read it.
TEST(AppHardening, AReplacedBackupKeepsItsPermissions) {
    WorkspaceAndOut w(50, 1);
    for (const mode_t mode : {0600, 0640}) {
        // to_string gives the decimal value, so the files are b384.tqbkp and b416.tqbkp.
        const std::string target = w.out + "/b" + std::to_string(mode) + ".tqbkp";
        std::ofstream(target) << "old";
        ASSERT_EQ(::chmod(target.c_str(), mode), 0);
        test::ProcessResult r = test::RunTool({"/Backup", "/WorkspaceLocation", w.ws, "/BackupFileLocation",
                                               target, "/ReplaceExistingFile", "True"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        struct stat st {};
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        // Only the permission bits are compared.
        EXPECT_EQ(st.st_mode & 0777, mode);
        EXPECT_NE(ReadAll(target), "old");
    }
}

// A write that fails half-way (a size limit, a full disk) names the file and
// the cause, and leaves the old backup and nothing else.
TEST(AppHardening, AFailingWriteNamesTheFileAndTheCause) {
    WorkspaceAndOut w(400, 10);
    const std::string& ws = w.ws;
    const std::string& out = w.out;
    const std::string target = out + "/b.tqbkp";
    std::ofstream(target) << "old";

    // bash's ulimit -f counts 1024-byte blocks, so the program may write files of at most 16 KiB.
    // exec replaces the shell with the program, so r.exitCode is the program's own.
    const std::string command = "ulimit -f 16; exec '" + test::BinaryPath() +
                                "' /Backup /WorkspaceLocation '" + ws + "' /BackupFileLocation '" + target +
                                "' /ReplaceExistingFile True";
    test::ProcessResult r = test::Run("/bin/bash", {"-c", command});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    // "File too large" is the text for EFBIG.
    EXPECT_TRUE(Has(r.err, "Can't write to file " + target + ": File too large")) << r.err;
    EXPECT_EQ(ReadAll(target), "old");
    EXPECT_EQ(Entries(out), std::set<std::string>{"b.tqbkp"});

    // A real full disk where a small filesystem can be mounted here.
    const std::string small = w.temp / "small";
    fs::create_directory(small);
    // Mounting a 64 KiB tmpfs needs privileges. Without them the test ends here, the size limit
    // above having covered the case.
    if (::mount("tqtest", small.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a small filesystem here (not root): the size limit stood for it";
    r = test::RunTool({"/Backup", "/WorkspaceLocation", ws, "/BackupFileLocation", small + "/b.tqbkp"});
    // Listed before unmounting, since afterwards the folder shows only the empty directory under
    // the mount.
    const std::set<std::string> left = Entries(small);
    ::umount(small.c_str());
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_TRUE(Has(r.err, "Can't write to file " + small + "/b.tqbkp: No space left on device")) << r.err;
    // Nothing, not even a partial file, is left on the full filesystem.
    EXPECT_TRUE(left.empty());
}

TEST(AppHardening, ProgressIsShownOnATerminalOnly) {
    test::TempFolder temp;
    const std::string ws = temp / "ws";
    fixture::GenerateOptions g;
    g.attributes = 300;
    g.blobs = 5;
    fixture::GenerateWorkspace(ws, g);
    fixture::CreateEmptyWorkspace(temp / "target");
    const std::string file = temp / "b.tqbkp";
    const std::vector<std::string> backup = {"/Backup", "/WorkspaceLocation",   ws,    "/BackupFileLocation",
                                             file,      "/ReplaceExistingFile", "True"};
    const std::vector<std::string> restore = {
        "/Restore", "/WorkspaceLocation",    temp / "target", "/BackupFileLocation",
        file,       "/IgnoreRestoreWarning", "True",          "/IgnoreIf12TablesExist",
        "True"};

    // Without a terminal (a log, cron) nothing of it is written.
    for (const auto* args : {&backup, &restore}) {
        // Without a terminal, no erase sequence and no progress label appear.
        test::ProcessResult r = test::RunTool(*args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_FALSE(Has(r.err, "\x1b[K")) << r.err;
        EXPECT_FALSE(Has(r.err, "Backup: ")) << r.err;
        EXPECT_FALSE(Has(r.err, "Restore: ")) << r.err;
    }

    if (access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "no script(1) to give the program a terminal";
    const struct {
        const std::vector<std::string>* args;
        const char* line;
    } cases[] = {{&backup, "\rBackup: 0 of 305 rows (0%)"}, {&restore, "\rRestore: 0 B of "}};
    for (const auto& c : cases) {
        std::string command = "'" + test::BinaryPath() + "'";
        for (const std::string& a : *c.args) command += " '" + a + "'";
        // Runs on a pseudo-terminal through script, with each argument single-quoted for its
        // shell.
        test::ProcessResult r = test::Run("/usr/bin/script", {"-qec", command, "/dev/null"});
        EXPECT_EQ(r.exitCode, 0) << r.out;
        EXPECT_TRUE(Has(r.out, c.line)) << r.out;
        EXPECT_TRUE(Has(r.out, "\r\x1b[K")) << r.out;  // the line is gone before the closing messages
    }
}

}  // namespace
}  // namespace tq

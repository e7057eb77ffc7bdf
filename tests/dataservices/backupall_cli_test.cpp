// /BackupAll through the real binary: every workspace of a catalogue, names
// made safe, a broken workspace in the middle, the retention rules and what
// they may never delete, runs at once, and a workspace that crashes or hangs.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "dataservices/tqdbbackup/tqdbbackup/backupall.h"
#include "dataservices/tqdbbackup/tqdbbackup/retention.h"
#include "dataservices/tqdbbackup/tqdbbackup/runsummaryreader.h"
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

    // Entries that share a display name get a tag of their folder each; the
    // same folder spelt otherwise is the same workspace.
    const std::vector<std::string> pools = BackupPoolNames({{u"Plant 1", u"/ws/a"},
                                                            {u"Plant 1", u"/ws/b"},
                                                            {u"Plant 1", u"/ws/./x/../a/"},
                                                            {u"Plant 2", u"/ws/a"}});
    ASSERT_EQ(pools.size(), 4u);
    EXPECT_TRUE(pools[0].rfind("Plant%201@", 0) == 0 && pools[0].size() == 9 + 1 + 16) << pools[0];
    EXPECT_NE(pools[0], pools[1]);
    EXPECT_EQ(pools[0], pools[2]);
    EXPECT_EQ(pools[3], "Plant%202");
}

// The rules on a pool, at a fixed time: which files go. Stamps are
// YYYYMMDD-HHMMSS; "own" marks the file the run wrote.
TEST(BackupAll, RetentionRulesKeepTheUnionAndTheRunsOwnFile) {
    PoolFile clock;
    ASSERT_TRUE(ParsePoolFileName("W-20261214-120000.tqbkp", "W", clock));
    const std::time_t now = clock.stamp;
    auto pool = [](std::vector<std::string> stamps) {
        std::vector<PoolFile> files;
        for (const std::string& stamp : stamps) {
            PoolFile file;
            EXPECT_TRUE(ParsePoolFileName("W-" + stamp + ".tqbkp", "W", file)) << stamp;
            file.backup = true;
            files.push_back(file);
        }
        return files;
    };
    const std::vector<std::string> history = {
        "20261214-110000", "20261214-010000",  // today (Monday of ISO week 51)
        "20261213-230000", "20261213-080000",  // Sunday: ISO week 50
        "20261207-080000",                     // Monday of week 50
        "20261130-090000", "20261115-090000",  // week 49; November
        "20261031-090000", "20260505-090000",  // October; May
    };
    const struct {
        const char* what;
        RetentionRules rules;
        std::string own;
        std::vector<std::string> deleted;
    } cases[] = {
        {"no rule: nothing", {}, "", {}},
        {"last 3",
         {3, 0, 0, 0},
         "",
         {"20261207-080000", "20261130-090000", "20261115-090000", "20261031-090000", "20260505-090000",
          "20261213-080000"}},
        {"daily 2: the newest of today and of yesterday",
         {0, 2, 0, 0},
         "",
         {"20261214-010000", "20261213-080000", "20261207-080000", "20261130-090000", "20261115-090000",
          "20261031-090000", "20260505-090000"}},
        {"weekly 3: ISO weeks 51, 50, 49",
         {0, 0, 3, 0},
         "",
         {"20261214-010000", "20261213-080000", "20261207-080000", "20261115-090000", "20261031-090000",
          "20260505-090000"}},
        {"monthly 4: months with a backup, not calendar months",
         {0, 0, 0, 4},
         "",
         {"20261214-010000", "20261213-230000", "20261213-080000", "20261207-080000", "20261115-090000"}},
        {"union of last 1 and monthly 2",
         {1, 0, 0, 2},
         "",
         {"20261214-010000", "20261213-230000", "20261213-080000", "20261207-080000", "20261115-090000",
          "20261031-090000", "20260505-090000"}},
        {"the run's own file is kept and counts first, even when it sorts older",
         {1, 0, 0, 0},
         "20261214-010000",
         {"20261214-110000", "20261213-230000", "20261213-080000", "20261207-080000", "20261130-090000",
          "20261115-090000", "20261031-090000", "20260505-090000"}},
    };
    for (const auto& c : cases) {
        std::set<std::string> own;
        if (!c.own.empty()) own.insert("W-" + c.own + ".tqbkp");
        std::vector<std::string> expected;
        for (const std::string& stamp : c.deleted) expected.push_back("W-" + stamp + ".tqbkp");
        std::vector<std::string> got = BackupsToDelete(pool(history), own, c.rules, now);
        std::sort(got.begin(), got.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(got, expected) << c.what;
    }

    // A stamp ahead of the clock counts as now: below the run's own file, and
    // in today's day, week and month.
    const std::vector<PoolFile> ahead = pool({"20990101-000000", "20261214-110000", "20261213-080000"});
    EXPECT_EQ(BackupsToDelete(ahead, {"W-20261214-110000.tqbkp"}, {1, 0, 0, 0}, now),
              (std::vector<std::string>{"W-20990101-000000.tqbkp", "W-20261213-080000.tqbkp"}));
    EXPECT_EQ(BackupsToDelete(ahead, {"W-20261214-110000.tqbkp"}, {0, 2, 0, 0}, now),
              (std::vector<std::string>{"W-20990101-000000.tqbkp"}));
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
        {{"/BackupAll", "/BackupFolder", inst.backups, "/Keep"}, "/Keep needs a value"},
        {{"/BackupAll", "/BackupFolder", inst.backups, "/Keep", ""}, "/Keep needs a value"},
        {{"/BackupAll", "/BackupFolder", inst.backups, "/KeepWeekly", "0"}, "/KeepWeekly 0 is not a number"},
        {{"/BackupAll", "/BackupFolder", inst.backups, "/KeepDaily", "7x"}, "/KeepDaily 7x is not a number"},
        {{"/BackupAll", "/BackupFolder", inst.backups, "/TimeLimit", "10s"},
         "/TimeLimit 10s is not a number"},
        {{"/BackupAll", "/BackupFolder", inst.backups, "/DryRun", "Nein"}, "neither yes nor no"},
        {{"/BackupAll", "/BackupFolder", inst.backups, "/Keep", "1", "--dry-run"}, "did you mean /DryRun?"},
        {{"/BackupAll", "/BackupFolder", inst.backups, "/Metrics", inst.temp / "missing/x.prom"},
         "is not a file in a folder that can be entered"},
    };
    const std::vector<std::string> before = Files(inst.backups);
    for (const auto& u : usage) {
        r = test::RunTool(u.args);
        EXPECT_EQ(r.exitCode, 2) << u.message << r.err;
        EXPECT_TRUE(Has(r.err, u.message)) << r.err;
        EXPECT_TRUE(Has(r.err, "Try 'tqdbbackup --help'")) << r.err;
    }
    EXPECT_EQ(Files(inst.backups), before) << "a usage error writes and deletes nothing";
    r = test::RunTool({"/BackupAll", "/BackupFolder", inst.backups, "/Catalogue", inst.temp / "none.ini"});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_TRUE(Has(r.err, "Unable to open")) << r.err;
}

// What a workspace's backup process reports comes back whole through the
// reader, whatever its text holds; anything but one flat object is refused.
TEST(BackupAll, ReadsBackTheSummaryLineOfABackupProcess) {
    JobSummary sent;
    sent.command = "Backup";
    sent.workspace = "/srv/ws/\"Plant\" 1\\x\ty\xE2\x80\xAEz \xF0\x9F\x98\x80";
    sent.file = "/b/w-20261214-010203-2.tqbkp";
    sent.bytes = 1234567890123;
    sent.rows = 56;
    sent.blobs = 0;
    sent.seconds = 12.5;
    sent.exitCode = 4;
    sent.warnings = 2;
    sent.error = "Can't read table tblQAttributes130:\nserver closed the connection";
    JobSummary got;
    ASSERT_TRUE(ReadJobSummaryJson(JobSummaryJson(sent), got)) << JobSummaryJson(sent);
    EXPECT_EQ(JobSummaryJson(got), JobSummaryJson(sent));
    EXPECT_EQ(got.workspace, sent.workspace);

    for (const char* bad : {"", "{", "{\"rows\":}", "{\"rows\":1,}", "{\"rows\":1} x", "[1]",
                            "{\"error\":\"\\ud800\"}", "{\"error\":\"a\nb\"}", "Filename = /x"}) {
        JobSummary job;
        EXPECT_FALSE(ReadJobSummaryJson(bad, job)) << bad;
    }
}

// A catalogue of small workspaces, built entry by entry.
struct Catalogue {
    test::TempFolder temp;
    std::string workspaces = temp / "workspaces";
    std::string backups = temp / "backups";
    std::string ini = temp / "Broker.ini";
    std::string list;
    Catalogue() {
        std::filesystem::create_directories(workspaces);
        std::filesystem::create_directories(backups);
        std::ofstream(ini) << "WorkspacesFolder=\"" << workspaces << "\"\n";
    }
    // A workspace in workspaces/folder, listed as name. waits: a data link
    // that waits a minute for another connection's lock.
    std::string Add(const std::string& name, const std::string& folder, bool waits = false) {
        const std::string path = workspaces + "/" + folder;
        if (!std::filesystem::exists(path)) {
            fixture::GenerateOptions g;
            g.attributes = 30;
            g.blobs = 1;
            fixture::GenerateWorkspace(path, g);
            if (waits)
                fixture::WriteDataLink(path, u"Provider=SQLite;Data Source=workspace.db;Busy Timeout=60000");
        }
        list += "WORKSPACE \"" + name + "\" " + folder + "\n";
        std::ofstream(workspaces + "/Workspaces.lst") << list;
        return path;
    }
    std::vector<std::string> Args(const std::vector<std::string>& more = {}) const {
        std::vector<std::string> args = {"/BackupAll", "/BackupFolder", backups, "/Catalogue", ini};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
    test::ProcessResult Run(const std::vector<std::string>& more = {}) const {
        return test::RunTool(Args(more));
    }
    std::string Backup(const std::string& name) const { return backups + "/" + name; }
};

// The files a run says it wrote ("<name>: done, <size>, <time>, <path>").
std::vector<std::string> WrittenFiles(const std::string& out) {
    std::vector<std::string> paths;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (Has(line, ": done")) paths.push_back(line.substr(line.rfind(", ") + 2));
    return paths;
}

// Runs in a row within one second with /Keep 1: each keeps exactly the file it
// wrote, never gives out a number a deletion freed, and says so.
TEST(BackupAll, RunsInARowKeepTheFileTheyWrote) {
    Catalogue cat;
    cat.Add("Gamma", "gamma");
    std::set<std::string> given;
    for (int run = 0; run < 8; ++run) {
        const test::ProcessResult r = cat.Run({"/Keep", "1"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const std::vector<std::string> written = WrittenFiles(r.out);
        ASSERT_EQ(written.size(), 1u) << r.out;
        EXPECT_EQ(WorkspaceBackups(cat.backups, "Gamma"),
                  std::vector<std::string>{std::filesystem::path(written[0]).filename()})
            << "run " << run << "\n"
            << r.out;
        EXPECT_FALSE(Has(r.out, "deleted " + written[0])) << r.out;
        EXPECT_TRUE(given.insert(written[0]).second) << "a name given out twice: " << written[0];
    }
}

// A stamp ahead of the clock does not outrank tonight's backup; files of other
// names, other kinds and a symbolic link are neither counted nor deleted; a
// backup's checksum file goes with it, and one whose backup is gone goes too.
TEST(BackupAll, RetentionCountsOnlyTheWorkspacesOwnBackups) {
    Catalogue cat;
    cat.Add("Gamma", "gamma");
    cat.Add("Gamma 2", "gamma2");
    const std::string outside = cat.temp / "outside.tqbkp";
    std::ofstream(outside) << "not a backup of ours";
    std::filesystem::create_symlink(outside, cat.Backup("Gamma-20200101-000000.tqbkp"));
    const std::vector<std::string> others = {
        "Gamma-20200101-000000-0.tqbkp",        "Gamma-20200101-000000-01.tqbkp",
        "Gamma-20200101-000000-1.tqbkp",        "Gamma-20200431-000000.tqbkp",
        "Gamma-20200101-000000.tqbkp.gz",       "gamma-20200101-000000.tqbkp",
        "Gamma-20200101-000000.tqbkp.zst.part",
    };
    for (const std::string& name : others) std::ofstream(cat.Backup(name)) << "x";
    std::ofstream(cat.Backup("Gamma-20200102-000000.tqbkp"));  // empty: a name held, not a backup
    std::filesystem::create_directory(cat.Backup("Gamma-20200103-000000.tqbkp"));
    const std::vector<std::string> doomed = {"Gamma-29990101-000000.tqbkp", "Gamma-20200104-000000.tqbkp",
                                             "Gamma-20200104-000000.tqbkp.sha256",
                                             "Gamma-20200105-000000.tqbkp.zst.sha256"};
    for (const std::string& name : doomed) std::ofstream(cat.Backup(name)) << "x";

    std::string previous;
    for (int run = 0; run < 3; ++run) {
        const test::ProcessResult r = cat.Run({"/Keep", "1"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const std::vector<std::string> written = WrittenFiles(r.out);
        ASSERT_EQ(written.size(), 2u) << r.out;
        const std::string own = std::filesystem::path(written[0]).filename();
        EXPECT_EQ(WorkspaceBackups(cat.backups, "Gamma"), std::vector<std::string>{own}) << r.out;
        EXPECT_EQ(WorkspaceBackups(cat.backups, "Gamma%202").size(), 1u) << r.out;
        if (!previous.empty()) {
            EXPECT_TRUE(Has(r.out, "deleted " + previous)) << r.out;
        }
        previous = written[0];
    }
    for (const std::string& name : doomed) EXPECT_FALSE(std::filesystem::exists(cat.Backup(name))) << name;
    for (const std::string& name : others) EXPECT_TRUE(std::filesystem::exists(cat.Backup(name))) << name;
    EXPECT_TRUE(std::filesystem::is_symlink(cat.Backup("Gamma-20200101-000000.tqbkp")));
    EXPECT_EQ(test::ReadAll(outside), "not a backup of ours");
    EXPECT_TRUE(std::filesystem::exists(cat.Backup("Gamma-20200102-000000.tqbkp")));
    EXPECT_TRUE(std::filesystem::is_directory(cat.Backup("Gamma-20200103-000000.tqbkp")));
}

// Two entries of one display name are two workspaces: one's /Keep 1 never
// touches the other's backups, also on a night the other fails.
TEST(BackupAll, EntriesOfOneDisplayNameKeepTheirOwnBackups) {
    Catalogue cat;
    const std::string first = cat.Add("Plant", "first");
    cat.Add("Plant", "second");
    cat.Add("Other", "other");
    ASSERT_EQ(cat.Run().exitCode, 0);
    std::vector<std::string> plant;
    for (const std::string& name : Files(cat.backups))
        if (name.rfind("Plant@", 0) == 0 && !name.ends_with(".sha256")) plant.push_back(name);
    ASSERT_EQ(plant.size(), 2u) << "one file per workspace, each in a pool of its own";
    const std::string pool1 = plant[0].substr(0, plant[0].find('-')),
                      pool2 = plant[1].substr(0, plant[1].find('-'));
    ASSERT_NE(pool1, pool2);
    EXPECT_EQ(CountStartingWith(Files(cat.backups), "Other-"), 1u)
        << "a name of its own keeps its plain form";

    std::filesystem::rename(first + "/Workspace.udl", first + "/Workspace.udl.off");
    const test::ProcessResult r = cat.Run({"/Keep", "1"});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    // The failed workspace keeps its one backup, the other keeps tonight's.
    const std::string failedPool = BackupPoolNames({{u"Plant", Widen(first)}, {u"Plant", u"/elsewhere"}})[0];
    EXPECT_EQ(WorkspaceBackups(cat.backups, failedPool).size(), 1u) << failedPool << "\n" << r.out;
    EXPECT_EQ(WorkspaceBackups(cat.backups, failedPool == pool1 ? pool2 : pool1).size(), 1u) << r.out;
    EXPECT_TRUE(failedPool == pool1 || failedPool == pool2) << failedPool;
}

// Two runs at once into one folder: each writes its own file, none replaces
// the other's.
TEST(BackupAll, TwoRunsAtOnceLoseNothing) {
    Catalogue cat;
    cat.Add("Alpha", "alpha");
    cat.Add("Beta", "beta");
    for (int round = 0; round < 3; ++round) {
        test::ProcessResult a, b;
        std::thread other([&] { a = cat.Run(); });
        b = cat.Run();
        other.join();
        ASSERT_EQ(a.exitCode, 0) << a.err;
        ASSERT_EQ(b.exitCode, 0) << b.err;
        std::vector<std::string> written = WrittenFiles(a.out);
        for (const std::string& path : WrittenFiles(b.out)) written.push_back(path);
        ASSERT_EQ(written.size(), 4u);
        EXPECT_EQ(std::set<std::string>(written.begin(), written.end()).size(), 4u) << a.out << b.out;
        for (const std::string& path : written) {
            const test::ProcessResult v = test::RunTool({"/Verify", "/BackupFileLocation", path});
            EXPECT_EQ(v.exitCode, 0) << path << "\n" << v.err;
        }
    }
    EXPECT_EQ(WorkspaceBackups(cat.backups, "Alpha").size(), 6u);
    EXPECT_EQ(WorkspaceBackups(cat.backups, "Beta").size(), 6u);
}

// The calendar rules through the real binary, and a dry run that says what
// a run would write and delete and changes nothing.
TEST(BackupAll, CalendarRulesAndADryRun) {
    Catalogue cat;
    cat.Add("Gamma", "gamma");
    for (const char* stamp : {"20201231-230000", "20201231-100000", "20201230-100000", "20201115-100000",
                              "20201101-100000", "20200101-100000"})
        std::ofstream(cat.Backup(std::string("Gamma-") + stamp + ".tqbkp")) << "x";
    auto listing = [&] {
        std::string text;
        for (const auto& e : std::filesystem::directory_iterator(cat.backups))
            text += e.path().filename().string() + " " +
                    std::to_string(e.last_write_time().time_since_epoch().count()) + "\n";
        return text;
    };
    const std::string before = listing();
    const std::vector<std::string> rules = {"/KeepDaily", "2", "/KeepMonthly", "3"};
    std::vector<std::string> dry = rules;
    dry.insert(dry.end(), {"/DryRun", "True"});
    const test::ProcessResult r = cat.Run(dry);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(
        Has(r.out, "Gamma: would back up " + cat.workspaces + "/gamma into " + cat.backups + "/Gamma-"))
        << r.out;
    // Kept: tonight's (its day and month), 2020-12-31 23:00 (the next day and
    // month), 2020-11-15 (the next month).
    for (const char* stamp : {"20201231-100000", "20201230-100000", "20201101-100000", "20200101-100000"})
        EXPECT_TRUE(Has(r.out, "  would delete " + cat.backups + "/Gamma-" + stamp + ".tqbkp\n")) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 6) << r.out;
    EXPECT_EQ(listing(), before) << "a dry run touches nothing";

    const test::ProcessResult real = cat.Run(rules);
    EXPECT_EQ(real.exitCode, 0) << real.err;
    const std::vector<std::string> kept = WorkspaceBackups(cat.backups, "Gamma");
    ASSERT_EQ(kept.size(), 3u) << real.out;
    EXPECT_EQ(kept[1], "Gamma-20201231-230000.tqbkp");
    EXPECT_EQ(kept[2], "Gamma-20201115-100000.tqbkp");
}

// Runs /BackupAll in the background; Signal sends sig to the backup process
// of a workspace as soon as it has started.
struct BackgroundRun {
    test::ProcessResult result;
    std::thread thread;
    explicit BackgroundRun(std::vector<std::string> args)
        : thread([this, args] { result = test::RunTool(args); }) {}
    test::ProcessResult& Wait() {
        thread.join();
        return result;
    }
    static bool Signal(const std::string& workspace, int sig) {
        for (int i = 0; i < 3000; ++i) {
            const int pid = test::FindProcess({"/Backup", "/WorkspaceLocation", workspace});
            if (pid > 0) return ::kill(pid, sig) == 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
};

// A workspace whose backup process crashes fails alone: the run goes on to
// the next and ends with its summary.
TEST(BackupAll, ACrashedWorkspaceFailsAloneAndTheRunGoesOn) {
    Catalogue cat;
    cat.Add("A", "a");
    const std::string b = cat.Add("B", "b", true);
    cat.Add("C", "c");
    fixture::WorkspaceDb lock(b);  // B waits for it until its process is killed
    lock.Exec("BEGIN EXCLUSIVE");
    BackgroundRun run(cat.Args());
    EXPECT_TRUE(BackgroundRun::Signal(b, SIGKILL));
    const test::ProcessResult& r = run.Wait();
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_TRUE(Has(r.out, "A: done, ")) << r.out;
    EXPECT_TRUE(Has(r.out, "B: failed (the backup process ended abruptly by SIGKILL)")) << r.out;
    EXPECT_TRUE(Has(r.out, "C: done, ")) << r.out;
    EXPECT_TRUE(Has(r.out, "2 of 3 workspaces backed up (0 with warnings, 1 failed)")) << r.out;
    EXPECT_TRUE(Has(r.err, "the backup of the workspace B (" + b + ") failed: ")) << r.err;
    EXPECT_TRUE(WorkspaceBackups(cat.backups, "B").empty());
    EXPECT_EQ(CountStartingWith(Files(cat.backups), "B-"), 0u) << "the claimed name is given back";
}

// A workspace that hangs past /TimeLimit is stopped (SIGTERM, through the
// backup's own stop path), and killed when it does not end after it (here:
// stopped with SIGSTOP); the others are backed up.
TEST(BackupAll, AHungWorkspaceIsStoppedAtTheTimeLimit) {
    Catalogue cat;
    const std::string a = cat.Add("A", "a", true);
    const std::string b = cat.Add("B", "b", true);
    cat.Add("C", "c");
    fixture::WorkspaceDb lockA(a), lockB(b);
    lockA.Exec("BEGIN EXCLUSIVE");
    lockB.Exec("BEGIN EXCLUSIVE");
    BackgroundRun run(cat.Args({"/TimeLimit", "2"}));
    EXPECT_TRUE(BackgroundRun::Signal(b, SIGSTOP));
    const test::ProcessResult& r = run.Wait();
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_TRUE(Has(r.out, "A: failed (the backup took longer than the time limit of 2 s and was stopped)"))
        << r.out;
    EXPECT_TRUE(Has(r.err, "was stopped by SIGTERM")) << "A's own report\n" << r.err;
    EXPECT_TRUE(Has(r.out,
                    "B: failed (the backup took longer than the time limit of 2 s and was stopped (killed "
                    "with SIGKILL"))
        << r.out;
    EXPECT_TRUE(Has(r.out, "C: done, ")) << r.out;
    EXPECT_TRUE(Has(r.out, "1 of 3 workspaces backed up (0 with warnings, 2 failed)")) << r.out;
    EXPECT_EQ(WorkspaceBackups(cat.backups, "A").size() + WorkspaceBackups(cat.backups, "B").size(), 0u);
    EXPECT_EQ(CountStartingWith(Files(cat.backups), "A-") + CountStartingWith(Files(cat.backups), "B-"), 0u)
        << "the claimed names are given back";
}

// Lines of text, parsed by Python's own parsers: each summary line with the
// json module, the metrics file with the Prometheus client's parser, as
// "<metric> <workspace label> <value>".
std::vector<std::string> ParsedByPython(const std::string& script, const std::string& input) {
    const test::ProcessResult r = test::Run("/usr/bin/python3", {"-c", script, input});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

const char* const kReadSummary = R"(
import json, sys
for line in sys.argv[1].splitlines():
    o = json.loads(line)
    print(o["command"], o.get("name"), o["exit_code"], o["bytes"] is not None and o["bytes"] > 0,
          o["error"] is not None, o.get("workspaces"), o.get("failed"))
)";

const char* const kReadMetrics = R"(
import sys
from prometheus_client.parser import text_string_to_metric_families
for family in text_string_to_metric_families(open(sys.argv[1]).read()):
    for s in family.samples:
        print(s.name, s.labels.get("workspace", "-"), int(s.value))
)";

std::string Sample(const std::vector<std::string>& samples, const std::string& metric,
                   const std::string& workspace) {
    for (const std::string& s : samples)
        if (s.rfind(metric + " " + workspace + " ", 0) == 0)
            return s.substr(metric.size() + workspace.size() + 2);
    return "missing";
}

// The summary on standard output is JSON Lines and nothing else (the human
// lines move to standard error); the metrics file is read by the Prometheus
// client's parser, and a workspace that fails keeps its last success.
TEST(BackupAll, SummaryAndMetricsAreReadByRealParsers) {
    if (::access("/usr/bin/python3", X_OK) != 0 ||
        test::Run("/usr/bin/python3", {"-c", "import prometheus_client"}).exitCode != 0)
        GTEST_SKIP() << "no python3-prometheus-client (scripts/deps.sh installs it)";
    Catalogue cat;
    cat.Add("A", "a");
    const std::string b = cat.Add("B\\1", "b");
    const std::string metrics = cat.temp / "tqdbbackup.prom";

    test::ProcessResult r = cat.Run({"/Summary", "-", "/Metrics", metrics});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Has(r.err, "A: done, ")) << r.err;
    EXPECT_EQ(
        ParsedByPython(kReadSummary, r.out),
        (std::vector<std::string>{"Backup A 0 True False None None", "Backup B\\1 0 True False None None",
                                  "BackupAll None 0 True False 2 0"}))
        << r.out;
    std::vector<std::string> samples = ParsedByPython(kReadMetrics, metrics);
    const std::string success =
        Sample(samples, "tqdbbackup_workspace_last_success_timestamp_seconds", "B\\1");
    EXPECT_EQ(Sample(samples, "tqdbbackup_workspace_last_run_timestamp_seconds", "B\\1"), success);
    EXPECT_EQ(Sample(samples, "tqdbbackup_workspace_last_exit_code", "A"), "0");
    EXPECT_NE(Sample(samples, "tqdbbackup_workspace_last_bytes", "A"), "0");
    EXPECT_EQ(Sample(samples, "tqdbbackup_backupall_last_exit_code", "-"), "0");

    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    std::filesystem::remove(b + "/Workspace.udl");
    r = cat.Run({"/Summary", "-", "/Metrics", metrics, "/Quiet", "True"});
    ASSERT_EQ(r.exitCode, 1) << r.err;
    EXPECT_FALSE(Has(r.err, "A: done")) << "quiet: a success says nothing\n" << r.err;
    EXPECT_TRUE(Has(r.err, "B\\1: failed")) << r.err;
    EXPECT_EQ(
        ParsedByPython(kReadSummary, r.out),
        (std::vector<std::string>{"Backup A 0 True False None None", "Backup B\\1 1 False True None None",
                                  "BackupAll None 1 True True 2 1"}))
        << r.out;
    samples = ParsedByPython(kReadMetrics, metrics);
    EXPECT_EQ(Sample(samples, "tqdbbackup_workspace_last_success_timestamp_seconds", "B\\1"), success)
        << "carried over from the previous file";
    EXPECT_NE(Sample(samples, "tqdbbackup_workspace_last_run_timestamp_seconds", "B\\1"), success);
    EXPECT_EQ(Sample(samples, "tqdbbackup_workspace_last_exit_code", "B\\1"), "1");
    EXPECT_EQ(Sample(samples, "tqdbbackup_workspace_last_bytes", "B\\1"), "0");
    EXPECT_EQ(Sample(samples, "tqdbbackup_backupall_last_exit_code", "-"), "1");
    EXPECT_EQ(Files(cat.temp.Path()).size(), 4u) << "no temporary file beside the metrics";

    // A run that cannot read its catalogue says so in the run's figures and
    // leaves the workspaces' as they were.
    r = test::RunTool({"/BackupAll", "/BackupFolder", cat.backups, "/Catalogue", cat.temp / "gone.ini",
                       "/Metrics", metrics});
    ASSERT_EQ(r.exitCode, 1) << r.err;
    const std::vector<std::string> afterFailure = ParsedByPython(kReadMetrics, metrics);
    EXPECT_EQ(Sample(afterFailure, "tqdbbackup_backupall_last_exit_code", "-"), "1");
    for (const std::string& sample : samples)
        if (sample.rfind("tqdbbackup_workspace_", 0) == 0) {
            EXPECT_NE(std::find(afterFailure.begin(), afterFailure.end(), sample), afterFailure.end())
                << sample;
        }
    EXPECT_EQ(afterFailure.size(), samples.size());

    std::filesystem::remove_all(b);
    cat.list.clear();
    cat.Add("A", "a");
    r = cat.Run({"/Quiet", "True"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace tq

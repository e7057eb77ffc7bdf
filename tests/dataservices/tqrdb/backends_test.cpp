// The engine's backup and restore on every backend: SQLite (embedded),
// PostgreSQL over libpq (the psqlODBC link takes it) and PostgreSQL through
// ODBC (TQ_POSTGRES_VIA_ODBC keeps the link there). One suite, run once per
// backend; the PostgreSQL runs need the server that scripts/test.sh starts
// (TQ_TEST_PG_CONNECT).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <thread>

#include "enginetest.h"
#include "platform/crt/interrupt.h"
#include "platform/dataaccess/dataaccess.h"
#include "platform/ui/progress.h"
#include "support/postgres.h"
#include "support/process.h"

namespace tq {
namespace {

using test::ErrorText;

const std::string kBom = "\xEF\xBB\xBF";

// units: the datum's length in UTF-16 units when it is not ASCII.
std::string Attr(int oid, const std::string& name, int kase, int aid, const std::string& datum,
                 std::size_t units = 0) {
    return "<Attribute OID=\"" + std::to_string(oid) + "\" Name=\"" + name + "\" Case=\"" +
           std::to_string(kase) + "\" AttributeID=\"" + std::to_string(aid) + "\" DatumLen=\"" +
           std::to_string(units ? units : datum.size()) + "\">\r\n" + datum + "\r\n</Attribute>\r\n";
}

const std::string kWorked =
    kBom + "<Header Version=\"131\"/>\r\n<Attributes>\r\n" + Attr(12, "Tag &amp; No", 0, 345, "A<B&C") +
    "</Attributes>\r\n<Blobs>\r\n<Blob BlobId=\"7\" InUse=\"1\" BlobLen=\"4\">\r\nYWJj\r\n"
    "</Blob>\r\n</Blobs>\r\n";

// Runs statements on a data source named by an initialisation string.
class Connection {
  public:
    explicit Connection(const std::u16string& initString) {
        ComPtr<db::IDataInitialize> service;
        EXPECT_EQ(db::CreateDataInitialize(service), S_OK);
        EXPECT_EQ(service->GetDataSource(initString, source_), S_OK) << ErrorText();
        EXPECT_EQ(source_->Initialize(), S_OK) << ErrorText();
        EXPECT_EQ(db::OpenSession(source_.Get(), session_), S_OK) << ErrorText();
    }
    HRESULT Exec(const std::u16string& sql) { return db::ExecuteCommand(session_.Get(), sql); }
    db::IDataSource* Source() const { return source_.Get(); }
    // The rows a query gives.
    int Count(const std::u16string& sql) {
        ComPtr<db::IRowset> r;
        if (FAILED(db::OpenCommandRowset(session_.Get(), sql.c_str(), db::RowsetProperties::None,
                                         db::RowLayout::TableInfo, r)))
            return 0;
        int n = 0;
        while (db::MoveNext(r.Get()) == S_OK) ++n;
        db::CloseRowset(r);
        return n;
    }
    // The first text of the first row a query gives (five text columns).
    std::string Text(const std::u16string& sql) {
        ComPtr<db::IRowset> r;
        if (FAILED(db::OpenCommandRowset(session_.Get(), sql.c_str(), db::RowsetProperties::None,
                                         db::RowLayout::TableInfo, r)))
            return "(" + ErrorText() + ")";
        const std::string text = db::MoveNext(r.Get()) == S_OK ? Narrow(r->TableBuffer().TABLE_CATALOG) : "";
        db::CloseRowset(r);
        return text;
    }

    // The number a query of one number gives, or -1.
    int Number(const std::u16string& sql) {
        ComPtr<db::IRowset> r;
        const std::u16string query =
            u"SELECT CAST((" + sql + u") AS integer), CAST(0 AS smallint), CAST(NULL AS text)";
        if (FAILED(db::OpenCommandRowset(session_.Get(), query.c_str(), db::RowsetProperties::None,
                                         db::RowLayout::DatumStream, r)) ||
            db::MoveNext(r.Get()) != S_OK)
            return -1;
        const int n = r->DatumBuffer().Id;
        db::CloseRowset(r);
        return n;
    }

  private:
    ComPtr<db::IDataSource> source_;
    ComPtr<db::ISession> session_;
};

std::u16string PgInitString(const std::string& connect) {
    return u"Provider=MSDASQL;Extended Properties=\"" + Widen(connect) + u"\"";
}

// A user interface whose message boxes run a step of the test: a missing
// overflow row's message stops the backup at a row the test chose.
class SteppingUi final : public ui::itqUserInterface {
  public:
    explicit SteppingUi(std::function<void()> step) : step_(std::move(step)) { ui::SetCurrent(this); }
    ~SteppingUi() override { ui::SetCurrent(nullptr); }
    int MessageBox(const std::u16string&, const std::u16string&, unsigned) override {
        ++shown;
        step_();
        return ui::IDOK;
    }
    void ShowError(const std::u16string&, const std::u16string&, const std::u16string&) override {}
    int shown = 0;

  private:
    std::function<void()> step_;
};

class Backends : public ::testing::TestWithParam<std::string> {
  protected:
    bool OnPostgres() const { return GetParam() != "sqlite"; }

    void SetUp() override {
        if (GetParam() == "postgres-odbc")
            setenv("TQ_POSTGRES_VIA_ODBC", "1", 1);
        else
            unsetenv("TQ_POSTGRES_VIA_ODBC");
        if (OnPostgres()) test::FindPostgres(connect_);
    }
    void TearDown() override {
        unsetenv("TQ_POSTGRES_VIA_ODBC");
        if (!databases_.empty()) {
            EXPECT_EQ(chdir("/"), 0);
            Connection admin(PgInitString(connect_));
            for (const std::string& d : databases_)
                admin.Exec(Widen("DROP DATABASE IF EXISTS " + d + " WITH (FORCE)"));
            for (const std::string& r : roles_) admin.Exec(Widen("DROP ROLE IF EXISTS " + r));
        }
    }

    // The initialisation string of the workspace's database, for statements
    // of the test's own.
    std::u16string WorkspaceInitString(const std::string& folder) const {
        if (!OnPostgres()) return u"Provider=SQLite;Data Source=" + Widen(fixture::DatabasePath(folder));
        return PgInitString(workspaceConnect_);
    }

    // A new database with no tables for a workspace in folder: an empty
    // SQLite file, or a new PostgreSQL database sorting text by collation.
    void MakeEmptyDatabase(const std::string& folder, const std::string& collation = "C") {
        mkdir(folder.c_str(), 0755);
        if (GetParam() == "sqlite") {
            const std::string file = folder + "/" + fixture::kDatabaseName;
            std::ofstream{file};  // a file of no bytes is an empty SQLite database
            workspaceInit_ = u"Provider=SQLite;Data Source=" + Widen(file);
            fixture::WriteDataLink(folder, workspaceInit_);
            return;
        }
        const std::string name = "tqe_" + std::to_string(getpid()) + "_" + std::to_string(databases_.size());
        {
            Connection admin(PgInitString(connect_));
            ASSERT_EQ(admin.Exec(Widen("CREATE DATABASE " + name +
                                       " TEMPLATE template0 ENCODING 'UTF8' LC_COLLATE '" + collation +
                                       "' LC_CTYPE '" + collation + "'")),
                      S_OK)
                << ErrorText();
        }
        databases_.push_back(name);
        workspaceDatabase_ = name;
        workspaceConnect_ = std::regex_replace(connect_, std::regex("Database=[^;]*"), "Database=" + name);
        workspaceInit_ = PgInitString(workspaceConnect_);
        fixture::WriteDataLink(folder, workspaceInit_);
    }

    // An empty workspace in folder on this backend. chunkSize 0: long text
    // for the overflow Datum column, else a text column of that size; a
    // PostgreSQL database sorts text by collation.
    void MakeWorkspace(const std::string& folder, std::uint32_t chunkSize = 0,
                       const std::string& collation = "C") {
        if (GetParam() == "sqlite") {
            fixture::CreateEmptyWorkspace(folder, {chunkSize, true});
            workspaceInit_ = u"Provider=SQLite;Data Source=" + Widen(fixture::DatabasePath(folder));
            return;
        }
        MakeEmptyDatabase(folder, collation);
        if (HasFatalFailure()) return;
        // The tables a workspace of the suite always has, which an open does
        // not create; and an overflow table with a chunk size of its own.
        Connection ws(workspaceInit_);
        for (const CatalogueTable& t : TableCatalogue()) {
            if (t.createWhenMissing && !(t.id == 2 && chunkSize)) continue;
            std::vector<SchemaStatement> statements;
            ASSERT_EQ(BuildCreateStatements(t, kDbmsPostgres, statements), S_OK);
            std::u16string create = statements[0].sql;
            if (t.id == 2)
                create = Widen(std::regex_replace(Narrow(create), std::regex("Datum text"),
                                                  "Datum varchar(" + std::to_string(chunkSize) + ")"));
            ASSERT_EQ(ws.Exec(create), S_OK) << ErrorText();
            for (std::size_t i = 1; i < statements.size(); ++i) ws.Exec(statements[i].sql);
        }
    }

    HRESULT Restore(const std::string& folder, const std::string& file) {
        TQRDBEngine engine;
        HRESULT hr = test::OpenIn(engine, folder);
        EXPECT_EQ(hr, S_OK) << ErrorText();
        return SUCCEEDED(hr) ? engine.RestoreBackup(Widen(file)) : hr;
    }

    // The worked example restored into folder (through file), and one more
    // attribute after all others whose overflow row is missing: a backup
    // reports it after the last attribute row and before the blobs, the
    // moment the tests of a backup's later failures take.
    void MakeWorkspaceEndingInAMissingOverflowRow(const std::string& folder, const std::string& file) {
        MakeWorkspace(folder);
        test::WriteBytes(file, kWorked);
        ASSERT_EQ(Restore(folder, file), S_OK) << ErrorText();
        Connection ws(WorkspaceInitString(folder));
        ASSERT_EQ(ws.Exec(u"INSERT INTO tblQAttributes130 VALUES (99, 'last', 0, '#999', '', 999)"), S_OK)
            << ErrorText();
    }

    std::string Backup(const std::string& folder, const std::string& file) {
        TQRDBEngine engine;
        EXPECT_EQ(test::OpenIn(engine, folder), S_OK) << ErrorText();
        EXPECT_EQ(engine.SaveBackup(Widen(file)), S_OK) << ErrorText();
        return test::ReadBytes(file);
    }

    // Another session holds a lock the job needs and keeps it until release
    // is called: on SQLite the database's write lock (exclusive: readers
    // wait too), on PostgreSQL the blob table's strongest lock.
    struct Lock {
        std::optional<fixture::WorkspaceDb> sqlite;
        std::optional<Connection> server;
        void Release() {
            if (sqlite) sqlite->Exec("ROLLBACK");
            if (server) server->Source()->AbortTransaction();
            sqlite.reset();
            server.reset();
        }
    };
    void TakeLock(Lock& lock, const std::string& folder, bool exclusive) {
        if (GetParam() == "sqlite") {
            lock.sqlite.emplace(folder);
            lock.sqlite->Exec(exclusive ? "BEGIN EXCLUSIVE" : "BEGIN IMMEDIATE");
            return;
        }
        lock.server.emplace(workspaceInit_);
        ASSERT_EQ(lock.server->Source()->BeginTransaction(false), S_OK) << ErrorText();
        ASSERT_EQ(lock.server->Exec(u"LOCK TABLE tblQDatumBlob170 IN ACCESS EXCLUSIVE MODE"), S_OK)
            << ErrorText();
    }

    // Runs job on a thread of its own, asks it to stop once it has waited a
    // moment, then releases the lock it waits for. True when the stop, not
    // the release, ended it; hr and error are what it gave.
    bool StopWhileWaiting(Lock& lock, const std::function<HRESULT()>& job, HRESULT& hr, std::string& error) {
        ClearStopRequest();
        std::atomic<bool> done{false};
        std::thread worker([&] {
            hr = job();
            error = ErrorText();
            done = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const bool waited = !done;
        RequestStop();
        // The lock would be waited for a minute (SQLite) or for ever.
        for (int i = 0; i < 2000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const bool stopped = done;
        lock.Release();
        worker.join();
        ClearStopRequest();
        EXPECT_TRUE(waited) << "the job did not wait for the lock: " << error;
        return stopped;
    }

    // The logins the server has counted for the workspace's database, once
    // every connection to it has ended (a session is counted when it ends).
    long Logins() {
        Connection admin(PgInitString(connect_));
        const std::u16string open =
            Widen("SELECT pid::text FROM pg_stat_activity WHERE datname = '" + workspaceDatabase_ + "'");
        for (int i = 0; i < 500 && admin.Count(open) > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return std::stol(admin.Text(Widen("SELECT sessions::text FROM pg_stat_database WHERE datname = '" +
                                          workspaceDatabase_ + "'")));
    }

    // On PostgreSQL, the workspace's data link names a login of its own that
    // may read and write the workspace's tables and nothing else: it owns
    // nothing and may not create temporary tables.
    void UseLoginThatOnlyReadsAndWrites(const std::string& folder) {
        if (!OnPostgres()) return;
        {
            // The tables an open makes are made by their owner first.
            TQRDBEngine engine;
            ASSERT_EQ(test::OpenIn(engine, folder), S_OK) << ErrorText();
        }
        const std::string role = workspaceDatabase_ + "_rw";
        const std::string password = "rw" + std::to_string(getpid()) + "Pw";
        Connection admin(workspaceInit_);
        ASSERT_EQ(admin.Exec(Widen("CREATE ROLE " + role + " LOGIN PASSWORD '" + password + "'")), S_OK)
            << ErrorText();
        roles_.push_back(role);
        for (const std::string& sql :
             {"REVOKE TEMPORARY ON DATABASE " + workspaceDatabase_ + " FROM PUBLIC",
              "GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA public TO " + role})
            ASSERT_EQ(admin.Exec(Widen(sql)), S_OK) << sql << ErrorText();
        std::string connect = std::regex_replace(workspaceConnect_, std::regex("UID=[^;]*"), "UID=" + role);
        connect = std::regex_replace(connect, std::regex("PWD=[^;]*"), "PWD=" + password);
        fixture::WriteDataLink(folder, PgInitString(connect));
        Connection login(PgInitString(connect));
        ASSERT_EQ(login.Number(u"SELECT count(*) WHERE NOT has_database_privilege(current_database(), "
                               u"'TEMPORARY') AND NOT EXISTS (SELECT 1 FROM pg_tables WHERE tableowner = "
                               u"current_user)"),
                  1);
    }

    // How many tables the workspace database has, or indexes named Idx...
    int CountInWorkspace(bool indexes) {
        Connection ws(workspaceInit_);
        if (!OnPostgres())
            return ws.Number(indexes
                                 ? u"SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name LIKE "
                                   u"'Idx%'"
                                 : u"SELECT count(*) FROM sqlite_master WHERE type = 'table'");
        return ws.Number(indexes ? u"SELECT count(*) FROM pg_indexes WHERE schemaname = 'public' AND "
                                   u"indexname LIKE 'idx%'"
                                 : u"SELECT count(*) FROM pg_tables WHERE schemaname = 'public'");
    }

    test::ProcessResult RestoreWithTheProgram(const std::string& folder, const std::string& file) {
        return test::RunTool({"/Restore", "/WorkspaceLocation", folder, "/BackupFileLocation", file,
                              "/IgnoreRestoreWarning", "True"});
    }

    std::string connect_;
    std::vector<std::string> databases_;
    std::vector<std::string> roles_;
    std::string workspaceDatabase_;
    std::string workspaceConnect_;  // the workspace database's ODBC string (PostgreSQL)
    std::u16string workspaceInit_;  // the initialisation string of the workspace database
};

// A workspace backed up from SQLite restores into this backend and backs up
// to the same bytes.
TEST_P(Backends, RoundTripFromSqlite) {
    for (std::uint32_t chunk : {0u, 100u}) {
        tq::test::TempFolder temp;
        fixture::GenerateOptions g;
        g.attributes = 150;
        g.longPercent = 10;
        g.blobs = 6;
        g.blobMax = 5000;
        g.seed = 11 + chunk;
        fixture::GenerateWorkspace(temp / "source", g);
        const std::string first = Backup(temp / "source", temp / "first.tqbkp");
        MakeWorkspace(temp / "target", chunk);
        ASSERT_EQ(Restore(temp / "target", temp / "first.tqbkp"), S_OK) << ErrorText();
        EXPECT_EQ(Backup(temp / "target", temp / "second.tqbkp"), first) << "chunk " << chunk;
    }
}

TEST_P(Backends, WorkedExampleDuplicatesAndLongDatums) {
    tq::test::TempFolder temp;
    MakeWorkspace(temp / "ws", 10);
    // Non-BMP characters at every offset, so some chunk boundaries fall inside
    // a surrogate pair; a duplicate that is skipped; the fix-up's mark.
    std::string wide;
    for (int i = 0; i < 3000; ++i) wide += (i % 3 == 0) ? "\xF0\x9F\x98\x80" : "x";
    // 3600 units with a pair on the DatumA/DatumB boundary: DatumB may not
    // take the 1801st unit (the columns are 1800 wide on a server).
    const std::string boundary = std::string(1799, 'a') + "\xF0\x9F\x98\x80" + std::string(1799, 'b');
    const std::string file =
        kWorked.substr(0, kWorked.find("</Attributes>")) + Attr(12, "Tag &amp; No", 0, 346, "dup") +
        Attr(13, "wide", 0, 400, wide, 4000) + Attr(1, "GlobalsClass::EFDate", 0, 401, "d") +
        Attr(14, "boundary", 0, 403, boundary, 3600) + kWorked.substr(kWorked.find("</Attributes>"));
    test::WriteBytes(temp / "in.tqbkp", file);
    ASSERT_EQ(Restore(temp / "ws", temp / "in.tqbkp"), S_OK) << ErrorText();
    const std::string out = Backup(temp / "ws", temp / "out.tqbkp");
    const std::string expected =
        kBom + "<Header Version=\"131\"/>\r\n<Attributes>\r\n" +
        Attr(1, "GlobalsClass::EFDate", 0, 401, "d") +
        Attr(1, "GlobalsClass::EFRestore", 0, 404, "<DS><D><S V=\"s5:True\"/><K/></D></DS>") +
        Attr(12, "Tag &amp; No", 0, 345, "A<B&C") +
        "<Attribute OID=\"13\" Name=\"wide\" Case=\"0\" AttributeID=\"400\" "
        "DatumLen=\"4000\">\r\n" +
        wide + "\r\n</Attribute>\r\n" + Attr(14, "boundary", 0, 403, boundary, 3600) +
        kWorked.substr(kWorked.find("</Attributes>"));
    EXPECT_EQ(out, expected);
}

// Datums at the in-row limit and one past it, with line breaks, entity
// characters and non-BMP characters at the overflow chunks' edges: every
// backend gives the bytes it was given.
TEST_P(Backends, DatumsAroundTheInRowLimitKeepTheirBytes) {
    tq::test::TempFolder temp;
    MakeWorkspace(temp / "ws", 100);
    // "a\r\nb\nc\r&<>\"'\t" and three characters of 1, 1 and 2 units, as the
    // file gives it: a line feed is written CR LF.
    const std::string mixed = "a\r\r\nb\r\nc\r&<>\"'\t\xC3\xA9\xE5\x90\x8D\xF0\x9D\x84\x9E";
    const std::string emoji = "\xF0\x9F\x98\x80";
    struct Case {
        std::string datum;
        std::size_t units;
    } cases[] = {
        {std::string(3583, 'x') + mixed, 3600},
        {std::string(3584, 'x') + mixed, 3601},
        {std::string(3599, 'y') + emoji, 3601},  // a pair across the last chunk edge
        {std::string(99, 'z') + emoji + std::string(3500, 'z') + mixed, 3618},  // a pair across chunks
        {std::string(3598, 'w') + emoji, 3600},
        {mixed + "&amp;", 22},
    };
    std::string body;
    for (std::size_t i = 0; i < std::size(cases); ++i)
        body += Attr(20 + static_cast<int>(i), "n &amp; &lt;m&gt;", 0, 500 + static_cast<int>(i),
                     cases[i].datum, cases[i].units);
    const std::string file = kBom + "<Header Version=\"131\"/>\r\n<Attributes>\r\n" + body +
                             "</Attributes>\r\n<Blobs>\r\n</Blobs>\r\n";
    test::WriteBytes(temp / "in.tqbkp", file);
    ASSERT_EQ(Restore(temp / "ws", temp / "in.tqbkp"), S_OK) << ErrorText();
    EXPECT_EQ(Backup(temp / "ws", temp / "out.tqbkp"), file);
}

TEST_P(Backends, RefusedFilesLeaveTheWorkspaceAsItWas) {
    tq::test::TempFolder temp;
    MakeWorkspace(temp / "ws");
    test::WriteBytes(temp / "good.tqbkp", kWorked);
    ASSERT_EQ(Restore(temp / "ws", temp / "good.tqbkp"), S_OK) << ErrorText();
    const std::string before = Backup(temp / "ws", temp / "before.tqbkp");
    const std::string blob = "<Blob BlobId=\"1\" InUse=\"1\" BlobLen=\"0\">\r\n\r\n</Blob>\r\n";
    const std::string blobs =
        kBom + "<Header Version=\"131\"/>\r\n<Attributes>\r\n</Attributes>\r\n<Blobs>\r\n";
    // A blob of several pieces that fails far into its text, after the
    // database has been handed its first pieces.
    const std::string longText(800000, 'Q');
    const std::string longBlob = "<Blob BlobId=\"2\" InUse=\"1\" BlobLen=\"800000\">\r\n";
    std::string stray = longText;
    stray[700001] = '*';
    for (const std::string& damaged :
         {kBom + "<Header Version=\"131\"/>\r\n<Attributes>\r\n" + Attr(1, "a", 0, 1, "v"),
          blobs + blob + blob + "</Blobs>\r\n", kBom + "<Header Version=\"132\"/>\r\n",
          blobs + longBlob + stray + "\r\n</Blob>\r\n</Blobs>\r\n",
          blobs + longBlob + longText.substr(0, 700001)}) {
        test::WriteBytes(temp / "bad.tqbkp", damaged);
        EXPECT_TRUE(FAILED(Restore(temp / "ws", temp / "bad.tqbkp")));
        EXPECT_EQ(Backup(temp / "ws", temp / "after.tqbkp"), before);
    }
}

// Rows are stored while the file is still being read: a row the workspace
// cannot take, or damage, thousands of rows into the file fails the restore
// with its own message, and the workspace is as it was.
TEST_P(Backends, FailuresLateInALongFileLeaveTheWorkspaceAsItWas) {
    tq::test::TempFolder temp;
    MakeWorkspace(temp / "ws", 1);  // one character per overflow row
    test::WriteBytes(temp / "good.tqbkp", kWorked);
    ASSERT_EQ(Restore(temp / "ws", temp / "good.tqbkp"), S_OK) << ErrorText();
    const std::string before = Backup(temp / "ws", temp / "before.tqbkp");
    std::string rows;
    for (int i = 0; i < 5000; ++i) rows += Attr(100 + i, "n", 0, 1000 + i, "value " + std::to_string(i));
    const std::string head = kBom + "<Header Version=\"131\"/>\r\n<Attributes>\r\n" + rows;
    const struct {
        std::string file;
        const char* message;
    } cases[] = {
        // 3601 overflow rows of one character: their references do not fit.
        {head + Attr(7, "long", 0, 9000, std::string(3601, 'x'), 3601) + rows + "</Attributes>\r\n",
         "too long for this workspace"},
        {head + "<Attribute OID=\"1\" Case=\"0\" AttributeID=\"1\">\r\n" + rows, "Missing DatumLen"},
    };
    for (const auto& c : cases) {
        test::WriteBytes(temp / "bad.tqbkp", c.file);
        EXPECT_TRUE(FAILED(Restore(temp / "ws", temp / "bad.tqbkp")));
        EXPECT_NE(ErrorText().find(c.message), std::string::npos) << c.message;
        EXPECT_EQ(Backup(temp / "ws", temp / "after.tqbkp"), before) << c.message;
    }
}

// A blob larger than the database takes in one value (SQLite's length
// limit, PostgreSQL's 1 GB field) is refused with its line and the limit
// before its text is read, and the workspace is as it was.
TEST_P(Backends, ABlobLargerThanTheDatabaseTakesIsRefusedWithItsLine) {
    if (GetParam() == "postgres-odbc") GTEST_SKIP() << "the ODBC backend leaves the limit to the server";
    tq::test::TempFolder temp;
    MakeWorkspace(temp / "ws");
    test::WriteBytes(temp / "good.tqbkp", kWorked);
    ASSERT_EQ(Restore(temp / "ws", temp / "good.tqbkp"), S_OK) << ErrorText();
    const std::string before = Backup(temp / "ws", temp / "before.tqbkp");
    // 1,073,741,826 bytes by its length, in a file long enough to hold its
    // text (a sparse one: the text is never read).
    const std::string head = kBom +
                             "<Header Version=\"131\"/>\r\n<Attributes>\r\n</Attributes>\r\n<Blobs>\r\n"
                             "<Blob BlobId=\"1\" InUse=\"1\" BlobLen=\"1431655768\">\r\n";
    test::WriteBytes(temp / "big.tqbkp", head);
    std::filesystem::resize_file(temp / "big.tqbkp", head.size() + 1431655768u + 20u);
    EXPECT_TRUE(FAILED(Restore(temp / "ws", temp / "big.tqbkp")));
    const std::string error = ErrorText();
    EXPECT_NE(error.find("at line 5"), std::string::npos) << error;
    EXPECT_NE(error.find("bytes in one value"), std::string::npos) << error;
    EXPECT_EQ(Backup(temp / "ws", temp / "after.tqbkp"), before);
}

// The server ends the restore's connection while its rows are being written:
// the restore fails saying so, and the workspace is as it was once the
// server takes connections again.
TEST_P(Backends, AServerThatGoesAwayMidRestoreChangesNothing) {
    if (GetParam() != "postgres") GTEST_SKIP() << "the libpq backend's COPY is watched for";
    test::TempFolder temp;
    MakeWorkspace(temp / "ws");
    test::WriteBytes(temp / "good.tqbkp", kWorked);
    ASSERT_EQ(Restore(temp / "ws", temp / "good.tqbkp"), S_OK) << ErrorText();
    const std::string before = Backup(temp / "ws", temp / "before.tqbkp");

    std::string file = kBom + "<Header Version=\"131\"/>\r\n<Attributes>\r\n";
    const std::string datum(3000, 'd');
    for (int i = 0; i < 6000; ++i) file += Attr(i + 100, "n", 0, i + 1, datum);
    test::WriteBytes(temp / "big.tqbkp", file + "</Attributes>\r\n");

    // Watches the server for the restore's rows and ends its connection.
    std::atomic<bool> done{false}, ended{false};
    std::thread killer([&] {
        Connection admin(PgInitString(connect_));
        const std::string sql =
            "SELECT pg_terminate_backend(pid)::text FROM pg_stat_activity WHERE datname = '" +
            workspaceDatabase_ +
            "' AND pid <> pg_backend_pid() AND backend_xid IS NOT NULL AND query ILIKE 'COPY%'";
        while (!done && !ended) {
            ended = admin.Count(Widen(sql)) > 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    const HRESULT hr = Restore(temp / "ws", temp / "big.tqbkp");
    done = true;
    killer.join();
    ASSERT_TRUE(ended) << "the restore ended before its connection could be";
    EXPECT_TRUE(FAILED(hr));
    EXPECT_TRUE(test::Contains(ErrorText(), "connection")) << ErrorText();
    EXPECT_EQ(Backup(temp / "ws", temp / "after.tqbkp"), before);
}

// A stop (the wizard's Stop; a signal takes the same road) ends a restore
// and a backup that wait for another session's lock, by interrupting the
// wait or the statement: the restore rolls back, the old backup file stays
// and nothing is left beside it.
TEST_P(Backends, AStopEndsAJobThatWaitsForALock) {
    test::TempFolder temp;
    const std::string ws = temp / "ws";
    MakeWorkspace(ws);
    if (GetParam() == "sqlite")
        fixture::WriteDataLink(ws, u"Provider=SQLite;Data Source=workspace.db;Busy Timeout=60000");
    test::WriteBytes(temp / "good.tqbkp", kWorked);
    ASSERT_EQ(Restore(ws, temp / "good.tqbkp"), S_OK) << ErrorText();
    const std::string before = Backup(ws, temp / "before.tqbkp");
    std::string file = kBom + "<Header Version=\"131\"/>\r\n<Attributes>\r\n";
    for (int i = 0; i < 50; ++i) file += Attr(i + 100, "n", 0, i + 1, "d");
    test::WriteBytes(temp / "other.tqbkp", file + "</Attributes>\r\n");

    {
        TQRDBEngine engine;
        ASSERT_EQ(test::OpenIn(engine, ws), S_OK) << ErrorText();
        Lock lock;
        TakeLock(lock, ws, false);
        HRESULT hr = S_OK;
        std::string error;
        EXPECT_TRUE(StopWhileWaiting(
            lock, [&] { return engine.RestoreBackup(Widen(temp / "other.tqbkp")); }, hr, error));
        EXPECT_EQ(hr, E_ABORT) << error;
        EXPECT_TRUE(test::Contains(error, "The restore was stopped by the user")) << error;
    }
    EXPECT_EQ(Backup(ws, temp / "after.tqbkp"), before);

    const std::string out = temp / "out";
    mkdir(out.c_str(), 0755);
    test::WriteBytes(out + "/b.tqbkp", "old");
    {
        TQRDBEngine engine;
        ASSERT_EQ(test::OpenIn(engine, ws), S_OK) << ErrorText();
        Lock lock;
        TakeLock(lock, ws, true);
        HRESULT hr = S_OK;
        std::string error;
        EXPECT_TRUE(StopWhileWaiting(
            lock, [&] { return engine.SaveBackup(Widen(out + "/b.tqbkp")); }, hr, error));
        EXPECT_EQ(hr, E_ABORT) << error;
        EXPECT_TRUE(test::Contains(error, "was stopped by the user; the file was not written")) << error;
    }
    EXPECT_EQ(test::ReadBytes(out + "/b.tqbkp"), "old");
    std::size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(out))
        entries += e.path().filename() == "b.tqbkp" ? 1 : 100;
    EXPECT_EQ(entries, 1u);
}

// A progress display that asks the job to stop once half of it is done.
class StopHalfWay final : public ui::itqProgress {
  public:
    void Begin(std::u16string_view, ui::ProgressUnit, std::uint64_t total) override { total_ = total; }
    void Update(std::uint64_t done) override {
        if (total_ && done * 2 > total_ && !asked) {
            asked = true;
            RequestStop();
        }
    }
    void End() override {}
    bool asked = false;

  private:
    std::uint64_t total_ = 0;
};

// A stop between rows: the restore ends after the row in hand and rolls back.
TEST_P(Backends, AStopBetweenRowsRollsTheRestoreBack) {
    test::TempFolder temp;
    const std::string ws = temp / "ws";
    MakeWorkspace(ws);
    test::WriteBytes(temp / "good.tqbkp", kWorked);
    ASSERT_EQ(Restore(ws, temp / "good.tqbkp"), S_OK) << ErrorText();
    const std::string before = Backup(ws, temp / "before.tqbkp");
    std::string file = kBom + "<Header Version=\"131\"/>\r\n<Attributes>\r\n";
    const std::string datum(3000, 'd');
    for (int i = 0; i < 3000; ++i) file += Attr(i + 100, "n", 0, i + 1, datum);
    test::WriteBytes(temp / "big.tqbkp", file + "</Attributes>\r\n");

    ClearStopRequest();
    StopHalfWay sink;
    ui::SetCurrentProgress(&sink);
    const HRESULT hr = Restore(ws, temp / "big.tqbkp");
    const std::string error = ErrorText();
    ui::SetCurrentProgress(nullptr);
    ClearStopRequest();
    EXPECT_TRUE(sink.asked);
    EXPECT_EQ(hr, E_ABORT) << error;
    EXPECT_TRUE(test::Contains(error, "The restore was stopped by the user")) << error;
    EXPECT_EQ(Backup(ws, temp / "after.tqbkp"), before);
}

// The wizard's Stop (RequestStop) as each named step of a restore over a
// full workspace begins, and half-way through the file: the restore ends
// as stopped and the workspace is exactly as it was.
class StopAtPhase final : public ui::itqProgress {
  public:
    explicit StopAtPhase(std::u16string phase) : phase_(std::move(phase)) {}
    void Begin(std::u16string_view, ui::ProgressUnit, std::uint64_t total) override { total_ = total; }
    void Update(std::uint64_t done) override {
        if (phase_ == u"half" && total_ && done * 2 > total_) Ask();
    }
    void Phase(std::u16string_view phase, bool) override {
        if (phase == phase_) Ask();
    }
    void End() override {}
    bool asked = false;

  private:
    void Ask() {
        if (asked) return;
        asked = true;
        RequestStop();
    }
    std::u16string phase_;
    std::uint64_t total_ = 0;
};

TEST_P(Backends, TheWizardsStopEndsEveryStepOfARestoreOverAFullWorkspace) {
    test::TempFolder temp;
    const std::string ws = temp / "ws";
    MakeWorkspace(ws);
    fixture::GenerateOptions g;
    g.attributes = 3000;
    g.longPercent = 10;
    g.blobs = 5;
    fixture::GenerateWorkspace(temp / "night", g);
    Backup(temp / "night", temp / "night.tqbkp");
    g.seed = 5;
    fixture::GenerateWorkspace(temp / "today", g);
    Backup(temp / "today", temp / "today.tqbkp");
    ASSERT_EQ(Restore(ws, temp / "today.tqbkp"), S_OK) << ErrorText();
    const std::string before = Backup(ws, temp / "before.tqbkp");
    for (const char16_t* phase : {u"Emptying the workspace", u"Restoring", u"half", u"Rebuilding indexes"}) {
        ClearStopRequest();
        StopAtPhase stop(phase);
        ui::SetCurrentProgress(&stop);
        const HRESULT hr = Restore(ws, temp / "night.tqbkp");
        const std::string error = ErrorText();
        ui::SetCurrentProgress(nullptr);
        ClearStopRequest();
        EXPECT_TRUE(stop.asked) << Narrow(phase);
        EXPECT_EQ(hr, E_ABORT) << Narrow(phase) << error;
        EXPECT_TRUE(test::Contains(error, "The restore was stopped by the user")) << error;
        EXPECT_TRUE(Backup(ws, temp / "after.tqbkp") == before) << Narrow(phase);
    }
}

// A blob table that the database lists but that cannot be read, or a list
// of tables that cannot be read, fails the backup with the database's own
// word, and the previous file stays: a file without the blobs would pass for
// a good backup.
TEST_P(Backends, ATableThatCannotBeReadFailsTheBackup) {
    test::TempFolder temp;
    MakeWorkspace(temp / "ws");
    test::WriteBytes(temp / "in.tqbkp", kWorked);
    ASSERT_EQ(Restore(temp / "ws", temp / "in.tqbkp"), S_OK) << ErrorText();
    const std::string good = Backup(temp / "ws", temp / "b.tqbkp");
    ASSERT_NE(good.find("<Blobs>"), std::string::npos);
    auto backupFails = [&](const std::string& folder, const std::string& message) {
        test::ProcessResult r = test::RunTool({"/Backup", "/WorkspaceLocation", folder, "/BackupFileLocation",
                                               temp / "b.tqbkp", "/ReplaceExistingFile", "True"});
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_TRUE(test::Contains(r.err, message)) << r.err;
        EXPECT_FALSE(test::Contains(r.err, "successfully completed")) << r.err;
        EXPECT_EQ(test::ReadBytes(temp / "b.tqbkp"), good);
        // To a stream, the table is tried before anything goes out, and
        // what does go out is refused by a reader.
        for (const char* compress : {"none", "zstd"}) {
            r = test::Run("/bin/bash", {"-c", "'" + test::BinaryPath() + "' /Backup /WorkspaceLocation '" +
                                                  folder + "' /BackupFileLocation - /Compress " + compress +
                                                  " > '" + (temp / "stream") + "'"});
            EXPECT_EQ(r.exitCode, 1) << r.err;
            EXPECT_TRUE(test::Contains(r.err, message)) << r.err;
            // (A workspace that cannot be opened sends nothing at all.)
            r = test::RunTool({"/Verify", "/BackupFileLocation", temp / "stream"});
            EXPECT_EQ(r.exitCode, 1) << compress << r.out;
            EXPECT_TRUE(test::Contains(r.err, "not a whole backup") ||
                        test::Contains(r.err, "No backup header"))
                << compress << r.err;
        }
    };
    if (OnPostgres()) {
        // A login that may read every table but the blobs.
        const std::string role = "tqe_reader_" + std::to_string(getpid());
        roles_.push_back(role);
        Connection ws(WorkspaceInitString(temp / "ws"));
        ASSERT_EQ(ws.Exec(Widen("CREATE ROLE " + role + " LOGIN PASSWORD 'reader-pw'")), S_OK) << ErrorText();
        ASSERT_EQ(ws.Exec(Widen("GRANT SELECT ON ALL TABLES IN SCHEMA public TO " + role)), S_OK);
        ASSERT_EQ(ws.Exec(Widen("REVOKE SELECT ON tblQDatumBlob170 FROM " + role)), S_OK);
        const std::string connect =
            std::regex_replace(std::regex_replace(workspaceConnect_, std::regex("UID=[^;]*"), "UID=" + role),
                               std::regex("PWD=[^;]*"), "PWD=reader-pw");
        mkdir((temp / "reader").c_str(), 0755);
        fixture::WriteDataLink(temp / "reader", PgInitString(connect));
        backupFails(temp / "reader", "permission denied for table tblqdatumblob170");
        // The list of tables cannot be read: the open fails, no table is
        // taken for missing.
        ASSERT_EQ(ws.Exec(u"REVOKE SELECT ON pg_catalog.pg_class FROM PUBLIC"), S_OK) << ErrorText();
        // (psqlODBC reports its own catalog queries' failures without the server's text.)
        backupFails(temp / "reader", GetParam() == "postgres"
                                         ? "permission denied for table pg_class"
                                         : "Could not open database tableset information");
    }
    {
        Connection ws(WorkspaceInitString(temp / "ws"));
        ASSERT_EQ(ws.Exec(u"ALTER TABLE tblQDatumBlob170 RENAME COLUMN Datum TO Bytes"), S_OK) << ErrorText();
    }
    backupFails(temp / "ws", OnPostgres() ? "does not exist" : "no such column: Datum");
}

// The server ends the backup's own connection after the last attribute
// row (the message about a missing overflow row is the moment): the blobs
// cannot be read any more, and the backup fails instead of writing a file
// without them.
TEST_P(Backends, AConnectionEndedDuringTheBackupFailsIt) {
    if (!OnPostgres()) GTEST_SKIP() << "a server's connection";
    test::TempFolder temp;
    ASSERT_NO_FATAL_FAILURE(MakeWorkspaceEndingInAMissingOverflowRow(temp / "ws", temp / "in.tqbkp"));
    test::WriteBytes(temp / "b.tqbkp", "the backup of the night before");
    Connection admin(PgInitString(connect_));
    // Every connection to the workspace's database but the readers that
    // stream with COPY: the backup's own.
    const std::u16string terminate = Widen(
        "SELECT pg_terminate_backend(pid, 5000)::text, '', '', '', '', '' FROM pg_stat_activity WHERE "
        "datname = '" +
        workspaceDatabase_ + "' AND query NOT LIKE 'COPY%'");
    int ended = 0;
    SteppingUi ui([&] { ended += admin.Count(terminate); });
    TQRDBEngine engine;
    ASSERT_EQ(test::OpenIn(engine, temp / "ws"), S_OK) << ErrorText();
    EXPECT_TRUE(FAILED(engine.SaveBackup(Widen(temp / "b.tqbkp"))));
    EXPECT_EQ(ui.shown, 1);
    EXPECT_EQ(ended, 1);
    EXPECT_TRUE(test::Contains(ErrorText(), "connection")) << ErrorText();
    EXPECT_EQ(test::ReadBytes(temp / "b.tqbkp"), "the backup of the night before");
}

// Standard output into a file while it lives.
struct StandardOutputTo {
    explicit StandardOutputTo(const std::string& file) {
        std::fflush(stdout);
        saved = ::dup(1);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ::dup2(fd, 1);
        ::close(fd);
    }
    ~StandardOutputTo() {
        std::fflush(stdout);
        ::dup2(saved, 1);
        ::close(saved);
    }
    int saved = -1;
};

// The same failure with the backup going to standard output, plain and
// compressed: the stream cannot be called back once its attributes are out,
// so it ends with a line every reader refuses (the compressed one also
// without its end mark), and neither a verify nor a restore takes it.
TEST_P(Backends, AStreamOfABackupThatFailedAtItsBlobsIsRefused) {
    if (!OnPostgres()) GTEST_SKIP() << "a server's connection";
    test::TempFolder temp;
    ASSERT_NO_FATAL_FAILURE(MakeWorkspaceEndingInAMissingOverflowRow(temp / "ws", temp / "in.tqbkp"));
    const std::string before = Backup(temp / "ws", temp / "before.tqbkp");
    Connection admin(PgInitString(connect_));
    const std::u16string terminate = Widen(
        "SELECT pg_terminate_backend(pid, 5000)::text, '', '', '', '', '' FROM pg_stat_activity WHERE "
        "datname = '" +
        workspaceDatabase_ + "' AND query NOT LIKE 'COPY%'");
    for (const bool compress : {false, true}) {
        const std::string out = temp / (compress ? "out.zst" : "out");
        int ended = 0;
        HRESULT hr = S_OK;
        {
            SteppingUi ui([&] { ended += admin.Count(terminate); });
            TQRDBEngine engine;
            ASSERT_EQ(test::OpenIn(engine, temp / "ws"), S_OK) << ErrorText();
            StandardOutputTo redirect(out);
            hr = engine.SaveBackup(u"-", compress);
        }
        EXPECT_TRUE(FAILED(hr)) << compress;
        EXPECT_EQ(ended, 1) << compress;
        const std::string text =
            compress ? test::Run("/usr/bin/zstd", {"-dc", out}).out : test::ReadBytes(out);
        EXPECT_TRUE(test::Contains(text, "</Attributes>\r\n<BackupFailed ")) << compress;
        test::ProcessResult r = test::RunTool({"/Verify", "/BackupFileLocation", out});
        EXPECT_EQ(r.exitCode, 1) << compress << r.out;
        EXPECT_TRUE(test::Contains(r.err, "not a whole backup")) << compress << r.err;
        r = RestoreWithTheProgram(temp / "ws", out);
        EXPECT_EQ(r.exitCode, 1) << compress << r.err;
        EXPECT_EQ(Backup(temp / "ws", temp / "after.tqbkp"), before) << compress;
    }
}

// A server that ends transactions idle for 500 ms: the backup's sessions
// turn that off for themselves, so a backup that stands still for longer
// (a slow disk or pipe, here the message about a missing overflow row) still
// reads its one snapshot to the end, on every route.
TEST_P(Backends, ABackupUnderAShortIdleTimeoutSucceeds) {
    if (!OnPostgres()) GTEST_SKIP() << "a server's setting";
    test::TempFolder temp;
    ASSERT_NO_FATAL_FAILURE(MakeWorkspaceEndingInAMissingOverflowRow(temp / "ws", temp / "in.tqbkp"));
    const std::string expected = Backup(temp / "ws", temp / "a.tqbkp");
    Connection admin(PgInitString(connect_));
    ASSERT_EQ(admin.Exec(Widen("ALTER DATABASE " + workspaceDatabase_ +
                               " SET idle_in_transaction_session_timeout = '500ms'")),
              S_OK)
        << ErrorText();
    SteppingUi ui([] { std::this_thread::sleep_for(std::chrono::milliseconds(1500)); });
    TQRDBEngine engine;
    ASSERT_EQ(test::OpenIn(engine, temp / "ws"), S_OK) << ErrorText();
    EXPECT_EQ(engine.SaveBackup(Widen(temp / "b.tqbkp")), S_OK) << ErrorText();
    EXPECT_EQ(ui.shown, 1);
    EXPECT_EQ(test::ReadBytes(temp / "b.tqbkp"), expected);
}

// A reader that streams the overflow rows is ended by the server half-way:
// the transaction's own connection reads on, with the same rows, instead of
// logging in anew for every later row.
TEST_P(Backends, AReaderEndedMidStreamCostsNoLoginPerRow) {
    if (GetParam() != "postgres") GTEST_SKIP() << "the libpq backend's readers";
    test::TempFolder temp;
    MakeWorkspace(temp / "ws");
    {
        TQRDBEngine engine;  // makes the tables
        ASSERT_EQ(test::OpenIn(engine, temp / "ws"), S_OK) << ErrorText();
    }
    {
        // 3000 overflow rows of 8000 characters (more than the sockets hold
        // between server and client) but row 50.
        Connection ws(WorkspaceInitString(temp / "ws"));
        ASSERT_EQ(ws.Exec(u"INSERT INTO tblQDatumOverflow130 SELECT g, -1, repeat(md5(g::text), 250) FROM "
                          u"generate_series(1, 3000) g WHERE g <> 50"),
                  S_OK)
            << ErrorText();
        ASSERT_EQ(ws.Exec(u"INSERT INTO tblQAttributes130 SELECT g, 'a', 0, '#' || g, '', g FROM "
                          u"generate_series(1, 3000) g"),
                  S_OK);
    }
    Connection admin(PgInitString(connect_));
    const std::u16string terminate =
        Widen("SELECT pg_terminate_backend(pid, 5000)::text FROM pg_stat_activity WHERE datname = '" +
              workspaceDatabase_ + "' AND query LIKE 'COPY (SELECT OverflowID%'");
    std::string files[2];
    long logins[2] = {};
    for (int run = 0; run < 2; ++run) {
        int ended = 0;
        int walks = 0;
        SteppingUi ui([&] {
            if (run == 1) ended += admin.Count(terminate);
            // On a database that sorts text by its bytes the walk asks for
            // the key's order as it is: the server reads it from the index.
            walks += admin.Count(Widen("SELECT pid::text FROM pg_stat_activity WHERE datname = '" +
                                       workspaceDatabase_ +
                                       "' AND query LIKE 'COPY (SELECT AttributeID%ORDER BY OID, Attribute, "
                                       "CaseID) TO STDOUT%'"));
        });
        const long before = Logins();
        files[run] = Backup(temp / "ws", temp / ("b" + std::to_string(run) + ".tqbkp"));
        logins[run] = Logins() - before;
        EXPECT_EQ(ui.shown, 1);
        EXPECT_EQ(ended, run);
        EXPECT_GE(walks, 1);  // two where the walk is split into ranges
    }
    EXPECT_EQ(files[1], files[0]);
    EXPECT_LE(logins[1], logins[0]) << "logins without and with the reader ended: " << logins[0] << ", "
                                    << logins[1];
}

// One workspace gives one file whichever database kind or route holds it:
// blobs in the order of their key where the rows lie otherwise (stored in
// another order; on SQLite a key that is not the rowid), attribute names in
// the order of their bytes where the database's collation sorts otherwise
// (en_US puts "Globals_Class" before "GlobalsClass", "a" before "B").
TEST_P(Backends, EveryRouteWritesRowsInKeyOrder) {
    test::TempFolder temp;
    MakeWorkspace(temp / "ws", 0, "en_US.UTF-8");
    if (!OnPostgres()) {
        Connection ws(WorkspaceInitString(temp / "ws"));
        ASSERT_EQ(ws.Exec(u"DROP TABLE tblQDatumBlob170"), S_OK) << ErrorText();
        ASSERT_EQ(
            ws.Exec(u"CREATE TABLE tblQDatumBlob170 (BlobID int NOT NULL, InUse smallint NOT NULL, Datum "
                    u"blob NULL, PRIMARY KEY (BlobID))"),
            S_OK)
            << ErrorText();
    }
    auto blob = [](int id, const std::string& base64) {
        return "<Blob BlobId=\"" + std::to_string(id) + "\" InUse=\"1\" BlobLen=\"" +
               std::to_string(base64.size()) + "\">\r\n" + base64 + "\r\n</Blob>\r\n";
    };
    const std::string head = kBom + "<Header Version=\"131\"/>\r\n<Attributes>\r\n";
    const std::string a = Attr(1, "a", 0, 4, "4"), b = Attr(1, "B", 0, 3, "3"),
                      plain = Attr(1, "GlobalsClass::X", 0, 1, "1"),
                      underscore = Attr(1, "Globals_Class::X", 0, 2, "2");
    test::WriteBytes(temp / "in.tqbkp", head + a + underscore + plain + b + "</Attributes>\r\n<Blobs>\r\n" +
                                            blob(9, "OQ==") + blob(3, "Mw==") + blob(7, "Nw==") +
                                            "</Blobs>\r\n");
    ASSERT_EQ(Restore(temp / "ws", temp / "in.tqbkp"), S_OK) << ErrorText();
    EXPECT_EQ(Backup(temp / "ws", temp / "out.tqbkp"),
              head + b + plain + underscore + a + "</Attributes>\r\n<Blobs>\r\n" + blob(3, "Mw==") +
                  blob(7, "Nw==") + blob(9, "OQ==") + "</Blobs>\r\n");
}

// Attribute rows that repeat the key of an earlier row (the next row, one
// far behind, the first row of all) are left out with a warning, and the same
// rows are stored, on every backend; on PostgreSQL by a login that may only
// read and write the workspace's tables.
TEST_P(Backends, RepeatedKeysAreSkippedByALoginThatMayOnlyReadAndWrite) {
    test::TempFolder temp;
    MakeWorkspace(temp / "ws");
    ASSERT_NO_FATAL_FAILURE(UseLoginThatOnlyReadsAndWrites(temp / "ws"));
    std::string rows, stored;
    for (int i = 0; i < 3000; ++i) {
        const std::string row = Attr(100 + i, "n", 0, 1 + i, "value " + std::to_string(i));
        rows += row;
        stored += row;
        if (i == 10) rows += Attr(110, "n", 0, 5000, "again");
        if (i == 2000) rows += Attr(1000, "n", 0, 5001, "later");
    }
    rows += Attr(100, "n", 0, 5002, "first");
    const std::string head = kBom + "<Header Version=\"131\"/>\r\n<Attributes>\r\n";
    const std::string tail = "</Attributes>\r\n<Blobs>\r\n</Blobs>\r\n";
    test::WriteBytes(temp / "in.tqbkp", head + rows + tail);

    const test::ProcessResult r = RestoreWithTheProgram(temp / "ws", temp / "in.tqbkp");
    EXPECT_EQ(r.exitCode, 4) << r.err;
    EXPECT_TRUE(
        test::Contains(r.err,
                       "warning: Restore: 3 attribute rows were skipped: each repeats the OID, Attribute "
                       "and CaseID of an earlier row"))
        << r.err;
    EXPECT_EQ(Backup(temp / "ws", temp / "out.tqbkp"), head + stored + tail);
}

// Moving a workspace into a new, empty database: the restore makes all eight
// tables with their keys and indexes inside its transaction, so a restore
// that fails leaves no table behind, and one that succeeds backs up to the
// source's bytes.
TEST_P(Backends, ARestoreIntoAnEmptyDatabaseMakesItsTables) {
    test::TempFolder temp;
    fixture::GenerateOptions g;
    g.attributes = 150;
    g.longPercent = 10;
    g.blobs = 6;
    g.blobMax = 5000;
    g.seed = 21;
    fixture::GenerateWorkspace(temp / "source", g);
    const std::string source = Backup(temp / "source", temp / "source.tqbkp");
    MakeEmptyDatabase(temp / "target");
    ASSERT_FALSE(HasFatalFailure());

    // Damaged halfway: the rows before the damage went into tables made for
    // them, and all of it goes again.
    test::WriteBytes(temp / "cut.tqbkp", source.substr(0, source.size() / 2));
    test::ProcessResult r = RestoreWithTheProgram(temp / "target", temp / "cut.tqbkp");
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(CountInWorkspace(false), 0);

    r = RestoreWithTheProgram(temp / "target", temp / "source.tqbkp");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(CountInWorkspace(false), 8);
    // Every index of the catalogue, the two called IdxOID by names of their own.
    EXPECT_EQ(CountInWorkspace(true), 19);
    EXPECT_EQ(Backup(temp / "target", temp / "target.tqbkp"), source);
}

// The program on a terminal, so that its progress line names the phase it
// is in; what it writes there is read as it comes.
class ProgramOnTerminal {
  public:
    explicit ProgramOnTerminal(const std::vector<std::string>& args) {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
        const std::string terminal = ::ptsname(master_);
        // Held here too, so that the terminal never reads as closed: the end
        // of the program is told by waitpid.
        slave_ = ::open(terminal.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        const std::string binary = test::BinaryPath();
        std::vector<char*> argv{const_cast<char*>(binary.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid = ::fork();
        if (pid == 0) {
            ::setsid();
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(slave_, 2);
            ::execv(binary.c_str(), argv.data());
            ::_exit(127);
        }
    }
    ~ProgramOnTerminal() {
        if (pid > 0 && !ended_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (master_ >= 0) ::close(master_);
        if (slave_ >= 0) ::close(slave_);
    }

    // Reads until the line drawn last satisfies wanted (true) or the program
    // ended (false).
    bool WaitForLine(const std::function<bool(const std::string&)>& wanted) {
        for (int i = 0; i < 12000; ++i) {
            Read(5);
            const std::size_t start = seen.rfind('\r');
            if (wanted(seen.substr(start == std::string::npos ? 0 : start + 1))) return true;
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                ended_ = true;
                status_ = status;
                Read(0);
                return false;
            }
        }
        return false;
    }

    // How far the program has read file (its offset), or -1.
    long long ReadOffset(const std::string& file) const {
        const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(fds, ec)) {
            if (std::filesystem::read_symlink(e.path(), ec).string() != file) continue;
            std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + e.path().filename().string());
            std::string key;
            long long pos = -1;
            info >> key >> pos;
            return pos;
        }
        return -1;
    }

    // Waits for the end: the exit status, with what it wrote after the wait.
    int Wait() {
        // What it writes meanwhile is read, so that it never waits for the terminal.
        while (!ended_) {
            Read(5);
            if (::waitpid(pid, &status_, WNOHANG) == pid) ended_ = true;
        }
        Read(0);
        return status_;
    }

    pid_t pid = -1;
    std::string seen;

  private:
    // What the terminal holds, waiting up to ms for the first of it.
    void Read(int ms) {
        char buffer[4096];
        pollfd p{master_, POLLIN, 0};
        while (::poll(&p, 1, ms) > 0) {
            const ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n <= 0) return;
            seen.append(buffer, static_cast<std::size_t>(n));
            ms = 0;
        }
    }

    int master_ = -1;
    int slave_ = -1;
    bool ended_ = false;
    int status_ = 0;
};

// A signal in each phase of a restore over a full workspace ends the program
// with its stop message, soon, and leaves the workspace exactly as it was:
// emptying, attributes, a long datum, a long blob while it is read and while
// it is written, rebuilding indexes. On SQLite in both journal modes, the
// database file keeps its bytes.
TEST_P(Backends, ASignalStopsEveryPhaseOfARestoreOverAFullWorkspace) {
    if (std::getenv("TQ_PIECE_BYTES")) GTEST_SKIP() << "long values in tiny pieces would take minutes";
    test::TempFolder temp;
    const std::string files = temp / "files";
    mkdir(files.c_str(), 0755);
    // The workspace that is there, and the backups that go over it.
    fixture::GenerateOptions g;
    g.attributes = 20000;
    g.longPercent = 5;
    g.blobs = 20;
    g.realistic = true;
    g.seed = 2;
    fixture::GenerateWorkspace(temp / "today", g);
    Backup(temp / "today", files + "/today.tqbkp");
    g.attributes = 60000;
    g.seed = 1;
    fixture::GenerateWorkspace(temp / "night", g);
    Backup(temp / "night", files + "/attributes.tqbkp");
    test::WriteBytes(files + "/datum.tqbkp", kBom + "<Header Version=\"131\"/>\r\n<Attributes>\r\n" +
                                                 Attr(1, "Long", 0, 1, std::string(24 << 20, 'x')) +
                                                 "</Attributes>\r\n");
    std::string base64;
    for (int i = 0; i < (48 << 20) / 4; ++i) base64 += "QUJD";
    test::WriteBytes(files + "/blob.tqbkp", kBom + "<Header Version=\"131\"/>\r\n<Attributes>\r\n" +
                                                "</Attributes>\r\n<Blobs>\r\n<Blob BlobId=\"1\" InUse=\"1\" "
                                                "BlobLen=\"" +
                                                std::to_string(base64.size()) + "\">\r\n" + base64 +
                                                "\r\n</Blob>\r\n</Blobs>\r\n");
    base64 = {};

    // The share of a file the program has read.
    const ProgramOnTerminal* watched = nullptr;
    auto read = [&](const std::string& name) {
        const std::string file = files + "/" + name + ".tqbkp";
        const long long at = watched ? watched->ReadOffset(file) : -1;
        return at < 0 ? -1.0
                      : static_cast<double>(at) / static_cast<double>(std::filesystem::file_size(file));
    };
    const struct {
        const char* phase;
        const char* file;
        std::function<bool(const std::string&)> at;
    } phases[] = {
        // Short now: the signal goes as the step is named.
        {"emptying", "attributes",
         [&](const std::string&) { return test::Contains(watched->seen, "Emptying the workspace"); }},
        {"attributes", "attributes", [&](const std::string&) { return read("attributes") >= 0.2; }},
        {"a long datum", "datum", [&](const std::string&) { return read("datum") >= 0.3; }},
        {"a long blob read", "blob", [&](const std::string&) { return read("blob") >= 0.3; }},
        // Read to its end: copied aside, then written into its row.
        {"a long blob written", "blob", [&](const std::string&) { return read("blob") >= 1.0; }},
        {"rebuilding indexes", "attributes",
         [](const std::string& l) { return l.rfind("Rebuilding indexes", 0) == 0; }},
    };
    const std::vector<std::string> modes =
        OnPostgres() ? std::vector<std::string>{""} : std::vector<std::string>{"delete", "wal"};
    for (const std::string& mode : modes) {
        const std::string ws = temp / ("ws" + mode);
        MakeWorkspace(ws);
        ASSERT_EQ(Restore(ws, files + "/today.tqbkp"), S_OK) << ErrorText();
        if (!mode.empty()) fixture::WorkspaceDb(ws).Exec("PRAGMA journal_mode = " + mode);
        const std::string before = Backup(ws, temp / "before.tqbkp");
        const std::string database = OnPostgres() ? "" : test::ReadBytes(fixture::DatabasePath(ws));
        for (const auto& p : phases) {
            const std::string what = std::string(p.phase) + (mode.empty() ? "" : ", " + mode);
            std::optional<ProgramOnTerminal> running;
            running.emplace(std::vector<std::string>{"/Restore", "/WorkspaceLocation", ws,
                                                     "/BackupFileLocation", files + "/" + p.file + ".tqbkp",
                                                     "/IgnoreRestoreWarning", "True"});
            ProgramOnTerminal& program = *running;
            ASSERT_GT(program.pid, 0);
            watched = &program;
            const bool caught = program.WaitForLine(p.at);
            watched = nullptr;
            // With the old rows set aside, the journal holds next to nothing
            // while the new rows go in: a rollback has little to copy back.
            std::error_code ec;
            const auto journal = std::filesystem::file_size(fixture::DatabasePath(ws) + "-journal", ec);
            const auto signalled = std::chrono::steady_clock::now();
            if (caught) ::kill(program.pid, SIGTERM);
            if (caught && mode == "delete" && std::string(p.phase) == "attributes") {
                EXPECT_LT(ec ? 0 : journal, database.size() / 10) << what;
            }
            const int status = program.Wait();
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
            // On a server the last step of 60,000 attributes takes moments:
            // a signal that comes after the commit (or a step that ended
            // before it was seen) finds the restore done, and the workspace
            // is then the file's, never something between.
            if (OnPostgres() && std::string(p.phase) == "rebuilding indexes" && WIFEXITED(status) &&
                WEXITSTATUS(status) == 0) {
                std::printf("  %s: the restore was done before the signal\n", what.c_str());
                EXPECT_TRUE(Backup(ws, temp / "after.tqbkp") == test::ReadBytes(files + "/attributes.tqbkp"));
                continue;
            }
            ASSERT_TRUE(caught) << what << ": the restore ended before the phase was seen (status " << status
                                << "):\n"
                                << program.seen;
            ASSERT_TRUE(WIFEXITED(status)) << what;
            EXPECT_EQ(WEXITSTATUS(status), 1) << what << "\n" << program.seen;
            EXPECT_TRUE(test::Contains(program.seen,
                                       "The restore was stopped by SIGTERM; the workspace stays "
                                       "as it was before the restore"))
                << what << "\n"
                << program.seen;
            // Timings belong to bench/; this only keeps a hang from passing.
            EXPECT_LT(seconds, 60) << what;
            std::printf("  stopped in %s: %.2f s after the signal\n", what.c_str(), seconds);
            if (!OnPostgres()) {
                EXPECT_TRUE(test::ReadBytes(fixture::DatabasePath(ws)) == database) << what;
            }
            EXPECT_TRUE(Backup(ws, temp / "after.tqbkp") == before) << what;
        }
        // Over a full workspace, a restore that is not stopped replaces it.
        ASSERT_EQ(RestoreWithTheProgram(ws, files + "/attributes.tqbkp").exitCode, 0);
        EXPECT_TRUE(Backup(ws, temp / "after.tqbkp") == test::ReadBytes(files + "/attributes.tqbkp"));
    }
}

INSTANTIATE_TEST_SUITE_P(Engine, Backends, ::testing::Values("sqlite", "postgres", "postgres-odbc"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             std::string name = info.param;
                             for (char& c : name)
                                 if (c == '-') c = '_';
                             return name;
                         });

}  // namespace
}  // namespace tq

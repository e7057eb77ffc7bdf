// The SQLite backend against real database files made by the fixture: what
// is SQLite's own. What every backend does is tested in the contract suite
// (tests/platform/dataaccess/contract).
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "fixture.h"
#include "platform/crt/utf.h"
#include "platform/dataaccess/dataaccess.h"
#include "platform/dataaccess/dataaccesstest.h"
#include "platform/dataaccess/streams.h"
#include "support/tempfolder.h"

namespace tq::db {
namespace {

using fixture::WorkspaceDb;
using tq::test::TempFolder;

using namespace dbtest;

// A workspace folder made by the fixture, and a data source on it.
class SqliteBackend : public ::testing::Test {
  protected:
    // Runs before each test body, so every test gets a workspace of its own inside its own tmp_,
    // and no test sees files another test left behind.
    void SetUp() override { fixture::CreateEmptyWorkspace(Folder()); }

    std::string Folder() const { return tmp_ / "ws"; }
    std::string DbPath() const { return fixture::DatabasePath(Folder()); }

    // Rewrites the data link with more keys and opens it.
    HRESULT Connect(ComPtr<IDataSource>& ds, std::u16string_view extra = {}) {
        // With no extra keys the data link on disk is left as it is, so a link rewritten by an
        // earlier Connect in the same test stays in force. A rewrite always starts again from the
        // provider and file keys, so extras given before are dropped unless passed again.
        if (!extra.empty())
            fixture::WriteDataLink(Folder(),
                                   u"Provider=SQLite;Data Source=workspace.db;" + std::u16string(extra));
        return OpenDataSource(Widen(Folder() + "/Workspace.udl"), ds);
    }

    // Keeps the data source in ds_ so tests can begin transactions on it or interrupt it. A failed
    // connect only records an EXPECT failure and returns a null session, which is why callers
    // ASSERT on the result before using it.
    ComPtr<ISession> Open(std::u16string_view extra = {}) {
        EXPECT_EQ(Connect(ds_, extra), S_OK) << Narrow(TakeErrorText());
        ComPtr<ISession> session;
        if (ds_) {
            EXPECT_EQ(OpenSession(ds_.Get(), session), S_OK);
        }
        return session;
    }

    // Returns a null rowset when the open fails. The failure and SQLite's error text are recorded
    // without ending the test.
    static ComPtr<IRowset> Rowset(ISession* s, const char16_t* sql, RowsetProperties props,
                                  RowLayout layout) {
        ComPtr<IRowset> r;
        EXPECT_EQ(OpenCommandRowset(s, sql, props, layout, r), S_OK) << Narrow(TakeErrorText());
        return r;
    }

    // The id comes last and defaults to 1. It is handed on ahead of oid, which is the order
    // InsertAttributeRow takes them in.
    static HRESULT InsertAttribute(IRowset* r, std::int32_t oid, std::u16string name, std::u16string a,
                                   std::u16string b = u"", std::int32_t id = 1) {
        return InsertAttributeRow(r, id, oid, std::move(name), std::move(a), std::move(b));
    }

    TempFolder tmp_;
    ComPtr<IDataSource> ds_;
};

// Gives the first column of the first row as text, or an empty string when there is no row. Tests
// use it for any single value, such as a count or a group_concat, not only for typeof.
std::string SqlValueType(WorkspaceDb& db, const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db.Handle(), sql.c_str(), -1, &s, nullptr);
    std::string type =
        sqlite3_step(s) == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(s, 0)) : "";
    sqlite3_finalize(s);
    return type;
}

// ---- Opening ------------------------------------------------------------------

TEST_F(SqliteBackend, ReportsItsNameVersionAndFile) {
    // Only ds_ is needed here, so the session is dropped.
    Open();
    std::vector<Variant> v;
    // The values come back in the order the properties are asked for, which the indexes below rely
    // on.
    ASSERT_EQ(GetDataSourceInfo(ds_.Get(),
                                {DataSourceProperty::DbmsName, DataSourceProperty::DbmsVersion,
                                 DataSourceProperty::DataSourceName},
                                v),
              S_OK);
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0].str, u"SQLite");
    // Compared with the version of the SQLite library that is linked in, whatever that version is.
    EXPECT_EQ(v[1].str, Widen(sqlite3_libversion()));
    // The name is the absolute, normalised path of the file, not the relative "workspace.db"
    // written in the data link.
    EXPECT_EQ(v[2].str, Widen(std::filesystem::absolute(DbPath()).lexically_normal().string()));
}

TEST_F(SqliteBackend, AMissingFileFailsAndIsNotCreated) {
    ComPtr<IDataSource> ds;
    // The name differs from the fixture's file, so the open finds no file. The last check proves
    // the backend did not let SQLite create one.
    fixture::WriteDataLink(Folder(), u"Provider=SQLite;Data Source=wrokspace.db");
    ASSERT_EQ(OpenDataSource(Widen(Folder() + "/Workspace.udl"), ds),
              HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    const ProviderErrorRecord r = TakeOnlyRecord();
    EXPECT_EQ(r.source, u"SQLite");
    // The error is reported against IDBInitialize, the interface through which the data source is
    // opened.
    EXPECT_TRUE(r.iid == IID_IDBInitialize);
    EXPECT_TRUE(Has(r.description, u"wrokspace.db")) << Narrow(r.description);
    EXPECT_FALSE(std::filesystem::exists(tmp_ / "ws/wrokspace.db"));
}

TEST_F(SqliteBackend, AFileThatIsNotADatabaseFailsWithSqlitesMessage) {
    std::filesystem::remove(DbPath());
    // 4096 bytes with no valid SQLite header in them.
    std::ofstream(DbPath()) << std::string(4096, 'x');
    ComPtr<IDataSource> ds;
    EXPECT_TRUE(FAILED(Connect(ds)));
    const ProviderErrorRecord r = TakeOnlyRecord();
    EXPECT_TRUE(Has(r.description, u"file is not a database")) << Narrow(r.description);
    EXPECT_TRUE(r.iid == IID_IDBInitialize);
    EXPECT_EQ(std::filesystem::file_size(DbPath()), 4096u);  // untouched

    std::filesystem::remove(DbPath());
    // The second case puts a folder where the database file should be, which fails with a message
    // of its own.
    std::filesystem::create_directory(DbPath());
    EXPECT_TRUE(FAILED(Connect(ds)));
    EXPECT_TRUE(Has(TakeErrorText(), u"is a folder"));
}

TEST_F(SqliteBackend, AReadOnlyDatabaseGivesSqlitesMessageWhenATableMustBeMade) {
    // Mode=Read opens the file read-only. Reading the schema still works, while the first write
    // maps to E_ACCESSDENIED.
    ComPtr<ISession> s = Open(u"Mode=Read");
    ASSERT_TRUE(s);
    ComPtr<IRowset> tables;
    ASSERT_EQ(OpenTablesSchema(s.Get(), tables), S_OK);  // reading works
    EXPECT_EQ(ExecuteCommand(s.Get(), u"CREATE TABLE tblQExtra (a integer)", RowsetProperties::ChangeInsert),
              E_ACCESSDENIED);
    EXPECT_TRUE(Has(TakeOnlyRecord().description, u"attempt to write a readonly database"));

    if (geteuid() == 0) return;  // the file permission cannot stop the superuser
    // Here the file itself is read-only while the link asks for ReadWrite. Opening and starting a
    // session still succeed, and only the write fails.
    std::filesystem::permissions(DbPath(), std::filesystem::perms::owner_read);
    ComPtr<IDataSource> ds;
    ASSERT_EQ(Connect(ds, u"Mode=ReadWrite"), S_OK);
    ComPtr<ISession> s2;
    ASSERT_EQ(OpenSession(ds.Get(), s2), S_OK);
    EXPECT_TRUE(FAILED(ExecuteCommand(s2.Get(), u"CREATE TABLE tblQExtra (a integer)")));
    EXPECT_TRUE(Has(TakeOnlyRecord().description, u"readonly database"));
}

// Another program holds the database's exclusive lock.
class Locker {
  public:
    // Opens a separate connection through SQLite's default VFS. It takes the exclusive lock at
    // once and holds it until Release rolls the transaction back.
    explicit Locker(const std::string& path) {
        sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr);
        EXPECT_EQ(sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    ~Locker() { Release(); }
    // Can be called more than once, because db_ is cleared on the first call. That lets a thread
    // release the lock early and the destructor run afterwards without acting twice.
    void Release() {
        if (!db_) return;
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(db_);
        db_ = nullptr;
    }

  private:
    sqlite3* db_ = nullptr;
};

TEST_F(SqliteBackend, ALockedDatabaseWaitsThenFailsClearly) {
    {
        // Released while the open waits: the open goes through.
        Locker lock(DbPath());
        // The release comes after 300 ms, well inside the default wait, so the open waiting on the
        // main thread must get through.
        std::thread release([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            lock.Release();
        });
        ComPtr<IDataSource> ds;
        EXPECT_EQ(Connect(ds), S_OK) << Narrow(TakeErrorText());
        // Joined before the block ends, because the thread refers to lock, which is destroyed at
        // the closing brace.
        release.join();
    }
    {
        // Never released: the default wait ends and the open fails.
        Locker lock(DbPath());
        ComPtr<IDataSource> ds;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Connect(ds), HRESULT_FROM_WIN32(ERROR_BUSY));
        const auto waited = std::chrono::steady_clock::now() - start;
        const ProviderErrorRecord r = TakeOnlyRecord();
        EXPECT_TRUE(Has(r.description, u"database is locked")) << Narrow(r.description);
        EXPECT_TRUE(Has(r.description, u"did not release it in time")) << Narrow(r.description);
        EXPECT_GE(waited, std::chrono::seconds(4));  // it did wait, about 5 s
    }
    // A write transaction waits as long as the data link says.
    ComPtr<ISession> s = Open(u"Busy Timeout=200");
    Locker lock(DbPath());
    EXPECT_EQ(ds_->BeginTransaction(false), HRESULT_FROM_WIN32(ERROR_BUSY));
    EXPECT_TRUE(TakeOnlyRecord().iid == IID_ITransactionLocal);
}

// Interrupt, from another thread, ends a statement that would run for
// minutes (sqlite3_interrupt) and a wait for another connection's lock; a
// statement started after it runs as usual.
TEST_F(SqliteBackend, InterruptEndsARunningStatementAndALockWait) {
    // A 60-second busy timeout means a wait for a lock would outlast the 200 ms delay below by
    // far. Only Interrupt can end that wait early.
    ComPtr<ISession> s = Open(u"Busy Timeout=60000");
    ASSERT_TRUE(s);
    // Runs the work on a worker thread, waits 200 ms, calls Interrupt from this thread and returns
    // the worker's result.
    auto interruptedAfter = [&](const std::function<HRESULT()>& work) {
        HRESULT hr = S_OK;
        std::atomic<bool> done{false};
        std::thread worker([&] {
            hr = work();
            TakeErrorText();  // the worker's own error object
            done = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // Still running at this point shows that the failure that follows comes from Interrupt,
        // not from the work ending on its own.
        EXPECT_FALSE(done);
        EXPECT_EQ(ds_->Interrupt(), S_OK);
        worker.join();
        return hr;
    };
    // A count over a trillion rows made on the fly.
    EXPECT_TRUE(FAILED(interruptedAfter([&] {
        // Counting that many generated rows would take far longer than 200 ms, so the statement is
        // still stepping when the interrupt arrives.
        return ExecuteCommand(s.Get(),
                              u"WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n "
                              u"WHERE x < 1000000000000) SELECT count(*) FROM n");
    })));
    // The next statement succeeds, so the earlier interrupt does not linger and fail later work.
    EXPECT_EQ(ExecuteCommand(s.Get(), u"DELETE FROM tblQDatumBlob170"), S_OK) << Narrow(TakeErrorText());
    {
        Locker lock(DbPath());
        // BeginTransaction waits on the Locker's exclusive lock, and the interrupt ends that wait.
        EXPECT_TRUE(FAILED(interruptedAfter([&] { return ds_->BeginTransaction(false); })));
    }
    // The Locker's block has ended and its lock is released, so a new transaction can begin.
    EXPECT_EQ(ds_->BeginTransaction(false), S_OK) << Narrow(TakeErrorText());
    EXPECT_EQ(ds_->AbortTransaction(), S_OK);
}

// A stop that comes once the work is done but before the commit (while
// the replaced rows are dropped, the indexes built or the file written out)
// fails the commit and rolls the transaction back: nothing is left
// half-open, the table set aside is back, and the next transaction begins.
TEST_F(SqliteBackend, AnInterruptBeforeTheCommitRollsBack) {
    ComPtr<ISession> s = Open();
    ASSERT_TRUE(s);
    // Committed outside any transaction, so after the rollback "Old" must be the only row.
    ASSERT_EQ(ExecuteCommand(s.Get(), u"INSERT INTO OidToClassNames VALUES (1, 'Old')"), S_OK);
    ASSERT_EQ(ds_->BeginTransaction(false), S_OK);
    ASSERT_EQ(s->EmptyTable(u"OidToClassNames"), S_OK) << Narrow(TakeErrorText());
    ASSERT_EQ(ExecuteCommand(s.Get(), u"INSERT INTO OidToClassNames VALUES (2, 'New')"), S_OK);
    // Called while no statement runs. The commit that follows still sees the stop and fails with
    // E_ABORT.
    EXPECT_EQ(ds_->Interrupt(), S_OK);
    EXPECT_EQ(ds_->CommitTransaction(), E_ABORT);
    EXPECT_NE(Narrow(TakeErrorText()).find("stopped"), std::string::npos);
    // A new transaction can begin, which shows the failed commit left none open.
    EXPECT_EQ(ds_->BeginTransaction(false), S_OK) << Narrow(TakeErrorText());
    EXPECT_EQ(ds_->AbortTransaction(), S_OK);
    WorkspaceDb db(DbPath());
    // Only "Old" is left: both the emptying and the insert of "New" were undone.
    EXPECT_EQ(SqlValueType(db, "SELECT group_concat(ClassName) FROM OidToClassNames"), "Old");
    // No table whose name starts with tq is left over in the schema after the rollback.
    EXPECT_EQ(SqlValueType(db, "SELECT count(*) FROM sqlite_master WHERE name LIKE 'tq%'"), "0");
}

// ---- Fetching -----------------------------------------------------------------

// SQLite keeps any length in a column: only the bound widths limit a value,
// and the refusal says which width.
TEST_F(SqliteBackend, OnlyTheBoundWidthsLimitAValue) {
    const std::u16string name255(255, u'n'), datum2016(2016, u'd');
    ComPtr<ISession> s = Open();
    ComPtr<IRowset> ins = Rowset(s.Get(), nullptr, RowsetProperties::Append, RowLayout::Attribute);
    // Values exactly as wide as the bound widths, 255 and 2016, go in.
    EXPECT_EQ(InsertAttribute(ins.Get(), 3, name255, datum2016, datum2016), S_OK) << Narrow(TakeErrorText());
    // One unit over the Attribute width: 255 + 1 = 256, which is refused.
    EXPECT_EQ(InsertAttribute(ins.Get(), 4, name255 + u"x", u""), DB_E_ERRORSOCCURRED);
    EXPECT_TRUE(Has(TakeOnlyRecord().description, u"Attribute is 256 characters long; at most 255 fit"));
    EXPECT_EQ(InsertAttribute(ins.Get(), 5, u"n", u"", datum2016 + u"x"), DB_E_ERRORSOCCURRED);
    EXPECT_TRUE(Has(TakeOnlyRecord().description, u"DatumB is 2017 characters long; at most 2016 fit"));
    // Rows given as UTF-8: widths counted in UTF-16 units (2016 CJK
    // characters are 6048 bytes; 1008 pairs are 2016 units), an empty text
    // stored as empty text, not NULL; the same refusals.
    std::string cjk2016, pairs1008;
    for (int i = 0; i < 2016; ++i) cjk2016 += "\xE4\xB8\xAD";
    // Each piece is four bytes in UTF-8 and a surrogate pair in UTF-16. So 1008 of them fill
    // DatumB's 2016 units exactly, and the extra "x" at the second refusal makes 2017.
    for (int i = 0; i < 1008; ++i) pairs1008 += "\xF0\x9F\x98\x80";
    const std::string nameUtf8(255, 'n');
    auto insertUtf8 = [&](std::int32_t oid, std::string_view name, std::string_view a, std::string_view b) {
        return ins->InsertRowUtf8(AttributeRowUtf8{oid, oid, name, 0, a, b});
    };
    EXPECT_EQ(insertUtf8(6, nameUtf8, cjk2016, pairs1008), S_OK) << Narrow(TakeErrorText());
    // An empty string_view for b is stored as empty text as well; the checks on rows[2] below show
    // this.
    EXPECT_EQ(insertUtf8(7, "n", "", {}), S_OK) << Narrow(TakeErrorText());
    EXPECT_EQ(insertUtf8(8, nameUtf8 + "x", "", ""), DB_E_ERRORSOCCURRED);
    EXPECT_TRUE(Has(TakeOnlyRecord().description, u"Attribute is 256 characters long; at most 255 fit"));
    EXPECT_EQ(insertUtf8(9, "n", "", pairs1008 + "x"), DB_E_ERRORSOCCURRED);
    EXPECT_TRUE(Has(TakeOnlyRecord().description, u"DatumB is 2017 characters long; at most 2016 fit"));
    WorkspaceDb db(Folder());
    // Three rows are in the table, for oids 3, 6 and 7. None of the refused inserts left a row.
    EXPECT_EQ(db.Count("tblQAttributes130"), 3);
    const auto rows = db.Attributes();
    // Datum joins DatumA and DatumB, so the widest row reads back as 4032 units.
    EXPECT_EQ(db.Datum(rows[0]), datum2016 + datum2016);
    EXPECT_EQ(db.Datum(rows[1]), Widen(cjk2016 + pairs1008));
    EXPECT_EQ(rows[2].DatumA, std::optional<std::u16string>(u""));
    EXPECT_EQ(rows[2].DatumB, std::optional<std::u16string>(u""));
}

// ---- Inserting ----------------------------------------------------------------

// Insert rowsets opened again and again with the same text reuse their
// statements; a change of the table in between is seen, also one made while
// a rowset was open.
TEST_F(SqliteBackend, InsertRowsetsOpenedAgainSeeTheTableAsItIsNow) {
    ComPtr<ISession> s = Open();
    std::int32_t id = 0;
    // No SQL text is given, so every open uses the same default text, and that sameness is what
    // lets statements be reused.
    auto open = [&] { return Rowset(s.Get(), nullptr, RowsetProperties::Append, RowLayout::DatumStream); };
    // Closes the rowset, then reports the new value's storage class as seen from a separate
    // connection.
    auto insertOnce = [&](ComPtr<IRowset> r) {
        EXPECT_EQ(InsertDatumRow(r.Get(), ++id, -1, Utf16Bytes(u"x")), S_OK) << Narrow(TakeErrorText());
        CloseRowset(r);
        WorkspaceDb db(Folder());
        return SqlValueType(
            db, "SELECT typeof(Datum) FROM tblQDatumOverflow130 WHERE OverflowID = " + std::to_string(id));
    };
    // The Datum column's type decides how the value is stored.
    auto remake = [&](const char16_t* type) {
        EXPECT_EQ(ExecuteCommand(s.Get(), u"DROP TABLE tblQDatumOverflow130"), S_OK);
        EXPECT_EQ(ExecuteCommand(s.Get(),
                                 u"CREATE TABLE tblQDatumOverflow130 (OverflowID INTEGER PRIMARY KEY, "
                                 u"InUse INTEGER, Datum " +
                                     std::u16string(type) + u")"),
                  S_OK)
            << Narrow(TakeErrorText());
    };
    // Three opens in a row with the same text. Every value is still stored as text.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(insertOnce(open()), "text");
    remake(u"BLOB");
    // After the column is remade as BLOB, a newly opened rowset stores the value as a blob, so it
    // does not bind as it did for the old column.
    EXPECT_EQ(insertOnce(open()), "blob");
    // Text as UTF-8 only goes where the column keeps text as text.
    ComPtr<IRowset> r = open();
    // Refused while the column is declared BLOB, and the refusal leaves no error info behind.
    EXPECT_EQ(r->InsertDatumUtf8(90, -1, "x"), E_NOTIMPL);
    EXPECT_EQ(PeekErrorInfo(), nullptr);
    CloseRowset(r);
    // Changed while a rowset is open: that rowset's statements are not kept.
    ComPtr<IRowset> held = open();
    remake(u"TEXT");
    CloseRowset(held);
    EXPECT_EQ(insertOnce(open()), "text");
    r = open();
    // A 3-byte character followed by a 4-byte one, taken as text now that the column is TEXT.
    EXPECT_EQ(r->InsertDatumUtf8(91, -1, "\xE4\xB8\xAD\xF0\x9F\x98\x80"), S_OK) << Narrow(TakeErrorText());
    // A row in attribute layout is refused by a rowset in datum-stream layout.
    EXPECT_EQ(r->InsertRowUtf8(AttributeRowUtf8{}), DB_E_NOTSUPPORTED);
    TakeErrorText();
    CloseRowset(r);
    WorkspaceDb db(Folder());
    // Joining typeof with the value checks both the storage class and the exact bytes in a single
    // string.
    EXPECT_EQ(
        SqlValueType(db, "SELECT typeof(Datum) || Datum FROM tblQDatumOverflow130 WHERE OverflowID = 91"),
        "text\xE4\xB8\xAD\xF0\x9F\x98\x80");
}

TEST_F(SqliteBackend, MisusedTransactionsAreUnexpected) {
    Open();
    ASSERT_EQ(ds_->BeginTransaction(false), S_OK);
    EXPECT_EQ(ds_->BeginTransaction(false), E_UNEXPECTED);  // one at a time
    // Clears the pending COM error info so it does not carry into the next check.
    GetErrorInfo();
    ASSERT_EQ(ds_->AbortTransaction(), S_OK);
    EXPECT_EQ(ds_->CommitTransaction(), E_UNEXPECTED);  // nothing left to commit
    GetErrorInfo();
}

TEST_F(SqliteBackend, LongTextKeepsEveryUtf16UnitAndValuesKeepTheirStorageClass) {
    // Several MB of text with everything UTF-16 can hold: non-BMP pairs,
    // unpaired surrogates of both halves, NUL, line ends.
    std::u16string text;
    const std::u16string pieces[] = {u"abc",
                                     u"\U0001F600",
                                     std::u16string(1, u'\xD800'),
                                     u"x",
                                     std::u16string(1, u'\xDFFF'),
                                     u"\r\n",
                                     std::u16string(1, u'\0'),
                                     u"Größe\r"};
    // Because 7 and 8 share no factor, (i * 7) % 8 goes 0, 7, 6, …, 1, so the pieces repeat in
    // reverse order. That puts the lone D800 right before the emoji's pair, and DFFF right after
    // "\r\n". The loop stops at 3,000,000 units or more, which is about 6 MB as UTF-16.
    for (std::size_t i = 0; text.size() < 3'000'000; ++i) text += pieces[(i * 7) % std::size(pieces)];
    text += u'\xDBFF';  // a high surrogate at the very end

    ComPtr<ISession> s = Open();
    ComPtr<IRowset> o = Rowset(s.Get(), nullptr, RowsetProperties::Append, RowLayout::DatumStream);
    EXPECT_EQ(InsertDatumRow(o.Get(), 1, -1, Utf16Bytes(text)), S_OK) << Narrow(TakeErrorText());
    ComPtr<IRowset> b = Rowset(s.Get(), kBlobRowDefaultSql, RowsetProperties::Append, RowLayout::DatumStream);
    EXPECT_EQ(InsertDatumRow(b.Get(), 1, -1, std::vector<unsigned char>{1, 2, 3}), S_OK)
        << Narrow(TakeErrorText());
    // An empty byte vector is stored as an empty blob, not NULL; the typeof check for BlobID 2
    // shows this.
    EXPECT_EQ(InsertDatumRow(b.Get(), 2, -1, std::vector<unsigned char>{}), S_OK);
    // A stream shorter than its stated length is refused, not stored cut.
    b->DatumBuffer().Id = 3;
    b->DatumBuffer().Datum = MemoryReadStream::Create({1, 2, 3});
    // The stream holds 3 bytes while the row claims 10, and the length is left to be taken as
    // exact.
    b->DatumBuffer().DatumLength = 10;
    b->DatumBuffer().DatumStatus = DBSTATUS_S_OK;
    EXPECT_EQ(InsertRow(b.Get()), DB_E_ERRORSOCCURRED);
    EXPECT_TRUE(Has(TakeOnlyRecord().description, u"gave 3 bytes where its length says 10"));

    {
        WorkspaceDb db(Folder());
        EXPECT_EQ(SqlValueType(db, "SELECT typeof(Datum) FROM tblQDatumOverflow130 WHERE OverflowID = 1"),
                  "text");
        EXPECT_EQ(SqlValueType(db, "SELECT typeof(Datum) FROM tblQDatumBlob170 WHERE BlobID = 1"), "blob");
        EXPECT_EQ(SqlValueType(db, "SELECT typeof(Datum) FROM tblQDatumBlob170 WHERE BlobID = 2"), "blob");
        // Read by another connection as text, equal unit for unit, including the unpaired
        // surrogates.
        EXPECT_EQ(*db.Overflow()[0].Datum, text);  // readable by others as the same text
        EXPECT_EQ(db.Count("tblQDatumBlob170"), 2);
    }

    ComPtr<IRowset> r;
    ASSERT_EQ(OpenTableRowset(s.Get(), u"tblQDatumOverflow130", RowLayout::DatumStream, r), S_OK);
    ASSERT_EQ(MoveNext(r.Get()), S_OK);
    // DatumLength counts bytes: two per UTF-16 unit.
    EXPECT_EQ(r->DatumBuffer().DatumLength, text.size() * 2);
    std::u16string back;
    // Read back in 8192-byte chunks, so the chunk edges fall between units and inside pairs.
    ASSERT_EQ(ReadDatumStream(r->DatumBuffer().Datum.Get(), 8192, back), S_OK);
    EXPECT_TRUE(back == text);
}

TEST_F(SqliteBackend, AttributeTextComesBackUnitForUnit) {
    // Holds a surrogate pair and ends with an unpaired low surrogate.
    const std::u16string name = u"Größe \U0001F4DD " + std::u16string(1, u'\xDC00');
    const std::u16string a = std::u16string(1799, u'a') + u'\xD83D';  // a pair cut at the DatumA border
    // Starts with the low half that belongs to a's final D83D, so the two halves are split across
    // DatumA and DatumB.
    const std::u16string b = std::u16string(1, u'\xDE00') + u"<&\"'>\r\n\r";
    ComPtr<ISession> s = Open();
    ComPtr<IRowset> r = Rowset(s.Get(), nullptr, RowsetProperties::Append, RowLayout::Attribute);
    // A negative oid and the largest 32-bit id both come back unchanged.
    ASSERT_EQ(InsertAttribute(r.Get(), -5, name, a, b, 2147483647), S_OK);
    ComPtr<IRowset> read = Rowset(s.Get(), nullptr, RowsetProperties::None, RowLayout::Attribute);
    ASSERT_EQ(MoveFirst(read.Get()), S_OK);
    const AttributeRow& row = read->AttributeBuffer();
    EXPECT_EQ(row.OID, -5);
    EXPECT_EQ(row.AttributeID, 2147483647);
    EXPECT_TRUE(row.Attribute == name);
    EXPECT_TRUE(row.DatumA == a);
    EXPECT_TRUE(row.DatumB == b);
    WorkspaceDb db(Folder());
    // Joined, a and b meet again as one whole surrogate pair.
    EXPECT_TRUE(db.Datum(db.Attributes()[0]) == a + b);
}

TEST_F(SqliteBackend, AnInsertOnlyRowsetDoesNotReadItsTable) {
    {
        // A view whose rows cannot be read, and a trigger that takes its inserts.
        WorkspaceDb db(Folder());
        // The view's WHERE evaluates abs of the smallest 64-bit integer, which overflows. So any
        // read of the view fails, while the INSTEAD OF trigger sends inserts into the table.
        db.Exec(
            "INSERT INTO tblQDatumOverflow130 VALUES (1, -1, 'old');"
            "CREATE VIEW Guarded AS SELECT OverflowID, InUse, Datum FROM tblQDatumOverflow130 "
            "WHERE abs(-9223372036854775808) > 0;"
            "CREATE TRIGGER GuardedInsert INSTEAD OF INSERT ON Guarded BEGIN "
            "INSERT INTO tblQDatumOverflow130 VALUES (NEW.OverflowID, NEW.InUse, NEW.Datum); END");
    }
    const char16_t* sql = u"SELECT OverflowID, InUse, Datum FROM Guarded";
    ComPtr<ISession> s = Open();
    ComPtr<IRowset> reading = Rowset(s.Get(), sql, RowsetProperties::None, RowLayout::DatumStream);
    EXPECT_TRUE(FAILED(MoveNext(reading.Get())));  // reading the view fails
    EXPECT_TRUE(Has(TakeOnlyRecord().description, u"integer overflow"));
    EXPECT_TRUE(FAILED(MoveNext(reading.Get())));  // and stays failed
    GetErrorInfo();

    // Both insert kinds open on the SQL of the unreadable view and succeed. The rowset does not
    // run its SELECT, and MoveNext reports the end at once without reading.
    for (RowsetProperties p : {RowsetProperties::Append, RowsetProperties::Insert}) {
        ComPtr<IRowset> r = Rowset(s.Get(), sql, p, RowLayout::DatumStream);
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->HasChange());
        // Ids 2 and 3 follow the existing row 1.
        const std::int32_t id = p == RowsetProperties::Append ? 2 : 3;
        EXPECT_EQ(InsertDatumRow(r.Get(), id, -1, Utf16Bytes(u"new")), S_OK) << Narrow(TakeErrorText());
        EXPECT_EQ(MoveNext(r.Get()), DB_S_ENDOFROWSET);
    }
    WorkspaceDb db(Folder());
    // The old row plus the two rows that came in through the trigger.
    EXPECT_EQ(db.Count("tblQDatumOverflow130"), 3);
    EXPECT_EQ(*db.Overflow()[2].Datum, u"new");  // text: the view's column is ntext
}

// ---- Statements, schema and column information ------------------------------------

TEST_F(SqliteBackend, StatementErrorsCarrySqlitesMessage) {
    ComPtr<ISession> s = Open();
    EXPECT_EQ(ExecuteCommand(s.Get(), u"SELEC 1"), DB_E_ERRORSINCOMMAND);
    ProviderErrorRecord r = TakeOnlyRecord();
    EXPECT_TRUE(Has(r.description, u"syntax error")) << Narrow(r.description);
    EXPECT_TRUE(r.iid == IID_ICommand);
    EXPECT_EQ(r.source, u"SQLite");
    ComPtr<IRowset> t;
    EXPECT_EQ(OpenTableRowset(s.Get(), u"tblQMissing", RowLayout::DatumStream, t), DB_E_NOTABLE);
    EXPECT_TRUE(Has(TakeOnlyRecord().description, u"no such table: tblQMissing"));
    // One statement at a time: a second one is refused and nothing runs.
    WorkspaceDb(Folder()).Exec("INSERT INTO OidToClassNames VALUES (1, 'C')");
    // The first statement is valid, yet nothing runs: the row count below is still 1.
    EXPECT_EQ(ExecuteCommand(s.Get(), u"DELETE FROM OidToClassNames; DROP TABLE tblQAudit130"),
              DB_E_ERRORSINCOMMAND);
    EXPECT_TRUE(Has(TakeOnlyRecord().description, u"more than one statement"));
    EXPECT_EQ(WorkspaceDb(Folder()).Count("OidToClassNames"), 1);
    // A trailing semicolon and comment still make one statement.
    EXPECT_EQ(ExecuteCommand(s.Get(), u"DELETE FROM OidToClassNames ; -- emptied\n"), S_OK);
    EXPECT_EQ(WorkspaceDb(Folder()).Count("OidToClassNames"), 0);
    // Text with no statement in it is an invalid argument, not a command error.
    EXPECT_EQ(ExecuteCommand(s.Get(), u" -- nothing"), E_INVALIDARG);
    GetErrorInfo();
    EXPECT_EQ(ExecuteCommand(s.Get(), u"DELETE FROM OidToClassNames", RowsetProperties::Delete), S_OK);
    // One column against the six that the attribute layout binds.
    EXPECT_EQ(OpenCommandRowset(s.Get(), u"SELECT OID FROM OidToClassNames", RowsetProperties::None,
                                RowLayout::Attribute, t),
              DB_E_ERRORSINCOMMAND);
    EXPECT_TRUE(Has(TakeOnlyRecord().description, u"gives 1 columns; the row layout binds 6"));
    // Inserts need one table to go to.
    EXPECT_EQ(OpenCommandRowset(s.Get(), u"SELECT OverflowID + 1, InUse, Datum FROM tblQDatumOverflow130",
                                RowsetProperties::Insert, RowLayout::DatumStream, t),
              DB_E_ERRORSOCCURRED);
    GetErrorInfo();
}

TEST_F(SqliteBackend, TablesSchemaListsTablesOnly) {
    {
        WorkspaceDb db(Folder());
        // AUTOINCREMENT makes SQLite's internal sqlite_sequence table, a view takes a
        // workspace-like name, and one table name is 130 characters long. Of these, only real
        // tables may be listed, and the long name is cut to 128.
        db.Exec(
            "CREATE TABLE Counted (id integer PRIMARY KEY AUTOINCREMENT);"  // makes sqlite_sequence
            "INSERT INTO Counted DEFAULT VALUES;"
            "CREATE VIEW tblQAttributes120 AS SELECT 1 AS x;"
            "CREATE TABLE " +
            std::string(130, 'L') + " (a integer)");
    }
    ComPtr<ISession> s = Open();
    ComPtr<IRowset> t;
    ASSERT_EQ(OpenTablesSchema(s.Get(), t), S_OK);
    std::vector<std::u16string> names;
    HRESULT hr;
    bool cut = false;
    while (SUCCEEDED(hr = MoveNext(t.Get())) && hr != DB_S_ENDOFROWSET) {
        EXPECT_EQ(t->TableBuffer().TABLE_TYPE, u"TABLE");
        // DB_S_ERRORSOCCURRED marks the row whose name was cut.
        if (hr == DB_S_ERRORSOCCURRED) {
            cut = true;
            EXPECT_EQ(t->TableBuffer().TABLE_NAME, std::u16string(128, u'L'));
        }
        names.push_back(t->TableBuffer().TABLE_NAME);
        // Making a table while the list is walked does not disturb the walk.
        if (names.size() == 1) {
            EXPECT_EQ(ExecuteCommand(s.Get(), u"CREATE TABLE Zeta (a integer)"), S_OK);
        }
    }
    EXPECT_EQ(hr, DB_S_ENDOFROWSET);
    EXPECT_TRUE(cut);
    const std::vector<std::u16string> expected = {u"Counted",
                                                  std::u16string(128, u'L'),
                                                  u"OidToClassNames",
                                                  u"DisplayNameToOid",
                                                  u"tblQAttributeChanges130",
                                                  u"tblQAttributes130",
                                                  u"tblQAudit130",
                                                  u"tblQDatumBlob170",
                                                  u"tblQDatumOverflow130",
                                                  u"tblQTransactions130"};
    // The schema rowset's order is not checked; both lists are sorted before comparing. The ten
    // names are Counted, the cut name and the fixture's eight tables.
    std::vector<std::u16string> sortedNames = names, sortedExpected = expected;
    std::sort(sortedNames.begin(), sortedNames.end());
    std::sort(sortedExpected.begin(), sortedExpected.end());
    EXPECT_EQ(sortedNames, sortedExpected);
}

TEST_F(SqliteBackend, ColumnInformationFollowsTheDeclaredTypes) {
    // Each declared type and the type and size expected for it. Among them: tinyint is widened to
    // I4, bit is BOOL of size 2, spaces inside the parentheses are allowed, a type with no length
    // is kLongColumnSize, and an empty type is bytes.
    const struct {
        const char* declared;
        std::uint16_t type;
        std::uint64_t size;
    } cases[] = {
        {"integer", DBTYPE_I4, 4},
        {"int", DBTYPE_I4, 4},
        {"tinyint", DBTYPE_I4, 4},
        {"smallint", DBTYPE_I2, 2},
        {"bit", DBTYPE_BOOL, 2},
        {"bigint", DBTYPE_I8, 8},
        {"nvarchar(255)", DBTYPE_WSTR, 255},
        {"varchar( 40 )", DBTYPE_WSTR, 40},
        {"NVARCHAR2(2000)", DBTYPE_WSTR, 2000},
        {"nvarchar", DBTYPE_WSTR, kLongColumnSize},
        {"nchar", DBTYPE_WSTR, kLongColumnSize},
        {"ntext", DBTYPE_WSTR, kLongColumnSize},
        {"text", DBTYPE_WSTR, kLongColumnSize},
        {"memo", DBTYPE_WSTR, kLongColumnSize},
        {"clob", DBTYPE_WSTR, kLongColumnSize},
        {"nclob", DBTYPE_WSTR, kLongColumnSize},
        {"longtext", DBTYPE_WSTR, kLongColumnSize},
        {"blob", DBTYPE_BYTES, kLongColumnSize},
        {"longbinary", DBTYPE_BYTES, kLongColumnSize},
        {"varbinary", DBTYPE_BYTES, kLongColumnSize},
        {"varbinary(100)", DBTYPE_BYTES, 100},
        {"image", DBTYPE_BYTES, kLongColumnSize},
        {"bytea", DBTYPE_BYTES, kLongColumnSize},
        {"", DBTYPE_BYTES, kLongColumnSize},
        {"real", DBTYPE_R8, 8},
        {"float", DBTYPE_R8, 8},
        {"double precision", DBTYPE_R8, 8},
        {"datetime", DBTYPE_DATE, 8},
    };
    // Builds one table with a column c0, c1, … for each case, in case order, so a column's ordinal
    // is its index plus one.
    std::string create = "CREATE TABLE Typed (";
    for (std::size_t i = 0; i < std::size(cases); ++i)
        create += (i ? ", c" : "c") + std::to_string(i) + " " + cases[i].declared;
    create += ")";
    WorkspaceDb(Folder()).Exec(create);

    ComPtr<ISession> s = Open();
    ComPtr<IRowset> r;
    ASSERT_EQ(OpenTableRowset(s.Get(), u"Typed", RowLayout::Attribute, r), S_OK);
    std::vector<ColumnInfo> columns;
    ASSERT_EQ(GetColumnInfo(r.Get(), columns), S_OK);
    ASSERT_EQ(columns.size(), std::size(cases));
    for (std::size_t i = 0; i < columns.size(); ++i) {
        EXPECT_EQ(columns[i].ordinal, i + 1);
        EXPECT_EQ(columns[i].name, Widen("c" + std::to_string(i)));
        EXPECT_EQ(columns[i].type, cases[i].type) << cases[i].declared;
        EXPECT_EQ(columns[i].columnSize, cases[i].size) << cases[i].declared;
    }

    // The overflow Datum column of a fixture workspace: long wide text, or
    // the declared chunk size.
    ComPtr<IRowset> o;
    ASSERT_EQ(OpenTableRowset(s.Get(), u"tblQDatumOverflow130", RowLayout::DatumStream, o), S_OK);
    ASSERT_EQ(GetColumnInfo(o.Get(), columns), S_OK);
    ASSERT_EQ(columns.size(), 3u);
    EXPECT_EQ(columns[2].name, u"Datum");
    EXPECT_EQ(columns[2].type, DBTYPE_WSTR);
    EXPECT_EQ(columns[2].columnSize, kLongColumnSize);
}

// ---- A database in memory -------------------------------------------------------

// The names of the tables a data source's database holds.
std::vector<std::u16string> TableNames(IDataSource* ds) {
    ComPtr<ISession> s;
    EXPECT_EQ(OpenSession(ds, s), S_OK);
    ComPtr<IRowset> tables;
    EXPECT_EQ(OpenTablesSchema(s.Get(), tables), S_OK);
    std::vector<std::u16string> names;
    while (tables && MoveNext(tables.Get()) == S_OK) names.push_back(tables->TableBuffer().TABLE_NAME);
    return names;
}

// Made empty and private to its data source; its transactions are all or
// nothing; a blob of unknown length, longer than a piece, is spilled to the
// temporary folder (the database has no folder of its own) and goes in
// whole.
TEST(SqliteMemory, AnEmptyPrivateDatabaseWithTransactionsAndLongValues) {
    // Two memory databases, to show that tables made in one do not appear in the other.
    ComPtr<IDataSource> ds, other;
    ASSERT_EQ(OpenMemoryDataSource(ds), S_OK) << Narrow(TakeErrorText());
    ASSERT_EQ(OpenMemoryDataSource(other), S_OK) << Narrow(TakeErrorText());
    std::vector<Variant> name;
    ASSERT_EQ(GetDataSourceInfo(ds.Get(), {DataSourceProperty::DbmsName}, name), S_OK);
    EXPECT_EQ(name.at(0).str, u"SQLite");
    EXPECT_TRUE(TableNames(ds.Get()).empty());

    ComPtr<ISession> s;
    ASSERT_EQ(OpenSession(ds.Get(), s), S_OK);
    // One statement per call, as the backend refuses text with more than one.
    for (const std::string& sql : fixture::SchemaStatements())
        ASSERT_EQ(ExecuteCommand(s.Get(), Widen(sql)), S_OK) << sql << Narrow(TakeErrorText());
    // The eight schema tables are in ds, while other stays empty.
    EXPECT_EQ(TableNames(ds.Get()).size(), 8u);
    EXPECT_TRUE(TableNames(other.Get()).empty());

    // This insert is aborted. The single row read at the end shows it never landed.
    ASSERT_EQ(ds->BeginTransaction(false), S_OK);
    ASSERT_EQ(
        ExecuteCommand(s.Get(), u"INSERT INTO tblQDatumBlob170 (BlobID, InUse, Datum) VALUES (9, 0, NULL)"),
        S_OK);
    ASSERT_EQ(ds->AbortTransaction(), S_OK);

    // Two pieces and 5 bytes, so the value is longer than one piece.
    const std::vector<unsigned char> bytes = RandomBytes(PieceBytes() * 2 + 5);
    ASSERT_EQ(ds->BeginTransaction(false), S_OK);
    ComPtr<IRowset> insert;
    ASSERT_EQ(OpenCommandRowset(s.Get(), kBlobRowDefaultSql, RowsetProperties::Append, RowLayout::DatumStream,
                                insert),
              S_OK);
    DatumStreamRow& row = insert->DatumBuffer();
    row.Id = 1;
    row.InUse = -1;
    row.Datum = MemoryReadStream::Create(bytes);
    // Ten more bytes are claimed than the stream holds, but the length is marked as not exact.
    // Here the value is read to the stream's end and stored, where a short exact length was
    // refused.
    row.DatumLength = bytes.size() + 10;
    row.DatumLengthExact = false;
    ASSERT_EQ(InsertRow(insert.Get()), S_OK) << Narrow(TakeErrorText());
    CloseRowset(insert);
    ASSERT_EQ(ds->CommitTransaction(), S_OK) << Narrow(TakeErrorText());

    ComPtr<IRowset> read;
    ASSERT_EQ(
        OpenCommandRowset(s.Get(), kBlobRowDefaultSql, RowsetProperties::None, RowLayout::DatumStream, read),
        S_OK);
    ASSERT_EQ(MoveNext(read.Get()), S_OK);
    EXPECT_EQ(read->DatumBuffer().Id, 1);
    // The value comes back whole, 2 × PieceBytes() + 5 bytes: not cut at a piece and not padded to
    // the stated length.
    EXPECT_EQ(StreamBytes(read->DatumBuffer().Datum.Get()), bytes);
    EXPECT_EQ(MoveNext(read.Get()), DB_S_ENDOFROWSET);
}

}  // namespace
}  // namespace tq::db

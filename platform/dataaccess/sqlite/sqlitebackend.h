// The SQLite backend of the data access layer: one embedded connection per
// data source, shared by its sessions and their rowsets.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dataaccess/dataaccess.h"

namespace tq::db::sqlite {

constexpr const char16_t* kSource = u"SQLite";

// How long a statement waits for a lock another connection holds before it
// fails, unless the data link sets "Busy Timeout" (milliseconds).
constexpr int kDefaultBusyTimeoutMs = 5000;

// The OLE DB type and column size reported for a declared column type.
struct ColumnType {
    std::uint16_t type = DBTYPE_EMPTY;
    std::uint64_t size = 0;
};
ColumnType MapDeclaredType(const char* declared);

// True when SQLite gives a column of this declared type TEXT affinity.
bool HasTextAffinity(const char* declared);

// The page cache of a connection, in KiB: larger than the default 2 MB, for
// a restore keeps five indexes of the attribute table up to date, and the
// default makes that re-read the same pages again and again. While a text
// value of more than kLargeValueBytes goes into its row, the cache is
// kLargeValueCacheKiB: the value's pages only pass through it.
constexpr int kCacheKiB = 16384;
constexpr std::size_t kLargeValueBytes = 4 << 20;
constexpr int kLargeValueCacheKiB = 2048;
// Sets the page cache of db (nothing stored changes).
void SetCacheKiB(sqlite3* db, int kib);

// The HRESULT for an SQLite result code.
HRESULT HrFromSqlite(int rc);

// Leaves a provider record with SQLite's message for rc on db (what
// sqlite3_errmsg says, with a word on the wait for a lock) and returns the
// matching HRESULT; context, when given, is put in front of the message.
HRESULT SqliteError(sqlite3* db, int rc, const IID& iid, std::u16string_view context = {});

// As SqliteError for a statement that could not be prepared: a plain
// SQLITE_ERROR there is a fault in the command text (DB_E_ERRORSINCOMMAND).
HRESULT PrepareError(sqlite3* db, int rc, const IID& iid);

// A record of the backend's own, for a failure SQLite did not report.
HRESULT BackendError(HRESULT hr, const IID& iid, std::u16string description);

// "name" with inner quotes doubled: an identifier SQLite reads literally.
std::string QuoteIdentifier(std::string_view name);

// The statement that owns a prepared statement handle.
class Statement {
  public:
    Statement() = default;
    explicit Statement(sqlite3_stmt* s) : s_(s) {}
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement(Statement&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
    Statement& operator=(Statement&& o) noexcept {
        if (this != &o) {
            Reset();
            s_ = o.s_;
            o.s_ = nullptr;
        }
        return *this;
    }
    ~Statement() { Reset(); }
    void Reset() {
        if (s_) sqlite3_finalize(s_);
        s_ = nullptr;
    }
    sqlite3_stmt* Get() const { return s_; }
    sqlite3_stmt** Put() {
        Reset();
        return &s_;
    }
    explicit operator bool() const { return s_ != nullptr; }

  private:
    sqlite3_stmt* s_ = nullptr;
};

// Prepares the one statement of a command text. Text after it may hold only
// blanks, ";" and comments: a second statement is refused, not run, so text
// built into a command can never add one.
HRESULT PrepareOne(sqlite3* db, const std::string& text, const IID& iid, Statement& statement);

class SqliteDataSource;
class SqliteSession;

class SqliteDataSource final : public IDataSource {
  public:
    SqliteDataSource(std::u16string path, bool readOnly, int busyTimeoutMs, int maxLength = 0)
        : path_(std::move(path)), readOnly_(readOnly), busyTimeoutMs_(busyTimeoutMs), maxLength_(maxLength) {}
    // A database in memory, empty when initialised (see OpenMemoryDataSource).
    struct InMemory {};
    explicit SqliteDataSource(InMemory)
        : path_(kMemoryName), readOnly_(false), busyTimeoutMs_(0), maxLength_(0), inMemory_(true) {}
    static constexpr const char16_t* kMemoryName = u":memory:";

    HRESULT QueryInterface(const IID& iid, void** out) override;
    std::uint32_t AddRef() override { return count_.Add(); }
    std::uint32_t Release() override;

    HRESULT Initialize() override;
    HRESULT GetProperties(const std::vector<DataSourceProperty>& ids, std::vector<Variant>& values) override;
    HRESULT CreateSession(ComPtr<ISession>& session) override;
    HRESULT BeginTransaction(bool readOnly) override;
    HRESULT CommitTransaction() override;
    HRESULT AbortTransaction() override;
    // sqlite3_interrupt for a running statement; a wait for another
    // connection's lock gives up too (see BusyWait).
    HRESULT Interrupt() override;

    sqlite3* Db() const { return db_; }
    // The folder of the database file: where a long value whose length is
    // not known ahead is spilled (the system's temporary folder for a
    // database in memory).
    std::string Folder() const;
    int BusyTimeoutMs() const { return busyTimeoutMs_; }

    // Bulk loads. Inside a write transaction, the first rowset opened for
    // inserts into an empty table drops that table's plain (not unique)
    // indexes: the rows go in without index upkeep, and the indexes are
    // built again in one pass, in the same transaction, before anything else
    // runs on the connection or the transaction commits. A rollback brings
    // them back by itself. Unique indexes stay, so duplicate keys are still
    // refused row by row. Best effort: where dropping fails, the indexes stay.
    void DeferIndexes(const std::string& table);
    // Builds the indexes DeferIndexes dropped; S_OK when there are none.
    // Tables set aside (SetTableAside) are dropped first.
    HRESULT BuildDeferredIndexes();

    // Emptying a table whose rows a restore replaces, inside a write
    // transaction: the table is renamed aside and an empty one made in its
    // place, so the new rows go into pages a rollback need not copy back (a
    // delete would journal every page it frees, and the new rows would then
    // be journaled again as they reuse them). The new table's indexes that
    // can wait are built after the load; the old table is dropped, its pages
    // freed without being overwritten or journaled, when the indexes are
    // built. S_FALSE where the table cannot be set aside without changing
    // something else (a view, a trigger, a foreign key or an AUTOINCREMENT
    // counter naming it): the caller deletes its rows.
    HRESULT SetTableAside(const std::string& table);
    // Set by Interrupt until the transaction ends: work made of many steps
    // (a long value written in pieces) stops between them.
    bool Interrupted() const { return interrupted_; }

    // The statements of an insert-only rowset, kept when it closes for the
    // next one opened with the same text and layout: a restore renews its
    // insert rowsets thousands of times, and preparing the two statements
    // costs more than a row. Whatever may change the schema (any other
    // statement run on the connection) forgets them; a rowset opened before
    // that gives none back (see Generation).
    struct KeptInsert {
        std::string sql;
        RowLayout layout = RowLayout::Attribute;
        Statement select, insert;
        bool datumIsText = false;
    };
    bool TakeKept(const std::string& sql, RowLayout layout, KeptInsert& kept);
    void Keep(KeptInsert kept);
    void ForgetKept() {
        kept_.clear();
        ++generation_;
    }
    // Changes whenever kept statements are forgotten.
    std::uint64_t Generation() const { return generation_; }

  private:
    ~SqliteDataSource();
    // The database file as Initialize finds it before opening it: S_OK, or
    // why it is no database to open.
    HRESULT CheckFile(const std::string& file) const;
    HRESULT Run(const char* sql, const IID& iid);
    // Runs sql with freed pages left as they are (secure_delete FAST): a
    // dropped table's pages are neither zeroed nor journaled.
    HRESULT RunFreeingFast(const std::string& sql);
    HRESULT DropTablesSetAside();
    // The transaction's pages written out in slices before the commit, the
    // stop looked at between them, so that the commit's own sync (which no
    // stop reaches) has little left to wait for.
    HRESULT WriteBackInSlices();
    HRESULT Stopped(const IID& iid) const;
    std::vector<std::string> setAside_;  // their names, dropped before the commit
    std::vector<KeptInsert> kept_;
    std::uint64_t generation_ = 0;
    bool writeTransaction_ = false;
    std::vector<std::string> deferredIndexes_;  // their CREATE INDEX statements
    std::vector<std::string> deferTried_;       // tables looked at in this transaction
    RefCount count_;
    std::u16string path_;
    bool readOnly_;
    int busyTimeoutMs_;
    int maxLength_;
    bool inMemory_ = false;
    sqlite3* db_ = nullptr;
    bool inTransaction_ = false;
    // The connection as Interrupt may see it from another thread: set once
    // it is open, cleared before it closes.
    std::atomic<sqlite3*> interruptible_{nullptr};
    // Set by Interrupt until the transaction ends or another begins: a lock
    // wait gives up at once.
    std::atomic<bool> interrupted_{false};
    // The busy handler: waits for a lock up to the busy timeout, and gives
    // up when the data source was interrupted or the program asked to stop.
    static int BusyWait(void* self, int count);
};

class SqliteSession final : public ISession {
  public:
    explicit SqliteSession(ComPtr<SqliteDataSource> dataSource) : dataSource_(std::move(dataSource)) {}

    HRESULT QueryInterface(const IID& iid, void** out) override;
    std::uint32_t AddRef() override { return count_.Add(); }
    std::uint32_t Release() override;

    HRESULT ExecuteCommand(std::u16string_view sql, RowsetProperties properties) override;
    HRESULT OpenCommandRowset(const char16_t* sql, RowsetProperties properties, RowLayout layout,
                              ComPtr<IRowset>& rowset) override;
    HRESULT OpenTableRowset(std::u16string_view table, RowLayout layout, ComPtr<IRowset>& rowset) override;
    HRESULT OpenTablesSchema(ComPtr<IRowset>& rowset) override;
    HRESULT EmptyTable(std::u16string_view table) override;

    sqlite3* Db() const { return dataSource_->Db(); }
    SqliteDataSource* DataSource() const { return dataSource_.Get(); }

  private:
    ~SqliteSession() = default;
    RefCount count_;
    ComPtr<SqliteDataSource> dataSource_;
};

// Makes the rowsets of a session (sqliterowset.cpp).
HRESULT CreateCommandRowset(ComPtr<SqliteSession> session, const std::u16string& sql,
                            RowsetProperties properties, RowLayout layout, const IID& iid,
                            ComPtr<IRowset>& rowset);
HRESULT CreateTablesRowset(ComPtr<SqliteSession> session, std::vector<TableInfoRow> rows,
                           ComPtr<IRowset>& rowset);

}  // namespace tq::db::sqlite

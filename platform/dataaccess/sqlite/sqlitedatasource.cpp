// The SQLite data source and its sessions.
//
// Data link keys read here: "Data Source" (the database file; relative to the
// folder of the data link), "Mode" ("Read" opens the file read-only) and
// "Busy Timeout" (milliseconds a statement waits for another connection's
// lock, 5000 when absent; a stop of the program ends the wait at once) and
// "Max Length" (SQLite's length limit for the connection, in bytes, below its
// own: the largest value, and row, it stores or reads; absent: the library's
// limit). The file must exist: it is never created, so a misspelt name fails
// instead of becoming an empty database. A database in memory
// (OpenMemoryDataSource) is named by no data link and made when opened.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/crt/format.h"
#include "platform/crt/interrupt.h"
#include "platform/crt/utf.h"
#include "platform/dataaccess/errors.h"
#include "platform/dataaccess/providers.h"
#include "platform/dataaccess/sqlite/readaheadvfs.h"
#include "platform/dataaccess/sqlite/sqlitebackend.h"

namespace tq::db {

namespace {

bool IsReadOnlyMode(std::u16string_view mode) {
    bool read = false, write = false;
    std::size_t pos = 0;
    while (pos <= mode.size()) {
        std::size_t end = mode.find(u'|', pos);
        if (end == std::u16string_view::npos) end = mode.size();
        std::u16string_view token = mode.substr(pos, end - pos);
        while (!token.empty() && token.front() == u' ') token.remove_prefix(1);
        while (!token.empty() && token.back() == u' ') token.remove_suffix(1);
        if (IEquals(token, u"Read")) read = true;
        if (IEquals(token, u"Write") || IEquals(token, u"ReadWrite")) write = true;
        pos = end + 1;
    }
    return read && !write;
}

// A decimal number of the data link of at most max; value stays as it was
// when the key is absent. False for anything else.
bool ReadNumber(const InitProperties& properties, std::u16string_view key, std::uint64_t max,
                std::uint64_t& value) {
    const std::optional<std::u16string> t = properties.Get(key);
    if (!t) return true;
    std::uint64_t v = 0;
    if (t->empty() || t->size() > 10) return false;
    for (char16_t c : *t) {
        if (c < u'0' || c > u'9') return false;
        v = v * 10 + static_cast<unsigned>(c - u'0');
    }
    if (v > max) return false;
    value = v;
    return true;
}

}  // namespace

HRESULT CreateSqliteDataSource(const InitProperties& properties, const std::u16string& baseFolder,
                               ComPtr<IDataSource>& dataSource) {
    using namespace sqlite;
    dataSource = nullptr;
    const std::u16string file = properties.Get(u"Data Source").value_or(u"");
    if (file.empty())
        return BackendError(E_INVALIDARG, IID_IDataInitialize,
                            u"The data link names no SQLite database file (its Data Source is empty).");

    std::uint64_t busyMs = kDefaultBusyTimeoutMs;
    if (!ReadNumber(properties, u"Busy Timeout", 600000, busyMs))
        return BackendError(
            E_INVALIDARG, IID_IDataInitialize,
            u"The data link's Busy Timeout must be a number of milliseconds from 0 to 600000.");
    std::uint64_t maxLength = 0;
    if (!ReadNumber(properties, u"Max Length", 2147483647, maxLength) ||
        (properties.Get(u"Max Length") && maxLength == 0))
        return BackendError(E_INVALIDARG, IID_IDataInitialize,
                            u"The data link's Max Length must be a number of bytes from 1 to 2147483647.");
    const bool readOnly = IsReadOnlyMode(properties.Get(u"Mode").value_or(u""));

    std::filesystem::path path(Utf16ToUtf8(file));
    if (path.is_relative()) {
        std::error_code ec;
        std::filesystem::path base = baseFolder.empty() ? std::filesystem::current_path(ec)
                                                        : std::filesystem::path(Utf16ToUtf8(baseFolder));
        path = base / path;
    }
    path = path.lexically_normal();
    dataSource = ComPtr<IDataSource>(new SqliteDataSource(
        Utf8ToUtf16(path.string()), readOnly, static_cast<int>(busyMs), static_cast<int>(maxLength)));
    return S_OK;
}

HRESULT CreateSqliteMemoryDataSource(ComPtr<IDataSource>& dataSource) {
    dataSource = ComPtr<IDataSource>(new sqlite::SqliteDataSource(sqlite::SqliteDataSource::InMemory{}));
    return S_OK;
}

namespace sqlite {

SqliteDataSource::~SqliteDataSource() {
    // Statements of rowsets still alive keep the connection open until they
    // are finalised; every rowset holds its session, which holds this object.
    kept_.clear();
    interruptible_ = nullptr;
    if (db_) sqlite3_close_v2(db_);
}

bool SqliteDataSource::TakeKept(const std::string& sql, RowLayout layout, KeptInsert& kept) {
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
        if (it->layout == layout && it->sql == sql) {
            kept = std::move(*it);
            kept_.erase(it);
            return true;
        }
    }
    return false;
}

void SqliteDataSource::Keep(KeptInsert kept) {
    constexpr std::size_t kMaxKept = 8;  // a restore uses three
    if (kept_.size() >= kMaxKept) kept_.erase(kept_.begin());
    kept_.push_back(std::move(kept));
}

HRESULT SqliteDataSource::QueryInterface(const IID& iid, void** out) {
    return AnswerInterface(static_cast<IDataSource*>(this),
                           iid == IID_IUnknown || iid == IID_IDBInitialize || iid == IID_IDBProperties ||
                               iid == IID_IDBCreateSession || iid == IID_ITransactionLocal,
                           out);
}

std::uint32_t SqliteDataSource::Release() {
    return count_.Release([this] { delete this; });
}

std::string SqliteDataSource::Folder() const {
    if (inMemory_) {
        std::error_code ec;
        return std::filesystem::temp_directory_path(ec).string();
    }
    return std::filesystem::path(Utf16ToUtf8(path_)).parent_path().string();
}

HRESULT SqliteDataSource::CheckFile(const std::string& file) const {
    struct stat st {};
    if (stat(file.c_str(), &st) != 0) {
        const int err = errno;
        if (err == ENOENT)
            return BackendError(
                HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), IID_IDBInitialize,
                FormatW(u"The database file '%ls' does not exist (it is not created).", VisibleText(path_)));
        return BackendError(HresultFromErrno(err), IID_IDBInitialize,
                            FormatW(u"The database file '%ls' cannot be reached: %hs.", VisibleText(path_),
                                    std::strerror(err)));
    }
    if (S_ISDIR(st.st_mode))
        return BackendError(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), IID_IDBInitialize,
                            FormatW(u"The database file '%ls' is a folder.", VisibleText(path_)));
    // A device or a pipe is no database, and SQLite would leave its journal
    // beside it (/dev/zero-journal).
    if (!S_ISREG(st.st_mode))
        return BackendError(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), IID_IDBInitialize,
                            FormatW(u"The database file '%ls' is not a regular file.", VisibleText(path_)));
    return S_OK;
}

HRESULT SqliteDataSource::Initialize() {
    if (db_) return S_OK;
    const std::string file = Utf16ToUtf8(path_);
    if (!inMemory_) {
        if (HRESULT hr = CheckFile(file); FAILED(hr)) return hr;
    }

    // No SQLITE_OPEN_CREATE for a file: a file that vanished in between is
    // not made anew. No SQLITE_OPEN_URI: the name is a file name, nothing
    // else. One thread uses a connection at a time: no need for SQLite's own
    // locking. A database in memory is made here, and has no file to read
    // ahead.
    const int flags = (inMemory_   ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_MEMORY
                       : readOnly_ ? SQLITE_OPEN_READONLY
                                   : SQLITE_OPEN_READWRITE) |
                      SQLITE_OPEN_NOMUTEX;
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(file.c_str(), &db, flags, inMemory_ ? nullptr : sqlite::ReadAheadVfsName());
    const std::u16string context = FormatW(u"Opening '%ls'", VisibleText(path_));
    if (rc != SQLITE_OK) {
        HRESULT hr = SqliteError(db, rc, IID_IDBInitialize, context);
        sqlite3_close_v2(db);
        return hr;
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_handler(db, BusyWait, this);
    if (maxLength_ > 0 && maxLength_ < sqlite3_limit(db, SQLITE_LIMIT_LENGTH, -1))
        sqlite3_limit(db, SQLITE_LIMIT_LENGTH, maxLength_);

    // SQLite reads the file only when it is first used: read the schema now,
    // so that a file that is not a database (or is locked) fails here.
    Statement probe;
    rc = sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master", -1, probe.Put(), nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(probe.Get());
    if (rc != SQLITE_ROW) {
        HRESULT hr = SqliteError(db, rc, IID_IDBInitialize, context);
        probe.Reset();
        sqlite3_close_v2(db);
        return hr;
    }
    probe.Reset();
    SetCacheKiB(db, kCacheKiB);
    db_ = db;
    interruptible_ = db;
    return S_OK;
}

HRESULT SqliteDataSource::GetProperties(const std::vector<DataSourceProperty>& ids,
                                        std::vector<Variant>& values) {
    values.clear();
    if (!db_) return BackendError(E_UNEXPECTED, IID_IDBProperties, u"The data source is not initialised.");
    for (DataSourceProperty id : ids) {
        switch (id) {
            case DataSourceProperty::DataSourceName:
                values.push_back(Variant::Bstr(path_));
                break;
            case DataSourceProperty::DbmsName:
                values.push_back(Variant::Bstr(u"SQLite"));
                break;
            case DataSourceProperty::DbmsVersion:
                values.push_back(Variant::Bstr(Utf8ToUtf16(sqlite3_libversion())));
                break;
            case DataSourceProperty::MaxValueBytes:
                values.push_back(Variant::I8(sqlite3_limit(db_, SQLITE_LIMIT_LENGTH, -1)));
                break;
        }
    }
    return S_OK;
}

HRESULT SqliteDataSource::CreateSession(ComPtr<ISession>& session) {
    session = nullptr;
    if (!db_) return BackendError(E_UNEXPECTED, IID_IDBCreateSession, u"The data source is not initialised.");
    session = ComPtr<ISession>(new SqliteSession(ComPtr<SqliteDataSource>(this)));
    return S_OK;
}

HRESULT SqliteDataSource::Run(const char* sql, const IID& iid) {
    ForgetKept();
    Statement s;
    int rc = sqlite3_prepare_v2(db_, sql, -1, s.Put(), nullptr);
    if (rc == SQLITE_OK) {
        do rc = sqlite3_step(s.Get());
        while (rc == SQLITE_ROW);
    }
    if (rc != SQLITE_OK && rc != SQLITE_DONE) return SqliteError(db_, rc, iid);
    return S_OK;
}

void SetCacheKiB(sqlite3* db, int kib) {
    sqlite3_exec(db, ("PRAGMA cache_size = -" + std::to_string(kib)).c_str(), nullptr, nullptr, nullptr);
}

int SqliteDataSource::BusyWait(void* self, int count) {
    constexpr int kStepMs = 10;
    const auto* source = static_cast<const SqliteDataSource*>(self);
    if (source->interrupted_ || PendingInterrupt()) return 0;
    if (count >= source->busyTimeoutMs_ / kStepMs) return 0;
    sqlite3_sleep(kStepMs);
    return 1;
}

HRESULT SqliteDataSource::Interrupt() {
    interrupted_ = true;
    if (sqlite3* db = interruptible_.load()) sqlite3_interrupt(db);
    return S_OK;
}

HRESULT SqliteDataSource::BeginTransaction(bool readOnly) {
    interrupted_ = false;
    if (!db_)
        return BackendError(E_UNEXPECTED, IID_ITransactionLocal, u"The data source is not initialised.");
    if (inTransaction_ || !sqlite3_get_autocommit(db_))
        return BackendError(E_UNEXPECTED, IID_ITransactionLocal, u"A transaction is already running.");
    // A write transaction takes the write lock at once (waiting for it as
    // long as the busy timeout allows), so a restore never fails half-way
    // for want of it. A read transaction reads at once too: the snapshot is
    // the database as it was when the transaction began.
    HRESULT hr = Run(readOnly ? "BEGIN" : "BEGIN IMMEDIATE", IID_ITransactionLocal);
    if (FAILED(hr)) return hr;
    if (readOnly) {
        hr = Run("SELECT count(*) FROM sqlite_master", IID_ITransactionLocal);
        if (FAILED(hr)) {
            ComPtr<ErrorInfo> keep = GetErrorInfo();
            Run("ROLLBACK", IID_ITransactionLocal);
            SetErrorInfo(keep);
            return hr;
        }
    }
    // A read transaction walks whole tables: their pages are read ahead in
    // large blocks until it ends.
    if (readOnly) sqlite::SetReadAhead(db_, true);
    inTransaction_ = true;
    writeTransaction_ = !readOnly;
    deferredIndexes_.clear();
    deferTried_.clear();
    setAside_.clear();
    return S_OK;
}

void SqliteDataSource::DeferIndexes(const std::string& table) {
    if (!db_ || !inTransaction_ || !writeTransaction_) return;
    for (const std::string& t : deferTried_)
        if (t == table) return;
    deferTried_.push_back(table);

    const std::string probe = "SELECT 1 FROM " + QuoteIdentifier(table) + " LIMIT 1";
    Statement s;
    if (sqlite3_prepare_v2(db_, probe.c_str(), -1, s.Put(), nullptr) != SQLITE_OK ||
        sqlite3_step(s.Get()) != SQLITE_DONE)
        return;  // rows already there (or no such table): rebuilding would cost more than upkeep
    std::vector<std::pair<std::string, std::string>> plain;
    // Plain indexes, and unique ones over the same columns as the primary
    // key (which stays and refuses the same duplicates while the rows go in).
    if (sqlite3_prepare_v2(db_,
                           "SELECT m.name, m.sql FROM pragma_index_list(?1) AS il JOIN sqlite_master AS m "
                           "ON m.type = 'index' AND m.name = il.name "
                           "WHERE il.origin = 'c' AND m.sql IS NOT NULL AND (il.\"unique\" = 0 OR ("
                           "il.partial = 0 AND EXISTS (SELECT 1 FROM pragma_index_list(?1) AS pk "
                           "WHERE pk.origin = 'pk' AND "
                           "(SELECT group_concat(name) FROM (SELECT name FROM pragma_index_info(pk.name) "
                           "ORDER BY name)) IS "
                           "(SELECT group_concat(name) FROM (SELECT name FROM pragma_index_info(il.name) "
                           "ORDER BY name)))))",
                           -1, s.Put(), nullptr) != SQLITE_OK ||
        sqlite3_bind_text(s.Get(), 1, table.c_str(), -1, SQLITE_TRANSIENT) != SQLITE_OK)
        return;
    while (sqlite3_step(s.Get()) == SQLITE_ROW) {
        const char* name = reinterpret_cast<const char*>(sqlite3_column_text(s.Get(), 0));
        const char* sql = reinterpret_cast<const char*>(sqlite3_column_text(s.Get(), 1));
        if (name && sql) plain.emplace_back(name, sql);
    }
    s.Reset();
    if (!plain.empty()) ForgetKept();
    for (const auto& [name, sql] : plain) {
        const std::string drop = "DROP INDEX " + QuoteIdentifier(name);
        if (sqlite3_exec(db_, drop.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) break;
        deferredIndexes_.push_back(sql);
    }
}

HRESULT SqliteDataSource::BuildDeferredIndexes() {
    if (HRESULT hr = DropTablesSetAside(); FAILED(hr)) return hr;
    while (!deferredIndexes_.empty()) {
        if (interrupted_) return Stopped(IID_ICommand);
        HRESULT hr = Run(deferredIndexes_.back().c_str(), IID_ICommand);
        if (FAILED(hr)) return hr;
        deferredIndexes_.pop_back();
    }
    return S_OK;
}

HRESULT SqliteDataSource::Stopped(const IID& iid) const {
    return BackendError(E_ABORT, iid, u"The work on the database was stopped.");
}

HRESULT SqliteDataSource::RunFreeingFast(const std::string& sql) {
    // Per connection, and put back at once: other work keeps the setting
    // the library was built with.
    int previous = -1;
    {
        Statement s;
        if (sqlite3_prepare_v2(db_, "PRAGMA secure_delete", -1, s.Put(), nullptr) == SQLITE_OK &&
            sqlite3_step(s.Get()) == SQLITE_ROW)
            previous = sqlite3_column_int(s.Get(), 0);
    }
    if (previous == 1) sqlite3_exec(db_, "PRAGMA secure_delete = FAST", nullptr, nullptr, nullptr);
    const HRESULT hr = Run(sql.c_str(), IID_ICommand);
    if (previous == 1) {
        ComPtr<ErrorInfo> keep = GetErrorInfo();
        sqlite3_exec(db_, "PRAGMA secure_delete = 1", nullptr, nullptr, nullptr);
        SetErrorInfo(keep);
    }
    return hr;
}

HRESULT SqliteDataSource::SetTableAside(const std::string& table) {
    if (!db_ || !inTransaction_ || !writeTransaction_) return S_FALSE;
    std::string name, createSql;
    Statement s;
    if (sqlite3_prepare_v2(db_,
                           "SELECT name, sql FROM sqlite_master WHERE type = 'table' AND name = ?1 "
                           "COLLATE NOCASE",
                           -1, s.Put(), nullptr) != SQLITE_OK ||
        sqlite3_bind_text(s.Get(), 1, table.c_str(), -1, SQLITE_TRANSIENT) != SQLITE_OK ||
        sqlite3_step(s.Get()) != SQLITE_ROW || !sqlite3_column_text(s.Get(), 1))
        return S_FALSE;  // the delete names what is wrong
    name = reinterpret_cast<const char*>(sqlite3_column_text(s.Get(), 0));
    createSql = reinterpret_cast<const char*>(sqlite3_column_text(s.Get(), 1));
    s.Reset();

    auto any = [&](const char* sql) {
        Statement q;
        return sqlite3_prepare_v2(db_, sql, -1, q.Put(), nullptr) != SQLITE_OK ||
               sqlite3_bind_text(q.Get(), 1, name.c_str(), -1, SQLITE_TRANSIENT) != SQLITE_OK ||
               sqlite3_step(q.Get()) != SQLITE_DONE;
    };
    const std::string quoted = QuoteIdentifier(name);
    // An empty table is left as it is.
    if (!any(("SELECT 1 FROM " + quoted + " LIMIT 1").c_str())) return S_OK;
    // Renaming rewrites views, triggers and foreign keys that name the
    // table, and takes its AUTOINCREMENT counter along: where there are
    // such, the rows are deleted instead.
    if (any("SELECT 1 FROM sqlite_master WHERE type IN ('view', 'trigger') AND ?1 IS NOT NULL") ||
        any("SELECT 1 FROM sqlite_master AS m, pragma_foreign_key_list(m.name) AS f "
            "WHERE m.type = 'table' AND f.\"table\" = ?1 COLLATE NOCASE") ||
        (any("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'sqlite_sequence' AND ?1 IS NOT "
             "NULL") &&
         any("SELECT 1 FROM sqlite_sequence WHERE name = ?1 COLLATE NOCASE")))
        return S_FALSE;

    // The table's own indexes (not those its constraints make, which come
    // with the new table). Plain ones, and unique ones over the primary
    // key's own columns, wait for the end of the load; any other unique
    // index must refuse duplicates from the first row, so it is made on the
    // new table at once, and dropped from the old one first (its name is
    // the database's).
    struct Index {
        std::string name, sql;
        bool waits;
    };
    std::vector<Index> indexes;
    if (sqlite3_prepare_v2(db_,
                           "SELECT m.name, m.sql, il.\"unique\" = 0 OR (il.partial = 0 AND ("
                           "EXISTS (SELECT 1 FROM pragma_index_list(?1) AS pk WHERE pk.origin = 'pk' AND "
                           "(SELECT group_concat(name) FROM (SELECT name FROM pragma_index_info(pk.name) "
                           "ORDER BY name)) IS "
                           "(SELECT group_concat(name) FROM (SELECT name FROM pragma_index_info(il.name) "
                           "ORDER BY name))) OR "
                           // A unique index over an INTEGER PRIMARY KEY, which is the rowid.
                           "((SELECT count(*) FROM pragma_index_info(il.name)) = 1 AND "
                           "(SELECT count(*) FROM pragma_table_info(?1) WHERE pk > 0) = 1 AND "
                           "(SELECT upper(type) = 'INTEGER' AND name = (SELECT name FROM "
                           "pragma_index_info(il.name)) FROM pragma_table_info(?1) WHERE pk > 0)))) "
                           "FROM pragma_index_list(?1) AS il JOIN sqlite_master AS m "
                           "ON m.type = 'index' AND m.name = il.name WHERE il.origin = 'c'",
                           -1, s.Put(), nullptr) != SQLITE_OK ||
        sqlite3_bind_text(s.Get(), 1, name.c_str(), -1, SQLITE_TRANSIENT) != SQLITE_OK)
        return S_FALSE;
    int rc;
    while ((rc = sqlite3_step(s.Get())) == SQLITE_ROW) {
        const char* n = reinterpret_cast<const char*>(sqlite3_column_text(s.Get(), 0));
        const char* q = reinterpret_cast<const char*>(sqlite3_column_text(s.Get(), 1));
        if (!n || !q) return S_FALSE;
        indexes.push_back({n, q, sqlite3_column_int(s.Get(), 2) != 0});
    }
    s.Reset();
    if (rc != SQLITE_DONE) return S_FALSE;

    std::string aside = "tq_replaced_" + name;
    for (int n = 2; any(("SELECT 1 FROM sqlite_master WHERE name = " + QuoteIdentifier(aside) +
                         " COLLATE NOCASE AND ?1 IS NOT NULL")
                            .c_str());
         ++n)
        aside = "tq_replaced_" + std::to_string(n) + "_" + name;

    HRESULT hr =
        Run(("ALTER TABLE " + quoted + " RENAME TO " + QuoteIdentifier(aside)).c_str(), IID_ICommand);
    if (SUCCEEDED(hr)) setAside_.push_back(aside);
    if (SUCCEEDED(hr)) hr = Run(createSql.c_str(), IID_ICommand);
    for (const Index& index : indexes) {
        if (FAILED(hr)) break;
        if (index.waits) {
            deferredIndexes_.push_back(index.sql);
            continue;
        }
        hr = RunFreeingFast("DROP INDEX " + QuoteIdentifier(index.name));
        if (SUCCEEDED(hr)) hr = Run(index.sql.c_str(), IID_ICommand);
    }
    // The new table's remaining indexes are built after the load already.
    deferTried_.push_back(name);
    return hr;
}

HRESULT SqliteDataSource::DropTablesSetAside() {
    // An index at a time, then the table: each drop is one step that no
    // interrupt reaches, so the stop is looked at between them.
    while (!setAside_.empty()) {
        const std::string& aside = setAside_.back();
        std::vector<std::string> indexes;
        Statement s;
        if (sqlite3_prepare_v2(db_,
                               "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = ?1 "
                               "AND sql IS NOT NULL",
                               -1, s.Put(), nullptr) == SQLITE_OK &&
            sqlite3_bind_text(s.Get(), 1, aside.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK) {
            while (sqlite3_step(s.Get()) == SQLITE_ROW)
                indexes.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s.Get(), 0)));
        }
        s.Reset();
        for (const std::string& index : indexes) {
            if (interrupted_) return Stopped(IID_ICommand);
            if (HRESULT hr = RunFreeingFast("DROP INDEX " + QuoteIdentifier(index)); FAILED(hr)) return hr;
        }
        if (interrupted_) return Stopped(IID_ICommand);
        if (HRESULT hr = RunFreeingFast("DROP TABLE " + QuoteIdentifier(aside)); FAILED(hr)) return hr;
        setAside_.pop_back();
    }
    return S_OK;
}

HRESULT SqliteDataSource::WriteBackInSlices() {
    constexpr off_t kSlice = 32 << 20;
    const std::string file = Utf16ToUtf8(path_);
    for (const std::string& name : {file, file + "-wal", file + "-journal"}) {
        const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {};
        const off_t size = ::fstat(fd, &st) == 0 ? st.st_size : 0;
        for (off_t at = 0; at < size; at += kSlice) {
            if (interrupted_) {
                ::close(fd);
                return Stopped(IID_ITransactionLocal);
            }
            // Only a head start: the commit syncs for itself.
            ::sync_file_range(
                fd, at, kSlice,
                SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
        }
        ::close(fd);
    }
    return S_OK;
}

HRESULT SqliteDataSource::CommitTransaction() {
    if (!db_ || !inTransaction_)
        return BackendError(E_UNEXPECTED, IID_ITransactionLocal, u"No transaction is running.");
    sqlite::SetReadAhead(db_, false);
    if (sqlite3_get_autocommit(db_)) {
        inTransaction_ = false;
        return BackendError(
            E_FAIL, IID_ITransactionLocal,
            u"The database rolled the transaction back after an earlier error; nothing of it was "
            u"committed.");
    }
    HRESULT hr = BuildDeferredIndexes();
    if (SUCCEEDED(hr) && writeTransaction_) hr = WriteBackInSlices();
    if (FAILED(hr)) {
        // A commit that failed before it began (a stop, an index that could
        // not be built) leaves nothing half-open, as on the servers.
        ComPtr<ErrorInfo> keep = GetErrorInfo();
        AbortTransaction();
        SetErrorInfo(keep);
        return hr;
    }
    hr = Run("COMMIT", IID_ITransactionLocal);
    inTransaction_ = !sqlite3_get_autocommit(db_);
    if (!inTransaction_) interrupted_ = false;
    return hr;
}

HRESULT SqliteDataSource::AbortTransaction() {
    if (!db_ || !inTransaction_)
        return BackendError(E_UNEXPECTED, IID_ITransactionLocal, u"No transaction is running.");
    inTransaction_ = false;
    interrupted_ = false;
    sqlite::SetReadAhead(db_, false);
    deferredIndexes_.clear();  // the rollback brings them back
    setAside_.clear();
    if (sqlite3_get_autocommit(db_)) return S_OK;  // the database already rolled it back
    return Run("ROLLBACK", IID_ITransactionLocal);
}

HRESULT SqliteSession::QueryInterface(const IID& iid, void** out) {
    return AnswerInterface(static_cast<ISession*>(this),
                           iid == IID_IUnknown || iid == IID_IOpenRowset || iid == IID_IDBSchemaRowset, out);
}

std::uint32_t SqliteSession::Release() {
    return count_.Release([this] { delete this; });
}

HRESULT SqliteSession::ExecuteCommand(std::u16string_view sql, RowsetProperties) {
    // Anything but inserts sees the tables with all their indexes.
    if (HRESULT built = dataSource_->BuildDeferredIndexes(); FAILED(built)) return built;
    dataSource_->ForgetKept();
    Statement s;
    HRESULT hr = PrepareOne(Db(), Utf16ToUtf8(sql), IID_ICommand, s);
    if (FAILED(hr)) return hr;
    int rc;
    do rc = sqlite3_step(s.Get());
    while (rc == SQLITE_ROW);
    if (rc != SQLITE_DONE) return SqliteError(Db(), rc, IID_ICommand);
    return S_OK;
}

HRESULT SqliteSession::EmptyTable(std::u16string_view table) {
    HRESULT hr = dataSource_->SetTableAside(Utf16ToUtf8(table));
    if (hr != S_FALSE) return hr;
    // Deleted here and now: the tables set aside so far stay aside.
    dataSource_->ForgetKept();
    Statement s;
    hr = PrepareOne(Db(), "DELETE FROM " + Utf16ToUtf8(table), IID_ICommand, s);
    if (FAILED(hr)) return hr;
    const int rc = sqlite3_step(s.Get());
    return rc == SQLITE_DONE ? S_OK : SqliteError(Db(), rc, IID_ICommand);
}

HRESULT SqliteSession::OpenCommandRowset(const char16_t* sql, RowsetProperties properties, RowLayout layout,
                                         ComPtr<IRowset>& rowset) {
    rowset = nullptr;
    if (properties != RowsetProperties::Insert && properties != RowsetProperties::Append) {
        if (HRESULT built = dataSource_->BuildDeferredIndexes(); FAILED(built)) return built;
    }
    std::u16string text;
    if (sql) {
        text = sql;
    } else if (layout == RowLayout::Attribute) {
        text = kAttributeRowDefaultSql;
    } else if (layout == RowLayout::DatumStream) {
        text = kOverflowRowDefaultSql;
    } else {
        return BackendError(
            E_INVALIDARG, IID_ICommand,
            u"The TABLES row layout has no command text; the schema rowset gives those rows.");
    }
    return CreateCommandRowset(ComPtr<SqliteSession>(this), text, properties, layout, IID_ICommand, rowset);
}

HRESULT SqliteSession::OpenTableRowset(std::u16string_view table, RowLayout layout, ComPtr<IRowset>& rowset) {
    rowset = nullptr;
    if (table.empty()) return BackendError(E_INVALIDARG, IID_IOpenRowset, u"No table was named.");
    if (HRESULT built = dataSource_->BuildDeferredIndexes(); FAILED(built)) return built;
    if (layout == RowLayout::TableInfo)
        return BackendError(E_INVALIDARG, IID_IOpenRowset,
                            u"The TABLES row layout belongs to the schema rowset, not to a table.");
    const std::u16string sql = u"SELECT * FROM " + Utf8ToUtf16(QuoteIdentifier(Utf16ToUtf8(table)));
    HRESULT hr = CreateCommandRowset(ComPtr<SqliteSession>(this), sql, RowsetProperties::None, layout,
                                     IID_IOpenRowset, rowset);
    if (hr == DB_E_ERRORSINCOMMAND) {
        // The statement is ours, so what failed is the table: name it.
        ComPtr<ErrorInfo> info = GetErrorInfo();
        return BackendError(DB_E_NOTABLE, IID_IOpenRowset,
                            FormatW(u"The table '%ls' cannot be opened: %ls", table,
                                    info ? info->Description() : std::u16string()));
    }
    return hr;
}

HRESULT SqliteSession::OpenTablesSchema(ComPtr<IRowset>& rowset) {
    rowset = nullptr;
    if (HRESULT built = dataSource_->BuildDeferredIndexes(); FAILED(built)) return built;
    // SQLite's own tables (sqlite_sequence, sqlite_stat1 ...) are not the
    // user's; views are not tables. The list is small and is read at once,
    // so that creating tables while it is walked cannot disturb the walk.
    Statement s;
    int rc = sqlite3_prepare_v2(Db(),
                                "SELECT name FROM sqlite_master WHERE type = 'table' "
                                "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY name",
                                -1, s.Put(), nullptr);
    std::vector<TableInfoRow> rows;
    while (rc == SQLITE_OK || rc == SQLITE_ROW) {
        rc = sqlite3_step(s.Get());
        if (rc != SQLITE_ROW) break;
        TableInfoRow row;
        const unsigned char* name = sqlite3_column_text(s.Get(), 0);
        row.TABLE_NAME = Utf8ToUtf16(name ? reinterpret_cast<const char*>(name) : "");
        row.TABLE_TYPE = u"TABLE";
        rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) return SqliteError(Db(), rc, IID_IDBSchemaRowset);
    return CreateTablesRowset(ComPtr<SqliteSession>(this), std::move(rows), rowset);
}

}  // namespace sqlite
}  // namespace tq::db

// The ODBC data source and its sessions, over unixODBC's wide (UTF-16)
// functions. One connection serves the data source and every session made
// from it, so that one transaction spans them all.
#include <cstring>

#include "platform/crt/format.h"
#include "platform/crt/utf.h"
#include "platform/dataaccess/errors.h"
#include "platform/dataaccess/odbc/odbcbackend.h"
#include "platform/dataaccess/providers.h"
#include "platform/dataaccess/serverdatasource.h"

namespace tq::db::odbc {

namespace {

// Errors that Begin and End return: a second Begin, an End with no transaction open, and a commit
// that was turned into a rollback.
constexpr HRESULT XACT_E_COMMITFAILED = MakeHr(0x8004D001);
constexpr HRESULT XACT_E_NOTRANSACTION = MakeHr(0x8004D00E);
constexpr HRESULT XACT_E_XTIONEXISTS = MakeHr(0x8004D013);

// ExecuteStatement sets this savepoint around each statement in a PostgreSQL transaction. It
// always releases it before returning, so one name serves every statement.
constexpr const char16_t* kStatementSavepoint = u"tq_statement";

// Asks for at most 512 UTF-16 units. The length comes back in bytes, so it is halved and clipped
// to the buffer when the answer was cut short; for example, 20 bytes keeps 10 units. The text is
// then cut at its first NUL. A failed call gives an empty string, which callers treat as unknown.
std::u16string GetInfoText(SQLHDBC dbc, SQLUSMALLINT info) {
    std::u16string buffer(512, u'\0');
    SQLSMALLINT bytes = 0;
    SQLRETURN rc = SQLGetInfoW(dbc, info, W(buffer), static_cast<SQLSMALLINT>(buffer.size() * 2), &bytes);
    if (!SQL_SUCCEEDED(rc)) return {};
    if (bytes < 0) bytes = 0;
    buffer.resize(std::min<std::size_t>(static_cast<std::size_t>(bytes) / 2, buffer.size()));
    const std::size_t nul = buffer.find(u'\0');
    if (nul != std::u16string::npos) buffer.resize(nul);
    return buffer;
}

// SQLSTATEs the driver or the driver manager raise themselves, without the
// server having seen (and failed) a statement.
bool IsClientSideState(std::u16string_view state) {
    // A state of this kind at the head of the diagnostics makes AfterStatementFailure leave the
    // server-side transaction alone.
    return IStartsWith(state, u"HY") || IStartsWith(state, u"01") || IStartsWith(state, u"07") ||
           IStartsWith(state, u"IM") || IStartsWith(state, u"24") || IStartsWith(state, u"08");
}

// The first character must be a letter or '_'; later ones may also be digits, '$' or '#'. So "t1"
// is plain, but "1t", "my table" and the empty part of "a..b" are not.
bool IsPlainIdentifierPart(std::u16string_view part) {
    if (part.empty()) return false;
    for (std::size_t i = 0; i < part.size(); ++i) {
        const char16_t c = part[i];
        const bool letter = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'_';
        const bool digit = c >= u'0' && c <= u'9';
        if (!(letter || (i > 0 && (digit || c == u'$' || c == u'#')))) return false;
    }
    return true;
}

}  // namespace

// Maps by two-character class. The two missing-table states are tested before class 42, so they
// give DB_E_NOTABLE rather than the general command error. For example, "23505" gives
// DB_E_INTEGRITYVIOLATION. States shorter than two characters, and classes not listed, give the
// fallback.
HRESULT HresultForSqlState(std::u16string_view state, HRESULT fallback) {
    if (state.size() < 2) return fallback;
    const std::u16string_view cls = state.substr(0, 2);
    if (cls == u"23") return DB_E_INTEGRITYVIOLATION;
    if (cls == u"28") return DB_SEC_E_AUTH_FAILED;
    if (state == u"42S02" || state == u"42P01") return DB_E_NOTABLE;
    if (cls == u"42" || cls == u"37") return DB_E_ERRORSINCOMMAND;
    if (cls == u"22") return DB_E_ERRORSOCCURRED;
    return fallback;
}

// Reads records from number 1 up to 49 and stops at the first call that does not succeed, which is
// normally the one after the last record. A null handle gives an empty list.
std::vector<DiagRecord> ReadDiagnostics(SQLSMALLINT handleType, SQLHANDLE handle) {
    std::vector<DiagRecord> records;
    if (!handle) return records;
    for (SQLSMALLINT i = 1; i < 50; ++i) {
        SQLWCHAR state[6] = {};
        SQLINTEGER native = 0;
        std::u16string message(1024, u'\0');
        SQLSMALLINT length = 0;
        SQLRETURN rc = SQLGetDiagRecW(handleType, handle, i, state, &native, W(message),
                                      static_cast<SQLSMALLINT>(message.size()), &length);
        // A message cut short (its reported length reaches the buffer size) is read again into a
        // buffer one longer than that length, leaving room for the terminator.
        if (rc == SQL_SUCCESS_WITH_INFO && length >= static_cast<SQLSMALLINT>(message.size())) {
            message.assign(static_cast<std::size_t>(length) + 1, u'\0');
            rc = SQLGetDiagRecW(handleType, handle, i, state, &native, W(message),
                                static_cast<SQLSMALLINT>(message.size()), &length);
        }
        if (!SQL_SUCCEEDED(rc)) break;
        message.resize(
            std::min<std::size_t>(static_cast<std::size_t>(length < 0 ? 0 : length), message.size()));
        const std::size_t nul = message.find(u'\0');
        if (nul != std::u16string::npos) message.resize(nul);
        DiagRecord r;
        // The state is five characters followed by a terminator; exactly five are kept.
        r.state.assign(reinterpret_cast<const char16_t*>(state), 5);
        r.native = native;
        r.message = std::move(message);
        records.push_back(std::move(r));
    }
    return records;
}

Connection::Connection(ConnectTarget target) : target_(std::move(target)) {}

// Disconnect runs first: it rolls back an open transaction and frees the connection handle before
// the environment that handle was made from is freed.
Connection::~Connection() {
    Disconnect();
    if (env_) SQLFreeHandle(SQL_HANDLE_ENV, env_);
    // The connection string held a password: leave no copy behind.
    for (auto& [k, v] : target_.pairs)
        if (IsSecretOdbcKey(k)) std::fill(v.begin(), v.end(), u'\0');
    for (auto& s : target_.secrets) std::fill(s.begin(), s.end(), u'\0');
}

// Every text shown to a caller passes through here, so none of the secrets the translation
// collected reaches an error message.
std::u16string Connection::Mask(std::u16string_view text) const {
    return MaskSecrets(text, target_.secrets);
}

// source_ is the driver's name once ReadInfo has run, so the error names the driver.
HRESULT Connection::Error(HRESULT hr, const IID& iid, std::u16string_view description) const {
    return ProviderError(hr, iid, source_, Mask(description));
}

// All records carry one HRESULT: that of the first diagnostic whose state maps to something other
// than the fallback. For example, "01000" followed by "23505" gives DB_E_INTEGRITYVIOLATION. The
// context comes last, and the first record becomes the description.
HRESULT Connection::Fail(SQLSMALLINT handleType, SQLHANDLE handle, HRESULT fallback, const IID& iid,
                         std::u16string_view context) {
    const std::vector<DiagRecord> diags = ReadDiagnostics(handleType, handle);
    HRESULT hr = fallback;
    for (const DiagRecord& d : diags) {
        const HRESULT mapped = HresultForSqlState(d.state, fallback);
        if (mapped != fallback) {
            hr = mapped;
            break;
        }
    }
    std::vector<ProviderErrorRecord> records;
    for (const DiagRecord& d : diags) {
        records.push_back(
            {hr, iid, source_,
             Mask(FormatW(u"[%ls] (%ld) %ls", d.state, static_cast<long>(d.native), OneLine(d.message)))});
    }
    if (records.empty())
        records.push_back({hr, iid, source_, u"The ODBC call failed and the driver gave no diagnostics."});
    if (!context.empty()) records.push_back({hr, iid, source_, Mask(context)});
    std::u16string description = records.front().description;
    // Only a failed statement can have changed the server's transaction, so only statement
    // failures go to AfterStatementFailure.
    if (handleType == SQL_HANDLE_STMT) AfterStatementFailure(diags, description);
    return SetError(hr, source_, std::move(description), std::move(records));
}

// Each statement gets its own cursor name from the counter, and a failure to set that name is
// ignored. The handle is registered under the mutex so that Interrupt can reach it. On failure the
// caller's handle is left null.
bool Connection::AllocStatement(SQLHSTMT& stmt) {
    stmt = SQL_NULL_HSTMT;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &stmt))) {
        stmt = SQL_NULL_HSTMT;
        return false;
    }
    std::u16string name = FormatW(u"tq_cursor_%llu", ++cursorCounter_);
    SQLSetCursorNameW(stmt, W(name), static_cast<SQLSMALLINT>(name.size()));
    std::lock_guard<std::mutex> lock(statementsMutex_);
    statements_.insert(stmt);
    return true;
}

// The handle is removed from the set under the lock before it is freed, so Interrupt never cancels
// a freed handle. Setting the caller's handle to null makes a second call do nothing.
void Connection::FreeStatement(SQLHSTMT& stmt) {
    if (!stmt) return;
    {
        std::lock_guard<std::mutex> lock(statementsMutex_);
        statements_.erase(stmt);
    }
    SQLFreeStmt(stmt, SQL_CLOSE);
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    stmt = SQL_NULL_HSTMT;
}

// Holding the lock keeps FreeStatement from freeing any handle while it is being cancelled.
void Connection::Interrupt() {
    std::lock_guard<std::mutex> lock(statementsMutex_);
    for (SQLHSTMT stmt : statements_) SQLCancel(stmt);
}

// Result and diagnostics are ignored. Fail is never called, so no error info is set and
// AfterStatementFailure is not reached.
void Connection::Quietly(std::u16string_view sql) {
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    if (!AllocStatement(stmt)) return;
    std::u16string text(sql);
    SQLExecDirectW(stmt, W(text), static_cast<SQLINTEGER>(text.size()));
    FreeStatement(stmt);
}

// Only a server-side failure on a connected PostgreSQL session counts. Inside a transaction, the
// first such failure is noted for End, unless a savepoint is about to undo it. Outside a
// transaction, a ROLLBACK is sent so that no aborted transaction is left for the next statement.
void Connection::AfterStatementFailure(const std::vector<DiagRecord>& diags,
                                       const std::u16string& description) {
    if (!postgres_ || !connected_) return;
    if (!diags.empty() && IsClientSideState(diags.front().state)) return;
    if (inTransaction_) {
        // Only the first failure is kept; End quotes it when it refuses a commit.
        if (!underSavepoint_ && brokenBy_.empty()) brokenBy_ = description;
        return;
    }
    Quietly(u"ROLLBACK");
}

// With cursors still open and no transaction of the backend's own, a COMMIT is sent before the
// next statement. In every other case nothing is sent.
void Connection::BeforeStatement() {
    if (postgres_ && !inTransaction_ && openCursors_ > 0) Quietly(u"COMMIT");
}

// Calling it again once connected does nothing. The environment is made once, and the ODBC version
// is set on it before any connection handle is allocated from it. For example, "DSN=pg" connects,
// ReadInfo finds a psqlodbc driver, and the connection is then made a second time with the
// PostgreSQL options added.
HRESULT Connection::Connect() {
    if (connected_) return S_OK;
    if (!env_) {
        if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_))) {
            env_ = SQL_NULL_HENV;
            return Error(E_OUTOFMEMORY, IID_IDBInitialize, u"The ODBC environment could not be made.");
        }
        SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    }
    HRESULT hr = ConnectOnce(target_.pairs);
    if (FAILED(hr)) return hr;
    ReadInfo();
    // A DSN that leads to psqlODBC gets the options the backend relies on.
    if (postgres_ && IStartsWith(source_, u"psqlodbc") && !FindKey(target_.pairs, u"UseDeclareFetch")) {
        Disconnect();
        AddPostgresOptions(target_.pairs, target_.loginTimeoutSeconds);
        hr = ConnectOnce(target_.pairs);
        if (FAILED(hr)) return hr;
        ReadInfo();
    }
    return S_OK;
}

// Makes a new connection handle each time. The login timeout is set before connecting, since it
// only applies to a connect that has not yet happened.
HRESULT Connection::ConnectOnce(const Pairs& pairs) {
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_))) {
        dbc_ = SQL_NULL_HDBC;
        return Error(E_OUTOFMEMORY, IID_IDBInitialize, u"The ODBC connection handle could not be made.");
    }
    SQLSetConnectAttr(dbc_, SQL_ATTR_LOGIN_TIMEOUT,
                      reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(target_.loginTimeoutSeconds)), 0);
    std::u16string text = BuildConnectionString(pairs);
    // No out string is asked for: the driver would write the password into it.
    const SQLRETURN rc =
        SQLDriverConnectW(dbc_, nullptr, W(text), SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
    // The text held the password in clear.
    std::fill(text.begin(), text.end(), u'\0');
    if (!SQL_SUCCEEDED(rc)) {
        // Diagnostics are read from the handle before it is freed. The rebuilt connection string
        // is masked inside Fail.
        const HRESULT hr = Fail(SQL_HANDLE_DBC, dbc_, E_FAIL, IID_IDBInitialize,
                                u"Could not connect through ODBC with " + BuildConnectionString(pairs));
        SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
        dbc_ = SQL_NULL_HDBC;
        return hr;
    }
    connected_ = true;
    return S_OK;
}

// An open manual-commit transaction is rolled back before SQLDisconnect, which refuses to
// disconnect while one is open. The flags are reset so that Connect can run again.
void Connection::Disconnect() {
    if (!dbc_) return;
    if (connected_) {
        // Whatever a transaction still open had written is undone.
        if (inTransaction_) SQLEndTran(SQL_HANDLE_DBC, dbc_, SQL_ROLLBACK);
        SQLDisconnect(dbc_);
    }
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    dbc_ = SQL_NULL_HDBC;
    connected_ = false;
    inTransaction_ = false;
}

// The driver name becomes source_, which is used both as the error source and by Connect's
// psqlodbc test. If the data source name is empty, the database name is used instead.
void Connection::ReadInfo() {
    dbmsName_ = GetInfoText(dbc_, SQL_DBMS_NAME);
    dbmsVersion_ = GetInfoText(dbc_, SQL_DBMS_VER);
    dataSourceName_ = GetInfoText(dbc_, SQL_DATA_SOURCE_NAME);
    if (dataSourceName_.empty()) dataSourceName_ = GetInfoText(dbc_, SQL_DATABASE_NAME);
    const std::u16string driver = GetInfoText(dbc_, SQL_DRIVER_NAME);
    if (!driver.empty()) source_ = driver;
    postgres_ = IEquals(dbmsName_, u"PostgreSQL");
    // A backup's transaction may idle between two fetches for as long as
    // the file takes to write: a server that ends idle transactions after a
    // short while would end the backup. The setting is the session's own; a
    // server too old to know it refuses it, and the session goes on.
    if (postgres_) Quietly(u"SET idle_in_transaction_session_timeout = 0");
    isolationOptions_ = 0;
    // If either call fails, its value stays 0. Begin then changes no isolation level, and End
    // restores none.
    SQLGetInfoW(dbc_, SQL_TXN_ISOLATION_OPTION, &isolationOptions_, sizeof isolationOptions_, nullptr);
    defaultIsolation_ = 0;
    SQLGetConnectAttrW(dbc_, SQL_ATTR_TXN_ISOLATION, &defaultIsolation_, sizeof defaultIsolation_, nullptr);
}

// The name is split at dots, and each part is tested. Only when every part is plain does it pass
// unchanged. Otherwise the whole name, dots included, is quoted as one identifier with the quote
// character doubled inside. For example, "dbo.Cases" stays as it is, and a"b becomes "a""b".
std::u16string Connection::QuoteIdentifier(std::u16string_view name) const {
    // A plain name (also schema.table) goes as written, so that the DBMS
    // folds its case as it did when the table was created.
    bool plain = true;
    std::size_t start = 0;
    while (plain) {
        const std::size_t dot = name.find(u'.', start);
        plain =
            IsPlainIdentifierPart(name.substr(start, dot == std::u16string_view::npos ? dot : dot - start));
        if (dot == std::u16string_view::npos) break;
        start = dot + 1;
    }
    if (plain) return std::u16string(name);
    std::u16string quote = GetInfoText(dbc_, SQL_IDENTIFIER_QUOTE_CHAR);
    // A driver answers with a space when it cannot quote identifiers; the standard double quote is
    // used instead.
    if (quote.empty() || quote == u" ") quote = u"\"";
    std::u16string out = quote;
    for (char16_t c : name) {
        out += c;
        if (quote.size() == 1 && c == quote[0]) out += c;
    }
    out += quote;
    return out;
}

HRESULT Connection::Begin(bool readOnly) {
    if (inTransaction_)
        return Error(XACT_E_XTIONEXISTS, IID_ITransactionLocal,
                     u"A transaction is already open on this data source.");
    readOnly_ = readOnly;
    if (readOnly) {
        // A backup reads one consistent state: REPEATABLE READ is a snapshot
        // on PostgreSQL; where it is not offered, SERIALIZABLE is the next best.
        SQLUINTEGER level = 0;
        if (isolationOptions_ & SQL_TXN_REPEATABLE_READ)
            level = SQL_TXN_REPEATABLE_READ;
        else if (isolationOptions_ & SQL_TXN_SERIALIZABLE)
            level = SQL_TXN_SERIALIZABLE;
        // The level is only changed when it differs from the connection's default, which End
        // restores.
        if (level != 0 && level != defaultIsolation_) {
            const SQLRETURN rc = SQLSetConnectAttrW(
                dbc_, SQL_ATTR_TXN_ISOLATION, reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(level)), 0);
            if (!SQL_SUCCEEDED(rc)) return Fail(SQL_HANDLE_DBC, dbc_, E_FAIL, IID_ITransactionLocal);
        }
        SQLSetConnectAttrW(dbc_, SQL_ATTR_ACCESS_MODE, reinterpret_cast<SQLPOINTER>(SQL_MODE_READ_ONLY), 0);
    }
    // Cursors left from autocommit work are committed before autocommit is switched off.
    BeforeStatement();
    const SQLRETURN rc =
        SQLSetConnectAttrW(dbc_, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0);
    HRESULT hr = SQL_SUCCEEDED(rc) ? S_OK : Fail(SQL_HANDLE_DBC, dbc_, E_FAIL, IID_ITransactionLocal);
    // Set even when switching autocommit off failed, so that End(false) below runs and restores
    // the connection's attributes.
    inTransaction_ = true;
    brokenBy_.clear();
    // psqlODBC takes the access mode but does not pass it on.
    if (SUCCEEDED(hr) && readOnly && postgres_)
        hr = ExecDirect(u"SET TRANSACTION READ ONLY", IID_ITransactionLocal);
    // End sets error info of its own, so the first error is saved and put back for the caller.
    if (FAILED(hr)) {
        ComPtr<ErrorInfo> info = GetErrorInfo();
        End(false);
        SetErrorInfo(info);
    }
    return hr;
}

HRESULT Connection::End(bool commit) {
    if (!inTransaction_)
        return Error(XACT_E_NOTRANSACTION, IID_ITransactionLocal,
                     u"No transaction is open on this data source.");
    // For example, if brokenBy_ holds a duplicate-key message, the caller gets XACT_E_COMMITFAILED
    // quoting it, and the work is rolled back.
    HRESULT hr = S_OK;
    // PostgreSQL answers COMMIT of a transaction that a failed statement
    // ended with a silent rollback: that must not pass for a commit.
    if (commit && !brokenBy_.empty()) {
        SQLEndTran(SQL_HANDLE_DBC, dbc_, SQL_ROLLBACK);
        hr = Error(XACT_E_COMMITFAILED, IID_ITransactionLocal,
                   u"The transaction was rolled back, not committed: a statement in it failed (" + brokenBy_ +
                       u").");
        commit = false;
    }
    // When the broken-transaction path above has already rolled back, rc stays a success and no
    // second SQLEndTran is made.
    SQLRETURN rc = SQL_SUCCESS;
    if (SUCCEEDED(hr)) rc = SQLEndTran(SQL_HANDLE_DBC, dbc_, commit ? SQL_COMMIT : SQL_ROLLBACK);
    if (!SQL_SUCCEEDED(rc)) {
        hr = Fail(SQL_HANDLE_DBC, dbc_, E_FAIL, IID_ITransactionLocal);
        if (commit) {
            // A commit that failed must not leave the work half-open.
            ComPtr<ErrorInfo> info = GetErrorInfo();
            SQLEndTran(SQL_HANDLE_DBC, dbc_, SQL_ROLLBACK);
            SetErrorInfo(info);
        }
    }
    inTransaction_ = false;
    brokenBy_.clear();
    // Saved before the attribute calls below can replace it.
    ComPtr<ErrorInfo> info = GetErrorInfo();
    SQLSetConnectAttrW(dbc_, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
    if (readOnly_) {
        SQLSetConnectAttrW(dbc_, SQL_ATTR_ACCESS_MODE, reinterpret_cast<SQLPOINTER>(SQL_MODE_READ_WRITE), 0);
        if (defaultIsolation_ != 0)
            SQLSetConnectAttrW(dbc_, SQL_ATTR_TXN_ISOLATION,
                               reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(defaultIsolation_)), 0);
        readOnly_ = false;
    }
    if (FAILED(hr)) SetErrorInfo(info);
    return hr;
}

// SQL_NO_DATA, which a searched UPDATE or DELETE that touched no rows returns, counts as success.
// A statement failure goes through Fail and so through AfterStatementFailure.
HRESULT Connection::ExecDirect(std::u16string_view sql, const IID& iid) {
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    if (!AllocStatement(stmt)) return Fail(SQL_HANDLE_DBC, dbc_, E_FAIL, iid);
    std::u16string text(sql);
    const SQLRETURN rc = SQLExecDirectW(stmt, W(text), static_cast<SQLINTEGER>(text.size()));
    HRESULT hr = S_OK;
    if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) hr = Fail(SQL_HANDLE_STMT, stmt, DB_E_ERRORSINCOMMAND, iid);
    FreeStatement(stmt);
    return hr;
}

// On PostgreSQL, inside a transaction no failure has broken yet, each statement runs under a
// savepoint. A failure is rolled back to that savepoint, so the transaction survives, and
// underSavepoint_ keeps the failure from being noted as breaking it. In every other case the
// statement runs plainly.
HRESULT Connection::ExecuteStatement(std::u16string_view sql, const IID& iid) {
    if (!(postgres_ && inTransaction_ && brokenBy_.empty())) {
        BeforeStatement();
        return ExecDirect(sql, iid);
    }
    HRESULT hr = ExecDirect(FormatW(u"SAVEPOINT %ls", kStatementSavepoint), iid);
    // A SAVEPOINT that fails is not under a savepoint, so it marks the transaction broken.
    if (FAILED(hr)) return hr;
    underSavepoint_ = true;
    hr = ExecDirect(sql, iid);
    underSavepoint_ = false;
    ComPtr<ErrorInfo> info = GetErrorInfo();
    // The error info is saved because these quiet statements may replace it, and the caller must
    // see the statement's own error.
    if (FAILED(hr)) Quietly(FormatW(u"ROLLBACK TO SAVEPOINT %ls", kStatementSavepoint));
    Quietly(FormatW(u"RELEASE SAVEPOINT %ls", kStatementSavepoint));
    SetErrorInfo(info);
    return hr;
}

namespace {

// Adapts Connection to ServerDataSource. Every statement goes through ExecuteStatement and so gets
// the savepoint handling.
struct OdbcTraits {
    using Connection = odbc::Connection;
    static HRESULT Execute(Connection& c, std::u16string_view sql) {
        return c.ExecuteStatement(sql, IID_ICommand);
    }
    static std::u16string TableName(const Connection& c, std::u16string_view table) {
        return c.QuoteIdentifier(table);
    }
    static HRESULT CreateCommandRowset(const ConnectionPtr& c, std::u16string_view sql, RowsetProperties p,
                                       RowLayout layout, ComPtr<IRowset>& rowset) {
        return odbc::CreateCommandRowset(c, sql, p, layout, rowset);
    }
    static HRESULT CreateTablesRowset(const ConnectionPtr& c, ComPtr<IRowset>& rowset) {
        return odbc::CreateTablesRowset(c, rowset);
    }
    // Inserts go to the server at once: a duplicate is refused by InsertRow.
    static HRESULT TakeSkippedRows(Connection&, std::vector<AttributeRow>& rows) {
        // Nothing is ever held back, so there is never a skipped row to hand over.
        rows.clear();
        return S_OK;
    }
};

using OdbcDataSource = ServerDataSource<OdbcTraits>;

}  // namespace

}  // namespace tq::db::odbc

namespace tq::db {

// No connection is made here. A link that cannot be translated is reported under the source
// "ODBC", since no driver name is known yet, and dataSource stays null.
HRESULT CreateOdbcDataSource(const InitProperties& properties, ComPtr<IDataSource>& dataSource) {
    dataSource = nullptr;
    odbc::ConnectTarget target;
    std::u16string error;
    if (!odbc::TranslateDataLink(properties, target, error))
        return ProviderError(E_INVALIDARG, IID_IDataInitialize, u"ODBC", error);
    dataSource = ComPtr<IDataSource>(new odbc::OdbcDataSource(std::move(target)));
    return S_OK;
}

}  // namespace tq::db

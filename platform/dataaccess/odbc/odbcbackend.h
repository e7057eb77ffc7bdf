// The ODBC backend's shared pieces: the connection every session and rowset
// of a data source works on, and how ODBC diagnostics become provider error
// records.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/dataaccess/dataaccess.h"
#include "platform/dataaccess/odbc/odbcconnectionstring.h"

namespace tq::db::odbc {

// Text crosses the ODBC boundary as UTF-16 code units, never as wchar_t.
static_assert(sizeof(SQLWCHAR) == sizeof(char16_t), "unixODBC must be built with 2-byte SQLWCHAR");

inline SQLWCHAR* W(const char16_t* s) {
    return reinterpret_cast<SQLWCHAR*>(const_cast<char16_t*>(s));
}
inline SQLWCHAR* W(std::u16string& s) {
    return reinterpret_cast<SQLWCHAR*>(s.data());
}

// HRESULT for an SQLSTATE: class 23 (integrity) is DB_E_INTEGRITYVIOLATION,
// a missing table DB_E_NOTABLE, other syntax and access rule errors
// DB_E_ERRORSINCOMMAND, data errors DB_E_ERRORSOCCURRED, login failures
// DB_SEC_E_AUTH_FAILED; anything else is fallback.
HRESULT HresultForSqlState(std::u16string_view state, HRESULT fallback);

struct DiagRecord {
    std::u16string state;
    SQLINTEGER native = 0;
    std::u16string message;
};
std::vector<DiagRecord> ReadDiagnostics(SQLSMALLINT handleType, SQLHANDLE handle);

// One database connection, shared by the data source, its sessions and their
// rowsets: the last of them to go frees it.
class Connection {
  public:
    explicit Connection(ConnectTarget target);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    HRESULT Connect();
    bool Connected() const { return connected_; }
    SQLHDBC Dbc() const { return dbc_; }

    // Provider error records from the diagnostics of a handle, masked;
    // returns the HRESULT (from the SQLSTATE, else fallback).
    HRESULT Fail(SQLSMALLINT handleType, SQLHANDLE handle, HRESULT fallback, const IID& iid,
                 std::u16string_view context = {});
    // A record of the backend's own, masked.
    HRESULT Error(HRESULT hr, const IID& iid, std::u16string_view description) const;
    std::u16string Mask(std::u16string_view text) const;

    const std::u16string& Source() const { return source_; }
    const std::u16string& DbmsName() const { return dbmsName_; }
    const std::u16string& DbmsVersion() const { return dbmsVersion_; }
    const std::u16string& DataSourceName() const { return dataSourceName_; }
    // PostgreSQL: one failed statement ends the transaction, and text cannot
    // hold NUL or unpaired surrogates (it is stored as UTF-8).
    bool IsPostgres() const { return postgres_; }
    // A plain name as written (the DBMS folds its case as it did at CREATE);
    // anything else quoted as an identifier.
    std::u16string QuoteIdentifier(std::u16string_view name) const;

    // Transactions, over every statement of the connection.
    HRESULT Begin(bool readOnly);
    HRESULT End(bool commit);
    bool InTransaction() const { return inTransaction_; }

    // A statement handle with a cursor name of its own. psqlODBC names
    // cursors after the handle's address and closes them lazily: a new handle
    // at a freed one's address would meet the old cursor still open.
    bool AllocStatement(SQLHSTMT& stmt);
    // Closes and frees a handle AllocStatement gave; null after.
    void FreeStatement(SQLHSTMT& stmt);
    // SQLCancel on every statement handle of the connection: the statement
    // running on the connection's thread fails. Any thread may call it.
    void Interrupt();

    // Runs a statement on a fresh handle; rows it returns are dropped.
    HRESULT ExecDirect(std::u16string_view sql, const IID& iid);

    // psqlODBC keeps an open cursor inside a transaction of its own even in
    // autocommit mode; a statement failing in there would end it, and the
    // cursor with it. The rowsets report their cursors, and before another
    // statement starts that transaction is committed (the cursors are WITH
    // HOLD and live on).
    void CursorOpened() { ++openCursors_; }
    void CursorClosed() {
        if (openCursors_ > 0) --openCursors_;
    }
    void BeforeStatement();
    // As ExecDirect; inside a PostgreSQL transaction the statement runs under
    // a savepoint, so that its failure leaves the transaction usable as on
    // other DBMSs.
    HRESULT ExecuteStatement(std::u16string_view sql, const IID& iid);

  private:
    HRESULT ConnectOnce(const Pairs& pairs);
    void Disconnect();
    void ReadInfo();
    // Runs a statement of the backend's own, leaving no error object.
    void Quietly(std::u16string_view sql);
    // What a failed statement leaves behind on PostgreSQL: in autocommit
    // mode an aborted transaction of the driver's, rolled back here; inside a
    // transaction a transaction that can no longer commit.
    void AfterStatementFailure(const std::vector<DiagRecord>& diags, const std::u16string& description);

    ConnectTarget target_;
    SQLHENV env_ = SQL_NULL_HENV;
    SQLHDBC dbc_ = SQL_NULL_HDBC;
    bool connected_ = false;
    std::mutex statementsMutex_;  // guards statements_ against Interrupt
    std::set<SQLHSTMT> statements_;
    std::u16string source_ = u"ODBC";
    std::u16string dbmsName_;
    std::u16string dbmsVersion_;
    std::u16string dataSourceName_;
    bool postgres_ = false;
    SQLUINTEGER isolationOptions_ = 0;
    SQLUINTEGER defaultIsolation_ = 0;
    bool inTransaction_ = false;
    bool readOnly_ = false;
    int openCursors_ = 0;
    unsigned long long cursorCounter_ = 0;
    bool underSavepoint_ = false;
    std::u16string brokenBy_;  // the failure that ended the transaction on the server
};

using ConnectionPtr = std::shared_ptr<Connection>;

// The rowsets of a session.
HRESULT CreateCommandRowset(const ConnectionPtr& connection, std::u16string_view sql,
                            RowsetProperties properties, RowLayout layout, ComPtr<IRowset>& rowset);
HRESULT CreateTablesRowset(const ConnectionPtr& connection, ComPtr<IRowset>& rowset);

}  // namespace tq::db::odbc

// The libpq connection: login, errors, statements, transactions, cursors.
#include <cstring>

#include "platform/crt/format.h"
#include "platform/crt/utf.h"
#include "platform/dataaccess/errors.h"
#include "platform/dataaccess/pq/pqbackend.h"

namespace tq::db::pq {

namespace {

constexpr HRESULT XACT_E_COMMITFAILED = MakeHr(0x8004D001);
constexpr HRESULT XACT_E_NOTRANSACTION = MakeHr(0x8004D00E);
constexpr HRESULT XACT_E_XTIONEXISTS = MakeHr(0x8004D013);

const std::u16string kSource = u"PostgreSQL (libpq)";

// Maps a five-character SQLSTATE to an HRESULT by its two-character class, e.g. "23505" gives
// DB_E_INTEGRITYVIOLATION. "42P01" is tested before class "42" so that it gives DB_E_NOTABLE
// rather than DB_E_ERRORSINCOMMAND. A state shorter than two characters, or an unlisted class,
// returns the fallback.
HRESULT HresultForSqlState(std::string_view state, HRESULT fallback) {
    if (state.size() < 2) return fallback;
    const std::string_view cls = state.substr(0, 2);
    if (cls == "23") return DB_E_INTEGRITYVIOLATION;
    if (cls == "28") return DB_SEC_E_AUTH_FAILED;
    if (state == "42P01") return DB_E_NOTABLE;
    if (cls == "42") return DB_E_ERRORSINCOMMAND;
    if (cls == "22") return DB_E_ERRORSOCCURRED;
    return fallback;
}

// An empty query string counts as success. Any other status, COPY states included, is treated as a
// failure by Run and RunParams.
bool StatusOk(const PGresult* r) {
    const ExecStatusType s = PQresultStatus(r);
    return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK || s == PGRES_EMPTY_QUERY;
}

}  // namespace

Connection::Connection(ConnectParams params) : params_(std::move(params)) {}

Connection::~Connection() {
    // A batch still being written is waited for; the caller's error object
    // stays as it was.
    ComPtr<ErrorInfo> info = GetErrorInfo();
    // Sync may leave an error object of its own. The GetErrorInfo after it discards that, so the
    // one saved first is what gets put back.
    Sync();
    GetErrorInfo();
    SetErrorInfo(std::move(info));
    // Whatever a transaction still open had written is undone with the
    // connection.
    CloseReaders();
    // Finish frees the registered cancel handle before closing, so Interrupt can no longer reach
    // this connection.
    if (conn_) Finish(conn_);
    // The password and secrets are overwritten in place before the strings are destroyed.
    std::fill(params_.password.begin(), params_.password.end(), '\0');
    for (auto& s : params_.secrets) std::fill(s.begin(), s.end(), u'\0');
}

std::u16string Connection::Mask(std::u16string_view text) const {
    std::u16string out(text);
    for (const std::u16string& secret : params_.secrets) {
        // Two letters give nothing away, and masking every "ab" would make
        // a message unreadable.
        if (secret.size() < 3) continue;
        // After each replacement the search resumes past the five stars, so they are never scanned
        // again. For example, secret "hunter2" in "pw hunter2, hunter2" becomes "pw *****, *****".
        for (std::size_t at = out.find(secret); at != std::u16string::npos; at = out.find(secret, at + 5))
            out.replace(at, secret.size(), u"*****");
    }
    return out;
}

HRESULT Connection::Error(HRESULT hr, const IID& iid, std::u16string_view description) const {
    return ProviderError(hr, iid, kSource, Mask(description));
}

// Builds the records in this order: the server's message prefixed with its SQLSTATE, a
// lost-connection note, then the caller's context. The first record's text is the returned
// description.
HRESULT Connection::Fail(const PGresult* result, const IID& iid, HRESULT fallback,
                         std::u16string_view context) {
    const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    std::string message = result ? PQresultErrorMessage(result) : "";
    // If the result has no message, the connection's last error is used. If that is empty too, a
    // fixed sentence is used.
    if (message.empty() && conn_) message = PQerrorMessage(conn_);
    if (message.empty()) message = "The server reported a failure without a message.";
    HRESULT hr = state ? HresultForSqlState(state, fallback) : fallback;
    std::vector<ProviderErrorRecord> records;
    records.push_back({hr, iid, kSource,
                       Mask(FormatW(u"[%ls] %ls", Widen(state ? state : "-----"), OneLine(Widen(message))))});
    // Once the connection is gone the SQLSTATE mapping no longer matters. Every record from here
    // on, and the first, carries E_FAIL.
    if (conn_ && PQstatus(conn_) == CONNECTION_BAD) {
        hr = E_FAIL;
        records.front().hr = hr;
        records.push_back({hr, iid, kSource,
                           inTransaction_ ? u"The connection to the server was lost; the server rolled back "
                                            u"the open transaction."
                                          : u"The connection to the server was lost."});
    }
    if (!context.empty()) records.push_back({hr, iid, kSource, Mask(context)});
    std::u16string description = records.front().description;
    // Only the first failure that aborted an explicit or implicit transaction is remembered.
    // Statements run under UnderSavepoint are excluded because their savepoint is rolled back and
    // the transaction survives. End later reports this text as the reason for rolling back.
    if ((inTransaction_ || implicit_) && !guarded_ && brokenBy_.empty() &&
        (!conn_ || PQstatus(conn_) == CONNECTION_BAD || PQtransactionStatus(conn_) == PQTRANS_INERROR))
        brokenBy_ = description;
    return SetError(hr, kSource, std::move(description), std::move(records));
}

// Registers a cancel handle for the connection under the mutex so Interrupt, on another thread,
// can use it. If PQgetCancel returns null, the connection simply cannot be interrupted.
void Connection::Cancellable(PGconn* conn) {
    PGcancel* cancel = PQgetCancel(conn);
    if (!cancel) return;
    std::lock_guard<std::mutex> lock(cancelMutex_);
    cancels_[conn] = cancel;
}

// The handle is removed under the same lock Interrupt holds while iterating. This keeps Interrupt
// from using a handle whose connection has been finished.
void Connection::Finish(PGconn* conn) {
    {
        std::lock_guard<std::mutex> lock(cancelMutex_);
        const auto it = cancels_.find(conn);
        if (it != cancels_.end()) {
            PQfreeCancel(it->second);
            cancels_.erase(it);
        }
    }
    PQfinish(conn);
}

HRESULT Connection::Interrupted(const IID& iid) const {
    return Error(E_ABORT, iid, u"The statement was not run: the data source was interrupted.");
}

void Connection::Interrupt() {
    // Set before cancelling, so ExecuteStatement and OpenCursor refuse new statements. Begin and
    // End clear it.
    interrupted_ = true;
    // A PGcancel is made on the connection's own thread and may then be
    // used from any other.
    std::lock_guard<std::mutex> lock(cancelMutex_);
    char message[256];
    // The text that PQcancel writes into the buffer is ignored; a failed cancel changes nothing
    // here.
    for (const auto& [conn, cancel] : cancels_) PQcancel(cancel, message, sizeof message);
}

// Turns the session's idle-in-transaction timeout off so the server does not end a transaction
// left idle. The result is discarded and a failure is not reported.
void KeepIdleTransactions(PGconn* conn) {
    Result r(PQexec(conn, "SET idle_in_transaction_session_timeout = 0"));
}

HRESULT Connection::Connect() {
    // Calling Connect again on a connection that is already open does nothing.
    if (conn_) return S_OK;
    const std::string timeout = std::to_string(params_.connectTimeoutSeconds);
    std::vector<const char*> keys, values;
    auto add = [&](const char* k, const std::string& v) {
        // Empty settings are left out so that libpq applies its own defaults. The pointers stay
        // valid because params_ and the local strings outlive PQconnectdbParams.
        if (v.empty()) return;
        keys.push_back(k);
        values.push_back(v.c_str());
    };
    const std::string utf8 = "UTF8", application = "tqdbbackup";
    add("host", params_.host);
    add("port", params_.port);
    add("dbname", params_.database);
    add("user", params_.user);
    add("password", params_.password);
    add("sslmode", params_.sslmode);
    add("connect_timeout", timeout);
    add("client_encoding", utf8);
    add("application_name", application);
    keys.push_back(nullptr);
    values.push_back(nullptr);
    // With expand_dbname set to 0, libpq takes dbname literally rather than parsing it as a
    // connection string.
    conn_ = PQconnectdbParams(keys.data(), values.data(), 0);
    if (!conn_) return Error(E_OUTOFMEMORY, IID_IDBInitialize, u"The connection could not be made.");
    if (PQstatus(conn_) != CONNECTION_OK) {
        const std::string message = PQerrorMessage(conn_);
        PQfinish(conn_);
        conn_ = nullptr;
        // Authentication failures are recognised only by these words in libpq's message. Anything
        // else is reported as E_FAIL.
        const bool auth = message.find("password") != std::string::npos ||
                          message.find("authentication") != std::string::npos;
        const HRESULT hr = auth ? DB_SEC_E_AUTH_FAILED : E_FAIL;
        std::vector<ProviderErrorRecord> records;
        records.push_back({hr, IID_IDBInitialize, kSource, Mask(OneLine(Widen(message)))});
        records.push_back(
            {hr, IID_IDBInitialize, kSource,
             Mask(FormatW(u"Could not connect to PostgreSQL database '%ls' on %ls port %ls as '%ls'",
                          VisibleText(Widen(params_.database)),
                          VisibleText(Widen(params_.host.empty() ? "the local socket" : params_.host)),
                          VisibleText(Widen(params_.port.empty() ? "5432" : params_.port)),
                          VisibleText(Widen(params_.user))))});
        std::u16string description = records.front().description;
        return SetError(hr, kSource, std::move(description), std::move(records));
    }
    // The password is wiped only after a successful login. On failure conn_ is null and it is
    // kept, so Connect can be called again.
    std::fill(params_.password.begin(), params_.password.end(), '\0');
    params_.password.clear();
    Cancellable(conn_);
    const char* v = PQparameterStatus(conn_, "server_version");
    version_ = Widen(v ? v : "");
    databaseName_ = Widen(PQdb(conn_) ? PQdb(conn_) : "");
    // A server that answers in another encoding would garble text.
    const char* encoding = PQparameterStatus(conn_, "client_encoding");
    // client_encoding was requested as UTF8. If the server's reported setting differs, the
    // connection is closed rather than used.
    if (!encoding || std::strcmp(encoding, "UTF8") != 0) {
        Finish(conn_);
        conn_ = nullptr;
        return Error(E_FAIL, IID_IDBInitialize, u"The server does not accept UTF-8 as client encoding.");
    }
    KeepIdleTransactions(conn_);
    return S_OK;
}

// Only one query may be in flight. It is refused while another is pending or the writer thread
// runs, and the results are asked for in binary (last argument 1).
bool Connection::SendAhead(const std::string& sql, const Slot& slot) {
    if (!conn_ || ahead_ || writer_.joinable()) return false;
    if (!PQsendQueryParams(conn_, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 1)) return false;
    ahead_ = slot;
    return true;
}

// Keeps the first result for the slot and drains the rest until null. libpq needs that before the
// connection accepts another command.
bool Connection::Settle() {
    if (!ahead_) return false;
    Slot slot = std::move(ahead_);
    ahead_.reset();
    PGresult* first = PQgetResult(conn_);
    while (PGresult* more = PQgetResult(conn_)) PQclear(more);
    *slot = Result(first);
    return true;
}

HRESULT Connection::Run(const std::string& sql, const IID& iid, Result* out, int resultFormat) {
    if (!conn_) return Error(E_UNEXPECTED, iid, u"The data source is not initialised.");
    HRESULT hr = Sync();
    if (FAILED(hr)) return hr;
    // Any result sent ahead is collected first; otherwise the next exec would meet a busy
    // connection.
    Settle();
    // PQexec accepts several semicolon-separated commands, as the savepoint strings use;
    // PQexecParams accepts exactly one.
    Result r(resultFormat == 0
                 ? PQexec(conn_, sql.c_str())
                 : PQexecParams(conn_, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, resultFormat));
    // A null result or a failing status goes to Fail, and *out is left untouched.
    if (!r || !StatusOk(r.Get())) return Fail(r.Get(), iid, DB_E_ERRORSINCOMMAND);
    if (out) *out = std::move(r);
    return S_OK;
}

HRESULT Connection::RunParams(const std::string& sql, const std::vector<const char*>& params, const IID& iid,
                              Result* out, int resultFormat) {
    if (!conn_) return Error(E_UNEXPECTED, iid, u"The data source is not initialised.");
    HRESULT hr = Sync();
    if (FAILED(hr)) return hr;
    Settle();
    // Parameters are sent as text with no explicit types; a null entry in params is sent as SQL
    // NULL.
    Result r(PQexecParams(conn_, sql.c_str(), static_cast<int>(params.size()), nullptr, params.data(),
                          nullptr, nullptr, resultFormat));
    if (!r || !StatusOk(r.Get())) return Fail(r.Get(), iid, DB_E_ERRORSINCOMMAND);
    if (out) *out = std::move(r);
    return S_OK;
}

HRESULT Connection::ExecuteStatement(const std::string& sql, const IID& iid, Result* out, int resultFormat,
                                     const std::vector<const char*>* params) {
    if (interrupted_) return Interrupted(iid);
    // Queued rows are written first so the statement sees them.
    const HRESULT hr = FlushQueues(iid);
    if (FAILED(hr)) return hr;
    // Outside a transaction no savepoint is needed. In a transaction already broken, a SAVEPOINT
    // would itself be refused.
    if (!(inTransaction_ || implicit_) || !brokenBy_.empty())
        return params ? RunParams(sql, *params, iid, out, resultFormat) : Run(sql, iid, out, resultFormat);
    return UnderSavepoint(sql, iid, out, resultFormat, params);
}

// A failing statement is rolled back to the savepoint, so the enclosing transaction stays usable.
// The statement's own error is what the caller sees; errors from the rollback or release are
// discarded.
HRESULT Connection::UnderSavepoint(const std::string& sql, const IID& iid, Result* out, int resultFormat,
                                   const std::vector<const char*>* params) {
    HRESULT hr = Run("SAVEPOINT tq_statement", iid);
    if (FAILED(hr)) return hr;
    guarded_ = true;
    hr = params ? RunParams(sql, *params, iid, out, resultFormat) : Run(sql, iid, out, resultFormat);
    guarded_ = false;
    ComPtr<ErrorInfo> info = GetErrorInfo();
    Run(FAILED(hr) ? "ROLLBACK TO SAVEPOINT tq_statement; RELEASE SAVEPOINT tq_statement"
                   : "RELEASE SAVEPOINT tq_statement",
        iid);
    GetErrorInfo();
    if (FAILED(hr)) SetErrorInfo(info);
    return hr;
}

// Drops everything tied to the transaction that just ended. Raising generation_ makes cursors and
// readers from it recognisably stale to CloseCursor and ReturnReader.
void Connection::Forget() {
    for (auto& q : queues_) {
        q->data.clear();
        q->data.shrink_to_fit();
        q->rows = 0;
    }
    openCursors_ = 0;
    deferTried_.clear();
    deferredIndexes_.clear();  // built before a commit; a rollback brings them back
    implicit_ = false;
    ++generation_;
    brokenBy_.clear();
    CloseReaders();
    snapshot_.clear();
    noReaders_ = true;
}

HRESULT Connection::EndImplicit(bool commit) {
    if (!implicit_) return S_OK;
    const HRESULT hr = Run(commit ? "COMMIT" : "ROLLBACK", IID_ITransactionLocal);
    // Forget runs even when COMMIT fails, since the implicit transaction is over either way.
    Forget();
    return hr;
}

HRESULT Connection::Begin(bool readOnly) {
    if (!conn_) return Error(E_UNEXPECTED, IID_ITransactionLocal, u"The data source is not initialised.");
    if (inTransaction_)
        return Error(XACT_E_XTIONEXISTS, IID_ITransactionLocal,
                     u"A transaction is already open on this data source.");
    // Commits the implicit cursor transaction before BEGIN and discards any error it reports.
    EndImplicit(true);
    GetErrorInfo();
    interrupted_ = false;
    // A backup reads one consistent state: REPEATABLE READ is a snapshot.
    HRESULT hr =
        Run(readOnly ? "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY" : "BEGIN", IID_ITransactionLocal);
    if (FAILED(hr)) return hr;
    Forget();
    // For the readers that stream whole tables.
    if (readOnly && FAILED(hr = ExportSnapshot())) return hr;
    inTransaction_ = true;
    readOnly_ = readOnly;
    if (readOnly) StartReaderLogins();
    return S_OK;
}

HRESULT Connection::End(bool commit) {
    if (!inTransaction_)
        return Error(XACT_E_NOTRANSACTION, IID_ITransactionLocal,
                     u"No transaction is open on this data source.");
    HRESULT hr = Sync();
    // The steps run in order: the pending batch, then queued rows, then deferred index builds. Any
    // failure turns the commit into a rollback.
    if (SUCCEEDED(hr) && commit) hr = FlushQueues(IID_ITransactionLocal);
    if (SUCCEEDED(hr) && commit && brokenBy_.empty()) hr = BuildDeferredIndexes(IID_ITransactionLocal);
    if (FAILED(hr)) commit = false;
    // PostgreSQL answers COMMIT of a transaction that a failed statement
    // ended with a silent rollback: that must not pass for a commit.
    if (commit && (!brokenBy_.empty() || PQtransactionStatus(conn_) == PQTRANS_INERROR)) {
        const std::u16string cause = brokenBy_.empty() ? u"a statement in it failed" : brokenBy_;
        hr = Error(
            XACT_E_COMMITFAILED, IID_ITransactionLocal,
            u"The transaction was rolled back, not committed: a statement in it failed (" + cause + u").");
        commit = false;
    }
    ComPtr<ErrorInfo> info = GetErrorInfo();
    Result r;
    const HRESULT ended = Run(commit ? "COMMIT" : "ROLLBACK", IID_ITransactionLocal, &r);
    if (SUCCEEDED(hr) && FAILED(ended)) {
        hr = ended;
        info = GetErrorInfo();
    } else if (SUCCEEDED(hr) && commit && std::strcmp(PQcmdStatus(r.Get()), "COMMIT") != 0) {
        hr = Error(XACT_E_COMMITFAILED, IID_ITransactionLocal,
                   u"The transaction was rolled back by the server, not committed.");
        info = GetErrorInfo();
    }
    inTransaction_ = false;
    interrupted_ = false;
    Forget();
    // Rows set aside as skipped are kept only when the transaction committed.
    if (!commit) skipped_.clear();
    GetErrorInfo();
    if (FAILED(hr)) SetErrorInfo(info);
    return hr;
}

HRESULT Connection::OpenCursor(const std::string& query, std::string& name, const IID& iid) {
    if (interrupted_) return Interrupted(iid);
    HRESULT hr = FlushQueues(iid);
    if (FAILED(hr)) return hr;
    // For example, the third cursor opened is named "tq_cursor_3".
    name = "tq_cursor_" + std::to_string(++cursorCounter_);
    // DECLARE without HOLD needs a transaction block. Outside one, an implicit transaction is
    // begun and lasts until its last cursor closes.
    const bool start = !inTransaction_ && !implicit_;
    std::string sql = start ? "BEGIN; " : "";
    sql += "SAVEPOINT tq_cursor; DECLARE " + name + " NO SCROLL CURSOR FOR " + query +
           "; RELEASE SAVEPOINT tq_cursor";
    guarded_ = true;
    hr = Run(sql, iid);
    guarded_ = false;
    if (FAILED(hr)) {
        ComPtr<ErrorInfo> info = GetErrorInfo();
        if (start) {
            // The ROLLBACK is sent only if BEGIN actually left a transaction open.
            if (PQtransactionStatus(conn_) != PQTRANS_IDLE) Run("ROLLBACK", iid);
        } else {
            Run("ROLLBACK TO SAVEPOINT tq_cursor; RELEASE SAVEPOINT tq_cursor", iid);
        }
        GetErrorInfo();
        SetErrorInfo(info);
        return hr;
    }
    if (start) implicit_ = true;
    ++openCursors_;
    return S_OK;
}

void Connection::CloseCursor(const std::string& name, std::uint64_t generation) {
    // A cursor from an earlier generation disappeared with its transaction, so there is nothing to
    // close.
    if (!conn_ || generation != generation_ || name.empty()) return;
    ComPtr<ErrorInfo> info = GetErrorInfo();
    if (openCursors_ > 0) --openCursors_;
    // Closing the last cursor of an implicit transaction commits it. Otherwise CLOSE is sent only
    // while the transaction is healthy, because an aborted one refuses it.
    if (implicit_ && openCursors_ == 0)
        EndImplicit(true);
    else if (PQtransactionStatus(conn_) == PQTRANS_INTRANS)
        Run("CLOSE " + name, IID_IRowset);
    GetErrorInfo();
    SetErrorInfo(info);
}

HRESULT Connection::Shape(const std::string& table, const TableShape*& shape, const IID& iid) {
    shape = nullptr;
    // Shapes are cached by lower-cased name, so differently cased spellings share one lookup.
    const std::string key = Lower(table);
    auto found = shapes_.find(key);
    if (found != shapes_.end()) {
        shape = &found->second;
        return S_OK;
    }
    Result r;
    HRESULT hr = RunParams(
        "SELECT a.attname::text, a.atttypid::int8::text FROM pg_attribute a WHERE a.attrelid = "
        "to_regclass($1) AND a.attnum > 0 AND NOT a.attisdropped",
        {table.c_str()}, iid, &r, 0);
    if (FAILED(hr)) return hr;
    // to_regclass yields null for an unknown name, so no rows come back.
    if (PQntuples(r.Get()) == 0)
        return Error(DB_E_NOTABLE, iid, FormatW(u"The table %ls does not exist.", Widen(table)));
    TableShape s;
    for (int i = 0; i < PQntuples(r.Get()); ++i)
        s.types[Lower(PQgetvalue(r.Get(), i, 0))] = static_cast<Oid>(std::stoul(PQgetvalue(r.Get(), i, 1)));
    hr = RunParams(
        "SELECT (SELECT string_agg(quote_ident(a.attname), ',' ORDER BY k.n) FROM unnest(i.indkey::int2[]) "
        "WITH ORDINALITY k(attnum, n) JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = "
        "k.attnum) "
        "FROM pg_index i WHERE i.indrelid = to_regclass($1) AND i.indisunique AND i.indexprs IS NULL AND "
        "i.indpred IS NULL",
        {table.c_str()}, iid, &r, 0);
    if (FAILED(hr)) return hr;
    for (int i = 0; i < PQntuples(r.Get()); ++i) {
        std::vector<std::string> columns;
        std::string list = PQgetvalue(r.Get(), i, 0);
        std::size_t start = 0;
        // Splits the quoted column list on commas. The last piece is taken with length npos, to
        // the end of the string.
        while (start <= list.size()) {
            const std::size_t comma = list.find(',', start);
            columns.push_back(list.substr(start, comma == std::string::npos ? comma : comma - start));
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
        s.uniqueKeys.push_back(std::move(columns));
    }
    shape = &(shapes_[key] = std::move(s));
    return S_OK;
}

}  // namespace tq::db::pq

// Declared types, result codes and error records of the SQLite backend.
#include <cctype>
#include <string>

#include "platform/crt/format.h"
#include "platform/crt/utf.h"
#include "platform/dataaccess/errors.h"
#include "platform/dataaccess/sqlite/sqlitebackend.h"

namespace tq::db::sqlite {

namespace {

std::string Upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

std::string TrimBlanks(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return std::string(s);
}

bool Contains(const std::string& s, const char* part) {
    return s.find(part) != std::string::npos;
}

// The first number in the parentheses of "nvarchar(255)" or "decimal(10,2)";
// 0 when there is none ("nvarchar(max)", "ntext").
std::uint64_t DeclaredSize(const std::string& upper) {
    const std::size_t open = upper.find('(');
    if (open == std::string::npos) return 0;
    std::size_t i = open + 1;
    while (i < upper.size() && upper[i] == ' ') ++i;
    std::uint64_t n = 0;
    bool any = false;
    while (i < upper.size() && std::isdigit(static_cast<unsigned char>(upper[i]))) {
        n = n * 10 + static_cast<unsigned>(upper[i] - '0');
        if (n > kLongColumnSize) return 0;
        any = true;
        ++i;
    }
    return any ? n : 0;
}

}  // namespace

// Declared types follow SQLite's affinity rules, tried in this order:
//
//   declared type                                   reported as
//   -----------------------------------------------------------------------
//   smallint                                        DBTYPE_I2
//   bit, bool, boolean                              DBTYPE_BOOL
//   bigint, int8                                    DBTYPE_I8 (an I4 would cut)
//   anything else holding "INT" (integer, int,      DBTYPE_I4
//     tinyint, mediumint ...)
//   holding "CHAR", "CLOB" or "TEXT" (nvarchar(n),  DBTYPE_WSTR, the declared
//     varchar(n), nchar(n), ntext, text, clob,        size, or kLongColumnSize
//     nclob, longtext ...)                            without one
//   holding "BLOB", or no declared type at all      DBTYPE_BYTES, kLongColumnSize
//   holding "REAL", "FLOA" or "DOUB"                DBTYPE_R8
//
// The rest has NUMERIC affinity in SQLite. Among those, the names other
// databases give their long text and binary columns are reported as such, so
// that a schema written for them reads the same here:
//
//   memo, note, xml                                 DBTYPE_WSTR, kLongColumnSize
//   longbinary, varbinary, binary, image, bytea,    DBTYPE_BYTES, the declared
//     raw                                             size or kLongColumnSize
//   date, datetime, datetime2, smalldatetime,       DBTYPE_DATE
//     timestamp, time
//   numeric, decimal, number, money, currency       DBTYPE_R8
//   any other name                                  DBTYPE_WSTR, kLongColumnSize
//                                                     (every value reads as text)
//
// All text is reported wide: SQLite keeps Unicode text, never a code page.
ColumnType MapDeclaredType(const char* declared) {
    const std::string upper = Upper(TrimBlanks(declared ? declared : ""));
    if (upper.empty()) return {DBTYPE_BYTES, kLongColumnSize};
    const std::string base = TrimBlanks(upper.substr(0, upper.find('(')));
    const std::uint64_t size = DeclaredSize(upper);

    if (base == "SMALLINT") return {DBTYPE_I2, 2};
    if (base == "BIT" || base == "BOOL" || base == "BOOLEAN") return {DBTYPE_BOOL, 2};
    if (base == "BIGINT" || base == "INT8") return {DBTYPE_I8, 8};
    if (Contains(upper, "INT")) return {DBTYPE_I4, 4};
    if (Contains(upper, "CHAR") || Contains(upper, "CLOB") || Contains(upper, "TEXT"))
        return {DBTYPE_WSTR, size ? size : kLongColumnSize};
    if (Contains(upper, "BLOB")) return {DBTYPE_BYTES, kLongColumnSize};
    if (Contains(upper, "REAL") || Contains(upper, "FLOA") || Contains(upper, "DOUB")) return {DBTYPE_R8, 8};

    if (base == "MEMO" || base == "NOTE" || base == "XML") return {DBTYPE_WSTR, kLongColumnSize};
    if (base == "LONGBINARY" || base == "VARBINARY" || base == "BINARY" || base == "IMAGE" ||
        base == "BYTEA" || base == "RAW" || base == "LONG RAW")
        return {DBTYPE_BYTES, size ? size : kLongColumnSize};
    if (base == "DATE" || base == "DATETIME" || base == "DATETIME2" || base == "SMALLDATETIME" ||
        base == "TIMESTAMP" || base == "TIME")
        return {DBTYPE_DATE, 8};
    if (base == "NUMERIC" || base == "DECIMAL" || base == "NUMBER" || base == "MONEY" || base == "CURRENCY")
        return {DBTYPE_R8, 8};
    return {DBTYPE_WSTR, kLongColumnSize};
}

bool HasTextAffinity(const char* declared) {
    const std::string upper = Upper(declared ? declared : "");
    if (Contains(upper, "INT")) return false;
    return Contains(upper, "CHAR") || Contains(upper, "CLOB") || Contains(upper, "TEXT");
}

HRESULT HrFromSqlite(int rc) {
    switch (rc) {
        case SQLITE_CONSTRAINT_PRIMARYKEY:
        case SQLITE_CONSTRAINT_UNIQUE:
        case SQLITE_CONSTRAINT_ROWID:
            return DB_E_INTEGRITYVIOLATION;
        default:
            break;
    }
    switch (rc & 0xFF) {
        case SQLITE_OK:
        case SQLITE_ROW:
        case SQLITE_DONE:
            return S_OK;
        case SQLITE_CONSTRAINT:
            return DB_E_ERRORSOCCURRED;  // NOT NULL, CHECK: the row was not taken
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return HRESULT_FROM_WIN32(ERROR_BUSY);
        case SQLITE_READONLY:
        case SQLITE_PERM:
        case SQLITE_AUTH:
            return E_ACCESSDENIED;
        case SQLITE_NOMEM:
            return E_OUTOFMEMORY;
        case SQLITE_FULL:
            return STG_E_MEDIUMFULL;
        case SQLITE_NOTADB:
        case SQLITE_CORRUPT:
            return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
        case SQLITE_MISMATCH:
        case SQLITE_TOOBIG:
            return DB_E_CANTCONVERTVALUE;
        default:
            return E_FAIL;
    }
}

HRESULT SqliteError(sqlite3* db, int rc, const IID& iid, std::u16string_view context) {
    std::u16string message = Utf8ToUtf16(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    if ((rc & 0xFF) == SQLITE_BUSY)
        message += u" (another connection holds a lock on the database and did not release it in time)";
    if (!context.empty()) message = std::u16string(context) + u": " + message;
    return ProviderError(HrFromSqlite(rc), iid, kSource, std::move(message));
}

HRESULT PrepareError(sqlite3* db, int rc, const IID& iid) {
    if (rc != SQLITE_ERROR) return SqliteError(db, rc, iid);
    return ProviderError(DB_E_ERRORSINCOMMAND, iid, kSource, Utf8ToUtf16(sqlite3_errmsg(db)));
}

HRESULT PrepareOne(sqlite3* db, const std::string& text, const IID& iid, Statement& statement) {
    const char* tail = nullptr;
    const char* end = text.data() + text.size();
    int rc = sqlite3_prepare_v2(db, text.data(), static_cast<int>(text.size()), statement.Put(), &tail);
    if (rc != SQLITE_OK) return PrepareError(db, rc, iid);
    if (!statement) return BackendError(E_INVALIDARG, iid, u"The command text holds no statement.");
    while (tail && tail < end) {
        Statement more;
        const char* next = nullptr;
        rc = sqlite3_prepare_v2(db, tail, static_cast<int>(end - tail), more.Put(), &next);
        if (rc != SQLITE_OK || more) {
            statement.Reset();
            return BackendError(DB_E_ERRORSINCOMMAND, iid,
                                u"The command text holds more than one statement; one runs at a time.");
        }
        if (!next || next == tail) break;
        tail = next;
    }
    return S_OK;
}

HRESULT BackendError(HRESULT hr, const IID& iid, std::u16string description) {
    return ProviderError(hr, iid, kSource, std::move(description));
}

std::string QuoteIdentifier(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

}  // namespace tq::db::sqlite

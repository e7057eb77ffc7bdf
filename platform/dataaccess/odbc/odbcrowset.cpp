// Rowsets over ODBC statements: reading rows into the layouts' buffers, and
// inserting rows through one prepared INSERT whose long values travel in
// pieces (data-at-execution parameters).
#include <algorithm>
#include <cstring>

#include "platform/crt/format.h"
#include "platform/crt/utf.h"
#include "platform/dataaccess/odbc/odbcbackend.h"
#include "platform/dataaccess/streams.h"

namespace tq::db::odbc {

namespace {

// Width of a TABLES row text, in units.
constexpr std::size_t kSchemaTextWidth = 128;
// Bytes of a long value moved per ODBC call, either way.
constexpr std::size_t kPieceBytes = 256 * 1024;

std::size_t LayoutColumnCount(RowLayout layout) {
    switch (layout) {
        case RowLayout::Attribute:
            return 6;
        case RowLayout::DatumStream:
            return 3;
        case RowLayout::TableInfo:
            return 5;
    }
    return 0;
}

bool IsTextType(SQLSMALLINT t) {
    return t == SQL_CHAR || t == SQL_VARCHAR || t == SQL_LONGVARCHAR || t == SQL_WCHAR || t == SQL_WVARCHAR ||
           t == SQL_WLONGVARCHAR;
}
bool IsBinaryType(SQLSMALLINT t) {
    return t == SQL_BINARY || t == SQL_VARBINARY || t == SQL_LONGVARBINARY;
}
bool IsLongType(SQLSMALLINT t) {
    return t == SQL_LONGVARCHAR || t == SQL_WLONGVARCHAR || t == SQL_LONGVARBINARY;
}

// Long text and binary have no useful width: ntext, nvarchar(max), text,
// clob, bytea, blob.
bool IsUnbounded(SQLSMALLINT type, SQLULEN size) {
    return size == 0 || size >= kLongColumnSize || (IsLongType(type) && size > 0x7FFFFFFF);
}

ColumnInfo MapColumn(std::uint32_t ordinal, std::u16string name, SQLSMALLINT type, SQLULEN size,
                     SQLSMALLINT digits) {
    ColumnInfo c;
    c.ordinal = ordinal;
    c.name = std::move(name);
    const std::uint64_t width = IsUnbounded(type, size) ? kLongColumnSize : size;
    switch (type) {
        case SQL_CHAR:
        case SQL_VARCHAR:
        case SQL_LONGVARCHAR:
            c.type = DBTYPE_STR;
            c.columnSize = width;
            break;
        case SQL_WCHAR:
        case SQL_WVARCHAR:
        case SQL_WLONGVARCHAR:
            c.type = DBTYPE_WSTR;
            c.columnSize = width;
            break;
        case SQL_BINARY:
        case SQL_VARBINARY:
        case SQL_LONGVARBINARY:
            c.type = DBTYPE_BYTES;
            c.columnSize = width;
            break;
        case SQL_BIT:
            c.type = DBTYPE_BOOL;
            c.columnSize = 2;
            break;
        case SQL_TINYINT:
        case SQL_SMALLINT:
            c.type = DBTYPE_I2;
            c.columnSize = 2;
            break;
        case SQL_INTEGER:
            c.type = DBTYPE_I4;
            c.columnSize = 4;
            break;
        case SQL_BIGINT:
            c.type = DBTYPE_I8;
            c.columnSize = 8;
            break;
        case SQL_REAL:
            c.type = DBTYPE_R4;
            c.columnSize = 4;
            break;
        case SQL_FLOAT:
        case SQL_DOUBLE:
            c.type = DBTYPE_R8;
            c.columnSize = 8;
            break;
        case SQL_NUMERIC:
        case SQL_DECIMAL:
            if (digits != 0) {
                c.type = DBTYPE_R8;
                c.columnSize = 8;
            } else if (size <= 4) {
                c.type = DBTYPE_I2;
                c.columnSize = 2;
            } else if (size <= 9) {
                c.type = DBTYPE_I4;
                c.columnSize = 4;
            } else {
                c.type = DBTYPE_I8;
                c.columnSize = 8;
            }
            break;
        case SQL_TYPE_DATE:
        case SQL_TYPE_TIMESTAMP:
        case SQL_DATETIME:
        case SQL_TIMESTAMP:
            c.type = DBTYPE_DATE;
            c.columnSize = 8;
            break;
        case SQL_GUID:
            c.type = DBTYPE_GUID;
            c.columnSize = 16;
            break;
        default:
            c.type = DBTYPE_WSTR;
            c.columnSize = width;
            break;
    }
    return c;
}

struct Described {
    SQLSMALLINT sqlType = 0;
    SQLULEN size = 0;
};

bool IsIdentifierChar(char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' ||
           c == u'$' || c == u'#' || c >= 0x80;
}

bool IsBlank(char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n';
}

std::u16string_view Trim(std::u16string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

// A name as written in SQL: a plain identifier, or one in double quotes or
// brackets, optionally qualified by dots.
bool IsSqlName(std::u16string_view s) {
    if (s.empty()) return false;
    std::size_t i = 0;
    while (i < s.size()) {
        if (s[i] == u'"' || s[i] == u'[') {
            const char16_t close = s[i] == u'"' ? u'"' : u']';
            const std::size_t end = s.find(close, i + 1);
            if (end == std::u16string_view::npos || end == i + 1) return false;
            i = end + 1;
        } else {
            const std::size_t start = i;
            while (i < s.size() && IsIdentifierChar(s[i])) ++i;
            if (i == start) return false;
        }
        if (i == s.size()) return true;
        if (s[i] != u'.') return false;
        ++i;
    }
    return false;
}

// "SELECT a, b, c FROM t [rest]": the columns, the table and what follows.
struct SimpleSelect {
    std::vector<std::u16string> columns;  // empty for "*"
    std::u16string table;
    std::u16string rest;
};

bool ParseSimpleSelect(std::u16string_view sql, SimpleSelect& out) {
    sql = Trim(sql);
    while (!sql.empty() && sql.back() == u';') sql = Trim(sql.substr(0, sql.size() - 1));
    if (!IStartsWith(sql, u"SELECT") || sql.size() < 7 || !IsBlank(sql[6])) return false;
    std::size_t from = std::u16string_view::npos;
    for (std::size_t i = 6; i + 5 < sql.size(); ++i) {
        if (IsBlank(sql[i]) && IStartsWith(sql.substr(i + 1), u"FROM") && IsBlank(sql[i + 5])) {
            from = i;
            break;
        }
    }
    if (from == std::u16string_view::npos) return false;
    const std::u16string_view list = Trim(sql.substr(6, from - 6));
    if (list != u"*") {
        std::size_t start = 0;
        while (true) {
            const std::size_t comma = list.find(u',', start);
            const std::u16string_view col =
                Trim(list.substr(start, comma == std::u16string_view::npos ? comma : comma - start));
            if (!IsSqlName(col)) return false;
            out.columns.emplace_back(col);
            if (comma == std::u16string_view::npos) break;
            start = comma + 1;
        }
    }
    std::u16string_view tail = Trim(sql.substr(from + 5));
    std::size_t end = 0;
    while (end < tail.size() && !IsBlank(tail[end])) ++end;
    if (!IsSqlName(tail.substr(0, end))) return false;
    out.table.assign(tail.substr(0, end));
    out.rest.assign(Trim(tail.substr(end)));
    return true;
}

// Parameter markers outside quoted literals and names.
std::size_t CountParameterMarkers(std::u16string_view sql) {
    std::size_t count = 0;
    char16_t quote = 0;
    for (char16_t c : sql) {
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == u'\'' || c == u'"') {
            quote = c;
        } else if (c == u'?') {
            ++count;
        }
    }
    return count;
}

// Scans text for the units PostgreSQL's UTF-8 text cannot hold: NUL, and
// half of a surrogate pair. Text may come in pieces: a high surrogate that
// ends one piece waits for the next. offset counts the units scanned before.
class StorableScan {
  public:
    // False at the first unstorable unit, with its 1-based position.
    bool Scan(const char16_t* p, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i, ++offset_) {
            const char16_t c = p[i];
            const bool low = c >= 0xDC00 && c <= 0xDFFF;
            if (pendingHigh_) {
                pendingHigh_ = false;
                if (low) continue;
                return Found(offset_, false);
            }
            if (c == 0) return Found(offset_ + 1, true);
            if (c >= 0xD800 && c <= 0xDBFF)
                pendingHigh_ = true;
            else if (low)
                return Found(offset_ + 1, false);
        }
        return true;
    }
    // False when the text ended on a high surrogate.
    bool Finish() { return pendingHigh_ ? Found(offset_, false) : true; }

    std::uint64_t Position() const { return position_; }
    bool IsNul() const { return isNul_; }

  private:
    bool Found(std::uint64_t position, bool isNul) {
        position_ = position;
        isNul_ = isNul;
        return false;
    }
    bool pendingHigh_ = false;
    std::uint64_t offset_ = 0;
    std::uint64_t position_ = 0;
    bool isNul_ = false;
};

class OdbcRowset final : public IRowset {
  public:
    OdbcRowset(ConnectionPtr connection, RowsetProperties properties, RowLayout layout)
        : connection_(std::move(connection)), properties_(properties), layout_(layout) {}

    HRESULT QueryInterface(const IID& iid, void** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (iid == IID_IUnknown || iid == IID_IRowset || (iid == IID_IRowsetChange && HasChange())) {
            AddRef();
            *out = static_cast<IRowset*>(this);
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    std::uint32_t AddRef() override { return count_.Add(); }
    std::uint32_t Release() override {
        const std::uint32_t n = count_.Drop();
        if (n == 0) delete this;
        return n;
    }

    RowLayout Layout() const override { return layout_; }
    AttributeRow& AttributeBuffer() override { return attribute_; }
    DatumStreamRow& DatumBuffer() override { return datum_; }
    TableInfoRow& TableBuffer() override { return table_; }
    bool HasChange() const override {
        if (properties_ == RowsetProperties::None) return false;
        if (properties_ == RowsetProperties::Delete) return true;
        return canInsert_;
    }

    HRESULT OpenCommand(std::u16string_view sql);
    HRESULT OpenTables();

    HRESULT MoveFirst() override;
    HRESULT MoveNext() override;
    HRESULT InsertRow() override;
    HRESULT Requery(std::int32_t parameter) override;
    HRESULT GetColumnInfo(std::vector<ColumnInfo>& columns) override {
        columns = columns_;
        return S_OK;
    }
    void Close() override {
        closed_ = true;
        EndCursor();
        FreeStatement(stmt_);
        FreeStatement(insertStmt_);
        ClearBuffer();
        atEnd_ = true;
    }

  private:
    ~OdbcRowset() { Close(); }

    static void FreeStatement(SQLHSTMT& stmt) {
        if (stmt) {
            SQLFreeStmt(stmt, SQL_CLOSE);
            SQLFreeHandle(SQL_HANDLE_STMT, stmt);
        }
        stmt = SQL_NULL_HSTMT;
    }
    HRESULT AllocStatement(SQLHSTMT& stmt, const IID& iid) {
        if (connection_->AllocStatement(stmt)) return S_OK;
        return connection_->Fail(SQL_HANDLE_DBC, connection_->Dbc(), E_FAIL, iid);
    }
    HRESULT Describe(SQLHSTMT stmt);
    void EndCursor() {
        if (cursorOpen_) connection_->CursorClosed();
        cursorOpen_ = false;
    }
    HRESULT CheckColumnCount();
    HRESULT Execute();
    void ClearBuffer();

    // Reading one value of the current row. A text wider than its width
    // is cut to it and marks the row (DB_S_ERRORSOCCURRED).
    HRESULT ReadText(SQLUSMALLINT column, std::size_t width, std::u16string& out, bool& partial);
    HRESULT ReadInt(SQLUSMALLINT column, SQLSMALLINT cType, void* value, bool& partial);
    HRESULT ReadStream(SQLUSMALLINT column, bool& partial);

    HRESULT PrepareInsert();
    HRESULT CheckText(std::u16string_view column, const std::u16string& value, std::size_t width,
                      std::size_t target);
    // Fails for text that PostgreSQL would refuse or change.
    HRESULT CheckStorable(std::u16string_view column, StorableScan& scan, const char16_t* p, std::size_t n,
                          bool last);
    HRESULT InsertAttribute();
    HRESULT InsertDatum();
    HRESULT ExecuteInsert(SQLRETURN rc);
    HRESULT SendStream(ISequentialStream* stream, std::vector<unsigned char>& piece, bool text);
    HRESULT InsertFailed(HRESULT hr);

    RefCount count_;
    ConnectionPtr connection_;
    RowsetProperties properties_;
    RowLayout layout_;
    AttributeRow attribute_;
    DatumStreamRow datum_;
    TableInfoRow table_;

    // The rows read.
    SQLHSTMT stmt_ = SQL_NULL_HSTMT;
    bool tables_ = false;
    std::u16string selectSql_;
    bool atEnd_ = true;
    bool fetchedSinceExecute_ = false;
    bool cursorOpen_ = false;
    bool closed_ = false;
    // A query with one parameter marker: prepared once, run by Requery.
    bool prepared_ = false;
    bool executedOnce_ = false;
    SQLINTEGER parameter_ = 0;
    std::vector<ColumnInfo> columns_;
    std::vector<Described> described_;
    std::vector<char16_t> textBuffer_;
    std::vector<unsigned char> pieceBuffer_;

    // The rows written.
    bool canInsert_ = false;
    SimpleSelect target_;
    SQLHSTMT insertStmt_ = SQL_NULL_HSTMT;
    std::u16string insertSql_;
    SQLINTEGER paramInt_[3] = {};
    SQLSMALLINT paramShort_ = 0;
    std::vector<char16_t> paramText_[3];
    SQLLEN paramLength_[6] = {};
    std::vector<unsigned char> paramPiece_;
};

HRESULT OdbcRowset::Describe(SQLHSTMT stmt) {
    columns_.clear();
    described_.clear();
    SQLSMALLINT count = 0;
    if (!SQL_SUCCEEDED(SQLNumResultCols(stmt, &count)))
        return connection_->Fail(SQL_HANDLE_STMT, stmt, E_FAIL, IID_IColumnsInfo);
    for (SQLSMALLINT i = 1; i <= count; ++i) {
        std::u16string name(256, u'\0');
        SQLSMALLINT nameLength = 0, type = 0, digits = 0, nullable = 0;
        SQLULEN size = 0;
        const SQLRETURN rc = SQLDescribeColW(stmt, static_cast<SQLUSMALLINT>(i), W(name),
                                             static_cast<SQLSMALLINT>(name.size()), &nameLength, &type, &size,
                                             &digits, &nullable);
        if (!SQL_SUCCEEDED(rc)) return connection_->Fail(SQL_HANDLE_STMT, stmt, E_FAIL, IID_IColumnsInfo);
        name.resize(
            std::min<std::size_t>(static_cast<std::size_t>(std::max<SQLSMALLINT>(nameLength, 0)), 255));
        described_.push_back({type, size});
        columns_.push_back(MapColumn(static_cast<std::uint32_t>(i), std::move(name), type, size, digits));
    }
    return S_OK;
}

HRESULT OdbcRowset::CheckColumnCount() {
    const std::size_t needed = LayoutColumnCount(layout_);
    if (columns_.size() >= needed) return S_OK;
    return connection_->Error(
        DB_E_ERRORSOCCURRED, IID_IRowset,
        FormatW(u"The command returns %llu columns; its row layout binds %llu.",
                static_cast<unsigned long long>(columns_.size()), static_cast<unsigned long long>(needed)));
}

HRESULT OdbcRowset::Execute() {
    SQLRETURN rc;
    if (tables_) {
        // Every catalog, schema and name; tables only.
        std::u16string type = u"TABLE";
        rc = SQLTablesW(stmt_, nullptr, 0, nullptr, 0, nullptr, 0, W(type), SQL_NTS);
    } else {
        connection_->BeforeStatement();
        rc = prepared_ ? SQLExecute(stmt_)
                       : SQLExecDirectW(stmt_, W(selectSql_), static_cast<SQLINTEGER>(selectSql_.size()));
    }
    if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA)
        return connection_->Fail(SQL_HANDLE_STMT, stmt_, DB_E_ERRORSINCOMMAND, IID_ICommand);
    if (!tables_) {
        cursorOpen_ = true;
        connection_->CursorOpened();
    }
    atEnd_ = false;
    fetchedSinceExecute_ = false;
    executedOnce_ = true;
    return S_OK;
}

HRESULT OdbcRowset::OpenCommand(std::u16string_view sql) {
    selectSql_.assign(sql);
    const bool parsed = ParseSimpleSelect(sql, target_);
    const bool insertOnly =
        properties_ == RowsetProperties::Insert || properties_ == RowsetProperties::Append;
    if (insertOnly && (!parsed || !target_.rest.empty()))
        return connection_->Error(
            DB_E_NOTSUPPORTED, IID_ICommand,
            u"A rowset for inserting needs a command of the form SELECT columns FROM table.");
    canInsert_ = parsed && (insertOnly || properties_ == RowsetProperties::ChangeInsert) &&
                 layout_ != RowLayout::TableInfo;
    HRESULT hr = AllocStatement(stmt_, IID_ICommand);
    if (FAILED(hr)) return hr;
    if (insertOnly) {
        // Only described, never run: the table is not read.
        connection_->BeforeStatement();
        const SQLRETURN rc = SQLPrepareW(stmt_, W(selectSql_), static_cast<SQLINTEGER>(selectSql_.size()));
        if (!SQL_SUCCEEDED(rc))
            return connection_->Fail(SQL_HANDLE_STMT, stmt_, DB_E_ERRORSINCOMMAND, IID_ICommand);
        hr = Describe(stmt_);
        FreeStatement(stmt_);
        if (FAILED(hr)) return hr;
        atEnd_ = true;
        return CheckColumnCount();
    }
    const std::size_t markers = CountParameterMarkers(sql);
    if (markers > 0) {
        if (markers != 1)
            return connection_->Error(
                DB_E_ERRORSINCOMMAND, IID_ICommand,
                FormatW(u"The command holds %llu parameter markers; a rowset takes one.",
                        static_cast<unsigned long long>(markers)));
        connection_->BeforeStatement();
        SQLRETURN rc = SQLPrepareW(stmt_, W(selectSql_), static_cast<SQLINTEGER>(selectSql_.size()));
        if (SQL_SUCCEEDED(rc))
            rc = SQLBindParameter(stmt_, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &parameter_, 0,
                                  nullptr);
        if (!SQL_SUCCEEDED(rc))
            return connection_->Fail(SQL_HANDLE_STMT, stmt_, DB_E_ERRORSINCOMMAND, IID_ICommand);
        prepared_ = true;
        atEnd_ = true;
    } else {
        hr = Execute();
        if (FAILED(hr)) return hr;
    }
    hr = Describe(stmt_);
    if (FAILED(hr)) return hr;
    return CheckColumnCount();
}

HRESULT OdbcRowset::Requery(std::int32_t parameter) {
    if (!prepared_) return E_NOTIMPL;
    ClearBuffer();
    if (closed_) return connection_->Error(E_UNEXPECTED, IID_IRowset, u"The rowset is closed.");
    EndCursor();
    SQLFreeStmt(stmt_, SQL_CLOSE);
    parameter_ = parameter;
    return Execute();
}

HRESULT OdbcRowset::OpenTables() {
    tables_ = true;
    HRESULT hr = AllocStatement(stmt_, IID_IDBSchemaRowset);
    if (FAILED(hr)) return hr;
    hr = Execute();
    if (FAILED(hr)) return hr;
    return Describe(stmt_);
}

void OdbcRowset::ClearBuffer() {
    attribute_ = AttributeRow();
    datum_ = DatumStreamRow();
    table_ = TableInfoRow();
}

HRESULT OdbcRowset::MoveFirst() {
    ClearBuffer();
    if (!stmt_ || closed_ || (prepared_ && !executedOnce_)) return DB_S_ENDOFROWSET;
    if (fetchedSinceExecute_ || atEnd_) {
        EndCursor();
        SQLFreeStmt(stmt_, SQL_CLOSE);
        const HRESULT hr = Execute();
        if (FAILED(hr)) return hr;
    }
    return MoveNext();
}

HRESULT OdbcRowset::MoveNext() {
    ClearBuffer();
    if (!stmt_ || atEnd_) return DB_S_ENDOFROWSET;
    fetchedSinceExecute_ = true;
    const SQLRETURN rc = SQLFetch(stmt_);
    if (rc == SQL_NO_DATA) {
        // The driver closes its cursor at the end.
        atEnd_ = true;
        SQLFreeStmt(stmt_, SQL_CLOSE);
        EndCursor();
        return DB_S_ENDOFROWSET;
    }
    if (!SQL_SUCCEEDED(rc)) return connection_->Fail(SQL_HANDLE_STMT, stmt_, E_FAIL, IID_IRowset);
    bool partial = false;
    HRESULT hr = S_OK;
    switch (layout_) {
        case RowLayout::Attribute:
            if (SUCCEEDED(hr)) hr = ReadInt(1, SQL_C_SLONG, &attribute_.AttributeID, partial);
            if (SUCCEEDED(hr)) hr = ReadInt(2, SQL_C_SLONG, &attribute_.OID, partial);
            if (SUCCEEDED(hr)) hr = ReadText(3, kAttributeNameWidth, attribute_.Attribute, partial);
            if (SUCCEEDED(hr)) hr = ReadInt(4, SQL_C_SLONG, &attribute_.CaseID, partial);
            if (SUCCEEDED(hr)) hr = ReadText(5, kDatumWidth, attribute_.DatumA, partial);
            if (SUCCEEDED(hr)) hr = ReadText(6, kDatumWidth, attribute_.DatumB, partial);
            break;
        case RowLayout::DatumStream:
            if (SUCCEEDED(hr)) hr = ReadInt(1, SQL_C_SLONG, &datum_.Id, partial);
            if (SUCCEEDED(hr)) hr = ReadInt(2, SQL_C_SSHORT, &datum_.InUse, partial);
            if (SUCCEEDED(hr)) hr = ReadStream(3, partial);
            break;
        case RowLayout::TableInfo:
            if (SUCCEEDED(hr)) hr = ReadText(1, kSchemaTextWidth, table_.TABLE_CATALOG, partial);
            if (SUCCEEDED(hr)) hr = ReadText(2, kSchemaTextWidth, table_.TABLE_SCHEMA, partial);
            if (SUCCEEDED(hr)) hr = ReadText(3, kSchemaTextWidth, table_.TABLE_NAME, partial);
            if (SUCCEEDED(hr)) hr = ReadText(4, kSchemaTextWidth, table_.TABLE_TYPE, partial);
            if (SUCCEEDED(hr) && (tables_ ? columns_.size() >= 5 : columns_.size() >= 6))
                hr = ReadText(tables_ ? 5 : 6, kSchemaTextWidth, table_.DESCRIPTION, partial);
            break;
    }
    if (FAILED(hr)) {
        ClearBuffer();
        return hr;
    }
    return partial ? DB_S_ERRORSOCCURRED : S_OK;
}

HRESULT OdbcRowset::ReadText(SQLUSMALLINT column, std::size_t width, std::u16string& out, bool& partial) {
    out.clear();
    textBuffer_.resize(width + 1);
    SQLLEN length = 0;
    const SQLLEN bytes = static_cast<SQLLEN>((width + 1) * sizeof(char16_t));
    const SQLRETURN rc = SQLGetData(stmt_, column, SQL_C_WCHAR, textBuffer_.data(), bytes, &length);
    if (rc == SQL_NO_DATA || (SQL_SUCCEEDED(rc) && length == SQL_NULL_DATA)) return S_OK;
    if (!SQL_SUCCEEDED(rc)) {
        const std::vector<DiagRecord> d = ReadDiagnostics(SQL_HANDLE_STMT, stmt_);
        if (!d.empty() && (IStartsWith(d.front().state, u"22") || IStartsWith(d.front().state, u"07"))) {
            partial = true;
            return S_OK;
        }
        return connection_->Fail(SQL_HANDLE_STMT, stmt_, E_FAIL, IID_IRowset);
    }
    if (length == SQL_NO_TOTAL || length > static_cast<SQLLEN>(width * sizeof(char16_t))) {
        out.assign(textBuffer_.data(), width);
        partial = true;
    } else {
        out.assign(textBuffer_.data(), static_cast<std::size_t>(length) / sizeof(char16_t));
    }
    return S_OK;
}

HRESULT OdbcRowset::ReadInt(SQLUSMALLINT column, SQLSMALLINT cType, void* value, bool& partial) {
    SQLLEN length = 0;
    const SQLLEN size = cType == SQL_C_SSHORT ? sizeof(SQLSMALLINT) : sizeof(SQLINTEGER);
    const SQLRETURN rc = SQLGetData(stmt_, column, cType, value, size, &length);
    if (SQL_SUCCEEDED(rc) && length == SQL_NULL_DATA) std::memset(value, 0, static_cast<std::size_t>(size));
    if (SQL_SUCCEEDED(rc) || rc == SQL_NO_DATA) return S_OK;
    std::memset(value, 0, static_cast<std::size_t>(size));
    const std::vector<DiagRecord> d = ReadDiagnostics(SQL_HANDLE_STMT, stmt_);
    if (!d.empty() && (IStartsWith(d.front().state, u"22") || IStartsWith(d.front().state, u"07"))) {
        partial = true;
        return S_OK;
    }
    return connection_->Fail(SQL_HANDLE_STMT, stmt_, E_FAIL, IID_IRowset);
}

HRESULT OdbcRowset::ReadStream(SQLUSMALLINT column, bool&) {
    const SQLSMALLINT sqlType =
        column <= described_.size() ? described_[column - 1].sqlType : SQL_WLONGVARCHAR;
    const bool binary = IsBinaryType(sqlType);
    const SQLSMALLINT cType = binary ? SQL_C_BINARY : SQL_C_WCHAR;
    pieceBuffer_.resize(kPieceBytes);
    std::vector<unsigned char> bytes;
    bool isNull = false;
    bool first = true;
    while (true) {
        SQLLEN length = 0;
        const SQLRETURN rc = SQLGetData(stmt_, column, cType, pieceBuffer_.data(),
                                        static_cast<SQLLEN>(pieceBuffer_.size()), &length);
        if (rc == SQL_NO_DATA) break;
        if (!SQL_SUCCEEDED(rc)) return connection_->Fail(SQL_HANDLE_STMT, stmt_, E_FAIL, IID_IRowset);
        if (length == SQL_NULL_DATA) {
            isNull = true;
            break;
        }
        if (first && length > 0) bytes.reserve(static_cast<std::size_t>(length));
        first = false;
        // A piece that did not hold the rest is full (less the terminator
        // of text); the last one says its length.
        const bool more =
            rc == SQL_SUCCESS_WITH_INFO &&
            (length == SQL_NO_TOTAL || length > static_cast<SQLLEN>(pieceBuffer_.size()) -
                                                    (binary ? 0 : static_cast<SQLLEN>(sizeof(char16_t))));
        const std::size_t got =
            more ? pieceBuffer_.size() - (binary ? 0 : sizeof(char16_t)) : static_cast<std::size_t>(length);
        bytes.insert(bytes.end(), pieceBuffer_.begin(),
                     pieceBuffer_.begin() + static_cast<std::ptrdiff_t>(got));
        if (!more) break;
    }
    if (isNull) {
        datum_.Datum = nullptr;
        datum_.DatumLength = 0;
        datum_.DatumStatus = DBSTATUS_S_ISNULL;
    } else {
        datum_.DatumLength = bytes.size();
        datum_.Datum = MemoryReadStream::Create(std::move(bytes));
        datum_.DatumStatus = DBSTATUS_S_OK;
    }
    return S_OK;
}

HRESULT OdbcRowset::PrepareInsert() {
    if (insertStmt_) return S_OK;
    const std::size_t count = LayoutColumnCount(layout_);
    std::vector<std::u16string> names = target_.columns;
    if (names.empty())
        for (const ColumnInfo& c : columns_) names.push_back(connection_->QuoteIdentifier(c.name));
    if (names.size() < count)
        return connection_->Error(DB_E_ERRORSOCCURRED, IID_IRowsetChange,
                                  u"The rowset's command names fewer columns than its row layout binds.");
    insertSql_ = u"INSERT INTO " + target_.table + u" (";
    for (std::size_t i = 0; i < count; ++i) insertSql_ += (i ? u"," : u"") + names[i];
    insertSql_ += u") VALUES (";
    for (std::size_t i = 0; i < count; ++i) insertSql_ += i ? u",?" : u"?";
    insertSql_ += u")";
    // PostgreSQL ends the whole transaction at a failed statement; a row
    // whose key is taken is instead skipped and counted (nothing inserted).
    if (connection_->IsPostgres()) insertSql_ += u" ON CONFLICT DO NOTHING";

    HRESULT hr = AllocStatement(insertStmt_, IID_IRowsetChange);
    if (FAILED(hr)) return hr;
    SQLRETURN rc = SQLPrepareW(insertStmt_, W(insertSql_), static_cast<SQLINTEGER>(insertSql_.size()));
    if (!SQL_SUCCEEDED(rc)) {
        hr = connection_->Fail(SQL_HANDLE_STMT, insertStmt_, DB_E_ERRORSINCOMMAND, IID_IRowsetChange);
        FreeStatement(insertStmt_);
        return hr;
    }
    auto bindInt = [&](SQLUSMALLINT n, SQLINTEGER* v) {
        return SQLBindParameter(insertStmt_, n, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, v, 0,
                                nullptr);
    };
    auto textType = [&](std::size_t column) {
        const SQLSMALLINT t = column < described_.size() ? described_[column].sqlType : SQL_WVARCHAR;
        return IsTextType(t) ? (IsLongType(t) ? SQL_WLONGVARCHAR : SQL_WVARCHAR) : SQL_WVARCHAR;
    };
    auto bindText = [&](SQLUSMALLINT n, std::size_t slot, std::size_t width) {
        paramText_[slot].assign(width + 1, u'\0');
        return SQLBindParameter(insertStmt_, n, SQL_PARAM_INPUT, SQL_C_WCHAR, textType(n - 1), width, 0,
                                paramText_[slot].data(), static_cast<SQLLEN>((width + 1) * sizeof(char16_t)),
                                &paramLength_[n - 1]);
    };
    if (layout_ == RowLayout::Attribute) {
        rc = bindInt(1, &paramInt_[0]);
        if (SQL_SUCCEEDED(rc)) rc = bindInt(2, &paramInt_[1]);
        if (SQL_SUCCEEDED(rc)) rc = bindText(3, 0, kAttributeNameWidth);
        if (SQL_SUCCEEDED(rc)) rc = bindInt(4, &paramInt_[2]);
        if (SQL_SUCCEEDED(rc)) rc = bindText(5, 1, kDatumWidth);
        if (SQL_SUCCEEDED(rc)) rc = bindText(6, 2, kDatumWidth);
    } else {
        rc = bindInt(1, &paramInt_[0]);
        if (SQL_SUCCEEDED(rc))
            rc = SQLBindParameter(insertStmt_, 2, SQL_PARAM_INPUT, SQL_C_SSHORT, SQL_SMALLINT, 0, 0,
                                  &paramShort_, 0, nullptr);
    }
    if (!SQL_SUCCEEDED(rc)) {
        hr = connection_->Fail(SQL_HANDLE_STMT, insertStmt_, E_FAIL, IID_IRowsetChange);
        FreeStatement(insertStmt_);
        return hr;
    }
    return S_OK;
}

HRESULT OdbcRowset::CheckText(std::u16string_view column, const std::u16string& value, std::size_t width,
                              std::size_t target) {
    const std::size_t limit = std::min(width, target);
    if (value.size() > limit)
        return connection_->Error(
            DB_E_ERRORSOCCURRED, IID_IRowsetChange,
            FormatW(
                u"The value for column %ls has %llu characters; the column takes at most %llu. The row was "
                u"not inserted.",
                column, static_cast<unsigned long long>(value.size()),
                static_cast<unsigned long long>(limit)));
    StorableScan scan;
    return CheckStorable(column, scan, value.data(), value.size(), true);
}

HRESULT OdbcRowset::CheckStorable(std::u16string_view column, StorableScan& scan, const char16_t* p,
                                  std::size_t n, bool last) {
    if (!connection_->IsPostgres()) return S_OK;
    if (scan.Scan(p, n) && (!last || scan.Finish())) return S_OK;
    return connection_->Error(
        DB_E_ERRORSOCCURRED, IID_IRowsetChange,
        FormatW(
            u"The value for column %ls holds %ls at character %llu, which PostgreSQL cannot store in a text "
            u"column. The row was not inserted.",
            column, scan.IsNul() ? u"a NUL character" : u"half of a surrogate pair",
            static_cast<unsigned long long>(scan.Position())));
}

HRESULT OdbcRowset::InsertRow() {
    if (closed_) return connection_->Error(E_UNEXPECTED, IID_IRowsetChange, u"The rowset is closed.");
    if (!HasChange())
        return connection_->Error(E_NOINTERFACE, IID_IRowsetChange,
                                  u"The rowset was opened without the properties for inserting rows.");
    if (properties_ == RowsetProperties::Delete || !canInsert_)
        return connection_->Error(DB_E_NOTSUPPORTED, IID_IRowsetChange,
                                  u"The rowset was opened for deleting rows, not for inserting them.");
    connection_->BeforeStatement();
    HRESULT hr = PrepareInsert();
    if (FAILED(hr)) return hr;
    return layout_ == RowLayout::Attribute ? InsertAttribute() : InsertDatum();
}

HRESULT OdbcRowset::InsertAttribute() {
    auto targetWidth = [&](std::size_t column) -> std::size_t {
        if (column >= described_.size()) return SIZE_MAX;
        const Described& d = described_[column];
        return IsTextType(d.sqlType) && !IsUnbounded(d.sqlType, d.size) ? d.size : SIZE_MAX;
    };
    const std::u16string* texts[3] = {&attribute_.Attribute, &attribute_.DatumA, &attribute_.DatumB};
    const std::size_t widths[3] = {kAttributeNameWidth, kDatumWidth, kDatumWidth};
    const std::size_t columns[3] = {2, 4, 5};
    for (int i = 0; i < 3; ++i) {
        const std::u16string name = columns[i] < columns_.size() ? columns_[columns[i]].name : u"?";
        const HRESULT hr = CheckText(name, *texts[i], widths[i], targetWidth(columns[i]));
        if (FAILED(hr)) return hr;
    }
    paramInt_[0] = attribute_.AttributeID;
    paramInt_[1] = attribute_.OID;
    paramInt_[2] = attribute_.CaseID;
    for (int i = 0; i < 3; ++i) {
        std::copy(texts[i]->begin(), texts[i]->end(), paramText_[i].begin());
        paramLength_[columns[i]] = static_cast<SQLLEN>(texts[i]->size() * sizeof(char16_t));
    }
    return ExecuteInsert(SQLExecute(insertStmt_));
}

HRESULT OdbcRowset::InsertDatum() {
    paramInt_[0] = datum_.Id;
    paramShort_ = datum_.InUse;
    const SQLSMALLINT type = described_.size() > 2 ? described_[2].sqlType : SQL_WLONGVARCHAR;
    const bool text = !IsBinaryType(type);
    const SQLSMALLINT cType = text ? SQL_C_WCHAR : SQL_C_BINARY;
    const SQLSMALLINT sqlType = text ? SQL_WLONGVARCHAR : SQL_LONGVARBINARY;
    const std::u16string name = columns_.size() > 2 ? columns_[2].name : u"Datum";

    if (!datum_.Datum || datum_.DatumStatus == DBSTATUS_S_ISNULL) {
        paramLength_[2] = SQL_NULL_DATA;
        SQLRETURN rc = SQLBindParameter(insertStmt_, 3, SQL_PARAM_INPUT, cType, sqlType, 0, 0, nullptr, 0,
                                        &paramLength_[2]);
        if (!SQL_SUCCEEDED(rc))
            return connection_->Fail(SQL_HANDLE_STMT, insertStmt_, E_FAIL, IID_IRowsetChange);
        return ExecuteInsert(SQLExecute(insertStmt_));
    }

    // The first piece decides: a value that fits in it goes as an ordinary
    // parameter, a longer one in pieces after the statement has started.
    paramPiece_.resize(kPieceBytes);
    std::uint32_t got = 0;
    HRESULT hr = datum_.Datum->Read(paramPiece_.data(), static_cast<std::uint32_t>(kPieceBytes), &got);
    if (FAILED(hr)) return hr;
    const bool whole = hr == S_FALSE || got < kPieceBytes;
    if (whole) {
        if (text && got % 2 != 0)
            return connection_->Error(
                DB_E_ERRORSOCCURRED, IID_IRowsetChange,
                FormatW(u"The text for column %ls is %lu bytes long, an odd number: it is not "
                        u"UTF-16. The row was not inserted.",
                        name, static_cast<unsigned long>(got)));
        if (text) {
            StorableScan scan;
            hr = CheckStorable(name, scan, reinterpret_cast<const char16_t*>(paramPiece_.data()), got / 2,
                               true);
            if (FAILED(hr)) return hr;
        }
        paramLength_[2] = static_cast<SQLLEN>(got);
        const SQLRETURN rc =
            SQLBindParameter(insertStmt_, 3, SQL_PARAM_INPUT, cType, sqlType, std::max<SQLULEN>(got, 1), 0,
                             paramPiece_.data(), static_cast<SQLLEN>(paramPiece_.size()), &paramLength_[2]);
        if (!SQL_SUCCEEDED(rc))
            return connection_->Fail(SQL_HANDLE_STMT, insertStmt_, E_FAIL, IID_IRowsetChange);
        return ExecuteInsert(SQLExecute(insertStmt_));
    }

    paramLength_[2] = SQL_LEN_DATA_AT_EXEC(0);
    // The token handed back by SQLParamData is the parameter's buffer pointer.
    SQLRETURN rc =
        SQLBindParameter(insertStmt_, 3, SQL_PARAM_INPUT, cType, sqlType, 0, 0,
                         reinterpret_cast<SQLPOINTER>(static_cast<SQLLEN>(3)), 0, &paramLength_[2]);
    if (!SQL_SUCCEEDED(rc)) return connection_->Fail(SQL_HANDLE_STMT, insertStmt_, E_FAIL, IID_IRowsetChange);
    rc = SQLExecute(insertStmt_);
    if (rc != SQL_NEED_DATA) return ExecuteInsert(rc);
    SQLPOINTER token = nullptr;
    rc = SQLParamData(insertStmt_, &token);
    if (rc != SQL_NEED_DATA) return ExecuteInsert(rc);
    hr = SendStream(datum_.Datum.Get(), paramPiece_, text);
    if (FAILED(hr)) {
        ComPtr<ErrorInfo> info = GetErrorInfo();
        SQLCancel(insertStmt_);
        SQLFreeStmt(insertStmt_, SQL_CLOSE);
        SetErrorInfo(info);
        return hr;
    }
    return ExecuteInsert(SQLParamData(insertStmt_, &token));
}

// Sends the first piece (already read, and full) and the rest of the stream
// with SQLPutData. Text goes in whole UTF-16 units: an odd byte at the end of
// a piece waits for the next.
HRESULT OdbcRowset::SendStream(ISequentialStream* stream, std::vector<unsigned char>& data, bool text) {
    const std::u16string name = columns_.size() > 2 ? columns_[2].name : u"Datum";
    StorableScan scan;
    std::uint64_t sent = 0;
    bool ended = false;
    while (true) {
        std::size_t usable = data.size();
        if (text && usable % 2 != 0) {
            if (ended)
                return connection_->Error(
                    DB_E_ERRORSOCCURRED, IID_IRowsetChange,
                    FormatW(u"The text for column %ls is %llu bytes long, an odd number: it is "
                            u"not UTF-16. The row was not inserted.",
                            name, static_cast<unsigned long long>(sent + data.size())));
            --usable;
        }
        if (text) {
            const HRESULT hr =
                CheckStorable(name, scan, reinterpret_cast<const char16_t*>(data.data()), usable / 2, ended);
            if (FAILED(hr)) return hr;
        }
        if (usable > 0) {
            const SQLRETURN rc = SQLPutData(insertStmt_, data.data(), static_cast<SQLLEN>(usable));
            if (!SQL_SUCCEEDED(rc))
                return connection_->Fail(SQL_HANDLE_STMT, insertStmt_, DB_E_ERRORSOCCURRED,
                                         IID_IRowsetChange);
            sent += usable;
        }
        if (ended) return S_OK;
        data.erase(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(usable));
        const std::size_t kept = data.size();
        data.resize(kept + kPieceBytes);
        std::uint32_t got = 0;
        const HRESULT hr = stream->Read(data.data() + kept, static_cast<std::uint32_t>(kPieceBytes), &got);
        if (FAILED(hr)) return hr;
        data.resize(kept + got);
        ended = hr == S_FALSE || got < kPieceBytes;
    }
}

HRESULT OdbcRowset::ExecuteInsert(SQLRETURN rc) {
    if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) {
        const HRESULT hr =
            connection_->Fail(SQL_HANDLE_STMT, insertStmt_, DB_E_ERRORSOCCURRED, IID_IRowsetChange);
        SQLFreeStmt(insertStmt_, SQL_CLOSE);
        return hr;
    }
    SQLLEN rows = 1;
    if (connection_->IsPostgres()) SQLRowCount(insertStmt_, &rows);
    SQLFreeStmt(insertStmt_, SQL_CLOSE);
    if (rows == 0)
        return connection_->Error(
            DB_E_INTEGRITYVIOLATION, IID_IRowsetChange,
            FormatW(u"[23505] (0) duplicate key: a row with the same key is already in %ls. "
                    u"The row was not inserted.",
                    target_.table));
    return S_OK;
}

}  // namespace

HRESULT CreateCommandRowset(const ConnectionPtr& connection, std::u16string_view sql,
                            RowsetProperties properties, RowLayout layout, ComPtr<IRowset>& rowset) {
    rowset = nullptr;
    ComPtr<OdbcRowset> r(new OdbcRowset(connection, properties, layout));
    const HRESULT hr = r->OpenCommand(sql);
    if (FAILED(hr)) {
        ComPtr<ErrorInfo> info = GetErrorInfo();
        r->Close();
        SetErrorInfo(info);
        return hr;
    }
    rowset = ComPtr<IRowset>(r.Get());
    return S_OK;
}

HRESULT CreateTablesRowset(const ConnectionPtr& connection, ComPtr<IRowset>& rowset) {
    rowset = nullptr;
    ComPtr<OdbcRowset> r(new OdbcRowset(connection, RowsetProperties::None, RowLayout::TableInfo));
    const HRESULT hr = r->OpenTables();
    if (FAILED(hr)) {
        ComPtr<ErrorInfo> info = GetErrorInfo();
        r->Close();
        SetErrorInfo(info);
        return hr;
    }
    rowset = ComPtr<IRowset>(r.Get());
    return S_OK;
}

}  // namespace tq::db::odbc

// Rowsets over ODBC statements: running the query and reading its rows into
// the layouts' buffers; long values are read in pieces.
#include "platform/dataaccess/odbc/odbcrowset.h"

#include <algorithm>
#include <cstring>

#include "platform/crt/format.h"
#include "platform/crt/utf.h"
#include "platform/dataaccess/odbc/odbctypes.h"
#include "platform/dataaccess/odbc/odbcvaluestream.h"
#include "platform/dataaccess/streams.h"

namespace tq::db::odbc {

// Fills columns_ and described_ in step, one entry per result column, numbered from 1; any failure
// leaves both partly filled.
HRESULT OdbcRowset::Describe(SQLHSTMT stmt) {
    columns_.clear();
    described_.clear();
    SQLSMALLINT count = 0;
    if (!SQL_SUCCEEDED(SQLNumResultCols(stmt, &count)))
        return connection_->Fail(SQL_HANDLE_STMT, stmt, E_FAIL, IID_IColumnsInfo);
    for (SQLSMALLINT i = 1; i <= count; ++i) {
        // The name buffer holds 256 units; ODBC takes this wide buffer's length in characters, so
        // at most 255 come back plus the terminator.
        std::u16string name(256, u'\0');
        SQLSMALLINT nameLength = 0, type = 0, digits = 0, nullable = 0;
        SQLULEN size = 0;
        const SQLRETURN rc = SQLDescribeColW(stmt, static_cast<SQLUSMALLINT>(i), W(name),
                                             static_cast<SQLSMALLINT>(name.size()), &nameLength, &type, &size,
                                             &digits, &nullable);
        if (!SQL_SUCCEEDED(rc)) return connection_->Fail(SQL_HANDLE_STMT, stmt, E_FAIL, IID_IColumnsInfo);
        // The reported length can be negative or larger than the buffer when the name was cut, so
        // it is clamped to 0..255: a reported 300 keeps 255 units.
        name.resize(
            std::min<std::size_t>(static_cast<std::size_t>(std::max<SQLSMALLINT>(nameLength, 0)), 255));
        described_.push_back({type, size});
        columns_.push_back(MapColumn(static_cast<std::uint32_t>(i), std::move(name), type, size, digits));
    }
    return S_OK;
}

// Extra columns beyond those the layout binds are ignored; only too few is an error, e.g. 4
// returned where 6 are bound.
HRESULT OdbcRowset::CheckColumnCount() {
    const std::size_t needed = LayoutColumns();
    if (columns_.size() >= needed) return S_OK;
    return connection_->Error(
        DB_E_ERRORSOCCURRED, IID_IRowset,
        FormatW(u"The command returns %llu columns; its row layout binds %llu.",
                static_cast<unsigned long long>(columns_.size()), static_cast<unsigned long long>(needed)));
}

// A table listing passes null catalog, schema and name patterns and skips the connection's
// statement and cursor bookkeeping, which only commands use.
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
    // SQL_NO_DATA, a statement with no result rows, is still a successful run.
    if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA)
        return connection_->Fail(SQL_HANDLE_STMT, stmt_, DB_E_ERRORSINCOMMAND, IID_ICommand);
    // Only command cursors are counted with the connection; EndCursor undoes this once.
    if (!tables_) {
        cursorOpen_ = true;
        connection_->CursorOpened();
    }
    // Reset so MoveFirst sees a fresh cursor positioned before its first row and need not run the
    // statement again.
    atEnd_ = false;
    fetchedSinceExecute_ = false;
    executedOnce_ = true;
    return S_OK;
}

HRESULT OdbcRowset::OpenCommand(std::u16string_view sql) {
    selectSql_.assign(sql);
    // canInsert_ and the insert-only check below use the table and column names held in target_.
    const bool parsed = ReadSelectShape(sql, target_) == SelectForm::SingleTable;
    const bool insertOnly =
        properties_ == RowsetProperties::Insert || properties_ == RowsetProperties::Append;
    // Insert-only rowsets need a plain single-table SELECT with nothing after the table name; a
    // rowset that also reads may still insert with a WHERE clause.
    if (insertOnly && (!parsed || !target_.rest.empty()))
        return connection_->Error(
            DB_E_NOTSUPPORTED, IID_ICommand,
            u"A rowset for inserting needs a command of the form SELECT columns FROM table.");
    canInsert_ = parsed && (insertOnly || properties_ == RowsetProperties::ChangeInsert) &&
                 layout_ != RowLayout::TableInfo;
    HRESULT hr = AllocStatement(stmt_, IID_ICommand);
    if (FAILED(hr)) return hr;
    // The statement is prepared only to learn the result columns, then freed; atEnd_ makes
    // MoveNext report the end at once without touching it.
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
    // Markers are counted outside quotes; exactly one is allowed and bound as a 32-bit integer
    // read from parameter_ at each run.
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
        // A prepared query has no rows until Requery runs it, so MoveNext reports the end until
        // then.
        atEnd_ = true;
    } else {
        // Without markers the query runs now, so Describe below sees the columns of an open
        // result.
        hr = Execute();
        if (FAILED(hr)) return hr;
    }
    hr = Describe(stmt_);
    if (FAILED(hr)) return hr;
    return CheckColumnCount();
}

// Only a rowset prepared with one marker can be run again with a new value.
HRESULT OdbcRowset::Requery(std::int32_t parameter) {
    if (!prepared_) return E_NOTIMPL;
    // The current row is dropped even when the rowset turns out to be closed.
    ClearBuffer();
    if (closed_) return connection_->Error(E_UNEXPECTED, IID_IRowset, u"The rowset is closed.");
    EndCursor();
    // SQL_CLOSE closes only the cursor; the prepared text and parameter binding stay for Execute.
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
    // Value streams share this row; marking it invalid stops them reading from the statement after
    // the rowset moves on.
    if (currentRow_) currentRow_->valid = false;
    currentRow_.reset();
    RowsetBase::ClearBuffer();
}

HRESULT OdbcRowset::MoveFirst() {
    ClearBuffer();
    // A closed rowset has no rows to give, which is not the end of its rows.
    if (closed_) return connection_->Error(E_UNEXPECTED, IID_IRowset, u"The rowset is closed.");
    // A prepared query not yet run by Requery has no rows to restart.
    if (!stmt_ || (prepared_ && !executedOnce_)) return DB_S_ENDOFROWSET;
    // Rows can only be fetched forward, so once any fetch has happened the statement is run again
    // to start from the first row.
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
    if (closed_) return connection_->Error(E_UNEXPECTED, IID_IRowset, u"The rowset is closed.");
    if (!stmt_ || atEnd_) return DB_S_ENDOFROWSET;
    // Set before fetching, so a failed fetch still makes the next MoveFirst run the statement
    // again.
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
    // Columns are read in ascending order with SQLGetData; each read runs only if all earlier ones
    // succeeded, and partial collects cut or unconvertible values.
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
            // The description is the fifth column of a table listing and the sixth of a command,
            // read only when the result has that many columns.
            if (SUCCEEDED(hr) && (tables_ ? columns_.size() >= 5 : columns_.size() >= 6))
                hr = ReadText(tables_ ? 5 : 6, kSchemaTextWidth, table_.DESCRIPTION, partial);
            break;
    }
    if (FAILED(hr)) {
        ClearBuffer();
        return hr;
    }
    // Only the datum layout whose third column is not binary text is offered as UTF-8.
    ShowFetchedAsUtf8(layout_ == RowLayout::DatumStream && described_.size() >= 3 &&
                      !IsBinaryType(described_[2].sqlType));
    return partial ? DB_S_ERRORSOCCURRED : S_OK;
}

HRESULT OdbcRowset::ReadText(SQLUSMALLINT column, std::size_t width, std::u16string& out, bool& partial) {
    out.clear();
    // One extra unit for the terminator SQLGetData writes: width 50 gives 51 units, 102 bytes.
    textBuffer_.resize(width + 1);
    SQLLEN length = 0;
    const SQLLEN bytes = static_cast<SQLLEN>((width + 1) * sizeof(char16_t));
    const SQLRETURN rc = SQLGetData(stmt_, column, SQL_C_WCHAR, textBuffer_.data(), bytes, &length);
    // A NULL value or no more data leaves out empty.
    if (rc == SQL_NO_DATA || (SQL_SUCCEEDED(rc) && length == SQL_NULL_DATA)) return S_OK;
    if (!SQL_SUCCEEDED(rc)) {
        const std::vector<DiagRecord> d = ReadDiagnostics(SQL_HANDLE_STMT, stmt_);
        // SQLSTATE classes 22 and 07 mean the value could not be converted; the row is marked
        // partial and the value left empty instead of failing the fetch.
        if (!d.empty() && (IStartsWith(d.front().state, u"22") || IStartsWith(d.front().state, u"07"))) {
            partial = true;
            return S_OK;
        }
        return connection_->Fail(SQL_HANDLE_STMT, stmt_, E_FAIL, IID_IRowset);
    }
    // length is the full value's size in bytes; width 50 and an 80-unit value give 160 > 100, so
    // the first 50 units are kept and the row marked partial.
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
    // Two bytes for SQL_C_SSHORT, otherwise four for SQL_C_SLONG.
    const SQLLEN size = cType == SQL_C_SSHORT ? sizeof(SQLSMALLINT) : sizeof(SQLINTEGER);
    const SQLRETURN rc = SQLGetData(stmt_, column, cType, value, size, &length);
    // A NULL integer is read as zero.
    if (SQL_SUCCEEDED(rc) && length == SQL_NULL_DATA) std::memset(value, 0, static_cast<std::size_t>(size));
    if (SQL_SUCCEEDED(rc) || rc == SQL_NO_DATA) return S_OK;
    // The value is zeroed before deciding whether the failure only marks the row or fails the
    // fetch.
    std::memset(value, 0, static_cast<std::size_t>(size));
    const std::vector<DiagRecord> d = ReadDiagnostics(SQL_HANDLE_STMT, stmt_);
    if (!d.empty() && (IStartsWith(d.front().state, u"22") || IStartsWith(d.front().state, u"07"))) {
        partial = true;
        return S_OK;
    }
    return connection_->Fail(SQL_HANDLE_STMT, stmt_, E_FAIL, IID_IRowset);
}

HRESULT OdbcRowset::ReadStream(SQLUSMALLINT column, bool&) {
    // Columns are numbered from 1; without a description the value is taken as wide long text.
    const SQLSMALLINT sqlType =
        column <= described_.size() ? described_[column - 1].sqlType : SQL_WLONGVARCHAR;
    // A value longer than a piece is read from the driver as its stream is
    // read, until the rowset moves on (ClearBuffer ends the row).
    if (!currentRow_) currentRow_ = std::make_shared<CurrentRow>(CurrentRow{connection_, stmt_, true});
    // ReadValueStream fills the datum's buffer and length and sets isNull, which becomes the
    // datum's status.
    bool isNull = false;
    const HRESULT hr = ReadValueStream(currentRow_, column, IsBinaryType(sqlType), PieceBytes(), pieceBuffer_,
                                       datum_.Datum, datum_.DatumLength, isNull);
    if (FAILED(hr)) return hr;
    datum_.DatumStatus = isNull ? DBSTATUS_S_ISNULL : DBSTATUS_S_OK;
    return S_OK;
}

HRESULT CreateCommandRowset(const ConnectionPtr& connection, std::u16string_view sql,
                            RowsetProperties properties, RowLayout layout, ComPtr<IRowset>& rowset) {
    rowset = nullptr;
    ComPtr<OdbcRowset> r(new OdbcRowset(connection, properties, layout));
    const HRESULT hr = r->OpenCommand(sql);
    if (FAILED(hr)) {
        // The error info is saved across Close, which frees statements and could replace it, so
        // the caller sees the open's error.
        ComPtr<ErrorInfo> info = GetErrorInfo();
        r->Close();
        SetErrorInfo(info);
        return hr;
    }
    // rowset is set only on success and stays null on any failure.
    rowset = ComPtr<IRowset>(r.Get());
    return S_OK;
}

HRESULT CreateTablesRowset(const ConnectionPtr& connection, ComPtr<IRowset>& rowset) {
    rowset = nullptr;
    ComPtr<OdbcRowset> r(new OdbcRowset(connection, RowsetProperties::None, RowLayout::TableInfo));
    // Same as the command path, but the statement lists tables into the TableInfo layout.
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

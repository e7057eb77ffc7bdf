// The insert path of the ODBC rowsets: one prepared INSERT per rowset whose
// long values travel in pieces (data-at-execution parameters).
#include <algorithm>

#include "platform/crt/format.h"
#include "platform/crt/utf.h"
#include "platform/dataaccess/errors.h"
#include "platform/dataaccess/odbc/odbcrowset.h"
#include "platform/dataaccess/odbc/odbctypes.h"
#include "platform/dataaccess/streams.h"

namespace tq::db::odbc {

// Prepared once per rowset; the statement is kept for every later row. Column names come from the
// command as written, or else from the described columns, quoted. The first count of them are
// used, giving for example "INSERT INTO t (a,b) VALUES (?,?)". If any step fails, the statement is
// freed so that the next call prepares it again.
HRESULT OdbcRowset::PrepareInsert() {
    if (insertStmt_) return S_OK;
    const std::size_t count = LayoutColumns();
    std::vector<std::u16string> names;
    for (const SqlName& c : target_.columns) names.push_back(c.written);
    if (names.empty())
        for (const ColumnInfo& c : columns_) names.push_back(connection_->QuoteIdentifier(c.name));
    // This keeps names[i] in range in the loop below.
    if (names.size() < count)
        return connection_->Error(DB_E_ERRORSOCCURRED, IID_IRowsetChange,
                                  u"The rowset's command names fewer columns than its row layout binds.");
    insertSql_ = u"INSERT INTO " + target_.table.written + u" (";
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
    // The driver reads paramInt_ at execute time, so filling it before SQLExecute is enough.
    auto bindInt = [&](SQLUSMALLINT n, SQLINTEGER* v) {
        return SQLBindParameter(insertStmt_, n, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, v, 0,
                                nullptr);
    };
    // The column is zero-based. Long text columns get WLONGVARCHAR; any other column, including
    // one that was not described, gets WVARCHAR.
    auto textType = [&](std::size_t column) {
        const SQLSMALLINT t = column < described_.size() ? described_[column].sqlType : SQL_WVARCHAR;
        return IsTextType(t) ? (IsLongType(t) ? SQL_WLONGVARCHAR : SQL_WVARCHAR) : SQL_WVARCHAR;
    };
    // The buffer holds width units plus a terminator. The length indicator is indexed by the
    // zero-based column (n - 1). The driver keeps this buffer's pointer, so InsertAttribute only
    // copies into it and never resizes it.
    auto bindText = [&](SQLUSMALLINT n, std::size_t slot, std::size_t width) {
        paramText_[slot].assign(width + 1, u'\0');
        return SQLBindParameter(insertStmt_, n, SQL_PARAM_INPUT, SQL_C_WCHAR, textType(n - 1), width, 0,
                                paramText_[slot].data(), static_cast<SQLLEN>((width + 1) * sizeof(char16_t)),
                                &paramLength_[n - 1]);
    };
    // Attribute rows have integers at parameters 1, 2 and 4 and text at 3, 5 and 6. Datum rows
    // bind only two parameters here, because the third is bound afresh for each row by
    // InsertDatum.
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

// The limit is the smaller of the fixed width and the target column's declared width, counted in
// UTF-16 units. For example, 300 units against a width of 255 is refused before anything is bound.
HRESULT OdbcRowset::CheckText(std::u16string_view column, const std::u16string& value, std::size_t width,
                              std::size_t target) {
    const std::size_t limit = std::min(width, target);
    if (value.size() > limit)
        return connection_->Error(DB_E_ERRORSOCCURRED, IID_IRowsetChange,
                                  TooWideText(column, value.size(), limit));
    StorableScan scan;
    return CheckStorable(column, scan, value.data(), value.size(), true);
}

// Only PostgreSQL is checked. One scan object can be fed a stream piece by piece; Finish is asked
// only with the last piece.
HRESULT OdbcRowset::CheckStorable(std::u16string_view column, StorableScan& scan, const char16_t* p,
                                  std::size_t n, bool last) {
    if (!connection_->IsPostgres()) return S_OK;
    if (scan.Scan(p, n) && (!last || scan.Finish())) return S_OK;
    return connection_->Error(DB_E_ERRORSOCCURRED, IID_IRowsetChange,
                              UnstorableTextText(column, scan.IsNul(), scan.Position()));
}

HRESULT OdbcRowset::InsertRow() {
    if (closed_) return connection_->Error(E_UNEXPECTED, IID_IRowsetChange, u"The rowset is closed.");
    if (!HasChange())
        return connection_->Error(E_NOINTERFACE, IID_IRowsetChange,
                                  u"The rowset was opened without the properties for inserting rows.");
    if (properties_ == RowsetProperties::Delete || !canInsert_)
        return connection_->Error(DB_E_NOTSUPPORTED, IID_IRowsetChange,
                                  u"The rowset was opened for deleting rows, not for inserting them.");
    // Runs before the statement is prepared, so pending cursors are committed first when no
    // transaction is open.
    connection_->BeforeStatement();
    HRESULT hr = PrepareInsert();
    if (FAILED(hr)) return hr;
    return layout_ == RowLayout::Attribute ? InsertAttribute() : InsertDatum();
}

HRESULT OdbcRowset::InsertAttribute() {
    // Bounded text columns give their declared size. Every other column, and one that was not
    // described, is unlimited.
    auto targetWidth = [&](std::size_t column) -> std::size_t {
        if (column >= described_.size()) return SIZE_MAX;
        const Described& d = described_[column];
        return IsTextType(d.sqlType) && !IsUnbounded(d.sqlType, d.size) ? d.size : SIZE_MAX;
    };
    const std::u16string* texts[3] = {&attribute_.Attribute, &attribute_.DatumA, &attribute_.DatumB};
    const std::size_t widths[3] = {kAttributeNameWidth, kDatumWidth, kDatumWidth};
    // These are zero-based columns, one less than the parameter numbers 3, 5 and 6 bound in
    // PrepareInsert.
    const std::size_t columns[3] = {2, 4, 5};
    // All three texts are checked before any parameter is touched, so a refused row leaves nothing
    // half set.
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
        // The length is in bytes; for example, "abc" gives 6.
        paramLength_[columns[i]] = static_cast<SQLLEN>(texts[i]->size() * sizeof(char16_t));
    }
    return ExecuteInsert(SQLExecute(insertStmt_));
}

HRESULT OdbcRowset::InsertDatum() {
    paramInt_[0] = datum_.Id;
    paramShort_ = datum_.InUse;
    // The described type of the third column decides whether the value goes as UTF-16 text or as
    // raw bytes.
    const SQLSMALLINT type = described_.size() > 2 ? described_[2].sqlType : SQL_WLONGVARCHAR;
    const bool text = !IsBinaryType(type);
    const SQLSMALLINT cType = text ? SQL_C_WCHAR : SQL_C_BINARY;
    const SQLSMALLINT sqlType = text ? SQL_WLONGVARCHAR : SQL_LONGVARBINARY;
    const std::u16string name = columns_.size() > 2 ? columns_[2].name : u"Datum";

    // A null value binds no buffer; the indicator alone says NULL.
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
    const std::size_t pieceBytes = PieceBytes();
    paramPiece_.resize(pieceBytes);
    std::uint32_t got = 0;
    HRESULT hr = datum_.Datum->Read(paramPiece_.data(), static_cast<std::uint32_t>(pieceBytes), &got);
    if (FAILED(hr)) return hr;
    // A short read, or S_FALSE, means the stream is done. A value exactly one piece long that
    // reads back S_OK takes the streamed path, where SendStream's next read returns nothing and
    // ends the stream.
    const bool whole = hr == S_FALSE || got < pieceBytes;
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
    // SQLExecute answers SQL_NEED_DATA, and SQLParamData then asks for the one streamed parameter.
    // Any other answer is passed straight to ExecuteInsert.
    rc = SQLExecute(insertStmt_);
    if (rc != SQL_NEED_DATA) return ExecuteInsert(rc);
    SQLPOINTER token = nullptr;
    rc = SQLParamData(insertStmt_, &token);
    if (rc != SQL_NEED_DATA) return ExecuteInsert(rc);
    hr = SendStream(datum_.Datum.Get(), paramPiece_, text);
    if (FAILED(hr)) {
        ComPtr<ErrorInfo> info = GetErrorInfo();
        // The pending execution is cancelled and the cursor closed, so the prepared statement can
        // take the next row. The error info from SendStream is kept.
        SQLCancel(insertStmt_);
        SQLFreeStmt(insertStmt_, SQL_CLOSE);
        SetErrorInfo(info);
        return hr;
    }
    // This final SQLParamData runs the INSERT itself.
    return ExecuteInsert(SQLParamData(insertStmt_, &token));
}

// Sends the first piece (already read, and full) and the rest of the stream
// with SQLPutData. Text goes in whole UTF-16 units: an odd byte at the end of
// a piece waits for the next.
HRESULT OdbcRowset::SendStream(ISequentialStream* stream, std::vector<unsigned char>& data, bool text) {
    const std::u16string name = columns_.size() > 2 ? columns_[2].name : u"Datum";
    StorableScan scan;
    const std::size_t pieceBytes = PieceBytes();
    std::uint64_t sent = 0;
    bool ended = false;
    while (true) {
        // data holds bytes not yet sent. For text, an odd trailing byte is held back. For example,
        // with 7 bytes, 6 are sent and 1 is kept; but if the stream has already ended, an odd
        // total is refused.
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
        // The sent bytes are dropped, leaving at most the one held-back byte at the front, and the
        // next piece is read after it.
        data.erase(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(usable));
        const std::size_t kept = data.size();
        data.resize(kept + pieceBytes);
        std::uint32_t got = 0;
        const HRESULT hr = stream->Read(data.data() + kept, static_cast<std::uint32_t>(pieceBytes), &got);
        if (FAILED(hr)) return hr;
        data.resize(kept + got);
        ended = hr == S_FALSE || got < pieceBytes;
    }
}

// Any failure closes the cursor so the statement can be executed again. On PostgreSQL, a row count
// of 0 means ON CONFLICT skipped the row, and it is reported as a duplicate in the same form as
// Fail's records. Other DBMSs keep 1 here, since a duplicate already arrives as a failure.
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
                    target_.table.written));
    return S_OK;
}

}  // namespace tq::db::odbc

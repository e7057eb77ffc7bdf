// The ODBC rowset: one statement read into the row layouts' buffers
// (odbcrowset.cpp), and one prepared INSERT for the rows written
// (odbcinsert.cpp).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/dataaccess/odbc/odbcbackend.h"
#include "platform/dataaccess/odbc/odbcpgtext.h"
#include "platform/dataaccess/odbc/odbcvaluestream.h"
#include "platform/dataaccess/rowsetbase.h"
#include "platform/dataaccess/selectshape.h"

namespace tq::db::odbc {

struct Described {
    SQLSMALLINT sqlType = 0;
    SQLULEN size = 0;
};

class OdbcRowset final : public RowsetBase {
  public:
    OdbcRowset(ConnectionPtr connection, RowsetProperties properties, RowLayout layout)
        : RowsetBase(layout), connection_(std::move(connection)), properties_(properties) {}

    HRESULT QueryInterface(const IID& iid, void** out) override {
        return AnswerInterface(
            static_cast<IRowset*>(this),
            iid == IID_IUnknown || iid == IID_IRowset || (iid == IID_IRowsetChange && HasChange()), out);
    }

    bool HasChange() const override {
        if (properties_ == RowsetProperties::None) return false;
        if (properties_ == RowsetProperties::Delete) return true;
        return canInsert_;
    }

    HRESULT OpenCommand(std::u16string_view sql);
    HRESULT OpenTables();

    HRESULT MoveFirst() override;
    HRESULT MoveNext() override;
    // Text is fetched as UTF-16 and handed out as UTF-8 as well, converted.
    HRESULT UseUtf8Text() override {
        if (layout_ == RowLayout::TableInfo) return E_NOTIMPL;
        utf8_ = true;
        return S_OK;
    }
    HRESULT InsertRow() override;
    HRESULT Requery(std::int32_t parameter) override;
    HRESULT GetColumnInfo(std::vector<ColumnInfo>& columns) override {
        columns = columns_;
        return S_OK;
    }
    void Close() override {
        closed_ = true;
        ClearBuffer();  // before the statement goes: a value stream may still read from it
        EndCursor();
        FreeStatement(stmt_);
        FreeStatement(insertStmt_);
        atEnd_ = true;
    }

  private:
    ~OdbcRowset() override { Close(); }

    void FreeStatement(SQLHSTMT& stmt) { connection_->FreeStatement(stmt); }
    HRESULT AllocStatement(SQLHSTMT& stmt, const IID& iid) {
        if (connection_->AllocStatement(stmt)) return S_OK;
        return connection_->Fail(SQL_HANDLE_DBC, connection_->Dbc(), E_FAIL, iid);
    }
    HRESULT Describe(SQLHSTMT stmt);
    // The base's, and the end of the row that value streams read from.
    void ClearBuffer();
    void EndCursor() {
        if (cursorOpen_) connection_->CursorClosed();
        cursorOpen_ = false;
    }
    HRESULT CheckColumnCount();
    HRESULT Execute();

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

    ConnectionPtr connection_;
    RowsetProperties properties_;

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
    std::shared_ptr<CurrentRow> currentRow_;  // the row long values are read from

    // The rows written.
    bool canInsert_ = false;
    SelectShape target_;  // "SELECT columns FROM table": what the rows are inserted into
    SQLHSTMT insertStmt_ = SQL_NULL_HSTMT;
    std::u16string insertSql_;
    SQLINTEGER paramInt_[3] = {};
    SQLSMALLINT paramShort_ = 0;
    std::vector<char16_t> paramText_[3];
    SQLLEN paramLength_[6] = {};
    std::vector<unsigned char> paramPiece_;
};

}  // namespace tq::db::odbc

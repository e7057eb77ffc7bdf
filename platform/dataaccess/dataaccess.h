// The data access layer: the operations the engine needs of a relational
// database, the row layouts it binds and the rowset property sets it asks for.
//
// The engine sees only this contract. Behind it stand two backends, chosen by
// the provider that the workspace's data link names: SQLite (embedded) and
// ODBC (database servers). Every operation returns an HRESULT; on failure the
// thread's current error object (platform/com/errorinfo.h) holds the
// provider's error records, each with its HRESULT, the interface that failed,
// the backend as Source and the database's own message as Description.
//
// Nothing here cuts a value silently: a value wider than its bound width gives
// DB_S_ERRORSOCCURRED on the fetch, and long values travel as streams.
//
// What those streams hold: on SQLite a fetched blob is read from the
// database as its stream is read (incremental blob I/O), with its length
// known at the fetch, and a blob inserted from a stream longer than
// PieceBytes() is written into its row a piece at a time (a stream whose
// exact length is not known ahead is spilled to an unnamed temporary file
// beside the database first); memory stays bounded whatever a blob's size.
// A text row (an overflow chunk) longer than a piece is read from SQLite in
// pieces too when it is wanted as UTF-8 (DatumStreamIsUtf8); otherwise, and
// on an insert, a text row is read and bound whole on SQLite. On ODBC a
// fetched value longer than a piece is read from the driver a part at a time
// (SQLGetData) as its stream is read, its length known at the fetch; its
// stream fails once the rowset has moved on from its row. A stream inserted
// on ODBC goes to the driver a piece at a time (SQLPutData); the driver
// itself may still hold a whole row or value (README). On libpq a fetched
// value longer than PieceBytes() is read from the server in slices of that
// size as its stream is read (a text row as UTF-8 when so wanted, else read
// whole and converted), inside a transaction in its snapshot; an inserted
// stream longer than a piece, text or bytes, goes to the server in pieces
// inside a transaction (bytes without their exact length through a
// temporary file first); memory stays bounded there too. A value larger
// than the database takes (MaxValueBytes) is refused with that limit in the
// message.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/errorinfo.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"

namespace tq::db {

// OLE DB type codes used by the column information and the schema.
enum DBTYPE : std::uint16_t {
    DBTYPE_EMPTY = 0,
    DBTYPE_I2 = 2,
    DBTYPE_I4 = 3,
    DBTYPE_R4 = 4,
    DBTYPE_R8 = 5,
    DBTYPE_DATE = 7,
    DBTYPE_BOOL = 11,
    DBTYPE_IUNKNOWN = 13,
    DBTYPE_I8 = 20,
    DBTYPE_GUID = 72,
    DBTYPE_BYTES = 128,
    DBTYPE_STR = 129,
    DBTYPE_WSTR = 130,
};

enum DBSTATUS : std::uint32_t {
    DBSTATUS_S_OK = 0,
    DBSTATUS_S_TRUNCATED = 2,
    DBSTATUS_S_ISNULL = 3,
};

// Column size reported for long text and long binary columns (ntext, text,
// memo, clob, blob, bytea): the size SQL Server's providers report for ntext.
constexpr std::uint64_t kLongColumnSize = 1073741823;

// Bound widths of the attribute row, in UTF-16 units (without terminator).
constexpr std::size_t kAttributeNameWidth = 255;
constexpr std::size_t kDatumWidth = 2016;
// Bound width of the TABLES row's texts, in UTF-16 units.
constexpr std::size_t kSchemaTextWidth = 128;

// Data-source information properties (DBPROPSET_DATASOURCEINFO).
// MaxValueBytes: the largest value, in bytes, one field of the database
// takes (VT_I8): SQLite's length limit, PostgreSQL's 1 GB field.
enum class DataSourceProperty { DataSourceName, DbmsName, DbmsVersion, MaxValueBytes };

// Rowset property sets (DBPROPSET_ROWSET, all required).
enum class RowsetProperties {
    None,          // read only
    ChangeInsert,  // IRowsetChange, updatability change | insert
    Delete,        // IRowsetChange, updatability delete
    Insert,        // IRowsetChange, updatability insert
    Append,        // as Insert, and append-only
};

enum class RowLayout { Attribute, DatumStream, TableInfo };

// tblQAttributes130 rows, bound by ordinal to the select list.
struct AttributeRow {
    std::int32_t AttributeID = 0;
    std::int32_t OID = 0;
    std::u16string Attribute;  // at most kAttributeNameWidth units
    std::int32_t CaseID = 0;
    std::u16string DatumA;  // at most kDatumWidth units
    std::u16string DatumB;  // at most kDatumWidth units
};

// An attribute row with its texts as the database keeps them (UTF-8), for a
// reader that passes text through without converting it. The views stay
// valid until the next fetch, Requery or Close of the rowset.
struct AttributeRowUtf8 {
    std::int32_t AttributeID = 0;
    std::int32_t OID = 0;
    std::string_view Attribute;
    std::int32_t CaseID = 0;
    std::string_view DatumA;
    std::string_view DatumB;
};

// tblQDatumOverflow130 (OverflowID, InUse, Datum) and tblQDatumBlob170
// (BlobID, InUse, Datum) rows. Datum is a stream: on a fetch the stream the
// backend hands out (none when NULL), DatumLength its length in bytes; on an
// insert the caller's stream, of DatumLength bytes (UTF-16 text for overflow
// rows, raw bytes for blobs), or of at most DatumLength bytes when
// DatumLengthExact is false (a length only known once the stream has ended).
struct DatumStreamRow {
    std::int32_t Id = 0;
    std::int16_t InUse = 0;  // -1 for true
    ComPtr<ISequentialStream> Datum;
    std::uint64_t DatumLength = 0;
    bool DatumLengthExact = true;
    std::uint32_t DatumStatus = DBSTATUS_S_OK;
};

// Rows of the TABLES schema rowset.
struct TableInfoRow {
    std::u16string TABLE_CATALOG;
    std::u16string TABLE_SCHEMA;
    std::u16string TABLE_NAME;
    std::u16string TABLE_TYPE;
    GUID TABLE_GUID = GUID_NULL;
    std::u16string DESCRIPTION;
};

struct ColumnInfo {
    std::uint32_t ordinal = 0;  // 1-based
    std::u16string name;
    std::uint16_t type = DBTYPE_EMPTY;
    std::uint64_t columnSize = 0;  // characters for text, bytes for binary
};

class IRowset : public IUnknown {
  public:
    virtual RowLayout Layout() const = 0;
    // The row buffer of the layout: filled by MoveFirst/MoveNext, read by InsertRow.
    virtual AttributeRow& AttributeBuffer() = 0;
    virtual DatumStreamRow& DatumBuffer() = 0;
    virtual TableInfoRow& TableBuffer() = 0;
    // Whether the rowset supports changes (IRowsetChange).
    virtual bool HasChange() const = 0;

    virtual HRESULT MoveFirst() = 0;
    // S_OK with the buffer filled; DB_S_ENDOFROWSET after the last row (the
    // buffer is then cleared); DB_S_ERRORSOCCURRED with the row fetched when a
    // value did not fit its bound width; a failure HRESULT.
    virtual HRESULT MoveNext() = 0;
    // S_OK; DB_E_INTEGRITYVIOLATION for a duplicate key (the transaction stays
    // usable); DB_S_ERRORSOCCURRED when a column was not taken; E_NOINTERFACE
    // without change support.
    virtual HRESULT InsertRow() = 0;
    virtual HRESULT GetColumnInfo(std::vector<ColumnInfo>& columns) = 0;
    // For a rowset whose command text holds one "?" parameter: runs the
    // prepared command again with that value and stands before its first row,
    // so a lookup repeated many times is prepared once. Backends without it
    // return E_NOTIMPL and callers fall back to a command per value.
    virtual HRESULT Requery(std::int32_t /*parameter*/) { return E_NOTIMPL; }
    // Text as UTF-8, which is how the engine reads it: from the next fetch
    // on, an Attribute rowset fills AttributeUtf8Buffer() (the width checks
    // stay: a text wider than its bound width in UTF-16 units still gives
    // DB_S_ERRORSOCCURRED), and a DatumStream rowset gives a Datum stored as
    // text through DatumUtf8(), or as a stream of its UTF-8 (DatumStreamIsUtf8),
    // in place of a stream of UTF-16 (other values come as streams, as
    // before). A backend that fetches UTF-16 converts it (RowsetBase::
    // ShowFetchedAsUtf8). E_NOTIMPL for a layout without text to give so.
    virtual HRESULT UseUtf8Text() { return E_NOTIMPL; }
    virtual const AttributeRowUtf8* AttributeUtf8Buffer() const { return nullptr; }
    // The current row's Datum as UTF-8 when it was fetched so; null otherwise.
    virtual const std::string_view* DatumUtf8() const { return nullptr; }
    // True when, after UseUtf8Text, the current row's text Datum is too long
    // to be handed out whole and its Datum stream gives its UTF-8 bytes in
    // place of UTF-16 (DatumLength of them where the backend reads UTF-8;
    // a backend that fetches UTF-16 and converts it keeps DatumLength in
    // UTF-16 bytes).
    virtual bool DatumStreamIsUtf8() const { return false; }
    // Optional fast path for writers that pass text through: InsertRow for
    // an Attribute rowset with the row's texts given as UTF-8 (well-formed:
    // what Utf16ToUtf8 makes of the UTF-16 texts), storing what InsertRow
    // stores for those texts, with the same results (the width checks count
    // UTF-16 units). The texts need only last for the call. Backends without
    // it return E_NOTIMPL, with nothing done and no error set, and callers
    // stay with UTF-16.
    virtual HRESULT InsertRowUtf8(const AttributeRowUtf8& /*row*/) { return E_NOTIMPL; }
    // The same for a DatumStream rowset whose Datum is text: InsertRow with
    // Id, InUse and a Datum stream of the UTF-16 text that text (UTF-8,
    // well-formed) stands for. text may also hold an unpaired surrogate in
    // the 3-byte form Utf16ToUtf8 gives it. E_NOTIMPL, nothing done and no
    // error set, where the backend does not have it, the Datum column does
    // not keep text as text, or the backend does not store such a text as
    // it is given (the caller then takes the UTF-16 way, which reports what
    // the database makes of it).
    virtual HRESULT InsertDatumUtf8(std::int32_t /*id*/, std::int16_t /*inUse*/, std::string_view /*text*/) {
        return E_NOTIMPL;
    }
    // Releases the current row, the statement and the command.
    virtual void Close() = 0;

  protected:
    ~IRowset() = default;
};

class ISession : public IUnknown {
  public:
    // Runs a statement that returns no rows.
    virtual HRESULT ExecuteCommand(std::u16string_view sql, RowsetProperties properties) = 0;
    // A rowset bound to layout over the result of sql (null: the layout's
    // default text), positioned before the first row. With Insert or Append
    // properties on "SELECT cols FROM table" the rowset is opened for inserts
    // only and the table is not read.
    virtual HRESULT OpenCommandRowset(const char16_t* sql, RowsetProperties properties, RowLayout layout,
                                      ComPtr<IRowset>& rowset) = 0;
    // A rowset over a whole table; the layout's ordinals are the table's
    // first columns.
    virtual HRESULT OpenTableRowset(std::u16string_view table, RowLayout layout, ComPtr<IRowset>& rowset) = 0;
    // The TABLES schema rowset restricted to TABLE_TYPE "TABLE".
    virtual HRESULT OpenTablesSchema(ComPtr<IRowset>& rowset) = 0;
    // A backend may queue the rows of insert rowsets and write them in bulk.
    // Then InsertRow cannot tell at once that an attribute row repeats the
    // key of an earlier one: such rows are left out when the queue is
    // written, and handed out here, in the order they were inserted (and
    // forgotten). Everything queued is written first, so a failure to write
    // comes back here at the latest. Backends that insert at once report
    // duplicates from InsertRow and have none to give.
    virtual HRESULT TakeSkippedRows(std::vector<AttributeRow>& rows) {
        rows.clear();
        return S_OK;
    }
    // Empties a table inside a write transaction, for rows that are about
    // to replace its rows. A backend may set the old rows aside and drop
    // them only once the new ones are in, before the commit, so that a
    // rollback has little to undo; the table is empty to every statement
    // from here on either way. By default the rows are deleted.
    virtual HRESULT EmptyTable(std::u16string_view table) {
        std::u16string sql = u"DELETE FROM ";
        sql += table;
        return ExecuteCommand(sql, RowsetProperties::Delete);
    }

  protected:
    ~ISession() = default;
};

class IDataSource : public IUnknown {
  public:
    // Connects (opens the file, logs into the server).
    virtual HRESULT Initialize() = 0;
    virtual HRESULT GetProperties(const std::vector<DataSourceProperty>& ids,
                                  std::vector<Variant>& values) = 0;
    virtual HRESULT CreateSession(ComPtr<ISession>& session) = 0;

    // One transaction spans every session of the data source. A read
    // transaction gives a consistent snapshot for a backup; a write
    // transaction makes a restore all or nothing.
    virtual HRESULT BeginTransaction(bool readOnly) = 0;
    virtual HRESULT CommitTransaction() = 0;
    virtual HRESULT AbortTransaction() = 0;

    // Stops what the data source is doing for its caller: the statement
    // running on any of its connections, or a wait for a lock, fails soon
    // after (the caller then aborts the transaction). Called from another
    // thread while the caller's thread waits, so it only asks and returns.
    // A statement that starts afterwards is not affected: the caller looks
    // at its own stop flag between statements. Backends without it return
    // E_NOTIMPL.
    virtual HRESULT Interrupt() { return E_NOTIMPL; }

  protected:
    ~IDataSource() = default;
};

// The data-link service.
class IDataInitialize : public IUnknown {
  public:
    // Reads a data-link file and gives its initialisation string.
    virtual HRESULT LoadStringFromStorage(const std::u16string& path, std::u16string& initString) = 0;
    // Makes the (not yet initialised) data source the string names. A
    // relative file in the string is taken relative to the folder of the last
    // data-link file loaded.
    virtual HRESULT GetDataSource(const std::u16string& initString, ComPtr<IDataSource>& dataSource) = 0;

  protected:
    ~IDataInitialize() = default;
};

// The operations, by the names the engine uses. CreateDataInitialize and
// OpenDataSource belong to the data-link service (library tq_dataaccess),
// which knows every backend; the rest work on any backend's objects.
HRESULT CreateDataInitialize(ComPtr<IDataInitialize>& service);
// The four steps of OpenDataSource, in the order they run.
enum class OpenStep { CreateService, LoadDataLink, CreateDataSource, Initialize };
// Opens the data source a data-link file names and initialises it. onStep,
// when given, is told as each step begins, so that a caller can trace them
// and name the one that failed.
HRESULT OpenDataSource(const std::u16string& dataLinkPath, ComPtr<IDataSource>& dataSource,
                       const std::function<void(OpenStep)>& onStep = {});
// Makes and initialises an embedded (SQLite) database that lives in memory:
// empty, private to the data source and gone when the data source is
// released. For work whose result is not kept, or is copied elsewhere; no
// data link names one, so a workspace is never opened on it by mistake.
HRESULT OpenMemoryDataSource(ComPtr<IDataSource>& dataSource);
HRESULT GetDataSourceInfo(IDataSource* dataSource, const std::vector<DataSourceProperty>& ids,
                          std::vector<Variant>& values);
HRESULT OpenSession(IDataSource* dataSource, ComPtr<ISession>& session);
HRESULT ExecuteCommand(ISession* session, std::u16string_view sql,
                       RowsetProperties properties = RowsetProperties::None);
HRESULT OpenCommandRowset(ISession* session, const char16_t* sql, RowsetProperties properties,
                          RowLayout layout, ComPtr<IRowset>& rowset);
HRESULT OpenTableRowset(ISession* session, std::u16string_view table, RowLayout layout,
                        ComPtr<IRowset>& rowset);
HRESULT OpenTablesSchema(ISession* session, ComPtr<IRowset>& rowset);
HRESULT TakeSkippedRows(ISession* session, std::vector<AttributeRow>& rows);
HRESULT MoveFirst(IRowset* rowset);
HRESULT MoveNext(IRowset* rowset);
HRESULT InsertRow(IRowset* rowset);
HRESULT GetColumnInfo(IRowset* rowset, std::vector<ColumnInfo>& columns);
// Reads the stream one block at a time, appending (bytes read / 2) UTF-16
// units per block to out; stops when Read returns S_FALSE or fewer bytes than
// asked. A failing Read is returned.
HRESULT ReadDatumStream(ISequentialStream* stream, std::uint32_t blockSize, std::u16string& out);
void CloseRowset(ComPtr<IRowset>& rowset);

// The default command texts of the layouts.
constexpr const char16_t* kAttributeRowDefaultSql =
    u"SELECT AttributeID, OID, Attribute, CaseID, DatumA, DatumB FROM tblQAttributes130";
constexpr const char16_t* kOverflowRowDefaultSql =
    u"SELECT OverflowID, InUse, Datum FROM tblQDatumOverflow130";
constexpr const char16_t* kBlobRowDefaultSql = u"SELECT BlobID, InUse, Datum FROM tblQDatumBlob170";

}  // namespace tq::db

// Rowsets of the SQLite backend.
//
// A command rowset steps its prepared statement one row at a time; nothing
// reads a table into memory. A rowset opened for inserts only (Insert or
// Append properties) never steps its SELECT: it prepares the matching INSERT
// once and binds every row to it. Text travels as UTF-8 through the
// project's own conversions, so every UTF-16 string comes back unit for unit.
//
// Long values travel in pieces. A rowset of datum rows over a table column
// steps a statement that does not load the Datum (only its type and the
// row's rowid) and hands out a stream over SQLite's incremental blob I/O;
// text rows are read whole (an overflow row is a chunk of a datum). A blob
// inserted from a stream longer than a piece is bound as zeroblob(n) and
// written in pieces once its row is in; a stream whose exact length is not
// known ahead is first spilled to an unnamed file beside the database.
#include <cmath>
#include <cstring>

#include "platform/crt/format.h"
#include "platform/crt/utf.h"
#include "platform/dataaccess/errors.h"
#include "platform/dataaccess/rowsetbase.h"
#include "platform/dataaccess/selectshape.h"
#include "platform/dataaccess/sqlite/sqlitebackend.h"
#include "platform/dataaccess/streams.h"

namespace tq::db::sqlite {

namespace {

// The table an insert rowset writes: "SELECT a, b, t.c FROM [schema.]table"
// with an optional WHERE, ORDER BY or LIMIT clause after it. Anything else
// (expressions, aliases, joins) has no single table to insert into.
bool ReadInsertTarget(std::u16string_view sql, SelectShape& target) {
    return ReadSelectShape(sql, target) == SelectForm::SingleTable &&
           (target.rest.empty() || target.RestStartsWith(u"WHERE") || target.RestStartsWith(u"ORDER") ||
            target.RestStartsWith(u"LIMIT"));
}

// Reads "SELECT a, b, c FROM ..." with plain or qualified column names:
// the three columns (quoted for SQLite) and where the FROM begins.
bool ParseDatumSelect(std::u16string_view sql, std::string (&columns)[3], std::size_t& fromAt) {
    SelectShape shape;
    if (ReadSelectShape(sql, shape) == SelectForm::Other || shape.columns.size() != 3) return false;
    for (std::size_t i = 0; i < 3; ++i) {
        columns[i].clear();
        for (const std::u16string& part : shape.columns[i].parts) {
            if (!columns[i].empty()) columns[i] += '.';
            columns[i] += QuoteIdentifier(Utf16ToUtf8(part));
        }
    }
    fromAt = shape.listEnd;
    return true;
}

// ---- Reading values ---------------------------------------------------------

bool ParseInteger(std::string_view s, std::int64_t& out) {
    std::size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
    if (i >= s.size() || s.size() - i > 18) return false;
    std::int64_t v = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    out = negative ? -v : v;
    return true;
}

// An integer column as a value in [lo, hi]; false (and 0) when the stored
// value is not such an integer. NULL reads as 0.
bool ColumnInteger(sqlite3_stmt* s, int col, std::int64_t lo, std::int64_t hi, std::int64_t& out) {
    out = 0;
    std::int64_t v = 0;
    switch (sqlite3_column_type(s, col)) {
        case SQLITE_NULL:
            return true;
        case SQLITE_INTEGER:
            v = sqlite3_column_int64(s, col);
            break;
        case SQLITE_FLOAT: {
            const double d = sqlite3_column_double(s, col);
            if (!(d == std::floor(d) && d >= static_cast<double>(lo) && d <= static_cast<double>(hi)))
                return false;
            v = static_cast<std::int64_t>(d);
            break;
        }
        case SQLITE_TEXT: {
            const char* t = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
            if (!t ||
                !ParseInteger(std::string_view(t, static_cast<std::size_t>(sqlite3_column_bytes(s, col))), v))
                return false;
            break;
        }
        default:
            return false;
    }
    if (v < lo || v > hi) return false;
    out = v;
    return true;
}

// A text column as a view of the UTF-8 text SQLite keeps (NULL as empty
// text); false when the text is wider than width UTF-16 units (the view
// then holds all of it).
bool ColumnTextUtf8(sqlite3_stmt* s, int col, std::size_t width, std::string_view& out) {
    out = {};
    const char* t = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
    if (!t) return true;  // NULL reads as empty text
    out = std::string_view(t, static_cast<std::size_t>(sqlite3_column_bytes(s, col)));
    if (out.size() <= width) return true;  // never more units than bytes
    std::size_t units = 0;
    if (!Utf8Utf16Length(out, units)) units = Utf8ToUtf16(out).size();
    return units <= width;
}

std::vector<unsigned char> Utf16LeBytes(std::u16string_view text) {
    std::vector<unsigned char> bytes(text.size() * 2);
    for (std::size_t i = 0; i < text.size(); ++i) {
        bytes[2 * i] = static_cast<unsigned char>(text[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<unsigned char>(text[i] >> 8);
    }
    return bytes;
}

std::u16string FromUtf16LeBytes(const std::vector<unsigned char>& bytes) {
    std::u16string text(bytes.size() / 2, u'\0');
    for (std::size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    return text;
}

// A fetched blob (or text) read in pieces through SQLite's incremental blob
// I/O. It keeps the session, and so the connection, alive while it lives.
class BlobReadStream final : public ReadOnlyStream {
  public:
    BlobReadStream(ComPtr<SqliteSession> session, sqlite3_blob* blob)
        : session_(std::move(session)),
          blob_(blob),
          size_(static_cast<std::uint64_t>(sqlite3_blob_bytes(blob))) {}
    HRESULT Read(void* buffer, std::uint32_t byteCount, std::uint32_t* bytesRead) override {
        if (bytesRead) *bytesRead = 0;
        if (!buffer) return STG_E_INVALIDPOINTER;
        const std::uint64_t left = size_ - position_;
        const std::uint32_t k = static_cast<std::uint32_t>(byteCount < left ? byteCount : left);
        if (k > 0) {
            const int rc = sqlite3_blob_read(blob_, buffer, static_cast<int>(k), static_cast<int>(position_));
            if (rc != SQLITE_OK) return SqliteError(session_->Db(), rc, IID_ISequentialStream);
        }
        position_ += k;
        if (bytesRead) *bytesRead = k;
        return k == byteCount ? S_OK : S_FALSE;
    }
    std::uint64_t Size() const { return size_; }

  private:
    ~BlobReadStream() override { sqlite3_blob_close(blob_); }
    ComPtr<SqliteSession> session_;
    sqlite3_blob* blob_;
    std::uint64_t size_;
    std::uint64_t position_ = 0;
};

// ---- The rowset -------------------------------------------------------------

class SqliteRowset final : public RowsetBase {
  public:
    SqliteRowset(ComPtr<SqliteSession> session, RowLayout layout)
        : RowsetBase(layout), session_(std::move(session)) {}

    HRESULT QueryInterface(const IID& iid, void** out) override {
        return AnswerInterface(static_cast<IRowset*>(this),
                               iid == IID_IUnknown || iid == IID_IRowset || iid == IID_IColumnsInfo ||
                                   (iid == IID_IRowsetChange && change_),
                               out);
    }

    bool HasChange() const override { return change_; }

    HRESULT Open(const std::u16string& sql, RowsetProperties properties, const IID& iid);
    void SetTables(std::vector<TableInfoRow> rows) {
        schema_ = true;
        tables_ = std::move(rows);
    }

    HRESULT MoveFirst() override {
        if (closed_) return Closed(IID_IRowset);
        ClearBuffer();
        if (schema_) {
            nextTable_ = 0;
        } else if (select_) {
            sqlite3_reset(select_.Get());
            finished_ = false;
            failure_ = S_OK;
        }
        return MoveNext();
    }

    HRESULT MoveNext() override;
    HRESULT InsertRow() override;
    HRESULT InsertRowUtf8(const AttributeRowUtf8& row) override;
    HRESULT InsertDatumUtf8(std::int32_t id, std::int16_t inUse, std::string_view text) override;
    HRESULT GetColumnInfo(std::vector<ColumnInfo>& columns) override;

    HRESULT Requery(std::int32_t parameter) override {
        if (closed_) return Closed(IID_IRowset);
        if (!select_ || sqlite3_bind_parameter_count(select_.Get()) != 1)
            return BackendError(E_NOTIMPL, IID_IRowset,
                                u"The command has no parameter to run it again with.");
        ClearBuffer();
        sqlite3_reset(select_.Get());
        const int rc = sqlite3_bind_int(select_.Get(), 1, parameter);
        if (rc != SQLITE_OK) return SqliteError(Db(), rc, IID_IRowset);
        finished_ = false;
        failure_ = S_OK;
        return S_OK;
    }

    HRESULT UseUtf8Text() override {
        if (layout_ == RowLayout::TableInfo)
            return BackendError(E_NOTIMPL, IID_IRowset, u"The schema rowset gives its texts as UTF-16 only.");
        utf8_ = true;
        return S_OK;
    }

    void Close() override {
        GiveBackStatements();
        closed_ = true;
        ClearBuffer();
        select_.Reset();
        described_.Reset();
        insert_.Reset();
        tables_.clear();
    }

  private:
    ~SqliteRowset() override { GiveBackStatements(); }

    // An insert-only rowset's statements go back to the data source for the
    // next rowset of the same text, unless the schema may have changed since
    // they were prepared.
    void GiveBackStatements() {
        SqliteDataSource* source = session_->DataSource();
        if (closed_ || !insertOnly_ || !select_ || !insert_ || generation_ != source->Generation()) return;
        sqlite3_reset(insert_.Get());
        sqlite3_clear_bindings(insert_.Get());
        source->Keep({sql_, layout_, std::move(select_), std::move(insert_), datumIsText_});
    }

    sqlite3* Db() const { return session_->Db(); }
    HRESULT Closed(const IID& iid) { return BackendError(E_UNEXPECTED, iid, u"The rowset is closed."); }
    // Refuses a value of units characters for column col (0-based), whose
    // field holds width: too wide a value is never cut.
    HRESULT TooWide(int col, std::size_t units, std::size_t width) const {
        return BackendError(DB_E_ERRORSOCCURRED, IID_IRowsetChange,
                            TooWideText(ColumnName(col), units, width));
    }

    std::u16string ColumnName(int col) const {
        const char* name = Described() ? sqlite3_column_name(Described(), col) : nullptr;
        return name ? Utf8ToUtf16(name) : FormatW(u"%d", col + 1);
    }

    // The statement the rowset's columns are described by: the command as
    // given, also where a streaming one is stepped in its place.
    sqlite3_stmt* Described() const { return described_ ? described_.Get() : select_.Get(); }
    HRESULT PrepareInsert(const std::u16string& sql, const IID& iid);
    void PrepareStreaming(const std::u16string& sql);
    HRESULT FetchStreamedDatum();
    // Id and InUse of the current datum row; false when one did not fit.
    bool FetchDatumKeys();
    HRESULT TooBig(std::uint64_t bytes) const;
    HRESULT WriteStreamedDatum();
    HRESULT FetchAttribute();
    HRESULT FetchAttributeUtf8();
    HRESULT FetchDatum();
    HRESULT FetchTable();
    HRESULT CanInsert();
    HRESULT StepInsert(HRESULT bound);
    HRESULT BindAttribute();
    HRESULT BindAttributeUtf8(const AttributeRowUtf8& row);
    HRESULT BindDatum();

    ComPtr<SqliteSession> session_;
    Statement select_;
    Statement insert_;
    Statement described_;       // the command as given, when select_ streams
    std::string blobDatabase_;  // where a streamed Datum is opened
    std::string blobTable_;
    std::string blobColumn_;
    std::string datumText_;              // a text Datum read through the blob I/O
    ComPtr<ISequentialStream> pending_;  // written into the row just inserted
    std::uint64_t pendingBytes_ = 0;
    bool insertOnly_ = false;   // the SELECT is never stepped
    bool change_ = false;       // IRowsetChange
    bool deleteOnly_ = false;   // opened with the delete property set
    bool datumIsText_ = false;  // the Datum target column has TEXT affinity
    bool finished_ = false;
    bool closed_ = false;
    HRESULT failure_ = S_OK;  // a failed step ends the rowset; later fetches repeat it
    bool schema_ = false;
    std::vector<TableInfoRow> tables_;
    std::size_t nextTable_ = 0;
    std::vector<std::string> bound_;  // UTF-8 texts bound to the insert until it has run
    std::vector<unsigned char> boundBytes_;
    std::string sql_;               // the command text
    std::uint64_t generation_ = 0;  // the data source's generation when the statements were prepared
};

HRESULT SqliteRowset::Open(const std::u16string& sql, RowsetProperties properties, const IID& iid) {
    SqliteDataSource* source = session_->DataSource();
    sql_ = Utf16ToUtf8(sql);
    const bool insertOnly = properties == RowsetProperties::Insert || properties == RowsetProperties::Append;
    if (insertOnly) {
        SqliteDataSource::KeptInsert kept;
        if (source->TakeKept(sql_, layout_, kept)) {
            select_ = std::move(kept.select);
            insert_ = std::move(kept.insert);
            datumIsText_ = kept.datumIsText;
            insertOnly_ = change_ = true;
            generation_ = source->Generation();
            return S_OK;
        }
    } else {
        source->ForgetKept();  // the statement may change the schema
    }
    HRESULT hr = PrepareOne(Db(), sql_, iid, select_);
    if (FAILED(hr)) return hr;
    const int have = sqlite3_column_count(select_.Get());
    const int need = static_cast<int>(LayoutColumns());
    if (have < need)
        return BackendError(DB_E_ERRORSINCOMMAND, iid,
                            FormatW(u"The statement gives %d columns; the row layout binds %d.", have, need));
    if (layout_ == RowLayout::DatumStream)
        datumIsText_ = HasTextAffinity(sqlite3_column_decltype(select_.Get(), 2));

    switch (properties) {
        case RowsetProperties::None:
            if (layout_ == RowLayout::DatumStream) PrepareStreaming(sql);
            return S_OK;
        case RowsetProperties::Delete:
            change_ = true;
            deleteOnly_ = true;
            return S_OK;
        case RowsetProperties::Insert:
        case RowsetProperties::Append:
            insertOnly_ = true;
            break;
        case RowsetProperties::ChangeInsert:
            break;
    }
    return PrepareInsert(sql, iid);
}

// Where the Datum is a column of a table, steps in place of the command one
// that gives the Datum's type and its row's rowid instead of its value, so a
// fetch reads the value only as the stream is read. Anything else (an
// expression, a view, a table without rowid) keeps the command as given.
void SqliteRowset::PrepareStreaming(const std::u16string& sql) {
    sqlite3_stmt* s = select_.Get();
    const char* database = sqlite3_column_database_name(s, 2);
    const char* table = sqlite3_column_table_name(s, 2);
    const char* column = sqlite3_column_origin_name(s, 2);
    std::string columns[3];
    std::size_t fromAt = 0;
    if (!database || !table || !column || !ParseDatumSelect(sql, columns, fromAt)) return;
    const std::string rest = Utf16ToUtf8(std::u16string_view(sql).substr(fromAt));
    const std::string text = "SELECT " + columns[0] + ", " + columns[1] + ", CASE WHEN typeof(" + columns[2] +
                             ") IN ('integer','real') THEN " + columns[2] + " END, typeof(" + columns[2] +
                             "), " + QuoteIdentifier(table) + ".rowid " + rest;
    Statement streamed;
    if (sqlite3_prepare_v2(Db(), text.c_str(), static_cast<int>(text.size()), streamed.Put(), nullptr) !=
            SQLITE_OK ||
        sqlite3_column_count(streamed.Get()) != 5) {
        GetErrorInfo();
        return;
    }
    blobDatabase_ = database;
    blobTable_ = table;
    blobColumn_ = column;
    described_ = std::move(select_);
    select_ = std::move(streamed);
}

HRESULT SqliteRowset::PrepareInsert(const std::u16string& sql, const IID& iid) {
    const int need = static_cast<int>(LayoutColumns());
    SelectShape target;
    if (!ReadInsertTarget(sql, target))
        return BackendError(
            DB_E_ERRORSOCCURRED, iid,
            u"A rowset that takes inserts needs a statement of the form SELECT columns FROM table; "
            u"this one names no single table.");
    if (target.columns.empty()) {  // "*": the statement names them
        for (int i = 0; i < need; ++i)
            target.columns.push_back({{Utf8ToUtf16(sqlite3_column_name(select_.Get(), i))}, {}});
    }
    const std::vector<std::u16string>& table = target.table.parts;
    if (insertOnly_ && table.size() == 1) session_->DataSource()->DeferIndexes(Utf16ToUtf8(table[0]));
    std::string insert = "INSERT INTO ";
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (i) insert += '.';
        insert += QuoteIdentifier(Utf16ToUtf8(table[i]));
    }
    insert += " (";
    std::string values;
    for (int i = 0; i < need; ++i) {
        if (i) {
            insert += ',';
            values += ',';
        }
        insert += QuoteIdentifier(Utf16ToUtf8(target.columns[static_cast<std::size_t>(i)].parts.back()));
        values += '?';
    }
    insert += ") VALUES (" + values + ")";
    // Prepared after DeferIndexes: statements prepared before its changes
    // are not kept.
    generation_ = session_->DataSource()->Generation();
    int rc =
        sqlite3_prepare_v2(Db(), insert.c_str(), static_cast<int>(insert.size()), insert_.Put(), nullptr);
    if (rc != SQLITE_OK) return PrepareError(Db(), rc, iid);
    change_ = true;
    return S_OK;
}

HRESULT SqliteRowset::MoveNext() {
    if (closed_) return Closed(IID_IRowset);
    ClearBuffer();
    if (schema_) return FetchTable();
    if (insertOnly_ || !select_ || finished_) return DB_S_ENDOFROWSET;
    if (FAILED(failure_))
        return BackendError(failure_, IID_IRowset,
                            u"The rowset ended at an earlier error; no further rows come.");
    const int rc = sqlite3_step(select_.Get());
    if (rc == SQLITE_DONE) {
        finished_ = true;
        sqlite3_reset(select_.Get());  // gives up the read lock
        return DB_S_ENDOFROWSET;
    }
    if (rc != SQLITE_ROW) {
        failure_ = SqliteError(Db(), rc, IID_IRowset);
        ComPtr<ErrorInfo> info = GetErrorInfo();
        sqlite3_reset(select_.Get());
        SetErrorInfo(info);
        return failure_;
    }
    if (layout_ == RowLayout::Attribute) return utf8_ ? FetchAttributeUtf8() : FetchAttribute();
    return FetchDatum();
}

// A value that does not fit its field (a text wider than its bound width, a
// number that is not a 32-bit integer) is fetched as far as it goes and the
// row comes with DB_S_ERRORSOCCURRED.
HRESULT SqliteRowset::FetchAttribute() {
    // The row as UTF-8 (its texts cut to their widths already), then as UTF-16.
    const HRESULT fetched = FetchAttributeUtf8();
    ShowFetchedAsUtf16();
    return fetched;
}

HRESULT SqliteRowset::FetchAttributeUtf8() {
    sqlite3_stmt* s = select_.Get();
    constexpr std::int64_t lo = INT32_MIN, hi = INT32_MAX;
    AttributeRowUtf8& r = attributeUtf8_;
    bool ok = true;
    std::int64_t v = 0;
    ok &= ColumnInteger(s, 0, lo, hi, v);
    r.AttributeID = static_cast<std::int32_t>(v);
    ok &= ColumnInteger(s, 1, lo, hi, v);
    r.OID = static_cast<std::int32_t>(v);
    ok &= ColumnTextUtf8(s, 2, kAttributeNameWidth, r.Attribute);
    ok &= ColumnInteger(s, 3, lo, hi, v);
    r.CaseID = static_cast<std::int32_t>(v);
    ok &= ColumnTextUtf8(s, 4, kDatumWidth, r.DatumA);
    ok &= ColumnTextUtf8(s, 5, kDatumWidth, r.DatumB);
    return ok ? S_OK : DB_S_ERRORSOCCURRED;
}

bool SqliteRowset::FetchDatumKeys() {
    sqlite3_stmt* s = select_.Get();
    std::int64_t v = 0;
    bool ok = ColumnInteger(s, 0, INT32_MIN, INT32_MAX, v);
    datum_.Id = static_cast<std::int32_t>(v);
    ok &= ColumnInteger(s, 1, INT16_MIN, INT16_MAX, v);
    datum_.InUse = static_cast<std::int16_t>(v);
    return ok;
}

HRESULT SqliteRowset::FetchDatum() {
    if (described_) return FetchStreamedDatum();
    sqlite3_stmt* s = select_.Get();
    const bool ok = FetchDatumKeys();

    std::vector<unsigned char> bytes;
    switch (sqlite3_column_type(s, 2)) {
        case SQLITE_NULL:
            datum_.DatumStatus = DBSTATUS_S_ISNULL;
            return ok ? S_OK : DB_S_ERRORSOCCURRED;
        case SQLITE_BLOB: {
            const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(s, 2));
            const int n = sqlite3_column_bytes(s, 2);
            if (p && n > 0) bytes.assign(p, p + n);
            break;
        }
        case SQLITE_TEXT:
            if (utf8_) {
                const char* t = reinterpret_cast<const char*>(sqlite3_column_text(s, 2));
                const int n = sqlite3_column_bytes(s, 2);
                datumUtf8_ = t ? std::string_view(t, static_cast<std::size_t>(n)) : std::string_view();
                hasDatumUtf8_ = true;
                datum_.DatumStatus = DBSTATUS_S_OK;
                return ok ? S_OK : DB_S_ERRORSOCCURRED;
            }
            [[fallthrough]];
        default: {  // text, or a number kept in a text column: its text
            const char* t = reinterpret_cast<const char*>(sqlite3_column_text(s, 2));
            const int n = sqlite3_column_bytes(s, 2);
            if (t) bytes = Utf16LeBytes(Utf8ToUtf16(std::string_view(t, static_cast<std::size_t>(n))));
            break;
        }
    }
    datum_.DatumLength = bytes.size();
    datum_.DatumStatus = DBSTATUS_S_OK;
    datum_.Datum = MemoryReadStream::Create(std::move(bytes));
    return ok ? S_OK : DB_S_ERRORSOCCURRED;
}

HRESULT SqliteRowset::FetchStreamedDatum() {
    sqlite3_stmt* s = select_.Get();
    const bool ok = FetchDatumKeys();
    const HRESULT fetched = ok ? S_OK : DB_S_ERRORSOCCURRED;
    const char* type = reinterpret_cast<const char*>(sqlite3_column_text(s, 3));
    const std::string_view kind = type ? type : "null";
    if (kind == "null") {
        datum_.DatumStatus = DBSTATUS_S_ISNULL;
        return fetched;
    }
    std::vector<unsigned char> bytes;
    if (kind == "blob" || kind == "text") {
        sqlite3_blob* blob = nullptr;
        const int rc = sqlite3_blob_open(Db(), blobDatabase_.c_str(), blobTable_.c_str(), blobColumn_.c_str(),
                                         sqlite3_column_int64(s, 4), 0, &blob);
        if (rc != SQLITE_OK) {
            sqlite3_blob_close(blob);
            return SqliteError(Db(), rc, IID_IRowset);
        }
        ComPtr<BlobReadStream> stream(new BlobReadStream(session_, blob));
        datum_.DatumStatus = DBSTATUS_S_OK;
        if (kind == "blob") {
            datum_.DatumLength = stream->Size();
            datum_.Datum = ComPtr<ISequentialStream>(stream.Get());
            return fetched;
        }
        // A text row is a chunk of a datum: read whole, as UTF-8 or UTF-16,
        // unless it is longer than a piece and wanted as UTF-8: then its
        // bytes are read as the stream is.
        if (utf8_ && stream->Size() > PieceBytes()) {
            datumUtf8Stream_ = true;
            datum_.DatumLength = stream->Size();
            datum_.Datum = ComPtr<ISequentialStream>(stream.Get());
            return fetched;
        }
        datumText_.resize(static_cast<std::size_t>(stream->Size()));
        std::uint32_t got = 0;
        if (HRESULT hr = stream->Read(datumText_.data(), static_cast<std::uint32_t>(datumText_.size()), &got);
            FAILED(hr))
            return hr;
        if (utf8_) {
            datumUtf8_ = datumText_;
            hasDatumUtf8_ = true;
            return fetched;
        }
        bytes = Utf16LeBytes(Utf8ToUtf16(datumText_));
    } else {  // a number kept in the Datum column: its text
        const char* t = reinterpret_cast<const char*>(sqlite3_column_text(s, 2));
        if (t)
            bytes = Utf16LeBytes(
                Utf8ToUtf16(std::string_view(t, static_cast<std::size_t>(sqlite3_column_bytes(s, 2)))));
    }
    datum_.DatumLength = bytes.size();
    datum_.DatumStatus = DBSTATUS_S_OK;
    datum_.Datum = MemoryReadStream::Create(std::move(bytes));
    return fetched;
}

HRESULT SqliteRowset::FetchTable() {
    if (nextTable_ >= tables_.size()) return DB_S_ENDOFROWSET;
    table_ = tables_[nextTable_++];
    bool ok = true;
    for (std::u16string* t : {&table_.TABLE_CATALOG, &table_.TABLE_SCHEMA, &table_.TABLE_NAME,
                              &table_.TABLE_TYPE, &table_.DESCRIPTION}) {
        if (t->size() > kSchemaTextWidth) {
            t->resize(kSchemaTextWidth);
            ok = false;
        }
    }
    return ok ? S_OK : DB_S_ERRORSOCCURRED;
}

HRESULT SqliteRowset::CanInsert() {
    if (closed_) return Closed(IID_IRowsetChange);
    if (!change_)
        return BackendError(E_NOINTERFACE, IID_IRowsetChange,
                            u"The rowset was opened without change support; it takes no inserts.");
    if (deleteOnly_ || !insert_)
        return BackendError(DB_E_NOTSUPPORTED, IID_IRowsetChange,
                            u"The rowset was opened for deletes; it takes no inserts.");
    return S_OK;
}

// Runs the insert once its values are bound (bound: how the binding went).
HRESULT SqliteRowset::StepInsert(HRESULT bound) {
    HRESULT hr = bound;
    if (SUCCEEDED(hr)) {
        const int rc = sqlite3_step(insert_.Get());
        if (rc != SQLITE_DONE) hr = SqliteError(Db(), rc, IID_IRowsetChange);
        if (rc == SQLITE_DONE && pending_) hr = WriteStreamedDatum();
    }
    pending_ = nullptr;
    // A failed insert undoes only itself: the transaction around it goes on.
    ComPtr<ErrorInfo> info = FAILED(hr) ? GetErrorInfo() : ComPtr<ErrorInfo>();
    sqlite3_reset(insert_.Get());
    sqlite3_clear_bindings(insert_.Get());
    bound_.clear();
    boundBytes_.clear();
    if (info) SetErrorInfo(info);
    return hr;
}

HRESULT SqliteRowset::InsertRow() {
    if (HRESULT hr = CanInsert(); FAILED(hr)) return hr;
    return StepInsert(layout_ == RowLayout::Attribute ? BindAttribute() : BindDatum());
}

HRESULT SqliteRowset::InsertRowUtf8(const AttributeRowUtf8& row) {
    if (HRESULT hr = CanInsert(); FAILED(hr)) return hr;
    if (layout_ != RowLayout::Attribute)
        return BackendError(DB_E_NOTSUPPORTED, IID_IRowsetChange,
                            u"Only an attribute rowset takes rows as UTF-8 text.");
    return StepInsert(BindAttributeUtf8(row));
}

HRESULT SqliteRowset::BindAttribute() {
    // The row's texts bound as the UTF-8 they make, with the same checks.
    const AttributeRow& r = attribute_;
    const std::size_t first = bound_.size();
    for (const std::u16string* text : {&r.Attribute, &r.DatumA, &r.DatumB})
        bound_.push_back(Utf16ToUtf8(*text));
    return BindAttributeUtf8(
        {r.AttributeID, r.OID, bound_[first], r.CaseID, bound_[first + 1], bound_[first + 2]});
}

// True when text holds the 3-byte form of a high surrogate followed by that
// of a low one.
bool HasSurrogatePairForms(std::string_view text) {
    for (std::size_t at = text.find('\xED'); at != std::string_view::npos && at + 5 < text.size();
         at = text.find('\xED', at + 1)) {
        const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
        if (byte(1) >= 0xA0 && byte(1) <= 0xAF && byte(3) == 0xED && byte(4) >= 0xB0 && byte(4) <= 0xBF)
            return true;
    }
    return false;
}

HRESULT SqliteRowset::InsertDatumUtf8(std::int32_t id, std::int16_t inUse, std::string_view text) {
    if (HRESULT hr = CanInsert(); FAILED(hr)) return hr;
    if (layout_ != RowLayout::DatumStream)
        return BackendError(DB_E_NOTSUPPORTED, IID_IRowsetChange,
                            u"Only a rowset of datum rows takes a Datum as UTF-8 text.");
    if (!datumIsText_) return E_NOTIMPL;  // the column keeps the UTF-16 bytes
    // An unpaired surrogate is stored in its 3-byte form, as given; the two
    // halves of a pair written apart would be joined by the UTF-16 way.
    if (HasSurrogatePairForms(text)) return E_NOTIMPL;
    sqlite3_stmt* s = insert_.Get();
    int rc = sqlite3_bind_int(s, 1, id);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int(s, 2, inUse);
    if (rc == SQLITE_OK)
        rc = sqlite3_bind_text64(s, 3, text.empty() ? "" : text.data(), text.size(), SQLITE_STATIC,
                                 SQLITE_UTF8);
    // A text of megabytes is held bound and once more as its record on the
    // way into the file; the page cache need not fill with it a third time.
    const bool large = text.size() > kLargeValueBytes;
    if (large) SetCacheKiB(Db(), kLargeValueCacheKiB);
    const HRESULT hr = StepInsert(rc == SQLITE_OK ? S_OK : SqliteError(Db(), rc, IID_IRowsetChange));
    if (large) SetCacheKiB(Db(), kCacheKiB);
    return hr;
}

HRESULT SqliteRowset::BindAttributeUtf8(const AttributeRowUtf8& r) {
    struct Width {
        std::string_view value;
        int col;
        std::size_t width;
    };
    sqlite3_stmt* s = insert_.Get();
    int rc = sqlite3_bind_int(s, 1, r.AttributeID);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int(s, 2, r.OID);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int(s, 4, r.CaseID);
    for (const Width& w : {Width{r.Attribute, 3, kAttributeNameWidth}, Width{r.DatumA, 5, kDatumWidth},
                           Width{r.DatumB, 6, kDatumWidth}}) {
        // A value wider than its field is refused, never cut; a text has
        // never more units than bytes, so most need no count.
        std::size_t units = w.value.size();
        if (units > w.width && !Utf8Utf16Length(w.value, units)) units = Utf8ToUtf16(w.value).size();
        if (units > w.width) return TooWide(w.col - 1, units, w.width);
        // The text lives until the step is done. An empty one is bound as
        // empty text, not as NULL.
        if (rc == SQLITE_OK)
            rc = sqlite3_bind_text64(s, w.col, w.value.empty() ? "" : w.value.data(), w.value.size(),
                                     SQLITE_STATIC, SQLITE_UTF8);
    }
    if (rc != SQLITE_OK) return SqliteError(Db(), rc, IID_IRowsetChange);
    return S_OK;
}

HRESULT SqliteRowset::BindDatum() {
    const DatumStreamRow& r = datum_;
    sqlite3_stmt* s = insert_.Get();
    int rc = sqlite3_bind_int(s, 1, r.Id);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int(s, 2, r.InUse);
    if (rc != SQLITE_OK) return SqliteError(Db(), rc, IID_IRowsetChange);
    if (!r.Datum || r.DatumStatus == DBSTATUS_S_ISNULL) {
        rc = sqlite3_bind_null(s, 3);
        return rc == SQLITE_OK ? S_OK : SqliteError(Db(), rc, IID_IRowsetChange);
    }

    const std::uint64_t limit = static_cast<std::uint64_t>(sqlite3_limit(Db(), SQLITE_LIMIT_LENGTH, -1));
    if (!datumIsText_ && r.DatumLength > PieceBytes()) {
        // Longer than a piece: bound as zeroblob(n), written in pieces once
        // the row is in. Without its exact length it is spilled first.
        if (r.DatumLength > limit + (r.DatumLengthExact ? 0 : 2)) return TooBig(r.DatumLength);
        pending_ = r.Datum;
        pendingBytes_ = r.DatumLength;
        if (!r.DatumLengthExact) {
            HRESULT hr = SpillStream(r.Datum.Get(), r.DatumLength, session_->DataSource()->Folder(), pending_,
                                     pendingBytes_);
            if (FAILED(hr)) return hr;
            if (pendingBytes_ > limit) return TooBig(pendingBytes_);
        }
        rc = sqlite3_bind_zeroblob64(s, 3, pendingBytes_);
        return rc == SQLITE_OK ? S_OK : SqliteError(Db(), rc, IID_IRowsetChange);
    }
    HRESULT hr = ReadWholeStream(r.Datum.Get(), r.DatumLength, boundBytes_);
    if (FAILED(hr)) {
        if (PeekErrorInfo()) return hr;  // the stream said why
        return BackendError(hr, IID_IRowsetChange,
                            u"The Datum stream could not be read; the row was not inserted.");
    }
    if (boundBytes_.size() > limit) return TooBig(boundBytes_.size());
    if (r.DatumLength != 0 && r.DatumLengthExact && boundBytes_.size() != r.DatumLength)
        return BackendError(
            DB_E_ERRORSOCCURRED, IID_IRowsetChange,
            FormatW(u"The Datum stream gave %llu bytes where its length says %llu; the row was not "
                    u"inserted.",
                    static_cast<unsigned long long>(boundBytes_.size()),
                    static_cast<unsigned long long>(r.DatumLength)));
    if (datumIsText_) {
        if (boundBytes_.size() % 2 != 0)
            return BackendError(
                DB_E_ERRORSOCCURRED, IID_IRowsetChange,
                FormatW(u"The Datum stream gave an odd number of bytes (%llu) for the text column %ls; "
                        u"the row was not inserted.",
                        static_cast<unsigned long long>(boundBytes_.size()), ColumnName(2)));
        bound_.push_back(Utf16ToUtf8(FromUtf16LeBytes(boundBytes_)));
        boundBytes_.clear();
        boundBytes_.shrink_to_fit();
        rc =
            sqlite3_bind_text64(s, 3, bound_.back().data(), bound_.back().size(), SQLITE_STATIC, SQLITE_UTF8);
    } else if (boundBytes_.empty()) {
        rc = sqlite3_bind_zeroblob(s, 3, 0);  // an empty value, not NULL
    } else {
        rc = sqlite3_bind_blob64(s, 3, boundBytes_.data(), boundBytes_.size(), SQLITE_STATIC);
    }
    return rc == SQLITE_OK ? S_OK : SqliteError(Db(), rc, IID_IRowsetChange);
}

HRESULT SqliteRowset::TooBig(std::uint64_t bytes) const {
    return BackendError(
        DB_E_ERRORSOCCURRED, IID_IRowsetChange,
        FormatW(u"The value for column %ls is %llu bytes long; the database takes at most %d bytes in one "
                u"value (its length limit). The row was not inserted.",
                ColumnName(2), static_cast<unsigned long long>(bytes),
                sqlite3_limit(Db(), SQLITE_LIMIT_LENGTH, -1)));
}

// Fills the Datum of the row just inserted (bound as zeroblob) from the
// pending stream, a piece at a time. On failure the row is deleted again, so
// a failed insert still undoes only itself.
HRESULT SqliteRowset::WriteStreamedDatum() {
    const sqlite3_int64 rowid = sqlite3_last_insert_rowid(Db());
    SelectShape target;
    HRESULT hr = S_OK;
    sqlite3_blob* blob = nullptr;
    const bool named = ReadInsertTarget(Utf8ToUtf16(sql_), target);
    if (!named) {
        hr = BackendError(DB_E_ERRORSOCCURRED, IID_IRowsetChange,
                          u"The rowset names no table to write the Datum into.");
    } else {
        const std::vector<std::u16string>& parts = target.table.parts;
        const std::string database = parts.size() == 2 ? Utf16ToUtf8(parts[0]) : "main";
        const std::string table = Utf16ToUtf8(parts.back());
        const std::string column = target.columns.size() >= 3 ? Utf16ToUtf8(target.columns[2].parts.back())
                                                              : sqlite3_column_name(Described(), 2);
        const int rc =
            sqlite3_blob_open(Db(), database.c_str(), table.c_str(), column.c_str(), rowid, 1, &blob);
        if (rc != SQLITE_OK) hr = SqliteError(Db(), rc, IID_IRowsetChange);
    }
    std::vector<unsigned char> piece(PieceBytes());
    std::uint64_t written = 0;
    SqliteDataSource* const source = session_->DataSource();
    while (SUCCEEDED(hr)) {
        // A value of hundreds of megabytes takes seconds: a stop is looked
        // at between its pieces.
        if (source->Interrupted()) {
            hr = BackendError(E_ABORT, IID_IRowsetChange,
                              u"Writing the Datum was stopped; the row was not inserted.");
            break;
        }
        std::uint32_t got = 0;
        const HRESULT read = pending_->Read(piece.data(), static_cast<std::uint32_t>(piece.size()), &got);
        if (FAILED(read)) {
            hr = PeekErrorInfo()
                     ? read
                     : BackendError(read, IID_IRowsetChange,
                                    u"The Datum stream could not be read; the row was not inserted.");
            break;
        }
        if (got > pendingBytes_ - written) {
            hr =
                BackendError(DB_E_ERRORSOCCURRED, IID_IRowsetChange,
                             FormatW(u"The Datum stream gave more bytes than its length says (%llu); the row "
                                     u"was not inserted.",
                                     static_cast<unsigned long long>(pendingBytes_)));
            break;
        }
        if (got > 0) {
            const int rc =
                sqlite3_blob_write(blob, piece.data(), static_cast<int>(got), static_cast<int>(written));
            if (rc != SQLITE_OK) {
                hr = SqliteError(Db(), rc, IID_IRowsetChange);
                break;
            }
        }
        written += got;
        if (read == S_FALSE || got < piece.size()) {
            if (written != pendingBytes_)
                hr = BackendError(DB_E_ERRORSOCCURRED, IID_IRowsetChange,
                                  FormatW(u"The Datum stream gave %llu bytes where its length says %llu; the "
                                          u"row was not inserted.",
                                          static_cast<unsigned long long>(written),
                                          static_cast<unsigned long long>(pendingBytes_)));
            break;
        }
    }
    sqlite3_blob_close(blob);
    if (FAILED(hr)) {
        ComPtr<ErrorInfo> info = GetErrorInfo();
        // After a stop the transaction is rolled back: deleting the row
        // first would only write its pages once more.
        if (named && !source->Interrupted()) {
            std::string del = "DELETE FROM ";
            for (std::size_t i = 0; i < target.table.parts.size(); ++i) {
                if (i) del += '.';
                del += QuoteIdentifier(Utf16ToUtf8(target.table.parts[i]));
            }
            del += " WHERE rowid = " + std::to_string(rowid);
            sqlite3_exec(Db(), del.c_str(), nullptr, nullptr, nullptr);
        }
        SetErrorInfo(info);
    }
    return hr;
}

HRESULT SqliteRowset::GetColumnInfo(std::vector<ColumnInfo>& columns) {
    columns.clear();
    if (closed_) return Closed(IID_IColumnsInfo);
    if (schema_) {
        const char16_t* names[] = {u"TABLE_CATALOG", u"TABLE_SCHEMA", u"TABLE_NAME",
                                   u"TABLE_TYPE",    u"TABLE_GUID",   u"DESCRIPTION"};
        for (std::uint32_t i = 0; i < 6; ++i) {
            const bool guid = i == 4;
            columns.push_back({i + 1, names[i], static_cast<std::uint16_t>(guid ? DBTYPE_GUID : DBTYPE_WSTR),
                               guid ? 16u : kSchemaTextWidth});
        }
        return S_OK;
    }
    const int n = sqlite3_column_count(Described());
    for (int i = 0; i < n; ++i) {
        const ColumnType t = MapDeclaredType(sqlite3_column_decltype(Described(), i));
        columns.push_back({static_cast<std::uint32_t>(i + 1), ColumnName(i), t.type, t.size});
    }
    return S_OK;
}

}  // namespace

HRESULT CreateCommandRowset(ComPtr<SqliteSession> session, const std::u16string& sql,
                            RowsetProperties properties, RowLayout layout, const IID& iid,
                            ComPtr<IRowset>& rowset) {
    rowset = nullptr;
    if (layout == RowLayout::TableInfo)
        return BackendError(E_INVALIDARG, iid, u"The TABLES row layout belongs to the schema rowset.");
    auto* r = new SqliteRowset(std::move(session), layout);
    ComPtr<IRowset> held(r);
    HRESULT hr = r->Open(sql, properties, iid);
    if (FAILED(hr)) return hr;
    rowset = std::move(held);
    return S_OK;
}

HRESULT CreateTablesRowset(ComPtr<SqliteSession> session, std::vector<TableInfoRow> rows,
                           ComPtr<IRowset>& rowset) {
    auto* r = new SqliteRowset(std::move(session), RowLayout::TableInfo);
    r->SetTables(std::move(rows));
    rowset = ComPtr<IRowset>(r);
    return S_OK;
}

}  // namespace tq::db::sqlite

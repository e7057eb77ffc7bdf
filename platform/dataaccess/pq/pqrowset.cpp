// The rowsets of the libpq backend.
//
// A query is read through a cursor, fetched in batches whose size follows
// the bytes of the rows, in binary form. A lookup by one key ("SELECT ...
// FROM t WHERE ( k = ? )"), run again for key after key, is served from one
// read of the table in key order: keys asked for in rising order cost no
// round trip of their own, and a key the read has passed is looked up on
// its own. Insert rowsets queue their rows for COPY inside a transaction and
// insert them one by one outside one.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <limits>

#include "platform/crt/format.h"
#include "platform/crt/utf.h"
#include "platform/dataaccess/errors.h"
#include "platform/dataaccess/pq/pqbackend.h"
#include "platform/dataaccess/rowsetbase.h"
#include "platform/dataaccess/selectshape.h"
#include "platform/dataaccess/serverdatasource.h"
#include "platform/dataaccess/streams.h"

namespace tq::db::pq {

namespace {

// Bytes one fetch aims at, and the bounds of its row count. The read in key
// order that serves lookups is not fetched ahead (the walk that asks for the
// keys is), so it takes larger batches: fewer waits for the server.
constexpr std::size_t kFetchBytes = 2u << 20;
constexpr std::size_t kStreamFetchBytes = 8u << 20;
constexpr int kMinFetch = 4;
constexpr int kMaxFetch = 8192;

using SharedResult = std::shared_ptr<Result>;

// The length in UTF-16 units of the server's UTF-8 text.
std::size_t Utf16Width(std::string_view text) {
    std::size_t units = 0;
    if (Utf8Utf16Length(text, units)) return units;
    std::u16string wide;
    AppendUtf16FromUtf8(wide, text);
    return wide.size();
}

// "( key = ? )" -> key.
bool ParseKeyCondition(const std::string& where, std::string& key) {
    std::string compact;
    for (char c : where)
        if (c != ' ' && c != '(' && c != ')' && c != '\t') compact += c;
    const std::size_t eq = compact.find("=?");
    if (eq == std::string::npos || eq + 2 != compact.size()) return false;
    key = compact.substr(0, eq);
    return !key.empty() && key.find_first_of("=<>!'\"?") == std::string::npos;
}

// "?" outside quotes becomes "$1"; false when there is not exactly one.
bool NumberParameter(const std::string& sql, std::string& out) {
    out.clear();
    int count = 0;
    char quote = 0;
    for (char c : sql) {
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '?') {
            ++count;
            out += "$1";
            continue;
        }
        out += c;
    }
    return count == 1;
}

ColumnInfo MapColumn(std::uint32_t ordinal, const char* name, Oid type, int modifier) {
    ColumnInfo c;
    c.ordinal = ordinal;
    c.name = Widen(name ? name : "");
    switch (type) {
        case 21:
            c.type = DBTYPE_I2;
            c.columnSize = 2;
            break;
        case 23:
        case 26:
            c.type = DBTYPE_I4;
            c.columnSize = 4;
            break;
        case 20:
            c.type = DBTYPE_I8;
            c.columnSize = 8;
            break;
        case 16:
            c.type = DBTYPE_BOOL;
            c.columnSize = 2;
            break;
        case 700:
            c.type = DBTYPE_R4;
            c.columnSize = 4;
            break;
        case 701:
        case 1700:
            c.type = DBTYPE_R8;
            c.columnSize = 8;
            break;
        case 1082:
        case 1114:
        case 1184:
            c.type = DBTYPE_DATE;
            c.columnSize = 8;
            break;
        case 2950:
            c.type = DBTYPE_GUID;
            c.columnSize = 16;
            break;
        case 17:
            c.type = DBTYPE_BYTES;
            c.columnSize = kLongColumnSize;
            break;
        case 1042:  // char(n), varchar(n): the modifier is n + 4
        case 1043:
            c.type = DBTYPE_WSTR;
            c.columnSize = modifier > 4 ? static_cast<std::uint64_t>(modifier - 4) : kLongColumnSize;
            break;
        default:
            c.type = DBTYPE_WSTR;
            c.columnSize = kLongColumnSize;
            break;
    }
    return c;
}

// The fields of a row of a result.
void FieldsOf(const PGresult* r, int row, Fields& fields) {
    fields.count = std::min(PQnfields(r), Fields::kMax);
    for (int c = 0; c < fields.count; ++c) {
        fields.type[c] = PQftype(r, c);
        fields.value[c] = PQgetvalue(r, row, c);
        fields.length[c] = PQgetisnull(r, row, c) ? -1 : PQgetlength(r, row, c);
    }
}

enum class Mode { Cursor, Keyed, Parameter, Fixed, Insert };

class PqRowset final : public RowsetBase {
  public:
    PqRowset(ConnectionPtr connection, RowsetProperties properties, RowLayout layout)
        : RowsetBase(layout), connection_(std::move(connection)), properties_(properties) {
        fetchCount_ = layout == RowLayout::DatumStream ? 16 : 1000;
    }

    HRESULT QueryInterface(const IID& iid, void** out) override {
        return AnswerInterface(
            static_cast<IRowset*>(this),
            iid == IID_IUnknown || iid == IID_IRowset || (iid == IID_IRowsetChange && HasChange()), out);
    }

    bool HasChange() const override { return properties_ != RowsetProperties::None; }

    HRESULT Open(std::u16string_view command);
    HRESULT OpenFixed(const std::string& sql);
    HRESULT OpenCursorOrStream(const IID& iid);

    HRESULT MoveFirst() override;
    HRESULT MoveNext() override;
    HRESULT InsertRow() override;
    HRESULT GetColumnInfo(std::vector<ColumnInfo>& columns) override;
    HRESULT Requery(std::int32_t parameter) override;
    HRESULT UseUtf8Text() override;
    HRESULT InsertRowUtf8(const AttributeRowUtf8& row) override;
    HRESULT InsertDatumUtf8(std::int32_t id, std::int16_t inUse, std::string_view text) override;
    void Close() override;

  private:
    ~PqRowset() override { Close(); }
    HRESULT Decode(const PGresult* r, int row);
    HRESULT Decode(const Fields& fields);
    HRESULT Fetch(const std::string& cursor, SharedResult& batch);
    HRESULT NextOfList();
    // The next range of a split read, in place of the one that ended.
    HRESULT NextRange();
    // The stream of a keyed lookup: the row at its head, fetched as needed.
    HRESULT StreamHead(bool& have);
    // Reads the stream of a keyed lookup up to key, taking its rows.
    HRESULT StreamTo(std::int64_t key);
    // After the stream's reader failed: the read in key order starts again
    // at key, through a cursor on the transaction's own connection.
    void ResumeStreamAt(std::int64_t key);
    // A Datum left out of the fetched row for its length, read in slices.
    HRESULT DecodeLongDatum(ColumnKind kind);
    // InsertRow for a row whose Datum is too long to queue whole.
    HRESULT InsertInPieces(BulkQueue& queue);
    // A row given as UTF-8 (InsertRowUtf8, InsertDatumUtf8) in place of the
    // row buffer.
    struct Utf8Row {
        const AttributeRowUtf8* attribute = nullptr;
        std::int32_t id = 0;
        std::int16_t inUse = 0;
        std::string_view datum;
    };
    HRESULT EncodeRow(std::string* copy, std::vector<std::string>* values, std::vector<bool>* nulls,
                      const Utf8Row* utf8);
    HRESULT CanInsert();
    HRESULT InsertEncoded(const Utf8Row* utf8);
    HRESULT Closed() const { return connection_->Error(E_UNEXPECTED, IID_IRowset, u"The rowset is closed."); }

    ConnectionPtr connection_;
    RowsetProperties properties_;
    Mode mode_ = Mode::Cursor;
    bool closed_ = false;
    std::u16string scratch_;
    // Datum rows: the query that leaves long values out of the rows fetched,
    // and the column it adds.
    bool longValues_ = false;
    LongValueQuery longQuery_;

    // Cursor mode: a cursor, or a COPY stream in a read-only transaction.
    std::string query_;
    std::string cursor_;
    std::unique_ptr<CopyStream> copy_;
    std::shared_ptr<CopyRow> copyRow_;
    // A read split into ranges of its first order column (SplitKeyOrderRead):
    // the range being read, and the next one's stream when it is read ahead.
    std::vector<std::string> ranges_;
    bool rangesInIndexOrder_ = false;
    std::size_t range_ = 0;
    std::unique_ptr<CopyStream> nextCopy_;
    std::uint64_t generation_ = 0;
    SharedResult batch_;
    int batchRow_ = 0;
    bool ended_ = false;
    bool moved_ = false;
    int fetchCount_ = 1000;

    // Keyed, parameter and fixed modes: the rows in hand.
    // A row in hand: a row of a result, or a row of a COPY stream.
    struct HeldRow {
        SharedResult result;
        int row = 0;
        std::shared_ptr<CopyRow> copy;
    };
    std::vector<HeldRow> rows_;
    std::size_t nextRow_ = 0;
    bool queried_ = false;
    std::string lookup_;  // with $1
    int keyColumn_ = -1;
    std::string key_;     // the key column, as written
    std::string select_;  // "SELECT list FROM table"
    std::string stream_;  // the table in key order
    std::string streamCursor_;
    SharedResult streamBatch_;
    int streamRow_ = 0;
    bool streamTried_ = false;  // whether a COPY stream was asked for
    std::unique_ptr<CopyStream> streamCopy_;
    std::shared_ptr<CopyRow> streamCopyRow_;  // the head of the COPY stream
    Fields streamFields_;
    bool streamEnded_ = false;
    std::int64_t consumedKey_ = std::numeric_limits<std::int64_t>::min();

    // The cursor whose next batch was sent ahead, and its row count.
    std::pair<std::string, int> ahead_;
    std::shared_ptr<Result> slot_;

    // Insert mode, and the inserts of a change rowset.
    std::string target_;
    std::vector<std::string> columns_;
    std::vector<ColumnKind> kinds_;
    std::vector<Oid> types_;
    std::vector<std::size_t> widths_;  // bound width of each text column, 0: none
    // Queued rows go in COPY's binary form: every column's type takes the
    // kind of value the row gives it that way.
    bool binaryCopy_ = false;
};

HRESULT PqRowset::Open(std::u16string_view command) {
    const std::string sql = Narrow(command);
    // Datum rows are read with long values left out, which are then read in
    // slices: a row comes whole into memory. The statements built below
    // take the list that does so.
    if (layout_ == RowLayout::DatumStream && properties_ == RowsetProperties::None)
        longValues_ = LongValueSelect(sql, PieceBytes(), longQuery_);
    // The table alone, or with a condition: what follows it is the WHERE clause.
    SelectShape parts;
    const SelectForm form = ReadSelectShape(command, parts);
    const bool select =
        form == SelectForm::SingleTable && (parts.rest.empty() || parts.RestStartsWith(u"WHERE"));
    std::vector<std::string> list;
    for (const SqlName& c : parts.columns) list.push_back(Narrow(c.written));
    const std::string table = Narrow(parts.table.written);
    const std::string where =
        select && !parts.rest.empty() ? Narrow(std::u16string_view(parts.rest).substr(5)) : std::string();
    if (properties_ == RowsetProperties::Insert || properties_ == RowsetProperties::Append ||
        properties_ == RowsetProperties::ChangeInsert) {
        columns_ = select ? list : std::vector<std::string>();
        // "*" names no columns to insert into.
        const bool plain =
            !columns_.empty() && std::all_of(columns_.begin(), columns_.end(), [](const std::string& c) {
                return c.find_first_not_of(
                           "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_\"") ==
                       std::string::npos;
            });
        if (!select || !plain)
            return connection_->Error(DB_E_NOTSUPPORTED, IID_ICommand,
                                      u"Rows can be inserted only through SELECT columns FROM table.");
        target_ = table;
        const TableShape* shape = nullptr;
        const HRESULT hr = connection_->Shape(target_, shape, IID_ICommand);
        if (FAILED(hr)) return hr;
        for (const std::string& c : columns_) {
            auto t = shape->types.find(Lower(c));
            if (t == shape->types.end())
                return connection_->Error(
                    DB_E_ERRORSINCOMMAND, IID_ICommand,
                    FormatW(u"The table %ls has no column %ls.", Widen(target_), Widen(c)));
            kinds_.push_back(KindOfType(t->second));
            types_.push_back(t->second);
            // The attribute row's texts are bound to widths of their own; the
            // server counts its columns' widths itself, in characters.
            const std::size_t at = kinds_.size() - 1;
            widths_.push_back(layout_ != RowLayout::Attribute ? 0
                              : at == 2                       ? kAttributeNameWidth
                              : at == 4 || at == 5            ? kDatumWidth
                                                              : 0);
        }
        // The kinds of the values a row gives, column by column.
        using K = ColumnKind;
        std::vector<K> given;
        if (layout_ == RowLayout::Attribute)
            given = {K::Integer, K::Integer, K::Text, K::Integer, K::Text, K::Text};
        if (layout_ == RowLayout::DatumStream && kinds_.size() == 3)
            given = {K::Integer, K::Integer, kinds_[2] == K::Bytes ? K::Bytes : K::Text};
        binaryCopy_ = !given.empty() && given.size() == types_.size();
        for (std::size_t c = 0; binaryCopy_ && c < given.size(); ++c)
            binaryCopy_ = BinaryCopyTakes(types_[c], given[c]);
        if (properties_ != RowsetProperties::ChangeInsert) {
            mode_ = Mode::Insert;
            return S_OK;
        }
    }
    std::string key;
    if (select && ParseKeyCondition(where, key)) {
        for (std::size_t i = 0; i < list.size(); ++i)
            if (Lower(list[i]) == Lower(key)) keyColumn_ = static_cast<int>(i);
        if (keyColumn_ >= 0) {
            mode_ = Mode::Keyed;
            key_ = key;
            select_ = "SELECT ";
            for (std::size_t i = 0; i < list.size(); ++i) select_ += (i ? ", " : "") + list[i];
            if (longValues_) select_ = longQuery_.head;
            select_ += " FROM " + table;
            lookup_ = select_ + " WHERE " + key + " = $1";
            stream_ = select_ + " ORDER BY " + key;
            return S_OK;
        }
    }
    if (NumberParameter(longValues_ ? longQuery_.sql : sql, lookup_)) {
        mode_ = Mode::Parameter;
        return S_OK;
    }
    if (sql.find('?') != std::string::npos && sql.find('\'') == std::string::npos)
        return connection_->Error(DB_E_NOTSUPPORTED, IID_ICommand, u"A command takes at most one parameter.");
    mode_ = Mode::Cursor;
    query_ = longValues_ ? longQuery_.sql : sql;
    // The statement up to its ORDER BY, and the ORDER BY, for a read that
    // may be split into ranges.
    std::string head, order;
    auto headTo = [&](std::size_t end) {
        return longValues_ ? longQuery_.head + Narrow(command.substr(parts.listEnd, end - parts.listEnd))
                           : Narrow(command.substr(0, end));
    };
    // A whole table is read in the order of its key: the server's own order
    // follows where rows happen to lie (and a scan may start mid-table when
    // another one runs), so two reads of the same rows could differ.
    if (select && where.empty() && properties_ == RowsetProperties::None) {
        const TableShape* shape = nullptr;
        if (SUCCEEDED(connection_->Shape(table, shape, IID_ICommand)) && !shape->uniqueKeys.empty()) {
            const std::vector<std::string>* key = &shape->uniqueKeys.front();
            for (const std::vector<std::string>& k : shape->uniqueKeys)
                if (k.size() < key->size()) key = &k;
            head = headTo(parts.end);
            order = "ORDER BY ";
            for (std::size_t i = 0; i < key->size(); ++i) order += (i ? ", " : "") + (*key)[i];
            query_ = head + " " + order;
        } else {
            GetErrorInfo();  // the server says what is wrong with the table when the query runs
        }
    } else if (form == SelectForm::SingleTable && parts.RestStartsWith(u"ORDER") &&
               properties_ == RowsetProperties::None && layout_ != RowLayout::TableInfo) {
        std::size_t end = command.substr(0, parts.end).rfind(parts.rest);
        while (end > parts.listEnd && (command[end - 1] == u' ' || command[end - 1] == u'\t' ||
                                       command[end - 1] == u'\r' || command[end - 1] == u'\n'))
            --end;
        head = headTo(end);
        order = Narrow(parts.rest);
    }
    // A large read in the order of an integer column is made by two server
    // processes, one range each.
    if (!order.empty() && properties_ == RowsetProperties::None && layout_ != RowLayout::TableInfo)
        SplitKeyOrderRead(*connection_, head, table, order, ranges_, rangesInIndexOrder_);
    return OpenCursorOrStream(IID_ICommand);
}

HRESULT PqRowset::OpenCursorOrStream(const IID& iid) {
    range_ = 0;
    if (!ranges_.empty()) {
        // The first range streams as it is read; the second is read ahead
        // beside it on a reader of its own, or after it when no second
        // reader can be had. Without a first reader the read is not split.
        HRESULT hr = connection_->OpenCopyStream(ranges_[0], copy_, false, rangesInIndexOrder_);
        if (FAILED(hr)) return hr;
        if (hr == S_OK) {
            generation_ = connection_->Generation();
            hr = connection_->OpenCopyStream(ranges_[1], nextCopy_, true, rangesInIndexOrder_);
            return FAILED(hr) ? hr : S_OK;
        }
        ranges_.clear();
    }
    if (properties_ == RowsetProperties::None && layout_ != RowLayout::TableInfo) {
        const HRESULT hr = connection_->OpenCopyStream(query_, copy_);
        if (FAILED(hr)) return hr;
        if (hr == S_OK) {
            generation_ = connection_->Generation();
            return S_OK;
        }
    }
    const HRESULT hr = connection_->OpenCursor(query_, cursor_, iid);
    if (FAILED(hr)) {
        cursor_.clear();
        return hr;
    }
    generation_ = connection_->Generation();
    return S_OK;
}

HRESULT PqRowset::OpenFixed(const std::string& sql) {
    mode_ = Mode::Fixed;
    Result r;
    const HRESULT hr = connection_->ExecuteStatement(sql, IID_IDBSchemaRowset, &r, 1);
    if (FAILED(hr)) return hr;
    auto shared = std::make_shared<Result>(std::move(r));
    for (int i = 0; i < PQntuples(shared->Get()); ++i) rows_.push_back({shared, i, nullptr});
    queried_ = true;
    return S_OK;
}

HRESULT PqRowset::Decode(const PGresult* r, int row) {
    Fields fields;
    FieldsOf(r, row, fields);
    return Decode(fields);
}

HRESULT PqRowset::Decode(const Fields& f) {
    auto text = [&](int column, std::u16string& out) {
        out.clear();
        if (f.IsNull(column)) return true;
        if (KindOfType(f.type[column]) != ColumnKind::Text) return false;
        AppendUtf16FromUtf8(out,
                            std::string_view(f.value[column], static_cast<std::size_t>(f.length[column])));
        return true;
    };
    // As text, as a view of the server's bytes; false when not text. fits
    // turns false when the text is wider than width UTF-16 units.
    auto view = [&](int column, std::size_t width, std::string_view& out, bool& fits) {
        out = {};
        if (f.IsNull(column)) return true;
        if (KindOfType(f.type[column]) != ColumnKind::Text) return false;
        out = std::string_view(f.value[column], static_cast<std::size_t>(f.length[column]));
        // Never more units than bytes; the UTF-16 row is measured as it is cut.
        if (utf8_ && out.size() > width) fits &= Utf16Width(out) <= width;
        return true;
    };
    auto number = [&](int column, auto& out) {
        std::int64_t v = 0;
        if (!ReadInteger(f, column, v)) return false;
        out = static_cast<std::remove_reference_t<decltype(out)>>(v);
        return true;
    };
    auto cannot = [&](int column) {
        return connection_->Error(DB_E_CANTCONVERTVALUE, IID_IRowset,
                                  FormatW(u"Column %ld has a type (%lu) that cannot be read into this row.",
                                          static_cast<long>(column + 1),
                                          static_cast<unsigned long>(column < f.count ? f.type[column] : 0)));
    };
    switch (layout_) {
        case RowLayout::Attribute: {
            AttributeRowUtf8& a = attributeUtf8_;
            bool fits = true;
            if (!number(0, a.AttributeID)) return cannot(0);
            if (!number(1, a.OID)) return cannot(1);
            if (!view(2, kAttributeNameWidth, a.Attribute, fits)) return cannot(2);
            if (!number(3, a.CaseID)) return cannot(3);
            if (!view(4, kDatumWidth, a.DatumA, fits)) return cannot(4);
            if (!view(5, kDatumWidth, a.DatumB, fits)) return cannot(5);
            // The UTF-8 views keep a text wider than its bound width whole and
            // say so; the UTF-16 row is cut to it.
            if (!utf8_) fits = !ShowFetchedAsUtf16();
            return fits ? S_OK : DB_S_ERRORSOCCURRED;
        }
        case RowLayout::DatumStream: {
            if (!number(0, datum_.Id)) return cannot(0);
            if (!number(1, datum_.InUse)) return cannot(1);
            if (f.IsNull(2)) {
                if (longValues_ && !f.IsNull(3)) return DecodeLongDatum(KindOfType(f.type[2]));
                datum_.DatumStatus = DBSTATUS_S_ISNULL;
                return S_OK;
            }
            const char* value = f.value[2];
            const auto length = static_cast<std::size_t>(f.length[2]);
            std::vector<unsigned char> bytes;
            switch (KindOfType(f.type[2])) {
                case ColumnKind::Bytes:
                    bytes.assign(value, value + length);
                    break;
                case ColumnKind::Text:
                    if (utf8_) {
                        datumUtf8_ = std::string_view(value, length);
                        hasDatumUtf8_ = true;
                        return S_OK;
                    }
                    scratch_.clear();
                    AppendUtf16FromUtf8(scratch_, std::string_view(value, length));
                    bytes.resize(scratch_.size() * 2);
                    if (!bytes.empty()) std::memcpy(bytes.data(), scratch_.data(), bytes.size());
                    break;
                default:
                    return cannot(2);
            }
            datum_.DatumLength = bytes.size();
            datum_.Datum = MemoryReadStream::Create(std::move(bytes));
            return S_OK;
        }
        case RowLayout::TableInfo:
            if (!text(0, table_.TABLE_CATALOG) || !text(1, table_.TABLE_SCHEMA) ||
                !text(2, table_.TABLE_NAME) || !text(3, table_.TABLE_TYPE) || !text(4, table_.DESCRIPTION))
                return cannot(0);
            return S_OK;
    }
    return S_OK;
}

HRESULT PqRowset::DecodeLongDatum(ColumnKind kind) {
    if (kind != ColumnKind::Bytes && kind != ColumnKind::Text)
        return connection_->Error(DB_E_CANTCONVERTVALUE, IID_IRowset,
                                  u"Column 3 has a type that cannot be read into this row.");
    const bool text = kind == ColumnKind::Text;
    ComPtr<ISequentialStream> stream;
    std::uint64_t length = 0;
    HRESULT hr = OpenLongValue(connection_, longQuery_, datum_.Id, text, stream, length);
    if (FAILED(hr)) return hr;
    if (!text || utf8_) {
        datumUtf8Stream_ = text;
        datum_.Datum = std::move(stream);
        datum_.DatumLength = length;
        return S_OK;
    }
    // Wanted as UTF-16: read whole and converted, as a short text is.
    std::vector<unsigned char> bytes;
    hr = ReadWholeStream(stream.Get(), length, bytes);
    if (FAILED(hr)) return hr;
    scratch_.clear();
    AppendUtf16FromUtf8(scratch_,
                        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    bytes.resize(scratch_.size() * 2);
    if (!bytes.empty()) std::memcpy(bytes.data(), scratch_.data(), bytes.size());
    datum_.DatumLength = bytes.size();
    datum_.Datum = MemoryReadStream::Create(std::move(bytes));
    return S_OK;
}

HRESULT PqRowset::Fetch(const std::string& cursor, SharedResult& batch) {
    Result r;
    const int asked = cursor == ahead_.first ? ahead_.second : fetchCount_;
    if (cursor == ahead_.first) {
        // The batch sent ahead: waited for here, unless something else did.
        connection_->Settle();
        r = std::move(*slot_);
        ahead_ = {};
        if (!r || PQresultStatus(r.Get()) != PGRES_TUPLES_OK)
            return connection_->Fail(r.Get(), IID_IRowset, E_FAIL);
    } else {
        const std::string sql = "FETCH FORWARD " + std::to_string(fetchCount_) + " FROM " + cursor;
        const HRESULT hr = connection_->Run(sql, IID_IRowset, &r, 1);
        if (FAILED(hr)) return hr;
    }
    // The next batch aims at kFetchBytes: long values make it shorter.
    const int n = PQntuples(r.Get());
    if (n == asked) {
        std::size_t bytes = 0;
        for (int i = 0; i < n; ++i)
            for (int c = 0; c < PQnfields(r.Get()); ++c)
                bytes += static_cast<std::size_t>(PQgetlength(r.Get(), i, c));
        const std::size_t target = cursor == streamCursor_ ? kStreamFetchBytes : kFetchBytes;
        const double scale =
            static_cast<double>(target) / static_cast<double>(std::max<std::size_t>(bytes, 1));
        fetchCount_ = std::clamp(static_cast<int>(asked * std::min(scale, 4.0)), kMinFetch, kMaxFetch);
        // While this batch is handled, the server makes the next one.
        if (!slot_) slot_ = std::make_shared<Result>();
        if (connection_->SendAhead("FETCH FORWARD " + std::to_string(fetchCount_) + " FROM " + cursor, slot_))
            ahead_ = {cursor, fetchCount_};
    }
    batch = std::make_shared<Result>(std::move(r));
    return S_OK;
}

HRESULT PqRowset::MoveFirst() {
    if (closed_) return Closed();
    if (mode_ == Mode::Cursor && moved_) {
        // Start over: a cursor or stream of its own reads the query again.
        if (connection_->InFlight(slot_)) connection_->Settle();
        ahead_ = {};
        connection_->CloseCursor(cursor_, generation_);
        cursor_.clear();
        copyRow_.reset();
        copy_.reset();
        nextCopy_.reset();
        batch_.reset();
        batchRow_ = 0;
        ended_ = false;
        ClearBuffer();
        const HRESULT hr = OpenCursorOrStream(IID_IRowset);
        if (FAILED(hr)) return hr;
    }
    nextRow_ = 0;
    return MoveNext();
}

HRESULT PqRowset::NextOfList() {
    if (!queried_)
        return connection_->Error(E_UNEXPECTED, IID_IRowset,
                                  u"The command has no value for its parameter yet.");
    if (nextRow_ >= rows_.size()) return DB_S_ENDOFROWSET;
    const HeldRow& held = rows_[nextRow_++];
    return held.copy ? Decode(held.copy->fields) : Decode(held.result->Get(), held.row);
}

HRESULT PqRowset::MoveNext() {
    if (closed_) return Closed();
    ClearBuffer();
    moved_ = true;
    switch (mode_) {
        case Mode::Insert:
            return DB_S_ENDOFROWSET;
        case Mode::Keyed:
        case Mode::Parameter:
        case Mode::Fixed:
            return NextOfList();
        case Mode::Cursor:
            break;
    }
    if (generation_ != connection_->Generation())
        return connection_->Error(E_UNEXPECTED, IID_IRowset,
                                  u"The rowset's cursor was closed when its transaction ended.");
    while (true) {
        if (copy_) {
            const HRESULT hr = copy_->Next(copyRow_);  // the last row's bytes go first
            if (FAILED(hr)) return hr;
            if (copyRow_) return Decode(copyRow_->fields);
        } else {
            while (!ended_ && (!batch_ || batchRow_ >= PQntuples(batch_->Get()))) {
                batch_.reset();
                const HRESULT hr = Fetch(cursor_, batch_);
                if (FAILED(hr)) return hr;
                batchRow_ = 0;
                if (PQntuples(batch_->Get()) == 0) ended_ = true;
            }
            if (!ended_) return Decode(batch_->Get(), batchRow_++);
        }
        if (range_ + 1 >= ranges_.size()) return DB_S_ENDOFROWSET;
        const HRESULT hr = NextRange();
        if (FAILED(hr)) return hr;
    }
}

HRESULT PqRowset::NextRange() {
    ++range_;
    copyRow_.reset();
    copy_.reset();  // its reader goes back for the next stream
    if (nextCopy_) {
        copy_ = std::move(nextCopy_);
        return S_OK;
    }
    // Not read ahead: read now, streamed or through a cursor.
    if (!cursor_.empty()) connection_->CloseCursor(cursor_, generation_);
    cursor_.clear();
    batch_.reset();
    batchRow_ = 0;
    ended_ = false;
    HRESULT hr = connection_->OpenCopyStream(ranges_[range_], copy_, false, rangesInIndexOrder_);
    if (FAILED(hr) || hr == S_OK) return hr;
    hr = connection_->OpenCursor(ranges_[range_], cursor_, IID_IRowset);
    if (FAILED(hr)) cursor_.clear();
    return hr;
}

HRESULT PqRowset::StreamHead(bool& have) {
    have = false;
    if (!streamTried_) {
        streamTried_ = true;
        const HRESULT hr = connection_->OpenCopyStream(stream_, streamCopy_);
        if (FAILED(hr)) return hr;
        if (hr == S_OK) generation_ = connection_->Generation();
    }
    if (streamCopy_) {
        if (!streamCopyRow_ && !streamEnded_) {
            const HRESULT hr = streamCopy_->Next(streamCopyRow_);
            if (FAILED(hr)) return hr;
            streamEnded_ = !streamCopyRow_;
        }
        have = streamCopyRow_ != nullptr;
        return S_OK;
    }
    while (!streamBatch_ || streamRow_ >= PQntuples(streamBatch_->Get())) {
        if (streamEnded_) return S_OK;
        streamBatch_.reset();
        if (streamCursor_.empty()) {
            const HRESULT hr = connection_->OpenCursor(stream_, streamCursor_, IID_IRowset);
            if (FAILED(hr)) {
                streamCursor_.clear();
                return hr;
            }
            generation_ = connection_->Generation();
        }
        if (generation_ != connection_->Generation())
            return connection_->Error(E_UNEXPECTED, IID_IRowset,
                                      u"The rowset's cursor was closed when its transaction ended.");
        const HRESULT hr = Fetch(streamCursor_, streamBatch_);
        if (FAILED(hr)) return hr;
        streamRow_ = 0;
        if (PQntuples(streamBatch_->Get()) == 0) streamEnded_ = true;
    }
    have = true;
    return S_OK;
}

HRESULT PqRowset::StreamTo(std::int64_t key) {
    while (true) {
        bool have = false;
        const HRESULT hr = StreamHead(have);
        if (FAILED(hr)) return hr;
        if (!have) return S_OK;
        if (!streamCopy_) FieldsOf(streamBatch_->Get(), streamRow_, streamFields_);
        const Fields* head = streamCopy_ ? &streamCopyRow_->fields : &streamFields_;
        std::int64_t k = 0;
        // A key that cannot be read would end every later lookup as "no row".
        if (head->IsNull(keyColumn_) || !ReadInteger(*head, keyColumn_, k))
            return connection_->Error(
                DB_E_CANTCONVERTVALUE, IID_IRowset,
                FormatW(u"A row of %ls has a key that is not an integer.", Widen(select_)));
        if (k > key) return S_OK;
        if (k == key) {
            if (streamCopy_)
                rows_.push_back({nullptr, 0, streamCopyRow_});
            else
                rows_.push_back({streamBatch_, streamRow_, nullptr});
        }
        consumedKey_ = k;
        if (streamCopy_)
            streamCopyRow_.reset();
        else
            ++streamRow_;
    }
}

void PqRowset::ResumeStreamAt(std::int64_t key) {
    GetErrorInfo();
    rows_.clear();
    streamCopyRow_.reset();
    streamCopy_.reset();
    streamBatch_.reset();
    streamRow_ = 0;
    streamEnded_ = false;
    consumedKey_ = key - 1;
    stream_ = select_ + " WHERE " + key_ + " >= " + std::to_string(key) + " ORDER BY " + key_;
}

HRESULT PqRowset::Requery(std::int32_t parameter) {
    if (closed_) return Closed();
    if (mode_ != Mode::Keyed && mode_ != Mode::Parameter) return E_NOTIMPL;
    rows_.clear();
    nextRow_ = 0;
    queried_ = true;
    ClearBuffer();
    const std::int64_t key = parameter;
    if (mode_ == Mode::Keyed && key > consumedKey_) {
        const HRESULT hr = StreamTo(key);
        if (SUCCEEDED(hr) || !streamCopy_) return hr;
        // The reader failed (its connection ended): the transaction's own
        // connection, which sees the same snapshot, reads on from this key.
        ResumeStreamAt(key);
        return StreamTo(key);
    }
    // A key the read in key order has passed (or no such read): asked alone.
    HRESULT hr = connection_->FlushQueues(IID_IRowset);
    if (FAILED(hr)) return hr;
    Result r;
    const std::string value = std::to_string(parameter);
    hr = connection_->RunParams(lookup_, {value.c_str()}, IID_IRowset, &r, 1);
    if (FAILED(hr)) return hr;
    auto shared = std::make_shared<Result>(std::move(r));
    for (int i = 0; i < PQntuples(shared->Get()); ++i) rows_.push_back({shared, i, nullptr});
    return S_OK;
}

HRESULT PqRowset::UseUtf8Text() {
    if (closed_) return Closed();
    if (layout_ == RowLayout::TableInfo)
        return connection_->Error(E_NOTIMPL, IID_IRowset,
                                  u"The schema rowset gives its texts as UTF-16 only.");
    utf8_ = true;
    return S_OK;
}

HRESULT PqRowset::EncodeRow(std::string* copy, std::vector<std::string>* values, std::vector<bool>* nulls,
                            const Utf8Row* utf8) {
    std::string field;
    const std::size_t columns = columns_.size();
    const bool binary = copy && binaryCopy_;
    if (binary) PutInt(*copy, columns, 2);
    // A binary field's length, written once its bytes are there.
    auto lengthAt = [&](std::size_t at) {
        const std::size_t n = copy->size() - at - 4;
        for (int i = 0; i < 4; ++i) (*copy)[at + i] = static_cast<char>((n >> (8 * (3 - i))) & 0xFF);
    };
    auto put = [&](std::size_t c, const std::string& text, bool isNull) {
        if (binary) {
            if (isNull) {
                PutInt(*copy, 0xFFFFFFFFu, 4);
                return;
            }
            PutInt(*copy, text.size(), 4);
            *copy += text;
        } else if (copy) {
            if (c) *copy += '\t';
            if (isNull)
                *copy += "\\N";
            else
                *copy += text;
        } else {
            values->push_back(text);
            nulls->push_back(isNull);
        }
    };
    auto integer = [&](std::size_t c, std::int64_t v) -> HRESULT {
        if (binary) {
            if (AppendBinaryInteger(*copy, types_[c], v)) return S_OK;
            return connection_->Error(
                DB_E_ERRORSOCCURRED, IID_IRowsetChange,
                FormatW(u"The value %lld is out of the range of column %ls. The row was not inserted.",
                        static_cast<long long>(v), Widen(columns_[c])));
        }
        if (kinds_[c] == ColumnKind::Boolean)
            put(c, v ? "t" : "f", false);
        else
            put(c, std::to_string(v), false);
        return S_OK;
    };
    auto bad = [&](std::size_t c, std::size_t position, bool isNul) {
        return connection_->Error(DB_E_ERRORSOCCURRED, IID_IRowsetChange,
                                  UnstorableTextText(Widen(columns_[c]), isNul, position));
    };
    std::string converted;
    auto text8 = [&](std::size_t c, std::string_view v) -> HRESULT {
        // A text has never more units than bytes, so most need no count.
        std::size_t units = v.size();
        if (widths_[c] && units > widths_[c] && !Utf8Utf16Length(v, units)) units = Utf8ToUtf16(v).size();
        if (widths_[c] && units > widths_[c])
            return connection_->Error(DB_E_ERRORSOCCURRED, IID_IRowsetChange,
                                      TooWideText(Widen(columns_[c]), units, widths_[c]));
        std::size_t position = 0;
        bool isNul = false;
        if (binary) {  // as it is, unless a unit must be refused or a pair mended
            const std::size_t at = copy->size();
            if ((v.empty() || !std::memchr(v.data(), 0, v.size())) && !HasSurrogateForm(v)) {
                PutInt(*copy, v.size(), 4);
                copy->append(v);
                return S_OK;
            }
            PutInt(*copy, 0, 4);
            if (!AppendUtf8Text(*copy, v, false, position, isNul)) {
                copy->resize(at);
                return bad(c, position, isNul);
            }
            lengthAt(at);
            return S_OK;
        }
        if (copy) {  // straight into the queue; a refused row is taken out again by the caller
            if (c) *copy += '\t';
            if (!AppendUtf8Text(*copy, v, true, position, isNul)) return bad(c, position, isNul);
            return S_OK;
        }
        field.clear();
        if (!AppendUtf8Text(field, v, false, position, isNul)) return bad(c, position, isNul);
        put(c, field, false);
        return S_OK;
    };
    // A UTF-16 row's text goes as the UTF-8 it makes.
    auto text = [&](std::size_t c, std::u16string_view v) -> HRESULT {
        converted.clear();
        tq::AppendUtf8(converted, v);
        return text8(c, converted);
    };
    if (layout_ == RowLayout::Attribute) {
        const AttributeRow& a = attribute_;
        const AttributeRowUtf8* a8 = utf8 ? utf8->attribute : nullptr;
        for (std::size_t c = 0; c < columns && c < 6; ++c) {
            HRESULT hr = S_OK;
            switch (c) {
                case 0:
                    hr = integer(c, a8 ? a8->AttributeID : a.AttributeID);
                    break;
                case 1:
                    hr = integer(c, a8 ? a8->OID : a.OID);
                    break;
                case 2:
                    hr = a8 ? text8(c, a8->Attribute) : text(c, a.Attribute);
                    break;
                case 3:
                    hr = integer(c, a8 ? a8->CaseID : a.CaseID);
                    break;
                case 4:
                    hr = a8 ? text8(c, a8->DatumA) : text(c, a.DatumA);
                    break;
                case 5:
                    hr = a8 ? text8(c, a8->DatumB) : text(c, a.DatumB);
                    break;
            }
            if (FAILED(hr)) return hr;
        }
        return S_OK;
    }
    if (layout_ != RowLayout::DatumStream)
        return connection_->Error(DB_E_NOTSUPPORTED, IID_IRowsetChange, u"This row cannot be inserted.");
    const DatumStreamRow& d = datum_;
    for (std::size_t c = 0; c < columns && c < 3; ++c) {
        if (c < 2) {
            if (HRESULT hr = integer(c, c == 0 ? (utf8 ? utf8->id : d.Id) : (utf8 ? utf8->inUse : d.InUse));
                FAILED(hr))
                return hr;
            continue;
        }
        if (utf8) {
            if (HRESULT hr = text8(c, utf8->datum); FAILED(hr)) return hr;
            continue;
        }
        if (!d.Datum || d.DatumStatus == DBSTATUS_S_ISNULL) {
            put(c, {}, true);
            continue;
        }
        std::vector<unsigned char> bytes;
        HRESULT hr = ReadWholeStream(d.Datum.Get(), d.DatumLength, bytes);
        if (FAILED(hr)) return hr;
        if (kinds_[c] == ColumnKind::Bytes) {
            if (binary) {
                PutInt(*copy, bytes.size(), 4);
                copy->append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
                continue;
            }
            field.clear();
            AppendHex(field, bytes.data(), bytes.size(), copy != nullptr);
            put(c, field, false);
            continue;
        }
        if (bytes.size() % 2 != 0)
            return connection_->Error(
                DB_E_ERRORSOCCURRED, IID_IRowsetChange,
                u"The text for column Datum has an odd number of bytes. The row was not "
                u"inserted.");
        scratch_.resize(bytes.size() / 2);
        if (!bytes.empty()) std::memcpy(scratch_.data(), bytes.data(), bytes.size());
        hr = text(c, scratch_);
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

HRESULT PqRowset::CanInsert() {
    if (closed_) return connection_->Error(E_UNEXPECTED, IID_IRowsetChange, u"The rowset is closed.");
    if (!HasChange() || target_.empty())
        return connection_->Error(E_NOINTERFACE, IID_IRowsetChange,
                                  u"The rowset was opened without the properties for inserting rows.");
    return S_OK;
}

HRESULT PqRowset::InsertRow() {
    if (HRESULT hr = CanInsert(); FAILED(hr)) return hr;
    return InsertEncoded(nullptr);
}

// Text that is already UTF-8 goes to the server as it is: converting it to
// UTF-16 and back was half of a restore's CPU.
HRESULT PqRowset::InsertRowUtf8(const AttributeRowUtf8& row) {
    if (HRESULT hr = CanInsert(); FAILED(hr)) return hr;
    if (layout_ != RowLayout::Attribute)
        return connection_->Error(DB_E_NOTSUPPORTED, IID_IRowsetChange,
                                  u"Only a rowset of attribute rows takes an attribute row as UTF-8 text.");
    Utf8Row utf8;
    utf8.attribute = &row;
    return InsertEncoded(&utf8);
}

HRESULT PqRowset::InsertDatumUtf8(std::int32_t id, std::int16_t inUse, std::string_view text) {
    if (HRESULT hr = CanInsert(); FAILED(hr)) return hr;
    if (layout_ != RowLayout::DatumStream)
        return connection_->Error(DB_E_NOTSUPPORTED, IID_IRowsetChange,
                                  u"Only a rowset of datum rows takes a Datum as UTF-8 text.");
    if (kinds_.size() < 3 || kinds_[2] == ColumnKind::Bytes) return E_NOTIMPL;  // the column keeps bytes
    // Half a pair is no text to the server: the UTF-16 way refuses it with a record.
    if (HasSurrogateForm(text)) return E_NOTIMPL;
    if (mode_ == Mode::Insert && connection_->InTransaction() && text.size() > PieceBytes() &&
        columns_.size() == 3) {
        // Sent in pieces from where it is: no copy of it in the queue.
        PieceRow row;
        row.id = id;
        row.inUse = inUse;
        std::copy(types_.begin(), types_.begin() + 3, row.types);
        row.kind = ColumnKind::Text;
        row.utf8 = text;
        row.isUtf8 = true;
        row.length = text.size();
        return connection_->CopyRowInPieces(connection_->Queue(target_, columns_, false, binaryCopy_), row,
                                            IID_IRowsetChange);
    }
    Utf8Row utf8;
    utf8.id = id;
    utf8.inUse = inUse;
    utf8.datum = text;
    return InsertEncoded(&utf8);
}

HRESULT PqRowset::InsertEncoded(const Utf8Row* utf8) {
    if (mode_ == Mode::Insert && connection_->InTransaction()) {
        BulkQueue& queue =
            connection_->Queue(target_, columns_, layout_ == RowLayout::Attribute, binaryCopy_);
        const DatumStreamRow& d = datum_;
        if (!utf8 && layout_ == RowLayout::DatumStream && columns_.size() == 3 && d.Datum &&
            d.DatumStatus != DBSTATUS_S_ISNULL && d.DatumLength > PieceBytes() &&
            (kinds_[2] == ColumnKind::Bytes || kinds_[2] == ColumnKind::Text))
            return InsertInPieces(queue);
        const std::size_t mark = queue.data.size();
        const HRESULT hr = EncodeRow(&queue.data, nullptr, nullptr, utf8);
        if (FAILED(hr)) {
            queue.data.resize(mark);
            return hr;
        }
        if (!queue.binary) queue.data += '\n';
        ++queue.rows;
        return connection_->QueueWritten(queue, IID_IRowsetChange);
    }
    std::vector<std::string> values;
    std::vector<bool> nulls;
    HRESULT hr = EncodeRow(nullptr, &values, &nulls, utf8);
    if (FAILED(hr)) return hr;
    std::string sql = "INSERT INTO " + Identifier(target_) + " (";
    std::string marks;
    std::vector<const char*> params;
    for (std::size_t c = 0; c < values.size(); ++c) {
        sql += (c ? ", " : "") + Identifier(columns_[c]);
        marks += (c ? ", $" : "$") + std::to_string(c + 1);
        params.push_back(nulls[c] ? nullptr : values[c].c_str());
    }
    sql += ") VALUES (" + marks + ")";
    return connection_->ExecuteStatement(sql, IID_IRowsetChange, nullptr, 0, &params);
}

HRESULT PqRowset::InsertInPieces(BulkQueue& queue) {
    const DatumStreamRow& d = datum_;
    PieceRow row;
    row.id = d.Id;
    row.inUse = d.InUse;
    std::copy(types_.begin(), types_.begin() + 3, row.types);
    row.kind = kinds_[2];
    row.datum = d.Datum.Get();
    row.length = d.DatumLength;
    row.exact = d.DatumLengthExact;
    const auto limit = static_cast<std::uint64_t>(kServerMaxValueBytes);
    auto tooBig = [&](std::uint64_t bytes) {
        return connection_->Error(
            DB_E_ERRORSOCCURRED, IID_IRowsetChange,
            FormatW(
                u"The value for column %ls is %llu bytes long; the database takes at most %lld bytes in one "
                u"value (its 1 GB field limit). The row was not inserted.",
                Widen(columns_[2]), static_cast<unsigned long long>(bytes),
                static_cast<long long>(kServerMaxValueBytes)));
    };
    if (row.kind == ColumnKind::Text) return connection_->CopyRowInPieces(queue, row, IID_IRowsetChange);
    // Bytes go in binary form, whose length comes first: a stream whose
    // exact length is not known is spilled to a temporary file first.
    if (row.length > limit + (row.exact ? 0 : 2)) return tooBig(row.length);
    ComPtr<ISequentialStream> spilled;
    if (!row.exact) {
        std::error_code error;
        std::string folder = std::filesystem::temp_directory_path(error).string();
        if (error) folder = "/tmp";
        const HRESULT hr = SpillStream(d.Datum.Get(), row.length, folder, spilled, row.length);
        if (FAILED(hr)) return hr;
        if (row.length > limit) return tooBig(row.length);
        row.datum = spilled.Get();
        row.exact = true;
    }
    return connection_->CopyRowInPieces(queue, row, IID_IRowsetChange);
}

HRESULT PqRowset::GetColumnInfo(std::vector<ColumnInfo>& columns) {
    columns.clear();
    if (closed_) return Closed();
    const PGresult* described = nullptr;
    Result r;
    if (mode_ == Mode::Cursor && copy_) {
        described = copy_->Described();
    } else if (mode_ == Mode::Cursor) {
        if (generation_ != connection_->Generation())
            return connection_->Error(E_UNEXPECTED, IID_IColumnsInfo,
                                      u"The rowset's cursor was closed when its transaction ended.");
        connection_->Settle();
        r = Result(PQdescribePortal(connection_->Conn(), cursor_.c_str()));
        if (!r || PQresultStatus(r.Get()) != PGRES_COMMAND_OK)
            return connection_->Fail(r.Get(), IID_IColumnsInfo, E_FAIL);
        described = r.Get();
    } else if (!rows_.empty() && rows_.front().copy) {
        described = streamCopy_->Described();
    } else if (!rows_.empty()) {
        described = rows_.front().result->Get();
    } else {
        return connection_->Error(E_NOTIMPL, IID_IColumnsInfo, u"No column information for this rowset.");
    }
    // The length column that long values add is the rowset's own.
    const int count = PQnfields(described) - (longValues_ ? 1 : 0);
    for (int c = 0; c < count; ++c)
        columns.push_back(MapColumn(static_cast<std::uint32_t>(c + 1), PQfname(described, c),
                                    PQftype(described, c), PQfmod(described, c)));
    return S_OK;
}

void PqRowset::Close() {
    if (closed_) return;
    closed_ = true;
    if (!ahead_.first.empty() && connection_->InFlight(slot_)) connection_->Settle();
    ahead_ = {};
    if (!cursor_.empty()) connection_->CloseCursor(cursor_, generation_);
    if (!streamCursor_.empty()) connection_->CloseCursor(streamCursor_, generation_);
    cursor_.clear();
    streamCursor_.clear();
    copyRow_.reset();
    copy_.reset();
    nextCopy_.reset();
    batch_.reset();
    streamBatch_.reset();
    rows_.clear();
    streamCopyRow_.reset();
    streamCopy_.reset();
    ClearBuffer();
}

}  // namespace

HRESULT CreateCommandRowset(const ConnectionPtr& connection, std::u16string_view sql,
                            RowsetProperties properties, RowLayout layout, ComPtr<IRowset>& rowset) {
    rowset = nullptr;
    ComPtr<PqRowset> r(new PqRowset(connection, properties, layout));
    const HRESULT hr = r->Open(sql);
    if (FAILED(hr)) return hr;
    rowset = ComPtr<IRowset>(r.Get());
    return S_OK;
}

HRESULT CreateTablesRowset(const ConnectionPtr& connection, ComPtr<IRowset>& rowset) {
    rowset = nullptr;
    ComPtr<PqRowset> r(new PqRowset(connection, RowsetProperties::None, RowLayout::TableInfo));
    const HRESULT hr = r->OpenFixed(
        "SELECT current_database()::text, n.nspname::text, c.relname::text, 'TABLE'::text, ''::text FROM "
        "pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE c.relkind IN ('r', 'p') AND "
        "n.nspname "
        "<> 'information_schema' AND n.nspname NOT LIKE 'pg\\_%' ORDER BY 2, 3");
    if (FAILED(hr)) return hr;
    rowset = ComPtr<IRowset>(r.Get());
    return S_OK;
}

}  // namespace tq::db::pq

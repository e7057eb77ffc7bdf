/*
 * Thin free functions let the engine call the data-access interfaces by plain names. Each checks
 * its object pointer, returns E_POINTER when it is null, and otherwise forwards to the interface
 * method; the rowset and row-list wrappers clear their output first. Alongside them are helpers
 * that build a provider error record and the messages for values that cannot be stored. Two
 * readers drain an ISequentialStream, one into UTF-16 text and one into bytes, and
 * MemoryReadStream serves a byte vector from a moving position.
 */
#include "platform/dataaccess/dataaccess.h"

#include <cstring>

#include "platform/crt/format.h"
#include "platform/dataaccess/errors.h"
#include "platform/dataaccess/streams.h"

namespace tq::db {

// The record is built before source and description are moved into SetError, so it still holds
// their text; the same HRESULT goes both into the record and to SetError.
HRESULT ProviderError(HRESULT hr, const IID& iid, std::u16string source, std::u16string description) {
    ProviderErrorRecord r{hr, iid, source, description};
    return SetError(hr, std::move(source), std::move(description), {r});
}

// units and width are cast to unsigned long long so they match the %llu conversions whatever
// std::size_t is.
std::u16string TooWideText(std::u16string_view column, std::size_t units, std::size_t width) {
    return FormatW(
        u"The value for column %ls is %llu characters long; at most %llu fit. The row was not "
        u"inserted.",
        column, static_cast<unsigned long long>(units), static_cast<unsigned long long>(width));
}

// isNul chooses which of the two unstorable cases the message names; position is the character
// index exactly as the caller passes it.
std::u16string UnstorableTextText(std::u16string_view column, bool isNul, std::size_t position) {
    return FormatW(
        u"The value for column %ls holds %ls at character %llu, which PostgreSQL cannot store in a "
        u"text column. The row was not inserted.",
        column, isNul ? u"a NUL character" : u"half of a surrogate pair",
        static_cast<unsigned long long>(position));
}

HRESULT GetDataSourceInfo(IDataSource* dataSource, const std::vector<DataSourceProperty>& ids,
                          std::vector<Variant>& values) {
    if (!dataSource) return E_POINTER;
    return dataSource->GetProperties(ids, values);
}

HRESULT OpenSession(IDataSource* dataSource, ComPtr<ISession>& session) {
    if (!dataSource) return E_POINTER;
    return dataSource->CreateSession(session);
}

HRESULT ExecuteCommand(ISession* session, std::u16string_view sql, RowsetProperties properties) {
    if (!session) return E_POINTER;
    return session->ExecuteCommand(sql, properties);
}

HRESULT OpenCommandRowset(ISession* session, const char16_t* sql, RowsetProperties properties,
                          RowLayout layout, ComPtr<IRowset>& rowset) {
    // The out rowset is cleared before the null check, so on E_POINTER the caller never keeps a
    // rowset from an earlier call.
    rowset = nullptr;
    if (!session) return E_POINTER;
    return session->OpenCommandRowset(sql, properties, layout, rowset);
}

HRESULT OpenTableRowset(ISession* session, std::u16string_view table, RowLayout layout,
                        ComPtr<IRowset>& rowset) {
    // Cleared first for the same reason as in OpenCommandRowset.
    rowset = nullptr;
    if (!session) return E_POINTER;
    return session->OpenTableRowset(table, layout, rowset);
}

HRESULT OpenTablesSchema(ISession* session, ComPtr<IRowset>& rowset) {
    // Cleared first, so a null session leaves no earlier rowset behind.
    rowset = nullptr;
    if (!session) return E_POINTER;
    return session->OpenTablesSchema(rowset);
}

HRESULT TakeSkippedRows(ISession* session, std::vector<AttributeRow>& rows) {
    // rows is emptied even when session is null, so the caller may read it after any result.
    rows.clear();
    if (!session) return E_POINTER;
    return session->TakeSkippedRows(rows);
}

HRESULT MoveFirst(IRowset* rowset) {
    return rowset ? rowset->MoveFirst() : E_POINTER;
}
HRESULT MoveNext(IRowset* rowset) {
    return rowset ? rowset->MoveNext() : E_POINTER;
}
HRESULT InsertRow(IRowset* rowset) {
    return rowset ? rowset->InsertRow() : E_POINTER;
}
HRESULT GetColumnInfo(IRowset* rowset, std::vector<ColumnInfo>& columns) {
    return rowset ? rowset->GetColumnInfo(columns) : E_POINTER;
}

// A null stream (a NULL Datum) adds nothing and succeeds. blockSize is raised to at least 2 so a
// block holds a whole UTF-16 unit. Each Read appends got / 2 units of raw bytes to out: with
// blockSize 4096 and a 6000-byte stream, the first Read adds 2048 units and the second returns
// 1904 bytes, adds 952 units and ends the loop.
HRESULT ReadDatumStream(ISequentialStream* stream, std::uint32_t blockSize, std::u16string& out) {
    if (!stream) return S_OK;
    if (blockSize < 2) blockSize = 2;
    std::vector<unsigned char> block(blockSize);
    while (true) {
        std::uint32_t got = 0;
        HRESULT hr = stream->Read(block.data(), blockSize, &got);
        if (FAILED(hr)) return hr;
        const std::size_t units = got / 2;
        const std::size_t old = out.size();
        out.resize(old + units);
        std::memcpy(out.data() + old, block.data(), units * 2);
        // Either S_FALSE or a short read ends the loop, so a stream that signals its end in only
        // one of these ways still stops.
        if (hr == S_FALSE || got < blockSize) return S_OK;
    }
}

// Close runs before the reference is dropped, so the statement and current row are released; a
// null rowset only stays null.
void CloseRowset(ComPtr<IRowset>& rowset) {
    if (rowset) rowset->Close();
    rowset = nullptr;
}

// bytes is moved into the new stream, which reads it from the start.
ComPtr<ISequentialStream> MemoryReadStream::Create(std::vector<unsigned char> bytes) {
    return ComPtr<ISequentialStream>(new MemoryReadStream(std::move(bytes)));
}

// *bytesRead is zeroed first so it reads 0 on the invalid-pointer return. At most byteCount bytes
// are copied from position_, which then advances. The result is S_FALSE whenever fewer bytes than
// asked were left: with 10 left and 16 asked, 10 are read and S_FALSE is returned, and the next
// call reads 0 and returns S_FALSE.
HRESULT MemoryReadStream::Read(void* buffer, std::uint32_t byteCount, std::uint32_t* bytesRead) {
    if (bytesRead) *bytesRead = 0;
    if (!buffer) return STG_E_INVALIDPOINTER;
    const std::size_t left = bytes_.size() - position_;
    const std::size_t k = byteCount < left ? byteCount : left;
    if (k) std::memcpy(buffer, bytes_.data() + position_, k);
    position_ += k;
    if (bytesRead) *bytesRead = static_cast<std::uint32_t>(k);
    return k == byteCount ? S_OK : S_FALSE;
}

// out is cleared first and a null stream leaves it empty. expectedBytes only reserves capacity;
// the loop reads 64 KB blocks until S_FALSE or a short block, so a stream longer or shorter than
// expected is still read whole.
HRESULT ReadWholeStream(ISequentialStream* stream, std::uint64_t expectedBytes,
                        std::vector<unsigned char>& out) {
    out.clear();
    if (!stream) return S_OK;
    out.reserve(static_cast<std::size_t>(expectedBytes));
    unsigned char block[65536];
    while (true) {
        std::uint32_t got = 0;
        HRESULT hr = stream->Read(block, sizeof block, &got);
        if (FAILED(hr)) return hr;
        out.insert(out.end(), block, block + got);
        if (hr == S_FALSE || got < sizeof block) return S_OK;
    }
}

}  // namespace tq::db

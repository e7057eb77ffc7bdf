#include "dataservices/tqdbbackup/tqrdb/datumstorage.h"

#include <algorithm>

#include "dataservices/tqdbbackup/tqrdb/engine.h"
#include "platform/crt/format.h"
#include "platform/crt/utf.h"

namespace tq {

bool DatumNeedsOverflow(Utf8Text datum) {
    if (datum.units > kDatumInRowLimit || (!datum.bytes.empty() && datum.bytes[0] == '#')) return true;
    // A surrogate pair across the DatumA/DatumB boundary moves whole into
    // DatumB; when that leaves DatumB longer than its 1800-unit column, the
    // row cannot hold the datum.
    std::size_t bytes = 0;
    return datum.units - DatumASplit(datum, bytes) > kDatumASize;
}

std::size_t DatumASplit(Utf8Text text, std::size_t& bytes) {
    bytes = text.bytes.size();
    const std::size_t units = text.units;
    if (units <= kDatumASize) return units;
    if (text.bytes.size() == units) {  // ASCII: a byte per unit
        bytes = kDatumASize;
        return kDatumASize;
    }
    // A pair that would end past 1800 units stays whole in DatumB.
    const Utf8Prefix a = Utf8UnitPrefix(text.bytes, kDatumASize);
    bytes = a.bytes;
    return a.units;
}

bool DatumChunks(Utf8Text text, std::uint64_t chunkSize, std::vector<DatumChunk>& chunks) {
    const std::string_view datum = text.bytes;
    const std::size_t units = text.units;
    chunks.clear();
    if (chunkSize == 0) return true;
    if (units != 0 && units <= chunkSize) {  // one chunk: nothing to count
        chunks.push_back({0, datum.size(), units});
        return true;
    }
    if (datum.size() == units) {  // ASCII: a byte per unit
        for (std::size_t pos = 0; pos < units; pos += chunks.back().bytes) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunkSize, units - pos));
            chunks.push_back({pos, n, n});
        }
        return true;
    }
    // A pair that would end past a chunk's end starts the next chunk,
    // unless it would be all of the chunk.
    for (std::size_t pos = 0; pos < datum.size();) {
        const Utf8Prefix chunk = Utf8UnitPrefix(
            datum.substr(pos), static_cast<std::size_t>(std::min<std::uint64_t>(chunkSize, units)));
        if (chunk.bytes == 0) return false;  // a chunk of one unit: the pair would be split
        chunks.push_back({pos, chunk.bytes, chunk.units});
        pos += chunk.bytes;
    }
    return true;
}

Utf8Text SplitPairs(Utf8Text datum, std::string& storage) {
    storage.clear();
    for (const char16_t unit : Utf8ToUtf16(datum.bytes)) AppendUtf8(storage, std::u16string_view(&unit, 1));
    return {storage, datum.units, false};
}

void ForEachOverflowId(std::u16string_view reference, const std::function<void(std::int32_t)>& visit) {
    std::uint32_t id = 0;  // wraps like the 32-bit value it stands for
    for (std::size_t i = 1; i < reference.size(); ++i) {
        const char16_t c = reference[i];
        if (c == u'#')
            id = 0;
        else
            id = id * 10u + static_cast<std::uint32_t>(static_cast<std::int32_t>(c) - u'0');
        if (i + 1 == reference.size() || reference[i + 1] == u'#') visit(static_cast<std::int32_t>(id));
    }
}

HRESULT TQRDBEngine::DetectDatumEncoding() {
    TQComException ex(u"TQRDB::DetectDatumEncoding", 1);
    return RunComMethod(ex, TQ_HERE, [&] {
        overflowChunkSize = 0;
        ComPtr<db::ISession> session;
        ex.CheckAt(TQ_HERE, db::OpenSession(dataSource.Get(), session), u"Failed to open the database");

        ComPtr<db::IRowset> rowset;
        ex.CheckAt(
            TQ_HERE,
            db::OpenTableRowset(session.Get(), u"tblQDatumOverflow130", db::RowLayout::DatumStream, rowset),
            u"Failed to open tblQDatumOverflow");

        std::vector<db::ColumnInfo> columns;
        ex.CheckAt(TQ_HERE, db::GetColumnInfo(rowset.Get(), columns), u"Failed to obtain column information");

        const db::ColumnInfo* datum = nullptr;
        for (const db::ColumnInfo& c : columns) {
            if (c.ordinal == 3) {
                datum = &c;
                break;
            }
        }
        if (!datum) {
            db::CloseRowset(rowset);
            ex.hr = E_FAIL;
            return;
        }
        if (DbmsKind == kDbmsOracle || datum->type == db::DBTYPE_WSTR)
            overflowChunkSize = datum->columnSize;
        else if (datum->type == db::DBTYPE_STR)
            overflowChunkSize = datum->columnSize / 2;
        else
            ex.ThrowHr(E_FAIL, u"Unable to detect datum overflow size");
        db::CloseRowset(rowset);
        // A long text column reports more characters than one value of the
        // database holds (SQLite 1,000,000,000 bytes, PostgreSQL 1 GB): a
        // chunk is kept to a third of the value limit, so that it fits
        // whatever its characters (at most three UTF-8 bytes per unit).
        std::vector<Variant> limit;
        if (SUCCEEDED(
                db::GetDataSourceInfo(dataSource.Get(), {db::DataSourceProperty::MaxValueBytes}, limit)) &&
            limit.size() == 1 && limit[0].vt == VT_I8 && limit[0].i > 0)
            overflowChunkSize =
                std::min<std::uint64_t>(overflowChunkSize, static_cast<std::uint64_t>(limit[0].i) / 3);
        else
            GetErrorInfo();
        overflowChunkSize = std::min(overflowChunkSize, kMaxOverflowChunkUnits);

        // With a chunk size of 0 no long datum could ever be stored: refuse
        // the workspace now rather than fail half-way through a restore.
        if (overflowChunkSize == 0)
            ex.ThrowHr(
                E_FAIL,
                u"Unable to detect datum overflow size: the Datum column of tblQDatumOverflow130 reports a "
                u"size of %llu characters",
                static_cast<unsigned long long>(datum->columnSize));
    });
}

}  // namespace tq

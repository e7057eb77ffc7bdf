#include "dataservices/tqdbbackup/tqrdb/rowcount.h"

#include "platform/com/errorinfo.h"
#include "platform/crt/format.h"
#include "platform/crt/utf.h"

namespace tq {

namespace {

// Asked of the catalog first: on a server, a statement that fails (a table
// that is missing) would end the caller's transaction with it.
bool TableExists(db::ISession* session, std::u16string_view table) {
    ComPtr<db::IRowset> tables;
    if (FAILED(db::OpenTablesSchema(session, tables))) return false;
    bool found = false;
    for (HRESULT hr = db::MoveFirst(tables.Get()); hr == S_OK && !found; hr = db::MoveNext(tables.Get()))
        found = IEquals(tables->TableBuffer().TABLE_NAME, table);
    db::CloseRowset(tables);
    return found;
}

}  // namespace

std::uint64_t CountRows(db::ISession* session, std::u16string_view table) {
    if (!TableExists(session, table)) {
        GetErrorInfo();
        return 0;
    }
    // The count goes through the three-column layout every backend binds.
    const std::u16string sql = FormatW(u"SELECT COUNT(*), 0, NULL FROM %ls", std::u16string(table));
    ComPtr<db::IRowset> rowset;
    std::uint64_t count = 0;
    if (SUCCEEDED(db::OpenCommandRowset(session, sql.c_str(), db::RowsetProperties::None,
                                        db::RowLayout::DatumStream, rowset)) &&
        db::MoveFirst(rowset.Get()) == S_OK) {
        const std::int32_t n = rowset->DatumBuffer().Id;
        if (n > 0) count = static_cast<std::uint64_t>(n);
    }
    if (rowset) db::CloseRowset(rowset);
    GetErrorInfo();  // a failure here is not the backup's
    return count;
}

}  // namespace tq

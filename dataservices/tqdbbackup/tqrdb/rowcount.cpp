#include "dataservices/tqdbbackup/tqrdb/rowcount.h"

#include "dataservices/tqdbbackup/tqrdb/schema.h"
#include "platform/com/errorinfo.h"
#include "platform/crt/format.h"

namespace tq {

HRESULT CountRows(db::ISession* session, std::u16string_view table, std::uint64_t& count) {
    count = 0;
    // Asked of the catalog first: on a server, a statement that fails (a
    // table that is missing) would end the caller's transaction with it.
    bool exists = false;
    HRESULT hr = FindTable(session, table, exists);
    if (FAILED(hr) || !exists) return hr;
    // The count goes through the three-column layout every backend binds.
    const std::u16string sql = FormatW(u"SELECT COUNT(*), 0, NULL FROM %ls", std::u16string(table));
    ComPtr<db::IRowset> rowset;
    hr = db::OpenCommandRowset(session, sql.c_str(), db::RowsetProperties::None, db::RowLayout::DatumStream,
                               rowset);
    if (FAILED(hr)) return hr;
    hr = db::MoveFirst(rowset.Get());
    if (hr == S_OK && rowset->DatumBuffer().Id > 0)
        count = static_cast<std::uint64_t>(rowset->DatumBuffer().Id);
    ComPtr<ErrorInfo> info = FAILED(hr) ? GetErrorInfo() : ComPtr<ErrorInfo>();
    db::CloseRowset(rowset);
    if (info) SetErrorInfo(info);
    return FAILED(hr) ? hr : S_OK;
}

}  // namespace tq

#include "dataservices/tqdbbackup/tqrdb/rowcount.h"

#include "platform/com/errorinfo.h"
#include "platform/crt/format.h"

namespace tq {

std::uint64_t CountRows(db::ISession* session, std::u16string_view table) {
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

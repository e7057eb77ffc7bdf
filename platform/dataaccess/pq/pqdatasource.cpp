// The libpq data source and its sessions: the shared surface of a server
// backend over the libpq connection.
#include "platform/crt/utf.h"
#include "platform/dataaccess/pq/pqbackend.h"
#include "platform/dataaccess/serverdatasource.h"

namespace tq::db::pq {

namespace {

struct PqTraits {
    using Connection = pq::Connection;
    static HRESULT Execute(Connection& c, std::u16string_view sql) {
        return c.ExecuteStatement(Narrow(sql), IID_ICommand);
    }
    static std::u16string TableName(const Connection&, std::u16string_view table) {
        return Widen(Identifier(Narrow(table)));
    }
    static HRESULT CreateCommandRowset(const ConnectionPtr& c, std::u16string_view sql, RowsetProperties p,
                                       RowLayout layout, ComPtr<IRowset>& rowset) {
        return pq::CreateCommandRowset(c, sql, p, layout, rowset);
    }
    static HRESULT CreateTablesRowset(const ConnectionPtr& c, ComPtr<IRowset>& rowset) {
        return pq::CreateTablesRowset(c, rowset);
    }
    // Inserts are queued: everything queued is written first, then the
    // duplicates left out are handed over.
    static HRESULT TakeSkippedRows(Connection& c, std::vector<AttributeRow>& rows) {
        rows.clear();
        const HRESULT hr = c.FlushQueues(IID_IRowsetChange);
        if (FAILED(hr)) return hr;
        rows = c.TakeSkipped();
        return S_OK;
    }
};

}  // namespace

HRESULT CreateDataSource(ConnectParams params, ComPtr<IDataSource>& dataSource) {
    dataSource = ComPtr<IDataSource>(new ServerDataSource<PqTraits>(std::move(params)));
    return S_OK;
}

}  // namespace tq::db::pq

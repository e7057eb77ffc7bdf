#include "platform/dataaccess/errors.h"
#include "platform/dataaccess/providers.h"

namespace tq::db {

HRESULT CreateSqliteDataSource(const InitProperties&, const std::u16string&, ComPtr<IDataSource>& dataSource) {
    dataSource = nullptr;
    return ProviderError(E_NOTIMPL, IID_IDataInitialize, u"SQLite", u"The SQLite backend is not built yet.");
}

}  // namespace tq::db

#include "platform/dataaccess/errors.h"
#include "platform/dataaccess/providers.h"

namespace tq::db {

bool IsOdbcProvider(const InitProperties&) { return false; }

HRESULT CreateOdbcDataSource(const InitProperties&, ComPtr<IDataSource>& dataSource) {
    dataSource = nullptr;
    return ProviderError(E_NOTIMPL, IID_IDataInitialize, u"ODBC", u"The ODBC backend is not built yet.");
}

}  // namespace tq::db

#include "platform/dataaccess/dataaccess.h"

namespace tq::db {

HRESULT OpenDataSource(const std::u16string& dataLinkPath, ComPtr<IDataSource>& dataSource) {
    dataSource = nullptr;
    ComPtr<IDataInitialize> service;
    HRESULT hr = CreateDataInitialize(service);
    if (FAILED(hr)) return hr;
    std::u16string init;
    hr = service->LoadStringFromStorage(dataLinkPath, init);
    if (FAILED(hr)) return hr;
    ComPtr<IDataSource> ds;
    hr = service->GetDataSource(init, ds);
    if (FAILED(hr)) return hr;
    hr = ds->Initialize();
    if (FAILED(hr)) return hr;
    dataSource = std::move(ds);
    return S_OK;
}

}  // namespace tq::db

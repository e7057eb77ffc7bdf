/*
 * Opens data sources for the data-access layer: one described by a data-link file through the
 * data-initialization service, and one over an in-memory SQLite database. Both clear the out
 * pointer first and set it only after Initialize succeeds, so on any failure the caller holds
 * null.
 */
#include "platform/dataaccess/dataaccess.h"
#include "platform/dataaccess/providers.h"

namespace tq::db {

HRESULT OpenDataSource(const std::u16string& dataLinkPath, ComPtr<IDataSource>& dataSource,
                       const std::function<void(OpenStep)>& onStep) {
    // Each stage is reported before it runs and a failure returns at once, so the last step
    // reported names the stage that failed; a null onStep is skipped.
    auto step = [&](OpenStep s) {
        if (onStep) onStep(s);
    };
    dataSource = nullptr;
    step(OpenStep::CreateService);
    ComPtr<IDataInitialize> service;
    HRESULT hr = CreateDataInitialize(service);
    if (FAILED(hr)) return hr;
    step(OpenStep::LoadDataLink);
    std::u16string init;
    hr = service->LoadStringFromStorage(dataLinkPath, init);
    if (FAILED(hr)) return hr;
    step(OpenStep::CreateDataSource);
    ComPtr<IDataSource> ds;
    hr = service->GetDataSource(init, ds);
    if (FAILED(hr)) return hr;
    step(OpenStep::Initialize);
    hr = ds->Initialize();
    if (FAILED(hr)) return hr;
    dataSource = std::move(ds);
    return S_OK;
}

HRESULT OpenMemoryDataSource(ComPtr<IDataSource>& dataSource) {
    dataSource = nullptr;
    ComPtr<IDataSource> ds;
    HRESULT hr = CreateSqliteMemoryDataSource(ds);
    if (FAILED(hr)) return hr;
    hr = ds->Initialize();
    if (FAILED(hr)) return hr;
    dataSource = std::move(ds);
    return S_OK;
}

}  // namespace tq::db

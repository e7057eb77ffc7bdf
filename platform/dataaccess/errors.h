// Provider error records: how a backend reports a failure.
#pragma once

#include <string>

#include "platform/com/errorinfo.h"

namespace tq::db {

// Leaves an error object with one provider record (hr, the interface that
// failed, the backend as Source, the database's message as Description) as
// the thread's current one, and returns hr.
HRESULT ProviderError(HRESULT hr, const IID& iid, std::u16string source, std::u16string description);

}  // namespace tq::db

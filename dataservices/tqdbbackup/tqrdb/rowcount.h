// How many rows a table holds, to size a progress display.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/dataaccess/dataaccess.h"

namespace tq {

// The number of rows of table, counted in the session's current transaction
// (so it agrees with what a walk in that transaction sees); 0 for a table
// the database does not list. A count that cannot be made is a failure (the
// provider's HRESULT and records): on a server it may have ended the
// transaction, and the backup's next read would fail without the cause.
HRESULT CountRows(db::ISession* session, std::u16string_view table, std::uint64_t& count);

}  // namespace tq

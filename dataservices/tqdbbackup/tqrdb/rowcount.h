// How many rows a table holds, to size a progress display.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/dataaccess/dataaccess.h"

namespace tq {

// The number of rows of table, counted in the session's current transaction
// (so it agrees with what a walk in that transaction sees); 0 when the table
// cannot be counted. Never fails: a count is only ever informative.
std::uint64_t CountRows(db::ISession* session, std::u16string_view table);

}  // namespace tq

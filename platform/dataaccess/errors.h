// Provider error records: how a backend reports a failure.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/com/errorinfo.h"

namespace tq::db {

// Leaves an error object with one provider record (hr, the interface that
// failed, the backend as Source, the database's message as Description) as
// the thread's current one, and returns hr.
HRESULT ProviderError(HRESULT hr, const IID& iid, std::u16string source, std::u16string description);

// The descriptions every backend gives when it refuses a row before storing
// it, so that a file refused by one database is refused in the same words by
// another. A value wider than its column takes (width, in UTF-16 units) is
// never cut:
std::u16string TooWideText(std::u16string_view column, std::size_t units, std::size_t width);
// Text PostgreSQL cannot keep in a text column: a NUL character, or half of
// a surrogate pair, at the given character position.
std::u16string UnstorableTextText(std::u16string_view column, bool isNul, std::size_t position);

}  // namespace tq::db

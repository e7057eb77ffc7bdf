// A long value of a rowset's current row as a stream: read from the driver
// with SQLGetData a part at a time as the stream is read, so that no copy of
// the whole value is made here.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/dataaccess/odbc/odbcbackend.h"

namespace tq::db::odbc {

// The row a value stream reads from. The rowset ends it before it fetches
// another row, runs its statement again or closes; a stream read afterwards
// fails instead of giving another row's bytes.
struct CurrentRow {
    ConnectionPtr connection;
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    bool valid = true;
};

// Reads column of the current row in parts of about partBytes: the first
// part at once (into buffer, kept by the caller for the next row; a stream
// that reads on takes it over), which tells whether the value is NULL and how long it is.
// A value that fits in that part comes as a stream over it; a longer one as
// a stream that reads the rest from the driver. Where the driver does not
// tell the length, the value is copied into an unnamed temporary file first
// (disk, not memory). Text comes as UTF-16 (SQL_C_WCHAR), anything else as
// bytes (SQL_C_BINARY).
HRESULT ReadValueStream(const std::shared_ptr<CurrentRow>& row, SQLUSMALLINT column, bool binary,
                        std::size_t partBytes, std::vector<unsigned char>& buffer,
                        ComPtr<ISequentialStream>& stream, std::uint64_t& length, bool& isNull);

}  // namespace tq::db::odbc

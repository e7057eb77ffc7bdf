// The type map: how ODBC's column types become the column information of
// the data-access contract, and which of them hold text, binary or long
// values.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <cstdint>
#include <string>

#include "platform/dataaccess/dataaccess.h"

namespace tq::db::odbc {

bool IsTextType(SQLSMALLINT t);
bool IsBinaryType(SQLSMALLINT t);
bool IsLongType(SQLSMALLINT t);

// Long text and binary have no useful width: ntext, nvarchar(max), text,
// clob, bytea, blob.
bool IsUnbounded(SQLSMALLINT type, SQLULEN size);

// The column information for a described column; unbounded widths become
// kLongColumnSize.
ColumnInfo MapColumn(std::uint32_t ordinal, std::u16string name, SQLSMALLINT type, SQLULEN size,
                     SQLSMALLINT digits);

}  // namespace tq::db::odbc

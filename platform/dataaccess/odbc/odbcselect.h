// The few shapes of SELECT the ODBC rowsets must see through: the plain
// "SELECT columns FROM table" an insert rowset derives its INSERT from, and
// the parameter markers of a query that is prepared once and run again.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tq::db::odbc {

// "SELECT a, b, c FROM t [rest]": the columns, the table and what follows.
struct SimpleSelect {
    std::vector<std::u16string> columns;  // empty for "*"
    std::u16string table;
    std::u16string rest;
};

// False for any other statement; every column and the table must be a name
// as written in SQL (plain, or in double quotes or brackets, dotted).
bool ParseSimpleSelect(std::u16string_view sql, SimpleSelect& out);

// Parameter markers outside quoted literals and names.
std::size_t CountParameterMarkers(std::u16string_view sql);

}  // namespace tq::db::odbc

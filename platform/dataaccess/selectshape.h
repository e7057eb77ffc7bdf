// The one shape of SELECT a backend looks into: "SELECT columns FROM table",
// which names the table and the columns an insert rowset writes, the table a
// whole-table read orders by its key, and the columns of a rowset whose
// Datum is read as a stream. Anything richer (expressions, aliases in the
// list, joins) is passed to the database as written.
//
// Names are plain identifiers (letters, digits, "_", "$", "#", and any
// character past ASCII; not starting with a digit) or quoted in double
// quotes, backquotes or brackets (a doubled quote inside stands for one),
// and may be qualified by dots. Keywords are matched without regard to case.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tq::db {

// A name as the statement writes it.
struct SqlName {
    std::vector<std::u16string> parts;  // unquoted, outermost first: schema, table; table, column
    std::u16string written;             // the parts as written (quotes kept), joined by dots
};

enum class SelectForm {
    Other,        // not "SELECT names FROM"
    List,         // "SELECT names FROM", but what follows FROM is not one table
    SingleTable,  // "SELECT names FROM table [rest]"
};

struct SelectShape {
    std::vector<SqlName> columns;  // empty for "*"
    std::size_t listEnd = 0;       // offset just past the select list, where " FROM" begins
    SqlName table;                 // SingleTable only
    // SingleTable only: what follows the table, trimmed, starting with a
    // word (WHERE, ORDER, an alias...) or empty; final semicolons are not
    // part of it. end: the length of the statement without them.
    std::u16string rest;
    std::size_t end = 0;

    // Whether rest starts with the keyword word.
    bool RestStartsWith(std::u16string_view word) const;
};

SelectForm ReadSelectShape(std::u16string_view sql, SelectShape& shape);

// The "?" parameter markers outside quoted literals and names.
std::size_t CountParameterMarkers(std::u16string_view sql);

}  // namespace tq::db

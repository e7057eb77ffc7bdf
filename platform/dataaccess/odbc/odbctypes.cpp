/*
 * Maps ODBC column type codes onto the data-access column types and widths. The predicates sort
 * types into text, binary and long. IsUnbounded decides when a reported size is no usable width.
 * MapColumn uses it to put kLongColumnSize in place of such widths for text, binary and
 * unrecognised types. Fixed-width types get their own sizes whatever the driver reported.
 */
#include "platform/dataaccess/odbc/odbctypes.h"

namespace tq::db::odbc {

bool IsTextType(SQLSMALLINT t) {
    return t == SQL_CHAR || t == SQL_VARCHAR || t == SQL_LONGVARCHAR || t == SQL_WCHAR || t == SQL_WVARCHAR ||
           t == SQL_WLONGVARCHAR;
}
bool IsBinaryType(SQLSMALLINT t) {
    return t == SQL_BINARY || t == SQL_VARBINARY || t == SQL_LONGVARBINARY;
}
bool IsLongType(SQLSMALLINT t) {
    return t == SQL_LONGVARCHAR || t == SQL_WLONGVARCHAR || t == SQL_LONGVARBINARY;
}

bool IsUnbounded(SQLSMALLINT type, SQLULEN size) {
    // A size of 0, one at or past kLongColumnSize, or a long type reporting more than 0x7FFFFFFF
    // all count as unbounded; for example SQL_WLONGVARCHAR with size 2147483648 is unbounded.
    return size == 0 || size >= kLongColumnSize || (IsLongType(type) && size > 0x7FFFFFFF);
}

ColumnInfo MapColumn(std::uint32_t ordinal, std::u16string name, SQLSMALLINT type, SQLULEN size,
                     SQLSMALLINT digits) {
    ColumnInfo c;
    c.ordinal = ordinal;
    c.name = std::move(name);
    // Only the text, binary and default branches use width; every other branch sets a fixed size.
    const std::uint64_t width = IsUnbounded(type, size) ? kLongColumnSize : size;
    switch (type) {
        case SQL_CHAR:
        case SQL_VARCHAR:
        case SQL_LONGVARCHAR:
            c.type = DBTYPE_STR;
            c.columnSize = width;
            break;
        case SQL_WCHAR:
        case SQL_WVARCHAR:
        case SQL_WLONGVARCHAR:
            c.type = DBTYPE_WSTR;
            c.columnSize = width;
            break;
        case SQL_BINARY:
        case SQL_VARBINARY:
        case SQL_LONGVARBINARY:
            c.type = DBTYPE_BYTES;
            c.columnSize = width;
            break;
        case SQL_BIT:
            c.type = DBTYPE_BOOL;
            c.columnSize = 2;
            break;
        case SQL_TINYINT:
        case SQL_SMALLINT:
            // SQL_TINYINT is widened to a two-byte integer, as there is no one-byte case here.
            c.type = DBTYPE_I2;
            c.columnSize = 2;
            break;
        case SQL_INTEGER:
            c.type = DBTYPE_I4;
            c.columnSize = 4;
            break;
        case SQL_BIGINT:
            c.type = DBTYPE_I8;
            c.columnSize = 8;
            break;
        case SQL_REAL:
            c.type = DBTYPE_R4;
            c.columnSize = 4;
            break;
        case SQL_FLOAT:
        case SQL_DOUBLE:
            c.type = DBTYPE_R8;
            c.columnSize = 8;
            break;
        case SQL_NUMERIC:
        case SQL_DECIMAL:
            // Any nonzero scale gives a double; with scale 0 the raw precision picks the integer:
            // DECIMAL(4,0) gives I2, DECIMAL(9,0) gives I4, DECIMAL(12,0) gives I8, and a size of
            // 0 falls into I2.
            if (digits != 0) {
                c.type = DBTYPE_R8;
                c.columnSize = 8;
            } else if (size <= 4) {
                c.type = DBTYPE_I2;
                c.columnSize = 2;
            } else if (size <= 9) {
                c.type = DBTYPE_I4;
                c.columnSize = 4;
            } else {
                c.type = DBTYPE_I8;
                c.columnSize = 8;
            }
            break;
        case SQL_TYPE_DATE:
        case SQL_TYPE_TIMESTAMP:
        case SQL_DATETIME:
        case SQL_TIMESTAMP:
            c.type = DBTYPE_DATE;
            c.columnSize = 8;
            break;
        case SQL_GUID:
            c.type = DBTYPE_GUID;
            c.columnSize = 16;
            break;
        default:
            // Any type not listed comes as wide text, with its width capped like long text.
            c.type = DBTYPE_WSTR;
            c.columnSize = width;
            break;
    }
    return c;
}

}  // namespace tq::db::odbc

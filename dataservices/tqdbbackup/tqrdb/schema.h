// The workspace schema: the fixed catalogue of tables, their columns, keys
// and indexes, and the column type names of each DBMS.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/com/hresult.h"

namespace tq::db {
class IRowset;
class ISession;
struct TableInfoRow;
}  // namespace tq::db

namespace tq {

enum DbmsKindValue : std::int32_t {
    kDbmsUnknown = 0,
    kDbmsJet = 1,
    kDbmsSqlServer = 2,
    kDbmsOracle = 3,
    kDbmsSqlite = 4,
    kDbmsPostgres = 5,
};

struct CatalogueColumn {
    const char16_t* name;
    std::uint16_t type;  // DBTYPE code
    std::int32_t size;   // characters for text; 0 means long text
    bool nullable;
};

struct CatalogueIndex {
    const char16_t* name;
    const char16_t* columns;  // as written into the statement
    bool unique;
    bool coversPrimaryKey;
    // The name used where an index name belongs to the whole database
    // (SQLite, PostgreSQL, Oracle) and another table's index has this
    // one's name; none when the name serves everywhere.
    const char16_t* databaseWideName = nullptr;
};

struct CatalogueTable {
    int id;
    const char16_t* name;
    std::vector<CatalogueColumn> columns;
    int keyColumns;  // leading columns that form the primary key
    std::vector<CatalogueIndex> indexes;
    bool createWhenMissing;
};

constexpr const char16_t* c_strTableDisplayNameToOid = u"DisplayNameToOid";
constexpr const char16_t* c_strTableOidToClassNames = u"OidToClassNames";
constexpr const char16_t* c_strTableQDatumBlob = u"tblQDatumBlob170";

// The DBMS kind for the name a provider reports (case ignored); an empty
// name keeps the current kind.
std::int32_t DbmsKindFromName(std::u16string_view name, std::int32_t current);

// The eight catalogue tables, in order.
const std::vector<CatalogueTable>& TableCatalogue();

// The type name of a column for a DBMS kind, or none when the kind has no
// name for that type (the caller fails with E_UNEXPECTED).
std::optional<std::u16string> GetColumnTypeName(std::uint16_t type, std::int32_t size, std::int32_t dbmsKind);

// The statements that create a missing table with its key and indexes, in
// the order they run. A statement whose failure is ignored (an index) is
// marked optional.
struct SchemaStatement {
    enum class Kind { CreateTable, PrimaryKey, Index };
    Kind kind;
    std::u16string sql;
};

// Fails (E_UNEXPECTED) when a column type has no name for the kind.
HRESULT BuildCreateStatements(const CatalogueTable& table, std::int32_t dbmsKind,
                              std::vector<SchemaStatement>& statements);

// Gives each row of an open TABLES schema rowset to visit, in turn, until
// visit returns false or the rows end. Only the end of the rows ends the
// walk: a row that cannot be fetched fails it (the provider's HRESULT and
// records), for the tables not seen yet would otherwise count as missing. A
// row whose texts came cut to the rowset's width is given as it came: a cut
// name is longer than any catalogue name, so it matches none.
HRESULT ForEachTableRow(db::IRowset* tables, const std::function<bool(const db::TableInfoRow&)>& visit);

// Whether the database lists a table of that name (case ignored). A failure
// to read the list is returned, never taken for "not there".
HRESULT FindTable(db::ISession* session, std::u16string_view table, bool& found);

}  // namespace tq

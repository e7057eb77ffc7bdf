/*
 * Holds the fixed workspace schema and the per-DBMS details needed to create it and to find out
 * what already exists. A provider's reported name becomes a DBMS kind. That kind picks the column
 * type names from which BuildCreateStatements writes a missing catalogue table's CREATE TABLE,
 * primary key and index statements, in the order they must run. FindTable and ForEachTableRow walk
 * the provider's TABLES schema rowset to decide whether a table is listed, returning fetch
 * failures instead of treating them as absence.
 */
#include "dataservices/tqdbbackup/tqrdb/schema.h"

#include "platform/crt/format.h"
#include "platform/crt/utf.h"
#include "platform/dataaccess/dataaccess.h"

namespace tq {

using namespace tq::db;

// Names are compared with ASCII case ignored; any name beginning with "Orac" counts as Oracle. An
// empty name keeps current, but an unrecognised non-empty name gives kDbmsUnknown rather than
// current.
std::int32_t DbmsKindFromName(std::u16string_view name, std::int32_t current) {
    if (name.empty()) return current;
    if (IEquals(name, u"MS Jet") || IEquals(name, u"ACCESS")) return kDbmsJet;
    if (IStartsWith(name, u"Orac")) return kDbmsOracle;
    if (IEquals(name, u"Microsoft SQL Server")) return kDbmsSqlServer;
    if (IEquals(name, u"SQLite")) return kDbmsSqlite;
    if (IEquals(name, u"PostgreSQL")) return kDbmsPostgres;
    return kDbmsUnknown;
}

const std::vector<CatalogueTable>& TableCatalogue() {
    // Built once, on the first call. Each table's primary key is its first keyColumns columns, so
    // table 1's key is OID, Attribute, CaseID, and table 7, with 0, gets no key. Table 7's IdxOID
    // carries IdxClassOID as its database-wide name because table 6 already has an index named
    // IdxOID.
    static const std::vector<CatalogueTable> catalogue = {
        {1,
         u"tblQAttributes130",
         {{u"OID", DBTYPE_I4, 0, false},
          {u"Attribute", DBTYPE_WSTR, 255, false},
          {u"CaseID", DBTYPE_I4, 0, false},
          {u"DatumA", DBTYPE_WSTR, 1800, true},
          {u"DatumB", DBTYPE_WSTR, 1800, true},
          {u"AttributeID", DBTYPE_I4, 0, false}},
         3,
         {{u"IdxAttribKey130", u"OID, CaseID, Attribute", true, false},
          {u"IdxAttribAID130", u"AttributeID", false, false},
          {u"IdxAttribName130", u"Attribute", false, false},
          {u"IdxAttribOID130", u"OID", false, false},
          {u"IdxAttribCID130", u"CaseID", false, false}},
         true},
        {2,
         u"tblQDatumOverflow130",
         {{u"OverflowID", DBTYPE_I4, 0, false},
          {u"InUse", DBTYPE_BOOL, 0, false},
          {u"Datum", DBTYPE_WSTR, 0, true}},
         1,
         {{u"IdxOverflowID130", u"OverflowID", true, true}, {u"IdxOverflowUsed130", u"InUse", false, false}},
         true},
        {3,
         u"tblQTransactions130",
         {{u"TransactionID", DBTYPE_I4, 0, false},
          {u"Application", DBTYPE_WSTR, 255, true},
          {u"UserName", DBTYPE_WSTR, 255, true},
          {u"Computer", DBTYPE_WSTR, 255, true},
          {u"EntryTime", DBTYPE_R8, 0, true}},
         1,
         {{u"IdxTransKey130", u"TransactionID", true, true},
          {u"IdxTransTime130", u"EntryTime", false, false}},
         true},
        {4,
         u"tblQAudit130",
         {{u"AuditID", DBTYPE_I4, 0, false},
          {u"PID", DBTYPE_I4, 0, false},
          {u"TransactionID", DBTYPE_I4, 0, false},
          {u"Severity", DBTYPE_WSTR, 50, true},
          {u"Category", DBTYPE_WSTR, 50, true},
          {u"Details", DBTYPE_WSTR, 0, true}},
         1,
         {{u"IdxAuditKey130", u"AuditID", true, true},
          {u"IdxAuditSev130", u"Severity", false, false},
          {u"IdxAuditCat130", u"Category", false, false}},
         true},
        {5,
         u"tblQAttributeChanges130",
         {{u"AttributeID", DBTYPE_I4, 0, true},
          {u"AttrIndex", DBTYPE_I4, 0, true},
          {u"PID", DBTYPE_I4, 0, true},
          {u"OID", DBTYPE_I4, 0, true},
          {u"CaseID", DBTYPE_I4, 0, true},
          {u"Attribute", DBTYPE_WSTR, 255, true},
          {u"NewValue", DBTYPE_WSTR, 1800, true},
          {u"TransactionID", DBTYPE_I4, 0, false}},
         1,
         {{u"IdxChanges130", u"AttributeID, AttrIndex, PID", false, false}},
         true},
        {6,
         c_strTableDisplayNameToOid,
         {{u"OID", DBTYPE_I4, 0, false}, {u"DisplayName", DBTYPE_WSTR, 255, false}},
         1,
         {{u"IdxOID", u"OID", false, true}, {u"IdxDN", u"DisplayName", false, false}},
         false},
        {7,
         c_strTableOidToClassNames,
         {{u"OID", DBTYPE_I4, 0, false}, {u"ClassName", DBTYPE_WSTR, 255, false}},
         0,
         {{u"IdxOID", u"OID", false, false, u"IdxClassOID"}, {u"IdxClassNAme", u"ClassName", false, false}},
         false},
        {8,
         c_strTableQDatumBlob,
         {{u"BlobID", DBTYPE_I4, 0, false},
          {u"InUse", DBTYPE_BOOL, 0, false},
          {u"Datum", DBTYPE_BYTES, 0, true}},
         1,
         {{u"IdxBlobID170", u"BlobID", true, true}, {u"IdxBlobUsed170", u"InUse", false, false}},
         false},
    };
    return catalogue;
}

// Type names by DBMS kind. SQLite (4) and PostgreSQL (5) keep values exactly:
// integer kinds stay integers (an InUse of -1 stays -1, where a boolean type
// would turn it into true), text stays text, bytes stay bytes.
std::optional<std::u16string> GetColumnTypeName(std::uint16_t type, std::int32_t size, std::int32_t kind) {
    // Any kind outside 0..5 is treated as kDbmsUnknown. For example, kind 9 gets "float",
    // "datetime" and "bit", nvarchar or ntext for text, and no name for bytes.
    const bool known = kind >= kDbmsUnknown && kind <= kDbmsPostgres;
    if (!known) kind = kDbmsUnknown;
    switch (type) {
        case DBTYPE_I2:
            return u"smallint";
        case DBTYPE_I4:
            return u"integer";
        case DBTYPE_R8:
            if (kind == kDbmsOracle) return u"real";
            if (kind == kDbmsSqlite) return u"double";
            if (kind == kDbmsPostgres) return u"double precision";
            return u"float";
        case DBTYPE_DATE:
            if (kind == kDbmsOracle) return u"date";
            if (kind == kDbmsPostgres) return u"timestamp";
            return u"datetime";
        case DBTYPE_BOOL:
            if (kind == kDbmsOracle) return u"number(1,0)";
            if (kind == kDbmsSqlite || kind == kDbmsPostgres) return u"smallint";
            return u"bit";
        // Only the five known DBMS kinds name a bytes type. An unknown kind returns none, so the
        // blob table cannot be built for it.
        case DBTYPE_BYTES:
            switch (kind) {
                case kDbmsJet:
                    return u"longbinary";
                case kDbmsSqlServer:
                    return u"varbinary(max)";
                case kDbmsOracle:
                    return u"blob";
                case kDbmsSqlite:
                    return u"blob";
                case kDbmsPostgres:
                    return u"bytea";
                default:
                    return std::nullopt;
            }
        case DBTYPE_WSTR: {
            // A size of 0 or less means long text. A size of 1800 traces as follows:
            // nvarchar(1800) on SQL Server and SQLite, varchar(1800) on PostgreSQL, memo on Jet
            // (over 255), and nclob on Oracle (over 2000).
            const bool isLong = size <= 0;
            switch (kind) {
                case kDbmsJet:
                    if (!isLong && size <= 255) return FormatW(u"nvarchar(%ld)", size);
                    return u"memo";
                case kDbmsSqlServer:
                    if (isLong || size > 4000) return u"ntext";
                    return FormatW(u"nvarchar(%ld)", size);
                case kDbmsOracle:
                    if (!isLong && size <= 2000) return FormatW(u"nvarchar2(%ld)", size);
                    return u"nclob";
                case kDbmsSqlite:
                    if (isLong || size > 4000) return u"ntext";
                    return FormatW(u"nvarchar(%ld)", size);
                case kDbmsPostgres:
                    if (isLong || size > 4000) return u"text";
                    return FormatW(u"varchar(%ld)", size);
                default:
                    if (isLong) return u"ntext";
                    return FormatW(u"nvarchar(%ld)", size);
            }
        }
        default:
            return std::nullopt;
    }
}

namespace {

// Whether an index name belongs to the whole database (or schema) rather
// than to its table: there, two tables cannot each have an index of the same
// name.
bool IndexNamesAreDatabaseWide(std::int32_t kind) {
    // On these kinds, BuildCreateStatements uses an index's databaseWideName when it has one, so
    // that two tables do not claim the same index name.
    return kind == kDbmsSqlite || kind == kDbmsPostgres || kind == kDbmsOracle;
}

}  // namespace

// SQLite cannot add a primary key to a table that exists, so for SQLite the
// key is part of the CREATE TABLE statement and no ALTER TABLE runs. Every
// other DBMS gets the ALTER TABLE ... ADD PRIMARY KEY statement after the
// table. Oracle makes an index for the primary key itself, so the indexes
// that only cover the key are not created there.
HRESULT BuildCreateStatements(const CatalogueTable& table, std::int32_t kind,
                              std::vector<SchemaStatement>& statements) {
    // A column type with no name returns E_UNEXPECTED before anything is pushed, so on failure
    // statements is left empty.
    statements.clear();
    std::u16string create = FormatW(u"CREATE TABLE %ls (", table.name);
    bool first = true;
    for (const CatalogueColumn& c : table.columns) {
        std::optional<std::u16string> typeName = GetColumnTypeName(c.type, c.size, kind);
        if (!typeName) return E_UNEXPECTED;
        if (!first) create += u",";
        first = false;
        create += c.name;
        create += u" ";
        create += *typeName;
        create += c.nullable ? u" NULL" : u" NOT NULL";
    }
    std::u16string keyList;
    // The key list joins the leading column names with bare commas; for table 1 it is
    // "OID,Attribute,CaseID".
    for (int k = 0; k < table.keyColumns; ++k) {
        if (k) keyList += u",";
        keyList += table.columns[static_cast<std::size_t>(k)].name;
    }
    // A table with no key columns gets neither a PRIMARY KEY clause nor an ALTER TABLE, whatever
    // the kind.
    const bool keyInCreate = kind == kDbmsSqlite && table.keyColumns > 0;
    if (keyInCreate) create += u",PRIMARY KEY (" + keyList + u")";
    create += u")";
    statements.push_back({SchemaStatement::Kind::CreateTable, create});
    if (table.keyColumns > 0 && !keyInCreate)
        statements.push_back({SchemaStatement::Kind::PrimaryKey,
                              FormatW(u"ALTER TABLE %ls ADD PRIMARY KEY (", table.name) + keyList + u")"});
    for (const CatalogueIndex& ix : table.indexes) {
        // On Oracle, an index flagged as covering the key is skipped, for example IdxOverflowID130
        // on OverflowID. IdxAttribKey130 is unique but not flagged, so it is still created there.
        if (ix.coversPrimaryKey && kind == kDbmsOracle) continue;
        std::u16string sql = u"CREATE";
        if (ix.unique) sql += u" UNIQUE";
        // For table 7 on PostgreSQL, SQLite or Oracle the statement reads "CREATE INDEX
        // IdxClassOID ON OidToClassNames (OID)". On SQL Server or Jet it keeps the name IdxOID.
        const char16_t* name =
            ix.databaseWideName && IndexNamesAreDatabaseWide(kind) ? ix.databaseWideName : ix.name;
        sql += FormatW(u" INDEX %ls ON %ls (%ls)", name, table.name, ix.columns);
        statements.push_back({SchemaStatement::Kind::Index, sql});
    }
    return S_OK;
}

HRESULT ForEachTableRow(IRowset* tables, const std::function<bool(const TableInfoRow&)>& visit) {
    while (true) {
        // DB_S_ENDOFROWSET is checked first because it is a success code that FAILED would let
        // through to visit. Any other success result hands the current row to visit.
        const HRESULT fetched = MoveNext(tables);
        if (fetched == DB_S_ENDOFROWSET) return S_OK;
        if (FAILED(fetched)) return fetched;
        // A visitor that returns false ends the walk with S_OK; the caller cannot tell this apart
        // from reaching the last row.
        if (!visit(tables->TableBuffer())) return S_OK;
    }
}

HRESULT FindTable(ISession* session, std::u16string_view table, bool& found) {
    found = false;
    ComPtr<IRowset> tables;
    HRESULT hr = OpenTablesSchema(session, tables);
    if (FAILED(hr)) return hr;
    hr = ForEachTableRow(tables.Get(), [&](const TableInfoRow& row) {
        // found is overwritten for each row, and the walk stops at the first match while found is
        // true. With no match, the last row leaves it false.
        found = IEquals(row.TABLE_NAME, table);
        return !found;
    });
    // The error records of a failed fetch are taken before CloseRowset and set again afterwards,
    // so the caller receives the fetch's records alongside its HRESULT.
    ComPtr<ErrorInfo> info = FAILED(hr) ? GetErrorInfo() : ComPtr<ErrorInfo>();
    CloseRowset(tables);
    if (info) SetErrorInfo(info);
    return hr;
}

}  // namespace tq

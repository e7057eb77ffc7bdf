/*
 * Checks the SQL the schema builder emits for catalogue tables under each database kind, the
 * column type names it picks from type, size and kind, and how a DBMS name maps to a kind. Table
 * finds a catalogue entry with IEquals, and Sql reduces the built statements to their text, so
 * most tests compare exact strings. Expectations follow the builder's order: CREATE TABLE first,
 * then the key where it is separate, then the indexes.
 */
#include "dataservices/tqdbbackup/tqrdb/schema.h"

#include <gtest/gtest.h>

#include "platform/crt/utf.h"
#include "platform/dataaccess/dataaccess.h"

namespace tq {
namespace {

// Linear search of the catalogue. A name that is not in it throws logic_error, so a misspelled
// table fails the test instead of yielding a reference to nothing.
const CatalogueTable& Table(const char16_t* name) {
    for (const CatalogueTable& t : TableCatalogue())
        if (IEquals(t.name, name)) return t;
    throw std::logic_error("no such table");
}

// Builds the statements for one table and kind and keeps only their SQL, in the builder's order. A
// result other than S_OK is recorded as a failure, but the statements added so far are still
// returned.
std::vector<std::u16string> Sql(const char16_t* table, std::int32_t kind) {
    std::vector<SchemaStatement> st;
    EXPECT_EQ(BuildCreateStatements(Table(table), kind, st), S_OK);
    std::vector<std::u16string> out;
    for (const SchemaStatement& s : st) out.push_back(s.sql);
    return out;
}

// InUse shows the per-kind boolean type: bit, number(1,0) and smallint. Datum shows the per-kind
// long text type: ntext, nclob and ntext. The primary key comes second under SQL Server and
// Oracle, but is the last clause of CREATE TABLE under SQLite.
TEST(Schema, OverflowTableStatementsByDbms) {
    EXPECT_EQ(Sql(u"tblQDatumOverflow130", kDbmsSqlServer),
              (std::vector<std::u16string>{
                  u"CREATE TABLE tblQDatumOverflow130 (OverflowID integer NOT NULL,InUse bit NOT NULL,Datum "
                  u"ntext NULL)",
                  u"ALTER TABLE tblQDatumOverflow130 ADD PRIMARY KEY (OverflowID)",
                  u"CREATE UNIQUE INDEX IdxOverflowID130 ON tblQDatumOverflow130 (OverflowID)",
                  u"CREATE INDEX IdxOverflowUsed130 ON tblQDatumOverflow130 (InUse)"}));
    // Oracle covers the key with its own index.
    EXPECT_EQ(
        Sql(u"tblQDatumOverflow130", kDbmsOracle),
        (std::vector<std::u16string>{u"CREATE TABLE tblQDatumOverflow130 (OverflowID integer NOT NULL,InUse "
                                     u"number(1,0) NOT NULL,Datum nclob NULL)",
                                     u"ALTER TABLE tblQDatumOverflow130 ADD PRIMARY KEY (OverflowID)",
                                     u"CREATE INDEX IdxOverflowUsed130 ON tblQDatumOverflow130 (InUse)"}));
    // SQLite takes the key inside CREATE TABLE and runs no ALTER TABLE.
    EXPECT_EQ(Sql(u"tblQDatumOverflow130", kDbmsSqlite),
              (std::vector<std::u16string>{
                  u"CREATE TABLE tblQDatumOverflow130 (OverflowID integer NOT NULL,InUse smallint NOT "
                  u"NULL,Datum ntext "
                  u"NULL,PRIMARY KEY (OverflowID))",
                  u"CREATE UNIQUE INDEX IdxOverflowID130 ON tblQDatumOverflow130 (OverflowID)",
                  u"CREATE INDEX IdxOverflowUsed130 ON tblQDatumOverflow130 (InUse)"}));
}

TEST(Schema, AttributeTableStatementsByDbms) {
    // Jet gives Datum columns memo where Oracle gives nvarchar2(1800). Seven statements in all:
    // the table, the key, the unique index, and four more not checked here.
    std::vector<std::u16string> jet = Sql(u"tblQAttributes130", kDbmsJet);
    EXPECT_EQ(jet[0],
              u"CREATE TABLE tblQAttributes130 (OID integer NOT NULL,Attribute nvarchar(255) NOT NULL,CaseID "
              u"integer "
              u"NOT NULL,DatumA memo NULL,DatumB memo NULL,AttributeID integer NOT NULL)");
    EXPECT_EQ(jet[1], u"ALTER TABLE tblQAttributes130 ADD PRIMARY KEY (OID,Attribute,CaseID)");
    EXPECT_EQ(jet[2], u"CREATE UNIQUE INDEX IdxAttribKey130 ON tblQAttributes130 (OID, CaseID, Attribute)");
    EXPECT_EQ(jet.size(), 7u);
    std::vector<std::u16string> ora = Sql(u"tblQAttributes130", kDbmsOracle);
    EXPECT_NE(ora[0].find(u"DatumA nvarchar2(1800) NULL"), std::u16string::npos);
    EXPECT_EQ(ora.size(), 7u);  // IdxAttribKey130 does not cover the key: it stays
    EXPECT_EQ(
        Sql(u"tblQAudit130", kDbmsJet)[0],
        u"CREATE TABLE tblQAudit130 (AuditID integer NOT NULL,PID integer NOT NULL,TransactionID integer NOT "
        u"NULL,Severity nvarchar(50) NULL,Category nvarchar(50) NULL,Details memo NULL)");
    // An R8 column is real under Oracle, the same name the TypeNames table expects.
    EXPECT_EQ(
        Sql(u"tblQTransactions130", kDbmsOracle)[0].find(u"EntryTime real NULL") != std::u16string::npos,
        true);
    // With an unknown kind, the sized text columns still get nvarchar(n), here 255 and 1800.
    EXPECT_EQ(
        Sql(u"tblQAttributeChanges130", kDbmsUnknown)[0],
        u"CREATE TABLE tblQAttributeChanges130 (AttributeID integer NULL,AttrIndex integer NULL,PID integer "
        u"NULL,OID integer NULL,CaseID integer NULL,Attribute nvarchar(255) NULL,NewValue nvarchar(1800) "
        u"NULL,TransactionID integer NOT NULL)");
}

// Both side tables have an index called IdxOID. Where an index name belongs
// to the whole database, the second one takes a name of its own; where it
// belongs to its table, both keep the catalogue's name.
TEST(Schema, EveryIndexNameIsFreeInItsDatabase) {
    // The name expected for OidToClassNames' OID index, statement [1] just after its CREATE TABLE.
    // SQLite, Postgres and Oracle rename it IdxClassOID, while SQL Server and Jet keep IdxOID.
    const struct {
        std::int32_t kind;
        const char16_t* name;
    } cases[] = {{kDbmsSqlite, u"IdxClassOID"},
                 {kDbmsPostgres, u"IdxClassOID"},
                 {kDbmsOracle, u"IdxClassOID"},
                 {kDbmsSqlServer, u"IdxOID"},
                 {kDbmsJet, u"IdxOID"}};
    for (const auto& c : cases) {
        EXPECT_EQ(Sql(u"OidToClassNames", c.kind)[1],
                  u"CREATE INDEX " + std::u16string(c.name) + u" ON OidToClassNames (OID)")
            << c.kind;
        EXPECT_EQ(Sql(u"DisplayNameToOid", c.kind).back(),
                  u"CREATE INDEX IdxDN ON DisplayNameToOid (DisplayName)");
    }
    // Under SQLite, DisplayNameToOid keeps IdxOID as its statement [1], so the rename falls on
    // OidToClassNames alone.
    EXPECT_NE(Sql(u"DisplayNameToOid", kDbmsSqlite)[1].find(u"INDEX IdxOID ON DisplayNameToOid"),
              std::u16string::npos);
}

TEST(Schema, TypeNames) {
    using namespace tq::db;
    // Text switches from a sized type to a long type past each kind's limit: Jet 255, SQL Server
    // 4000, Oracle 2000, so 256, 4001 and 2001 go long. Size 0 always gives the long type (ntext,
    // or text on Postgres). An unknown kind keeps nvarchar(n) even at 9000. Bytes have no name for
    // an unknown kind, and GUID has none under SQL Server.
    struct Case {
        std::uint16_t type;
        std::int32_t size;
        std::int32_t kind;
        const char16_t* want;  // null: no name (a failure)
    } cases[] = {
        {DBTYPE_WSTR, 255, kDbmsJet, u"nvarchar(255)"},
        {DBTYPE_WSTR, 256, kDbmsJet, u"memo"},
        {DBTYPE_WSTR, 4000, kDbmsSqlServer, u"nvarchar(4000)"},
        {DBTYPE_WSTR, 4001, kDbmsSqlServer, u"ntext"},
        {DBTYPE_WSTR, 2000, kDbmsOracle, u"nvarchar2(2000)"},
        {DBTYPE_WSTR, 2001, kDbmsOracle, u"nclob"},
        {DBTYPE_WSTR, 9000, kDbmsUnknown, u"nvarchar(9000)"},
        {DBTYPE_WSTR, 0, kDbmsUnknown, u"ntext"},
        {DBTYPE_WSTR, 0, kDbmsSqlite, u"ntext"},
        {DBTYPE_WSTR, 0, kDbmsPostgres, u"text"},
        {DBTYPE_WSTR, 50, kDbmsPostgres, u"varchar(50)"},
        {DBTYPE_BOOL, 0, kDbmsSqlServer, u"bit"},
        {DBTYPE_BOOL, 0, kDbmsSqlite, u"smallint"},
        {DBTYPE_R8, 0, kDbmsOracle, u"real"},
        {DBTYPE_DATE, 0, kDbmsOracle, u"date"},
        {DBTYPE_BYTES, 0, kDbmsSqlServer, u"varbinary(max)"},
        {DBTYPE_BYTES, 0, kDbmsJet, u"longbinary"},
        {DBTYPE_BYTES, 0, kDbmsPostgres, u"bytea"},
        {DBTYPE_BYTES, 0, kDbmsUnknown, nullptr},
        {DBTYPE_GUID, 0, kDbmsSqlServer, nullptr},
    };
    for (const Case& c : cases) {
        std::optional<std::u16string> got = GetColumnTypeName(c.type, c.size, c.kind);
        // value_or turns a missing name into "(none)" in the failure message, rather than letting
        // value() throw.
        if (c.want)
            EXPECT_EQ(got.value_or(u"(none)"), c.want) << c.type << " " << c.size << " " << c.kind;
        else
            EXPECT_FALSE(got.has_value()) << c.type << " " << c.kind;
    }
}

TEST(Schema, DbmsNamesToKinds) {
    struct Case {
        const char16_t* name;
        std::int32_t want;
    } cases[] = {
        {u"MS Jet", kDbmsJet},
        {u"ms jet", kDbmsJet},
        {u"ACCESS", kDbmsJet},
        {u"Microsoft Access", kDbmsUnknown},
        {u"Oracle", kDbmsOracle},
        {u"ORACLE", kDbmsOracle},
        {u"oracle Database 19c", kDbmsOracle},
        {u"Microsoft SQL Server", kDbmsSqlServer},
        {u"Microsoft SQL Server 2019", kDbmsUnknown},
        {u"SQLite", kDbmsSqlite},
        {u"PostgreSQL", kDbmsPostgres},
        {u"MySQL", kDbmsUnknown},
    };
    // Matching ignores case ("ms jet", "ORACLE"), and ACCESS is a Jet alias. Apart from Oracle,
    // which also matches "oracle Database 19c", a name must match whole: "Microsoft Access" and
    // "Microsoft SQL Server 2019" give kDbmsUnknown even though the fallback here is SQL Server.
    for (const Case& c : cases) EXPECT_EQ(DbmsKindFromName(c.name, kDbmsSqlServer), c.want);
    // Only an empty name yields the fallback passed as the second argument.
    EXPECT_EQ(DbmsKindFromName(u"", kDbmsUnknown), kDbmsUnknown);
    EXPECT_EQ(DbmsKindFromName(u"", kDbmsOracle), kDbmsOracle);
}

TEST(Schema, UnknownDbmsCannotCreateTheBlobTable) {
    std::vector<SchemaStatement> st;
    // Unlike the other tables, the blob table cannot be built for an unknown kind, and the builder
    // reports E_UNEXPECTED.
    EXPECT_EQ(BuildCreateStatements(Table(u"tblQDatumBlob170"), kDbmsUnknown, st), E_UNEXPECTED);
}

}  // namespace
}  // namespace tq

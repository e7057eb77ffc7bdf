// The ODBC backend against a real PostgreSQL server through psqlODBC: what
// is its own. What every backend does is tested in the contract suite
// (tests/platform/dataaccess/contract).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "platform/dataaccess/dataaccesstest.h"
#include "support/pgfixture.h"

namespace tq::db::test {
namespace {

using Clock = std::chrono::steady_clock;

// Fixture on top of PgTest that adds helpers for opening rowsets and queuing rows; every test uses
// the fixture's `dataSource_` and `session_` unless it opens a connection of its own.
class OdbcPostgres : public PgTest {
  protected:
    // A failure here is only a non-fatal expectation and returns an empty pointer, so every caller
    // follows with `ASSERT_TRUE` on the result before using it.
    ComPtr<IRowset> Open(const char16_t* sql, RowsetProperties properties, RowLayout layout) {
        ComPtr<IRowset> r;
        EXPECT_EQ(OpenCommandRowset(session_.Get(), sql, properties, layout, r), S_OK) << N(TakeErrorText());
        return r;
    }

    // Fills the rowset's attribute buffer field by field and hands it to `InsertRow`. The
    // `HRESULT` is returned rather than asserted because several tests expect specific failures
    // here. `DatumB` defaults to empty.
    HRESULT InsertAttribute(IRowset* r, std::int32_t id, std::int32_t oid, std::u16string name,
                            std::int32_t caseId, std::u16string a, std::u16string b = {}) {
        AttributeRow& row = r->AttributeBuffer();
        row.AttributeID = id;
        row.OID = oid;
        row.Attribute = std::move(name);
        row.CaseID = caseId;
        row.DatumA = std::move(a);
        row.DatumB = std::move(b);
        return InsertRow(r);
    }

    // `length` is the stream's size in bytes, so UTF-16 callers pass `text.size() * 2`. Each datum
    // row goes in with status OK and `InUse` -1.
    HRESULT InsertDatum(IRowset* r, std::int32_t id, ComPtr<ISequentialStream> datum, std::uint64_t length) {
        DatumStreamRow& row = r->DatumBuffer();
        row.Id = id;
        row.InUse = -1;
        row.Datum = std::move(datum);
        row.DatumLength = length;
        row.DatumStatus = DBSTATUS_S_OK;
        return InsertRow(r);
    }
};

TEST_F(OdbcPostgres, ReportsTheDbmsAndTheDatabase) {
    std::vector<Variant> values;
    // The three properties come back in the order they were asked for, which is why `values[0]`,
    // `values[1]` and `values[2]` are read as name, version and source.
    ASSERT_EQ(GetDataSourceInfo(dataSource_.Get(),
                                {DataSourceProperty::DbmsName, DataSourceProperty::DbmsVersion,
                                 DataSourceProperty::DataSourceName},
                                values),
              S_OK);
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(N(values[0].str), "PostgreSQL");
    // `rfind` at position 0 is a prefix test: the reported version must begin with "15.".
    EXPECT_EQ(N(values[1].str).rfind("15.", 0), 0u) << N(values[1].str);
    // The data source name reported for a Driver= connection is the database taken from the
    // fixture's connection pairs.
    EXPECT_EQ(values[2].str, *odbc::FindKey(pairs_, u"Database"));
}

// PostgreSQL keeps a varchar to its declared width: a value too wide for
// the column is refused before anything is sent, inside a transaction that
// goes on.
TEST_F(OdbcPostgres, ValuesWiderThanTheirColumnAreRefused) {
    CreateAttributeTable();
    ASSERT_EQ(dataSource_->BeginTransaction(false), S_OK);
    ComPtr<IRowset> ins = Open(kAttributeRowDefaultSql, RowsetProperties::Insert, RowLayout::Attribute);
    ASSERT_TRUE(ins);
    // 1801 units is one more than the 1800 declared for `DatumA`, so the row is refused. The error
    // must name the column and say the row was not inserted.
    EXPECT_EQ(InsertAttribute(ins.Get(), 1, 1, u"N", 0, std::u16string(1801, u'a')), DB_E_ERRORSOCCURRED);
    const std::u16string error = TakeErrorText();
    EXPECT_NE(error.find(u"datuma"), std::u16string::npos) << N(error);
    EXPECT_NE(error.find(u"not inserted"), std::u16string::npos) << N(error);
    // Both columns filled to exactly 1800 pass, in the same transaction and on the same rowset as
    // the refused row.
    EXPECT_EQ(
        InsertAttribute(ins.Get(), 1, 1, u"N", 0, std::u16string(1800, u'a'), std::u16string(1800, u'b')),
        S_OK)
        << N(TakeErrorText());
    CloseRowset(ins);
    ASSERT_EQ(dataSource_->CommitTransaction(), S_OK) << N(TakeErrorText());
    EXPECT_EQ(QueryInt(u"SELECT count(*) FROM tblQAttributes130"), 1);
    // 1800 + 1800 = 3600: nothing was cut from either value.
    EXPECT_EQ(QueryInt(u"SELECT length(DatumA) + length(DatumB) FROM tblQAttributes130"), 3600);
}

// The insert rowset of a restore prepares its INSERT and never runs the
// SELECT: a role that may insert but not read can use it.
TEST_F(OdbcPostgres, InsertRowsetsNeverReadTheTable) {
    CreateAttributeTable();
    const std::u16string role = MakeRole(u"Ins3rtOnly");
    Exec(u"GRANT INSERT ON tblQAttributes130 TO " + role);
    // A new connection logged in as the insert-only role, with the rest of the fixture's
    // connection string.
    ComPtr<IDataSource> ds = OpenWith(ConnectWith({{u"UID", role}, {u"PWD", u"Ins3rtOnly"}}));
    ASSERT_TRUE(ds);
    ComPtr<ISession> s;
    ASSERT_EQ(OpenSession(ds.Get(), s), S_OK);

    ComPtr<IRowset> r;
    // A null command text makes the rowset use the default command for the attribute layout.
    ASSERT_EQ(OpenCommandRowset(s.Get(), nullptr, RowsetProperties::Append, RowLayout::Attribute, r), S_OK)
        << N(TakeErrorText());
    for (int i = 1; i <= 3; ++i)
        ASSERT_EQ(InsertAttribute(r.Get(), i, i, u"A", 0, u"x"), S_OK) << N(TakeErrorText());
    // OID 1 was already inserted in the loop, so the unique key refuses it. 23505 is PostgreSQL's
    // unique-violation SQLSTATE.
    EXPECT_EQ(InsertAttribute(r.Get(), 9, 1, u"A", 0, u"again"), DB_E_INTEGRITYVIOLATION);
    EXPECT_NE(TakeErrorText().find(u"23505"), std::u16string::npos);
    CloseRowset(r);
    // Three rows remain: the refused one left nothing behind.
    EXPECT_EQ(QueryInt(u"SELECT count(*) FROM tblQAttributes130"), 3);

    // The same command run as a query is refused to that role.
    EXPECT_EQ(FAILED(OpenCommandRowset(s.Get(), nullptr, RowsetProperties::None, RowLayout::Attribute, r)),
              true);
    // 42501 is PostgreSQL's insufficient-privilege SQLSTATE: opening as a query does read the
    // table.
    EXPECT_NE(TakeErrorText().find(u"42501"), std::u16string::npos);
}

TEST_F(OdbcPostgres, AnInsertRowsetNeedsAnUnfilteredSelect) {
    CreateAttributeTable();
    ComPtr<IRowset> r;
    // A WHERE clause makes the SELECT filtered, and an insert rowset is refused for it.
    EXPECT_TRUE(FAILED(OpenCommandRowset(session_.Get(),
                                         u"SELECT AttributeID, OID, Attribute, CaseID, DatumA, DatumB "
                                         u"FROM tblQAttributes130 WHERE OID = 1",
                                         RowsetProperties::Insert, RowLayout::Attribute, r)));
    // Takes the error record left by the refused open so it does not carry into later checks.
    GetErrorInfo();
}

// Long text is stored as text (PostgreSQL counts characters, not UTF-16
// units) and blobs as binary, not as bytes in the other's clothes.
TEST_F(OdbcPostgres, LongValuesAreStoredAsTextAndBinary) {
    CreateOverflowTable();
    CreateBlobTable();
    // 1.5 million UTF-16 units of mixed text, far beyond any single buffer.
    const std::u16string text = dbtest::LongMixedText(1500000);
    // 5 MiB plus 3, so the size is not a multiple of any power-of-two piece.
    const std::vector<unsigned char> blob = dbtest::RandomBytes(5 * 1024 * 1024 + 3);

    ComPtr<IRowset> over = Open(kOverflowRowDefaultSql, RowsetProperties::Append, RowLayout::DatumStream);
    ComPtr<IRowset> blobs = Open(kBlobRowDefaultSql, RowsetProperties::Append, RowLayout::DatumStream);
    ASSERT_TRUE(over && blobs);
    ASSERT_EQ(InsertDatum(over.Get(), 1, StreamOf(text), text.size() * 2), S_OK) << N(TakeErrorText());
    ASSERT_EQ(InsertDatum(blobs.Get(), 1, MemoryReadStream::Create(blob), blob.size()), S_OK)
        << N(TakeErrorText());
    CloseRowset(over);
    CloseRowset(blobs);

    // Each low surrogate ends a pair that PostgreSQL counts as a single character. Example: "a"
    // followed by one emoji is 3 units with 1 low half, giving length 2.
    const auto lowHalves =
        std::count_if(text.begin(), text.end(), [](char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; });
    EXPECT_EQ(QueryInt(u"SELECT length(Datum) FROM tblQDatumOverflow130 WHERE OverflowID = 1"),
              static_cast<int>(text.size() - static_cast<std::size_t>(lowHalves)));
    // `octet_length` checks that the blob is stored byte for byte with its exact size.
    EXPECT_EQ(QueryInt(u"SELECT octet_length(Datum) FROM tblQDatumBlob170 WHERE BlobID = 1"),
              static_cast<int>(blob.size()));
}

// A long value is read from the driver as its stream is read, its length
// known at the fetch: a surrogate pair split by the edge of a part and
// characters of two and three UTF-8 bytes come back exactly, and the rest of
// a value can no longer be read once the rowset has moved on.
TEST_F(OdbcPostgres, LongValuesAreReadInPartsWhileTheirRowIsCurrent) {
    CreateOverflowTable();
    CreateBlobTable();
    // A part holds 131072 units: the pair straddles the first edge.
    std::u16string text(131071, u'y');
    // The 131071 'y's fill units 0 to 131070. The emoji's high half lands at 131071, the last unit
    // of the first part, and its low half at 131072, the first unit of the second.
    text += u"\U0001F600";
    text += dbtest::LongMixedText(700000);
    // 3 × 262144 + 5 = 786437 bytes: three whole 256 KiB spans and five bytes more.
    const std::vector<unsigned char> blob = dbtest::RandomBytes(3 * 262144 + 5);
    ComPtr<IRowset> over = Open(kOverflowRowDefaultSql, RowsetProperties::Append, RowLayout::DatumStream);
    ComPtr<IRowset> blobs = Open(kBlobRowDefaultSql, RowsetProperties::Append, RowLayout::DatumStream);
    ASSERT_TRUE(over && blobs);
    // Two identical rows, so a second row exists whose stream can be kept past the next fetch.
    for (std::int32_t id : {1, 2})
        ASSERT_EQ(InsertDatum(over.Get(), id, StreamOf(text), text.size() * 2), S_OK) << N(TakeErrorText());
    ASSERT_EQ(InsertDatum(blobs.Get(), 1, MemoryReadStream::Create(blob), blob.size()), S_OK)
        << N(TakeErrorText());
    CloseRowset(over);
    CloseRowset(blobs);

    ComPtr<IRowset> r = Open(u"SELECT OverflowID, InUse, Datum FROM tblQDatumOverflow130 ORDER BY OverflowID",
                             RowsetProperties::None, RowLayout::DatumStream);
    ASSERT_TRUE(r);
    ASSERT_EQ(MoveNext(r.Get()), S_OK) << N(TakeErrorText());
    // The byte length is known as soon as the row is fetched, before any of its stream is read.
    EXPECT_EQ(r->DatumBuffer().DatumLength, text.size() * 2);
    std::u16string back;
    // Reads in 8192-unit chunks, so the reader crosses many part edges, including the straddled
    // pair.
    ASSERT_EQ(ReadDatumStream(r->DatumBuffer().Datum.Get(), 8192, back), S_OK) << N(TakeErrorText());
    EXPECT_TRUE(back == text) << back.size() << " units of " << text.size();
    // The second row's stream, kept past the next fetch: what it already
    // holds is given, then it fails instead of reading another row's bytes.
    ASSERT_EQ(MoveNext(r.Get()), S_OK) << N(TakeErrorText());
    // Holding a reference keeps the stream object alive after the rowset moves on.
    ComPtr<ISequentialStream> kept = r->DatumBuffer().Datum;
    ASSERT_EQ(MoveNext(r.Get()), DB_S_ENDOFROWSET);
    std::vector<unsigned char> bytes(text.size() * 2);
    std::uint32_t got = 0;
    // Asking for the whole value after the rowset has reached its end fails with `E_UNEXPECTED`.
    // `got` may be nonzero, but it is less than the full size.
    EXPECT_EQ(kept->Read(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &got), E_UNEXPECTED);
    EXPECT_NE(TakeErrorText().find(u"moved on"), std::u16string::npos);
    EXPECT_LT(got, bytes.size());
    CloseRowset(r);

    r = Open(kBlobRowDefaultSql, RowsetProperties::None, RowLayout::DatumStream);
    ASSERT_TRUE(r);
    ASSERT_EQ(MoveNext(r.Get()), S_OK) << N(TakeErrorText());
    EXPECT_EQ(r->DatumBuffer().DatumLength, blob.size());
    EXPECT_TRUE(dbtest::StreamBytes(r->DatumBuffer().Datum.Get()) == blob);
}

// What PostgreSQL's UTF-8 text cannot hold fails with a record instead of
// being replaced or cut, whether it is a short value or deep inside a long one.
TEST_F(OdbcPostgres, TextPostgresCannotHoldIsRefusedClearly) {
    CreateAttributeTable();
    CreateOverflowTable();
    ASSERT_EQ(dataSource_->BeginTransaction(false), S_OK);
    ComPtr<IRowset> attrs = Open(kAttributeRowDefaultSql, RowsetProperties::Append, RowLayout::Attribute);
    ComPtr<IRowset> over = Open(kOverflowRowDefaultSql, RowsetProperties::Append, RowLayout::DatumStream);
    ASSERT_TRUE(attrs && over);
    // Each case gives a bad text, the phrase the error must contain and the 1-based character
    // position at which the fault is reported.
    const struct {
        std::u16string text;
        const char16_t* what;
        const char16_t* where;
    } cases[] = {
        {u"ab\xD800", u"half of a surrogate pair", u"character 3"},
        {u"a\xDC00z", u"half of a surrogate pair", u"character 2"},
        {u"\xD83D\xD83D\xDE00", u"half of a surrogate pair", u"character 1"},
        {std::u16string(u"a\0b", 3), u"a NUL character", u"character 2"},
    };
    std::int32_t id = 1;
    for (const auto& c : cases) {
        EXPECT_EQ(InsertAttribute(attrs.Get(), id, id, u"A", 0, c.text), DB_E_ERRORSOCCURRED);
        std::u16string error = TakeErrorText();
        EXPECT_NE(error.find(c.what), std::u16string::npos) << N(error);
        EXPECT_NE(error.find(c.where), std::u16string::npos) << N(error);
        // The same unit far into a long value, past the first pieces.
        const std::u16string longText = std::u16string(400001, u'x') + c.text;
        EXPECT_EQ(InsertDatum(over.Get(), id, StreamOf(longText), longText.size() * 2), DB_E_ERRORSOCCURRED);
        error = TakeErrorText();
        EXPECT_NE(error.find(c.what), std::u16string::npos) << N(error);
        ++id;
    }
    // Half a UTF-16 unit is no text either.
    EXPECT_EQ(InsertDatum(over.Get(), 50, MemoryReadStream::Create({'a', 0, 'b'}), 3), DB_E_ERRORSOCCURRED);
    EXPECT_NE(TakeErrorText().find(u"odd number"), std::u16string::npos);
    // A pair split over two pieces of the stream is no fault.
    std::u16string straddling(131071, u'y');
    straddling += u"\U0001F600";
    // The pair falls across the 131072-unit piece edge, as in the read test, and is accepted.
    ASSERT_EQ(InsertDatum(over.Get(), 99, StreamOf(straddling), straddling.size() * 2), S_OK)
        << N(TakeErrorText());
    CloseRowset(attrs);
    CloseRowset(over);
    ASSERT_EQ(dataSource_->CommitTransaction(), S_OK) << N(TakeErrorText());
    // No attribute row got in. The only overflow row stored is id 99, which holds 131071 + 1 =
    // 131072 characters.
    EXPECT_EQ(QueryInt(u"SELECT count(*) FROM tblQAttributes130"), 0);
    EXPECT_EQ(QueryInt(u"SELECT count(*) FROM tblQDatumOverflow130"), 1);
    EXPECT_EQ(QueryInt(u"SELECT length(Datum) FROM tblQDatumOverflow130"), 131072);
}

// A query that fails inside a transaction ends it on PostgreSQL; the commit
// must then say so instead of passing a silent rollback for one.
TEST_F(OdbcPostgres, ACommitAfterTheServerEndedTheTransactionFails) {
    CreateAttributeTable();
    ASSERT_EQ(dataSource_->BeginTransaction(false), S_OK);
    // This row is written inside the open transaction, so the count of 0 at the end shows the
    // whole transaction was rolled back.
    Exec(u"INSERT INTO tblQAttributes130 VALUES (4, 'A', 0, 'x', '', 4)");
    ComPtr<IRowset> r;
    // 42P01 (undefined table) fails the statement, which ends the transaction on the server side.
    EXPECT_EQ(OpenCommandRowset(session_.Get(), u"SELECT * FROM tblQMissing", RowsetProperties::None,
                                RowLayout::DatumStream, r),
              DB_E_NOTABLE);
    GetErrorInfo();
    // The commit must report failure, and its text carries both the rollback and the SQLSTATE that
    // caused it.
    EXPECT_TRUE(FAILED(dataSource_->CommitTransaction()));
    const std::u16string error = TakeErrorText();
    EXPECT_NE(error.find(u"rolled back, not committed"), std::u16string::npos) << N(error);
    EXPECT_NE(error.find(u"42P01"), std::u16string::npos) << N(error);
    EXPECT_EQ(QueryInt(u"SELECT count(*) FROM tblQAttributes130"), 0);
}

// A read transaction sees one state of the database for the whole backup.
TEST_F(OdbcPostgres, ReadTransactionIsASnapshot) {
    CreateAttributeTable();
    Exec(u"INSERT INTO tblQAttributes130 VALUES (1, 'A', 0, 'x', '', 1)");
    // A second, independent connection with the same connection string, used to commit a change
    // from outside.
    ComPtr<IDataSource> writer = OpenWith(connect_);
    ASSERT_TRUE(writer);
    ComPtr<ISession> w;
    ASSERT_EQ(OpenSession(writer.Get(), w), S_OK);

    // `true` asks for a read transaction.
    ASSERT_EQ(dataSource_->BeginTransaction(true), S_OK) << N(TakeErrorText());
    EXPECT_EQ(QueryInt(u"SELECT count(*) FROM tblQAttributes130"), 1);
    ASSERT_EQ(ExecuteCommand(w.Get(), u"INSERT INTO tblQAttributes130 VALUES (2, 'A', 0, 'x', '', 2)"), S_OK);
    // The other connection's committed row is not visible while the read transaction lasts.
    EXPECT_EQ(QueryInt(u"SELECT count(*) FROM tblQAttributes130"), 1);
    // A write inside the read transaction is refused.
    EXPECT_TRUE(FAILED(ExecuteCommand(session_.Get(), u"DELETE FROM tblQAttributes130")));
    GetErrorInfo();
    ASSERT_EQ(dataSource_->CommitTransaction(), S_OK) << N(TakeErrorText());
    // After the commit the new snapshot sees both rows.
    EXPECT_EQ(QueryInt(u"SELECT count(*) FROM tblQAttributes130"), 2);
    // Back to ordinary work afterwards.
    Exec(u"DELETE FROM tblQAttributes130 WHERE OID = 2");
}

TEST_F(OdbcPostgres, ListsTablesAndDescribesTheirColumns) {
    CreateAttributeTable();
    CreateOverflowTable();
    CreateBlobTable();
    Exec(
        u"CREATE TABLE tblQTransactions130 (TransactionID integer NOT NULL,Application varchar(255) NULL,"
        u"EntryTime double precision NULL,Stamp timestamp NULL,Flag smallint NOT NULL,Notes varchar(4000),"
        u"Wide varchar(4001),Details text)");
    // The view must not appear in the tables schema rowset: every row checked below has to be of
    // type TABLE.
    Exec(u"CREATE VIEW tblQAudit130 AS SELECT 1 AS AuditID");

    ComPtr<IRowset> tables;
    ASSERT_EQ(OpenTablesSchema(session_.Get(), tables), S_OK) << N(TakeErrorText());
    std::vector<std::u16string> mine;
    HRESULT hr;
    while ((hr = MoveNext(tables.Get())) == S_OK) {
        const TableInfoRow& t = tables->TableBuffer();
        EXPECT_TRUE(IEquals(t.TABLE_TYPE, u"TABLE")) << N(t.TABLE_NAME) << " " << N(t.TABLE_TYPE);
        // Only names in this test's schema are kept, since the server may hold other tables.
        if (t.TABLE_SCHEMA == schema_) mine.push_back(t.TABLE_NAME);
    }
    EXPECT_EQ(hr, DB_S_ENDOFROWSET);
    std::sort(mine.begin(), mine.end());
    // The tables were created with unquoted names, which PostgreSQL folds to lower case, so they
    // come back lower-cased. The list is sorted first so the comparison does not depend on catalog
    // order.
    EXPECT_EQ(mine, (std::vector<std::u16string>{u"tblqattributes130", u"tblqdatumblob170",
                                                 u"tblqdatumoverflow130", u"tblqtransactions130"}));
    CloseRowset(tables);

    // Columns are listed in each table's own column order, which for the attribute table puts
    // `attributeid` last.
    const struct {
        const char16_t* table;
        std::vector<std::tuple<const char16_t*, std::uint16_t, std::uint64_t>> columns;
    } cases[] = {
        {u"tblQAttributes130",
         {{u"oid", DBTYPE_I4, 4},
          {u"attribute", DBTYPE_WSTR, 255},
          {u"caseid", DBTYPE_I4, 4},
          {u"datuma", DBTYPE_WSTR, 1800},
          {u"datumb", DBTYPE_WSTR, 1800},
          {u"attributeid", DBTYPE_I4, 4}}},
        {u"tblQDatumOverflow130",
         {{u"overflowid", DBTYPE_I4, 4}, {u"inuse", DBTYPE_I2, 2}, {u"datum", DBTYPE_WSTR, kLongColumnSize}}},
        {u"tblQDatumBlob170",
         {{u"blobid", DBTYPE_I4, 4}, {u"inuse", DBTYPE_I2, 2}, {u"datum", DBTYPE_BYTES, kLongColumnSize}}},
        {u"tblQTransactions130",
         {{u"transactionid", DBTYPE_I4, 4},
          {u"application", DBTYPE_WSTR, 255},
          {u"entrytime", DBTYPE_R8, 8},
          {u"stamp", DBTYPE_DATE, 8},
          {u"flag", DBTYPE_I2, 2},
          {u"notes", DBTYPE_WSTR, 4000},
          {u"wide", DBTYPE_WSTR, 4001},
          {u"details", DBTYPE_WSTR, kLongColumnSize}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(N(c.table));
        ComPtr<IRowset> r;
        ASSERT_EQ(OpenTableRowset(session_.Get(), c.table, RowLayout::DatumStream, r), S_OK)
            << N(TakeErrorText());
        std::vector<ColumnInfo> columns;
        ASSERT_EQ(GetColumnInfo(r.Get(), columns), S_OK);
        ASSERT_EQ(columns.size(), c.columns.size());
        for (std::size_t i = 0; i < columns.size(); ++i) {
            // Ordinals are 1-based.
            EXPECT_EQ(columns[i].ordinal, i + 1);
            EXPECT_EQ(N(columns[i].name), N(std::get<0>(c.columns[i])));
            EXPECT_EQ(columns[i].type, std::get<1>(c.columns[i])) << N(columns[i].name);
            EXPECT_EQ(columns[i].columnSize, std::get<2>(c.columns[i])) << N(columns[i].name);
        }
    }
    ComPtr<IRowset> r;
    // A missing table gives `DB_E_NOTABLE`, with the server's 42P01 in the text.
    EXPECT_EQ(OpenTableRowset(session_.Get(), u"tblQMissing", RowLayout::DatumStream, r), DB_E_NOTABLE);
    EXPECT_NE(TakeErrorText().find(u"42P01"), std::u16string::npos);
    // A name that is no plain identifier is quoted, never spliced into SQL.
    EXPECT_EQ(OpenTableRowset(session_.Get(), u"x; DROP TABLE tblQAttributes130", RowLayout::DatumStream, r),
              DB_E_NOTABLE);
    GetErrorInfo();
    // The count still succeeds with 0 rows, so the table survived the odd name.
    EXPECT_EQ(QueryInt(u"SELECT count(*) FROM tblQAttributes130"), 0);
}

// The backup walks the attribute table and, for each long datum, reads its
// overflow rows on the same connection while the walk goes on.
TEST_F(OdbcPostgres, WalksALargeTableWhileOtherStatementsRun) {
    CreateAttributeTable();
    CreateOverflowTable();
    const int rows = 100000;
    // `DatumA` is '#' followed by the row's number, so `substr(1)` later recovers the key for the
    // overflow lookup.
    Exec(u"INSERT INTO tblQAttributes130 SELECT g, 'Attr', 0, '#' || g, '', g FROM generate_series(1, " +
         Widen(std::to_string(rows)) + u") g");
    // Only multiples of 1000 get an overflow row: 100 of 100000.
    Exec(u"INSERT INTO tblQDatumOverflow130 SELECT g, -1, 'overflow ' || g FROM generate_series(1, " +
         Widen(std::to_string(rows)) + u") g WHERE g % 1000 = 0");
    // The primary key lets the second pass provoke a duplicate-key failure on demand.
    Exec(u"CREATE TABLE seen (id integer PRIMARY KEY)");
    ASSERT_EQ(dataSource_->BeginTransaction(true), S_OK);
    ComPtr<IRowset> walk = Open(
        u"SELECT AttributeID, OID, Attribute, CaseID, DatumA, DatumB FROM tblQAttributes130 "
        u"ORDER BY OID",
        RowsetProperties::None, RowLayout::Attribute);
    // The lookup is prepared once and run again per row; every other time a
    // command of its own is opened instead.
    ComPtr<IRowset> lookup =
        Open(u"SELECT OverflowID,InUse,Datum FROM tblQDatumOverflow130 WHERE ( OverflowID = ? )",
             RowsetProperties::None, RowLayout::DatumStream);
    ASSERT_TRUE(walk && lookup);
    // Before any `Requery` has bound a key, the lookup has no rows.
    EXPECT_EQ(MoveFirst(lookup.Get()), DB_S_ENDOFROWSET);
    int count = 0, overflowRead = 0;
    HRESULT hr;
    while ((hr = MoveNext(walk.Get())) == S_OK) {
        ++count;
        // OIDs run 1 to 100000 and the walk is ordered by OID, so the running count equals the
        // current OID.
        ASSERT_EQ(walk->AttributeBuffer().OID, count);
        if (count % 1000 != 0) continue;
        const std::u16string id = walk->AttributeBuffer().DatumA.substr(1);
        ComPtr<IRowset> o = lookup;
        // Even thousands (2000, 4000, …) rerun the prepared lookup; odd thousands (1000, 3000, …)
        // open a new command with the key spliced in. That is 50 of each.
        if (count % 2000 == 0) {
            ASSERT_EQ(lookup->Requery(std::stoi(N(id))), S_OK) << N(TakeErrorText());
        } else {
            const std::u16string sql =
                u"SELECT OverflowID,InUse,Datum FROM tblQDatumOverflow130 WHERE ( OverflowID = " + id + u" )";
            o = Open(sql.c_str(), RowsetProperties::None, RowLayout::DatumStream);
            ASSERT_TRUE(o);
        }
        ASSERT_EQ(MoveFirst(o.Get()), S_OK) << N(TakeErrorText());
        std::u16string datum;
        ASSERT_EQ(ReadDatumStream(o->DatumBuffer().Datum.Get(), 8192, datum), S_OK);
        // The datum read back must belong to this row, so interleaved statements did not disturb
        // one another's results.
        EXPECT_EQ(N(datum), "overflow " + std::to_string(count));
        ++overflowRead;
    }
    EXPECT_EQ(hr, DB_S_ENDOFROWSET) << N(TakeErrorText());
    EXPECT_EQ(count, rows);
    // 100000 / 1000 = 100 lookups in all.
    EXPECT_EQ(overflowRead, rows / 1000);
    // There is no overflow row with id 7, so the prepared lookup still works after the walk and
    // simply finds nothing.
    ASSERT_EQ(lookup->Requery(7), S_OK);
    EXPECT_EQ(MoveNext(lookup.Get()), DB_S_ENDOFROWSET);
    CloseRowset(lookup);
    CloseRowset(walk);
    ASSERT_EQ(dataSource_->CommitTransaction(), S_OK);

    // Outside a transaction too, with writes, failing writes and failing
    // queries in between (the first of them before any other statement).
    walk = Open(kAttributeRowDefaultSql, RowsetProperties::None, RowLayout::Attribute);
    ASSERT_TRUE(walk);
    count = 0;
    while ((hr = MoveNext(walk.Get())) == S_OK) {
        // Acts on rows 1, 20001, 40001, 60001 and 80001: five rows, matching `rows / 20000`. The
        // first one comes right after the first fetch.
        if (++count % 20000 != 1) continue;
        ComPtr<IRowset> missing;
        EXPECT_EQ(OpenCommandRowset(session_.Get(), u"SELECT * FROM tblQMissing", RowsetProperties::None,
                                    RowLayout::DatumStream, missing),
                  DB_E_NOTABLE);
        GetErrorInfo();
        const std::u16string insert = u"INSERT INTO seen VALUES (" + Widen(std::to_string(count)) + u")";
        ASSERT_EQ(ExecuteCommand(session_.Get(), insert), S_OK) << N(TakeErrorText());
        // The same key inserted twice: the second is refused by the primary key, and the walk must
        // go on afterwards.
        EXPECT_EQ(ExecuteCommand(session_.Get(), insert), DB_E_INTEGRITYVIOLATION);
        GetErrorInfo();
    }
    EXPECT_EQ(hr, DB_S_ENDOFROWSET) << N(TakeErrorText());
    EXPECT_EQ(count, rows);
    CloseRowset(walk);
    EXPECT_EQ(QueryInt(u"SELECT count(*) FROM seen"), rows / 20000);
    // Row 1 is there, so the actions taken right after the first fetch did not fail.
    EXPECT_EQ(QueryInt(u"SELECT min(id) FROM seen"), 1);
}

// A data source name that leads to psqlODBC gets the options a Driver=
// string gets (here: long text reported as long), found once connected.
TEST_F(OdbcPostgres, DataSourceNamesWorkLikeDriverStrings) {
    // `mkdtemp` replaces the six Xs in place with a unique folder name.
    char folder[] = "/tmp/tqodbcini.XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string ini = std::string(folder) + "/odbc.ini";
    FILE* f = std::fopen(ini.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // Builds a DSN section from the fixture's own connection pairs, using `Servername` as
    // psqlODBC's key for the host.
    std::fprintf(f, "[tq_workspace]\nDriver=%s\nServername=%s\nPort=%s\nDatabase=%s\n",
                 N(*odbc::FindKey(pairs_, u"Driver")).c_str(), N(*odbc::FindKey(pairs_, u"Server")).c_str(),
                 N(*odbc::FindKey(pairs_, u"Port")).c_str(), N(*odbc::FindKey(pairs_, u"Database")).c_str());
    std::fclose(f);
    // The ODBC driver manager finds user DSNs in the file that `ODBCINI` names.
    setenv("ODBCINI", ini.c_str(), 1);

    InitProperties link;
    // The link names only the DSN and credentials. The driver and its options come from the ini
    // file.
    link.Set(u"Provider", u"MSDASQL.1");
    link.Set(u"Data Source", u"tq_workspace");
    link.Set(u"User ID", *odbc::FindKey(pairs_, u"UID"));
    link.Set(u"Password", Password());
    ComPtr<IDataSource> ds;
    ASSERT_EQ(CreateOdbcDataSource(link, ds), S_OK);
    // The result is kept and checked only after the environment variable, the file and the folder
    // are removed, so cleanup happens even when `Initialize` fails and the assertion returns
    // early.
    const HRESULT hr = ds->Initialize();
    unsetenv("ODBCINI");
    std::remove(ini.c_str());
    rmdir(folder);
    ASSERT_EQ(hr, S_OK) << N(TakeErrorText());

    std::vector<Variant> values;
    ASSERT_EQ(ds->GetProperties({DataSourceProperty::DataSourceName}, values), S_OK);
    // The reported name is the DSN, not the database behind it.
    EXPECT_EQ(N(values.at(0).str), "tq_workspace");
    Exec(u"CREATE TABLE notes (id integer, flag smallint, body text)");
    ComPtr<ISession> s;
    ASSERT_EQ(OpenSession(ds.Get(), s), S_OK);
    ComPtr<IRowset> r;
    // The table is named together with the test's schema.
    ASSERT_EQ(OpenTableRowset(s.Get(), schema_ + u".notes", RowLayout::DatumStream, r), S_OK)
        << N(TakeErrorText());
    std::vector<ColumnInfo> columns;
    ASSERT_EQ(GetColumnInfo(r.Get(), columns), S_OK);
    ASSERT_EQ(columns.size(), 3u);
    EXPECT_EQ(columns[2].type, DBTYPE_WSTR);
    // The text column is reported as a long WSTR, the same as over a Driver= string.
    EXPECT_EQ(columns[2].columnSize, kLongColumnSize);
}

// Connections that cannot be made fail in Initialize, at once, with the
// driver's records, and never with the password in any text.
TEST_F(OdbcPostgres, ConnectionFailuresAreFastAndKeepThePasswordSecret) {
    // A port where nothing listens, and one that accepts but never answers.
    auto listener = [](bool listen) {
        // The address is zeroed, so the port is 0 and the system picks a free loopback port.
        // `getsockname` then reads which one it was.
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        // A listening socket queues connections in its backlog of 4 but never accepts or answers
        // them.
        if (listen) ::listen(fd, 4);
        return std::make_pair(fd, std::to_string(ntohs(a.sin_port)));
    };
    auto [closedFd, closedPort] = listener(false);
    // Closing the socket leaves a port where nothing listens, so connecting there is refused.
    close(closedFd);
    auto [silentFd, silentPort] = listener(true);

    // The pid makes the secret unique to this run. The ";{x}" holds characters that are special in
    // connection strings, so masking must cope with them.
    const std::u16string secret = u"S3cret-" + Widen(std::to_string(getpid())) + u";{x}";
    const struct {
        const char* what;
        InitProperties link;
        const char16_t* expected;
    } cases[] = {
        {"unreachable port", MsdasqlLink(ConnectWith({{u"Port", Widen(closedPort)}, {u"PWD", secret}})),
         u"Connection refused"},
        {"wrong password", MsdasqlLink(ConnectWith({{u"PWD", secret}})), u"password authentication failed"},
        {"missing driver", MsdasqlLink(ConnectWith({{u"Driver", u"No Such Driver"}, {u"PWD", secret}})),
         u"No Such Driver"},
        {"silent server",
         [&] {
             InitProperties p = MsdasqlLink(ConnectWith({{u"Port", Widen(silentPort)}, {u"PWD", secret}}));
             // Two seconds, so the silent server fails well inside the 10-second bound checked
             // below.
             p.Set(u"Connect Timeout", u"2");
             return p;
         }(),
         u"timeout"},
        {"translated link",
         [&] {
             InitProperties p;
             // An SQLOLEDB link goes through the FreeTDS driver, which the error text must name.
             p.Set(u"Provider", u"SQLOLEDB");
             p.Set(u"Data Source", u"127.0.0.1," + Widen(closedPort));
             p.Set(u"User ID", u"sa");
             p.Set(u"Password", secret);
             return p;
         }(),
         u"FreeTDS"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ComPtr<IDataSource> ds;
        ASSERT_EQ(CreateOdbcDataSource(c.link, ds), S_OK);
        const auto start = Clock::now();
        const HRESULT hr = ds->Initialize();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        EXPECT_TRUE(FAILED(hr));
        EXPECT_LT(seconds, 10.0);
        ComPtr<ErrorInfo> info = GetErrorInfo();
        ASSERT_TRUE(info);
        // At least two records: one from this layer and one or more from the driver.
        EXPECT_GE(info->Records().size(), 2u);
        // Collects the source and description of the error and of every record, so the secret is
        // searched for in all of them.
        std::u16string all = info->Source() + info->Description();
        for (const auto& r : info->Records()) all += u"\n" + r.source + u": " + r.description;
        EXPECT_NE(all.find(c.expected), std::u16string::npos) << N(all);
        // The connection string appears with its password masked as five asterisks.
        EXPECT_NE(all.find(u"PWD=*****"), std::u16string::npos) << N(all);
        EXPECT_EQ(all.find(u"S3cret"), std::u16string::npos) << N(all);
        // Neither the test's secret nor the fixture's real password may appear anywhere.
        EXPECT_EQ(all.find(Password()), std::u16string::npos) << N(all);
        // Nothing half-made is left to use.
        ComPtr<ISession> s;
        // After a failed `Initialize` the data source stays unusable, and opening a session gives
        // `E_UNEXPECTED`.
        EXPECT_EQ(OpenSession(ds.Get(), s), E_UNEXPECTED);
        GetErrorInfo();
    }
    close(silentFd);

    // A malformed link fails before any connection is tried.
    ComPtr<IDataSource> ds;
    // The brace opened after `PWD=` has no closing brace, so the string is rejected while it is
    // parsed, before any connection attempt.
    EXPECT_EQ(CreateOdbcDataSource(MsdasqlLink(u"Driver={PostgreSQL Unicode};PWD={S3cret-open;UID=x"), ds),
              E_INVALIDARG);
    const std::u16string error = TakeErrorText();
    EXPECT_NE(error.find(u"never closed"), std::u16string::npos) << N(error);
    // The parse error does not quote the password text either.
    EXPECT_EQ(error.find(u"S3cret"), std::u16string::npos) << N(error);
}

}  // namespace
}  // namespace tq::db::test

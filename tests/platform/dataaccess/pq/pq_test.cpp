// The PostgreSQL backend over libpq: which data links take it, and what it
// does against a real server that the engine suite does not reach: lookups
// in any order, texts handed out as the server's UTF-8 and copied in with
// COPY (binary, or text where a column's type asks for it), duplicates left
// out across bulk batches, values the server
// cannot store, a duplicate blob key, a wrong password, reads that stream
// from a read transaction's snapshot.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>

#include "support/pgfixture.h"

namespace tq::db::test {
namespace {

InitProperties Link(std::initializer_list<std::pair<const char16_t*, std::u16string>> items) {
    InitProperties p;
    for (const auto& [k, v] : items) p.Set(k, v);
    return p;
}

TEST(PostgresLinks, PsqlodbcStringsAndTheDirectFormTakeTheFastPath) {
    const std::u16string pg = u"Driver={PostgreSQL Unicode};Server=db;Port=5432;Database=ws;UID=tq;PWD=x";
    struct Case {
        InitProperties link;
        bool fast;
        bool viaOdbcToo;  // still fast with TQ_POSTGRES_VIA_ODBC=1
    } cases[] = {
        {Link({{u"Provider", u"MSDASQL.1"}, {u"Extended Properties", pg}}), true, false},
        {Link({{u"Driver", u"{PostgreSQL ANSI}"}, {u"Server", u"db"}, {u"Database", u"ws"}}), true, false},
        {Link({{u"Provider", u"MSDASQL"}, {u"Extended Properties", pg + u";UseDeclareFetch=0;Fetch=50"}}),
         true, false},
        {Link({{u"Provider", u"PostgreSQL"}, {u"Data Source", u"db:5433"}, {u"Location", u"ws"}}), true,
         true},
        // Not reachable directly: a DSN, another driver, an option that may
        // change the connection, no database.
        {Link({{u"Provider", u"MSDASQL"}, {u"Data Source", u"ws"}}), false, false},
        {Link({{u"Provider", u"MSDASQL"}, {u"Extended Properties", u"DSN=ws;UID=tq"}}), false, false},
        {Link({{u"Driver", u"{FreeTDS}"}, {u"Server", u"db"}, {u"Database", u"ws"}}), false, false},
        {Link({{u"Provider", u"MSDASQL"}, {u"Extended Properties", pg + u";sslrootcert=/x"}}), false, false},
        {Link({{u"Provider", u"MSDASQL"}, {u"Extended Properties", pg + u";pqopt={sslmode=require}"}}), false,
         false},
        {Link({{u"Driver", u"{PostgreSQL Unicode}"}, {u"Server", u"db"}}), false, false},
        {Link({{u"Provider", u"SQLite"}, {u"Data Source", u"w.db"}}), false, false},
    };
    unsetenv("TQ_POSTGRES_VIA_ODBC");
    for (const Case& c : cases)
        EXPECT_EQ(TakesPostgresFastPath(c.link), c.fast) << N(c.link.ToMaskedString());
    setenv("TQ_POSTGRES_VIA_ODBC", "1", 1);
    for (const Case& c : cases)
        EXPECT_EQ(TakesPostgresFastPath(c.link), c.viaOdbcToo) << N(c.link.ToMaskedString());
    unsetenv("TQ_POSTGRES_VIA_ODBC");
}

class Postgres : public PgTest {
  protected:
    void SetUp() override {
        PgTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        CreateAttributeTable();
        CreateOverflowTable();
        CreateBlobTable();
        ASSERT_EQ(CreatePostgresDataSource(MsdasqlLink(connect_), pq_), S_OK) << N(TakeErrorText());
        ASSERT_EQ(pq_->Initialize(), S_OK) << N(TakeErrorText());
        ASSERT_EQ(OpenSession(pq_.Get(), pqSession_), S_OK);
        ASSERT_EQ(ExecuteCommand(pqSession_.Get(), u"SET search_path TO " + schema_), S_OK);
    }
    void TearDown() override {
        if (pq_) pq_->AbortTransaction();
        GetErrorInfo();
        pqSession_ = nullptr;
        pq_ = nullptr;
        PgTest::TearDown();
    }

    // A data source logged in as role, its session in this test's schema, in
    // a read-only transaction.
    void ReadAs(const std::u16string& role, const std::u16string& password, ComPtr<IDataSource>& source,
                ComPtr<ISession>& session) {
        ASSERT_EQ(
            CreatePostgresDataSource(MsdasqlLink(ConnectWith({{u"UID", role}, {u"PWD", password}})), source),
            S_OK);
        ASSERT_EQ(source->Initialize(), S_OK) << N(TakeErrorText());
        ASSERT_EQ(OpenSession(source.Get(), session), S_OK);
        ASSERT_EQ(ExecuteCommand(session.Get(), u"SET search_path TO " + schema_), S_OK);
        ASSERT_EQ(source->BeginTransaction(true), S_OK) << N(TakeErrorText());
    }

    ComPtr<IRowset> Open(const char16_t* sql, RowsetProperties properties, RowLayout layout) {
        ComPtr<IRowset> r;
        EXPECT_EQ(OpenCommandRowset(pqSession_.Get(), sql, properties, layout, r), S_OK)
            << N(TakeErrorText());
        return r;
    }

    HRESULT InsertAttribute(IRowset* r, std::int32_t id, std::int32_t oid, std::u16string name,
                            std::u16string a) {
        AttributeRow& row = r->AttributeBuffer();
        row.AttributeID = id;
        row.OID = oid;
        row.Attribute = std::move(name);
        row.CaseID = 0;
        row.DatumA = std::move(a);
        row.DatumB.clear();
        return InsertRow(r);
    }

    HRESULT InsertDatum(IRowset* r, std::int32_t id, const std::u16string& text) {
        DatumStreamRow& row = r->DatumBuffer();
        row.Id = id;
        row.InUse = -1;
        row.Datum = StreamOf(text);
        row.DatumLength = text.size() * 2;
        row.DatumStatus = DBSTATUS_S_OK;
        return InsertRow(r);
    }

    ComPtr<IDataSource> pq_;
    ComPtr<ISession> pqSession_;
};

TEST_F(Postgres, LookupsByKeyAnswerInAnyOrder) {
    for (int id = 1; id <= 300; ++id)
        if (id % 10 != 0)
            Exec(u"INSERT INTO tblQDatumOverflow130 VALUES (" + Widen(std::to_string(id)) + u", -1, 'row " +
                 Widen(std::to_string(id)) + u" \u00e9\U0001F600')");
    ASSERT_EQ(pq_->BeginTransaction(true), S_OK) << N(TakeErrorText());
    ComPtr<IRowset> r =
        Open(u"SELECT OverflowID,InUse,Datum FROM tblQDatumOverflow130 WHERE ( OverflowID = ? )",
             RowsetProperties::None, RowLayout::DatumStream);
    ASSERT_TRUE(r);
    // Rising keys, a missing one, keys the read has passed, the same key
    // twice, beyond the end.
    for (int id : {1, 2, 5, 3, 10, 11, 299, 7, 7, 150, 300, 301, 0}) {
        ASSERT_EQ(r->Requery(id), S_OK) << N(TakeErrorText());
        const HRESULT fetched = MoveFirst(r.Get());
        if (id % 10 == 0 || id > 300) {
            EXPECT_EQ(fetched, DB_S_ENDOFROWSET) << id;
            continue;
        }
        ASSERT_EQ(fetched, S_OK) << id << N(TakeErrorText());
        EXPECT_EQ(r->DatumBuffer().Id, id);
        EXPECT_EQ(AsText(ReadAll(r->DatumBuffer().Datum.Get())),
                  u"row " + Widen(std::to_string(id)) + u" \u00e9\U0001F600");
        EXPECT_EQ(MoveNext(r.Get()), DB_S_ENDOFROWSET);
    }
    CloseRowset(r);
    EXPECT_EQ(pq_->CommitTransaction(), S_OK) << N(TakeErrorText());
}

// Asked for UTF-8, rowsets hand out the server's bytes as they are; a text
// is measured in UTF-16 units against its width, not in bytes.
TEST_F(Postgres, TextsComeAsTheServersUtf8WhenAskedFor) {
    Exec(u"ALTER TABLE tblQAttributes130 ALTER COLUMN DatumA TYPE text");
    std::u16string emoji;  // 2016 units, 4032 bytes: fits the width
    for (int i = 0; i < 1008; ++i) emoji += u"\U0001F600";
    const std::u16string names[] = {u"Tag & <No> \"q\" 'a'", u"fits", u"too wide"};
    const std::u16string datums[] = {u"a\r\nb\n\rc\t\u00e9\u540d\U0001D11E&amp;", emoji, u"x" + emoji};
    for (int i = 0; i < 3; ++i) {
        std::u16string name = names[i], datum = datums[i];
        for (std::u16string* t : {&name, &datum})
            for (std::size_t q = t->find(u'\''); q != std::u16string::npos; q = t->find(u'\'', q + 2))
                t->insert(q, 1, u'\'');
        Exec(u"INSERT INTO tblQAttributes130 VALUES (" + Widen(std::to_string(i)) + u", '" + name +
             u"', 0, '" + datum + u"', " + (i == 0 ? u"NULL" : u"'b'") + u", " +
             Widen(std::to_string(i + 10)) + u")");
    }
    Exec(
        u"INSERT INTO tblQDatumOverflow130 VALUES (1, -1, 'one \u00e9\U0001F600\r\n'), (2, -1, NULL), (3, "
        u"-1, '')");
    Exec(u"INSERT INTO tblQDatumBlob170 VALUES (1, -1, '\\x00ff')");
    ASSERT_EQ(pq_->BeginTransaction(true), S_OK) << N(TakeErrorText());

    ComPtr<IRowset> r = Open(
        u"SELECT AttributeID, OID, Attribute, CaseID, DatumA, DatumB FROM tblQAttributes130 "
        u"ORDER BY OID",
        RowsetProperties::None, RowLayout::Attribute);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->UseUtf8Text(), S_OK);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(i == 0 ? MoveFirst(r.Get()) : MoveNext(r.Get()), i == 2 ? DB_S_ERRORSOCCURRED : S_OK) << i;
        const AttributeRowUtf8* row = r->AttributeUtf8Buffer();
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->AttributeID, i + 10);
        EXPECT_EQ(row->OID, i);
        EXPECT_EQ(row->Attribute, Utf16ToUtf8(names[i]));
        EXPECT_EQ(row->DatumA, Utf16ToUtf8(datums[i])) << i;  // all of it, even when too wide
        EXPECT_EQ(row->DatumB, i == 0 ? "" : "b");
        EXPECT_TRUE(r->AttributeBuffer().DatumA.empty());
    }
    EXPECT_EQ(MoveNext(r.Get()), DB_S_ENDOFROWSET);
    EXPECT_TRUE(r->AttributeUtf8Buffer()->DatumA.empty());
    CloseRowset(r);

    // The overflow lookup: text as a view, NULL as before, in any key order.
    r = Open(u"SELECT OverflowID,InUse,Datum FROM tblQDatumOverflow130 WHERE ( OverflowID = ? )",
             RowsetProperties::None, RowLayout::DatumStream);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->UseUtf8Text(), S_OK);
    for (int id : {1, 3, 2, 1}) {
        ASSERT_EQ(r->Requery(id), S_OK) << N(TakeErrorText());
        ASSERT_EQ(MoveFirst(r.Get()), S_OK) << id;
        const DatumStreamRow& row = r->DatumBuffer();
        EXPECT_EQ(row.Id, id);
        EXPECT_FALSE(row.Datum);
        const std::string_view* text = r->DatumUtf8();
        if (id == 2) {
            EXPECT_EQ(text, nullptr);
            EXPECT_EQ(row.DatumStatus, DBSTATUS_S_ISNULL);
        } else {
            ASSERT_NE(text, nullptr) << id;
            EXPECT_EQ(*text, id == 1 ? Utf16ToUtf8(u"one \u00e9\U0001F600\r\n") : "");
        }
        EXPECT_EQ(MoveNext(r.Get()), DB_S_ENDOFROWSET);
        EXPECT_EQ(r->DatumUtf8(), nullptr);
    }
    CloseRowset(r);

    // Blobs stay streams; the schema rowset has no UTF-8 form.
    r = Open(u"SELECT BlobID,InUse,Datum FROM tblQDatumBlob170", RowsetProperties::None,
             RowLayout::DatumStream);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->UseUtf8Text(), S_OK);
    ASSERT_EQ(MoveFirst(r.Get()), S_OK) << N(TakeErrorText());
    EXPECT_EQ(r->DatumUtf8(), nullptr);
    EXPECT_EQ(r->DatumBuffer().DatumLength, 2u);
    CloseRowset(r);
    ComPtr<IRowset> tables;
    ASSERT_EQ(OpenTablesSchema(pqSession_.Get(), tables), S_OK);
    EXPECT_EQ(tables->UseUtf8Text(), E_NOTIMPL);
    GetErrorInfo();
    CloseRowset(tables);
    EXPECT_EQ(pq_->CommitTransaction(), S_OK) << N(TakeErrorText());
}

// A whole table comes in the order of its key, not in the order its rows
// happen to lie in.
TEST_F(Postgres, AWholeTableIsReadInKeyOrder) {
    Exec(u"INSERT INTO tblQDatumBlob170 VALUES (3, -1, NULL), (1, -1, NULL), (2, -1, NULL)");
    Exec(u"UPDATE tblQDatumBlob170 SET InUse = 0 WHERE BlobID = 1");  // moves the row to the end
    for (const char16_t* sql : {u"SELECT BlobID,InUse,Datum FROM tblQDatumBlob170",
                                u"select BlobID, InUse, Datum from tblQDatumBlob170 ;"}) {
        ComPtr<IRowset> r = Open(sql, RowsetProperties::None, RowLayout::DatumStream);
        ASSERT_TRUE(r);
        for (int id = 1; id <= 3; ++id) {
            ASSERT_EQ(id == 1 ? MoveFirst(r.Get()) : MoveNext(r.Get()), S_OK) << N(sql) << N(TakeErrorText());
            EXPECT_EQ(r->DatumBuffer().Id, id);
        }
        EXPECT_EQ(MoveNext(r.Get()), DB_S_ENDOFROWSET);
        CloseRowset(r);
    }
    // A list of anything but columns is run as written: ordering a count by
    // the key would be an error.
    ComPtr<IRowset> count = Open(u"SELECT COUNT(*), 0, NULL FROM tblQDatumBlob170", RowsetProperties::None,
                                 RowLayout::DatumStream);
    ASSERT_TRUE(count);
    ASSERT_EQ(MoveFirst(count.Get()), S_OK) << N(TakeErrorText());
    EXPECT_EQ(count->DatumBuffer().Id, 3);
    CloseRowset(count);
    // A table the server does not know fails as before, with the server's word.
    ComPtr<IRowset> none;
    EXPECT_TRUE(FAILED(OpenCommandRowset(pqSession_.Get(), u"SELECT a FROM no_such_table",
                                         RowsetProperties::None, RowLayout::DatumStream, none)));
    EXPECT_NE(N(TakeErrorText()).find("no_such_table"), std::string::npos);
}

// Characters COPY text escapes, and others, at every offset of a run of
// plain text: what is queued comes back as it was, whether the row came as
// UTF-16 or as UTF-8.
TEST_F(Postgres, CopiedTextKeepsEveryCharacter) {
    const std::u16string specials[] = {u"\\",           u"\t",     u"\r\n",       u"\r",
                                       u"\n",           u"\\N",    u"\x01",       u"\u00e9",
                                       u"\u00ff\u0100", u"\u540d", u"\U0001F600", u"\u007f"};
    std::vector<std::u16string> datums;
    for (const std::u16string& special : specials)
        for (std::size_t offset = 0; offset < 9; ++offset)
            datums.push_back(std::u16string(offset, u'a') + special + u"bcdefghij" + special);
    ASSERT_EQ(pq_->BeginTransaction(false), S_OK);
    ComPtr<IRowset> r = Open(kAttributeRowDefaultSql, RowsetProperties::Append, RowLayout::Attribute);
    ASSERT_TRUE(r);
    for (std::size_t i = 0; i < datums.size(); ++i) {
        const auto id = static_cast<std::int32_t>(i);
        const std::string name8 = N(u"n\\" + datums[i]), datum8 = N(datums[i]);
        const HRESULT hr = i % 2 ? r->InsertRowUtf8(AttributeRowUtf8{id, id, name8, 0, datum8, {}})
                                 : InsertAttribute(r.Get(), id, id, u"n\\" + datums[i], datums[i]);
        ASSERT_EQ(hr, S_OK) << N(TakeErrorText());
    }
    CloseRowset(r);
    ASSERT_EQ(pq_->CommitTransaction(), S_OK) << N(TakeErrorText());

    r = Open(
        u"SELECT AttributeID, OID, Attribute, CaseID, DatumA, DatumB FROM tblQAttributes130 ORDER BY OID",
        RowsetProperties::None, RowLayout::Attribute);
    ASSERT_TRUE(r);
    for (std::size_t i = 0; i < datums.size(); ++i) {
        ASSERT_EQ(i ? MoveNext(r.Get()) : MoveFirst(r.Get()), S_OK) << i << N(TakeErrorText());
        EXPECT_EQ(r->AttributeBuffer().DatumA, datums[i]) << i;
        EXPECT_EQ(r->AttributeBuffer().Attribute, u"n\\" + datums[i]) << i;
    }
    EXPECT_EQ(MoveNext(r.Get()), DB_S_ENDOFROWSET);
    CloseRowset(r);
}

// Queued datum rows at the edges of COPY's binary form: empty and one-byte
// values, NULL, every byte of a blob, what COPY text would escape, a value
// of exactly a piece (the longest that is queued) and one byte more (sent in
// pieces), a boolean and a smallint InUse.
TEST_F(Postgres, QueuedDatumRowsKeepValuesAtTheEdges) {
    Exec(u"ALTER TABLE tblQDatumOverflow130 ALTER COLUMN InUse TYPE boolean USING InUse <> 0");
    const std::string piece(PieceBytes() - 2, 'p');
    const std::vector<std::string> texts = {
        "", "a", "\t\\\n\r\\N\x01", "\xC3\xA9\xF0\x9F\x98\x80", piece + "\xC3\xA9", piece + "\t\t\t"};
    std::vector<unsigned char> every(256);
    for (int i = 0; i < 256; ++i) every[static_cast<std::size_t>(i)] = static_cast<unsigned char>(255 - i);
    const std::vector<std::vector<unsigned char>> blobs = {{}, {0}, {'\\'}, every};

    ASSERT_EQ(pq_->BeginTransaction(false), S_OK);
    ComPtr<IRowset> over = Open(kOverflowRowDefaultSql, RowsetProperties::Append, RowLayout::DatumStream);
    ComPtr<IRowset> blob = Open(kBlobRowDefaultSql, RowsetProperties::Append, RowLayout::DatumStream);
    ASSERT_TRUE(over && blob);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const auto id = static_cast<std::int32_t>(i);
        // As UTF-8 (InUse false), and the same as UTF-16 (InUse true).
        ASSERT_EQ(over->InsertDatumUtf8(id, 0, texts[i]), S_OK) << i << N(TakeErrorText());
        ASSERT_EQ(InsertDatum(over.Get(), id + 100, Utf8ToUtf16(texts[i])), S_OK) << i << N(TakeErrorText());
    }
    DatumStreamRow& row = over->DatumBuffer();
    row.Id = 200;
    row.InUse = 0;
    row.Datum = nullptr;
    row.DatumStatus = DBSTATUS_S_ISNULL;
    ASSERT_EQ(InsertRow(over.Get()), S_OK) << N(TakeErrorText());
    for (std::size_t i = 0; i <= blobs.size(); ++i) {
        DatumStreamRow& b = blob->DatumBuffer();
        b.Id = static_cast<std::int32_t>(i);
        b.InUse = i % 2 ? -1 : 32767;
        b.Datum = i < blobs.size() ? MemoryReadStream::Create(blobs[i]) : nullptr;
        b.DatumLength = i < blobs.size() ? blobs[i].size() : 0;
        b.DatumStatus = i < blobs.size() ? DBSTATUS_S_OK : DBSTATUS_S_ISNULL;
        ASSERT_EQ(InsertRow(blob.Get()), S_OK) << i << N(TakeErrorText());
    }
    CloseRowset(over);
    CloseRowset(blob);
    ASSERT_EQ(pq_->CommitTransaction(), S_OK) << N(TakeErrorText());

    EXPECT_EQ(QueryInt(u"SELECT count(*) FROM tblQDatumOverflow130 WHERE InUse = (OverflowID >= 100)"),
              static_cast<std::int32_t>(2 * texts.size()));
    EXPECT_EQ(QueryInt(u"SELECT count(*) FROM tblQDatumOverflow130 WHERE OverflowID = 200 AND Datum IS NULL"),
              1);
    ComPtr<IRowset> r =
        Open(u"SELECT OverflowID,InUse,Datum FROM tblQDatumOverflow130 WHERE ( OverflowID = ? )",
             RowsetProperties::None, RowLayout::DatumStream);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->UseUtf8Text(), S_OK);
    for (std::size_t i = 0; i < 2 * texts.size(); ++i) {
        const std::size_t at = i % texts.size();
        ASSERT_EQ(r->Requery(static_cast<std::int32_t>(at + (i < texts.size() ? 0 : 100))), S_OK);
        ASSERT_EQ(MoveFirst(r.Get()), S_OK) << i << N(TakeErrorText());
        std::string back;
        if (const std::string_view* text = r->DatumUtf8())
            back = *text;
        else if (r->DatumBuffer().Datum) {
            const std::vector<unsigned char> bytes = ReadAll(r->DatumBuffer().Datum.Get());
            back.assign(bytes.begin(), bytes.end());
        }
        EXPECT_TRUE(back == texts[at]) << i;
    }
    CloseRowset(r);
    r = Open(u"SELECT BlobID,InUse,Datum FROM tblQDatumBlob170", RowsetProperties::None,
             RowLayout::DatumStream);
    ASSERT_TRUE(r);
    for (std::size_t i = 0; i <= blobs.size(); ++i) {
        ASSERT_EQ(i ? MoveNext(r.Get()) : MoveFirst(r.Get()), S_OK) << i << N(TakeErrorText());
        const DatumStreamRow& b = r->DatumBuffer();
        EXPECT_EQ(b.InUse, i % 2 ? -1 : 32767) << i;
        if (i == blobs.size()) {
            EXPECT_EQ(b.DatumStatus, DBSTATUS_S_ISNULL);
            continue;
        }
        ASSERT_TRUE(b.Datum) << i;
        EXPECT_TRUE(ReadAll(b.Datum.Get()) == blobs[i]) << i;
    }
    CloseRowset(r);
}

// A column whose type does not take the row's value in COPY's binary form
// (here a numeric key) keeps its table's rows in COPY text, duplicates and
// all; a value out of an integer column's range is refused by its row alone.
TEST_F(Postgres, ColumnTypesOutsideTheBinaryFormStillLoad) {
    Exec(u"ALTER TABLE tblQAttributes130 ALTER COLUMN OID TYPE numeric");
    Exec(u"ALTER TABLE tblQDatumOverflow130 ALTER COLUMN OverflowID TYPE smallint");
    ASSERT_EQ(pq_->BeginTransaction(false), S_OK);
    ComPtr<IRowset> a = Open(kAttributeRowDefaultSql, RowsetProperties::Append, RowLayout::Attribute);
    ComPtr<IRowset> o = Open(kOverflowRowDefaultSql, RowsetProperties::Append, RowLayout::DatumStream);
    ASSERT_TRUE(a && o);
    const std::u16string name = u"a\t\\b\u00e9";
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(InsertAttribute(a.Get(), i, i, name, u"x\n"), S_OK) << N(TakeErrorText());
    ASSERT_EQ(InsertAttribute(a.Get(), 99, 3, name, u"again"), S_OK);
    EXPECT_EQ(InsertDatum(o.Get(), 32767, u"fits"), S_OK) << N(TakeErrorText());
    EXPECT_EQ(InsertDatum(o.Get(), 32768, u"does not"), DB_E_ERRORSOCCURRED);
    EXPECT_NE(N(TakeErrorText()).find("out of the range of column OverflowID"), std::string::npos);
    CloseRowset(a);
    CloseRowset(o);
    std::vector<AttributeRow> skipped;
    ASSERT_EQ(TakeSkippedRows(pqSession_.Get(), skipped), S_OK) << N(TakeErrorText());
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].AttributeID, 99);
    EXPECT_EQ(skipped[0].Attribute, name);
    ASSERT_EQ(pq_->CommitTransaction(), S_OK) << N(TakeErrorText());
    EXPECT_EQ(QueryInt(u"SELECT count(*) FROM tblQAttributes130 WHERE DatumA = E'x\\n'"), 5);
    EXPECT_EQ(QueryInt(u"SELECT count(*) FROM tblQDatumOverflow130"), 1);
}

TEST_F(Postgres, DuplicatesAreLeftOutAcrossBatchesAndReportedInOrder) {
    ASSERT_EQ(pq_->BeginTransaction(false), S_OK);
    ComPtr<IRowset> r = Open(kAttributeRowDefaultSql, RowsetProperties::Append, RowLayout::Attribute);
    ASSERT_TRUE(r);
    // Long enough rows that the queue is written several times on the way.
    const std::u16string filler(1700, u'\u00e9');
    std::vector<std::int32_t> expected;
    // Texts with what COPY text escapes, read back from the rows left out.
    const std::u16string name = u"a\t\\b\n\r\u00e9", second = u"second\\\t";
    // After row i, rows repeating these OIDs: the row just before, one within
    // the batch, one whose original went in batches ago, the same key twice
    // at the very end.
    const std::map<int, std::vector<int>> repeats = {
        {0, {0}}, {10, {5}}, {2500, {500}}, {2999, {2999, 2999}}};
    for (int i = 0; i < 3000; ++i) {
        ASSERT_EQ(InsertAttribute(r.Get(), i + 1, i, name, filler), S_OK) << N(TakeErrorText());
        const auto found = repeats.find(i);
        if (found == repeats.end()) continue;
        for (int oid : found->second) {
            const std::int32_t id = 100000 + static_cast<std::int32_t>(expected.size());
            ASSERT_EQ(InsertAttribute(r.Get(), id, oid, name, second), S_OK);
            expected.push_back(id);
        }
    }
    // What the server cannot store is refused at once, and the rest goes on.
    EXPECT_EQ(InsertAttribute(r.Get(), 9001, 9001, u"a", std::u16string(u"x\0y", 3)), DB_E_ERRORSOCCURRED);
    EXPECT_NE(N(TakeErrorText()).find("a NUL character at character 2"), std::string::npos);
    EXPECT_EQ(InsertAttribute(r.Get(), 9002, 9002, u"a", std::u16string(1, u'\xD800')), DB_E_ERRORSOCCURRED);
    EXPECT_NE(N(TakeErrorText()).find("half of a surrogate pair"), std::string::npos);
    // Given as UTF-8, a NUL's place still counts UTF-16 units (a pair is two).
    const std::string nul8(
        "\xF0\x9F\x98\x80"
        "a\0b",
        7);
    EXPECT_EQ(r->InsertRowUtf8(AttributeRowUtf8{9003, 9003, "a", 0, nul8, {}}), DB_E_ERRORSOCCURRED);
    EXPECT_NE(N(TakeErrorText()).find("a NUL character at character 4"), std::string::npos);
    CloseRowset(r);

    std::vector<AttributeRow> skipped;
    ASSERT_EQ(TakeSkippedRows(pqSession_.Get(), skipped), S_OK) << N(TakeErrorText());
    ASSERT_EQ(skipped.size(), expected.size());
    for (std::size_t i = 0; i < skipped.size(); ++i) {
        EXPECT_EQ(skipped[i].AttributeID, expected[i]);
        EXPECT_EQ(skipped[i].Attribute, name);
        EXPECT_EQ(skipped[i].DatumA, second);
    }
    ASSERT_EQ(TakeSkippedRows(pqSession_.Get(), skipped), S_OK);
    EXPECT_TRUE(skipped.empty());
    ASSERT_EQ(pq_->CommitTransaction(), S_OK) << N(TakeErrorText());
    EXPECT_EQ(QueryInt(u"SELECT count(*) FROM tblQAttributes130"), 3000);
    EXPECT_EQ(QueryInt(u"SELECT count(*) FROM tblQAttributes130 WHERE DatumA LIKE 'second%'"), 0);
}

// A load into an empty table drops its plain indexes (and a unique one over
// the key's columns) and builds them again before the commit; a rollback
// brings them back; a table that has rows, or that another session is
// reading, keeps them, and the key and a partial index always stay. Long values are packed with
// lz4 inside the load only.
TEST_F(Postgres, ALoadBuildsPlainIndexesOnceAndLeavesTheSchemaAsItWas) {
    Exec(u"CREATE INDEX IdxAttribName130 ON tblQAttributes130 (Attribute)");
    Exec(u"CREATE INDEX IdxAttribAID130 ON tblQAttributes130 (AttributeID) WHERE AttributeID > 0");
    Exec(u"CREATE UNIQUE INDEX IdxAttribKey130 ON tblQAttributes130 (OID, CaseID, Attribute)");
    Exec(u"CREATE INDEX IdxOverflowUsed130 ON tblQDatumOverflow130 (InUse)");
    const std::u16string count = u"SELECT count(*) FROM pg_indexes WHERE schemaname = current_schema()";
    const std::u16string shape =
        u"SELECT hashtext(string_agg(indexdef, ';' ORDER BY indexname)) FROM pg_indexes "
        u"WHERE schemaname = current_schema()";
    const std::int32_t indexes = QueryInt(count);
    const std::int32_t before = QueryInt(shape);
    const bool lz4 = QueryInt(
                         u"SELECT count(*) FROM pg_settings WHERE name = 'default_toast_compression' "
                         u"AND source = 'default' AND 'lz4' = ANY(enumvals)") == 1;

    // Loads rows into both tables and says how many indexes the load's own
    // session sees while it runs.
    auto load = [&](int first) {
        EXPECT_EQ(pq_->BeginTransaction(false), S_OK) << N(TakeErrorText());
        ComPtr<IRowset> a = Open(kAttributeRowDefaultSql, RowsetProperties::Append, RowLayout::Attribute);
        ComPtr<IRowset> o = Open(kOverflowRowDefaultSql, RowsetProperties::Append, RowLayout::DatumStream);
        if (!a || !o) return -1;
        for (int i = first; i < first + 3; ++i) {
            EXPECT_EQ(InsertAttribute(a.Get(), i, i, u"a", u"x"), S_OK) << N(TakeErrorText());
            std::u16string longText;
            for (int k = 0; k < 2000; ++k) longText += u"steel pipe \u00e9 ";
            EXPECT_EQ(InsertDatum(o.Get(), i, longText), S_OK) << N(TakeErrorText());
        }
        CloseRowset(a);
        CloseRowset(o);
        return QueryInt(count, pqSession_.Get());
    };

    // The two plain ones and the unique one over the key's columns; not the
    // partial one, nor the key.
    EXPECT_EQ(load(1), indexes - 3);
    ASSERT_EQ(pq_->CommitTransaction(), S_OK) << N(TakeErrorText());
    EXPECT_EQ(QueryInt(shape), before);
    EXPECT_EQ(QueryInt(u"SELECT count(*) FROM tblQAttributes130 WHERE Attribute = 'a'"), 3);
    if (lz4) {
        EXPECT_EQ(
            QueryInt(u"SELECT count(*) FROM tblQDatumOverflow130 WHERE pg_column_compression(Datum) = 'lz4'"),
            3);
    }
    EXPECT_EQ(QueryInt(u"SELECT count(*) FROM pg_settings WHERE name = 'default_toast_compression' "
                       u"AND setting = boot_val",
                       pqSession_.Get()),
              1);

    EXPECT_EQ(load(10), indexes);  // rows there: nothing dropped
    ASSERT_EQ(pq_->AbortTransaction(), S_OK);
    Exec(u"DELETE FROM tblQAttributes130");
    Exec(u"DELETE FROM tblQDatumOverflow130");
    EXPECT_EQ(load(20), indexes - 3);
    ASSERT_EQ(pq_->AbortTransaction(), S_OK);

    // Another session in the middle of reading the tables: the load does not
    // wait for it to end, it keeps the indexes.
    ComPtr<IDataSource> reader;
    ComPtr<ISession> readerSession;
    ASSERT_EQ(CreatePostgresDataSource(MsdasqlLink(connect_), reader), S_OK) << N(TakeErrorText());
    ASSERT_EQ(reader->Initialize(), S_OK) << N(TakeErrorText());
    ASSERT_EQ(OpenSession(reader.Get(), readerSession), S_OK);
    ASSERT_EQ(ExecuteCommand(readerSession.Get(), u"SET search_path TO " + schema_), S_OK);
    ASSERT_EQ(reader->BeginTransaction(true), S_OK) << N(TakeErrorText());
    std::vector<ComPtr<IRowset>> reading;
    for (const char16_t* sql :
         {u"SELECT AttributeID, OID, Attribute, CaseID, DatumA, DatumB FROM tblQAttributes130",
          u"SELECT OverflowID,InUse,Datum FROM tblQDatumOverflow130"}) {
        ComPtr<IRowset> r;
        ASSERT_EQ(
            OpenCommandRowset(readerSession.Get(), sql, RowsetProperties::None, RowLayout::Attribute, r),
            S_OK);
        EXPECT_EQ(MoveFirst(r.Get()), DB_S_ENDOFROWSET) << N(TakeErrorText());
        reading.push_back(r);
    }
    EXPECT_EQ(load(30), indexes);
    ASSERT_EQ(pq_->CommitTransaction(), S_OK) << N(TakeErrorText());
    for (ComPtr<IRowset>& r : reading) CloseRowset(r);
    reader->AbortTransaction();
    EXPECT_EQ(QueryInt(u"SELECT count(*) FROM tblQAttributes130 WHERE OID >= 30"), 3);
    EXPECT_EQ(QueryInt(shape), before);
    EXPECT_EQ(QueryInt(count), indexes);
}

TEST_F(Postgres, ADuplicateBlobKeyFailsTheTransaction) {
    ASSERT_EQ(pq_->BeginTransaction(false), S_OK);
    ComPtr<IRowset> r = Open(kBlobRowDefaultSql, RowsetProperties::Append, RowLayout::DatumStream);
    ASSERT_TRUE(r);
    for (int id : {1, 2, 1}) EXPECT_EQ(InsertDatum(r.Get(), id, u"blob"), S_OK);
    CloseRowset(r);
    std::vector<AttributeRow> skipped;
    EXPECT_EQ(TakeSkippedRows(pqSession_.Get(), skipped), DB_E_INTEGRITYVIOLATION);
    EXPECT_NE(N(TakeErrorText()).find("duplicate key"), std::string::npos);
    EXPECT_TRUE(FAILED(pq_->CommitTransaction()));
    GetErrorInfo();
    EXPECT_EQ(QueryInt(u"SELECT count(*) FROM tblQDatumBlob170"), 0);
}

// In a read-only transaction whole tables, and the table behind lookups by
// key, are streamed on connections of their own that join the transaction's
// snapshot and search path; where no such connection can be had, the
// transaction's own cursor reads the same rows.
TEST_F(Postgres, AReadTransactionStreamsWholeTablesFromItsSnapshot) {
    Exec(u"INSERT INTO tblQAttributes130 VALUES (2, 'B', 0, 'b', '', 2), (1, 'A', 0, 'a', '', 1)");
    Exec(u"INSERT INTO tblQDatumOverflow130 VALUES (1, -1, 'one'), (2, -1, 'two')");
    // Unlike any other test's, so the server's list of sessions shows this one's readers.
    const std::u16string walk =
        u"SELECT AttributeID, OID, Attribute, CaseID, DatumA, DatumB FROM tblQAttributes130 ORDER BY OID, "
        u"Attribute, CaseID, AttributeID";
    const std::u16string readers = u"SELECT count(*) FROM pg_stat_activity WHERE query LIKE 'COPY (" +
                                   walk.substr(0, 40) +
                                   u"%AttributeID) TO STDOUT%' AND pid <> pg_backend_pid()";
    auto read = [&](ISession* session, bool change) {
        std::vector<std::string> seen;
        ComPtr<IRowset> r;
        EXPECT_EQ(OpenCommandRowset(session, walk.c_str(), RowsetProperties::None, RowLayout::Attribute, r),
                  S_OK)
            << N(TakeErrorText());
        if (!r) return seen;
        ComPtr<IRowset> lookup;
        EXPECT_EQ(OpenCommandRowset(session,
                                    u"SELECT OverflowID,InUse,Datum FROM tblQDatumOverflow130 WHERE ( "
                                    u"OverflowID = ? )",
                                    RowsetProperties::None, RowLayout::DatumStream, lookup),
                  S_OK);
        if (change) {  // committed by another session once the reads began
            Exec(u"INSERT INTO tblQAttributes130 VALUES (3, 'C', 0, 'c', '', 3)");
            Exec(u"DELETE FROM tblQAttributes130 WHERE OID = 1");
            Exec(u"UPDATE tblQDatumOverflow130 SET Datum = 'changed'");
        }
        for (HRESULT hr = MoveFirst(r.Get()); hr == S_OK; hr = MoveNext(r.Get()))
            seen.push_back(N(r->AttributeBuffer().Attribute + r->AttributeBuffer().DatumA));
        for (std::int32_t id : {1, 2}) {
            EXPECT_EQ(lookup->Requery(id), S_OK);
            EXPECT_EQ(MoveFirst(lookup.Get()), S_OK);
            std::u16string text;
            EXPECT_EQ(ReadDatumStream(lookup->DatumBuffer().Datum.Get(), 64, text), S_OK);
            seen.push_back(N(text));
        }
        return seen;
    };
    const std::vector<std::string> before = {"Aa", "Bb", "one", "two"};

    ASSERT_EQ(pq_->BeginTransaction(true), S_OK) << N(TakeErrorText());
    EXPECT_EQ(read(pqSession_.Get(), true), before);
    EXPECT_EQ(QueryInt(readers), 1);
    ASSERT_EQ(pq_->CommitTransaction(), S_OK) << N(TakeErrorText());
    for (int i = 0; i < 100 && QueryInt(readers) > 0; ++i) usleep(20000);
    EXPECT_EQ(QueryInt(readers), 0);  // the readers end with the transaction

    // A login with a limit on its connections. With one, the cursor does the
    // work; with room for one reader beside the transaction's connection,
    // the walk gets it and the lookups take the cursor (the readers log in
    // ahead, one after the other: two at once could both be refused).
    const std::u16string password = u"few-connections-only";
    const std::u16string role = MakeRole(password);
    Exec(u"GRANT SELECT, INSERT, DELETE, UPDATE ON ALL TABLES IN SCHEMA " + schema_ + u" TO " + role);
    for (const auto& [limit, streamed] : {std::pair{1, 0}, std::pair{2, 1}}) {
        Exec(u"DELETE FROM tblQAttributes130");
        Exec(u"INSERT INTO tblQAttributes130 VALUES (2, 'B', 0, 'b', '', 2), (1, 'A', 0, 'a', '', 1)");
        Exec(u"UPDATE tblQDatumOverflow130 SET Datum = CASE OverflowID WHEN 1 THEN 'one' ELSE 'two' END");
        Exec(u"ALTER ROLE " + role + u" CONNECTION LIMIT " + Widen(std::to_string(limit)));
        // The former case's connections are gone before this one logs in.
        for (int i = 0; i < 100 && QueryInt(u"SELECT count(*) FROM pg_stat_activity WHERE usename = '" +
                                            role + u"'") > 0;
             ++i)
            usleep(20000);
        ComPtr<IDataSource> limited;
        ComPtr<ISession> session;
        ReadAs(role, password, limited, session);
        if (HasFatalFailure()) return;
        EXPECT_EQ(read(session.Get(), true), before) << "limit " << limit;
        EXPECT_EQ(QueryInt(readers), streamed) << "limit " << limit;
        EXPECT_EQ(limited->CommitTransaction(), S_OK) << N(TakeErrorText());
    }
}

// A reader's connection that the server ends in the middle of a read fails
// the read with the cause, never passes for the end of the rows.
TEST_F(Postgres, AStreamCutByTheServerFailsTheRead) {
    Exec(
        u"INSERT INTO tblQAttributes130 SELECT g, 'A', 0, repeat('x', 1000), '', g FROM "
        u"generate_series(1, 20000) g");
    ASSERT_EQ(pq_->BeginTransaction(true), S_OK) << N(TakeErrorText());
    // "Cut" marks this test's reader among the server's sessions.
    ComPtr<IRowset> r = Open(
        u"SELECT AttributeID, OID, Attribute, CaseID, DatumA, DatumB AS Cut FROM "
        u"tblQAttributes130",
        RowsetProperties::None, RowLayout::Attribute);
    ASSERT_TRUE(r);
    ASSERT_EQ(MoveFirst(r.Get()), S_OK) << N(TakeErrorText());
    EXPECT_EQ(
        QueryInt(
            u"SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE query LIKE "
            u"'COPY (SELECT %DatumB AS Cut FROM tblQAttributes130%' AND backend_type = 'client backend'"),
        1);
    HRESULT hr = S_OK;
    int rows = 1;
    while ((hr = MoveNext(r.Get())) == S_OK) ++rows;
    EXPECT_TRUE(FAILED(hr)) << rows;
    EXPECT_LT(rows, 20000);
    const std::string error = N(TakeErrorText());
    // The server's word when it said one ("terminating connection ..."), else
    // the connection's loss.
    EXPECT_NE(error.find("connection"), std::string::npos) << error;
    CloseRowset(r);
}

// A read in the order of an integer column, split into two ranges that two
// readers make (the second read ahead into a temporary file), gives the rows
// of the transaction's one moment in the order asked for: rows committed by
// another session after the transaction began, before the readers logged in
// or while they read, appear in neither range. Where fewer connections can
// be had, the ranges are read one after the other, or by the cursor.
TEST_F(Postgres, ASplitReadGivesOneMomentInKeyOrder) {
    setenv("TQ_SPLIT_READ_BYTES", "0", 1);
    Exec(
        u"INSERT INTO tblQAttributes130 SELECT (g * 7919) % 4000 + 10, 'n' || (g % 3), g % 2, md5(g::text), "
        u"'', "
        u"g FROM generate_series(1, 4000) g");
    const std::u16string walk =
        u"SELECT AttributeID, OID, Attribute, CaseID, DatumA, DatumB FROM tblQAttributes130 ORDER BY OID, "
        u"Attribute, CaseID, AttributeID";
    const std::u16string ranges =
        u"SELECT count(*) FROM pg_stat_activity WHERE query LIKE 'COPY (SELECT AttributeID%WHERE%OID%ORDER "
        u"BY "
        u"OID, Attribute, CaseID, AttributeID) TO STDOUT%' AND pid <> pg_backend_pid()";
    std::vector<std::string> before;
    {
        ComPtr<IRowset> r = Open(walk.c_str(), RowsetProperties::None, RowLayout::Attribute);
        ASSERT_TRUE(r);
        for (HRESULT hr = MoveFirst(r.Get()); hr == S_OK; hr = MoveNext(r.Get())) {
            const AttributeRow& a = r->AttributeBuffer();
            before.push_back(std::to_string(a.OID) + N(a.Attribute) + std::to_string(a.CaseID) +
                             std::to_string(a.AttributeID));
        }
    }
    ASSERT_EQ(before.size(), 4000u);
    ASSERT_TRUE(std::is_sorted(before.begin(), before.end(), [](const std::string& x, const std::string& y) {
        return std::stoi(x) < std::stoi(y);
    }));
    const std::u16string password = u"few-connections";
    const std::u16string role = MakeRole(password);
    Exec(u"GRANT SELECT, INSERT, DELETE, UPDATE ON ALL TABLES IN SCHEMA " + schema_ + u" TO " + role);
    struct Case {
        int limit;    // connections the login may hold; -1: no limit
        int readers;  // readers that read a range
    };
    int next = 5000;
    for (const Case c : {Case{-1, 2}, Case{2, 1}, Case{1, 0}}) {
        Exec(u"ALTER ROLE " + role + u" CONNECTION LIMIT " + Widen(std::to_string(c.limit)));
        ComPtr<IDataSource> source;
        ComPtr<ISession> session;
        ReadAs(role, password, source, session);
        if (HasFatalFailure()) return;
        // Committed before the readers log in, then while they read: below,
        // between and above the two ranges.
        auto change = [&] {
            for (int oid : {1, 2000, 9000}) {
                ++next;
                Exec(u"INSERT INTO tblQAttributes130 VALUES (" + Widen(std::to_string(oid)) + u", 'new', " +
                     Widen(std::to_string(next)) + u", '', '', " + Widen(std::to_string(next)) + u")");
            }
            Exec(
                u"DELETE FROM tblQAttributes130 WHERE AttributeID IN (SELECT AttributeID FROM "
                u"tblQAttributes130 "
                u"WHERE Attribute <> 'new' ORDER BY random() LIMIT 5)");
        };
        change();
        ComPtr<IRowset> r;
        ASSERT_EQ(
            OpenCommandRowset(session.Get(), walk.c_str(), RowsetProperties::None, RowLayout::Attribute, r),
            S_OK)
            << N(TakeErrorText());
        std::vector<std::string> seen;
        HRESULT hr = MoveFirst(r.Get());
        change();
        for (; hr == S_OK; hr = MoveNext(r.Get())) {
            const AttributeRow& a = r->AttributeBuffer();
            seen.push_back(std::to_string(a.OID) + N(a.Attribute) + std::to_string(a.CaseID) +
                           std::to_string(a.AttributeID));
        }
        EXPECT_EQ(hr, DB_S_ENDOFROWSET) << N(TakeErrorText());
        EXPECT_TRUE(seen == before) << "limit " << c.limit << ": " << seen.size() << " rows";
        // The readers keep the text of their last statement until the
        // transaction ends.
        EXPECT_EQ(QueryInt(ranges), c.readers) << "limit " << c.limit;
        CloseRowset(r);
        EXPECT_EQ(source->CommitTransaction(), S_OK) << N(TakeErrorText());
        // The next case reads the table as it is now.
        before.clear();
        ComPtr<IRowset> now = Open(walk.c_str(), RowsetProperties::None, RowLayout::Attribute);
        ASSERT_TRUE(now);
        for (HRESULT h = MoveFirst(now.Get()); h == S_OK; h = MoveNext(now.Get())) {
            const AttributeRow& a = now->AttributeBuffer();
            before.push_back(std::to_string(a.OID) + N(a.Attribute) + std::to_string(a.CaseID) +
                             std::to_string(a.AttributeID));
        }
    }
    unsetenv("TQ_SPLIT_READ_BYTES");
}

// The reader of the range read ahead, ended by the server while it reads,
// fails the read with the cause when the reader gets there: the first range
// never passes for the whole.
TEST_F(Postgres, ARangeReadAheadThatLosesItsConnectionFailsTheRead) {
    setenv("TQ_SPLIT_READ_BYTES", "0", 1);
    Exec(u"INSERT INTO tblQAttributes130 SELECT g, 'a', 0, 'x', '', g FROM generate_series(1, 400) g");
    // A view whose rows above 200 come slowly: the second range is still
    // being read when the server ends its connection.
    Exec(
        u"CREATE FUNCTION slow_row(k integer) RETURNS integer LANGUAGE plpgsql STABLE AS $$ BEGIN IF k > 200 "
        u"THEN PERFORM pg_sleep(0.02); END IF; RETURN k; END $$");
    Exec(
        u"CREATE VIEW slow_attributes AS SELECT slow_row(AttributeID) AS AttributeID, OID, Attribute, "
        u"CaseID, "
        u"DatumA, DatumB FROM tblQAttributes130");
    ASSERT_EQ(pq_->BeginTransaction(true), S_OK) << N(TakeErrorText());
    ComPtr<IRowset> r =
        Open(u"SELECT AttributeID, OID, Attribute, CaseID, DatumA, DatumB FROM slow_attributes ORDER BY OID",
             RowsetProperties::None, RowLayout::Attribute);
    ASSERT_TRUE(r);
    ASSERT_EQ(MoveFirst(r.Get()), S_OK) << N(TakeErrorText());
    // The second range's statement has been sent; on a busy machine its
    // server process may not have begun it yet.
    int ended = 0;
    for (int i = 0; i < 200 && ended == 0; ++i) {
        ended = QueryInt(
            u"SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE query LIKE 'COPY (SELECT "
            u"AttributeID%slow_attributes WHERE OID >=%' AND backend_type = 'client backend'");
        if (ended == 0) usleep(10000);
    }
    EXPECT_EQ(ended, 1);
    HRESULT hr = S_OK;
    int rows = 1;
    while ((hr = MoveNext(r.Get())) == S_OK) ++rows;
    EXPECT_TRUE(FAILED(hr)) << rows;
    EXPECT_LT(rows, 400);
    const std::string error = N(TakeErrorText());
    EXPECT_NE(error.find("connection"), std::string::npos) << error;
    CloseRowset(r);
    unsetenv("TQ_SPLIT_READ_BYTES");
}

// A stream that gives its bytes, and fails the read that would pass failAt,
// as a file cut short would.
class CutStream final : public ISequentialStream {
  public:
    CutStream(std::vector<unsigned char> bytes, std::size_t failAt)
        : bytes_(std::move(bytes)), failAt_(failAt) {}
    HRESULT QueryInterface(const IID& iid, void** out) override {
        return AnswerInterface(static_cast<ISequentialStream*>(this),
                               iid == IID_IUnknown || iid == IID_ISequentialStream, out);
    }
    std::uint32_t AddRef() override { return count_.Add(); }
    std::uint32_t Release() override {
        return count_.Release([this] { delete this; });
    }
    HRESULT Read(void* buffer, std::uint32_t count, std::uint32_t* read) override {
        if (at_ + count > failAt_) {
            *read = 0;
            return SetError(E_FAIL, u"Test", u"the payload ends here");
        }
        const std::size_t n = std::min<std::size_t>(count, bytes_.size() - at_);
        std::memcpy(buffer, bytes_.data() + at_, n);
        at_ += n;
        *read = static_cast<std::uint32_t>(n);
        return n == count ? S_OK : S_FALSE;
    }
    HRESULT Write(const void*, std::uint32_t, std::uint32_t*) override { return E_NOTIMPL; }

  private:
    ~CutStream() = default;
    RefCount count_;
    std::vector<unsigned char> bytes_;
    std::size_t at_ = 0, failAt_;
};

std::vector<unsigned char> Utf16LeBytes(const std::u16string& text) {
    return ReadAll(StreamOf(text).Get());
}

// Values longer than a piece go to the server in pieces inside a write
// transaction (text as COPY text, from UTF-16 or UTF-8, bytes in binary
// form, a blob without its exact length through a temporary file) and come back in slices: a slice
// of UTF-8 text may end inside a character, and the bytes still join up.
TEST_F(Postgres, LongValuesAreWrittenInPiecesAndReadInSlices) {
    // Ten UTF-8 bytes a round, so the 256 KB slice edges fall inside a
    // character's bytes; the COPY escapes and a surrogate pair across the
    // first UTF-16 piece edge at the start.
    std::u16string text = u"\t\\\n";
    while (text.size() < 600000) text += u"a\u00e9\u20ac\U0001F600";
    const std::string text8 = Utf16ToUtf8(text);
    std::vector<unsigned char> blob(700001);
    for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<unsigned char>((i * 7919) >> 3);

    ASSERT_EQ(pq_->BeginTransaction(false), S_OK);
    ComPtr<IRowset> over = Open(kOverflowRowDefaultSql, RowsetProperties::Append, RowLayout::DatumStream);
    ComPtr<IRowset> blobs = Open(kBlobRowDefaultSql, RowsetProperties::Append, RowLayout::DatumStream);
    ASSERT_TRUE(over && blobs);
    EXPECT_EQ(InsertDatum(over.Get(), 1, u"short"), S_OK);
    EXPECT_EQ(InsertDatum(over.Get(), 2, text), S_OK) << N(TakeErrorText());
    EXPECT_EQ(over->InsertDatumUtf8(3, -1, text8), S_OK) << N(TakeErrorText());  // the same, from UTF-8
    for (const bool exact : {true, false}) {
        DatumStreamRow& row = blobs->DatumBuffer();
        row.Id = exact ? 1 : 2;
        row.InUse = -1;
        row.Datum = MemoryReadStream::Create(blob);
        row.DatumLength = blob.size() + (exact ? 0 : 2);  // as a Base64 text's length says it
        row.DatumLengthExact = exact;
        row.DatumStatus = DBSTATUS_S_OK;
        EXPECT_EQ(InsertRow(blobs.Get()), S_OK) << N(TakeErrorText());
    }
    CloseRowset(over);
    CloseRowset(blobs);
    ASSERT_EQ(pq_->CommitTransaction(), S_OK) << N(TakeErrorText());
    EXPECT_EQ(
        QueryInt(u"SELECT count(*) FROM tblQDatumOverflow130 a JOIN tblQDatumOverflow130 b ON b.Datum = "
                 u"a.Datum AND b.OverflowID = 3 WHERE a.OverflowID = 2"),
        1);

    ASSERT_EQ(pq_->BeginTransaction(true), S_OK) << N(TakeErrorText());
    ComPtr<IRowset> r = Open(u"SELECT BlobID,InUse,Datum FROM tblQDatumBlob170 ORDER BY BlobID",
                             RowsetProperties::None, RowLayout::DatumStream);
    ASSERT_TRUE(r);
    for (int id : {1, 2}) {
        ASSERT_EQ(id == 1 ? MoveFirst(r.Get()) : MoveNext(r.Get()), S_OK) << N(TakeErrorText());
        EXPECT_EQ(r->DatumBuffer().Id, id);
        EXPECT_EQ(r->DatumBuffer().DatumLength, blob.size());
        EXPECT_TRUE(ReadAll(r->DatumBuffer().Datum.Get()) == blob) << id;
    }
    EXPECT_EQ(MoveNext(r.Get()), DB_S_ENDOFROWSET);
    std::vector<ColumnInfo> columns;
    ASSERT_EQ(GetColumnInfo(r.Get(), columns), S_OK);
    EXPECT_EQ(columns.size(), 3u);  // the length the read adds is its own
    CloseRowset(r);

    // As the server's UTF-8, a slice at a time, and as UTF-16.
    r = Open(u"SELECT OverflowID,InUse,Datum FROM tblQDatumOverflow130 WHERE ( OverflowID = ? )",
             RowsetProperties::None, RowLayout::DatumStream);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->UseUtf8Text(), S_OK);
    ASSERT_EQ(r->Requery(2), S_OK);
    ASSERT_EQ(MoveFirst(r.Get()), S_OK) << N(TakeErrorText());
    EXPECT_TRUE(r->DatumStreamIsUtf8());
    EXPECT_EQ(r->DatumBuffer().DatumLength, text8.size());
    const std::vector<unsigned char> back = ReadAll(r->DatumBuffer().Datum.Get());
    EXPECT_TRUE(std::string(back.begin(), back.end()) == text8);
    ASSERT_EQ(r->Requery(1), S_OK);
    ASSERT_EQ(MoveFirst(r.Get()), S_OK);
    EXPECT_FALSE(r->DatumStreamIsUtf8());
    ASSERT_NE(r->DatumUtf8(), nullptr);
    EXPECT_EQ(*r->DatumUtf8(), "short");
    CloseRowset(r);
    r = Open(u"SELECT OverflowID,InUse,Datum FROM tblQDatumOverflow130 WHERE ( OverflowID = 2 )",
             RowsetProperties::None, RowLayout::DatumStream);
    ASSERT_TRUE(r);
    ASSERT_EQ(MoveFirst(r.Get()), S_OK) << N(TakeErrorText());
    EXPECT_EQ(r->DatumBuffer().DatumLength, text.size() * 2);
    EXPECT_TRUE(AsText(ReadAll(r->DatumBuffer().Datum.Get())) == text);
    CloseRowset(r);
    EXPECT_EQ(pq_->CommitTransaction(), S_OK) << N(TakeErrorText());
}

// A long value whose stream fails part way, or gives fewer bytes than its
// length, stores nothing and leaves the transaction unable to commit; a
// blob larger than the server's 1 GB field is refused before a byte is read.
TEST_F(Postgres, ALongValueThatCannotBeStoredWhole) {
    std::u16string text;
    while (text.size() < 400000) text += u"x\u00e9\U0001F600";
    std::vector<unsigned char> blob(600000, 0x5a);
    struct Case {
        const char* name;
        bool isText;
        std::vector<unsigned char> bytes;
        std::uint64_t length;
        std::size_t failAt;
        const char* message;
        bool breaks;  // the transaction cannot commit
    } cases[] = {
        {"text cut", true, Utf16LeBytes(text), text.size() * 2, 300001, "the payload ends here", true},
        {"blob cut", false, blob, blob.size(), 400000, "the payload ends here", true},
        {"blob short", false, blob, blob.size() + 10, SIZE_MAX,
         "gave 600000 bytes where its length says 600010", true},
        {"blob too big", false, blob, 1073741824, SIZE_MAX, "at most 1073741823 bytes", false},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(pq_->BeginTransaction(false), S_OK) << c.name;
        ComPtr<IRowset> r = Open(c.isText ? kOverflowRowDefaultSql : kBlobRowDefaultSql,
                                 RowsetProperties::Append, RowLayout::DatumStream);
        ASSERT_TRUE(r);
        EXPECT_EQ(InsertDatum(r.Get(), 1, u"before"), S_OK) << c.name;
        DatumStreamRow& row = r->DatumBuffer();
        row.Id = 2;
        row.InUse = -1;
        row.Datum = ComPtr<ISequentialStream>(new CutStream(c.bytes, c.failAt));
        row.DatumLength = c.length;
        row.DatumLengthExact = true;
        row.DatumStatus = DBSTATUS_S_OK;
        EXPECT_TRUE(FAILED(InsertRow(r.Get()))) << c.name;
        const std::string error = N(TakeErrorText());
        EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": " << error;
        CloseRowset(r);
        if (c.breaks) {
            EXPECT_TRUE(FAILED(pq_->CommitTransaction())) << c.name;
        }
        GetErrorInfo();
        pq_->AbortTransaction();
        GetErrorInfo();
        EXPECT_EQ(QueryInt(u"SELECT count(*) FROM tblQDatumOverflow130"), 0) << c.name;
        EXPECT_EQ(QueryInt(u"SELECT count(*) FROM tblQDatumBlob170"), 0) << c.name;
    }
}

TEST_F(Postgres, AWrongPasswordSaysSoWithoutShowingIt) {
    const std::u16string wrong = u"not-the-password-42";
    const InitProperties links[] = {
        MsdasqlLink(ConnectWith({{u"PWD", wrong}})),
        Link({{u"Provider", u"PostgreSQL"},
              {u"Data Source", *odbc::FindKey(pairs_, u"Server") + u":" + *odbc::FindKey(pairs_, u"Port")},
              {u"Location", *odbc::FindKey(pairs_, u"Database")},
              {u"User ID", *odbc::FindKey(pairs_, u"UID")},
              {u"Password", wrong}}),
    };
    for (const InitProperties& link : links) {
        ComPtr<IDataSource> ds;
        ASSERT_EQ(CreatePostgresDataSource(link, ds), S_OK) << N(TakeErrorText());
        EXPECT_EQ(ds->Initialize(), DB_SEC_E_AUTH_FAILED);
        const std::string text = N(TakeErrorText());
        EXPECT_NE(text.find("password authentication failed"), std::string::npos) << text;
        EXPECT_EQ(text.find(N(wrong)), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace tq::db::test

// The data-access contract (dataaccess.h), run against every registered
// backend: walking rowsets, widths, which rowsets insert, duplicate keys,
// transactions, and long values through streams. Behaviour that differs
// between backends is tested beside each backend.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "backendkit.h"
#include "platform/crt/utf.h"
#include "platform/dataaccess/dataaccesstest.h"
#include "platform/dataaccess/streams.h"

namespace tq::db::contract {
namespace {

using namespace dbtest;

// Folds both texts through AsciiLower before searching, so a word in another letter case still
// matches; an empty part always matches, since find of an empty string returns 0.
bool HasIgnoringCase(const std::u16string& text, std::u16string_view part) {
    std::u16string a, b;
    for (char16_t c : text) a += AsciiLower(c);
    for (char16_t c : part) b += AsciiLower(c);
    return a.find(b) != std::u16string::npos;
}

// Runs once per registered backend name; each test gets a fresh kit and database, one connected
// data source and one session on it, all released again in TearDown.
class DataAccessContract : public ::testing::TestWithParam<std::string> {
  protected:
    void SetUp() override {
        kit_ = MakeKit(GetParam());
        kit_->SetUp();
        // When the kit skipped the test or failed it fatally, nothing is connected: ds_ and
        // session_ stay empty, gtest does not run the body, and TearDown copes with the nulls.
        if (IsSkipped() || HasFatalFailure()) return;
        ds_ = kit_->Connect();
        ASSERT_TRUE(ds_) << Narrow(TakeErrorText());
        // A failed ASSERT here returns only from SetUp, and the fatal failure still keeps the test
        // body from running.
        ASSERT_EQ(OpenSession(ds_.Get(), session_), S_OK) << Narrow(TakeErrorText());
    }

    void TearDown() override {
        // Aborts whatever transaction a failed test left open so the database is not held when the
        // kit tears it down; the result is not checked, since a test that committed or aborted
        // leaves nothing to abort.
        if (ds_) ds_->AbortTransaction();
        // Drops the error record the abort may have left, as after the expected failures in the
        // tests, so it does not carry into the next test.
        GetErrorInfo();
        // The session goes before the data source it was opened on, and both before the kit's
        // TearDown.
        session_ = nullptr;
        ds_ = nullptr;
        if (kit_) kit_->TearDown();
    }

    void Exec(const std::u16string& sql) {
        // An ASSERT inside a helper ends only the helper, not the calling test; the message
        // carries the SQL and the backend's error text.
        ASSERT_EQ(ExecuteCommand(session_.Get(), sql), S_OK) << Narrow(sql) << "\n"
                                                             << Narrow(TakeErrorText());
    }

    ComPtr<IRowset> Rowset(const char16_t* sql, RowsetProperties props, RowLayout layout,
                           ISession* session = nullptr) {
        ComPtr<IRowset> r;
        // A failed open is an EXPECT, not an ASSERT: the helper still returns, with r null, and
        // callers ASSERT_TRUE on it themselves.
        EXPECT_EQ(OpenCommandRowset(session ? session : session_.Get(), sql, props, layout, r), S_OK)
            << Narrow(TakeErrorText());
        return r;
    }

    // The attribute names in AttributeID order, through a session.
    std::vector<std::u16string> AttributeNames(ISession* session = nullptr) {
        // Reads through the given session or the fixture's own, so a test can compare what two
        // sessions or connections see.
        ComPtr<IRowset> r = Rowset(
            u"SELECT AttributeID, OID, Attribute, CaseID, DatumA, DatumB FROM "
            u"tblQAttributes130 ORDER BY AttributeID",
            RowsetProperties::None, RowLayout::Attribute, session);
        std::vector<std::u16string> names;
        // An empty list when the query fails, so the caller's comparison fails instead of using a
        // null rowset.
        if (!r) return names;
        while (MoveNext(r.Get()) == S_OK) names.push_back(r->AttributeBuffer().Attribute);
        CloseRowset(r);
        return names;
    }

    // The overflow rows' ids in order.
    std::vector<std::int32_t> OverflowIds() {
        ComPtr<IRowset> r =
            Rowset(u"SELECT OverflowID, InUse, Datum FROM tblQDatumOverflow130 ORDER BY OverflowID",
                   RowsetProperties::None, RowLayout::DatumStream);
        std::vector<std::int32_t> ids;
        // As in AttributeNames: no rowset gives no ids.
        if (!r) return ids;
        while (MoveNext(r.Get()) == S_OK) ids.push_back(r->DatumBuffer().Id);
        CloseRowset(r);
        return ids;
    }

    // Owned for the whole test; ds_ and session_ come from its Connect and are released before its
    // TearDown.
    std::unique_ptr<BackendKit> kit_;
    ComPtr<IDataSource> ds_;
    ComPtr<ISession> session_;
};

TEST_P(DataAccessContract, AWalkEndsWithAClearedBufferAndMoveFirstStartsAgain) {
    ComPtr<IRowset> empty = Rowset(nullptr, RowsetProperties::None, RowLayout::Attribute);
    ASSERT_TRUE(empty);
    // Junk in every field shows that reaching the end clears the buffer rather than leaving stale
    // values.
    empty->AttributeBuffer() = {7, 8, u"junk", 9, u"junk", u"junk"};
    EXPECT_EQ(MoveNext(empty.Get()), DB_S_ENDOFROWSET);
    EXPECT_EQ(empty->AttributeBuffer().Attribute, u"");
    EXPECT_EQ(empty->AttributeBuffer().DatumA, u"");
    EXPECT_EQ(empty->AttributeBuffer().OID, 0);
    // On an empty rowset MoveFirst also reports the end, and walking again is no error.
    EXPECT_EQ(MoveFirst(empty.Get()), DB_S_ENDOFROWSET);
    EXPECT_EQ(MoveNext(empty.Get()), DB_S_ENDOFROWSET);
    ComPtr<IRowset> d;
    ASSERT_EQ(OpenTableRowset(session_.Get(), u"tblQDatumBlob170", RowLayout::DatumStream, d), S_OK);
    // A stream left in the datum buffer is released at the end of the rowset, so the row then
    // holds no stream.
    d->DatumBuffer().Datum = MemoryReadStream::Create({1, 2});
    EXPECT_EQ(MoveNext(d.Get()), DB_S_ENDOFROWSET);
    EXPECT_FALSE(d->DatumBuffer().Datum);
    CloseRowset(d);
    // CloseRowset also empties the caller's pointer.
    EXPECT_FALSE(d);

    ComPtr<IRowset> ins = Rowset(kAttributeRowDefaultSql, RowsetProperties::Append, RowLayout::Attribute);
    ASSERT_TRUE(ins);
    // An append rowset reports change before any row is inserted, and has no rows to walk.
    EXPECT_TRUE(ins->HasChange());
    EXPECT_EQ(MoveNext(ins.Get()), DB_S_ENDOFROWSET);
    // Two-, three- and four-byte characters, XML specials and a CR LF, all of which must come back
    // unchanged.
    const std::u16string accents = u"Gr\u00fc\u00dfe \u4e16\u754c \U0001F600 <&\"'>\r\n";
    ASSERT_EQ(InsertAttributeRow(ins.Get(), 7, 1, u"Name", accents, u"tail"), S_OK)
        << Narrow(TakeErrorText());
    ASSERT_EQ(InsertAttributeRow(ins.Get(), 8, 1, u"Empty", u""), S_OK) << Narrow(TakeErrorText());
    // The largest int32 AttributeID and a negative OID check that the whole integer range is kept.
    ASSERT_EQ(InsertAttributeRow(ins.Get(), 2147483647, -5, u"Name", u"#17#18"), S_OK)
        << Narrow(TakeErrorText());
    CloseRowset(ins);

    ComPtr<IRowset> r = Rowset(
        u"SELECT AttributeID, OID, Attribute, CaseID, DatumA, DatumB FROM tblQAttributes130 ORDER BY "
        u"AttributeID",
        RowsetProperties::None, RowLayout::Attribute);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->HasChange());
    ASSERT_EQ(MoveNext(r.Get()), S_OK);
    // A reference to the buffer: each MoveNext refills the same object, so row shows whichever row
    // was fetched last.
    const AttributeRow& row = r->AttributeBuffer();
    EXPECT_EQ(row.AttributeID, 7);
    EXPECT_EQ(row.OID, 1);
    EXPECT_EQ(Narrow(row.Attribute), "Name");
    EXPECT_EQ(Narrow(row.DatumA), Narrow(accents));
    EXPECT_EQ(Narrow(row.DatumB), "tail");
    ASSERT_EQ(MoveNext(r.Get()), S_OK);
    EXPECT_EQ(row.AttributeID, 8);
    EXPECT_TRUE(row.DatumA.empty());
    ASSERT_EQ(MoveNext(r.Get()), S_OK);
    EXPECT_EQ(row.AttributeID, 2147483647);
    EXPECT_EQ(row.OID, -5);
    EXPECT_EQ(Narrow(row.DatumA), "#17#18");
    EXPECT_EQ(MoveNext(r.Get()), DB_S_ENDOFROWSET);
    // Past the last row the buffer is cleared again, as for the empty rowset above.
    EXPECT_EQ(row.AttributeID, 0);
    EXPECT_TRUE(row.Attribute.empty() && row.DatumA.empty() && row.DatumB.empty());
    EXPECT_EQ(MoveNext(r.Get()), DB_S_ENDOFROWSET);
    // MoveFirst after the end restarts the walk at AttributeID 7.
    ASSERT_EQ(MoveFirst(r.Get()), S_OK);
    EXPECT_EQ(row.AttributeID, 7);
    CloseRowset(r);

    r = Rowset(
        u"SELECT AttributeID, OID, Attribute, CaseID, DatumA, DatumB FROM tblQAttributes130 WHERE OID > 5",
        RowsetProperties::None, RowLayout::Attribute);
    ASSERT_TRUE(r);
    // A query matching nothing still clears a value set by hand.
    r->AttributeBuffer().Attribute = u"left over";
    EXPECT_EQ(MoveNext(r.Get()), DB_S_ENDOFROWSET);
    EXPECT_TRUE(r->AttributeBuffer().Attribute.empty());
}

TEST_P(DataAccessContract, TooWideValuesAreCutOnFetchAndRefusedOnInsert) {
    Exec(
        u"CREATE TABLE wide (AttributeID integer, OID integer, Attribute text, CaseID integer, DatumA text, "
        u"DatumB text)");
    // 300 characters in Attribute and 2100 in DatumA exceed the widths 255 and 2016 that the fetch
    // below cuts them to.
    Exec(u"INSERT INTO wide VALUES (11, 1, '" + std::u16string(300, u'a') + u"', 0, '" +
         std::u16string(2100, u'b') + u"', 'tail')");
    Exec(u"INSERT INTO wide VALUES (12, 2, 'fine', 0, 'x', 'y')");
    ComPtr<IRowset> r =
        Rowset(u"SELECT AttributeID, OID, Attribute, CaseID, DatumA, DatumB FROM wide ORDER BY OID",
               RowsetProperties::None, RowLayout::Attribute);
    ASSERT_TRUE(r);
    // The row still arrives, cut to the bound widths, with DB_S_ERRORSOCCURRED instead of S_OK.
    EXPECT_EQ(MoveNext(r.Get()), DB_S_ERRORSOCCURRED);  // the row comes, cut
    EXPECT_EQ(r->AttributeBuffer().AttributeID, 11);
    EXPECT_EQ(r->AttributeBuffer().Attribute, std::u16string(255, u'a'));
    EXPECT_EQ(r->AttributeBuffer().DatumA, std::u16string(2016, u'b'));
    EXPECT_EQ(r->AttributeBuffer().DatumB, u"tail");
    // A cut row does not end the walk; the next row reads normally.
    EXPECT_EQ(MoveNext(r.Get()), S_OK);
    EXPECT_EQ(r->AttributeBuffer().Attribute, u"fine");
    EXPECT_EQ(MoveNext(r.Get()), DB_S_ENDOFROWSET);
    CloseRowset(r);

    // Too wide for the bound width: refused before anything is stored.
    ComPtr<IRowset> ins = Rowset(nullptr, RowsetProperties::Append, RowLayout::Attribute);
    ASSERT_TRUE(ins);
    // Each case is one character over its width, 256 against 255 for Attribute and 2017 against
    // 2016 for DatumB; column is the name the error text must contain.
    const struct {
        std::u16string name, a, b;
        const char16_t* column;
    } refused[] = {
        {std::u16string(256, u'n'), u"a", u"", u"attribute"},
        {u"N", u"a", std::u16string(2017, u'b'), u"datumb"},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(InsertAttributeRow(ins.Get(), 1, 1, c.name, c.a, c.b), DB_E_ERRORSOCCURRED)
            << Narrow(c.column);
        const std::u16string error = TakeErrorText();
        // Compared ignoring case, so the column's name may appear in any letter case.
        EXPECT_TRUE(HasIgnoringCase(error, c.column)) << Narrow(error);
    }
    // Exactly 255 name characters and 1800 in each Datum lie within the widths, so this row is
    // taken.
    EXPECT_EQ(InsertAttributeRow(ins.Get(), 2, 2, std::u16string(255, u'n'), std::u16string(1800, u'a'),
                                 std::u16string(1800, u'b')),
              S_OK)
        << Narrow(TakeErrorText());
    CloseRowset(ins);
    // Only the accepted row is stored: neither refusal left a partial row behind.
    EXPECT_EQ(AttributeNames(), std::vector<std::u16string>{std::u16string(255, u'n')});
}

TEST_P(DataAccessContract, OnlyRowsetsOpenedForChangeInsert) {
    Exec(
        u"INSERT INTO tblQAttributes130 (OID, Attribute, CaseID, DatumA, DatumB, AttributeID) "
        u"VALUES (1, 'GlobalsClass::EFDate', 0, '2026', '', 5)");
    ComPtr<IRowset> r = Rowset(kAttributeRowDefaultSql, RowsetProperties::None, RowLayout::Attribute);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->HasChange());
    // A rowset opened without change refuses to insert, and its error record names
    // IID_IRowsetChange.
    EXPECT_EQ(InsertAttributeRow(r.Get(), 2, 2, u"B", u"y"), E_NOINTERFACE);
    EXPECT_TRUE(TakeRecord().iid == IID_IRowsetChange);
    CloseRowset(r);
    ComPtr<IRowset> t;
    ASSERT_EQ(OpenTableRowset(session_.Get(), u"tblQDatumOverflow130", RowLayout::DatumStream, t), S_OK);
    EXPECT_FALSE(t->HasChange());
    // A table rowset in DatumStream layout refuses inserts the same way.
    EXPECT_EQ(InsertDatumRow(t.Get(), 1, -1, std::nullopt), E_NOINTERFACE);
    GetErrorInfo();
    CloseRowset(t);

    // ChangeInsert runs the query and inserts while its rows are read.
    r = Rowset(
        u"SELECT AttributeID, OID, Attribute, CaseID, DatumA, DatumB FROM tblQAttributes130 "
        u"WHERE Attribute = 'GlobalsClass::EFDate'",
        RowsetProperties::ChangeInsert, RowLayout::Attribute);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->HasChange());
    // The existing row is read first, then a row is inserted while the rowset stays open.
    ASSERT_EQ(MoveFirst(r.Get()), S_OK);
    EXPECT_EQ(r->AttributeBuffer().DatumA, u"2026");
    EXPECT_EQ(InsertAttributeRow(r.Get(), 6, 1, u"GlobalsClass::EFRestore", u"<DS/>"), S_OK)
        << Narrow(TakeErrorText());
    CloseRowset(r);
    // Both rows come back, in AttributeID order 5 then 6.
    EXPECT_EQ(AttributeNames(),
              (std::vector<std::u16string>{u"GlobalsClass::EFDate", u"GlobalsClass::EFRestore"}));

    // An insert rowset needs the columns of one table to derive its INSERT from.
    ComPtr<IRowset> none;
    // OverflowID + 1 is an expression, not a column of one table, so opening for Insert fails,
    // leaves none null, and the record names the form required.
    EXPECT_TRUE(FAILED(OpenCommandRowset(session_.Get(),
                                         u"SELECT OverflowID + 1, InUse, Datum FROM tblQDatumOverflow130",
                                         RowsetProperties::Insert, RowLayout::DatumStream, none)));
    EXPECT_TRUE(Has(TakeRecord().description, u"SELECT columns FROM table"));
    EXPECT_FALSE(none);
}

// A restore skips a row whose key is taken and goes on; nothing else of the
// transaction is lost, whatever the DBMS does with a failed statement. A
// backend that writes rows in bulk finds the repeat when it writes them and
// hands the row out instead.
TEST_P(DataAccessContract, ADuplicateKeyIsAnIntegrityViolationAndTheTransactionGoesOn) {
    // Queuing backends accept the repeat now and hand it out through TakeSkippedRows; the others
    // refuse it at once with an integrity record.
    const bool queued = kit_->QueuesInserts();
    ASSERT_EQ(ds_->BeginTransaction(false), S_OK) << Narrow(TakeErrorText());
    ComPtr<IRowset> attrs = Rowset(kAttributeRowDefaultSql, RowsetProperties::Append, RowLayout::Attribute);
    ComPtr<IRowset> over = Rowset(kOverflowRowDefaultSql, RowsetProperties::Insert, RowLayout::DatumStream);
    ASSERT_TRUE(attrs && over);
    ASSERT_EQ(InsertAttributeRow(attrs.Get(), 1, 1, u"A", u"first"), S_OK) << Narrow(TakeErrorText());
    if (queued) {
        // Repeats OID 1 and name A under a new AttributeID, so the key broken is the one over OID
        // and Attribute.
        EXPECT_EQ(InsertAttributeRow(attrs.Get(), 2, 1, u"A", u"again"), S_OK) << Narrow(TakeErrorText());
    } else {
        EXPECT_EQ(InsertAttributeRow(attrs.Get(), 2, 1, u"A", u"again"), DB_E_INTEGRITYVIOLATION);
        const ProviderErrorRecord record = TakeRecord();
        EXPECT_EQ(record.hr, DB_E_INTEGRITYVIOLATION);
        // The record's text must contain the backend's own word for a duplicate key.
        EXPECT_TRUE(Has(record.description, kit_->DuplicateKeyWord())) << Narrow(record.description);
    }
    ASSERT_EQ(InsertAttributeRow(attrs.Get(), 3, 1, u"B", u"second"), S_OK) << Narrow(TakeErrorText());

    // Overflow keys are the restore's own and never repeat; a backend that
    // inserts at once still refuses a repeat row by row.
    const std::u16string big(300000, u'z');  // longer than one piece of a stream
    // 300000 units are 600000 bytes, so this value goes in as more than one stream piece.
    ASSERT_EQ(InsertDatumRow(over.Get(), 1, -1, Utf16Bytes(big)), S_OK) << Narrow(TakeErrorText());
    if (!queued) {
        // A repeated OverflowID is refused with short and with long data alike, each record
        // discarded.
        EXPECT_EQ(InsertDatumRow(over.Get(), 1, -1, Utf16Bytes(u"short")), DB_E_INTEGRITYVIOLATION);
        GetErrorInfo();
        EXPECT_EQ(InsertDatumRow(over.Get(), 1, -1, Utf16Bytes(big)), DB_E_INTEGRITYVIOLATION);
        GetErrorInfo();
    }
    ASSERT_EQ(InsertDatumRow(over.Get(), 2, -1, Utf16Bytes(u"short")), S_OK) << Narrow(TakeErrorText());
    std::vector<AttributeRow> skipped;
    ASSERT_EQ(session_->TakeSkippedRows(skipped), S_OK) << Narrow(TakeErrorText());
    // Queuing backends hand out exactly the repeated row, AttributeID 2; the others skipped
    // nothing, having refused it.
    ASSERT_EQ(skipped.size(), queued ? 1u : 0u);
    if (queued) {
        EXPECT_EQ(skipped[0].AttributeID, 2);
        EXPECT_EQ(skipped[0].DatumA, u"again");
    }

    // Other failing statements are undone alone.
    EXPECT_EQ(
        ExecuteCommand(session_.Get(),
                       u"INSERT INTO tblQAttributes130 (OID, Attribute, CaseID, DatumA, DatumB, AttributeID) "
                       u"VALUES (1, 'A', 0, 'x', '', 9)"),
        DB_E_INTEGRITYVIOLATION);
    GetErrorInfo();
    // A syntax error is refused with DB_E_ERRORSINCOMMAND and the backend's own word for it.
    EXPECT_EQ(ExecuteCommand(session_.Get(), u"SELEC nonsense"), DB_E_ERRORSINCOMMAND);
    EXPECT_TRUE(Has(TakeErrorText(), kit_->SyntaxErrorWord()));
    // This insert after both failures still succeeds, so neither failed statement ended the
    // transaction.
    ASSERT_EQ(InsertAttributeRow(attrs.Get(), 4, 2, u"A", u"third"), S_OK) << Narrow(TakeErrorText());
    CloseRowset(attrs);
    CloseRowset(over);
    ASSERT_EQ(ds_->CommitTransaction(), S_OK) << Narrow(TakeErrorText());

    // AttributeIDs 1, 3 and 4 were kept; the repeat with ID 2 is absent on every backend.
    EXPECT_EQ(AttributeNames(), (std::vector<std::u16string>{u"A", u"B", u"A"}));
    EXPECT_EQ(OverflowIds(), (std::vector<std::int32_t>{1, 2}));
    ComPtr<IRowset> r =
        Rowset(u"SELECT OverflowID, InUse, Datum FROM tblQDatumOverflow130 WHERE OverflowID = 1",
               RowsetProperties::None, RowLayout::DatumStream);
    ASSERT_TRUE(r);
    ASSERT_EQ(MoveNext(r.Get()), S_OK);
    std::u16string back;
    // Read back in 8192-byte chunks and compared whole, so no piece boundary lost or doubled a
    // unit.
    ASSERT_EQ(ReadDatumStream(r->DatumBuffer().Datum.Get(), 8192, back), S_OK);
    EXPECT_TRUE(back == big);
}

// One transaction spans every session of a data source; other connections
// see its work only when it is committed, and a data source released in the
// middle of one undoes it.
TEST_P(DataAccessContract, TransactionsCommitAbortAndSpanSessions) {
    Exec(
        u"INSERT INTO tblQAttributes130 (OID, Attribute, CaseID, DatumA, DatumB, AttributeID) "
        u"VALUES (1, 'Kept', 0, 'as it was', '', 1)");
    ComPtr<ISession> other;
    ASSERT_EQ(OpenSession(ds_.Get(), other), S_OK);
    ASSERT_EQ(ds_->BeginTransaction(false), S_OK) << Narrow(TakeErrorText());
    // A second BeginTransaction on the same data source fails while one is open.
    EXPECT_TRUE(FAILED(ds_->BeginTransaction(false)));  // one at a time
    GetErrorInfo();
    // Deleted through session_ and inserted through other: both sessions then see only New, so the
    // one transaction covers both.
    EXPECT_EQ(ExecuteCommand(session_.Get(), u"DELETE FROM tblQAttributes130", RowsetProperties::Delete),
              S_OK)
        << Narrow(TakeErrorText());
    ComPtr<IRowset> r = Rowset(nullptr, RowsetProperties::Append, RowLayout::Attribute, other.Get());
    ASSERT_TRUE(r);
    EXPECT_EQ(InsertAttributeRow(r.Get(), 2, 2, u"New", u"gone after the rollback"), S_OK)
        << Narrow(TakeErrorText());
    CloseRowset(r);
    EXPECT_EQ(AttributeNames(), std::vector<std::u16string>{u"New"});
    EXPECT_EQ(AttributeNames(other.Get()), std::vector<std::u16string>{u"New"});
    // Aborting undoes the delete and the insert alike, leaving only Kept.
    ASSERT_EQ(ds_->AbortTransaction(), S_OK) << Narrow(TakeErrorText());
    // After the abort neither commit nor abort has a transaction to end.
    EXPECT_TRUE(FAILED(ds_->CommitTransaction()));  // nothing left to commit
    GetErrorInfo();
    EXPECT_TRUE(FAILED(ds_->AbortTransaction()));
    GetErrorInfo();
    EXPECT_EQ(AttributeNames(other.Get()), std::vector<std::u16string>{u"Kept"});

    ComPtr<IDataSource> second = kit_->Connect();
    ASSERT_TRUE(second);
    ComPtr<ISession> elsewhere;
    ASSERT_EQ(OpenSession(second.Get(), elsewhere), S_OK);
    ASSERT_EQ(ds_->BeginTransaction(false), S_OK);
    Exec(
        u"INSERT INTO tblQAttributes130 (OID, Attribute, CaseID, DatumA, DatumB, AttributeID) "
        u"VALUES (2, 'Committed', 0, 'x', '', 2)");
    ASSERT_EQ(ds_->CommitTransaction(), S_OK) << Narrow(TakeErrorText());
    // The second connection sees the committed row once CommitTransaction returns.
    EXPECT_EQ(AttributeNames(elsewhere.Get()), (std::vector<std::u16string>{u"Kept", u"Committed"}));

    {
        // This data source and its session are released at the end of the block with their
        // transaction still open.
        ComPtr<IDataSource> dropped = kit_->Connect();
        ASSERT_TRUE(dropped);
        ComPtr<ISession> s;
        ASSERT_EQ(OpenSession(dropped.Get(), s), S_OK);
        ASSERT_EQ(dropped->BeginTransaction(false), S_OK);
        ASSERT_EQ(ExecuteCommand(s.Get(),
                                 u"INSERT INTO tblQAttributes130 (OID, Attribute, CaseID, DatumA, DatumB, "
                                 u"AttributeID) VALUES (3, 'Dropped', 0, 'x', '', 3)"),
                  S_OK);
    }
    // Dropped never appears: releasing the data source undid its open transaction.
    EXPECT_EQ(AttributeNames(elsewhere.Get()), (std::vector<std::u16string>{u"Kept", u"Committed"}));
}

// Long text (with characters outside the BMP across every piece boundary)
// and blobs of several MB go in and come back exactly; NULL and empty stay
// apart; text of an odd number of bytes is no UTF-16 and is refused.
TEST_P(DataAccessContract, LongTextAndBlobsRoundTripThroughStreams) {
    const std::u16string text = LongMixedText(1500000);
    // An odd byte count, 5 MiB plus 3, beside 1500000 units of text.
    const std::vector<unsigned char> blob = RandomBytes(5 * 1024 * 1024 + 3);

    ComPtr<IRowset> over = Rowset(nullptr, RowsetProperties::Append, RowLayout::DatumStream);
    ComPtr<IRowset> blobs = Rowset(kBlobRowDefaultSql, RowsetProperties::Append, RowLayout::DatumStream);
    ASSERT_TRUE(over && blobs);
    EXPECT_EQ(InsertDatumRow(over.Get(), 1, -1, Utf16Bytes(text)), S_OK) << Narrow(TakeErrorText());
    // No value stores NULL, with InUse 0 marking that row.
    EXPECT_EQ(InsertDatumRow(over.Get(), 2, 0, std::nullopt), S_OK) << Narrow(TakeErrorText());
    // An empty vector stores an empty value, not NULL.
    EXPECT_EQ(InsertDatumRow(over.Get(), 3, 1, std::vector<unsigned char>{}), S_OK)
        << Narrow(TakeErrorText());
    // Three bytes cannot be UTF-16 text, so the row is refused and the record says odd number.
    EXPECT_EQ(InsertDatumRow(over.Get(), 4, -1, std::vector<unsigned char>{'a', 0, 'b'}),
              DB_E_ERRORSOCCURRED);
    EXPECT_TRUE(Has(TakeRecord().description, u"odd number")) << "odd number of bytes";
    EXPECT_EQ(InsertDatumRow(blobs.Get(), 1, -1, blob), S_OK) << Narrow(TakeErrorText());
    EXPECT_EQ(InsertDatumRow(blobs.Get(), 2, -1, std::vector<unsigned char>{0, 1, 2}), S_OK)
        << Narrow(TakeErrorText());
    EXPECT_EQ(InsertDatumRow(blobs.Get(), 3, -1, std::vector<unsigned char>{}), S_OK)
        << Narrow(TakeErrorText());
    CloseRowset(over);
    CloseRowset(blobs);

    ComPtr<IRowset> r =
        Rowset(u"SELECT OverflowID, InUse, Datum FROM tblQDatumOverflow130 ORDER BY OverflowID",
               RowsetProperties::None, RowLayout::DatumStream);
    ASSERT_TRUE(r);
    const DatumStreamRow& row = r->DatumBuffer();
    ASSERT_EQ(MoveNext(r.Get()), S_OK);
    EXPECT_EQ(row.Id, 1);
    EXPECT_EQ(row.InUse, -1);
    // DatumLength counts bytes, two for each UTF-16 unit.
    EXPECT_EQ(row.DatumLength, text.size() * 2);
    std::u16string back;
    ASSERT_EQ(ReadDatumStream(row.Datum.Get(), 8192, back), S_OK);
    EXPECT_TRUE(back == text) << "length " << back.size() << " of " << text.size();
    ASSERT_EQ(MoveNext(r.Get()), S_OK);
    EXPECT_EQ(row.InUse, 0);
    // NULL reads as DBSTATUS_S_ISNULL with no stream at all.
    EXPECT_EQ(row.DatumStatus, DBSTATUS_S_ISNULL);
    EXPECT_FALSE(row.Datum);
    ASSERT_EQ(MoveNext(r.Get()), S_OK);
    EXPECT_EQ(row.InUse, 1);
    EXPECT_EQ(row.DatumStatus, DBSTATUS_S_OK);
    // Empty reads as status OK, length 0 and a stream that yields nothing, kept apart from NULL.
    EXPECT_EQ(row.DatumLength, 0u);
    ASSERT_TRUE(row.Datum);
    EXPECT_TRUE(StreamBytes(row.Datum.Get()).empty());
    EXPECT_EQ(MoveNext(r.Get()), DB_S_ENDOFROWSET);
    CloseRowset(r);

    r = Rowset(u"SELECT BlobID, InUse, Datum FROM tblQDatumBlob170 ORDER BY BlobID", RowsetProperties::None,
               RowLayout::DatumStream);
    ASSERT_TRUE(r);
    ASSERT_EQ(MoveNext(r.Get()), S_OK);
    EXPECT_EQ(r->DatumBuffer().DatumLength, blob.size());
    // The blob comes back byte for byte, its length reported in bytes.
    EXPECT_TRUE(StreamBytes(r->DatumBuffer().Datum.Get()) == blob);
    ASSERT_EQ(MoveNext(r.Get()), S_OK);
    EXPECT_EQ(StreamBytes(r->DatumBuffer().Datum.Get()), (std::vector<unsigned char>{0, 1, 2}));
    ASSERT_EQ(MoveNext(r.Get()), S_OK);
    EXPECT_EQ(r->DatumBuffer().DatumStatus, DBSTATUS_S_OK);
    ASSERT_TRUE(r->DatumBuffer().Datum);
    // An empty blob, like empty text, still gets a stream.
    EXPECT_TRUE(StreamBytes(r->DatumBuffer().Datum.Get()).empty());
    EXPECT_EQ(MoveNext(r.Get()), DB_S_ENDOFROWSET);
}

// Text read as UTF-8 is what the UTF-16 text makes, whichever way the
// backend fetches it: an attribute row's texts, a short Datum and one longer
// than a piece (pairs on the piece boundaries).
TEST_P(DataAccessContract, TextReadAsUtf8IsTheUtf16TextsUtf8) {
    const std::u16string name = u"n\u00e9 \U0001F600", a = u"a\u4e16\r\n\U00010348&<", b = u"\u00e9b";
    // The long text is sized from PieceBytes() so it spans several pieces and its pairs land on
    // their boundaries.
    const std::u16string shortText = u"short \U0001F600", longText = LongMixedText(PieceBytes() * 3 + 5);
    ComPtr<IRowset> attributes =
        Rowset(kAttributeRowDefaultSql, RowsetProperties::Append, RowLayout::Attribute);
    ComPtr<IRowset> over = Rowset(nullptr, RowsetProperties::Append, RowLayout::DatumStream);
    ASSERT_TRUE(attributes && over);
    EXPECT_EQ(InsertAttributeRow(attributes.Get(), 1, 7, name, a, b), S_OK) << Narrow(TakeErrorText());
    EXPECT_EQ(InsertDatumRow(over.Get(), 1, -1, Utf16Bytes(shortText)), S_OK) << Narrow(TakeErrorText());
    EXPECT_EQ(InsertDatumRow(over.Get(), 2, -1, Utf16Bytes(longText)), S_OK) << Narrow(TakeErrorText());
    CloseRowset(attributes);
    CloseRowset(over);

    ComPtr<IRowset> r = Rowset(kAttributeRowDefaultSql, RowsetProperties::None, RowLayout::Attribute);
    ASSERT_TRUE(r);
    // UTF-8 delivery is chosen before the first MoveNext; the row then lands in
    // AttributeUtf8Buffer.
    ASSERT_EQ(r->UseUtf8Text(), S_OK);
    ASSERT_EQ(MoveNext(r.Get()), S_OK);
    const AttributeRowUtf8* row = r->AttributeUtf8Buffer();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->AttributeID, 1);
    EXPECT_EQ(row->OID, 7);
    EXPECT_EQ(row->Attribute, Utf16ToUtf8(name));
    EXPECT_EQ(row->DatumA, Utf16ToUtf8(a));
    EXPECT_EQ(row->DatumB, Utf16ToUtf8(b));
    CloseRowset(r);

    r = Rowset(u"SELECT OverflowID, InUse, Datum FROM tblQDatumOverflow130 ORDER BY OverflowID",
               RowsetProperties::None, RowLayout::DatumStream);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->UseUtf8Text(), S_OK);
    for (const std::u16string& text : {shortText, longText}) {
        ASSERT_EQ(MoveNext(r.Get()), S_OK);
        std::string utf8;
        // A backend may hand the Datum out as a UTF-8 view or as a stream marked as UTF-8; either
        // must equal Utf16ToUtf8 of the inserted text.
        if (const std::string_view* view = r->DatumUtf8()) {
            utf8 = *view;
        } else {
            ASSERT_TRUE(r->DatumStreamIsUtf8());
            const std::vector<unsigned char> bytes = StreamBytes(r->DatumBuffer().Datum.Get());
            utf8.assign(bytes.begin(), bytes.end());
        }
        EXPECT_TRUE(utf8 == Utf16ToUtf8(text)) << "length " << text.size();
    }
    CloseRowset(r);
}

// Test names end in the backend's name, hence letters and digits only; BackendNames is called when
// gtest registers the tests, after the static RegisterBackend calls have run.
INSTANTIATE_TEST_SUITE_P(Every, DataAccessContract, ::testing::ValuesIn(BackendNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace tq::db::contract

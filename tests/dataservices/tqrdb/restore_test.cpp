// Restores into SQLite workspaces: round trips, the driver's cases, the
// fix-up, and damaged files that must leave the workspace as it was.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>

#include "enginetest.h"
#include "support/tracecapture.h"

namespace tq {
namespace {

using test::Contains;
using test::ErrorText;

const std::string kBom = "\xEF\xBB\xBF";

HRESULT RestoreFile(const std::string& folder, const std::string& file) {
    TQRDBEngine engine;
    HRESULT hr = test::OpenIn(engine, folder);
    EXPECT_EQ(hr, S_OK) << ErrorText();
    return SUCCEEDED(hr) ? engine.RestoreBackup(Widen(file)) : hr;
}

std::string BackupOf(const std::string& folder) {
    TQRDBEngine engine;
    EXPECT_EQ(test::OpenIn(engine, folder), S_OK) << ErrorText();
    EXPECT_EQ(engine.SaveBackup(u"round.tqbkp"), S_OK) << ErrorText();
    return test::ReadBytes(folder + "/round.tqbkp");
}

constexpr long kActualLength = -999999;

std::string Attr(int oid, const std::string& name, int kase, int aid, const std::string& datum,
                 long len = kActualLength) {
    return "<Attribute OID=\"" + std::to_string(oid) + "\" Name=\"" + name + "\" Case=\"" +
           std::to_string(kase) + "\" AttributeID=\"" + std::to_string(aid) + "\" DatumLen=\"" +
           std::to_string(len != kActualLength ? len : static_cast<long>(datum.size())) + "\">\r\n" + datum +
           "\r\n</Attribute>\r\n";
}

const std::string kWorked =
    kBom + "<Header Version=\"131\"/>\r\n<Attributes>\r\n" + Attr(12, "Tag &amp; No", 0, 345, "A<B&C") +
    "</Attributes>\r\n<Blobs>\r\n<Blob BlobId=\"7\" InUse=\"1\" BlobLen=\"4\">\r\nYWJj\r\n"
    "</Blob>\r\n</Blobs>\r\n";

TEST(Restore, WorkedExampleGivesItsRows) {
    test::TestWorkspace w;
    fixture::WorkspaceRows old;
    old.AddAttribute(99, u"old", 0, 1, u"replaced");
    fixture::CreateWorkspace(w.folder, old, {1000, true});
    test::WriteBytes(w.temp / "b.tqbkp", kWorked);
    ASSERT_EQ(RestoreFile(w.folder, w.temp / "b.tqbkp"), S_OK) << ErrorText();
    fixture::WorkspaceDb db(w.folder);
    auto rows = db.Attributes();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].OID, 12);
    EXPECT_EQ(rows[0].Attribute, u"Tag & No");
    EXPECT_EQ(rows[0].AttributeID, 345);
    EXPECT_EQ(db.Datum(rows[0]), u"A<B&C");
    auto blobs = db.Blobs();
    ASSERT_EQ(blobs.size(), 1u);
    EXPECT_EQ(blobs[0].BlobID, 7);
    EXPECT_EQ(blobs[0].InUse, -1);
    EXPECT_EQ(*blobs[0].Datum, (std::vector<unsigned char>{'a', 'b', 'c'}));
}

// The engine on a database it did not open: one in memory, made empty. The
// restore makes the tables in its transaction; the workspace backs up to the
// same bytes; a damaged file leaves it as it was.
TEST(Restore, IntoADatabaseInMemoryOpenedByTheCaller) {
    ComPtr<db::IDataSource> ds;
    ASSERT_EQ(db::OpenMemoryDataSource(ds), S_OK);
    test::TempFolder temp;
    test::WriteBytes(temp / "b.tqbkp", kWorked);
    test::WriteBytes(temp / "damaged.tqbkp", kBom + "<Header Version=\"131\"/>\r\n<Attributes>\r\n" +
                                                 Attr(1, "n", 0, 1, "cut", 9) + "</Attributes>\r\n");
    const auto open = [&](TQRDBEngine& engine, WorkspaceUse use) {
        std::uint8_t twelve = 1;
        ASSERT_EQ(engine.OpenWorkspaceOn(ds, twelve, use), S_OK) << ErrorText();
        EXPECT_EQ(twelve, 0);
    };
    const auto backup = [&] {
        TQRDBEngine engine;
        open(engine, WorkspaceUse::Backup);
        EXPECT_EQ(engine.SaveBackup(Widen(temp / "again.tqbkp")), S_OK) << ErrorText();
        return test::ReadBytes(temp / "again.tqbkp");
    };

    {
        TQRDBEngine engine;
        open(engine, WorkspaceUse::Restore);
        ASSERT_EQ(engine.RestoreBackup(Widen(temp / "b.tqbkp")), S_OK) << ErrorText();
    }
    EXPECT_EQ(backup(), kWorked);
    {
        TQRDBEngine engine;
        open(engine, WorkspaceUse::Restore);
        EXPECT_TRUE(FAILED(engine.RestoreBackup(Widen(temp / "damaged.tqbkp"))));
        GetErrorInfo();
    }
    EXPECT_EQ(backup(), kWorked);
}

// Restored and backed up again, a workspace gives its backup back byte for byte.
TEST(Restore, RoundTripIsExact) {
    struct Case {
        std::uint64_t seed, attributes, blobs;
        std::uint32_t chunk;
    } cases[] = {{1, 300, 12, 0}, {2, 200, 5, 10}, {3, 150, 0, 1000}, {4, 400, 20, 4001}};
    for (const Case& c : cases) {
        tq::test::TempFolder temp;
        fixture::GenerateOptions g;
        g.attributes = c.attributes;
        g.longPercent = 10;
        g.blobs = c.blobs;
        g.blobMax = 9000;
        g.chunkSize = c.chunk;
        g.seed = c.seed;
        fixture::GenerateWorkspace(temp / "source", g);
        const std::string first = BackupOf(temp / "source");
        test::WriteBytes(temp / "first.tqbkp", first);
        fixture::CreateEmptyWorkspace(temp / "target", {c.chunk, true});
        ASSERT_EQ(RestoreFile(temp / "target", temp / "first.tqbkp"), S_OK) << c.seed << ErrorText();
        EXPECT_EQ(BackupOf(temp / "target"), first) << "seed " << c.seed;
        // Every datum is stored again by the storage rule.
        fixture::WorkspaceDb db(temp / "target");
        for (const fixture::AttributeRecord& r : db.Attributes()) {
            const std::u16string datum = db.Datum(r);
            EXPECT_EQ(datum, fixture::GeneratedDatum(g, static_cast<std::uint64_t>(r.AttributeID)))
                << r.AttributeID;
            if (datum.size() <= 3600 && (datum.empty() || datum[0] != u'#')) {
                EXPECT_EQ(r.DatumA.value_or(u"") + r.DatumB.value_or(u""), datum);
            }
        }
    }
}

TEST(Restore, LongDatumsGoToOverflowRows) {
    test::TestWorkspace w;
    fixture::CreateEmptyWorkspace(w.folder, {1000, true});
    const std::string file = kBom + "<Header Version=\"131\"/>\r\n<Attributes>\r\n" +
                             Attr(1, "long", 0, 1, std::string(3601, 'x')) +
                             Attr(1, "row", 0, 2, std::string(3600, 'y')) + Attr(1, "hash", 0, 3, "#12") +
                             Attr(1, "short", 0, 4, std::string(1801, 'z')) + "</Attributes>\r\n";
    test::WriteBytes(w.temp / "b.tqbkp", file);
    ASSERT_EQ(RestoreFile(w.folder, w.temp / "b.tqbkp"), S_OK) << ErrorText();
    fixture::WorkspaceDb db(w.folder);
    auto rows = db.Attributes();  // hash, long, row, short
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[1].DatumA.value_or(u""), u"#1#2#3#4");
    auto overflow = db.Overflow();
    ASSERT_EQ(overflow.size(), 5u);
    EXPECT_EQ(overflow[3].Datum->size(), 601u);
    EXPECT_EQ(rows[2].DatumA->size(), 1800u);
    EXPECT_EQ(rows[2].DatumB->size(), 1800u);
    // A short datum that begins with "#" is kept through an overflow row.
    EXPECT_EQ(rows[0].DatumA.value_or(u""), u"#5");
    EXPECT_EQ(db.Datum(rows[0]), u"#12");
    EXPECT_EQ(rows[3].DatumB->size(), 1u);
}

// The rows of a workspace as text, to compare two restores.
std::vector<std::u16string> RowsOf(const std::string& folder) {
    fixture::WorkspaceDb db(folder);
    std::vector<std::u16string> out;
    const auto text = [](const std::optional<std::u16string>& t) { return t ? u"'" + *t + u"'" : u"NULL"; };
    for (const fixture::AttributeRecord& r : db.Attributes())
        out.push_back(Widen(std::to_string(r.OID) + "|" + std::to_string(r.CaseID) + "|" +
                            std::to_string(r.AttributeID) + "|") +
                      r.Attribute + u"|" + text(r.DatumA) + u"|" + text(r.DatumB));
    for (const fixture::OverflowRecord& r : db.Overflow())
        out.push_back(Widen(std::to_string(r.OverflowID) + "|" + std::to_string(r.InUse) + "|") +
                      text(r.Datum));
    return out;
}

// The rows the storage rule gives a datum, worked out in UTF-16 units: in
// the row split at 1800 units (before a pair the split would cut), or in
// chunks of chunkSize units (one less where a chunk would end inside a pair)
// numbered from nextId on.
void AddRulesRows(std::vector<std::u16string>& rows, int oid, std::u16string_view name, int attributeId,
                  std::u16string_view units, std::uint32_t chunkSize, int& nextId) {
    const auto cutsPair = [](std::u16string_view t, std::size_t at) {
        return at > 0 && at < t.size() && IsHighSurrogate(t[at - 1]) && IsLowSurrogate(t[at]);
    };
    const auto split = [&](std::u16string_view t) {
        return t.size() <= 1800 ? t.size() : cutsPair(t, 1800) ? 1799 : 1800;
    };
    std::u16string inRow(units);
    if (units.size() > 3600 || (!units.empty() && units[0] == u'#') || units.size() - split(units) > 1800) {
        inRow.clear();
        for (std::size_t pos = 0; pos < units.size();) {
            std::size_t len = std::min<std::size_t>(units.size() - pos, chunkSize);
            if (len > 1 && cutsPair(units, pos + len)) --len;
            rows.push_back(Widen(std::to_string(nextId) + "|-1|'") + std::u16string(units.substr(pos, len)) +
                           u"'");
            inRow += Widen("#" + std::to_string(nextId++));
            pos += len;
        }
    }
    const std::size_t a = split(inRow);
    rows.push_back(Widen(std::to_string(oid) + "|0|" + std::to_string(attributeId) + "|") +
                   std::u16string(name) + u"|'" + inRow.substr(0, a) + u"'|'" + inRow.substr(a) + u"'");
}

// The restore takes datums to SQLite as the file's UTF-8 where it is UTF-8
// proper, and as UTF-16 otherwise: the rows are the ones the storage rule
// gives the datum's units, whatever the datum holds.
TEST(Restore, RowsAreTheRulesRowsOfTheUnits) {
    const std::string emoji = "\xF0\x9F\x98\x80", cjk = "\xE4\xB8\xAD";
    std::string cjk1800;
    for (int i = 0; i < 1800; ++i) cjk1800 += cjk;
    struct Datum {
        std::string bytes;
        std::size_t units;
    } datums[] = {
        {"", 0},
        {"plain", 5},
        {"&amp;&lt;&gt;&quot;&apos;", 25},  // entities stay as written
        {"a\r\nb\r\n\r\nc", 6},
        {"a\rb\r", 4},  // lone CRs, the last one before the writer's CR LF
        {"x" + emoji + "\xC3\xA9y", 5},
        {"\xED\xA0\xBD"
         "a",
         2},                              // a lone surrogate's 3-byte form
        {"\xED\xA0\xBD\xED\xB8\x80", 2},  // a pair as two 3-byte forms
        {"a\xFF"
         "b\xC0\xAF",
         5},  // bytes that are not UTF-8: U+FFFD each
        {std::string(1800, 'a'), 1800},
        {std::string(1801, 'a'), 1801},
        {std::string(3600, 'x'), 3600},
        {std::string(3601, 'x'), 3601},
        {std::string(1799, 'a') + emoji + std::string(1798, 'b'), 3599},  // the pair moves to DatumB
        {std::string(1799, 'a') + emoji + std::string(1799, 'b'), 3600},  // DatumB too long: overflow
        {cjk1800 + "\xC3\xA9" + emoji + cjk1800.substr(0, 1797 * 3), 3600},
        {"#12", 3},
        {"dup", 3},  // repeats the row before's key
    };
    std::string file = kBom + "<Header Version=\"131\"/>\r\n<Attributes>\r\n";
    std::vector<std::u16string> want;
    int oid = 0, nextId = 1;
    for (const Datum& d : datums) {
        if (d.bytes != "dup") ++oid;
        file +=
            Attr(oid, "n &amp; " + std::to_string(oid), 0, 100 + oid, d.bytes, static_cast<long>(d.units));
        // The file's CR LF is read as LF.
        std::string bytes = d.bytes;
        for (std::size_t at; (at = bytes.find("\r\n")) != std::string::npos;) bytes.erase(at, 1);
        if (d.bytes != "dup")
            AddRulesRows(want, oid, Widen("n & " + std::to_string(oid)), 100 + oid, Utf8ToUtf16(bytes), 1000,
                         nextId);
    }
    file += "</Attributes>\r\n";
    // Cut inside a character, where fewer units than announced are left but
    // more bytes.
    const std::string cut = file.substr(0, file.find(cjk + cjk) + 1500 * 3 + 1);
    // Overflow rows of one unit: a pair is split over two rows, each half a
    // character of its own.
    const std::string tiny = kBom + "<Header Version=\"131\"/>\r\n<Attributes>\r\n" +
                             Attr(1, "a", 0, 1, "#ab") + Attr(2, "b", 0, 2, "#" + emoji + "x", 4) +
                             "</Attributes>\r\n";
    std::vector<std::u16string> wantTiny;
    nextId = 1;
    AddRulesRows(wantTiny, 1, u"a", 1, u"#ab", 1, nextId);
    AddRulesRows(wantTiny, 2, u"b", 2, u"#\U0001F600x", 1, nextId);
    const std::vector<std::u16string> none;
    const struct {
        const std::string& bytes;
        std::uint32_t chunk;
        HRESULT hr;
        const std::vector<std::u16string>& rows;
    } runs[] = {
        {file, 1000, S_OK, want},
        {cut, 1000, E_FAIL, none},
        {tiny, 1, S_OK, wantTiny},
    };
    for (const auto& run : runs) {
        test::TestWorkspace w;
        fixture::CreateEmptyWorkspace(w.folder, {run.chunk, true});
        test::WriteBytes(w.temp / "b.tqbkp", run.bytes);
        test::CapturingDevice trace;
        TQRDBEngine engine;
        ASSERT_EQ(test::OpenIn(engine, w.folder), S_OK) << ErrorText();
        EXPECT_EQ(engine.RestoreBackup(Widen(w.temp / "b.tqbkp")), run.hr) << ErrorText();
        const std::string errors = ErrorText();
        std::vector<std::u16string> rows = RowsOf(w.folder), expected = run.rows;
        std::sort(rows.begin(), rows.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(rows, expected);
        if (run.hr == S_OK) {
            EXPECT_EQ(Contains(trace.narrow_, "Failed to insert attribute."), &run.bytes == &file);
        } else {
            EXPECT_TRUE(Contains(errors, "Incomplete attribute datum read")) << errors;
        }
    }
}

TEST(Restore, DriverCases) {
    const std::string attrs = "<Attributes>\r\n" + Attr(1, "a", 0, 10, "v") + "</Attributes>\r\n";
    const std::string blobs =
        "<Blobs>\r\n<Blob BlobId=\"3\" InUse=\"0\" BlobLen=\"0\">\r\n\r\n</Blob>\r\n</Blobs>\r\n";
    struct Case {
        const char* name;
        std::string file;
        std::size_t attributes, blobs;
    } cases[] = {
        {"blobs before attributes", kBom + "<Header Version=\"131\"/>\r\n" + blobs + attrs, 1, 1},
        {"declaration and root first",
         "<?xml version=\"1.0\"?>\r\n<Backup>\r\n<HEADER VERSION=\"131\">\r\n" + attrs, 1, 0},
        {"root element around the sections",
         "<Backup>\r\n<Header Version=\"131\"/>\r\n" + attrs + blobs + "</Backup>\r\n", 1, 1},
        {"no BOM, LF only",
         "<Header Version=\"131\"/>\n<Attributes>\n<Attribute OID=\"1\" Name=\"a\" Case=\"0\" "
         "AttributeID=\"10\" DatumLen=\"1\">\nv\n</Attribute>\n</Attributes>\n",
         1, 0},
    };
    for (const Case& c : cases) {
        test::TestWorkspace w;
        fixture::CreateEmptyWorkspace(w.folder);
        test::WriteBytes(w.temp / "b.tqbkp", c.file);
        EXPECT_EQ(RestoreFile(w.folder, w.temp / "b.tqbkp"), S_OK) << c.name << ErrorText();
        fixture::WorkspaceDb db(w.folder);
        EXPECT_EQ(db.Attributes().size(), c.attributes) << c.name;
        EXPECT_EQ(db.Blobs().size(), c.blobs) << c.name;
    }
}

TEST(Restore, DuplicatesAreSkippedAndTraced) {
    test::TestWorkspace w;
    fixture::CreateEmptyWorkspace(w.folder);
    test::WriteBytes(w.temp / "b.tqbkp", kBom + "<Header Version=\"131\"/>\r\n<Attributes>\r\n" +
                                             Attr(5, "n", 2, 40, "first") + Attr(5, "n", 2, 41, "second") +
                                             Attr(6, "n", 2, 42, "third") + "</Attributes>\r\n");
    test::CapturingDevice trace;
    ASSERT_EQ(RestoreFile(w.folder, w.temp / "b.tqbkp"), S_OK) << ErrorText();
    EXPECT_TRUE(Contains(trace.narrow_,
                         "Failed to insert attribute. \r\n  OID: 5, Attribute: n, CaseID: 2, "
                         "AttributeID: 41 \r\n"))
        << trace.narrow_;
    fixture::WorkspaceDb db(w.folder);
    auto rows = db.Attributes();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(db.Datum(rows[0]), u"first");
}

TEST(Restore, ManyAttributesGoThroughFreshInsertRowsets) {
    test::TestWorkspace w;
    fixture::CreateEmptyWorkspace(w.folder);
    std::string file = kBom + "<Header Version=\"131\"/>\r\n<Attributes>\r\n";
    for (int i = 1; i <= 5003; ++i) file += Attr(i, "n", 0, i, std::to_string(i));
    file += "</Attributes>\r\n";
    test::WriteBytes(w.temp / "b.tqbkp", file);
    ASSERT_EQ(RestoreFile(w.folder, w.temp / "b.tqbkp"), S_OK) << ErrorText();
    EXPECT_EQ(fixture::WorkspaceDb(w.folder).Count("tblQAttributes130"), 5003);
}

// The load builds plain indexes after the rows are in; whatever way the
// restore ends, the workspace keeps every index it had.
TEST(Restore, EveryIndexIsThereAfterARestoreAndAfterARefusedOne) {
    test::TestWorkspace w;
    fixture::WorkspaceRows old;
    old.AddAttribute(99, u"old", 0, 1, u"kept");
    fixture::CreateWorkspace(w.folder, old);
    auto indexes = [&] {
        fixture::WorkspaceDb db(w.folder);
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db.Handle(),
                           "SELECT name || ':' || ifnull(sql, '') FROM sqlite_master WHERE type = 'index' "
                           "ORDER BY name",
                           -1, &s, nullptr);
        std::string all;
        while (sqlite3_step(s) == SQLITE_ROW)
            all += reinterpret_cast<const char*>(sqlite3_column_text(s, 0)) + std::string("\n");
        sqlite3_finalize(s);
        return all;
    };
    const std::string before = indexes();
    ASSERT_TRUE(Contains(before, "IdxAttribName130:CREATE INDEX")) << before;

    std::string good = kBom + "<Header Version=\"131\"/>\r\n<Attributes>\r\n";
    for (int i = 1; i <= 50; ++i) good += Attr(i, "n", 0, i, std::string(i * 100, 'x'));
    test::WriteBytes(w.temp / "good.tqbkp", good + "</Attributes>\r\n");
    test::WriteBytes(w.temp / "bad.tqbkp", good + Attr(51, "n", 0, 51, "cut", 20));

    ASSERT_NE(RestoreFile(w.folder, w.temp / "bad.tqbkp"), S_OK);
    EXPECT_EQ(indexes(), before);
    EXPECT_EQ(fixture::WorkspaceDb(w.folder).Count("tblQAttributes130"), 1);

    ASSERT_EQ(RestoreFile(w.folder, w.temp / "good.tqbkp"), S_OK) << ErrorText();
    EXPECT_EQ(indexes(), before);
    fixture::WorkspaceDb db(w.folder);
    EXPECT_EQ(db.Count("tblQAttributes130"), 50);
    db.Exec("PRAGMA integrity_check");
}

// A restore over a full SQLite workspace sets the old rows aside and drops
// them once the new ones are in. Whatever else the schema holds (a view or
// a trigger naming a table, a unique index the load must keep, an
// AUTOINCREMENT counter), the schema afterwards is the one before, the old
// rows are gone, nothing set aside is left, and a refused file changes
// nothing.
TEST(Restore, ARestoreOverAFullWorkspaceKeepsItsSchema) {
    const struct {
        const char* what;
        const char* extra;
    } cases[] = {
        {"the workspace's own schema", ""},
        {"a view", "CREATE VIEW Names AS SELECT DISTINCT Attribute FROM tblQAttributes130"},
        {"a trigger", "CREATE TRIGGER Stamp AFTER INSERT ON OidToClassNames BEGIN SELECT 1; END"},
        {"a unique index beside the key",
         "CREATE UNIQUE INDEX IdxAttribUnique ON tblQAttributes130 (AttributeID)"},
        {"a counter",
         "CREATE TABLE Counted (n INTEGER PRIMARY KEY AUTOINCREMENT); INSERT INTO Counted DEFAULT VALUES"},
    };
    for (const auto& c : cases) {
        test::TestWorkspace w;
        fixture::WorkspaceRows old;
        for (int i = 1; i <= 300; ++i) old.AddAttribute(1000 + i, u"old", 0, i, std::u16string(i * 20, u'o'));
        fixture::CreateWorkspace(w.folder, old);
        {
            fixture::WorkspaceDb db(w.folder);
            db.Exec(
                "INSERT INTO OidToClassNames VALUES (1001, 'Old'); INSERT INTO DisplayNameToOid VALUES "
                "(1001, 'old'); INSERT INTO tblQDatumBlob170 VALUES (9, 0, x'00')");
            if (*c.extra) db.Exec(c.extra);
        }
        auto schema = [&] {
            fixture::WorkspaceDb db(w.folder);
            sqlite3_stmt* s = nullptr;
            sqlite3_prepare_v2(
                db.Handle(),
                "SELECT type || ' ' || name || ' ' || tbl_name || ': ' || ifnull(sql, '') FROM "
                "sqlite_master ORDER BY name",
                -1, &s, nullptr);
            std::string all;
            while (sqlite3_step(s) == SQLITE_ROW)
                all += reinterpret_cast<const char*>(sqlite3_column_text(s, 0)) + std::string("\n");
            sqlite3_finalize(s);
            return all;
        };
        const std::string before = schema();
        const std::string bytes = test::ReadBytes(fixture::DatabasePath(w.folder));

        std::string good = kBom + "<Header Version=\"131\"/>\r\n<Attributes>\r\n";
        for (int i = 1; i <= 40; ++i) good += Attr(i, "new", 0, i, std::string(i * 80, 'n'));
        test::WriteBytes(w.temp / "bad.tqbkp", good + Attr(41, "n", 0, 41, "cut", 20));
        test::WriteBytes(w.temp / "good.tqbkp", good + "</Attributes>\r\n");

        ASSERT_NE(RestoreFile(w.folder, w.temp / "bad.tqbkp"), S_OK) << c.what;
        EXPECT_EQ(test::ReadBytes(fixture::DatabasePath(w.folder)), bytes) << c.what;

        ASSERT_EQ(RestoreFile(w.folder, w.temp / "good.tqbkp"), S_OK) << c.what << ErrorText();
        EXPECT_EQ(schema(), before) << c.what;
        fixture::WorkspaceDb db(w.folder);
        EXPECT_EQ(db.Count("tblQAttributes130"), 40) << c.what;
        EXPECT_EQ(db.Count("tblQDatumOverflow130"), 0) << c.what;
        EXPECT_EQ(db.Count("OidToClassNames") + db.Count("DisplayNameToOid") + db.Count("tblQDatumBlob170"),
                  0)
            << c.what;
        EXPECT_EQ(db.Attributes().back().DatumA.value_or(u"").size(), 1800u) << c.what;
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db.Handle(), "PRAGMA integrity_check", -1, &s, nullptr);
        ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
        EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "ok") << c.what;
        sqlite3_finalize(s);
    }
}

TEST(Restore, FixUpMarksARestoredWorkspace) {
    auto run = [](const std::string& attributes) {
        test::TestWorkspace w;
        fixture::CreateEmptyWorkspace(w.folder);
        test::WriteBytes(w.temp / "b.tqbkp", kBom + "<Header Version=\"131\"/>\r\n<Attributes>\r\n" +
                                                 attributes + "</Attributes>\r\n");
        EXPECT_EQ(RestoreFile(w.folder, w.temp / "b.tqbkp"), S_OK) << ErrorText();
        return fixture::WorkspaceDb(w.folder).Attributes();
    };
    const std::u16string mark = u"<DS><D><S V=\"s5:True\"/><K/></D></DS>";
    // No EFDate: nothing added.
    EXPECT_EQ(run(Attr(1, "x", 0, 50, "v")).size(), 1u);
    // An empty EFDate: nothing added.
    EXPECT_EQ(run(Attr(1, "GlobalsClass::EFDate", 0, 50, "")).size(), 1u);
    // EFDate and no EFRestore: one row, OID 1, case 0, the next AttributeID.
    auto rows = run(Attr(1, "GlobalsClass::EFDate", 0, 50, "d") + Attr(3, "y", 0, 70, "v"));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1].Attribute, u"GlobalsClass::EFRestore");
    EXPECT_EQ(rows[1].OID, 1);
    EXPECT_EQ(rows[1].CaseID, 0);
    EXPECT_EQ(rows[1].AttributeID, 71);
    EXPECT_EQ(rows[1].DatumA.value_or(u""), mark);
    // Several EFRestore rows: all updated, none added.
    rows =
        run(Attr(1, "GlobalsClass::EFDate", 0, 50, "d") + Attr(1, "GlobalsClass::EFRestore", 0, 51, "old") +
            Attr(2, "GlobalsClass::EFRestore", 4, 52, "old"));
    ASSERT_EQ(rows.size(), 3u);
    for (const auto& r : rows)
        if (r.Attribute == u"GlobalsClass::EFRestore") {
            EXPECT_EQ(r.DatumA.value_or(u""), mark);
        }
}

// The first Desc of the thread's error record chain: the main message.
std::string MainMessage() {
    const ErrorInfo* e = PeekErrorInfo();
    return e ? Narrow(ExtractDesc(e->Description())) : std::string();
}

// Every refused file names the line by its number and shows it, leaves the
// workspace exactly as it was, and a verify of the same file gives the same
// message.
TEST(Restore, DamagedFilesAreRefusedAndChangeNothing) {
    const std::string head = kBom + "<Header Version=\"131\"/>\r\n<Attributes>\r\n";
    const std::string good = Attr(1, "a", 0, 1, "v");
    const std::string blobsHead = head + good + "</Attributes>\r\n<Blobs>\r\n";  // <Blobs> is line 7
    const std::string blob = "<Blob BlobId=\"1\" InUse=\"1\" BlobLen=\"4\">\r\nYWJj\r\n</Blob>\r\n";
    struct Case {
        const char* name;
        std::string file;  // empty: the path is given as it is
        const char* message;
        std::string path = {};
    } cases[] = {
        {"missing file", "", "Unable to open file", "/nonexistent/b.tqbkp"},
        {"/dev/zero", "", "not a regular file", "/dev/zero"},
        {"/dev/urandom", "", "not a regular file", "/dev/urandom"},
        {"a folder", "", "Unable to open file", "/tmp"},
        {"no header", "<Attributes>\r\n" + good + "</Attributes>\r\n", "Unable to read the specified file"},
        {"version 130", kBom + "<Header Version=\"130\"/>\r\n", "does not support the version"},
        {"version 132", kBom + "<Header Version=\"132\"/>\r\n", "does not support the version"},
        {"header without version", kBom + "<Header Vers=\"131\"/>\r\n",
         "Missing Version specifier in backup file header at line 1: <Header Vers=\"131\"/>"},
        {"header only", kBom + "<Header Version=\"131\"/>\r\n", "no attributes section"},
        {"header and blobs only", kBom + "<Header Version=\"131\"/>\r\n<Blobs>\r\n</Blobs>\r\n",
         "no attributes section"},
        {"<Attributes> misspelt",
         kBom + "<Header Version=\"131\"/>\r\n<Attributez>\r\n" + good + "</Attributes>\r\n",
         "Element outside the attributes and blobs sections at line 2: <Attributez>"},
        {"<Attribute misspelt", head + good + "<Attributf OID=\"2\" Name=\"b\">\r\n</Attributes>\r\n",
         "Unexpected line in the attributes section at line 6: <Attributf OID=\"2\" Name=\"b\">"},
        {"<Blobs> misspelt", head + good + "</Attributes>\r\n<Blobz>\r\n" + blob + "</Blobs>\r\n",
         "Element outside the attributes and blobs sections at line 7: <Blobz>"},
        {"blank line in a section", head + "\r\n" + good + "</Attributes>\r\n",
         "Unexpected line in the attributes section at line 3"},
        {"text after an end tag", head + good + "</Attributes>x\r\n",
         "Unexpected line in the attributes section at line 6: </Attributes>x"},
        {"second attributes section", head + good + "</Attributes>\r\n<Attributes>\r\n</Attributes>\r\n",
         "A second attributes section at line 7"},
        {"no end of attributes", head + good, "ends before </Attributes>"},
        {"no end of blobs", blobsHead + blob, "ends before </Blobs>"},
        {"line in the blobs section", blobsHead + "YWJj\r\n</Blobs>\r\n",
         "Unexpected line in the blobs section at line 8: YWJj"},
        {"negative DatumLen", head + Attr(1, "a", 0, 1, "v", -5) + "</Attributes>\r\n",
         "Invalid DatumLen specifier -5 at line 3: <Attribute OID=\"1\""},
        {"huge DatumLen", head + Attr(1, "a", 0, 1, "v", 2000000000) + "</Attributes>\r\n",
         "larger than the rest of the backup file at line 3"},
        {"short DatumLen", head + good + Attr(2, "a", 0, 1, "value", 2) + "</Attributes>\r\n",
         "Incomplete attribute datum read at line 6: <Attribute OID=\"2\""},
        {"DatumLen takes the line end", head + Attr(1, "a", 0, 1, "v", 2) + "</Attributes>\r\n",
         "Incomplete attribute datum read at line 3"},
        {"long DatumLen", head + Attr(1, "a", 0, 1, "v", 3) + Attr(2, "b", 0, 2, "w") + "</Attributes>\r\n",
         "Incomplete attribute datum read at line 3"},
        {"end tag with more text",
         head + "<Attribute OID=\"1\" Name=\"a\" Case=\"0\" AttributeID=\"1\" DatumLen=\"1\">\r\nv\r\n"
                "</Attribute>junk\r\n</Attributes>\r\n",
         "Incomplete attribute datum read at line 3"},
        {"missing OID",
         head + "<Attribute Name=\"a\" Case=\"0\" AttributeID=\"1\" DatumLen=\"1\">\r\nv\r\n</Attribute>\r\n"
                "</Attributes>\r\n",
         "Missing OID specifier in attribute header at line 3: <Attribute Name="},
        {"name too long", head + Attr(1, std::string(256, 'n'), 0, 1, "v") + "</Attributes>\r\n",
         "longer than 255 characters in attribute header at line 3"},
        {"base64 outside the alphabet",
         blobsHead + "<Blob BlobId=\"1\" InUse=\"1\" BlobLen=\"4\">\r\nYW*j\r\n</Blob>\r\n</Blobs>\r\n",
         "Blob text is not valid Base64 at line 8: <Blob BlobId=\"1\""},
        {"base64 above 255",
         blobsHead +
             "<Blob BlobId=\"1\" InUse=\"1\" BlobLen=\"4\">\r\nYW\xC4\x80j\r\n</Blob>\r\n</Blobs>\r\n",
         "not valid Base64 at line 8"},
        {"missing BlobLen", blobsHead + "<Blob BlobId=\"1\" InUse=\"1\">\r\nYWJj\r\n</Blob>\r\n</Blobs>\r\n",
         "Missing BlobLen specifier in blob header at line 8"},
        {"short BlobLen",
         blobsHead + "<Blob BlobId=\"1\" InUse=\"1\" BlobLen=\"3\">\r\nYWJj\r\n</Blob>\r\n</Blobs>\r\n",
         "Incomplete blob read at line 8"},
        {"duplicate blob", blobsHead + blob + blob + "</Blobs>\r\n",
         "A second blob with the same BlobId at line 11: <Blob BlobId=\"1\""},
        {"header of megabytes",
         kBom + "<Header Version=\"131\" X=\"" + std::string(3 << 20, 'x') + "\"/>\r\n",
         "header line too long at line 1"},
        {"start tag of megabytes",
         head + "<Attribute OID=\"1\" X=\"" + std::string(3 << 20, 'x') + "\">\r\n</Attributes>\r\n",
         "Attribute header too long at line 3"},
    };
    for (const Case& c : cases) {
        test::TestWorkspace w;
        fixture::WorkspaceRows rows;
        rows.AddAttribute(77, u"kept", 0, 1, u"still here");
        rows.AddAttribute(78, u"long", 0, 2, std::u16string(5000, u'k'), 1000);
        rows.blobs.push_back({9, -1, std::vector<unsigned char>{1, 2, 3}});
        fixture::CreateWorkspace(w.folder, rows, {1000, true});
        const std::string path = c.path.empty() ? std::string(w.temp / "b.tqbkp") : c.path;
        if (!c.file.empty()) test::WriteBytes(path, c.file);
        test::CapturingDevice trace;
        EXPECT_TRUE(FAILED(RestoreFile(w.folder, path))) << c.name;
        const std::string restoreMessage = MainMessage();
        // A record carries quotation marks as apostrophes.
        std::string message = c.message;
        std::replace(message.begin(), message.end(), '"', '\'');
        EXPECT_TRUE(Contains(restoreMessage, message)) << c.name << ": " << ErrorText();
        EXPECT_TRUE(Contains(trace.narrow_, "No restore performed.\r\n")) << c.name;
        fixture::WorkspaceDb db(w.folder);
        auto after = db.Attributes();
        ASSERT_EQ(after.size(), 2u) << c.name;
        EXPECT_EQ(db.Datum(after[0]), u"still here") << c.name;
        EXPECT_EQ(db.Datum(after[1]), std::u16string(5000, u'k')) << c.name;
        EXPECT_EQ(db.Blobs().size(), 1u) << c.name;

        TQRDBEngine verifier;
        VerifyReport report;
        EXPECT_TRUE(FAILED(verifier.VerifyBackup(Widen(path), report))) << c.name;
        EXPECT_EQ(MainMessage(), restoreMessage) << c.name;
    }
}

// The chain of records of a refused file: one record from the operation that
// refused it, one from each operation that passed the failure on, each with
// the same Desc; reading the file is no operation of its own.
TEST(Restore, EachOperationAddsOneRecordToARefusal) {
    const std::string legacy = kBom +
                               "<Header Version=\"121\"/>\r\n<Cases>\r\n</Cases>\r\n<Instances>\r\n"
                               "</Instances>\r\n<Attribute OID=\"5\" Case=\"0\" AttributeID=\"1\" "
                               "DatumLen=\"1\" Name=\"a\">\r\nv\r\n</Attribute>\r\n";
    const struct {
        const char* name;
        std::string file;
        std::size_t records;  // in the restore's (and the verify's) error object
    } cases[] = {
        // The header's reading, then the restore.
        {"header without version", kBom + "<Header Vers=\"131\"/>\r\n", 2},
        {"header of megabytes",
         kBom + "<Header Version=\"131\" X=\"" + std::string(3 << 20, 'x') + "\"/>\r\n", 2},
        // Refused by the restore itself: its own record, then its catch's.
        {"version 130", kBom + "<Header Version=\"130\"/>\r\n", 2},
        {"header only", kBom + "<Header Version=\"131\"/>\r\n", 2},
        // A section, then the restore.
        {"line in the attributes section", kBom + "<Header Version=\"131\"/>\r\n<Attributes>\r\nxx\r\n", 2},
        // The attribute, the attributes, the legacy restore, then the restore.
        {"legacy unknown OID", legacy, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TestWorkspace w;
        fixture::CreateEmptyWorkspace(w.folder);
        const std::string path = w.temp / "b.tqbkp";
        test::WriteBytes(path, c.file);
        auto check = [&](HRESULT hr) {
            EXPECT_TRUE(FAILED(hr));
            const std::u16string chain = Widen(ErrorText());
            std::vector<std::u16string> descs;
            for (std::size_t start = 0; start < chain.size();) {
                const std::size_t end = std::min(chain.find(u"\r\n", start), chain.size());
                descs.push_back(ExtractDesc(chain.substr(start, end - start)));
                start = end + 2;
            }
            EXPECT_EQ(descs.size(), c.records) << Narrow(chain).substr(0, 2000);
            for (const auto& d : descs) EXPECT_EQ(d, descs.front());
        };
        {
            test::CapturingDevice trace;
            check(RestoreFile(w.folder, path));
        }
        GetErrorInfo();  // the restore's chain is not the verify's to extend
        TQRDBEngine verifier;
        VerifyReport report;
        check(verifier.VerifyBackup(Widen(path), report));
    }
}

// Skipped duplicates do not stop a restore, but it ends with one warning
// that says how many rows were skipped.
TEST(Restore, SkippedDuplicatesEndInOneWarning) {
    test::TestWorkspace w;
    fixture::CreateEmptyWorkspace(w.folder);
    test::WriteBytes(w.temp / "b.tqbkp", kBom + "<Header Version=\"131\"/>\r\n<Attributes>\r\n" +
                                             Attr(5, "n", 2, 40, "first") + Attr(5, "n", 2, 41, "second") +
                                             Attr(5, "n", 2, 42, "third") + "</Attributes>\r\n");
    test::RecordingUi ui;
    TQRDBEngine engine;
    ASSERT_EQ(test::OpenIn(engine, w.folder), S_OK) << ErrorText();
    ASSERT_EQ(engine.RestoreBackup(Widen(w.temp / "b.tqbkp")), S_OK) << ErrorText();
    EXPECT_EQ(engine.SkippedDuplicates(), 2u);
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_TRUE(Contains(ui.messages[0], "2 attribute rows were skipped")) << ui.messages[0];
}

}  // namespace
}  // namespace tq

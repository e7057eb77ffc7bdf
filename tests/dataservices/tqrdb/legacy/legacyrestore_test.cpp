// Restoring backups of the older generation (versions 121 and 111) into
// SQLite workspaces, checked row by row.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <tuple>

#include "dataservices/tqdbbackup/tqrdb/restorereading.h"
#include "dataservices/tqrdb/enginetest.h"
#include "support/tracecapture.h"

namespace tq {
namespace {

using test::Contains;
using test::ErrorText;

// Byte order mark that Legacy puts before each file's header and that the current backup written
// in CompleteFileGivesItsRows must start with.
const std::string kBom = "\xEF\xBB\xBF";
// Folder of the prepared backup files, given by the TQ_LEGACY_DATA macro; complete121.tqbkp is
// read from it.
const std::string kData = TQ_LEGACY_DATA;

// One attribute row as the workspace holds it after a restore, compared field by field with the
// rows each test expects.
struct Row {
    std::int32_t oid;
    std::u16string name;
    std::int32_t caseId;
    std::int32_t attributeId;
    std::u16string datum;  // the full datum, overflow rows followed

    // Sort key only: attributeId and datum are left out, so two rows with the same object, name
    // and case would be ordered by nothing; the expected rows in these tests never repeat a key.
    auto Key() const { return std::tie(oid, name, caseId); }
    bool operator==(const Row&) const = default;
};

// Lets gtest print a Row when a comparison fails; the datum is cut to its first 200 units so a
// 4435-unit datum such as Pump::Notes does not flood the output.
std::ostream& operator<<(std::ostream& out, const Row& r) {
    return out << r.oid << " " << Narrow(r.name) << " case " << r.caseId << " aid " << r.attributeId << " "
               << Narrow(r.datum.substr(0, 200));
}

// Orders rows by Key so expected and read-back rows compare equal whatever order the database or
// the file gave them in.
std::vector<Row> Sorted(std::vector<Row> rows) {
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.Key() < b.Key(); });
    return rows;
}

// Reads every attribute row of the workspace through the fixture and asks db.Datum for the whole
// text, so a datum stored in overflow rows comes back joined as one string.
std::vector<Row> RowsOf(const std::string& folder) {
    fixture::WorkspaceDb db(folder);
    std::vector<Row> rows;
    for (const auto& r : db.Attributes())
        rows.push_back({r.OID, r.Attribute, r.CaseID, r.AttributeID, db.Datum(r)});
    return Sorted(rows);
}

// Overflow chunks of 2000 units, so that a long datum takes several rows.
constexpr std::uint32_t kChunk = 2000;

// A new engine for each call, opened through OpenIn, which changes the current directory to the
// folder. When the open fails, the test is marked failed and that HRESULT is returned without
// trying the restore.
HRESULT Restore(const std::string& folder, const std::string& file) {
    TQRDBEngine engine;
    const HRESULT hr = test::OpenIn(engine, folder);
    EXPECT_EQ(hr, S_OK) << ErrorText();
    return SUCCEEDED(hr) ? engine.RestoreBackup(Widen(file)) : hr;
}

// A legacy file: header line, then the given lines.
std::string Legacy(const std::string& header, const std::string& body) {
    // Every file these tests write starts with the mark, the header line and CRLF; the body
    // follows with no further separator.
    return kBom + header + "\r\n" + body;
}

// Writes one attribute in the legacy layout. DatumLen is the byte count of datum as given, so "<LS
// V=\"l1\"/>" gives DatumLen="12"; the CRLF after the start tag and after the datum are not
// counted.
std::string Attr(int oid, int aid, const std::string& name, const std::string& datum, int kase = 0) {
    return "<Attribute OID=\"" + std::to_string(oid) + "\" Case=\"" + std::to_string(kase) +
           "\" AttributeID=\"" + std::to_string(aid) + "\" DatumLen=\"" + std::to_string(datum.size()) +
           "\" Name=\"" + name + "\">\r\n" + datum + "\r\n</Attribute>\r\n";
}

// Instance lines for each (OID, class) pair inside the Instances element; an empty list still
// writes the start and end tags.
std::string Instances(const std::vector<std::pair<int, std::string>>& objects) {
    std::string out = "<Instances>\r\n";
    for (const auto& [oid, cls] : objects)
        out += "<Instance OID=\"" + std::to_string(oid) + "\" Class=\"" + cls + "\"/>\r\n";
    return out + "</Instances>\r\n";
}

// A case list with no cases; object 1's system data still gets a list with a count of 0.
const std::string kNoCases = "<Cases>\r\n</Cases>\r\n";

// The converted form of an old datum, as ConvertDatum12to13 produces it: the converted elements
// inside <DS><D> with <K/> before the end tags.
std::u16string Conv(std::u16string_view inner) {
    return u"<DS><D>" + std::u16string(inner) + u"<K/></D></DS>";
}

// The long Pump::Notes value. Its string count is one more than its text, as s3:ab is for two
// characters, so 4400 x's take s4401. With its tags this is 4415 units, and Conv adds 20, giving
// the 4435 units that fill the overflow rows 2000, 2000 and 435.
const std::u16string kNotes = u"<S V=\"s4401:" + std::u16string(4400, u'x') + u"\"/>";

// Object 1's system data in the complete file. Its cases are 0, 2 and -3: C lists the count then
// each ID followed by "!", and GL is l3, the largest by size, as cases 1, -7 and 2 give l7 in
// CasesAndObjects.
const std::u16string kGlobalsSystemData =
    u"<G GL=\"l3\"><OS><O N=\"s13:GlobalsClass\" C=\"s10:3!0!2!-3!\"/></OS><PS><P PI=\"l1\" PCM=\"l-1\" "
    u"PC=\"s10:3!0!2!-3!\" PO=\"s1:\" PM=\"s5:1!1!\" PR=\"s5:1!1!\"/></PS></G>";

// The rows of data/complete121.tqbkp. aids: the AttributeIDs in the order
// of the rows below.
std::vector<Row> CompleteRows(const std::vector<std::int32_t>& aids) {
    // Expected rows with a placeholder 0 as AttributeID; the caller's aids take its place in this
    // order.
    const std::vector<Row> rows = {
        {1, u"GlobalsClass::CaseName", 0, 0, Conv(u"<S V=\"s5:Base\"/>")},
        {1, u"GlobalsClass::CaseName", 2, 0, Conv(u"<S V=\"s10:Hot & dry\"/>")},
        {1, u"GlobalsClass::CaseName", -3, 0, Conv(u"<S V=\"s5:Cold\"/>")},
        {1, u"GlobalsClass::Title", 0, 0, Conv(u"<S V=\"s8:Project\"/>")},
        {1, u"GenericClass::_SystemData", 0, 0, kGlobalsSystemData},
        {10, u"Pump::Parent", 0, 0, Conv(u"<L V=\"l1\"/>")},
        {10, u"Pump::Flow", 2, 0, Conv(u"<D V=\"d1.5\"/><D V=\"d2.5\"/>")},
        {10, u"Pump::Notes", 0, 0, Conv(kNotes)},
        {10, u"GenericClass::_SystemData", 0, 0,
         u"<OS><O N=\"s5:Pump\" O=\"l1\" G=\"l2\" C=\"s7:2!0!2!\"/></OS>"},
        {11, u"Valve::ParentAttribute", 0, 0, Conv(u"<S V=\"s5:Flow\"/>")},
        {11, u"Valve::CaseName", 2, 0, Conv(u"<S V=\"s4:Hot\"/>")},
        {11, u"Valve::Size", 0, 0, Conv(u"<L V=\"l4\"/>")},
        {11, u"GenericClass::_SystemData", 0, 0, u"<OS><O N=\"s6:Valve\" A=\"s5:Flow\"/></OS>"},
    };
    // The aids list must have one entry per row; the loop below stops at the shorter of the two,
    // so a mismatch fails here instead of reading past either.
    EXPECT_EQ(rows.size(), aids.size());
    std::vector<Row> out = rows;
    for (std::size_t i = 0; i < out.size() && i < aids.size(); ++i) out[i].attributeId = aids[i];
    return Sorted(out);
}

// The complete file restored as written, as version 111 (new AttributeIDs),
// then backed up and restored again unchanged.
TEST(LegacyRestore, CompleteFileGivesItsRows) {
    // An empty string means the data file could not be read, which would make every later check
    // meaningless.
    const std::string file121 = test::ReadBytes(kData + "/complete121.tqbkp");
    ASSERT_FALSE(file121.empty());
    // Version 111: the same file without MaxAID and without AttributeIDs.
    std::string file111 = std::regex_replace(file121, std::regex(" AttributeID=\"[0-9]+\""), "");
    file111 = std::regex_replace(file111, std::regex("<Header Version=\"121\" MaxAID=\"100\"/>"),
                                 "<Header Version=\"111\"/>");

    // name labels the trace, aids are the expected AttributeIDs in CompleteRows order, and maxAid
    // is the value MaxAID must hold after the restore.
    const struct {
        const char* name;
        std::string file;
        std::vector<std::int32_t> aids;
        std::int32_t maxAid;
    } cases[] = {
        // Cases from the header's MaxAID on; attributes keep theirs; system
        // data takes the next one above everything inserted so far.
        {"121", file121, {101, 102, 103, 7, 104, 20, 23, 24, 105, 30, 31, 32, 106}, 106},
        // Every attribute, stored or not, takes the next one in file order;
        // an object's system data the one after the attribute that ends it.
        {"111", file111, {1, 2, 3, 5, 7, 6, 10, 11, 15, 14, 16, 17, 20}, 20},
    };
    // Each version gets its own workspace, trace capture and round trip, so nothing one case
    // leaves behind can reach the other.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TestWorkspace w;
        fixture::WorkspaceRows before;
        // A row that is not in the file; its absence from the restored rows shows that the restore
        // replaces the workspace's contents.
        before.AddAttribute(99, u"old", 0, 1, u"replaced");
        fixture::CreateWorkspace(w.folder, before, {kChunk, true});
        test::WriteBytes(w.temp / "legacy.tqbkp", c.file);

        // The capture must exist before the restore so that every warning and the completion
        // message are collected.
        test::CapturingDevice trace;
        ASSERT_EQ(Restore(w.folder, w.temp / "legacy.tqbkp"), S_OK) << ErrorText();
        const std::vector<Row> rows = RowsOf(w.folder);
        EXPECT_EQ(rows, CompleteRows(c.aids));
        // The last AttributeID handed out, 106 or 20, is the system data of the last object.
        EXPECT_EQ(MaxAID, c.maxAid);

        // The long datum went to three overflow rows of 2000, 2000 and 435.
        fixture::WorkspaceDb db(w.folder);
        // Only Pump::Notes is long enough to overflow; with chunks of 2000, its 4435 units give
        // rows of 2000, 2000 and 435, numbered from 1.
        const auto overflow = db.Overflow();
        ASSERT_EQ(overflow.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(overflow[i].OverflowID, static_cast<std::int32_t>(i + 1));
            EXPECT_EQ(overflow[i].Datum.value_or(u"").size(), i < 2 ? 2000u : 435u);
        }
        for (const auto& r : db.Attributes()) {
            if (r.Attribute == u"Pump::Notes") {
                // The main row keeps only references, "#" before each overflow ID, in the form
                // ForEachOverflowId reads.
                EXPECT_EQ(r.DatumA.value_or(u""), u"#1#2#3");
            }
        }

        // The start tag as the file has it, without its own line end, then
        // the warning's.
        std::smatch tag;
        // The file holds one attribute with DatumLen="0"; the warning must quote its start tag as
        // the file writes it, up to but not including the line end.
        ASSERT_TRUE(std::regex_search(c.file, tag, std::regex("<Attribute [^\r\n]*DatumLen=\"0\"[^\r\n]*")));
        const std::string tagLine = tag.str();
        EXPECT_TRUE(Contains(trace.narrow_, "Warning! Empty datum: " + tagLine + "\r\n")) << trace.narrow_;
        EXPECT_TRUE(
            Contains(trace.narrow_, "Warning! Missing V specifier in system attribut: <LS X=\"l2\"/>\r\n"));
        // A failed insert of Valve::Size is only logged, and the restore still succeeds. The
        // AttributeID it names is one past the stored Valve::Size row's, so 33 for version 121 and
        // 18 for version 111.
        EXPECT_TRUE(Contains(trace.narrow_,
                             "Failed to insert attribute. \r\n  OID: 11, Attribute: Valve::Size, "
                             "CaseID: 0, AttributeID: " +
                                 std::to_string(c.aids[11] + 1) + " \r\n"));
        EXPECT_TRUE(Contains(trace.narrow_, "The Workspace Restore has successfully completed."));

        // Backed up, the workspace gives a current backup that restores to
        // the same rows.
        {
            // The engine lives only in this block, so it is gone before the backup it wrote is
            // read and another engine restores it.
            TQRDBEngine engine;
            ASSERT_EQ(test::OpenIn(engine, w.folder), S_OK) << ErrorText();
            ASSERT_EQ(engine.SaveBackup(Widen(w.temp / "current.tqbkp")), S_OK) << ErrorText();
        }
        const std::string current = test::ReadBytes(w.temp / "current.tqbkp");
        // rfind from position 0 tests for a prefix: a current backup starts with the mark, a
        // version 131 header and then the attribute list.
        EXPECT_EQ(current.rfind(kBom + "<Header Version=\"131\"/>\r\n<Attributes>\r\n", 0), 0u);
        const std::string again = w.temp / "again";
        // The second workspace uses the same chunk size, so the same three overflow rows are
        // expected.
        fixture::CreateEmptyWorkspace(again, {kChunk, true});
        ASSERT_EQ(Restore(again, w.temp / "current.tqbkp"), S_OK) << ErrorText();
        // The round trip must keep every field, AttributeIDs included.
        EXPECT_EQ(RowsOf(again), rows);
        fixture::WorkspaceDb againDb(again);
        EXPECT_EQ(againDb.Overflow().size(), 3u);
    }
}

// A verify reads a legacy file as the restore does and counts the rows it
// would store.
TEST(LegacyRestore, VerifyCountsTheRowsARestoreStores) {
    test::TestWorkspace w;
    fixture::CreateEmptyWorkspace(w.folder, {kChunk, true});
    TQRDBEngine engine;
    ASSERT_EQ(test::OpenIn(engine, w.folder), S_OK) << ErrorText();
    ASSERT_EQ(engine.RestoreBackup(Widen(kData + "/complete121.tqbkp")), S_OK) << ErrorText();
    TQRDBEngine verifier;
    VerifyReport report;
    ASSERT_EQ(verifier.VerifyBackup(Widen(kData + "/complete121.tqbkp"), report), S_OK) << ErrorText();
    EXPECT_EQ(report.version, 121);
    // The rows the workspace's key refused as repeats are counted too.
    EXPECT_EQ(report.attributes, RowsOf(w.folder).size() + engine.SkippedDuplicates());
    EXPECT_EQ(report.overflowDatums, 1u);  // Pump::Notes
    EXPECT_EQ(report.blobs, 0u);
}

// What one read of a legacy file gathers (the objects whose system data
// was written) is its own: an engine that verified the file first restores
// the same rows as one that did not.
TEST(LegacyRestore, AnEngineReadsEachFileAfresh) {
    // Restores the same file into two workspaces: one through a fresh engine, one through an
    // engine that verified the file first.
    const std::string file = kData + "/complete121.tqbkp";
    test::TestWorkspace fresh, reused;
    fixture::CreateEmptyWorkspace(fresh.folder, {kChunk, true});
    fixture::CreateEmptyWorkspace(reused.folder, {kChunk, true});
    ASSERT_EQ(Restore(fresh.folder, file), S_OK) << ErrorText();
    TQRDBEngine engine;
    ASSERT_EQ(test::OpenIn(engine, reused.folder), S_OK) << ErrorText();
    VerifyReport report;
    // The verify and the restore run on the same engine, so anything the verify gathered and kept
    // would show up as a difference from the fresh workspace.
    ASSERT_EQ(engine.VerifyBackup(Widen(file), report), S_OK) << ErrorText();
    ASSERT_EQ(engine.RestoreBackup(Widen(file)), S_OK) << ErrorText();
    EXPECT_EQ(RowsOf(reused.folder), RowsOf(fresh.folder));
}

// Each case is a small legacy file built here, together with the full set of rows its restore must
// give.
TEST(LegacyRestore, CasesAndObjects) {
    const struct {
        const char* name;
        std::string file;
        std::vector<Row> rows;
    } cases[] = {
        {"a case of object 1",
         Legacy("<Header Version=\"121\"/>",
                "<Cases>\r\n<Case CaseID=\"3\" Name=\"Base\"/>\r\n</Cases>\r\n" + Instances({})),
         {{1, u"GlobalsClass::CaseName", 3, 1, u"<DS><D><S V=\"s5:Base\"/><K/></D></DS>"}}},
        {"class-prefixed names",
         Legacy("<Header Version=\"121\"/>",
                kNoCases + Instances({{10, "Pump"}}) + Attr(10, 4, "Flow", "<LS V=\"l1\"/>")),
         {{10, u"Pump::Flow", 0, 4, Conv(u"<L V=\"l1\"/>")},
          {10, u"GenericClass::_SystemData", 0, 5, u"<OS><O N=\"s5:Pump\"/></OS>"}}},
        // Object 5's system data is written when 6 begins and 6's when 5
        // comes back; what later runs of 5 and 6 gather is dropped.
        {"an object read again",
         Legacy("<Header Version=\"121\" MaxAID=\"50\"/>",
                kNoCases + Instances({{5, "A"}, {6, "B"}}) + Attr(5, 1, "Parent", "<LS ID=\"l9\"/>") +
                    Attr(6, 2, "x", "<LS V=\"l1\"/>") + Attr(5, 3, "GoverningCase", "<LS V=\"l2\"/>") +
                    Attr(5, 4, "y", "<LS V=\"l3\"/>") + Attr(6, 5, "z", "<LS V=\"l4\"/>")),
         {{5, u"A::Parent", 0, 1, Conv(u"<L V=\"l9\"/>")},
          {5, u"GenericClass::_SystemData", 0, 51, u"<OS><O N=\"s2:A\" O=\"l9\"/></OS>"},
          {6, u"B::x", 0, 2, Conv(u"<L V=\"l1\"/>")},
          {6, u"GenericClass::_SystemData", 0, 52, u"<OS><O N=\"s2:B\"/></OS>"},
          {5, u"A::y", 0, 4, Conv(u"<L V=\"l3\"/>")},
          {6, u"B::z", 0, 5, Conv(u"<L V=\"l4\"/>")}}},
        // Bookkeeping names are matched without regard to case; dropped ones
        // and an empty datum store nothing.
        {"bookkeeping only",
         Legacy("<Header Version=\"121\"/>",
                kNoCases + Instances({{7, "C"}}) + Attr(7, 1, "governingcase", "<LS V=\"l2\"/>") +
                    Attr(7, 2, "TRIGGERDATA", "<SS V=\"s2:t\"/>") +
                    Attr(7, 3, "SessionLocks", "<SS V=\"s2:t\"/>") +
                    Attr(7, 4, "LocalPrivileges", "<SS V=\"s2:t\"/>") +
                    Attr(7, 5, "BlueprintClones", "<SS/>") + Attr(7, 6, "GoverningCaseName", "<SS/>") +
                    Attr(7, 7, "Nothing", "")),
         {{7, u"GenericClass::_SystemData", 0, 1, u"<OS><O N=\"s2:C\" G=\"l2\"/></OS>"}}},
        // Object 1 keeps its own form also as the last object of the file,
        // and a file without cases still gives it a well-formed list.
        {"object 1 last, no cases",
         Legacy("<Header Version=\"121\"/>",
                kNoCases + Instances({{1, "GlobalsClass"}}) + Attr(1, 8, "Title", "<SS V=\"s2:T\"/>")),
         {{1, u"GlobalsClass::Title", 0, 8, Conv(u"<S V=\"s2:T\"/>")},
          {1, u"GenericClass::_SystemData", 0, 9,
           u"<G GL=\"l0\"><OS><O N=\"s13:GlobalsClass\" C=\"s3:0!\"/></OS><PS><P PI=\"l1\" PCM=\"l-1\" "
           u"PC=\"s3:0!\" "
           u"PO=\"s1:\" PM=\"s5:1!1!\" PR=\"s5:1!1!\"/></PS></G>"}}},
        {"highest case number",
         Legacy("<Header Version=\"121\"/>",
                "<Cases>\r\n<Case CaseID=\"1\" Name=\"a\"/>\r\n<Case CaseID=\"-7\" Name=\"b\"/>\r\n<Case "
                "CaseID=\"2\" Name=\"c\"/>\r\n</Cases>\r\n" +
                    Instances({{1, "G"}, {2, "H"}}) + Attr(1, 10, "t", "<LS V=\"l1\"/>") +
                    Attr(2, 11, "u", "<LS V=\"l1\"/>")),
         {{1, u"GlobalsClass::CaseName", 1, 1, u"<DS><D><S V=\"s2:a\"/><K/></D></DS>"},
          {1, u"GlobalsClass::CaseName", -7, 2, u"<DS><D><S V=\"s2:b\"/><K/></D></DS>"},
          {1, u"GlobalsClass::CaseName", 2, 3, u"<DS><D><S V=\"s2:c\"/><K/></D></DS>"},
          {1, u"G::t", 0, 10, Conv(u"<L V=\"l1\"/>")},
          {1, u"GenericClass::_SystemData", 0, 11,
           u"<G GL=\"l7\"><OS><O N=\"s2:G\" C=\"s10:3!1!-7!2!\"/></OS><PS><P PI=\"l1\" PCM=\"l-1\" "
           u"PC=\"s10:3!1!-7!2!\" PO=\"s1:\" PM=\"s5:1!1!\" PR=\"s5:1!1!\"/></PS></G>"},
          {2, u"H::u", 0, 11, Conv(u"<L V=\"l1\"/>")},
          {2, u"GenericClass::_SystemData", 0, 12, u"<OS><O N=\"s2:H\"/></OS>"}}},
        // The list of cases keeps each CaseID as the file writes it; the
        // rows take its number.
        {"CaseIDs as written",
         Legacy("<Header Version=\"121\"/>",
                "<Cases>\r\n<Case CaseID=\"+3\" Name=\"a\"/>\r\n<Case CaseID=\"04\" Name=\"b\"/>\r\n"
                "</Cases>\r\n" +
                    Instances({{1, "G"}}) + Attr(1, 10, "t", "<LS V=\"l1\"/>")),
         {{1, u"GlobalsClass::CaseName", 3, 1, u"<DS><D><S V=\"s2:a\"/><K/></D></DS>"},
          {1, u"GlobalsClass::CaseName", 4, 2, u"<DS><D><S V=\"s2:b\"/><K/></D></DS>"},
          {1, u"G::t", 0, 10, Conv(u"<L V=\"l1\"/>")},
          {1, u"GenericClass::_SystemData", 0, 11,
           u"<G GL=\"l4\"><OS><O N=\"s2:G\" C=\"s9:2!+3!04!\"/></OS><PS><P PI=\"l1\" PCM=\"l-1\" "
           u"PC=\"s9:2!+3!04!\" PO=\"s1:\" PM=\"s5:1!1!\" PR=\"s5:1!1!\"/></PS></G>"}}},
    };
    // Each case starts from an empty workspace, so the expected rows are everything the file
    // gives.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TestWorkspace w;
        fixture::CreateEmptyWorkspace(w.folder, {kChunk, true});
        test::WriteBytes(w.temp / "legacy.tqbkp", c.file);
        ASSERT_EQ(Restore(w.folder, w.temp / "legacy.tqbkp"), S_OK) << ErrorText();
        // Both sides are sorted by key, so the expected rows can be listed in file order.
        EXPECT_EQ(RowsOf(w.folder), Sorted(c.rows));
    }
}

// Every refused file leaves the workspace exactly as it was.
TEST(LegacyRestore, DamagedFilesAreRefusedAndChangeNothing) {
    // The header has no MaxAID, and the good attribute gives each damaged file a valid part before
    // the fault.
    const std::string header = "<Header Version=\"121\"/>";
    const std::string instances = Instances({{10, "Pump"}});
    const std::string good = Attr(10, 1, "Flow", "<LS V=\"l1\"/>");
    const struct {
        const char* name;
        std::string file;
        // Part of the refusal message; it only has to appear somewhere in the error text.
        const char* message;
    } cases[] = {
        {"no end of cases", Legacy(header, "<Cases>\r\n<Case CaseID=\"0\" Name=\"Base\"/>\r\n"),
         "ends before </Cases>"},
        {"attributes inside the cases",
         Legacy(header, "<Cases>\r\n" + instances + good + "</Cases>\r\n" + instances + good),
         "Missing </Cases>"},
        {"no end of instances",
         Legacy(header, kNoCases + "<Instances>\r\n<Instance OID=\"10\" Class=\"Pump\"/>\r\n"),
         "ends before </Instances>"},
        {"attributes inside the instances", Legacy(header, kNoCases + "<Instances>\r\n" + good + instances),
         "Missing </Instances>"},
        {"unknown OID", Legacy(header, kNoCases + instances + Attr(11, 1, "Flow", "<LS V=\"l1\"/>")),
         "Unknown OID specifier in attribute header at line 7: <Attribute OID=\"11\""},
        {"case without CaseID",
         Legacy(header, "<Cases>\r\n<Case Name=\"Base\"/>\r\n</Cases>\r\n" + instances),
         "Missing CaseID specifier in case header at line 3: <Case Name=\"Base\"/>"},
        {"case without Name", Legacy(header, "<Cases>\r\n<Case CaseID=\"1\"/>\r\n</Cases>\r\n" + instances),
         "Missing Name specifier in case header at line 3: <Case CaseID=\"1\"/>"},
        {"instance without OID",
         Legacy(header, kNoCases + "<Instances>\r\n<Instance Class=\"P\"/>\r\n</Instances>\r\n"),
         "Missing OID specifier in instance header"},
        {"instance without Class",
         Legacy(header, kNoCases + "<Instances>\r\n<Instance OID=\"3\"/>\r\n</Instances>\r\n"),
         "Missing Class specifier in case instance"},
        {"attribute without AttributeID",
         Legacy(header,
                kNoCases + instances +
                    "<Attribute OID=\"10\" Case=\"0\" DatumLen=\"1\" Name=\"a\">\r\nv\r\n</Attribute>\r\n"),
         "Missing AttributeID specifier in attribute header"},
        {"class-prefixed name too long",
         Legacy(header,
                kNoCases + Instances({{10, std::string(250, 'P')}}) + Attr(10, 1, "Flow", "<LS V=\"l1\"/>")),
         "Attribute name with its class longer than 255 characters"},
        {"datum too short", Legacy(header, kNoCases + instances + good + Attr(10, 2, "Bad", "<SV>")),
         "Incomplete attribute datum: <Attribute OID=\"10\" Case=\"0\" AttributeID=\"2\""},
        {"string count past the datum",
         Legacy(header,
                kNoCases + instances + good + Attr(10, 2, "Bad", "<SV C=\"l1\"><SS V=\"s90:ab\"/></SV>")),
         "Missing end of element in attribute datum"},
        {"ActiveCases without count",
         Legacy(header, kNoCases + instances + Attr(10, 2, "ActiveCases", "<LV><LS V=\"l1\"/></LV>")),
         "Missing Count in attribute datum"},
        {"DatumLen beyond the file",
         Legacy(
             header,
             kNoCases + instances +
                 "<Attribute OID=\"10\" Case=\"0\" AttributeID=\"1\" DatumLen=\"900\" Name=\"a\">\r\nv\r\n"),
         "larger than the rest of the backup file"},
        {"no AttributeID left",
         Legacy("<Header Version=\"121\" MaxAID=\"2147483647\"/>",
                "<Cases>\r\n<Case CaseID=\"0\" Name=\"Base\"/>\r\n</Cases>\r\n" + instances),
         "No AttributeID left"},
    };
    // Every case repeats the same steps: a workspace holding one row, a restore that must fail,
    // the same refusal from a verify, and the row still there.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TestWorkspace w;
        fixture::WorkspaceRows rows;
        // The row that must survive every refused restore.
        rows.AddAttribute(77, u"kept", 0, 1, u"still here");
        fixture::CreateWorkspace(w.folder, rows, {kChunk, true});
        test::WriteBytes(w.temp / "legacy.tqbkp", c.file);
        test::CapturingDevice trace;
        // The whole file must be refused with E_FAIL, not stored up to the damaged part.
        EXPECT_EQ(Restore(w.folder, w.temp / "legacy.tqbkp"), E_FAIL);
        // A record carries quotation marks as apostrophes.
        std::string message = c.message;
        // The expected text is changed the same way the error record changes quotation marks, so
        // it can match.
        std::replace(message.begin(), message.end(), '"', '\'');
        EXPECT_TRUE(Contains(ErrorText(), message)) << ErrorText();
        // A verify of the file refuses it with the same message.
        const std::u16string restoreMessage = ExtractDesc(PeekErrorInfo()->Description());
        TQRDBEngine verifier;
        VerifyReport report;
        EXPECT_EQ(verifier.VerifyBackup(Widen(w.temp / "legacy.tqbkp"), report), E_FAIL);
        // The verify reads the file the same way the restore does, so its refusal message must
        // match the restore's exactly.
        EXPECT_EQ(Narrow(ExtractDesc(PeekErrorInfo()->Description())), Narrow(restoreMessage));
        // The trace must say that nothing was restored.
        EXPECT_TRUE(Contains(trace.narrow_, "No restore performed.\r\n"));
        // Only the row from before remains, with its datum and AttributeID unchanged.
        EXPECT_EQ(RowsOf(w.folder), (std::vector<Row>{{77, u"kept", 0, 1, u"still here"}}));
    }
}

}  // namespace
}  // namespace tq

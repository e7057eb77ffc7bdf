// Opening workspaces on SQLite: detection, table creation, chunk sizes and
// the ways an open fails.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>

#include "dataservices/tqdbbackup/tqrdb/datumstorage.h"
#include "diagnostics/tracedevice.h"
#include "enginetest.h"
#include "support/tracecapture.h"

namespace tq {
namespace {

using test::Contains;
using test::ErrorText;

// A database file made with plain SQL, beside a data link naming it.
void MakeDatabase(const std::string& folder, const std::string& sql) {
    // mkdir's result is ignored, so a folder that already exists is reused. The data link names
    // the file by a relative Data Source, which the open resolves beside the link.
    mkdir(folder.c_str(), 0755);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((folder + "/workspace.db").c_str(), &db), SQLITE_OK);
    // An ASSERT in a void helper returns only from the helper. The test goes on and fails later,
    // at the open.
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
    fixture::WriteDataLink(folder, u"Provider=SQLite;Data Source=workspace.db");
}

TEST(OpenWorkspace, FixtureWorkspaceOpensWithItsTraceLines) {
    test::TestWorkspace w;
    fixture::CreateEmptyWorkspace(w.folder, {1000, true});
    test::CapturingDevice trace;
    TQRDBEngine engine;
    // Starts at 9 so the test can see the open write it. It becomes 0 here, where the fixture
    // already has every table, and 1 in the next test, where tables are created.
    std::uint8_t twelve = 9;
    ASSERT_EQ(test::OpenIn(engine, w.folder, &twelve), S_OK) << ErrorText();
    EXPECT_EQ(twelve, 0);
    EXPECT_EQ(engine.Dbms(), kDbmsSqlite);
    // The fixture was made with {1000, true}, and the chunk size follows its 1000.
    EXPECT_EQ(engine.OverflowChunkSize(), 1000u);
    EXPECT_TRUE(Contains(trace.text_, "Filename = "));
    EXPECT_TRUE(Contains(trace.text_, "workspace.db\r\nDBMS info: Name=SQLite, Version=3."));
    EXPECT_FALSE(Contains(trace.text_, "TABLE MISSING"));
}

TEST(OpenWorkspace, EmptyDatabaseGetsTheFiveTablesWithKeysAndIndexes) {
    test::TestWorkspace w;
    // A table with another number does not count, so all five 130 tables are reported missing.
    MakeDatabase(w.folder, "CREATE TABLE tblQAttributes120 (x integer)");
    test::CapturingDevice trace;
    TQRDBEngine engine;
    std::uint8_t twelve = 0;
    ASSERT_EQ(test::OpenIn(engine, w.folder, &twelve), S_OK) << ErrorText();
    EXPECT_EQ(twelve, 1);
    EXPECT_EQ(engine.OverflowChunkSize(), kMaxOverflowChunkUnits);  // ntext: kept to the most a row is given
    // Under SQLite the key is the last clause of CREATE TABLE, and each statement is traced on its
    // own CRLF-ended line after the missing table's name.
    const std::string expectedStart =
        "!! TABLE MISSING: tblQAttributes130\r\n"
        "CREATE TABLE tblQAttributes130 (OID integer NOT NULL,Attribute nvarchar(255) NOT NULL,CaseID "
        "integer NOT "
        "NULL,DatumA nvarchar(1800) NULL,DatumB nvarchar(1800) NULL,AttributeID integer NOT NULL,PRIMARY KEY "
        "(OID,Attribute,CaseID))\r\n"
        "CREATE UNIQUE INDEX IdxAttribKey130 ON tblQAttributes130 (OID, CaseID, Attribute)\r\n";
    EXPECT_TRUE(Contains(trace.text_, expectedStart)) << trace.text_;
    for (const char* t :
         {"tblQDatumOverflow130", "tblQTransactions130", "tblQAudit130", "tblQAttributeChanges130"})
        EXPECT_TRUE(Contains(trace.text_, std::string("!! TABLE MISSING: ") + t + "\r\n")) << t;
    // The side tables and the blob table are not among those this open creates.
    for (const char* t : {"DisplayNameToOid", "OidToClassNames", "tblQDatumBlob170"})
        EXPECT_FALSE(Contains(trace.text_, t)) << t;

    fixture::WorkspaceDb db(w.folder);
    for (const char* t : {"tblQAttributes130", "tblQDatumOverflow130", "tblQTransactions130", "tblQAudit130",
                          "tblQAttributeChanges130"})
        EXPECT_TRUE(db.HasTable(t)) << t;
    EXPECT_FALSE(db.HasTable("tblQDatumBlob170"));
    // The open left 13 indexes named Idx* in the file.
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db.Handle(),
                       "SELECT count(*) FROM sqlite_master WHERE type='index' AND name LIKE 'Idx%'", -1, &st,
                       nullptr);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), 13);
    sqlite3_finalize(st);

    // A second open finds everything present and creates nothing.
    test::CapturingDevice again;
    TQRDBEngine second;
    ASSERT_EQ(test::OpenIn(second, w.folder), S_OK) << ErrorText();
    EXPECT_FALSE(Contains(again.text_, "TABLE MISSING"));
}

// A table whose name is wider than the list of tables gives it comes cut,
// and the list goes on after it: the workspace tables named later are
// present, not missing.
TEST(OpenWorkspace, ANameCutInTheListOfTablesIsNotItsEnd) {
    test::TestWorkspace w;
    fixture::CreateEmptyWorkspace(w.folder);
    {
        fixture::WorkspaceDb db(w.folder);
        // A 200-character name, made after the fixture's tables already exist.
        const std::string sql = "CREATE TABLE " + std::string(200, 'a') + " (x integer)";
        ASSERT_EQ(sqlite3_exec(db.Handle(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    }
    test::CapturingDevice trace;
    TQRDBEngine engine;
    ASSERT_EQ(test::OpenIn(engine, w.folder), S_OK) << ErrorText();
    EXPECT_FALSE(Contains(trace.text_, "TABLE MISSING")) << trace.text_;
}

TEST(OpenWorkspace, ChunkSizes) {
    struct Case {
        const char* datumType;
        std::uint64_t chunk;  // 0: the open is refused
        const char* message;
    } cases[] = {
        {"nvarchar(1000)", 1000, nullptr},
        // A long text column reports more than a value holds (a third of
        // SQLite's limit of 1,000,000,000 bytes): it gets the most units a
        // row is given.
        {"ntext", kMaxOverflowChunkUnits, nullptr},
        {"blob", 0, "Unable to detect datum overflow size"},
    };
    // Each case makes only the overflow table and varies its Datum type. The chunk size is read
    // from that column: a sized nvarchar gives its size, ntext gets the capped maximum, and blob
    // refuses the open with E_FAIL.
    for (const Case& c : cases) {
        test::TestWorkspace w;
        MakeDatabase(w.folder,
                     std::string("CREATE TABLE tblQDatumOverflow130 (OverflowID integer NOT NULL, InUse "
                                 "smallint NOT NULL, Datum ") +
                         c.datumType + " NULL, PRIMARY KEY (OverflowID))");
        TQRDBEngine engine;
        HRESULT hr = test::OpenIn(engine, w.folder);
        // A chunk of 0 marks a case whose open must fail.
        if (c.chunk) {
            EXPECT_EQ(hr, S_OK) << c.datumType << ErrorText();
            EXPECT_EQ(engine.OverflowChunkSize(), c.chunk) << c.datumType;
        } else {
            EXPECT_EQ(hr, E_FAIL) << c.datumType;
            EXPECT_TRUE(Contains(ErrorText(), c.message)) << c.datumType << ": " << ErrorText();
        }
    }
}

TEST(OpenWorkspace, AViewWithACatalogueNameIsNotATable) {
    test::TestWorkspace w;
    MakeDatabase(w.folder, "CREATE VIEW tblQAttributes130 AS SELECT 1 AS x");
    TQRDBEngine engine;
    // The view counts as a missing table, and creating the table over its name fails. The open
    // therefore fails with that description.
    EXPECT_TRUE(FAILED(test::OpenIn(engine, w.folder)));
    EXPECT_TRUE(Contains(ErrorText(), "<TQError Desc=\"Could not create the table\"")) << ErrorText();
}

// Each case breaks the open at a different step, and the error names that step in its Activity
// attribute. A missing link fails while loading it, an unknown provider fails while opening from
// its data, and a missing or non-database file fails at initialization.
TEST(OpenWorkspace, FailuresNameTheirStep) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        const char* activity;
    } cases[] = {
        {"no data link", [](const std::string& f) { mkdir(f.c_str(), 0755); }, "Loading UDL file"},
        {"unknown provider",
         [](const std::string& f) {
             mkdir(f.c_str(), 0755);
             fixture::WriteDataLink(f, u"Provider=Foo.Bar.1;Data Source=x");
         },
         "Opening data source from UDL data"},
        {"missing database file",
         [](const std::string& f) {
             mkdir(f.c_str(), 0755);
             fixture::WriteDataLink(f, u"Provider=SQLite;Data Source=nothere.db");
         },
         "Initializing data source"},
        {"not a database",
         [](const std::string& f) {
             mkdir(f.c_str(), 0755);
             // 4096 bytes of 'x' carry no SQLite header, so the file exists but is not a database.
             test::WriteBytes(f + "/workspace.db", std::string(4096, 'x'));
             fixture::WriteDataLink(f, u"Provider=SQLite;Data Source=workspace.db");
         },
         "Initializing data source"},
    };
    for (const Case& c : cases) {
        test::TestWorkspace w;
        c.make(w.folder);
        TQRDBEngine engine;
        EXPECT_TRUE(FAILED(test::OpenIn(engine, w.folder))) << c.name;
        const std::string text = ErrorText();
        EXPECT_TRUE(Contains(text, std::string("Activity=\"") + c.activity + "\"")) << c.name << ": " << text;
        EXPECT_TRUE(Contains(text, "TQError")) << c.name;
    }
    // The missing file was not created: a typo never becomes an empty workspace.
    test::TestWorkspace w;
    mkdir(w.folder.c_str(), 0755);
    fixture::WriteDataLink(w.folder, u"Provider=SQLite;Data Source=nothere.db");
    TQRDBEngine engine;
    // The result is ignored because this open is known to fail; only whether the file appeared
    // matters.
    test::OpenIn(engine, w.folder);
    struct stat st;
    EXPECT_NE(stat((w.folder + "/nothere.db").c_str(), &st), 0);
}

}  // namespace
}  // namespace tq

namespace tq {
namespace {

// The folder reaches the engine as a value: from any current directory the
// data link is read from the folder, a relative SQLite file is found beside
// it, and a relative backup file lands inside it.
TEST(OpenWorkspace, FolderTravelsAsAValue) {
    test::TestWorkspace source;
    test::TestWorkspace target;
    fixture::GenerateOptions g;
    g.attributes = 20;
    g.blobs = 2;
    fixture::GenerateWorkspace(source.folder, g);
    fixture::CreateEmptyWorkspace(target.folder);
    // With the current directory at /, any path resolved against it would show: a backup would
    // land at /relative.tqbkp instead of in the workspace.
    ASSERT_EQ(chdir("/"), 0);
    {
        TQRDBEngine engine;
        std::uint8_t twelve = 0;
        ASSERT_EQ(engine.OpenWorkspace(Widen(source.folder), twelve), S_OK) << test::ErrorText();
        ASSERT_EQ(engine.SaveBackup(u"relative.tqbkp"), S_OK) << test::ErrorText();
    }
    EXPECT_TRUE(std::filesystem::exists(source.folder + "/relative.tqbkp"));
    EXPECT_FALSE(std::filesystem::exists("/relative.tqbkp"));
    // The copy gets another name inside the target folder, so the restore must resolve a relative
    // path against its own workspace.
    test::WriteBytes(target.folder + "/copy.tqbkp", test::ReadBytes(source.folder + "/relative.tqbkp"));
    {
        TQRDBEngine engine;
        std::uint8_t twelve = 0;
        ASSERT_EQ(engine.OpenWorkspace(Widen(target.folder), twelve), S_OK) << test::ErrorText();
        ASSERT_EQ(engine.RestoreBackup(u"copy.tqbkp"), S_OK) << test::ErrorText();
        ASSERT_EQ(engine.SaveBackup(u"again.tqbkp"), S_OK) << test::ErrorText();
    }
    // Saving the restored workspace gives back the same bytes as the first backup. So the restore
    // kept everything the backup held, and the save is repeatable for equal content.
    EXPECT_EQ(test::ReadBytes(target.folder + "/again.tqbkp"),
              test::ReadBytes(source.folder + "/relative.tqbkp"));
    // Neither engine changed the process's current directory.
    EXPECT_EQ(std::filesystem::current_path(), "/");
}

}  // namespace
}  // namespace tq

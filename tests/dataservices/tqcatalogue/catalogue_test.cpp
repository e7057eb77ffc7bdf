// The workspace catalogue: Broker.ini and Workspaces.lst as an installation
// writes them, on disk.
#include <gtest/gtest.h>

#include <fstream>

#include "dataservices/tqdbbackup/tqcatalogue/catalogue.h"
#include "fixture.h"
#include "platform/com/errorinfo.h"
#include "platform/crt/utf.h"
#include "support/tempfolder.h"

namespace tq {
namespace {

// Writes the text as raw bytes and replaces any earlier file, so CR LF endings, tabs and a byte
// order mark reach the reader exactly as a case gives them.
void WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string Message(const TQComException& ex) {
    // ExtractDesc takes the description of the error's first record; with no errorInfo the result
    // is an empty string, so a failure that carries no record fails the comparison instead of
    // dereferencing null.
    return ex.errorInfo ? Narrow(ExtractDesc(ex.errorInfo->Description())) : std::string();
}

TEST(Catalogue, BrokerValues) {
    struct Case {
        const char* name;
        std::string broker;
        std::string expected;  // "@" stands for the program folder
    } cases[] = {
        {"relative, blanks around the equals", "  workspacesfolder = .\\Data\n", "@/./Data"},
        {"quoted with a blank", "WorkspacesFolder=\"/srv/Shared Files/WS\"\n", "/srv/Shared Files/WS"},
        {"unquoted stops at a blank", "WorkspacesFolder=/srv/Shared Files/WS\n", "/srv/Shared"},
        {"single quotes, CR LF", "WorkspacesFolder='/a b'\r\n", "/a b"},
        {"unclosed quote runs to the end of the line", "WorkspacesFolder=\"/a b\nx\n", "/a b"},
        {"byte order mark", "\xEF\xBB\xBFWorkspacesFolder=/ws\n", "/ws"},
        {"sections, comments, a key without equals are passed over",
         "[Broker]\n; WorkspacesFolder=/no\nWorkspacesFolder /no\nOther=1\n\tWorkspacesFolder\t=\t/yes\n",
         "/yes"},
        {"the first usable line wins", "WorkspacesFolder=/one\nWorkspacesFolder=/two\n", "/one"},
        {"Windows separators", "WorkspacesFolder=\\\\server\\ws\n", "//server/ws"},
        {"no key", "[Broker]\nHost=x\n", ""},
        {"empty value", "WorkspacesFolder=\n", ""},
        {"no final line feed", "WorkspacesFolder=/last", "/last"},
    };
    for (const Case& c : cases) {
        test::TempFolder program;
        WriteText(program / "Broker.ini", c.broker);
        std::string expected = c.expected;
        // Each case has a fresh program folder, so "@" is replaced by that folder's path. For
        // example "@/./Data" becomes "<folder>/./Data": a relative value is joined to the folder,
        // its backslash turned into a slash, and the "./" is kept as written.
        if (!expected.empty() && expected[0] == '@') expected = program.Path() + expected.substr(1);
        EXPECT_EQ(Narrow(GetWorkspacesFolder(Widen(program.Path()))), expected) << c.name;
    }
}

// An installed program has no Broker.ini beside it: the system's one is read
// then, and only then.
TEST(Catalogue, SystemCatalogueWhenNoneBesideTheProgram) {
    struct Case {
        const char* name;
        bool beside;
        bool system;
        std::string expected;  // "@": the system catalogue's folder
    } cases[] = {
        {"beside the program only", true, false, "/beside"},
        {"both: the one beside the program wins", true, true, "/beside"},
        {"the system's only, a relative value below its own folder", false, true, "@/./system"},
    };
    for (const Case& c : cases) {
        // Separate program and system folders for each case, so a Broker.ini written for one case
        // never reaches the next.
        test::TempFolder program, etc;
        const std::string system = etc / "Broker.ini";
        if (c.beside) WriteText(program / "Broker.ini", "WorkspacesFolder=/beside\n");
        if (c.system) WriteText(system, "WorkspacesFolder=.\\system\n");
        std::string expected = c.expected;
        // Every expected value in this table is non-empty, so the first character is read without
        // the empty check that BrokerValues needs.
        if (expected[0] == '@') expected = etc.Path() + expected.substr(1);
        EXPECT_EQ(Narrow(GetWorkspacesFolder(Widen(program.Path()), Widen(system))), expected) << c.name;
        // CataloguePath must name the same file GetWorkspacesFolder read: the one beside the
        // program whenever it exists, the system one only when it does not.
        EXPECT_EQ(Narrow(CataloguePath(Widen(program.Path()), Widen(system))),
                  c.beside ? program / "Broker.ini" : system)
            << c.name;
    }
}

TEST(Catalogue, BrokerFailures) {
    test::TempFolder program, etc;
    const std::string system = etc / "Broker.ini";
    // Neither place has one: the message names both, in the order looked at.
    try {
        // Neither folder has a Broker.ini yet, so the call must throw; reaching ADD_FAILURE means
        // it returned a value.
        GetWorkspacesFolder(Widen(program.Path()), Widen(system));
        ADD_FAILURE() << "a missing Broker.ini must raise";
    } catch (const TQComException& ex) {
        EXPECT_EQ(ex.hr, E_FAIL);
        EXPECT_EQ(Message(ex), "Unable to open broker.ini file at location\n" + program.Path() +
                                   "/Broker.ini\nor at location\n" + system +
                                   "\nMake sure that the file is available before trying to continue.");
    }
    // Too long a value is refused, not cut to another folder.
    WriteText(program / "Broker.ini", "WorkspacesFolder=/" + std::string(kMaxBrokerValue, 'x') + "\n");
    try {
        // The value is a slash followed by kMaxBrokerValue characters, one more than that count.
        // The call must throw with a message naming the limit; it must not return a shortened path
        // that would point at another folder.
        GetWorkspacesFolder(Widen(program.Path()), Widen(system));
        ADD_FAILURE() << "an over-long value must raise";
    } catch (const TQComException& ex) {
        EXPECT_NE(Message(ex).find("longer than 1023 characters"), std::string::npos) << Message(ex);
    }
}

// Outcome of one catalogue load: the HRESULT, the first record's description, the full description
// text, which also holds the activity, and the entries read.
struct Loaded {
    HRESULT hr = S_OK;
    std::string message;
    std::string activity;
    std::vector<CatalogueEntry> entries;
};

Loaded Load(const std::u16string& folder) {
    Loaded r;
    TQComException ex(nullptr, 0);
    // RunFrontEnd runs the load and puts any failure into ex, so a failing load arrives as ex.hr
    // and ex.errorInfo instead of propagating as an exception.
    RunFrontEnd(ex, TQ_HERE, [&] { LoadWorkspaceCatalogue(ex, folder, r.entries); });
    r.hr = ex.hr;
    r.message = Message(ex);
    // The raw Description is kept as well, because the activity text lies outside the Desc that
    // Message extracts.
    if (ex.errorInfo) r.activity = Narrow(ex.errorInfo->Description());
    return r;
}

TEST(Catalogue, EntriesSortedWithTheirFolders) {
    test::TempFolder ws;
    WriteText(ws / "Workspaces.lst",
              "\xEF\xBB\xBF[Workspaces]\n"
              "# comment\n"
              "WORKSPACE zeta /abs/zeta\r\n"
              "Workspace \"Plant 1\" Plant1\n"
              "  workspace\t'alpha' \"sub dir\\alpha ws\"\n"
              "WORKSPACE Plant 1 second\n"
              "WORKSPACE\"Bare\"bare\n");
    Loaded r = Load(Widen(ws.Path()));
    ASSERT_EQ(r.hr, S_OK) << r.message;
    std::vector<std::pair<std::string, std::string>> got;
    for (const CatalogueEntry& e : r.entries) got.emplace_back(Narrow(e.name), Narrow(e.folder));
    // The sort ignores case: alpha, Bare, Plant, Plant 1, zeta, where byte order would put every
    // capital first. An unquoted name stops at the first blank, so "WORKSPACE Plant 1 second"
    // gives the name "Plant" and the folder "1", and "second" is dropped. Relative folders are
    // joined to the workspaces folder with backslashes turned into slashes, and an absolute folder
    // stays as written.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"alpha", ws / "sub dir/alpha ws"}, {"Bare", ws / "bare"}, {"Plant", ws / "1"},
        {"Plant 1", ws / "Plant1"},         {"zeta", "/abs/zeta"},
    };
    EXPECT_EQ(got, expected);
    // After sorting, entries[3] is "Plant 1". The proposed backup file lies inside that
    // workspace's folder and is named after the workspace, with .tqbkp.
    EXPECT_EQ(Narrow(ProposedBackupFile(r.entries[3])), ws / "Plant1/Plant 1.tqbkp");
}

TEST(Catalogue, DuplicateNamesBothListedInFileOrder) {
    test::TempFolder ws;
    // "Same" and "same" differ only in case, so all three names compare equal; all three are kept,
    // in the order the file lists them.
    WriteText(ws / "Workspaces.lst", "WORKSPACE Same one\nWORKSPACE same two\nWORKSPACE Same three\n");
    Loaded r = Load(Widen(ws.Path()));
    ASSERT_EQ(r.entries.size(), 3u);
    EXPECT_EQ(Narrow(r.entries[0].folder), ws / "one");
    EXPECT_EQ(Narrow(r.entries[1].folder), ws / "two");
    EXPECT_EQ(Narrow(r.entries[2].folder), ws / "three");
}

TEST(Catalogue, Failures) {
    test::TempFolder ws;
    // An empty folder argument fails with the message that points at the WorkspacesFolder key in
    // Broker.ini.
    Loaded none = Load(u"");
    EXPECT_EQ(none.hr, E_FAIL);
    EXPECT_EQ(
        none.message,
        "Unable read the workspace.lst file directory path from the broker.ini file.\nCheck that the key "
        "'WorkspacesFolder=' contains a valid path to the file.");

    Loaded missing = Load(Widen(ws.Path()));
    EXPECT_EQ(missing.hr, E_FAIL);
    EXPECT_EQ(missing.message, "Unable to open Workspaces.lst file at location\n" + ws.Path() +
                                   "/Workspaces.lst\nMake sure that the file is available before trying to "
                                   "continue.");

    // A file that holds only a section header and a comment opens, but no entries is an error of
    // its own; its activity text names the reading step.
    WriteText(ws / "Workspaces.lst", "[Workspaces]\n# none here\n");
    Loaded empty = Load(Widen(ws.Path()));
    EXPECT_EQ(empty.hr, E_FAIL);
    EXPECT_EQ(
        empty.message,
        "No workspaces were found in the Workspace.lst file.\nMake sure that there are some valid workspace "
        "references before trying to continue");
    EXPECT_NE(empty.activity.find("Reading workspace information"), std::string::npos) << empty.activity;
    EXPECT_TRUE(empty.entries.empty());

    // A folder of kMaxCataloguePath characters is refused, and the message names the offending
    // workspace in single quotes.
    WriteText(ws / "Workspaces.lst", "WORKSPACE long " + std::string(kMaxCataloguePath, 'p') + "\n");
    Loaded tooLong = Load(Widen(ws.Path()));
    EXPECT_EQ(tooLong.hr, E_FAIL);
    EXPECT_NE(tooLong.message.find("'long'"), std::string::npos) << tooLong.message;
}

TEST(Catalogue, ReadTextLineKeepsTheLineFeedAndReadsLongLines) {
    test::TempFolder folder;
    const std::string longLine(5000, 'y');
    // Three lines: "a" ended by CR LF, a 5000-character line, and a last line with no line feed.
    WriteText(folder / "t.txt", "a\r\n" + longLine + "\nlast");
    Utf8TextReader file;
    ASSERT_EQ(file.Open(Widen(folder / "t.txt")), 0);
    std::u16string line;
    ASSERT_TRUE(ReadTextLine(file, line));
    // CR LF comes back as a single LF, and the line feed stays part of the line.
    EXPECT_EQ(line, u"a\n");
    ASSERT_TRUE(ReadTextLine(file, line));
    // The 5000 characters plus the line feed that was kept.
    EXPECT_EQ(line.size(), longLine.size() + 1);
    ASSERT_TRUE(ReadTextLine(file, line));
    EXPECT_EQ(line, u"last");
    // Only after the unterminated last line has been returned does ReadTextLine report the end.
    EXPECT_FALSE(ReadTextLine(file, line));
}

}  // namespace
}  // namespace tq

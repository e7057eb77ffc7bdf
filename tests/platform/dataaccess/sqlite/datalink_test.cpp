// The data-link service: reading data-link files, parsing initialisation
// strings, picking the backend.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "fixture.h"
#include "platform/crt/utf.h"
#include "platform/dataaccess/dataaccess.h"
#include "platform/dataaccess/dataaccesstest.h"
#include "platform/dataaccess/datalink.h"
#include "platform/dataaccess/datalinkfile.h"
#include "platform/dataaccess/providers.h"
#include "support/tempfolder.h"

namespace tq::db {
namespace {

using Pairs = std::vector<std::pair<std::u16string, std::u16string>>;

// One parse case: a label printed on failure, the input string, and the pairs Items must return in
// order.
struct ParseCase {
    const char* name;
    std::u16string text;
    Pairs expected;
};

TEST(InitString, ParsesPairsQuotesAndSpacing) {
    // Keys and values are trimmed of blanks. A quoted value keeps ";" and "=", and a doubled quote
    // becomes one. Empty pairs between ";" are dropped. A key repeated in another case keeps its
    // first spelling with the later value, so "a=1;A=2" gives a=2.
    const ParseCase cases[] = {
        {"plain",
         u"Provider=SQLite;Data Source=workspace.db",
         {{u"Provider", u"SQLite"}, {u"Data Source", u"workspace.db"}}},
        {"blanks trimmed, final ';'",
         u"  Provider = SQLite ;\tData Source =  my ws.db ; ",
         {{u"Provider", u"SQLite"}, {u"Data Source", u"my ws.db"}}},
        {"double-quoted ';'",
         u"Provider=MSDASQL;Extended Properties=\"DSN=pg;UID=me\"",
         {{u"Provider", u"MSDASQL"}, {u"Extended Properties", u"DSN=pg;UID=me"}}},
        {"single-quoted, doubled quote",
         u"Password='it''s;secret' ; User ID=me",
         {{u"Password", u"it's;secret"}, {u"User ID", u"me"}}},
        {"doubled double quote", u"A=\"say \"\"hi\"\"\"", {{u"A", u"say \"hi\""}}},
        {"other quote inside", u"A=\"it's\"", {{u"A", u"it's"}}},
        {"'=' in a value", u"A=x=y", {{u"A", u"x=y"}}},
        {"empty value and empty pairs", u"A=;;B=2;", {{u"A", u""}, {u"B", u"2"}}},
        {"a key again replaces it", u"a=1;A=2", {{u"a", u"2"}}},
        {"empty string", u"", {}},
    };
    for (const ParseCase& c : cases) {
        InitProperties p;
        std::u16string error;
        ASSERT_TRUE(ParseInitString(c.text, p, error)) << c.name << ": " << Narrow(error);
        EXPECT_EQ(p.Items(), c.expected) << c.name;
    }
    InitProperties p;
    std::u16string error;
    // Get finds keys ignoring case and returns an empty optional for a key never set.
    ASSERT_TRUE(ParseInitString(u"provider=SQLite;DATA SOURCE=x", p, error));
    EXPECT_EQ(p.Get(u"Provider"), u"SQLite");
    EXPECT_EQ(p.Get(u"data source"), u"x");
    EXPECT_FALSE(p.Get(u"Mode").has_value());
}

TEST(InitString, SyntaxErrorsNamePositionsButNoSecrets) {
    // Each case names the 1-based position the error must report. For "Provider=SQLite;Data
    // Source" that is 17, where the pair without "=" begins after the 16 characters before it. For
    // "PWD='hunter2' trailing" it is 15, where the stray text after the closing quote starts.
    const struct {
        std::u16string text;
        const char16_t* mentions;
    } cases[] = {
        {u"Provider", u"position 1"},
        {u"Provider=SQLite;Data Source", u"position 17"},
        {u"=x", u"position 1"},
        {u"Password=\"hunter2;x", u"position 10"},
        {u"PWD='hunter2' trailing", u"position 15"},
        // A pair without "=" is never echoed: it may be a mistyped password.
        {u"Provider=SQLite;Data Source=x.db;Password hunter2", u"position 34"},
        {u"Provider=SQLite;hunter2;Data Source=x.db", u"position 17"},
        {u"Password hunter2=x;Data Source='a", u"position 32"},
    };
    for (const auto& c : cases) {
        InitProperties p;
        std::u16string error;
        EXPECT_FALSE(ParseInitString(c.text, p, error)) << Narrow(c.text);
        EXPECT_NE(error.find(c.mentions), std::u16string::npos) << Narrow(error);
        // The secret text must stay out of the message in every case, including those where the
        // error concerns a different pair.
        EXPECT_EQ(error.find(u"hunter2"), std::u16string::npos) << Narrow(error);
    }
}

TEST(InitString, MaskedStringHidesEverySecret) {
    InitProperties p;
    std::u16string error;
    ASSERT_TRUE(ParseInitString(
        u"Provider=MSDASQL;User ID=me;Password=hunter2;pwd='a;b';"
        u"Extended Properties=\"DSN=pg;UID=me;PWD=inner1\";Other=\"Driver={x};PWD={in;ner2}\"",
        p, error));
    // Every password-like key must come out as *****, even one nested inside a quoted value,
    // whether that inner value uses ";" pairs or braces. Both "in;ner2" and its tail "ner2" are
    // searched for, so no piece of a brace value may leak.
    const std::u16string masked = p.ToMaskedString();
    for (const char16_t* secret : {u"hunter2", u"a;b", u"inner1", u"in;ner2", u"ner2"})
        EXPECT_EQ(masked.find(secret), std::u16string::npos) << Narrow(masked);
    EXPECT_NE(masked.find(u"Password=*****"), std::u16string::npos);
    EXPECT_NE(masked.find(u"User ID=me"), std::u16string::npos);
    EXPECT_NE(masked.find(u"PWD=*****"), std::u16string::npos);

    // A longer key that contains Password after a prefix must be masked as well.
    ASSERT_TRUE(
        ParseInitString(u"Provider=Microsoft.Jet.OLEDB.4.0;Jet OLEDB:Database Password=hunter2", p, error));
    EXPECT_EQ(p.ToMaskedString().find(u"hunter2"), std::u16string::npos) << Narrow(p.ToMaskedString());

    // A connection string that cannot be read may hold a password without
    // its key: it is masked whole.
    ASSERT_TRUE(ParseInitString(u"Data Source=x.db;Extended Properties=\"UID=u;TopSecretPw42\"", p, error));
    EXPECT_EQ(p.ToMaskedString(), u"Data Source=x.db;Extended Properties=*****")
        << Narrow(p.ToMaskedString());

    // Without secrets the string reads back as it was.
    InitProperties plain, again;
    // These values hold ";", leading and trailing blanks, and a single quote inside double quotes.
    // The masked output must quote them again for a second parse to return equal pairs.
    ASSERT_TRUE(ParseInitString(u"Provider=SQLite;Data Source=' a;b ';Q=\"x'y\"", plain, error));
    ASSERT_TRUE(ParseInitString(plain.ToMaskedString(), again, error)) << Narrow(error);
    EXPECT_EQ(again.Items(), plain.Items());
}

// ---- Data-link files ------------------------------------------------------------

std::string Utf16Le(std::u16string_view text, bool bom = true) {
    // Writes each code unit low byte first, after the little-endian byte-order mark when bom is
    // set, so the unit 0x00E4 becomes the bytes E4 00. A surrogate pair is written as its two
    // units.
    std::string out = bom ? "\xFF\xFE" : "";
    for (char16_t c : text) {
        out += static_cast<char>(c & 0xFF);
        out += static_cast<char>(c >> 8);
    }
    return out;
}

void WriteBytes(const std::string& path, const std::string& bytes) {
    // Writes the bytes as given in binary mode, with no newline translation, so every case
    // controls its encoding and line ends exactly.
    std::ofstream(path, std::ios::binary) << bytes;
}

using dbtest::TakeErrorText;

TEST(DataLinkFile, AcceptedEncodingsAndLayouts) {
    tq::test::TempFolder tmp;
    const std::u16string init = u"Provider=SQLite;Data Source=ws.db";
    // Every layout must yield the same string. The BOM picks the encoding; blank lines, the
    // section line and ";" comment lines are skipped; surrounding spaces are trimmed; LF, CRLF or
    // a lone CR each end a line.
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"UTF-16LE with BOM",
         Utf16Le(u"[oledb]\r\n; Everything after this line is the string\r\n" + init + u"\r\n")},
        {"UTF-16BE with BOM", "\xFE\xFF" + std::string("\0[\0o\0l\0e\0d\0b\0]\0\n", 16) +
                                  [&] {
                                      // Writes the init string high byte first for each unit, the
                                      // big-endian counterpart of Utf16Le, appended after the
                                      // literal section-line bytes whose explicit length of 16
                                      // keeps their NULs.
                                      std::string s;
                                      for (char16_t c : init)
                                          s += {static_cast<char>(c >> 8), static_cast<char>(c)};
                                      return s;
                                  }()},
        {"UTF-8 with BOM", "\xEF\xBB\xBF[oledb]\n;comment\n" + Narrow(init)},
        {"ASCII, LF, blank lines and spaces",
         "\n\n  [oledb]  \n\n  ; a comment\n   " + Narrow(init) + "   \n\n"},
        {"CR only", "[oledb]\r;c\r" + Narrow(init) + "\r"},
        {"no section line", Narrow(init) + "\n"},
    };
    for (const auto& c : cases) {
        // The same path is reused, so each case overwrites the file of the one before.
        const std::string path = tmp / "link.udl";
        WriteBytes(path, c.bytes);
        std::u16string got;
        EXPECT_EQ(ReadDataLinkFile(Widen(path), got), S_OK) << c.name << ": " << Narrow(TakeErrorText());
        EXPECT_EQ(got, init) << c.name;
    }

    // Non-ASCII text survives each encoding.
    WriteBytes(tmp / "u.udl", Utf16Le(u"[oledb]\r\nProvider=SQLite;Data Source=Größe \U0001F600.db\r\n"));
    std::u16string got;
    ASSERT_EQ(ReadDataLinkFile(Widen(tmp / "u.udl"), got), S_OK);
    EXPECT_EQ(got, u"Provider=SQLite;Data Source=Größe \U0001F600.db");
}

TEST(DataLinkFile, BadFilesFailWithARecordNamingThePath) {
    tq::test::TempFolder tmp;
    // Each bad file must fail with the given HRESULT and leave an error text holding the full path
    // and the phrase shown. A UTF-16 file without a BOM is rejected over its NUL bytes, and a
    // second string line is reported with both line numbers.
    const struct {
        const char* name;
        std::string bytes;
        HRESULT hr;
        const char16_t* says;
    } cases[] = {
        {"odd UTF-16", Utf16Le(u"[oledb]\r\nProvider=SQLite") + "x", HRESULT_FROM_WIN32(ERROR_INVALID_DATA),
         u"odd number of bytes"},
        {"invalid UTF-8", "[oledb]\nProvider=SQLite;Data Source=\xC3\x28.db\n",
         HRESULT_FROM_WIN32(ERROR_INVALID_DATA), u"valid UTF-8"},
        {"UTF-16 without BOM", Utf16Le(u"[oledb]\r\nProvider=SQLite\r\n", false),
         HRESULT_FROM_WIN32(ERROR_INVALID_DATA), u"NUL"},
        {"no init string", Utf16Le(u"[oledb]\r\n; only a comment\r\n\r\n"),
         HRESULT_FROM_WIN32(ERROR_INVALID_DATA), u"no initialisation string"},
        {"empty file", "", HRESULT_FROM_WIN32(ERROR_INVALID_DATA), u"no initialisation string"},
        {"two init strings", "[oledb]\nProvider=SQLite\nProvider=Other\n",
         HRESULT_FROM_WIN32(ERROR_INVALID_DATA), u"lines 2 and 3"},
    };
    for (const auto& c : cases) {
        const std::string path = tmp / "bad.udl";
        WriteBytes(path, c.bytes);
        // Starts non-empty so the check below proves a failed read clears the output.
        std::u16string got = u"left over";
        EXPECT_EQ(ReadDataLinkFile(Widen(path), got), c.hr) << c.name;
        EXPECT_TRUE(got.empty()) << c.name;
        const std::u16string text = TakeErrorText();
        EXPECT_NE(text.find(Widen(path)), std::u16string::npos) << c.name << ": " << Narrow(text);
        EXPECT_NE(text.find(c.says), std::u16string::npos) << c.name << ": " << Narrow(text);
    }

    std::u16string got;
    const std::string missing = tmp / "Workspace.udl";
    // A missing file and a folder in place of a file give distinct Win32 codes wrapped as
    // HRESULTs, and both messages name what went wrong.
    EXPECT_EQ(ReadDataLinkFile(Widen(missing), got), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    EXPECT_NE(TakeErrorText().find(Widen(missing)), std::u16string::npos);
    EXPECT_EQ(ReadDataLinkFile(Widen(tmp.Path()), got), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
    EXPECT_NE(TakeErrorText().find(u"is a folder"), std::u16string::npos);
}

TEST(DataLinkFile, ANameDifferingOnlyInCaseIsFound) {
    tq::test::TempFolder tmp;
    // The file exists only as workspace.UDL, so reading Workspace.udl can succeed only through a
    // name match that ignores case.
    WriteBytes(tmp / "workspace.UDL", "[oledb]\nProvider=SQLite;Data Source=a.db\n");
    std::u16string got;
    EXPECT_EQ(ReadDataLinkFile(Widen(tmp / "Workspace.udl"), got), S_OK);
    EXPECT_EQ(got, u"Provider=SQLite;Data Source=a.db");
}

// ---- Picking the backend --------------------------------------------------------

TEST(DataLinkService, UnknownOrMissingProviderFailsWithoutSecrets) {
    ComPtr<IDataInitialize> service;
    ASSERT_EQ(CreateDataInitialize(service), S_OK);
    ComPtr<IDataSource> ds;

    // An unknown provider must give REGDB_E_CLASSNOTREG and no data source. It leaves exactly one
    // error record tagged with IID_IDataInitialize, whose full description names only the
    // provider.
    EXPECT_EQ(service->GetDataSource(u"Provider=Foo.Bar;Password=hunter2", ds), REGDB_E_CLASSNOTREG);
    EXPECT_FALSE(ds);
    ComPtr<ErrorInfo> info = GetErrorInfo();
    ASSERT_TRUE(info);
    ASSERT_EQ(info->Records().size(), 1u);
    EXPECT_EQ(info->Records()[0].description,
              u"The provider 'Foo.Bar' named in the data link is not known here.");
    EXPECT_TRUE(info->Records()[0].iid == IID_IDataInitialize);

    // Without a Provider key the call fails, and the message quotes the string masked, so the PWD
    // value shows as *****.
    EXPECT_TRUE(FAILED(service->GetDataSource(u"Data Source=x.db;User ID=me;PWD=hunter2", ds)));
    std::u16string text = TakeErrorText();
    EXPECT_NE(text.find(u"no provider"), std::u16string::npos) << Narrow(text);
    EXPECT_NE(text.find(u"PWD=*****"), std::u16string::npos) << Narrow(text);
    EXPECT_EQ(text.find(u"hunter2"), std::u16string::npos) << Narrow(text);

    // An unclosed quote is a parse error reported as E_INVALIDARG, without echoing the text after
    // the quote.
    EXPECT_EQ(service->GetDataSource(u"Provider=SQLite;Password=\"hunter2", ds), E_INVALIDARG);
    text = TakeErrorText();
    EXPECT_NE(text.find(u"no closing quote"), std::u16string::npos) << Narrow(text);
    EXPECT_EQ(text.find(u"hunter2"), std::u16string::npos) << Narrow(text);

    // A provider alone is not enough: the call still fails, and the text names the missing Data
    // Source key.
    EXPECT_TRUE(FAILED(service->GetDataSource(u"Provider=SQLite", ds)));
    EXPECT_NE(TakeErrorText().find(u"Data Source"), std::u16string::npos);
}

std::u16string DataSourceName(IDataSource* ds) {
    // Asks for the name and the DBMS name in that order, checks the DBMS is SQLite, and returns
    // the name. The size guards keep a short result from indexing past the vector.
    std::vector<Variant> values;
    EXPECT_EQ(
        GetDataSourceInfo(ds, {DataSourceProperty::DataSourceName, DataSourceProperty::DbmsName}, values),
        S_OK);
    EXPECT_EQ(values.size(), 2u);
    EXPECT_EQ(values.size() > 1 ? values[1].str : u"", u"SQLite");
    return values.empty() ? u"" : values[0].str;
}

TEST(DataLinkService, RelativeDatabaseIsTakenFromTheDataLinksFolder) {
    tq::test::TempFolder tmp;
    fixture::CreateEmptyWorkspace(tmp / "ws");
    // canonical resolves links in the temporary path, so the folder matches exactly the names
    // compared below.
    const std::string folder = std::filesystem::canonical(tmp / "ws").string();

    // Loaded by its full path while the current folder is elsewhere.
    ComPtr<IDataSource> ds;
    ASSERT_EQ(OpenDataSource(Widen(folder + "/Workspace.udl"), ds), S_OK) << Narrow(TakeErrorText());
    EXPECT_EQ(DataSourceName(ds.Get()), Widen(folder + "/workspace.db"));

    // Loaded the engine's way: relative, from the workspace as current
    // folder; the name stays right after the current folder changes.
    const std::filesystem::path before = std::filesystem::current_path();
    // The current folder is restored right after the load and before any assertion, so a failed
    // load cannot leave the process in the workspace folder.
    std::filesystem::current_path(folder);
    ComPtr<IDataInitialize> service;
    ASSERT_EQ(CreateDataInitialize(service), S_OK);
    std::u16string init;
    const HRESULT loaded = service->LoadStringFromStorage(u"Workspace.udl", init);
    std::filesystem::current_path(before);
    ASSERT_EQ(loaded, S_OK);
    EXPECT_EQ(init, u"Provider=SQLite;Data Source=workspace.db");
    ComPtr<IDataSource> again;
    // The relative name with ./ and .. steps must resolve against the folder the link was read
    // from, not the restored current folder, and come back normalised.
    ASSERT_EQ(service->GetDataSource(u"provider=sqlite;data source=./sub/../workspace.db", again), S_OK);
    ASSERT_EQ(again->Initialize(), S_OK) << Narrow(TakeErrorText());
    EXPECT_EQ(DataSourceName(again.Get()), Widen(folder + "/workspace.db"));
}

// A caller that traces the open is told each step as it begins, and no step
// after the one that failed; a failed open hands back no data source.
TEST(DataLinkService, OpenDataSourceNamesEachStepAndStopsAtTheFailingOne) {
    tq::test::TempFolder tmp;
    fixture::CreateEmptyWorkspace(tmp / "ok");
    fixture::WriteDataLink(tmp.Path(), u"Provider=NoSuchProvider");
    std::filesystem::create_directory(tmp / "nofile");
    fixture::WriteDataLink(tmp / "nofile", u"Provider=SQLite;Data Source=missing.db");
    // The full step order; each case expects a prefix of it that ends with the step running when
    // the open stopped.
    const std::vector<OpenStep> all = {OpenStep::CreateService, OpenStep::LoadDataLink,
                                       OpenStep::CreateDataSource, OpenStep::Initialize};
    // A missing link file stops at LoadDataLink, an unknown provider at CreateDataSource, and a
    // link to a database file that does not exist at Initialize. The good workspace runs all four
    // steps.
    const struct {
        std::string link;
        bool opens;
        std::size_t steps;
    } cases[] = {
        {tmp / "ok/Workspace.udl", true, 4},
        {tmp / "missing/Workspace.udl", false, 2},
        {tmp / "Workspace.udl", false, 3},
        {tmp / "nofile/Workspace.udl", false, 4},
    };
    for (const auto& c : cases) {
        std::vector<OpenStep> seen;
        ComPtr<IDataSource> ds;
        // The callback records each step as it begins, so the last step seen is the one that
        // failed.
        const HRESULT hr = OpenDataSource(Widen(c.link), ds, [&](OpenStep step) { seen.push_back(step); });
        EXPECT_EQ(SUCCEEDED(hr), c.opens) << c.link << ": " << Narrow(TakeErrorText());
        EXPECT_EQ(static_cast<bool>(ds), c.opens) << c.link;
        EXPECT_EQ(seen,
                  std::vector<OpenStep>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(c.steps)))
            << c.link;
        // Called after every case, because the message streamed on the expectations above, and
        // with it TakeErrorText, is evaluated only when one of them fails.
        GetErrorInfo();
    }
}

}  // namespace
}  // namespace tq::db

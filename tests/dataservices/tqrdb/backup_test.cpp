// Backups of SQLite workspaces, checked byte for byte.
#include <dirent.h>
#include <gtest/gtest.h>

#include "dataservices/tqdbbackup/tqrdb/base64.h"
#include "enginetest.h"
#include "support/tracecapture.h"

namespace tq {
namespace {

using test::Contains;
using test::ErrorText;

// Every backup file the tests read starts with these three bytes, the UTF-8 byte order mark. The
// empty-workspace and size checks add their lengths to it.
const std::string kBom = "\xEF\xBB\xBF";

// Backs the workspace up into folder/b.tqbkp and returns the file's bytes.
std::string Backup(const std::string& folder, HRESULT* result = nullptr) {
    // A fresh engine per call, so each backup opens the workspace on its own.
    TQRDBEngine engine;
    HRESULT hr = test::OpenIn(engine, folder);
    // Opening must succeed even when the caller takes the result. Only SaveBackup's outcome is
    // handed back through result.
    EXPECT_EQ(hr, S_OK) << ErrorText();
    // SaveBackup is skipped when the open failed, and hr then carries the open failure.
    if (SUCCEEDED(hr)) hr = engine.SaveBackup(u"b.tqbkp");
    if (result)
        *result = hr;
    else
        EXPECT_EQ(hr, S_OK) << ErrorText();
    // The file is read whatever hr is. After a failure this yields whatever file the folder holds,
    // if any.
    return test::ReadBytes(folder + "/b.tqbkp");
}

// Builds the text after an opening tag: the tag's line, the datum, then the closing tag, each
// ended by CRLF. The datum can hold its own line breaks.
std::string AttributeElement(const std::string& tag, const std::string& datum) {
    return tag + "\r\n" + datum + "\r\n</Attribute>\r\n";
}

TEST(Backup, WorkedExampleByteForByte) {
    test::TestWorkspace w;
    fixture::WorkspaceRows rows;
    // The expected output shows the argument order OID, name, case, AttributeID, datum. The name
    // is escaped in the file, while the datum "A<B&C" is written raw with DatumLen 5.
    rows.AddAttribute(12, u"Tag & No", 0, 345, u"A<B&C");
    // A stored InUse of -1 shows as InUse="1". "abc" becomes the 4-character Base64 text "YWJj",
    // so BlobLen counts Base64 characters, not blob bytes.
    rows.blobs.push_back({7, -1, std::vector<unsigned char>{'a', 'b', 'c'}});
    fixture::CreateWorkspace(w.folder, rows);
    EXPECT_EQ(Backup(w.folder),
              kBom +
                  "<Header Version=\"131\"/>\r\n"
                  "<Attributes>\r\n"
                  "<Attribute OID=\"12\" Name=\"Tag &amp; No\" Case=\"0\" AttributeID=\"345\" "
                  "DatumLen=\"5\">\r\n"
                  "A<B&C\r\n"
                  "</Attribute>\r\n"
                  "</Attributes>\r\n"
                  "<Blobs>\r\n"
                  "<Blob BlobId=\"7\" InUse=\"1\" BlobLen=\"4\">\r\n"
                  "YWJj\r\n"
                  "</Blob>\r\n"
                  "</Blobs>\r\n");
}

TEST(Backup, EmptyWorkspaceAndItsProgressLines) {
    test::TestWorkspace w;
    fixture::CreateEmptyWorkspace(w.folder);
    // Captures the narrow progress text the backup prints, so the banner lines can be checked.
    test::CapturingDevice device;
    EXPECT_EQ(Backup(w.folder),
              kBom + "<Header Version=\"131\"/>\r\n<Attributes>\r\n</Attributes>\r\n<Blobs>\r\n</Blobs>\r\n");
    const std::string banner = "====================================================\r\n";
    EXPECT_TRUE(Contains(device.narrow_, banner + "Starting backup of workspace. ")) << device.narrow_;
    EXPECT_TRUE(Contains(device.narrow_, "The Workspace Backup has successfully completed. "))
        << device.narrow_;
    // The progress output must end with the banner itself, not merely contain it.
    EXPECT_EQ(device.narrow_.substr(device.narrow_.size() - banner.size()), banner);
}

TEST(Backup, NamesAreEscapedDatumsRaw) {
    test::TestWorkspace w;
    fixture::WorkspaceRows rows;
    // The double quote, apostrophe, <, >, LF and CR in a name become &quot; &apos; &lt; &gt; &#10;
    // &#13;. Negative OID, case and AttributeID are written signed.
    rows.AddAttribute(-3, u"a\"b'c<d>e\nf\rg", -1, -7, u"x");
    rows.AddAttribute(1, u"lf", 0, 1, u"a\nb");
    rows.AddAttribute(1, u"crlf", 0, 2, u"a\r\nb");
    rows.AddAttribute(1, u"cr", 0, 3, u"a\rb");
    // The datum holds the very closing and section tags. Since datums are not escaped, a reader
    // must rely on DatumLen (27 = 1+1+12+1+12 units) rather than on tags.
    rows.AddAttribute(1, u"tag", 0, 4, u"x\n</Attribute>\n<Attributes>");
    rows.AddAttribute(1, u"wide", 0, 5, u"\U0001F600\u00e9");
    rows.AddAttribute(1, u"empty", 0, 6, u"");
    // Going by the pair-on-A/B case below, where 1800 units fill DatumA, 1802 units run on into
    // DatumB. The file shows them joined.
    rows.AddAttribute(2, u"joined", 0, 8, std::u16string(1800, u'a') + u"bc");
    fixture::CreateWorkspace(w.folder, rows);
    const std::string file = Backup(w.folder);
    EXPECT_TRUE(Contains(
        file, AttributeElement("<Attribute OID=\"-3\" Name=\"a&quot;b&apos;c&lt;d&gt;e&#10;f&#13;g\" "
                               "Case=\"-1\" AttributeID=\"-7\" DatumLen=\"1\">",
                               "x")));
    EXPECT_TRUE(
        Contains(file, AttributeElement("<Attribute OID=\"1\" Name=\"lf\" Case=\"0\" AttributeID=\"1\" "
                                        "DatumLen=\"3\">",
                                        "a\r\nb")));
    // DatumLen counts stored units: "a\r\nb" is 4. In the file each LF becomes CRLF and a CR
    // before it is kept, giving "a\r\r\nb".
    EXPECT_TRUE(
        Contains(file, AttributeElement("<Attribute OID=\"1\" Name=\"crlf\" Case=\"0\" AttributeID=\"2\" "
                                        "DatumLen=\"4\">",
                                        "a\r\r\nb")));
    // A lone CR stays a lone CR, unlike LF.
    EXPECT_TRUE(
        Contains(file, AttributeElement("<Attribute OID=\"1\" Name=\"cr\" Case=\"0\" AttributeID=\"3\" "
                                        "DatumLen=\"3\">",
                                        "a\rb")));
    EXPECT_TRUE(
        Contains(file, AttributeElement("<Attribute OID=\"1\" Name=\"tag\" Case=\"0\" AttributeID=\"4\" "
                                        "DatumLen=\"27\">",
                                        "x\r\n</Attribute>\r\n<Attributes>")));
    // The emoji is a surrogate pair, so it counts as two units plus one for é: DatumLen 3, written
    // as UTF-8.
    EXPECT_TRUE(
        Contains(file, AttributeElement("<Attribute OID=\"1\" Name=\"wide\" Case=\"0\" AttributeID=\"5\" "
                                        "DatumLen=\"3\">",
                                        "\xF0\x9F\x98\x80\xC3\xA9")));
    EXPECT_TRUE(
        Contains(file, AttributeElement("<Attribute OID=\"1\" Name=\"empty\" Case=\"0\" AttributeID=\"6\" "
                                        "DatumLen=\"0\">",
                                        "")));
    EXPECT_TRUE(
        Contains(file, AttributeElement("<Attribute OID=\"2\" Name=\"joined\" Case=\"0\" AttributeID=\"8\" "
                                        "DatumLen=\"1802\">",
                                        std::string(1800, 'a') + "bc")));
    // Rows come in OID, name, case order.
    EXPECT_LT(file.find("Name=\"a&quot;"), file.find("Name=\"cr\""));
    // Both rows have OID 1, and "cr" is a prefix of "crlf", so it sorts first.
    EXPECT_LT(file.find("Name=\"cr\""), file.find("Name=\"crlf\""));
}

TEST(Backup, OverflowReferences) {
    test::TestWorkspace w;
    fixture::WorkspaceRows rows;
    // Each row gets name "a", case 0, an empty second datum field and AttributeID equal to its
    // OID. Its datum is a reference string, each overflow ID after a #.
    auto attr = [&](int oid, const char16_t* ref) {
        rows.attributes.push_back({oid, u"a", 0, std::u16string(ref), std::u16string(u""), oid});
    };
    attr(1, u"#12#13");
    attr(2, u"#12#99");
    attr(3, u"#12##13");
    attr(4, u"#13#");
    // The two overflow rows hold 3 and 4 units; "de" plus a pair is 4. Row 1 therefore joins to
    // DatumLen 7.
    rows.overflow.push_back({12, -1, std::u16string(u"abc")});
    rows.overflow.push_back({13, -1, std::u16string(u"de\U0001F600")});
    fixture::CreateWorkspace(w.folder, rows);
    test::RecordingUi ui;
    TQRDBEngine engine;
    ASSERT_EQ(test::OpenIn(engine, w.folder), S_OK);
    ASSERT_EQ(engine.SaveBackup(u"b.tqbkp"), S_OK) << ErrorText();
    const std::string file = test::ReadBytes(w.folder + "/b.tqbkp");
    EXPECT_TRUE(Contains(file, "AttributeID=\"1\" DatumLen=\"7\">\r\nabcde\xF0\x9F\x98\x80\r\n"));
    EXPECT_TRUE(Contains(file, "AttributeID=\"2\" DatumLen=\"3\">\r\nabc\r\n"));
    EXPECT_TRUE(Contains(file, "AttributeID=\"3\" DatumLen=\"7\">\r\nabcde\xF0\x9F\x98\x80\r\n"));
    EXPECT_TRUE(Contains(file, "AttributeID=\"4\" DatumLen=\"4\">\r\nde\xF0\x9F\x98\x80\r\n"));
    // Rows 99 and 0 (from "##" and the final "#") are missing: each is shown and the backup goes on.
    ASSERT_EQ(ui.messages.size(), 3u);
    EXPECT_EQ(ui.messages[0],
              "Backup problem occured: Failed to open Datum overflow record with OverflowID: 99");
    // The third message, for the trailing #, is counted by the size check and by BackupWarnings
    // but its text is not compared.
    EXPECT_EQ(ui.messages[1],
              "Backup problem occured: Failed to open Datum overflow record with OverflowID: 0");
    // One warning per missing overflow row: 99 and two zeros.
    EXPECT_EQ(engine.BackupWarnings(), 3);
}

TEST(Backup, BlobSizes) {
    test::TestWorkspace w;
    fixture::WorkspaceRows rows;
    const std::size_t sizes[] = {0, 1, 2, 3, 2016, 2017, 70000};
    std::int32_t id = 1;
    for (std::size_t n : sizes) {
        std::vector<unsigned char> bytes(n);
        for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<unsigned char>(i * 7 + n);
        // Only the 1-byte blob stores InUse 1, and the expected tag below writes it as "0". Stored
        // -1 is written as "1".
        rows.blobs.push_back({id++, static_cast<std::int16_t>(n == 1 ? 1 : -1), bytes});
    }
    // A NULL blob gets the next id, 8, after the seven sizes.
    rows.blobs.push_back({id, 0, std::nullopt});  // NULL
    fixture::CreateWorkspace(w.folder, rows);
    const std::string file = Backup(w.folder);
    id = 1;
    for (std::size_t n : sizes) {
        std::vector<unsigned char> bytes(n);
        for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<unsigned char>(i * 7 + n);
        std::string b64;
        Base64Append(bytes.data(), n, b64);
        // Base64 length is the byte count rounded up to whole 3-byte groups times 4. For example,
        // 2017 bytes give (2019/3)*4 = 2692 characters and 0 bytes give 0.
        EXPECT_EQ(b64.size(), (n + 2) / 3 * 4);
        const std::string tag = "<Blob BlobId=\"" + std::to_string(id++) + "\" InUse=\"" +
                                (n == 1 ? "0" : "1") + "\" BlobLen=\"" + std::to_string(b64.size()) +
                                "\">\r\n";
        EXPECT_TRUE(Contains(file, tag + b64 + "\r\n</Blob>\r\n")) << n;
    }
    // A NULL blob is written with BlobLen 0 and an empty line between the tags.
    EXPECT_TRUE(Contains(file, "<Blob BlobId=\"8\" InUse=\"0\" BlobLen=\"0\">\r\n\r\n</Blob>\r\n"));
}

TEST(Backup, WithoutABlobTableTheFileEndsAfterTheAttributes) {
    test::TestWorkspace w;
    fixture::CreateEmptyWorkspace(w.folder, {0, false});
    const std::string file = Backup(w.folder);
    // 15 is the length of "</Attributes>\r\n", so no <Blobs> section follows.
    EXPECT_EQ(file.substr(file.size() - 15), "</Attributes>\r\n");
}

TEST(Backup, AFolderThatDoesNotExistFailsBeforeAnyDatabaseWork) {
    test::TestWorkspace w;
    fixture::CreateEmptyWorkspace(w.folder);
    TQRDBEngine engine;
    ASSERT_EQ(test::OpenIn(engine, w.folder), S_OK);
    // The relative path is missing its folders. The failure is the ENOENT errno mapped to an
    // HRESULT, and the error text names the path as given.
    EXPECT_EQ(engine.SaveBackup(u"no/such/folder/b.tqbkp"), HresultFromErrno(ENOENT));
    EXPECT_TRUE(Contains(ErrorText(), "Open failed for no/such/folder/b.tqbkp")) << ErrorText();
}

TEST(Backup, AFailingBackupKeepsThePreviousFile) {
    test::TestWorkspace w;
    fixture::CreateEmptyWorkspace(w.folder);
    test::WriteBytes(w.folder + "/b.tqbkp", "previous good backup");
    TQRDBEngine engine;
    ASSERT_EQ(test::OpenIn(engine, w.folder), S_OK);
    // The table is dropped after the open, so opening succeeds and only the backup itself fails.
    fixture::WorkspaceDb(w.folder).Exec("DROP TABLE tblQAttributes130");
    EXPECT_TRUE(FAILED(engine.SaveBackup(u"b.tqbkp")));
    EXPECT_TRUE(Contains(ErrorText(), "Failed to open tblQAttributes")) << ErrorText();
    // The earlier file must be untouched by the failed run.
    EXPECT_EQ(test::ReadBytes(w.folder + "/b.tqbkp"), "previous good backup");
    // No temporary file is left behind.
    DIR* dir = opendir(w.folder.c_str());
    int entries = 0;
    // Counts any folder entry whose name contains ".tmp"; a single one fails the test.
    while (dirent* e = readdir(dir))
        if (std::string(e->d_name).find(".tmp") != std::string::npos) ++entries;
    closedir(dir);
    EXPECT_EQ(entries, 0);
}

TEST(Backup, ReplacesAnExistingFileCompletely) {
    test::TestWorkspace w;
    fixture::CreateEmptyWorkspace(w.folder);
    test::WriteBytes(w.folder + "/b.tqbkp", std::string(100000, 'z'));
    // The old 100000 bytes are gone. 73 is the empty workspace text after the mark: 25 for the
    // header line, 14 and 15 for the Attributes tags, 9 and 10 for the Blobs tags.
    EXPECT_EQ(Backup(w.folder).size(), kBom.size() + 73);
}

// Text the backend gives as UTF-8 is copied into the file where it passes
// through unchanged; anything else is written as its UTF-16 units read
// together would be: a damaged byte as U+FFFD, halves of a pair on both
// sides of a boundary (DatumA/DatumB, two overflow rows) as the pair.
TEST(Backup, TextGoesToTheFileAsItsUnitsWouldBe) {
    test::TestWorkspace w;
    fixture::SchemaOptions schema;
    // Overflow chunks of only 10 units, so long datums are spread over many overflow rows.
    schema.chunkSize = 10;
    fixture::WorkspaceRows rows;
    std::int32_t id = 0;
    auto add = [&](std::u16string name, std::u16string datum) {
        ++id;
        // Rows get consecutive ids that serve as both OID and AttributeID. The cases below get 1
        // to 15 in table order, so "pair on A/B" is 12.
        rows.AddAttribute(id, std::move(name), 0, id, datum, schema.chunkSize);
    };
    const char16_t high = 0xD83D, low = 0xDE00;
    std::u16string straddling;  // pairs on chunk boundaries of 10 units
    while (straddling.size() < 3700) straddling += u"abcdefghi\U0001F600";
    std::u16string accented3600, accented3601;
    while (accented3601.size() < 3601) accented3601 += u"é";
    accented3600 = accented3601.substr(0, 3600);
    std::u16string pairOnAB(1799, u'a');  // DatumA ends with the high half
    pairOnAB += u"\U0001F600";
    // Units 1799 and 1800 hold the pair, and 'b' pads to 3600.
    pairOnAB.resize(3600, u'b');
    const std::u16string cases[][2] = {
        {u"plain", u"abc"},
        {u"名前 \U0001F4DD", u"\U0001F600x 設計 ü"},
        {u"lone high end", std::u16string(u"a") + high},
        {u"lone low start", std::u16string(1, low) + u"b"},
        {u"lone high mid", std::u16string(u"a") + high + u"b"},
        {std::u16string(u"lone ") + low, u"name with a lone surrogate"},
        {u"a&b<c>\"'\n\r", u"&<>\"' &amp;"},
        {u"breaks", u"a\r\nb\nc\rd\n"},
        {u"nul", std::u16string(u"a\0b", 3)},
        {u"3600", accented3600},
        {u"3601", accented3601},
        {u"pair on A/B", pairOnAB},
        {u"pairs on chunks", straddling},
        {u"long ascii", std::u16string(5000, u'x')},
        {u"empty", u""},
    };
    for (const auto& c : cases) add(c[0], c[1]);
    fixture::CreateWorkspace(w.folder, rows, schema);
    {
        // Bytes no UTF-16 text gives: cut, overlong, surrogate pairs as two
        // 3-byte forms, stray bytes; in the row, in names, across the end of
        // one overflow piece and the start of the next; and a Datum stored
        // as bytes rather than text.
        fixture::WorkspaceDb db(w.folder);
        const char* bad[][2] = {{"X'61E4B8'", "'cut'"},        {"X'C0AF'", "'overlong'"},
                                {"X'EDA0BDEDB880'", "'cesu'"}, {"X'FF61'", "'stray'"},
                                {"'ok'", "X'61FF'"},           {"X'E4B8'", "'cut A'"}};
        for (const auto& b : bad) {
            ++id;
            // The damaged rows take ids 16 to 21 in table order, which the AttributeIDs in the
            // checks below follow. Only the "cut A" row also puts bytes in DatumB.
            db.Exec(
                "INSERT INTO tblQAttributes130 (OID,Attribute,CaseID,DatumA,DatumB,AttributeID) VALUES (" +
                std::to_string(id) + ", CAST(" + b[1] + " AS TEXT), 0, CAST(" + b[0] + " AS TEXT), " +
                (std::string(b[1]) == "'cut A'" ? "CAST(X'AD' AS TEXT)" : "''") + ", " + std::to_string(id) +
                ")");
        }
        // Row 90002 is inserted without a cast, so its Datum is stored as bytes, not text.
        db.Exec(
            "INSERT INTO tblQDatumOverflow130 (OverflowID,InUse,Datum) VALUES "
            "(90000, -1, CAST(X'61E4B8' AS TEXT)), (90001, -1, CAST(X'AD62' AS TEXT)), "
            "(90002, -1, X'61006200'), (90003, -1, 'plain')");
        // Row 1000 joins pieces 90003, 90000 and 90001, and row 1001 joins 90003 and 90002.
        db.Exec(
            "INSERT INTO tblQAttributes130 (OID,Attribute,CaseID,DatumA,DatumB,AttributeID) VALUES "
            "(1000, 'pieces', 0, '#90003#90000#90001', '', 1000), (1001, 'bytes', 0, '#90003#90002', '', "
            "1001)");
    }
    TQRDBEngine engine;
    ASSERT_EQ(test::OpenIn(engine, w.folder), S_OK) << ErrorText();
    ASSERT_EQ(engine.SaveBackup(u"b.tqbkp"), S_OK) << ErrorText();
    const std::string utf16 = test::ReadBytes(w.folder + "/b.tqbkp");
    for (const auto& c : cases) {
        // Datums holding CR, LF or any of &<>"' are skipped, so the expected text can be the plain
        // UTF-8 conversion.
        if (c[1].find_first_of(u"\r\n&<>\"'") != std::u16string::npos) continue;
        // DatumLen is the UTF-16 size of the datum: "abc" gives 3.
        EXPECT_TRUE(Contains(utf16, "DatumLen=\"" + std::to_string(c[1].size()) + "\">\r\n" +
                                        Utf16ToUtf8(c[1]) + "\r\n</Attribute>"))
            << Utf16ToUtf8(c[0]);
    }
    // U+FFFD encoded as UTF-8, which the file shows for each damaged byte.
    const std::string ff = "\xEF\xBF\xBD";
    // "cut" keeps 'a' plus two replacement characters, DatumLen 3. The "cesu" bytes come out as
    // one pair, 2 units.
    const std::string damaged[] = {
        "Name=\"cut\" Case=\"0\" AttributeID=\"16\" DatumLen=\"3\">\r\na" + ff + ff + "\r\n",
        "Name=\"overlong\" Case=\"0\" AttributeID=\"17\" DatumLen=\"2\">\r\n" + ff + ff + "\r\n",
        "Name=\"cesu\" Case=\"0\" AttributeID=\"18\" DatumLen=\"2\">\r\n\xF0\x9F\x98\x80\r\n",
        "Name=\"a" + ff + "\" Case=\"0\" AttributeID=\"20\" DatumLen=\"2\">\r\nok\r\n",
        "Name=\"bytes\" Case=\"0\" AttributeID=\"1001\" DatumLen=\"7\">\r\nplainab\r\n",
    };
    for (const std::string& element : damaged) EXPECT_TRUE(Contains(utf16, element)) << element;
    // A pair split over DatumA and DatumB, or over two overflow rows, is one
    // character in the file.
    EXPECT_TRUE(Contains(utf16,
                         "abcdefghi\xF0\x9F\x98\x80"
                         "abcdefghi\xF0\x9F\x98\x80"));
    // The pair split over the two fields appears as one 4-byte character right after the 1799
    // 'a's.
    EXPECT_TRUE(Contains(utf16, "Name=\"pair on A/B\" Case=\"0\" AttributeID=\"12\" DatumLen=\"3600\">\r\n" +
                                    std::string(1799, 'a') + "\xF0\x9F\x98\x80"));
    // "plain" (5), 'a', three replacement characters and 'b' add up to DatumLen 10.
    EXPECT_TRUE(Contains(utf16,
                         "Name=\"pieces\" Case=\"0\" AttributeID=\"1000\" DatumLen=\"10\">\r\n"
                         "plaina\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
                         "b\r\n"));
}

}  // namespace
}  // namespace tq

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

const std::string kBom = "\xEF\xBB\xBF";

// Backs the workspace up into folder/b.tqbkp and returns the file's bytes.
std::string Backup(const std::string& folder, HRESULT* result = nullptr) {
    TQRDB engine;
    HRESULT hr = test::OpenIn(engine, folder);
    EXPECT_EQ(hr, S_OK) << ErrorText();
    if (SUCCEEDED(hr)) hr = engine.SaveBackup(u"b.tqbkp");
    if (result)
        *result = hr;
    else
        EXPECT_EQ(hr, S_OK) << ErrorText();
    return test::ReadBytes(folder + "/b.tqbkp");
}

std::string AttributeElement(const std::string& tag, const std::string& datum) {
    return tag + "\r\n" + datum + "\r\n</Attribute>\r\n";
}

TEST(Backup, WorkedExampleByteForByte) {
    test::TestWorkspace w;
    fixture::WorkspaceRows rows;
    rows.AddAttribute(12, u"Tag & No", 0, 345, u"A<B&C");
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
    test::CapturingDevice device;
    EXPECT_EQ(Backup(w.folder),
              kBom + "<Header Version=\"131\"/>\r\n<Attributes>\r\n</Attributes>\r\n<Blobs>\r\n</Blobs>\r\n");
    const std::string banner = "====================================================\r\n";
    EXPECT_TRUE(Contains(device.narrow_, banner + "Starting backup of workspace. ")) << device.narrow_;
    EXPECT_TRUE(Contains(device.narrow_, "The Workspace Backup has successfully completed. "))
        << device.narrow_;
    EXPECT_EQ(device.narrow_.substr(device.narrow_.size() - banner.size()), banner);
}

TEST(Backup, NamesAreEscapedDatumsRaw) {
    test::TestWorkspace w;
    fixture::WorkspaceRows rows;
    rows.AddAttribute(-3, u"a\"b'c<d>e\nf\rg", -1, -7, u"x");
    rows.AddAttribute(1, u"lf", 0, 1, u"a\nb");
    rows.AddAttribute(1, u"crlf", 0, 2, u"a\r\nb");
    rows.AddAttribute(1, u"cr", 0, 3, u"a\rb");
    rows.AddAttribute(1, u"tag", 0, 4, u"x\n</Attribute>\n<Attributes>");
    rows.AddAttribute(1, u"wide", 0, 5, u"\U0001F600\u00e9");
    rows.AddAttribute(1, u"empty", 0, 6, u"");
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
    EXPECT_TRUE(
        Contains(file, AttributeElement("<Attribute OID=\"1\" Name=\"crlf\" Case=\"0\" AttributeID=\"2\" "
                                        "DatumLen=\"4\">",
                                        "a\r\r\nb")));
    EXPECT_TRUE(
        Contains(file, AttributeElement("<Attribute OID=\"1\" Name=\"cr\" Case=\"0\" AttributeID=\"3\" "
                                        "DatumLen=\"3\">",
                                        "a\rb")));
    EXPECT_TRUE(
        Contains(file, AttributeElement("<Attribute OID=\"1\" Name=\"tag\" Case=\"0\" AttributeID=\"4\" "
                                        "DatumLen=\"27\">",
                                        "x\r\n</Attribute>\r\n<Attributes>")));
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
    EXPECT_LT(file.find("Name=\"cr\""), file.find("Name=\"crlf\""));
}

TEST(Backup, OverflowReferences) {
    test::TestWorkspace w;
    fixture::WorkspaceRows rows;
    auto attr = [&](int oid, const char16_t* ref) {
        rows.attributes.push_back({oid, u"a", 0, std::u16string(ref), std::u16string(u""), oid});
    };
    attr(1, u"#12#13");
    attr(2, u"#12#99");
    attr(3, u"#12##13");
    attr(4, u"#13#");
    rows.overflow.push_back({12, -1, std::u16string(u"abc")});
    rows.overflow.push_back({13, -1, std::u16string(u"de\U0001F600")});
    fixture::CreateWorkspace(w.folder, rows);
    test::RecordingUi ui;
    TQRDB engine;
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
    EXPECT_EQ(ui.messages[1],
              "Backup problem occured: Failed to open Datum overflow record with OverflowID: 0");
    EXPECT_EQ(engine.backupWarnings, 3);
}

TEST(Backup, BlobSizes) {
    test::TestWorkspace w;
    fixture::WorkspaceRows rows;
    const std::size_t sizes[] = {0, 1, 2, 3, 2016, 2017, 70000};
    std::int32_t id = 1;
    for (std::size_t n : sizes) {
        std::vector<unsigned char> bytes(n);
        for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<unsigned char>(i * 7 + n);
        rows.blobs.push_back({id++, static_cast<std::int16_t>(n == 1 ? 1 : -1), bytes});
    }
    rows.blobs.push_back({id, 0, std::nullopt});  // NULL
    fixture::CreateWorkspace(w.folder, rows);
    const std::string file = Backup(w.folder);
    id = 1;
    for (std::size_t n : sizes) {
        std::vector<unsigned char> bytes(n);
        for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<unsigned char>(i * 7 + n);
        std::u16string b64;
        Base64Append(bytes.data(), n, b64);
        EXPECT_EQ(b64.size(), (n + 2) / 3 * 4);
        const std::string tag = "<Blob BlobId=\"" + std::to_string(id++) + "\" InUse=\"" +
                                (n == 1 ? "0" : "1") + "\" BlobLen=\"" + std::to_string(b64.size()) +
                                "\">\r\n";
        EXPECT_TRUE(Contains(file, tag + Narrow(b64) + "\r\n</Blob>\r\n")) << n;
    }
    EXPECT_TRUE(Contains(file, "<Blob BlobId=\"8\" InUse=\"0\" BlobLen=\"0\">\r\n\r\n</Blob>\r\n"));
}

TEST(Backup, WithoutABlobTableTheFileEndsAfterTheAttributes) {
    test::TestWorkspace w;
    fixture::CreateEmptyWorkspace(w.folder, {0, false});
    const std::string file = Backup(w.folder);
    EXPECT_EQ(file.substr(file.size() - 15), "</Attributes>\r\n");
}

TEST(Backup, AFolderThatDoesNotExistFailsBeforeAnyDatabaseWork) {
    test::TestWorkspace w;
    fixture::CreateEmptyWorkspace(w.folder);
    TQRDB engine;
    ASSERT_EQ(test::OpenIn(engine, w.folder), S_OK);
    EXPECT_EQ(engine.SaveBackup(u"no/such/folder/b.tqbkp"), HresultFromErrno(ENOENT));
    EXPECT_TRUE(Contains(ErrorText(), "Open failed for no/such/folder/b.tqbkp")) << ErrorText();
}

TEST(Backup, AFailingBackupKeepsThePreviousFile) {
    test::TestWorkspace w;
    fixture::CreateEmptyWorkspace(w.folder);
    test::WriteBytes(w.folder + "/b.tqbkp", "previous good backup");
    TQRDB engine;
    ASSERT_EQ(test::OpenIn(engine, w.folder), S_OK);
    fixture::WorkspaceDb(w.folder).Exec("DROP TABLE tblQAttributes130");
    EXPECT_TRUE(FAILED(engine.SaveBackup(u"b.tqbkp")));
    EXPECT_TRUE(Contains(ErrorText(), "Failed to open tblQAttributes")) << ErrorText();
    EXPECT_EQ(test::ReadBytes(w.folder + "/b.tqbkp"), "previous good backup");
    // No temporary file is left behind.
    DIR* dir = opendir(w.folder.c_str());
    int entries = 0;
    while (dirent* e = readdir(dir))
        if (std::string(e->d_name).find(".tmp") != std::string::npos) ++entries;
    closedir(dir);
    EXPECT_EQ(entries, 0);
}

TEST(Backup, ReplacesAnExistingFileCompletely) {
    test::TestWorkspace w;
    fixture::CreateEmptyWorkspace(w.folder);
    test::WriteBytes(w.folder + "/b.tqbkp", std::string(100000, 'z'));
    EXPECT_EQ(Backup(w.folder).size(), kBom.size() + 73);
}

}  // namespace
}  // namespace tq

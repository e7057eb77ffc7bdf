// Long values in pieces: blobs of every small length round trip byte-exact
// and the file holds their Base64 text as a whole read would write it; a
// blob cut short in the file is refused; a blob larger than the database
// takes fails with its line and the limit; a workspace whose value limit is
// low cuts long datums into chunks that fit. The suite runs a second time
// with pieces of a few bytes (TQ_PIECE_BYTES), so these cross many piece
// edges there.
#include <gtest/gtest.h>

#include "dataservices/tqdbbackup/tqrdb/base64.h"
#include "enginetest.h"

namespace tq {
namespace {

using test::Contains;
using test::ErrorText;

std::vector<unsigned char> Bytes(std::size_t n, unsigned seed) {
    std::vector<unsigned char> b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<unsigned char>((i * 131 + seed * 17 + (i >> 7)) & 0xFF);
    return b;
}

std::string Repeat(const std::string& s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

std::string Base64(const std::vector<unsigned char>& b) {
    std::string text;
    Base64Append(b.data(), b.size(), text);
    return text;
}

HRESULT Backup(const std::string& folder, const std::string& file) {
    TQRDBEngine engine;
    HRESULT hr = test::OpenIn(engine, folder);
    return SUCCEEDED(hr) ? engine.SaveBackup(Widen(file)) : hr;
}

HRESULT Restore(const std::string& folder, const std::string& file) {
    TQRDBEngine engine;
    HRESULT hr = test::OpenIn(engine, folder);
    return SUCCEEDED(hr) ? engine.RestoreBackup(Widen(file)) : hr;
}

TEST(BigValues, BlobsOfEveryLengthRoundTripAndAreWrittenAsOneBase64Text) {
    test::TestWorkspace w;
    fixture::WorkspaceRows rows;
    rows.AddAttribute(1, u"a", 0, 1, u"v");
    std::vector<std::vector<unsigned char>> blobs;
    for (std::size_t n :
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 47, 48, 49, 1000, 3071, 3072, 3073, 70001})
        blobs.push_back(Bytes(n, static_cast<unsigned>(blobs.size())));
    for (std::size_t k = 0; k < blobs.size(); ++k)
        rows.blobs.push_back({static_cast<std::int32_t>(k + 1), -1, blobs[k]});
    rows.blobs.push_back({100, 0, std::nullopt});  // NULL: an empty text
    fixture::CreateWorkspace(w.folder, rows);

    const std::string file = w.temp / "a.tqbkp";
    ASSERT_EQ(Backup(w.folder, file), S_OK) << ErrorText();
    const std::string text = test::ReadBytes(file);
    for (std::size_t k = 0; k < blobs.size(); ++k) {
        const std::string b64 = Base64(blobs[k]);
        const std::string element = "<Blob BlobId=\"" + std::to_string(k + 1) + "\" InUse=\"1\" BlobLen=\"" +
                                    std::to_string(b64.size()) + "\">\r\n" + b64 + "\r\n</Blob>\r\n";
        EXPECT_TRUE(Contains(text, element)) << "blob of " << blobs[k].size() << " bytes";
    }

    ASSERT_EQ(Restore(w.folder, file), S_OK) << ErrorText();
    fixture::WorkspaceDb db(w.folder);
    const auto stored = db.Blobs();
    ASSERT_EQ(stored.size(), blobs.size() + 1);
    for (std::size_t k = 0; k < blobs.size(); ++k) {
        ASSERT_TRUE(stored[k].Datum.has_value()) << k;
        EXPECT_EQ(*stored[k].Datum, blobs[k]) << "blob of " << blobs[k].size() << " bytes";
    }
    const std::string again = w.temp / "b.tqbkp";
    ASSERT_EQ(Backup(w.folder, again), S_OK) << ErrorText();
    EXPECT_EQ(test::ReadBytes(again), text);
}

// A blob whose text ends before its length, in the middle of its text, or
// with a character a backup does not write far into it, is refused with its
// line; the workspace keeps what it held.
TEST(BigValues, ADamagedLongBlobIsRefusedAndChangesNothing) {
    const std::string b64 = Base64(Bytes(9000, 3));
    const std::string head =
        "\xEF\xBB\xBF<Header Version=\"131\"/>\r\n<Attributes>\r\n</Attributes>\r\n<Blobs>\r\n";
    const std::string tag =
        "<Blob BlobId=\"1\" InUse=\"1\" BlobLen=\"" + std::to_string(b64.size()) + "\">\r\n";
    std::string bad = b64;
    bad[7001] = '*';
    struct Case {
        const char* name;
        std::string file;
        const char* message;
    } cases[] = {
        // Two bytes a character: the file has the bytes the length asks
        // for, but ends before its characters.
        {"cut in the middle", head + tag + b64.substr(0, 5001) + Repeat("\xC3\xA9", 3500),
         "Incomplete blob read at line 5"},
        {"cut before its end tag", head + tag + b64 + "\r\n", "Incomplete blob read at line 5"},
        {"a stray character", head + tag + bad + "\r\n</Blob>\r\n</Blobs>\r\n",
         "Blob text is not valid Base64 at line 5"},
        {"fill in the middle",
         head + tag + b64.substr(0, 4000) + "==" + b64.substr(4002) + "\r\n</Blob>\r\n</Blobs>\r\n",
         "Blob text is not valid Base64 at line 5"},
    };
    for (const Case& c : cases) {
        test::TestWorkspace w;
        fixture::WorkspaceRows rows;
        rows.AddAttribute(77, u"kept", 0, 1, u"still here");
        rows.blobs.push_back({9, -1, Bytes(5000, 9)});
        fixture::CreateWorkspace(w.folder, rows);
        const std::string path = w.temp / "b.tqbkp";
        test::WriteBytes(path, c.file);
        EXPECT_TRUE(FAILED(Restore(w.folder, path))) << c.name;
        EXPECT_TRUE(Contains(ErrorText(), c.message)) << c.name << ": " << ErrorText();
        fixture::WorkspaceDb db(w.folder);
        EXPECT_EQ(db.Attributes().size(), 1u) << c.name;
        const auto blobs = db.Blobs();
        ASSERT_EQ(blobs.size(), 1u) << c.name;
        EXPECT_EQ(*blobs[0].Datum, Bytes(5000, 9)) << c.name;

        TQRDBEngine verifier;
        VerifyReport report;
        EXPECT_TRUE(FAILED(verifier.VerifyBackup(Widen(path), report))) << c.name;
        EXPECT_TRUE(Contains(ErrorText(), c.message)) << c.name << ": " << ErrorText();
    }
}

// A workspace whose database takes values of at most 30000 bytes: a blob
// larger than that fails the restore with the element's line and the limit,
// and nothing changes; a long datum goes into chunks of at most 10000 units,
// a third of the limit, and comes back whole.
TEST(BigValues, TheDatabaseValueLimitIsSaidAndKept) {
    test::TestWorkspace w;
    fixture::WorkspaceRows rows;
    rows.AddAttribute(77, u"kept", 0, 1, u"still here");
    fixture::CreateWorkspace(w.folder, rows);
    fixture::WriteDataLink(w.folder, u"Provider=SQLite;Data Source=workspace.db;Max Length=30000");

    const std::string big = Base64(Bytes(30001, 1));
    const std::string file = w.temp / "big.tqbkp";
    test::WriteBytes(file,
                     "\xEF\xBB\xBF<Header Version=\"131\"/>\r\n<Attributes>\r\n</Attributes>\r\n<Blobs>\r\n"
                     "<Blob BlobId=\"1\" InUse=\"1\" BlobLen=\"" +
                         std::to_string(big.size()) + "\">\r\n" + big + "\r\n</Blob>\r\n</Blobs>\r\n");
    EXPECT_TRUE(FAILED(Restore(w.folder, file)));
    EXPECT_TRUE(Contains(ErrorText(), "at line 5")) << ErrorText();
    EXPECT_TRUE(Contains(ErrorText(), "at most 30000 bytes")) << ErrorText();
    {
        fixture::WorkspaceDb db(w.folder);
        EXPECT_EQ(db.Attributes().size(), 1u);
        EXPECT_TRUE(db.Blobs().empty());
    }

    TQRDBEngine engine;
    ASSERT_EQ(test::OpenIn(engine, w.folder), S_OK) << ErrorText();
    EXPECT_EQ(engine.OverflowChunkSize(), 10000u);

    std::u16string datum;
    for (int i = 0; i < 25000; ++i)
        datum += i % 3 ? u"\u20AC" : u"x";  // three UTF-8 bytes each but one in three
    const std::string fits = w.temp / "fits.tqbkp";
    std::string datum8 = Narrow(datum);
    test::WriteBytes(
        fits,
        "\xEF\xBB\xBF<Header Version=\"131\"/>\r\n<Attributes>\r\n<Attribute OID=\"1\" Name=\"d\" "
        "Case=\"0\" AttributeID=\"1\" DatumLen=\"25000\">\r\n" +
            datum8 + "\r\n</Attribute>\r\n</Attributes>\r\n");
    ASSERT_EQ(Restore(w.folder, fits), S_OK) << ErrorText();
    fixture::WorkspaceDb db(w.folder);
    const auto attributes = db.Attributes();
    ASSERT_EQ(attributes.size(), 1u);
    EXPECT_EQ(db.Datum(attributes[0]), datum);
    EXPECT_EQ(attributes[0].DatumA, u"#1#2#3");
}

}  // namespace
}  // namespace tq

// Long values in pieces: blobs of every small length round trip byte-exact
// and the file holds their Base64 text as a whole read would write it; a
// blob cut short in the file is refused; a blob larger than the database
// takes fails with its line and the limit; a workspace whose value limit is
// low cuts long datums into chunks that fit; a long datum is restored a chunk
// at a time, and a damaged one refused. The suite runs a second time
// with pieces of a few bytes (TQ_PIECE_BYTES), so these cross many piece
// edges there.
#include <gtest/gtest.h>

#include "dataservices/tqdbbackup/tqrdb/base64.h"
#include "dataservices/tqdbbackup/tqrdb/datumstorage.h"
#include "dataservices/tqdbbackup/tqrdb/restorereading.h"
#include "enginetest.h"
#include "support/datumrule.h"
#include "support/process.h"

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

// A long datum is read in the chunks the storage rule cuts, whatever their
// size: one unit short where a chunk would end inside a pair (a chunk of one
// unit splits it), a lone surrogate kept where it falls and told apart, and
// nothing read past the payload; a payload the file cuts short ends the
// chunks as truncated.
TEST(BigValues, DatumChunksReadFromTheFileAreTheStorageRulesChunks) {
    std::u16string text;
    for (char16_t i = 0; i < 40; ++i) {
        text += u"ab\U0001F600";
        if (i % 3 == 0) text += static_cast<char16_t>(0xDC00 + i);  // lone, after a pair
        if (i % 4 == 1) text += std::u16string(1, static_cast<char16_t>(0xD83D)) + u"x";  // lone high
        text += u"\u00E9\U0001F601\n";
    }
    const auto lone = [](std::u16string_view t) {
        for (std::size_t i = 0; i < t.size(); ++i) {
            if (IsHighSurrogate(t[i]) && i + 1 < t.size() && IsLowSurrogate(t[i + 1]))
                ++i;
            else if (IsHighSurrogate(t[i]) || IsLowSurrogate(t[i]))
                return true;
        }
        return false;
    };
    test::TestWorkspace w;
    const std::string path = w.temp / "payload.txt";
    test::WriteBytes(path, Narrow(text) + "tail");
    for (std::uint64_t chunk : {1, 2, 3, 4, 7, 1000}) {
        ComPtr<itqXMLFileReader> reader;
        ASSERT_EQ(CreateXMLFileReader(Widen(path).c_str(), 0, reader.Put()), S_OK);
        DatumChunkReader chunks(reader.Get(), static_cast<std::uint32_t>(text.size()), chunk);
        for (const auto& [offset, length] : test::ChunksByRule(text, chunk)) {
            const std::u16string_view expected = std::u16string_view(text).substr(offset, length);
            ASSERT_TRUE(chunks.Next()) << chunk;
            EXPECT_EQ(chunks.Utf8(), Utf16ToUtf8(expected)) << "chunk " << chunk << " at " << offset;
            EXPECT_EQ(chunks.Units(), length) << "chunk " << chunk << " at " << offset;
            EXPECT_EQ(HasSurrogateForm(chunks.Utf8()), lone(expected))
                << "chunk " << chunk << " at " << offset;
        }
        EXPECT_FALSE(chunks.Next()) << chunk;
        EXPECT_FALSE(chunks.Truncated()) << chunk;
        char16_t tail[4] = {};
        std::uint32_t got = 0;
        EXPECT_EQ(reader->ReadChars(tail, 4, &got), S_OK);
        EXPECT_EQ(std::u16string_view(tail, got), u"tail") << chunk;
    }
    ComPtr<itqXMLFileReader> reader;
    ASSERT_EQ(CreateXMLFileReader(Widen(path).c_str(), 0, reader.Put()), S_OK);
    DatumChunkReader chunks(reader.Get(), static_cast<std::uint32_t>(text.size() + 10), 100);
    while (chunks.Next()) {
    }
    EXPECT_TRUE(chunks.Truncated());
}

// A datum longer than a piece is restored a chunk at a time. With chunks of
// 10000 units (a value limit of 30000 bytes), a datum of 300050 units whose
// 17-unit pattern puts a surrogate pair, a lone surrogate, CR LF, a lone CR
// and the characters the writer escapes on every chunk and piece edge in turn
// comes back unit for unit, cut where the storage rule cuts it, and the
// backup after the restore is the same file.
TEST(BigValues, ALongDatumIsRestoredChunkByChunkAcrossPairsAndLineEnds) {
    std::u16string pattern = u"a\U0001F600\r\nb&<>\"'\rc";
    pattern += static_cast<char16_t>(0xD800);  // a lone surrogate
    pattern += u"d\u00E9\t";
    ASSERT_EQ(pattern.size(), 17u);
    std::u16string datum;
    for (int i = 0; i < 17650; ++i) datum += pattern;

    test::TestWorkspace w;
    fixture::WorkspaceRows rows;
    rows.AddAttribute(1, u"long", 0, 1, datum, 10000);
    rows.AddAttribute(2, u"short", 0, 2, u"x");
    fixture::CreateWorkspace(w.folder, rows);
    fixture::WriteDataLink(w.folder, u"Provider=SQLite;Data Source=workspace.db;Max Length=30000");
    const std::string file = w.temp / "a.tqbkp";
    ASSERT_EQ(Backup(w.folder, file), S_OK) << ErrorText();
    ASSERT_EQ(Restore(w.folder, file), S_OK) << ErrorText();

    const auto chunks = test::ChunksByRule(datum, 10000);
    std::u16string reference;
    {
        fixture::WorkspaceDb db(w.folder);
        const auto overflow = db.Overflow();
        ASSERT_EQ(overflow.size(), chunks.size());
        for (std::size_t k = 0; k < chunks.size(); ++k) {
            EXPECT_EQ(overflow[k].OverflowID, static_cast<std::int32_t>(k + 1));
            EXPECT_EQ(overflow[k].Datum, datum.substr(chunks[k].first, chunks[k].second)) << "chunk " << k;
            reference += u"#" + Widen(std::to_string(k + 1));
        }
        const auto attributes = db.Attributes();
        ASSERT_EQ(attributes.size(), 2u);
        EXPECT_EQ(attributes[0].DatumA.value_or(u"") + attributes[0].DatumB.value_or(u""), reference);
        EXPECT_EQ(db.Datum(attributes[0]), datum);
        EXPECT_EQ(attributes[1].DatumA, u"x");
    }
    const std::string again = w.temp / "b.tqbkp";
    ASSERT_EQ(Backup(w.folder, again), S_OK) << ErrorText();
    EXPECT_EQ(test::ReadBytes(again), test::ReadBytes(file));
}

// A long datum that the file cuts short in the middle of a piece, or whose
// text runs on past its length, is refused with its line once some of its
// chunks were written, and the workspace keeps what it held. From a pipe,
// whose size is not known ahead, a length of 2^31 - 1 units fails the same
// way.
TEST(BigValues, ADamagedLongDatumIsRefusedAndChangesNothing) {
    const std::string head = "\xEF\xBB\xBF<Header Version=\"131\"/>\r\n<Attributes>\r\n";
    const auto tag = [](const std::string& length) {
        return "<Attribute OID=\"1\" Name=\"d\" Case=\"0\" AttributeID=\"1\" DatumLen=\"" + length +
               "\">\r\n";
    };
    const std::string end = "\r\n</Attribute>\r\n</Attributes>\r\n";
    struct Case {
        const char* name;
        std::string file;
        bool pipe;
    } cases[] = {
        // Two bytes a character: the file has the bytes the length asks
        // for, but ends before its characters.
        {"cut in the middle", head + tag("300000") + Repeat("\xC3\xA9", 150001), false},
        {"longer than its length", head + tag("300000") + Repeat("x", 300010) + end, false},
        {"a huge length from a pipe", head + tag("2147483647") + Repeat("x", 25000) + end, true},
    };
    for (const Case& c : cases) {
        test::TestWorkspace w;
        fixture::WorkspaceRows rows;
        rows.AddAttribute(77, u"kept", 0, 1, u"still here");
        fixture::CreateWorkspace(w.folder, rows);
        fixture::WriteDataLink(w.folder, u"Provider=SQLite;Data Source=workspace.db;Max Length=30000");
        const char* message = "Incomplete attribute datum read at line 3";
        if (c.pipe) {
            const test::ProcessResult r =
                test::Run(test::BinaryPath(),
                          {"/Restore", "/WorkspaceLocation", w.folder, "/BackupFileLocation", "-",
                           "/IgnoreRestoreWarning", "True"},
                          "", &c.file);
            EXPECT_NE(r.exitCode, 0) << c.name;
            EXPECT_TRUE(Contains(r.err + r.out, message)) << c.name << ": " << r.err;
        } else {
            const std::string path = w.temp / "d.tqbkp";
            test::WriteBytes(path, c.file);
            EXPECT_TRUE(FAILED(Restore(w.folder, path))) << c.name;
            EXPECT_TRUE(Contains(ErrorText(), message)) << c.name << ": " << ErrorText();
        }
        fixture::WorkspaceDb db(w.folder);
        const auto attributes = db.Attributes();
        ASSERT_EQ(attributes.size(), 1u) << c.name;
        EXPECT_EQ(attributes[0].DatumA, u"still here") << c.name;
        EXPECT_TRUE(db.Overflow().empty()) << c.name;
    }
}

}  // namespace
}  // namespace tq

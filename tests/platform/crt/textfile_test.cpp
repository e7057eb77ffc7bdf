#include "platform/crt/textfile.h"
#include "platform/crt/zstdendmark.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/crt/utf.h"
#include "support/tempfolder.h"

namespace tq {
namespace {

using test::ReadBytes;
using test::TempFolder;
using test::WriteBytes;

const std::string kBom = "\xEF\xBB\xBF";
const char16_t kHigh = 0xD83D;  // with kLow: U+1F600
const char16_t kLow = 0xDE00;

std::u16string Units(std::initializer_list<char16_t> units) {
    return std::u16string(units);
}

// What the reader must deliver for bytes on disk: UTF-8 decoded with one
// U+FFFD per bad byte, then each CR LF as LF.
std::u16string Expected(const std::string& bytes) {
    std::u16string units = Utf8ToUtf16(bytes.compare(0, 3, kBom) == 0 ? bytes.substr(3) : bytes);
    std::u16string out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        if (units[i] == u'\r' && i + 1 < units.size() && units[i + 1] == u'\n') continue;
        out.push_back(units[i]);
    }
    return out;
}

std::u16string ReadAllInPieces(Utf8TextReader& reader, std::size_t piece) {
    std::u16string all;
    std::vector<char16_t> buffer(piece);
    for (;;) {
        const std::size_t n = reader.Read(buffer.data(), piece);
        all.append(buffer.data(), n);
        if (n < piece) break;
    }
    return all;
}

std::vector<std::u16string> ReadAllLines(Utf8TextReader& reader, std::size_t room) {
    std::vector<std::u16string> lines;
    std::vector<char16_t> buffer(room);
    std::u16string line;
    for (;;) {
        const std::size_t n = reader.ReadLine(buffer.data(), room);
        line.append(buffer.data(), n);
        if (n == 0 || line.back() == u'\n') {
            if (!line.empty()) lines.push_back(line);
            line.clear();
            if (n == 0) break;
        }
    }
    return lines;
}

std::vector<std::u16string> SplitAfterLf(const std::u16string& text) {
    std::vector<std::u16string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t lf = text.find(u'\n', start);
        std::size_t end = lf == std::u16string::npos ? text.size() : lf + 1;
        lines.push_back(text.substr(start, end - start));
        start = end;
    }
    return lines;
}

TEST(Utf8TextWriter, StoresBomCrLfAndUtf8FormsAndReadsBackUnitForUnit) {
    TempFolder dir;
    const std::u16string path = dir.WPath("out.txt");
    // Pieces as the XML writer hands them over: a pair split between two
    // calls, unpaired surrogates of both kinds, a lone CR and a CR LF.
    const std::vector<std::u16string> pieces = {
        u"a\nb\rc\r\n",  Units({0xE9, 0x20AC, kHigh}), Units({kLow, u'x'}),
        Units({0xDC01}), Units({0xD800, u'y'}),        Units({kHigh}),
    };
    Utf8TextWriter writer;
    ASSERT_EQ(writer.Open(path), 0);
    std::u16string all;
    for (const std::u16string& p : pieces) {
        ASSERT_EQ(writer.Write(p.data(), p.size()), 0);
        all += p;
    }
    ASSERT_EQ(writer.Close(), 0);

    EXPECT_EQ(ReadBytes(dir.Path("out.txt")), kBom + "a\r\nb\rc\r\r\n" + "\xC3\xA9\xE2\x82\xAC" +
                                                  "\xF0\x9F\x98\x80x" + "\xED\xB0\x81" + "\xED\xA0\x80y" +
                                                  "\xED\xA0\xBD");

    Utf8TextReader reader;
    ASSERT_EQ(reader.Open(path), 0);
    EXPECT_EQ(ReadAllInPieces(reader, 1000), all);
}

TEST(Utf8TextWriter, PairsSplitAtEveryBufferAndCallBoundaryKeepTheirFourByteForm) {
    std::u16string text;
    for (int i = 0; i < 300; ++i) {
        text += u"ab\n";
        text += Units({kHigh, kLow, 0x20AC});
        if (i % 7 == 0) text += u"\r";
    }
    std::u16string onDisk = text;
    for (std::size_t at = onDisk.find(u'\n'); at != std::u16string::npos; at = onDisk.find(u'\n', at + 2))
        onDisk.insert(at, 1, u'\r');
    const std::string expected = kBom + Utf16ToUtf8(onDisk);

    TempFolder dir;
    for (std::size_t bufferBytes : {64, 65, 66, 67, 100, 4096}) {
        for (std::size_t piece : {1, 2, 3, 5, 64}) {
            Utf8TextWriter writer(bufferBytes);
            ASSERT_EQ(writer.Open(dir.WPath("t")), 0);
            for (std::size_t at = 0; at < text.size(); at += piece)
                ASSERT_EQ(writer.Write(text.data() + at, std::min(piece, text.size() - at)), 0);
            ASSERT_EQ(writer.Close(), 0);
            ASSERT_EQ(ReadBytes(dir.Path("t")), expected) << bufferBytes << " " << piece;
        }
    }
}

TEST(Utf8TextWriter, FlushPutsEverythingOnDiskBeforeClose) {
    TempFolder dir;
    Utf8TextWriter writer;
    ASSERT_EQ(writer.Open(dir.WPath("t")), 0);
    const std::u16string text = u"line\n" + Units({kHigh});
    ASSERT_EQ(writer.Write(text.data(), text.size()), 0);
    EXPECT_EQ(ReadBytes(dir.Path("t")), "");  // still in the buffer
    ASSERT_EQ(writer.Flush(true), 0);
    EXPECT_EQ(ReadBytes(dir.Path("t")), kBom + "line\r\n\xED\xA0\xBD");
    EXPECT_EQ(writer.Close(), 0);
}

TEST(Utf8TextWriter, APendingFileSyncedOnTheWayIsCommittedWholeOrLeavesNothing) {
    // A sync step of a few kilobytes: the file is made durable many times,
    // from the sync's own thread, while it is written.
    TempFolder dir;
    const auto write = [](Utf8TextWriter& writer, std::string* expected) {
        for (int i = 0; i < 3000; ++i) {
            const std::u16string line =
                u"<Row n=\"" + Utf8ToUtf16(std::to_string(i)) + u"\">\u00e9\u4e2d</Row>\n";
            ASSERT_EQ(writer.Write(line.data(), line.size()), 0);
            if (expected) *expected += "<Row n=\"" + std::to_string(i) + "\">\xC3\xA9\xE4\xB8\xAD</Row>\r\n";
        }
    };
    std::string expected = kBom;
    {
        Utf8TextWriter writer(4096, 8192);
        ASSERT_EQ(writer.OpenPending(dir.WPath("backup")), 0);
        write(writer, &expected);
        ASSERT_EQ(writer.Commit(), 0);
    }
    EXPECT_EQ(ReadBytes(dir.Path("backup")), expected);
    {
        Utf8TextWriter writer(4096, 8192);
        ASSERT_EQ(writer.OpenPending(dir.WPath("backup")), 0);
        write(writer, nullptr);
        EXPECT_EQ(writer.Close(), 0);  // never committed
    }
    EXPECT_EQ(ReadBytes(dir.Path("backup")), expected);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"backup"});
}

TEST(Utf8TextWriter, ReportsErrorsWhereTheyHappen) {
    TempFolder dir;
    Utf8TextWriter writer;
    EXPECT_EQ(writer.Open(dir.WPath("missing/out.txt")), ENOENT);
    EXPECT_FALSE(writer.IsOpen());
    EXPECT_EQ(writer.Open(dir.WPath()), EISDIR);
    EXPECT_EQ(writer.Open(std::u16string_view(u"a\0b", 3)), EINVAL);
    EXPECT_EQ(writer.Write(u"x", 1), EBADF);
}

TEST(Utf8TextWriter, AFullDiskFailsTheWriteThatMeetsItAndEveryCallAfter) {
    // Small text stays in the buffer: the flush meets the full disk.
    {
        Utf8TextWriter writer;
        ASSERT_EQ(writer.Open(u"/dev/full"), 0);
        EXPECT_EQ(writer.Write(u"abc", 3), 0);
        EXPECT_EQ(writer.Flush(true), ENOSPC);
        EXPECT_EQ(writer.Write(u"abc", 3), ENOSPC);
        EXPECT_EQ(writer.Close(), ENOSPC);
    }
    // More text than the buffer holds: the writing thread meets the full
    // disk, and the failure shows at the latest at the Flush.
    {
        Utf8TextWriter writer(64);
        ASSERT_EQ(writer.Open(u"/dev/full"), 0);
        const std::u16string text(200, u'x');
        const int written = writer.Write(text.data(), text.size());
        EXPECT_TRUE(written == 0 || written == ENOSPC) << written;
        EXPECT_EQ(writer.Flush(false), ENOSPC);
        EXPECT_EQ(writer.Close(), ENOSPC);
    }
}

// UTF-8 that passes through the writer must give the file that its UTF-16
// units give, and the length check must agree with the full decoder on which
// bytes pass and how many units they are.
const std::vector<std::u16string>& PassThroughCases() {
    static const std::vector<std::u16string> cases = {
        u"",
        u"plain",
        u"\U0001F600 non-BMP \U0001D11E",
        u"accents éüñ, CJK 名前設計, € ± µ",
        u"entities & < > \" ' &amp;",
        u"breaks a\r\nb\nc\rd\n\n",
        std::u16string(u"nul\0inside", 10),
        std::u16string(3600, u'x') + u"\n",
        std::u16string(3601, u'é'),
        Units({kHigh}),
        Units({u'a', kLow}),
        Units({kHigh, u'b', kLow}),
    };
    return cases;
}

TEST(Utf8TextWriter, Utf8PassThroughWritesWhatItsUnitsWould) {
    TempFolder dir;
    for (std::size_t bufferBytes : {64, 67, 4096}) {
        Utf8TextWriter general(bufferBytes), fast(bufferBytes);
        ASSERT_EQ(general.Open(dir.WPath("general")), 0);
        ASSERT_EQ(fast.Open(dir.WPath("fast")), 0);
        for (const std::u16string& text : PassThroughCases()) {
            const std::string bytes = Utf16ToUtf8(text);
            std::size_t units = 0;
            if (!Utf8Utf16Length(bytes, units)) continue;  // lone surrogates: never passed through
            EXPECT_EQ(units, text.size());
            // A high surrogate before the text stays waiting on both roads.
            ASSERT_EQ(general.Write(Units({kHigh}).data(), 1), 0);
            ASSERT_EQ(fast.Write(Units({kHigh}).data(), 1), 0);
            ASSERT_EQ(general.Write(text.data(), text.size()), 0);
            ASSERT_EQ(fast.WriteUtf8(bytes.data(), bytes.size()), 0);
        }
        ASSERT_EQ(general.Close(), 0);
        ASSERT_EQ(fast.Close(), 0);
        EXPECT_EQ(ReadBytes(dir.Path("fast")), ReadBytes(dir.Path("general"))) << bufferBytes;
    }
}

TEST(Utf8Utf16Length, PassesExactlyWhatRoundTripsUnchanged) {
    std::vector<std::string> inputs;
    for (const std::u16string& text : PassThroughCases()) inputs.push_back(Utf16ToUtf8(text));
    // Bytes no UTF-16 text gives, or gives only through a lone surrogate.
    for (const char* bad :
         {"\xE4\xB8", "a\xE4", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\xBD\xED\xB8\x80", "\xED\xB0\x80", "\xFF",
          "\x80x", "\xF4\x90\x80\x80", "\xF0\x8F\xBF\xBF", "\xF0\x9F\x98", "\xC3"})
        inputs.push_back(bad);
    for (const std::string& bytes : inputs) {
        const std::u16string units = Utf8ToUtf16(bytes);
        bool lone = false;
        for (std::size_t i = 0; i < units.size(); ++i) {
            const bool high = units[i] >= 0xD800 && units[i] <= 0xDBFF;
            const bool low = units[i] >= 0xDC00 && units[i] <= 0xDFFF;
            if (high && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF)
                ++i;
            else if (high || low)
                lone = true;
        }
        const bool roundTrips = Utf16ToUtf8(units) == bytes && !lone;
        std::size_t n = 0;
        EXPECT_EQ(Utf8Utf16Length(bytes, n), roundTrips) << testing::PrintToString(bytes);
        if (roundTrips) {
            EXPECT_EQ(n, units.size());
        }
    }
}

// A file with a BOM whose items are awkward across block boundaries: CR LF
// pairs, lone CRs, CR CR LF, characters of 2 to 4 bytes, bad bytes, ASCII
// runs long enough to go eight bytes at a time with an LF or a CR among
// them, an overlong 3-byte form, a surrogate's 3-byte form, a 2-byte form
// with a bad second byte; then "last", CR LF and the given end.
std::string AwkwardText(const std::string& end) {
    return kBom + "ab\r\ncd\r\r\nx\ry\r\n\xC3\xA9\r\n\xE2\x82\xAC\xF0\x9F\x98\x80q\x80z" +
           "\xC0\xAF\r\n\xF0\x9F\x98\x80\r\r\r\n\r\n\n\xE2\x82\r\n" +
           "0123456789abcdefghij\nklmnopqrstuvwxyz0123\rABCDEFGHIJKLMNOP" +
           "\xE0\x80\x80\xED\xA0\x80\xC3(\xC3\xA9" + "last\r\n" + end;
}

// Opens the file with a reader of every block size from the smallest to 24
// bytes, for each of a few piece sizes, and hands the reader to read.
template <class Read>
void ForEveryBlockAndPiece(const std::u16string& path, Read read) {
    for (std::size_t block = Utf8TextReader::kMinBlockBytes; block <= 24; ++block) {
        for (std::size_t piece : {1, 2, 3, 5, 200}) {
            SCOPED_TRACE("block " + std::to_string(block) + " piece " + std::to_string(piece));
            Utf8TextReader reader(block);
            ASSERT_EQ(reader.Open(path), 0);
            read(reader, piece);
        }
    }
}

TEST(Utf8TextReader, DecodesTheSameAcrossEveryBlockBoundary) {
    // Ending in a sequence cut by the end of the file: every kind of item
    // falls across a block boundary for one of the block sizes.
    const std::string bytes = AwkwardText("\xF0\x9F");
    const std::u16string want = Expected(bytes);
    ASSERT_NE(want.find(Units({kHigh, kLow})), std::u16string::npos);
    TempFolder dir;
    WriteBytes(dir.Path("t"), bytes);
    ForEveryBlockAndPiece(dir.WPath("t"), [&](Utf8TextReader& reader, std::size_t piece) {
        EXPECT_EQ(ReadAllInPieces(reader, piece), want);
        EXPECT_TRUE(reader.Eof());
        EXPECT_FALSE(reader.Error());

        ASSERT_EQ(reader.Open(dir.WPath("t")), 0);
        EXPECT_EQ(ReadAllLines(reader, piece), SplitAfterLf(want));
    });
}

// Reads pieces of count units: first as UTF-8, then the rest of the piece as
// units, as a caller that takes UTF-8 does.
std::u16string ReadAllUtf8First(Utf8TextReader& reader, std::size_t piece, std::size_t& asUtf8) {
    std::u16string all;
    std::vector<char16_t> buffer(piece);
    asUtf8 = 0;
    for (;;) {
        std::string utf8;
        const std::size_t taken = reader.ReadUtf8(utf8, piece);
        std::size_t units = 0;
        EXPECT_TRUE(Utf8Utf16Length(utf8, units)) << testing::PrintToString(utf8);
        EXPECT_EQ(units, taken);
        const std::u16string text = Utf8ToUtf16(utf8);
        all += text;
        asUtf8 += taken;
        const std::size_t n = reader.Read(buffer.data(), piece - taken);
        all.append(buffer.data(), n);
        if (taken + n < piece) break;
    }
    return all;
}

// Read after ReadUtf8 goes on exactly where it stopped, whatever stopped it
// and wherever the blocks of the file end.
TEST(Utf8TextReader, Utf8ThenUnitsReadsTheSameAsUnitsAlone) {
    const std::string bytes = AwkwardText("\xF0\x9F\x98\x80\r");
    const std::u16string want = Expected(bytes);
    TempFolder dir;
    WriteBytes(dir.Path("t"), bytes);
    ForEveryBlockAndPiece(dir.WPath("t"), [&](Utf8TextReader& reader, std::size_t piece) {
        std::size_t asUtf8 = 0;
        EXPECT_EQ(ReadAllUtf8First(reader, piece, asUtf8), want);
        EXPECT_GE(asUtf8, 17u);  // at least the text before the first bad byte passed through
        EXPECT_TRUE(reader.Eof());
    });
    // Longer pieces and blocks, where stretches are checked in bulk, with
    // every kind of item at many places.
    std::string many = kBom;
    for (int k = 0; k < 60; ++k) {
        many += "Ventil DN" + std::to_string(k) + std::string(k % 7, 'x') + " \xC3\xBC" + "ber Stra\xC3\x9F" +
                "e \xE6\xB8\xA9\xE5\xBA\xA6 \xF0\x9F\x94\xA7 a&amp;b" + (k % 3 ? "\r\n" : "\r");
        if (k % 20 == 19) many += bytes.substr(3);  // every kind of trouble now and then
    }
    const std::u16string wantMany = Expected(many);
    WriteBytes(dir.Path("t"), many);
    for (std::size_t block : {64, 100, 4096}) {
        for (std::size_t piece : {64, 65, 130, 999}) {
            Utf8TextReader reader(block);
            ASSERT_EQ(reader.Open(dir.WPath("t")), 0);
            std::size_t asUtf8 = 0;
            EXPECT_EQ(ReadAllUtf8First(reader, piece, asUtf8), wantMany)
                << "block " << block << " piece " << piece;
            EXPECT_TRUE(reader.Eof());
        }
    }
    // A read that takes exactly the last units does not meet the end.
    WriteBytes(dir.Path("t"), kBom + "ab\r\n\xC3\xA9");
    Utf8TextReader reader;
    ASSERT_EQ(reader.Open(dir.WPath("t")), 0);
    std::string utf8;
    EXPECT_EQ(reader.ReadUtf8(utf8, 4), 4u);
    EXPECT_EQ(utf8, "ab\n\xC3\xA9");
    EXPECT_FALSE(reader.Eof());
    EXPECT_EQ(reader.ReadUtf8(utf8, 1), 0u);
    EXPECT_TRUE(reader.Eof());
}

TEST(Utf8TextReader, ByteOrderMarkIsDroppedOnlyAtTheStart) {
    struct Case {
        std::string bytes;
        std::u16string text;
    } cases[] = {
        {kBom + "abc", u"abc"},
        {"abc", u"abc"},
        {kBom, u""},
        {"", u""},
        {kBom + kBom + "a", Units({0xFEFF, u'a'})},  // a second mark is text
        {"\xEF\xBB", Units({0xFFFD, 0xFFFD})},       // a cut mark is bad bytes
    };
    TempFolder dir;
    for (const Case& c : cases) {
        WriteBytes(dir.Path("t"), c.bytes);
        Utf8TextReader reader;
        ASSERT_EQ(reader.Open(dir.WPath("t")), 0);
        EXPECT_EQ(ReadAllInPieces(reader, 10), c.text);
    }
}

TEST(Utf8TextReader, EndOfFileIsSetOnlyByAReadThatMeetsTheEnd) {
    TempFolder dir;
    WriteBytes(dir.Path("t"), kBom + "ab\r\ncd");
    Utf8TextReader reader;
    ASSERT_EQ(reader.Open(dir.WPath("t")), 0);
    EXPECT_FALSE(reader.Eof());
    char16_t buffer[16];
    ASSERT_EQ(reader.ReadLine(buffer, 16), 3u);
    EXPECT_FALSE(reader.Eof());
    ASSERT_EQ(reader.Read(buffer, 2), 2u);  // exactly the last two units
    EXPECT_EQ(std::u16string(buffer, 2), u"cd");
    EXPECT_FALSE(reader.Eof());
    EXPECT_EQ(reader.Read(buffer, 1), 0u);
    EXPECT_TRUE(reader.Eof());

    // A last line without LF: the read that returns it meets the end.
    ASSERT_EQ(reader.Open(dir.WPath("t")), 0);
    reader.ReadLine(buffer, 16);
    ASSERT_EQ(reader.ReadLine(buffer, 16), 2u);
    EXPECT_TRUE(reader.Eof());
}

TEST(Utf8TextReader, RemainingBytesBoundWhatIsLeftToRead) {
    TempFolder dir;
    const std::string bytes = kBom + "abc\r\n\xE2\x82\xAC\xF0\x9F\x98\x80" + std::string(50, 'z');
    WriteBytes(dir.Path("t"), bytes);
    const std::u16string text = Expected(bytes);
    Utf8TextReader reader(8);
    ASSERT_EQ(reader.Open(dir.WPath("t")), 0);
    std::uint64_t left = 0;
    ASSERT_EQ(reader.RemainingBytes(left), 0);
    EXPECT_EQ(left, bytes.size());
    char16_t unit;
    ASSERT_EQ(reader.Read(&unit, 1), 1u);
    ASSERT_EQ(reader.RemainingBytes(left), 0);
    EXPECT_EQ(left, bytes.size() - 4);  // the mark and "a"
    for (std::size_t delivered = 1; delivered <= text.size(); ++delivered) {
        ASSERT_EQ(reader.RemainingBytes(left), 0);
        EXPECT_GE(left, text.size() - delivered) << delivered;  // also inside the split pair
        if (delivered < text.size()) {
            ASSERT_EQ(reader.Read(&unit, 1), 1u);
        }
    }
    ASSERT_EQ(reader.Read(&unit, 1), 0u);
    ASSERT_EQ(reader.RemainingBytes(left), 0);
    EXPECT_EQ(left, 0u);
}

TEST(Utf8TextReader, ReportsOpenErrors) {
    TempFolder dir;
    Utf8TextReader reader;
    EXPECT_EQ(reader.Open(dir.WPath("missing")), ENOENT);
    EXPECT_EQ(reader.Open(dir.WPath()), EISDIR);
    EXPECT_EQ(reader.Open(u""), ENOENT);
    EXPECT_FALSE(reader.IsOpen());
    char16_t unit;
    EXPECT_EQ(reader.Read(&unit, 1), 0u);
    std::uint64_t left;
    EXPECT_EQ(reader.RemainingBytes(left), EBADF);
}

// A compressed file holds exactly the plain file's bytes, in frames of their
// own; the reader gives the same text back, frame boundaries included, and
// bounds what is left by what the rest can decode to.
TEST(Utf8TextWriter, CompressedFilesHoldThePlainBytesAndReadBackTheSame) {
    TempFolder dir;
    std::u16string text;
    for (int i = 0; text.size() < 3 * kFrameBytes; ++i)
        text += u"<Attribute OID=\"" + Widen(std::to_string(i)) + u"\" Name=\"n\">\nw\u00e4rme \u20ac " +
                Widen(std::to_string(i * 7919 % 100003)) + u"\n";
    for (const bool compress : {false, true}) {
        Utf8TextWriter writer;
        ASSERT_EQ(writer.Open(dir.WPath(compress ? "t.zst" : "t"), compress), 0);
        ASSERT_EQ(writer.Write(text.data(), text.size()), 0);
        ASSERT_EQ(writer.Close(), 0);
    }
    const std::string plain = ReadBytes(dir.Path("t"));
    const std::string compressed = ReadBytes(dir.Path("t.zst"));
    ASSERT_TRUE(
        StartsWithZstdFrame(reinterpret_cast<const unsigned char*>(compressed.data()), compressed.size()));
    EXPECT_LT(compressed.size(), plain.size() / 3);
    Utf8TextReader reader;
    ASSERT_EQ(reader.Open(dir.WPath("t.zst")), 0);
    EXPECT_TRUE(reader.Compressed());
    EXPECT_EQ(reader.Size(), compressed.size());
    std::u16string back;
    std::vector<char16_t> piece(100000);
    for (;;) {
        std::uint64_t left = 0;
        ASSERT_EQ(reader.RemainingBytes(left), 0);
        ASSERT_GE(left, text.size() - back.size());
        const std::size_t n = reader.Read(piece.data(), piece.size());
        back.append(piece.data(), n);
        if (n < piece.size()) break;
    }
    EXPECT_FALSE(reader.Error());
    EXPECT_EQ(back, Expected(plain));
    EXPECT_EQ(reader.BytesRead(), compressed.size());

    // Cut anywhere, or changed anywhere: a read error, never other text. In
    // a frame, zstd's own checks tell; in the end mark, the mark does.
    const std::size_t endMark = compressed.size() - kClosingFrameBytes;
    for (const std::size_t at : {compressed.size() / 3, endMark - 1, endMark, compressed.size() - 1}) {
        for (const bool cut : {true, false}) {
            std::string bad = compressed;
            if (cut)
                bad.resize(at);
            else
                bad[at] ^= 0x01;
            WriteBytes(dir.Path("bad"), bad);
            ASSERT_EQ(reader.Open(dir.WPath("bad")), 0);
            const std::u16string got = ReadAllInPieces(reader, 65536);
            EXPECT_EQ(reader.ErrorCode(), at < endMark ? kCompressedDataDamaged : kCompressedStreamIncomplete)
                << at << cut;
            EXPECT_EQ(got, Expected(plain).substr(0, got.size())) << at << cut;
        }
    }
}

// A flush of a compressed file puts everything written so far on the disk as
// whole frames, even while earlier frames are still being compressed: what
// is there decodes to the text so far, and is known not to be all of it
// until the file is closed with its end mark.
TEST(Utf8TextWriter, CompressedFlushWritesEveryFrameSoFar) {
    TempFolder dir;
    std::u16string text;
    for (long long i = 0; text.size() < kFrameBytes * 5 / 2; ++i)
        text += Widen(std::to_string(i * 7919)) + u"\n";
    Utf8TextWriter writer;
    ASSERT_EQ(writer.Open(dir.WPath("t.zst"), true), 0);
    ASSERT_EQ(writer.Write(text.data(), text.size()), 0);
    ASSERT_EQ(writer.Flush(false), 0);
    Utf8TextReader reader;
    ASSERT_EQ(reader.Open(dir.WPath("t.zst")), 0);
    EXPECT_EQ(ReadAllInPieces(reader, 65536), text);
    EXPECT_EQ(reader.ErrorCode(), kCompressedStreamIncomplete);
    ASSERT_EQ(writer.Write(u"end\n", 4), 0);
    ASSERT_EQ(writer.Close(), 0);
    ASSERT_EQ(reader.Open(dir.WPath("t.zst")), 0);
    EXPECT_EQ(ReadAllInPieces(reader, 65536), text + u"end\n");
    EXPECT_FALSE(reader.Error());
    EXPECT_TRUE(reader.EndMarked());
}

// A pipe is read from its descriptor, plain or compressed; its size is not
// known.
TEST(Utf8TextReader, ReadsPipesPlainAndCompressed) {
    TempFolder dir;
    const std::u16string text = u"line one\nline two \u00fc\n";
    for (const bool compress : {false, true}) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        std::thread feeder([&] {
            Utf8TextWriter writer(64);
            EXPECT_EQ(writer.OpenDescriptor(fds[1], compress), 0);
            EXPECT_EQ(writer.Write(text.data(), text.size()), 0);
            EXPECT_EQ(writer.Close(), 0);
            ::close(fds[1]);
        });
        Utf8TextReader reader(8);
        ASSERT_EQ(reader.OpenDescriptor(fds[0]), 0);
        ::close(fds[0]);
        EXPECT_EQ(ReadAllInPieces(reader, 5), text);
        feeder.join();
        EXPECT_EQ(reader.Compressed(), compress);
        EXPECT_FALSE(reader.SizeKnown());
        EXPECT_FALSE(reader.Error());
        std::uint64_t left = 0;
        ASSERT_EQ(reader.RemainingBytes(left), 0);
        EXPECT_EQ(left, UINT64_MAX);
    }
}

}  // namespace
}  // namespace tq

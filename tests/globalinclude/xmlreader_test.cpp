/*
 * Checks the file reader on UTF-8 files written to a temporary folder. Lines keep their LF while
 * each CR LF becomes LF. ReadChars counts UTF-16 units across line ends. End of file is reported
 * by the read that meets it. The fixture writes each byte string to a new file and opens a reader
 * on it, and Delivered computes the units the reader should return so big files can be compared
 * through FirstDifference. Further cases cover a round trip through the writer, files whose block
 * boundaries split characters and line ends, the COM faces and error records, and the tag-line and
 * attribute parsers.
 */
#include "globalinclude/tqxmlutils/tqxmlreader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "globalinclude/tqxmlutils/tqxmlwriter.h"
#include "xmltestsupport.h"

namespace tq {
namespace {

using test::TakeErrorMessage;
using test::TempFolder;
using test::WriteBytes;

// The UTF-8 byte order mark. The reader skips it, and Delivered drops it too.
const std::string kBom = "\xEF\xBB\xBF";

class XmlReader : public ::testing::Test {
  protected:
    // GetErrorInfo takes up any error record left behind, so a TakeErrorMessage in a test sees
    // only that test's own errors.
    void SetUp() override { GetErrorInfo(); }
    void TearDown() override { GetErrorInfo(); }

    ComPtr<itqXMLFileReader> OpenBytes(const std::string& bytes) {
        // Each call gets a new file name from files_. Two readers opened on the same bytes, as in
        // the UTF-8 comparison, never share a file.
        const std::string path = dir_.Path("in" + std::to_string(++files_));
        WriteBytes(path, bytes);
        ComPtr<itqXMLFileReader> reader;
        // The path is passed as UTF-16 through Widen. A failed create is reported through
        // EXPECT_EQ, and the empty pointer is still returned.
        EXPECT_EQ(CreateXMLFileReader(Widen(path).c_str(), 0, reader.Put()), S_OK);
        return reader;
    }

    TempFolder dir_;
    int files_ = 0;
};

// What the reader must deliver for bytes on disk: UTF-8 decoded, each CR LF
// as LF.
std::u16string Delivered(const std::string& bytes) {
    // Only a byte order mark at the very start is dropped.
    std::u16string units = Utf8ToUtf16(bytes.compare(0, 3, kBom) == 0 ? bytes.substr(3) : bytes);
    std::u16string out;
    for (std::size_t i = 0; i < units.size(); ++i)
        if (!(units[i] == u'\r' && i + 1 < units.size() && units[i + 1] == u'\n')) out.push_back(units[i]);
    return out;
}

// Where two long texts first differ (npos when equal): a cheap failure
// message where printing megabytes of text would not be.
std::size_t FirstDifference(const std::u16string& a, const std::u16string& b) {
    // The two-range mismatch stops at the shorter end. A text that is a prefix of the other
    // therefore reports the prefix length, not npos.
    const auto m = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    return m.first == a.end() && m.second == b.end() ? std::u16string::npos
                                                     : static_cast<std::size_t>(m.first - a.begin());
}

std::u16string ReadChars(itqXMLFileReader& reader, std::uint32_t count, HRESULT expected = S_OK) {
    std::u16string text(count, u'\0');
    std::uint32_t got = 0;
    // got may be below count, and the string is cut to got. A short read thus compares as the
    // units actually delivered, and expected lets a caller ask for S_FALSE.
    EXPECT_EQ(reader.ReadChars(text.data(), count, &got), expected);
    text.resize(got);
    return text;
}

TEST_F(XmlReader, ReadsBackWhatTheWriterWroteUnitForUnit) {
    // A backup-like file with everything the writer must keep: a name with
    // escapes, a datum with a line that looks like an end tag, CR LF, a lone
    // CR, a character outside the BMP split over two raw writes, unpaired
    // surrogates.
    const std::u16string name = u"Tag & \"No\"\n<1>";
    // The datum holds a line shaped like the closing tag. The datum is read by count, not by line,
    // so that line is never taken for the element's end.
    std::u16string datum = u"A<B&C\n</Attribute>\r\nx\ry \U0001F600 ";
    datum += char16_t(0xDC00);
    datum += u"z";
    datum += char16_t(0xD800);
    const std::u16string path = dir_.WPath("backup.tqbkp");
    {
        ComPtr<itqXMLFileWriter> w;
        ASSERT_EQ(CreateXMLFileWriter(path.c_str(), 0, w.Put()), S_OK);
        w->SetFormatted(false);
        w->StartElement(u"Attribute");
        w->WriteAttribute(u"OID", 12);
        w->WriteAttribute(u"Name", name.c_str());
        // DatumLen gives the datum's length in UTF-16 units. The reader uses it below to take
        // exactly that many units.
        w->WriteAttribute(u"DatumLen", static_cast<std::int32_t>(datum.size()));
        w->CloseStartTag();
        w->WriteRaw(u"\n", 1);
        // The cut falls right after the unit 0xD83D, so the first WriteRaw ends on half a pair and
        // the second starts with the other half.
        const std::size_t cut = datum.find(char16_t(0xD83D)) + 1;  // between the two halves
        w->WriteRaw(datum.data(), static_cast<std::uint32_t>(cut));
        w->WriteRaw(datum.data() + cut, static_cast<std::uint32_t>(datum.size() - cut));
        w->WriteRaw(u"\n", 1);
        w->EndElement(u"Attribute");
        w->WriteRaw(u"\n", 1);
        ASSERT_EQ(w->Flush(), S_OK);
    }
    ComPtr<itqXMLFileReader> r;
    // The writer was flushed and released at the closing brace above, before the reader opens the
    // file.
    ASSERT_EQ(CreateXMLFileReader(path.c_str(), 0, r.Put()), S_OK);
    std::u16string line;
    ASSERT_EQ(r->ReadLine(line), S_OK);
    EXPECT_TRUE(IsTagLine(line, u"<Attribute "));
    std::u16string value;
    // The escaped Name decodes back to the original, with its quotes, ampersand and newline.
    ASSERT_TRUE(GetTagAttribute(line, u"Name", value));
    EXPECT_EQ(value, name);
    ASSERT_TRUE(GetTagAttribute(line, u"DatumLen", value));
    const std::uint32_t datumLen = static_cast<std::uint32_t>(std::stoul(Narrow(value)));
    // Exactly datumLen units come back: the CR LF, the lone CR, the pair and both unpaired
    // surrogates, unchanged.
    EXPECT_EQ(ReadChars(*r, datumLen), datum);
    ASSERT_EQ(r->ReadLine(line), S_OK);
    EXPECT_EQ(line, u"\n");  // the datum's own line end
    ASSERT_EQ(r->ReadLine(line), S_OK);
    EXPECT_EQ(line, u"</Attribute>\n");
    // The last line ended with LF, so end of file is known only once a further read finds nothing.
    EXPECT_FALSE(r->IsEOF());
    EXPECT_EQ(r->ReadLine(line), S_FALSE);
    EXPECT_TRUE(r->IsEOF());
}

TEST_F(XmlReader, LinesKeepTheirLfAndCharsSpanLines) {
    // The same reads are run once with the byte order mark and once without it.
    for (const std::string& mark : {kBom, std::string()}) {
        ComPtr<itqXMLFileReader> r =
            OpenBytes(mark + "abc\r\nde\r\nfgh\r\n" + std::string(5000, 'L') + "\r\n");
        std::u16string line;
        ASSERT_EQ(r->ReadLine(line), S_OK);
        EXPECT_EQ(line, u"abc\n");  // the same with or without the byte order mark
        // CR LF counts as one unit. The 4 units are d, e, LF and f, crossing into the next line,
        // and ReadLine then returns the rest of that line.
        EXPECT_EQ(ReadChars(*r, 4), u"de\nf");
        ASSERT_EQ(r->ReadLine(line), S_OK);
        EXPECT_EQ(line, u"gh\n");
        ASSERT_EQ(r->ReadLine(line), S_OK);
        // A line of 5000 units comes back whole, with its LF.
        EXPECT_EQ(line, std::u16string(5000, u'L') + u"\n");
    }
}

TEST_F(XmlReader, EndOfFileComesWithTheReadThatMeetsIt) {
    // The last line without LF: it is returned with S_OK and IsEOF is true
    // right after it.
    {
        ComPtr<itqXMLFileReader> r = OpenBytes(kBom + "one\r\ntwo");
        std::u16string line;
        ASSERT_EQ(r->ReadLine(line), S_OK);
        EXPECT_FALSE(r->IsEOF());
        ASSERT_EQ(r->ReadLine(line), S_OK);
        EXPECT_EQ(line, u"two");
        EXPECT_TRUE(r->IsEOF());
        // After IsEOF a further ReadLine gives S_FALSE and empties line.
        EXPECT_EQ(r->ReadLine(line), S_FALSE);
        EXPECT_EQ(line, u"");
    }
    // The last line with LF: IsEOF stays false until the next read finds
    // nothing.
    {
        ComPtr<itqXMLFileReader> r = OpenBytes(kBom + "one\r\ntwo\r\n");
        std::u16string line;
        r->ReadLine(line);
        ASSERT_EQ(r->ReadLine(line), S_OK);
        EXPECT_EQ(line, u"two\n");
        EXPECT_FALSE(r->IsEOF());
        EXPECT_EQ(r->ReadLine(line), S_FALSE);
        EXPECT_EQ(line, u"");
        EXPECT_TRUE(r->IsEOF());
    }
    // ReadChars: exactly the rest leaves IsEOF false, more is a short read.
    {
        ComPtr<itqXMLFileReader> r = OpenBytes("abcd");
        EXPECT_EQ(ReadChars(*r, 4), u"abcd");
        EXPECT_FALSE(r->IsEOF());
        // 0 of 3 units gives S_FALSE, and only now is IsEOF true.
        EXPECT_EQ(ReadChars(*r, 3, S_FALSE), u"");
        EXPECT_TRUE(r->IsEOF());
    }
    {
        ComPtr<itqXMLFileReader> r = OpenBytes("abcd");
        // 4 of 10 units: the short read itself sets IsEOF.
        EXPECT_EQ(ReadChars(*r, 10, S_FALSE), u"abcd");
        EXPECT_TRUE(r->IsEOF());
    }
}

// ReadCharsUtf8 gives the units ReadChars gives, as Utf16ToUtf8 writes them,
// with the same result, line numbers and end of file.
TEST_F(XmlReader, CharsAsUtf8AreTheCharsReadAsUnits) {
    const std::string emoji = "\xF0\x9F\x98\x80";
    struct Case {
        const char* what;
        std::string payload;  // after a first line, then "\r\nend\r\n"
        std::uint32_t count;
        bool clean;  // no surrogate's 3-byte form among the bytes handed out
    } cases[] = {
        {"ascii", "abc", 3, true},
        {"empty", "", 0, true},
        {"entities stay as written", "&amp;&lt;x&gt;", 14, true},
        {"CR LF and lone CR", "a\r\nb\rc\r\r\n", 7, true},
        {"CJK, accents and a pair", "\xE4\xB8\xAD\xC3\xA9" + emoji, 4, true},
        {"the count cuts a pair", "ab" + emoji, 3, false},
        {"a byte that is not UTF-8",
         "a\xFF"
         "b",
         3, true},
        {"a surrogate's 3-byte form", "a\xED\xA0\xBD" + emoji, 4, false},
        {"two surrogate forms that make a pair", "\xED\xA0\xBD\xED\xB8\x80", 2, true},
        {"the count ends before the line", "abcdef", 3, true},
        {"the count takes the line end", "ab", 4, true},
        {"cut by the end of the file", "abc\r\nend\r\n", 100, true},
        {"a character cut by the end of the file", "ab\xE4\xB8", 100, true},
    };
    for (const Case& c : cases) {
        // Both readers first pass the "start" line, so line numbers are compared after a real
        // line.
        std::string bytes = kBom + "start\r\n" + c.payload;
        // A count of 100 marks the cases cut by the end of the file. No tail is added, so the read
        // runs into the end.
        if (c.count != 100) bytes += "\r\nend\r\n";
        // Two readers on two files of the same bytes: one reads units and the other UTF-8. Each
        // result of the first is what the second must give.
        ComPtr<itqXMLFileReader> units = OpenBytes(bytes), utf8 = OpenBytes(bytes);
        std::u16string line;
        units->ReadLine(line);
        utf8->ReadLine(line);
        std::u16string want(c.count, u'\0');
        std::uint32_t got = 0;
        // hr from the unit read, S_OK or S_FALSE, is what ReadCharsUtf8 must return.
        const HRESULT hr = units->ReadChars(want.data(), c.count, &got);
        want.resize(got);
        ReadText text;
        EXPECT_EQ(utf8->ReadCharsUtf8(c.count, text), hr) << c.what;
        // In "the count cuts a pair", the 3 units are a, b and a lone first half, so clean is
        // false. In "two surrogate forms that make a pair", the two units join into one 4-byte
        // character and stay clean.
        EXPECT_EQ(text.clean, c.clean) << c.what;
        // units counts UTF-16 units, not bytes. The CJK case gives 4 units from 9 bytes.
        EXPECT_EQ(text.units, want.size()) << c.what;
        EXPECT_EQ(text.utf8, Utf16ToUtf8(want)) << c.what;
        EXPECT_EQ(utf8->NextLineNumber(), units->NextLineNumber()) << c.what;
        EXPECT_EQ(utf8->IsEOF(), units->IsEOF()) << c.what;
        // Whatever follows is read the same.
        std::u16string rest;
        // The next ReadLine must start at the same place on both readers.
        units->ReadLine(line);
        utf8->ReadLine(rest);
        EXPECT_EQ(rest, line) << c.what;
        EXPECT_EQ(utf8->LineNumber(), units->LineNumber()) << c.what;
    }
}

TEST_F(XmlReader, AFileOfSeveralBlocksReadsTheSameByLinesAndByChars) {
    // Every block boundary of the file cuts something: a CR LF pair, a
    // 3-byte character or a surrogate pair's 4 bytes.
    const std::size_t block = Utf8TextReader::kDefaultBlockBytes;
    std::string bytes = kBom;
    int lineNo = 0;
    for (std::size_t k = 1; k <= 24; ++k) {
        const std::size_t boundary = k * block;
        // Whole lines are added until at most 300 bytes are left before the next boundary. Each
        // line is shorter than 300 bytes, so none crosses it.
        while (boundary - bytes.size() > 300) {
            bytes += "<Line n=\"" + std::to_string(lineNo) + "\">" + std::string(lineNo % 150, 'x') + "\r\n";
            ++lineNo;
        }
        const std::size_t left = boundary - bytes.size();
        switch (k % 3) {
            case 0:
                // left - 1 bytes of padding put the CR at byte boundary - 1 and the LF at the
                // boundary. For example, left 200 gives 199 c's.
                bytes += std::string(left - 1, 'c') + "\r\n";
                break;  // CR | LF
            case 1:
                // The same padding makes the 3-byte character start one byte before the boundary,
                // with its other two bytes in the next block.
                bytes += std::string(left - 1, 'e') + "\xE2\x82\xAC\r\n";
                break;  // E2 | 82 AC
            default:
                // Two bytes less padding puts two of the four bytes on each side of the boundary.
                bytes += std::string(left - 2, 'p') + "\xF0\x9F\x98\x80\r\n";
                break;  // F0 9F | 98 80
        }
    }
    // The last line has no line end, so the file ends mid-line.
    bytes += "tail";
    const std::u16string want = Delivered(bytes);

    ComPtr<itqXMLFileReader> r = OpenBytes(bytes);
    std::u16string all;
    std::u16string line;
    std::size_t lines = 0;
    // Each line is added as it comes. A read that gives S_FALSE leaves line empty and adds
    // nothing.
    while (!r->IsEOF()) {
        if (r->ReadLine(line) == S_OK) {
            ++lines;
            // In each line the first LF is the last unit. Only the final line, read as end of file
            // arrives, may lack one.
            ASSERT_TRUE(line.find(u'\n') == line.size() - 1 || r->IsEOF()) << lines;
        }
        all += line;
    }
    EXPECT_EQ(FirstDifference(all, want), std::u16string::npos);
    // There is one line per LF, plus the final "tail".
    EXPECT_EQ(lines, static_cast<std::size_t>(std::count(want.begin(), want.end(), u'\n')) + 1);

    r = OpenBytes(bytes);
    std::u16string chars;
    // Reads take 4093 units at a time, so they end at points scattered across the block
    // boundaries.
    std::vector<char16_t> piece(4093);
    for (;;) {
        std::uint32_t got = 0;
        const HRESULT hr = r->ReadChars(piece.data(), 4093, &got);
        chars.append(piece.data(), got);
        // S_OK comes only with a full piece. The first short read gives S_FALSE and ends the loop.
        ASSERT_EQ(hr, got == 4093 ? S_OK : S_FALSE);
        if (got < 4093) break;
    }
    EXPECT_EQ(FirstDifference(chars, want), std::u16string::npos);
}

TEST_F(XmlReader, LineChunksStopAtLfCapacityOrEnd) {
    ComPtr<itqXMLFileReader> r = OpenBytes("abcdef\r\nxy");
    char16_t buffer[8] = u"#######";
    // A capacity of 4 leaves room for 3 units and the terminator. S_FALSE says the line goes on.
    EXPECT_EQ(r->ReadLineChunk(buffer, 4), S_FALSE);
    EXPECT_EQ(std::u16string(buffer), u"abc");
    // S_OK comes only when the chunk ends with the line's LF.
    EXPECT_EQ(r->ReadLineChunk(buffer, 8), S_OK);
    EXPECT_EQ(std::u16string(buffer), u"def\n");
    // "xy" ends the file without LF, so the result is S_FALSE again. S_FALSE covers both a chunk
    // that stops at capacity and one that stops at the end.
    EXPECT_EQ(r->ReadLineChunk(buffer, 8), S_FALSE);
    EXPECT_EQ(std::u16string(buffer), u"xy");
    // Nothing left: the buffer keeps what it held, and that is not reported
    // as a line.
    std::u16string(u"old\n").copy(buffer, 5);
    buffer[4] = u'\0';
    EXPECT_EQ(r->ReadLineChunk(buffer, 8), S_FALSE);
    EXPECT_EQ(std::u16string(buffer), u"old\n");
    EXPECT_TRUE(r->IsEOF());
}

TEST_F(XmlReader, BoundedLinesKeepAtMostTheLimitAndSkipTheRest) {
    ComPtr<itqXMLFileReader> r =
        OpenBytes("fits\r\nexact678\r\nmuch too long a line\r\n" + std::string(10000, 'z') + "\r\nlast");
    struct Step {
        std::size_t max;
        std::u16string line;
        bool tooLong;
    } steps[] = {
        {100, u"fits\n", false}, {9, u"exact678\n", false},  // nine units with its LF
        {5, u"much ", true},     {5, u"zzzzz", true},
        {4, u"last", false},  // the last line, without LF, exactly at the limit
    };
    for (const Step& s : steps) {
        // line and tooLong are set to other values first, so each call must write both.
        std::u16string line = u"stale";
        bool tooLong = !s.tooLong;
        // A line longer than max gives its first max units with tooLong true, and the rest of that
        // line is skipped. After "much " the next call starts on the line of z's.
        EXPECT_EQ(r->ReadLineBounded(line, s.max, tooLong), S_OK);
        EXPECT_EQ(line, s.line);
        EXPECT_EQ(tooLong, s.tooLong) << Narrow(s.line);
    }
    std::u16string line;
    bool tooLong = true;
    // At the end the result is S_FALSE, line is emptied, and tooLong is set back to false.
    EXPECT_EQ(r->ReadLineBounded(line, 10, tooLong), S_FALSE);
    EXPECT_FALSE(tooLong);
    EXPECT_EQ(line, u"");
}

TEST_F(XmlReader, RemainingBytesCountFromTheReadPosition) {
    const std::string bytes = kBom + "<Attribute DatumLen=\"5\">\r\nabcde\r\n";
    ComPtr<itqXMLFileReader> r = OpenBytes(bytes);
    std::uint64_t left = 0;
    ASSERT_EQ(r->GetRemainingBytes(left), S_OK);
    // Before any read, the count is the whole file, byte order mark included.
    EXPECT_EQ(left, bytes.size());
    std::u16string line;
    r->ReadLine(line);
    ASSERT_EQ(r->GetRemainingBytes(left), S_OK);
    EXPECT_EQ(left, 7u);  // "abcde" and its CR LF
    EXPECT_EQ(ReadChars(*r, 5), u"abcde");
    ASSERT_EQ(r->GetRemainingBytes(left), S_OK);
    // Only the CR LF after "abcde" is left.
    EXPECT_EQ(left, 2u);

    ComPtr<itqXMLFileReader> closed;
    // CreateInstance makes a reader with no file open.
    ASSERT_EQ(TQXMLFileReader::CreateInstance(IID_itqXMLFileReader, closed.PutVoid()), S_OK);
    EXPECT_EQ(closed->GetRemainingBytes(left), E_FAIL);
    EXPECT_EQ(TakeErrorMessage(), u"File not opened");
}

TEST_F(XmlReader, StreamFaceReadsTheTextAsBytes) {
    ComPtr<itqXMLFileReader> r = OpenBytes("ab\r\n\xC3\xA9z");
    ComPtr<ISequentialStream> s;
    ASSERT_EQ(r->QueryInterface(IID_ISequentialStream, s.PutVoid()), S_OK);
    char16_t units[8] = {};
    std::uint32_t got = 99;
    // 5 bytes allow 2 units, so 4 bytes come back, and that short read is S_FALSE.
    EXPECT_EQ(s->Read(units, 5, &got), S_FALSE);  // whole units only
    EXPECT_EQ(got, 4u);
    EXPECT_EQ(std::u16string(units, 2), u"ab");
    // A zero count gives S_OK.
    EXPECT_EQ(s->Read(units, 0, &got), S_OK);
    EXPECT_EQ(s->Read(units, 16, &got), S_FALSE);
    EXPECT_EQ(got, 6u);
    EXPECT_EQ(std::u16string(units, 3), u"\n\u00e9z");
    EXPECT_EQ(s->Read(units, 2, &got), S_FALSE);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(s->Read(nullptr, 2, &got), STG_E_INVALIDPOINTER);

    // The reader's stream face refuses Write and writes nothing.
    EXPECT_EQ(s->Write(units, 2, &got), STG_E_ACCESSDENIED);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(TakeErrorMessage(), u"Stream does not support read operations");
}

TEST_F(XmlReader, FailuresWithoutAFile) {
    const std::u16string missing = dir_.WPath("missing.tqbkp");
    ComPtr<itqXMLFileReader> r;
    ASSERT_EQ(TQXMLFileReader::CreateInstance(IID_itqXMLFileReader, r.PutVoid()), S_OK);
    // With no file open, IsEOF is already true.
    EXPECT_TRUE(r->IsEOF());
    EXPECT_EQ(r->Open(missing.c_str()), HresultFromErrno(ENOENT));
    EXPECT_EQ(TakeErrorMessage(), u"Unable to open file " + missing);
    EXPECT_EQ(r->Open(u""), E_INVALIDARG);
    EXPECT_EQ(TakeErrorMessage(), u"No filename provided");
    // A folder path fails with EISDIR.
    EXPECT_EQ(r->Open(dir_.WPath().c_str()), HresultFromErrno(EISDIR));
    // Takes up the record left by the folder open, whose message isn't checked.
    GetErrorInfo();

    char16_t buffer[4];
    std::uint32_t got = 99;
    // None of the opens above left a file open, so every read fails with E_FAIL.
    EXPECT_EQ(r->ReadChars(buffer, 4, &got), E_FAIL);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(TakeErrorMessage(), u"File not opened");
    EXPECT_EQ(r->ReadLineChunk(buffer, 4), E_FAIL);
    EXPECT_EQ(TakeErrorMessage(), u"File not opened");
    ReadText text;
    EXPECT_EQ(r->ReadCharsUtf8(4, text), E_FAIL);
    EXPECT_EQ(TakeErrorMessage(), u"File not opened");
    ComPtr<ISequentialStream> s;
    ASSERT_EQ(r->QueryInterface(IID_ISequentialStream, s.PutVoid()), S_OK);
    EXPECT_EQ(s->Read(buffer, 4, &got), E_FAIL);
    EXPECT_EQ(TakeErrorMessage(), u"File not opened");
    std::u16string line = u"x";
    EXPECT_EQ(r->ReadLine(line), S_FALSE);  // never fails on its own account
    EXPECT_EQ(line, u"");
    // Close succeeds even with no file open.
    EXPECT_EQ(r->Close(), S_OK);
}

TEST_F(XmlReader, CreateAndInterfaces) {
    // No out pointer: E_POINTER with a record of no message, the creating
    // operation having no name.
    EXPECT_EQ(CreateXMLFileReader(u"x", 0, nullptr), E_POINTER);
    ComPtr<ErrorInfo> info = GetErrorInfo();
    ASSERT_TRUE(info);
    // The record's description is an element that names only the HRESULT.
    EXPECT_EQ(info->Description(), u"<TQError HR=\"E_POINTER\" />");

    // out starts non-null, so the failed create must set it to nullptr.
    itqXMLFileReader* out = reinterpret_cast<itqXMLFileReader*>(1);
    const std::u16string missing = dir_.WPath("missing");
    EXPECT_EQ(CreateXMLFileReader(missing.c_str(), 0, &out), HresultFromErrno(ENOENT));
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(TakeErrorMessage(), u"Unable to open file " + missing);

    ComPtr<itqXMLFileReader> r = OpenBytes("x");
    void* p = nullptr;
    ASSERT_EQ(r->QueryInterface(IID_ISequentialStream, &p), S_OK);
    auto* stream = static_cast<ISequentialStream*>(p);
    // Asking the stream face for the reader's interface gives the same pointer as r.
    ASSERT_EQ(stream->QueryInterface(IID_itqXMLFileReader, &p), S_OK);
    EXPECT_EQ(p, static_cast<void*>(r.Get()));
    // r, the stream face and p hold one reference each. Releasing p leaves 2, and releasing the
    // stream leaves the 1 held by r.
    EXPECT_EQ(static_cast<itqXMLFileReader*>(p)->Release(), 2u);
    EXPECT_EQ(stream->Release(), 1u);
    // Unlike the stream objects, the reader gives no IUnknown, and p is set to nullptr.
    EXPECT_EQ(r->QueryInterface(IID_IUnknown, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(r->QueryInterface(IID_itqXMLFileWriter, &p), E_NOINTERFACE);
}

TEST(TagLine, MatchesTheTagAtTheStartIgnoringAsciiCase) {
    struct Case {
        std::u16string line, tag;
        bool match;
    } cases[] = {
        {u"<Header Version=\"131\"/>\n", u"<Header ", true},
        {u"<HEADER version=\"131\"/>", u"<Header ", true},
        {u" <Header Version=\"131\"/>", u"<Header ", false},  // nothing before the tag is skipped
        {u"<Headers>", u"<Header ", false},
        {u"<Attributes>\n", u"<Attribute ", false},
        {u"<Attributes>\n", u"<Attributes>", true},
        {u"</attribute>\n", u"</Attribute>", true},
        {u"<Blob", u"<Blob ", false},
        {u"", u"<Blob ", false},
    };
    // Matching is a prefix test from the first unit, with case ignored. A tag that ends in a space
    // needs that space, so "<Headers>" and "<Blob" fail.
    for (const Case& c : cases) EXPECT_EQ(IsTagLine(c.line, c.tag), c.match) << Narrow(c.line);
}

TEST(TagAttribute, FindsNamedValuesAndDecodesThem) {
    struct Case {
        std::u16string line, name;
        bool found;
        std::u16string value;
    } cases[] = {
        {u"<Attribute OID=\"12\" Name=\"a&amp;b\" Case=\"0\">\n", u"name", true, u"a&b"},
        {u"<Attribute OID=\"12\" Name=\"a&amp;b\" Case=\"0\">\n", u"OID", true, u"12"},
        {u"<Attribute OID=\"12\" Name=\"a&amp;b\" Case=\"0\">\n", u"Case", true, u"0"},
        {u"<Attribute OID=\"12\" Name=\"a&amp;b\" Case=\"0\">\n", u"Value", false, u""},
        {u"<Attribute oid=\"-4\">", u"OID", true, u"-4"},
        {u"<Blob BlobId=\"3\"InUse=\"1\">", u"InUse", false, u""},  // glued to the previous word
        {u"<Blob BlobId=\"3\"InUse=\"1\">", u"BlobId", true, u"3"},
        // A name glued to values is the whole run of names before its "=".
        {u"<a B=\"1\"C=\"2\">", u"bc", true, u"2"},
        {u"<a B=\"1\"C=\"2\"D=\"3\" E=\"4\">", u"BCD", true, u"3"},
        {u"<a B=\"1\"C=\"2\"D=\"3\" E=\"4\">", u"E", true, u"4"},
        {u"=\"x\"OID=\"1\"", u"OID", true, u"1"},
        {u"<a Empty=\"\" b=\"2\">", u"Empty", true, u""},
        {u"<a v=\"x = y > z\">", u"v", true, u"x = y > z"},
        {u"<a\tv='single \"quoted\"'>", u"v", true, u"single \"quoted\""},
        {u"<a v=\"&lt;&gt;&quot;&apos;&#10;&#13;&#00;\">", u"v", true, u"<>\"'\n\r'"},
        {u"<a v=\"x&copy;y &#39; &#x41; &amp\">", u"v", true, u"x&copy;y &#39; &#x41; &amp"},
        {u"<a v=\"unclosed>\n", u"v", false, u""},
        {u"<a v=", u"v", false, u""},
        {u"<a w=\"1\" v=", u"v", false, u""},
        {u"", u"v", false, u""},
        {u"<a w=\"v=\"1\"\">", u"v", false, u""},  // "v=" inside a value is not a name
    };
    for (const Case& c : cases) {
        std::u16string value;
        EXPECT_EQ(GetTagAttribute(c.line, c.name, value), c.found) << Narrow(c.line) << " " << Narrow(c.name);
        if (c.found) {
            EXPECT_EQ(value, c.value) << Narrow(c.line);
        }
    }
    // Every name of the table in one pass gives what each one alone gives.
    std::vector<std::u16string_view> names;
    for (const Case& c : cases) names.push_back(c.name);
    names.push_back(u"oid");  // a name twice: both get the first value
    for (const Case& c : cases) {
        // values start as "kept", so a name that isn't found must leave its value alone, as
        // GetTagAttribute does.
        std::vector<std::u16string> values(names.size(), u"kept");
        std::unique_ptr<bool[]> found(new bool[names.size()]);
        // The found flags are passed as a pointer and a length over the array.
        const std::size_t count = GetTagAttributes(c.line, names, values, {found.get(), names.size()});
        std::size_t want = 0;
        for (std::size_t k = 0; k < names.size(); ++k) {
            std::u16string value = u"kept";
            const bool alone = GetTagAttribute(c.line, names[k], value);
            want += alone;
            EXPECT_EQ(found[k], alone) << Narrow(c.line) << " " << Narrow(names[k]);
            EXPECT_EQ(values[k], value) << Narrow(c.line) << " " << Narrow(names[k]);
        }
        // The count returned is the number of names found.
        EXPECT_EQ(count, want) << Narrow(c.line);
    }
}

TEST(TagAttribute, DecodeEntityMovesOntoTheSemicolonOrNowhere) {
    struct Case {
        std::u16string text;
        std::optional<char16_t> character;
        std::size_t end;
    } cases[] = {
        {u"&lt;x", u'<', 3},        {u"&gt;", u'>', 3},          {u"&amp;", u'&', 4},
        {u"&apos;", u'\'', 5},      {u"&quot;", u'"', 5},        {u"&#10;", u'\n', 4},
        {u"&#13;", u'\r', 4},       {u"&#00;", u'\'', 4},        {u"&lt", std::nullopt, 0},
        {u"&LT;", std::nullopt, 0}, {u"&#39;", std::nullopt, 0}, {u"&", std::nullopt, 0},
    };
    for (const Case& c : cases) {
        std::size_t position = 0;
        // On success, position moves from the & onto the semicolon, so "&amp;" ends at 4. On
        // failure it stays at 0 and nullopt comes back. Names are case-sensitive, so "&LT;" fails.
        EXPECT_EQ(DecodeEntity(c.text, position), c.character) << Narrow(c.text);
        EXPECT_EQ(position, c.end) << Narrow(c.text);
    }
}

}  // namespace
}  // namespace tq

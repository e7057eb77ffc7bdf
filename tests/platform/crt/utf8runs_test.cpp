#include "platform/crt/utf8runs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/crt/textfile.h"
#include "platform/crt/utf.h"
#include "support/tempfolder.h"

namespace tq {
namespace {

using namespace utf8runs;

const unsigned char* Bytes(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// Pieces that go wrong in a vector loop when they sit at the wrong place in
// a 16-byte block or across two blocks.
const std::vector<std::string>& Pieces() {
    static const std::vector<std::string> pieces = {
        "plain ascii text",
        "\xC3\xA9",                                                          // é
        "\xE4\xB8\xAD\xE6\x96\x87",                                          // CJK
        "\xF0\x9F\x98\x80",                                                  // emoji, a pair in UTF-16
        "\xF4\x8F\xBF\xBF",                                                  // U+10FFFF
        "\xEF\xBF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xDF\xBF\xC2\x80",  // range ends that are valid
        "&amp;&lt;&gt;&quot;&apos;",
        "\r\n",
        "\n",
        "\r",
        "\r\r\n",
        "\xED\xA0\xBD",  // a lone high surrogate's 3-byte form
        "\xED\xB8\x80",  // a lone low surrogate's 3-byte form
        "\xED\xA0\xBD\xED\xB8\x80",
        "\x80",  // stray continuation byte
        "\xBF\xBF",
        "\xC0\xAF",  // overlong
        "\xC1\xBF",
        "\xE0\x9F\xBF",  // overlong 3-byte
        "\xF0\x8F\xBF\xBF",
        "\xF4\x90\x80\x80",  // beyond U+10FFFF
        "\xF5\x80\x80\x80",
        "\xFF",
        "\xFE",
        "\xC3",  // cut short
        "\xE4\xB8",
        "\xF0\x9F\x98",
        "\xC3(",
        "\xE4\xB8x",
        "\xF0\x9F\x98x",
        "\xC3\xA9\xA9",  // one continuation too many
        std::string("nul\0inside", 10),
    };
    return pieces;
}

// Inputs: every piece at every offset of a block (of 16 or 32 bytes), after
// ASCII or after text beyond ASCII (so the block before is not plain), and
// at the very end.
std::vector<std::string> Inputs() {
    std::vector<std::string> inputs;
    const std::string wide =
        "\xE4\xB8\xAD\xC3\xA9\xE6\x96\x87\xC3\xA9\xE4\xB8\xAD\xE6\x96\x87\xC3\xA9"
        "\xE4\xB8\xAD\xC3\xA9\xE6\x96\x87\xC3\xA9\xE4\xB8\xAD\xE6\x96\x87\xC3\xA9";
    for (const std::string& piece : Pieces()) {
        for (std::size_t offset = 0; offset < 36; ++offset) {
            const std::string ascii(offset, 'a');
            inputs.push_back(ascii + piece);
            inputs.push_back(ascii + piece + std::string(40, 'z'));
            inputs.push_back(wide.substr(0, offset) + piece + wide + "tail of text");
            inputs.push_back(std::string(16, 'q') + ascii + piece + wide.substr(0, offset));
            inputs.push_back(std::string(32, 'q') + wide.substr(0, offset) + piece +
                             std::string(offset, 'r'));
        }
        std::string repeated;
        for (int k = 0; k < 9; ++k) repeated += piece + (k % 2 ? "\xC3\xA9" : "x");
        inputs.push_back(repeated);
    }
    // Text like a workspace's, with a long stretch of each kind.
    std::string mixed;
    for (int k = 0; k < 40; ++k)
        mixed += "Ventil DN" + std::to_string(k) + " \xC3\xBC" + "ber Stra\xC3\x9F" +
                 "e \xE6\xB8\xA9\xE5\xBA\xA6 \xF0\x9F\x94\xA7 " + "a&amp;b\r\n";
    inputs.push_back(mixed);
    return inputs;
}

// What Utf8Utf16Length must say, from its definition: the bytes are what
// UTF-16 text without unpaired surrogates encodes to.
bool RoundTrips(const std::string& bytes, std::size_t& units) {
    const std::u16string text = Utf8ToUtf16(bytes);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool high = text[i] >= 0xD800 && text[i] <= 0xDBFF;
        const bool low = text[i] >= 0xDC00 && text[i] <= 0xDFFF;
        if (high && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF)
            ++i;
        else if (high || low)
            return false;
    }
    units = text.size();
    return Utf16ToUtf8(text) == bytes;
}

TEST(Utf8Runs, Utf16LengthVectorAgreesWithPortableAndTheDefinition) {
    // The 32-byte form only where this processor has it.
    const bool avx2 = HasAvx2();
    if (!avx2) std::puts("no AVX2 here: the 32-byte form is not tried");
    for (const std::string& input : Inputs()) {
        std::size_t want = 0, portable = 0, vector = 0, wider = 0;
        const bool ok = RoundTrips(input, want);
        EXPECT_EQ(Utf16LengthPortable(Bytes(input), input.size(), portable), ok)
            << testing::PrintToString(input);
        EXPECT_EQ(Utf16LengthVector(Bytes(input), input.size(), vector), ok) << testing::PrintToString(input);
        if (avx2) {
            EXPECT_EQ(Utf16LengthAvx2(Bytes(input), input.size(), wider), ok)
                << testing::PrintToString(input);
        }
        if (ok) {
            EXPECT_EQ(portable, want);
            EXPECT_EQ(vector, want) << testing::PrintToString(input);
            if (avx2) {
                EXPECT_EQ(wider, want) << testing::PrintToString(input);
            }
        }
    }
}

// Decodes all of input the way the reader does: easy runs, and whatever a
// run stops at taken by hand (one unit, or one byte as U+FFFD).
std::u16string DecodeAll(bool vector, const std::string& input, std::size_t room, bool stopAfterLf,
                         std::vector<std::size_t>& stops) {
    std::u16string all;
    std::vector<char16_t> out(room);
    std::size_t i = 0;
    while (i < input.size()) {
        const auto* s = Bytes(input) + i;
        const utf8runs::Run run =
            vector ? DecodeEasyVector(s, input.size() - i, out.data(), room, stopAfterLf)
                   : DecodeEasyPortable(s, input.size() - i, out.data(), room, stopAfterLf);
        all.append(out.data(), run.units);
        i += run.bytes;
        stops.push_back(i);
        if (run.bytes == 0) {
            all.push_back(u'#');
            ++i;
        }
    }
    return all;
}

TEST(Utf8Runs, DecodeEasyVectorStopsWhereThePortableOneDoes) {
    for (const std::string& input : Inputs()) {
        for (std::size_t room : {1, 15, 16, 17, 33, 4096}) {
            for (bool stopAfterLf : {false, true}) {
                std::vector<std::size_t> portableStops, vectorStops;
                const std::u16string portable = DecodeAll(false, input, room, stopAfterLf, portableStops);
                const std::u16string vector = DecodeAll(true, input, room, stopAfterLf, vectorStops);
                EXPECT_EQ(vector, portable) << testing::PrintToString(input) << " room " << room;
                EXPECT_EQ(vectorStops, portableStops) << testing::PrintToString(input) << " room " << room;
            }
        }
    }
}

TEST(Utf8Runs, DecodeEasyTakesOnlyEasyTextAndStopsAtLineEnds) {
    struct Case {
        std::string input;
        bool stopAfterLf;
        std::size_t bytes;
        std::u16string units;
    };
    const std::vector<Case> cases = {
        {"abc\xC3\xA9\xE4\xB8\xAD", false, 8, u"abc\u00E9\u4E2D"},
        {"0123456789abcdefghij\r\n", false, 20, u"0123456789abcdefghij"},
        {"0123456789abcdefghij\nrest", true, 21, u"0123456789abcdefghij\n"},
        {"0123456789abcdefghij\nrest", false, 25, u"0123456789abcdefghij\nrest"},
        {"0123456789abcdefghij\xF0\x9F\x98\x80", false, 20, u"0123456789abcdefghij"},
        {"0123456789abcdefghij\xED\xA0\xBD!", false, 24,
         std::u16string(u"0123456789abcdefghij") + char16_t(0xD83D) + u"!"},
        {"0123456789abcdefghij\xE0\x80\x80", false, 20, u"0123456789abcdefghij"},
        {"0123456789abcdefghij\xE4\xB8", false, 20, u"0123456789abcdefghij"},
    };
    for (const Case& c : cases) {
        for (bool vector : {false, true}) {
            std::vector<char16_t> out(64);
            const utf8runs::Run run = vector ? DecodeEasyVector(Bytes(c.input), c.input.size(), out.data(),
                                                                out.size(), c.stopAfterLf)
                                             : DecodeEasyPortable(Bytes(c.input), c.input.size(), out.data(),
                                                                  out.size(), c.stopAfterLf);
            EXPECT_EQ(run.bytes, c.bytes) << testing::PrintToString(c.input) << " vector " << vector;
            EXPECT_EQ(std::u16string(out.data(), run.units), c.units) << testing::PrintToString(c.input);
        }
    }
}

// Passes all of input through the way the reader does: runs, and whatever a
// run stops at skipped by one byte, marked "#".
std::string PassAll(bool vector, const std::string& input, std::size_t room, std::size_t& units) {
    std::string all;
    std::size_t i = 0;
    units = 0;
    while (i < input.size()) {
        const utf8runs::Run run = vector ? PassEasyVector(Bytes(input) + i, input.size() - i, room)
                                         : PassEasyPortable(Bytes(input) + i, input.size() - i, room);
        all.append(input, i, run.bytes);
        units += run.units;
        i += run.bytes;
        if (run.bytes == 0) {
            all += '#';
            ++i;
        }
    }
    return all;
}

TEST(Utf8Runs, PassEasyVectorStopsWhereThePortableOneDoesAndCountsUnits) {
    for (const std::string& input : Inputs()) {
        for (std::size_t room : {1, 2, 15, 16, 17, 33, 4096}) {
            std::size_t portableUnits = 0, vectorUnits = 0;
            const std::string portable = PassAll(false, input, room, portableUnits);
            EXPECT_EQ(PassAll(true, input, room, vectorUnits), portable)
                << testing::PrintToString(input) << " room " << room;
            EXPECT_EQ(vectorUnits, portableUnits);
        }
        // What one run takes reads the same as UTF-8 and as units.
        for (bool vector : {false, true}) {
            const utf8runs::Run run = vector ? PassEasyVector(Bytes(input), input.size(), 4096)
                                             : PassEasyPortable(Bytes(input), input.size(), 4096);
            const std::string taken = input.substr(0, run.bytes);
            std::size_t units = 0;
            EXPECT_TRUE(Utf8Utf16Length(taken, units)) << testing::PrintToString(input);
            EXPECT_EQ(units, run.units);
            EXPECT_EQ(taken.find('\r'), std::string::npos);
        }
    }
}

TEST(Utf8Runs, PassEasyStopsBeforeWhatReadsOtherwiseAsUnits) {
    struct Case {
        std::string input;
        std::size_t room, bytes, units;
    };
    const std::string ascii = "0123456789abcdefghij";
    const std::vector<Case> cases = {
        {ascii + "\r\n", 100, 20, 20},
        {ascii + "\n\xC3\xA9\xE4\xB8\xAD", 100, 26, 23},
        {ascii + "\xF0\x9F\x98\x80!", 100, 25, 23},  // a pair: two units
        {ascii + "\xF0\x9F\x98\x80!", 21, 20, 20},   // only one unit of room for it
        {ascii + "\xF0\x9F\x98\x80!", 22, 24, 22},
        {ascii + "\xED\xA0\xBD!", 100, 20, 20},  // a surrogate's 3-byte form
        {ascii + "\xE0\x80\x80", 100, 20, 20},   // overlong
        {ascii + "\xE4\xB8", 100, 20, 20},       // cut by the end of the bytes
        {ascii + "\xFF", 100, 20, 20},
        {ascii, 7, 7, 7},
    };
    for (const Case& c : cases) {
        for (bool vector : {false, true}) {
            const auto* s = Bytes(c.input);
            const utf8runs::Run run = vector ? PassEasyVector(s, c.input.size(), c.room)
                                             : PassEasyPortable(s, c.input.size(), c.room);
            EXPECT_EQ(run.bytes, c.bytes) << testing::PrintToString(c.input) << " vector " << vector;
            EXPECT_EQ(run.units, c.units) << testing::PrintToString(c.input) << " vector " << vector;
        }
    }
}

TEST(Utf8Runs, CountUnitCountsAtEveryPlaceOfABlock) {
    for (const std::string& input : Inputs()) {
        const std::u16string text = Utf8ToUtf16(input);
        for (std::size_t start = 0; start < 9 && start <= text.size(); ++start) {
            const char16_t* s = text.data() + start;
            const std::size_t size = text.size() - start;
            for (char16_t unit : {u'\n', u'\r', char16_t(0xFFFD), char16_t(0xD83D)}) {
                const std::size_t want = static_cast<std::size_t>(std::count(s, s + size, unit));
                EXPECT_EQ(CountUnitPortable(s, size, unit), want);
                EXPECT_EQ(CountUnitVector(s, size, unit), want)
                    << testing::PrintToString(input) << " from " << start;
            }
        }
    }
}

// The reader over longer text, with blocks and pieces around the vector
// width, so that CR LF pairs and characters fall across blocks at every
// place of a 16-byte step.
TEST(Utf8Runs, ReaderDeliversTheUnitsOfEveryInputAcrossBlocks) {
    test::TempFolder dir;
    std::string bytes = "\xEF\xBB\xBF";
    for (const std::string& piece : Pieces())
        bytes += piece + "0123456789abcdefghij" + piece + "\xC3\xA9\r\n";
    std::u16string want;
    {
        const std::u16string units = Utf8ToUtf16(bytes.substr(3));
        for (std::size_t i = 0; i < units.size(); ++i)
            if (!(units[i] == u'\r' && i + 1 < units.size() && units[i + 1] == u'\n'))
                want.push_back(units[i]);
    }
    test::WriteBytes(dir.Path("t"), bytes);
    for (std::size_t block : {16, 17, 19, 23, 31, 32, 40}) {
        for (std::size_t piece : {7, 16, 33, 1000}) {
            Utf8TextReader reader(block);
            ASSERT_EQ(reader.Open(dir.WPath("t")), 0);
            std::u16string all;
            std::vector<char16_t> buffer(piece);
            for (;;) {
                const std::size_t n = reader.Read(buffer.data(), piece);
                all.append(buffer.data(), n);
                if (n < piece) break;
            }
            EXPECT_EQ(all, want) << "block " << block << " piece " << piece;

            ASSERT_EQ(reader.Open(dir.WPath("t")), 0);
            std::u16string lines;
            for (;;) {
                const std::size_t n = reader.ReadLine(buffer.data(), piece);
                if (n == 0) break;
                // A line stops at its LF and at nothing before it but a full buffer.
                const std::u16string got(buffer.data(), n);
                const std::size_t lf = got.find(u'\n');
                EXPECT_TRUE(lf == std::u16string::npos ? n == piece || reader.Eof() : lf == n - 1)
                    << "block " << block << " piece " << piece;
                lines += got;
            }
            EXPECT_EQ(lines, want) << "block " << block << " piece " << piece;
        }
    }
}

}  // namespace
}  // namespace tq

/*
 * Checks the text stream and the byte stream through their own interfaces and through
 * ISequentialStream. Text is kept as UTF-16 units in SegmentedText blocks and read back as bytes,
 * in whole units only. A write of an odd byte count holds its last byte back for the next write.
 * TextStream builds one text stream and takes its ISequentialStream face, and Numbered makes text
 * in which a unit out of place shows. The cases cover block edges, Clear, odd byte counts, null
 * buffers, and the creation and QueryInterface rules.
 */
#include "globalinclude/tqxmlutils/tqsequentialstream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "globalinclude/tqxmlutils/segmentedtext.h"

namespace tq {
namespace {

// Text whose every unit tells its position, so a unit out of place shows.
std::u16string Numbered(std::size_t n, std::size_t from = 0) {
    std::u16string s(n, u'\0');
    // Each unit is a fixed base plus its position modulo 20000. The from argument lets a piece
    // carry on the numbering of the text before it.
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char16_t>(0x4E00 + (from + i) % 20000);
    return s;
}

struct TextStream {
    TextStream() {
        EXPECT_EQ(CreateSequentialStream(IID_itqSequentialStream, text.PutVoid()), S_OK);
        EXPECT_EQ(text->QueryInterface(IID_ISequentialStream, stream.PutVoid()), S_OK);
    }
    // Reads up to units units; gives the units and sets hr.
    std::u16string Read(std::uint32_t byteCount, HRESULT& hr, std::uint32_t& got) {
        // One extra byte lets the read start at the odd address data() + 1. Only got / 2 whole
        // units are copied out.
        std::vector<char> buffer(byteCount + 1);
        hr = stream->Read(buffer.data() + 1, byteCount, &got);  // an odd address: no alignment assumed
        std::u16string units(got / 2, u'\0');
        std::memcpy(units.data(), buffer.data() + 1, got / 2 * 2);
        return units;
    }
    ComPtr<itqSequentialStream> text;
    ComPtr<ISequentialStream> stream;
};

TEST(SequentialStream, ReadsAcrossBlocksUntilTheEnd) {
    TextStream s;
    const std::u16string text = Numbered(5000);
    s.text->Append(text.data(), text.size());
    ASSERT_EQ(s.text->GetLength(), 5000u);
    HRESULT hr;
    std::uint32_t got;
    // 8192 bytes ask for 4096 units. With at most 2014 units to a block (4030 in two), unit 4096
    // lies in the third block. A full read gives S_OK.
    EXPECT_EQ(s.Read(8192, hr, got), text.substr(0, 4096));  // from the first block into the third
    EXPECT_EQ(hr, S_OK);
    // 5000 - 4096 = 904 units are left, which is 1808 bytes. That is fewer than asked, so the
    // result is S_FALSE.
    EXPECT_EQ(s.Read(8192, hr, got), text.substr(4096));
    EXPECT_EQ(hr, S_FALSE);
    EXPECT_EQ(got, 1808u);
    // Past the end a read gives nothing and still S_FALSE, not an error.
    EXPECT_EQ(s.Read(8192, hr, got), u"");
    EXPECT_EQ(hr, S_FALSE);
    EXPECT_EQ(got, 0u);
}

TEST(SequentialStream, BlocksAlwaysLeaveRoomForOneMoreUnit) {
    struct Case {
        std::size_t units, blocks;
    } cases[] = {{1, 1}, {2014, 1}, {2015, 2}, {2016, 2}, {4030, 2}, {4031, 3}};
    for (const Case& c : cases) {
        SegmentedText t;
        const std::u16string text = Numbered(c.units);
        t.Append(text.data(), text.size());
        EXPECT_EQ(t.BlockCount(), c.blocks) << c.units;
        // Join replaces what the string held, so "previous" must not survive.
        std::u16string joined = u"previous";
        EXPECT_EQ(t.Join(joined), S_OK);
        EXPECT_EQ(joined, text) << c.units;
    }
    // Appends of every size land in order across the block edges.
    SegmentedText t;
    std::u16string all;
    // Pieces of 0 to 119 units, 7140 units in all, are numbered on from all.size(). The joined
    // text is then one unbroken sequence across many block edges.
    for (std::size_t n = 0; n < 120; ++n) {
        const std::u16string piece = Numbered(n, all.size());
        t.Append(piece.data(), piece.size());
        all += piece;
    }
    // A null pointer with a nonzero count adds nothing, so joined must still equal all.
    t.Append(nullptr, 5);
    std::u16string joined;
    EXPECT_EQ(t.Join(joined), S_OK);
    EXPECT_EQ(joined, all);
    char16_t window[50];
    // CopyOut takes a start unit, a buffer and a count, and returns how many units it copied.
    // Units 2000 to 2049 straddle the first block edge at 2014.
    ASSERT_EQ(t.CopyOut(2000, window, 50), 50u);
    EXPECT_EQ(std::u16string(window, 50), all.substr(2000, 50));
    // Only 3 units lie after all.size() - 3, so the copy is short and returns 3.
    EXPECT_EQ(t.CopyOut(all.size() - 3, window, 50), 3u);
}

TEST(SequentialStream, ClearKeepsTheBlocksAndStartsOver) {
    TextStream s;
    const std::u16string first = Numbered(3000);
    s.text->Append(first.data(), first.size());
    HRESULT hr;
    std::uint32_t got;
    s.Read(100, hr, got);
    // BlockCount belongs to the concrete object, which is reached by casting the interface
    // pointer.
    auto* object = static_cast<TQSequentialStream*>(s.text.Get());
    const std::size_t blocks = object->BlockCount();
    s.text->Clear();
    EXPECT_EQ(s.text->GetLength(), 0u);
    // Clear empties the text but keeps the blocks already allocated.
    EXPECT_EQ(object->BlockCount(), blocks);
    EXPECT_EQ(s.Read(100, hr, got), u"");
    EXPECT_EQ(hr, S_FALSE);
    s.text->AppendString(u"second");
    // A null string and a zero count add nothing, so only "second" is read back.
    s.text->AppendString(nullptr);
    s.text->Append(u"x", 0);
    // "second" comes back from its first unit. That shows Clear also set the read position back to
    // 0, though 50 units had been read before it.
    EXPECT_EQ(s.Read(100, hr, got), u"second");
    EXPECT_EQ(hr, S_FALSE);
}

TEST(SequentialStream, OddByteCountsNeverCutAUnit) {
    TextStream s;
    s.text->AppendString(u"abc");
    HRESULT hr;
    std::uint32_t got;
    // 3 bytes hold one unit and a half. Only the whole unit is given (got 2), and S_FALSE marks
    // the short read.
    EXPECT_EQ(s.Read(3, hr, got), u"a");  // whole units only
    EXPECT_EQ(hr, S_FALSE);
    EXPECT_EQ(got, 2u);

    // A Write of an odd count keeps its last byte for the next Write.
    TextStream w;
    const std::u16string text = u"\u00e9t\u00e9!";
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    std::uint32_t written = 0;
    // Of the 3 bytes, one whole unit is stored and the third byte waits. written still reports all
    // 3.
    EXPECT_EQ(w.stream->Write(bytes, 3, &written), S_OK);
    EXPECT_EQ(written, 3u);
    EXPECT_EQ(w.text->GetLength(), 1u);
    // The held byte pairs with the first of these 5 bytes. The 6 bytes make 3 more units, 4 in
    // all.
    EXPECT_EQ(w.stream->Write(bytes + 3, 5, &written), S_OK);
    EXPECT_EQ(w.text->GetLength(), 4u);
    EXPECT_EQ(w.Read(100, hr, got), text);
}

TEST(SequentialStream, AbsentBuffersAndEmptyCounts) {
    TextStream s;
    std::uint32_t count = 99;
    // A null buffer fails and sets the count to 0 rather than leaving 99.
    EXPECT_EQ(s.stream->Read(nullptr, 4, &count), STG_E_INVALIDPOINTER);
    EXPECT_EQ(count, 0u);
    count = 99;
    EXPECT_EQ(s.stream->Write(nullptr, 4, &count), STG_E_INVALIDPOINTER);
    EXPECT_EQ(count, 0u);
    char buffer[4];
    // A zero count succeeds even with a null count pointer.
    EXPECT_EQ(s.stream->Write(buffer, 0, nullptr), S_OK);
    EXPECT_EQ(s.stream->Read(buffer, 0, nullptr), S_OK);
    // Asking 4 bytes of an empty stream is a short read, so the result is S_FALSE.
    EXPECT_EQ(s.stream->Read(buffer, 4, nullptr), S_FALSE);  // empty
}

TEST(ByteSequentialStream, ReadsInPiecesUntilTheEnd) {
    ComPtr<itqByteSequentialStream> bytes;
    ASSERT_EQ(CreateByteSequentialStream(IID_itqByteSequentialStream, bytes.PutVoid()), S_OK);
    const unsigned char data[3] = {1, 2, 3};
    bytes->Append(data, 3);
    // Null data with a count adds nothing, so the length stays 3.
    bytes->Append(nullptr, 3);
    ASSERT_EQ(bytes->GetLength(), 3u);
    ComPtr<ISequentialStream> stream;
    ASSERT_EQ(bytes->QueryInterface(IID_ISequentialStream, stream.PutVoid()), S_OK);
    unsigned char out[2] = {};
    std::uint32_t got = 99;
    EXPECT_EQ(stream->Read(out, 2, &got), S_OK);
    EXPECT_EQ(got, 2u);
    EXPECT_EQ(out[1], 2);
    // One byte is left of the two asked for: S_FALSE with got 1.
    EXPECT_EQ(stream->Read(out, 2, &got), S_FALSE);
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(out[0], 3);
    EXPECT_EQ(stream->Read(out, 2, &got), S_FALSE);
    EXPECT_EQ(got, 0u);

    // Write appends at the end of the bytes, here after all 3 already read, making 5.
    EXPECT_EQ(stream->Write(data, 2, &got), S_OK);
    EXPECT_EQ(got, 2u);
    EXPECT_EQ(bytes->GetLength(), 5u);
    // Reading goes on from position 3 and finds the 1 and 2 just written.
    EXPECT_EQ(stream->Read(out, 2, &got), S_OK);  // what was written after the end is read on
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(stream->Write(nullptr, 2, &got), STG_E_INVALIDPOINTER);
    EXPECT_EQ(stream->Read(nullptr, 2, &got), STG_E_INVALIDPOINTER);
}

TEST(Streams, CreatingAndInterfaces) {
    struct Case {
        const char* what;
        HRESULT (*create)(const IID&, void**);
        const IID* own;
        const IID* other;
    } cases[] = {
        {"text", CreateSequentialStream, &IID_itqSequentialStream, &IID_itqByteSequentialStream},
        {"bytes", CreateByteSequentialStream, &IID_itqByteSequentialStream, &IID_itqSequentialStream},
    };
    for (const Case& c : cases) {
        // A null out pointer is refused with E_POINTER.
        EXPECT_EQ(c.create(*c.own, nullptr), E_POINTER) << c.what;
        // p starts non-null so the check below sees a failed create reset it to nullptr.
        void* p = reinterpret_cast<void*>(1);
        EXPECT_EQ(c.create(*c.other, &p), E_NOINTERFACE) << c.what;  // the object is freed again
        EXPECT_EQ(p, nullptr);

        ComPtr<IUnknown> unknown;
        ASSERT_EQ(c.create(IID_IUnknown, unknown.PutVoid()), S_OK) << c.what;
        void* face = nullptr;
        ASSERT_EQ(unknown->QueryInterface(IID_ISequentialStream, &face), S_OK);
        EXPECT_EQ(face, static_cast<void*>(unknown.Get()));  // IUnknown is the stream face
        void* own = nullptr;
        ASSERT_EQ(unknown->QueryInterface(*c.own, &own), S_OK);
        // The object's own interface is a different pointer from its ISequentialStream face.
        EXPECT_NE(own, face);
        // unknown, face and own hold one reference each, 3 in all. Releasing face leaves 2, and
        // releasing own leaves the 1 held by unknown.
        EXPECT_EQ(static_cast<ISequentialStream*>(face)->Release(), 2u);
        EXPECT_EQ(static_cast<IUnknown*>(own)->Release(), 1u);
        // Interfaces the stream objects don't implement, such as IErrorInfo, give E_NOINTERFACE.
        EXPECT_EQ(unknown->QueryInterface(IID_IErrorInfo, &own), E_NOINTERFACE);
    }
}

}  // namespace
}  // namespace tq

#include "dataservices/tqdbbackup/tqrdb/datumstorage.h"

#include <gtest/gtest.h>

#include "platform/crt/utf.h"

namespace tq {
namespace {

TEST(DatumStorage, WhatGoesToOverflowRows) {
    EXPECT_FALSE(DatumNeedsOverflow(std::u16string(3600, u'a')));
    EXPECT_TRUE(DatumNeedsOverflow(std::u16string(3601, u'a')));
    EXPECT_FALSE(DatumNeedsOverflow(u""));
    // A short datum that begins with "#" would read back as a reference.
    EXPECT_TRUE(DatumNeedsOverflow(u"#12"));
    // A pair on the DatumA/DatumB boundary of a 3600-unit datum would leave
    // DatumB 1801 units long: the datum goes to overflow rows instead.
    const std::u16string pair = u"\U0001F600";
    EXPECT_TRUE(DatumNeedsOverflow(std::u16string(1799, u'a') + pair + std::u16string(1799, u'b')));
    EXPECT_FALSE(DatumNeedsOverflow(std::u16string(1799, u'a') + pair + std::u16string(1798, u'b')));
}

TEST(DatumStorage, SplitNeverCutsASurrogatePair) {
    EXPECT_EQ(DatumASplit(std::u16string(1800, u'a')), 1800u);
    EXPECT_EQ(DatumASplit(std::u16string(1801, u'a')), 1800u);
    std::u16string pair = std::u16string(1799, u'a') + u"\U0001F600" + u"b";
    EXPECT_EQ(DatumASplit(pair), 1799u);
}

// The UTF-8 forms answer as the UTF-16 ones do for the same text, and the
// split in bytes is where the split in units is.
TEST(DatumStorage, Utf8FormsAgreeWithTheUnits) {
    const std::u16string pair = u"\U0001F600", cjk = u"\u4E2D", e = u"\u00E9";
    const std::u16string cases[] = {
        u"",
        u"#12",
        std::u16string(1800, u'a'),
        std::u16string(1801, u'a'),
        std::u16string(3600, u'a'),
        std::u16string(3601, u'a'),
        std::u16string(1799, u'a') + pair + u"b",
        std::u16string(1799, u'a') + pair + std::u16string(1799, u'b'),
        std::u16string(1799, u'a') + pair + std::u16string(1798, u'b'),
        std::u16string(1798, u'a') + pair + std::u16string(1800, u'b'),
        std::u16string(1799, u'a') + cjk + e + pair,
        [&] {
            std::u16string t;
            while (t.size() < 3590) t += cjk + pair + e + u"x\n";
            return t;
        }(),
    };
    for (const std::u16string& text : cases) {
        const std::string utf8 = Utf16ToUtf8(text);
        EXPECT_EQ(DatumNeedsOverflowUtf8(utf8, text.size()), DatumNeedsOverflow(text)) << text.size();
        std::size_t bytes = 0;
        const std::size_t split = DatumASplitUtf8(utf8, text.size(), bytes);
        EXPECT_EQ(split, DatumASplit(text)) << text.size();
        EXPECT_EQ(utf8.substr(0, bytes), Utf16ToUtf8(text.substr(0, split))) << text.size();
        // The same chunks, in bytes; chunks of one unit would split pairs.
        for (std::uint64_t chunk : {0, 1, 2, 7, 9, 16, 1000, 2000}) {
            std::vector<std::pair<std::size_t, std::size_t>> chunks8;
            const bool pairs = text.find(pair) != std::u16string::npos;
            ASSERT_EQ(DatumChunksUtf8(utf8, text.size(), chunk, chunks8), chunk != 1 || !pairs) << chunk;
            if (chunk == 1 && pairs) continue;
            const auto chunks16 = DatumChunks(text, chunk);
            ASSERT_EQ(chunks8.size(), chunks16.size()) << text.size() << " chunk " << chunk;
            for (std::size_t k = 0; k < chunks16.size(); ++k)
                EXPECT_EQ(utf8.substr(chunks8[k].first, chunks8[k].second),
                          Utf16ToUtf8(text.substr(chunks16[k].first, chunks16[k].second)))
                    << text.size() << " chunk " << chunk << " piece " << k;
        }
    }
}

TEST(DatumStorage, Chunks) {
    auto sizes = [](std::u16string_view text, std::uint64_t chunk) {
        std::vector<std::size_t> out;
        std::size_t next = 0;
        for (auto [off, len] : DatumChunks(text, chunk)) {
            EXPECT_EQ(off, next);
            next = off + len;
            out.push_back(len);
        }
        EXPECT_EQ(next, text.size());
        return out;
    };
    EXPECT_EQ(sizes(std::u16string(3601, u'x'), 1000), (std::vector<std::size_t>{1000, 1000, 1000, 601}));
    EXPECT_EQ(sizes(std::u16string(4500, u'x'), 2000), (std::vector<std::size_t>{2000, 2000, 500}));
    EXPECT_EQ(sizes(std::u16string(10, u'x'), 1073741823), (std::vector<std::size_t>{10}));
    // A pair that would straddle a boundary moves whole into the next chunk.
    std::u16string text = u"ab\U0001F600cd";  // a b hi lo c d
    EXPECT_EQ(sizes(text, 3), (std::vector<std::size_t>{2, 3, 1}));
}

TEST(DatumStorage, OverflowReferences) {
    auto ids = [](std::u16string_view ref) {
        std::vector<std::int32_t> out;
        ForEachOverflowId(ref, [&](std::int32_t id) { out.push_back(id); });
        return out;
    };
    EXPECT_EQ(ids(u"#12#13"), (std::vector<std::int32_t>{12, 13}));
    EXPECT_EQ(ids(u"#17"), (std::vector<std::int32_t>{17}));
    EXPECT_EQ(ids(u"#1##2"), (std::vector<std::int32_t>{1, 0, 2}));
    EXPECT_EQ(ids(u"#5#"), (std::vector<std::int32_t>{5, 0}));
    EXPECT_EQ(ids(u"#"), (std::vector<std::int32_t>{}));
    EXPECT_EQ(ids(u"#1a"), (std::vector<std::int32_t>{10 + ('a' - '0')}));
}

}  // namespace
}  // namespace tq

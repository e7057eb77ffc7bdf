#include "dataservices/tqdbbackup/tqrdb/datumstorage.h"

#include <gtest/gtest.h>

#include "platform/crt/utf.h"
#include "support/datumrule.h"

namespace tq {
namespace {

// A datum given as units, held as the engine carries it.
struct Datum {
    explicit Datum(std::u16string_view units) : text(ToUtf8Text(units, bytes)) {}
    std::string bytes;
    Utf8Text text;
};

bool NeedsOverflow(std::u16string_view units) {
    return DatumNeedsOverflow(Datum(units).text);
}

TEST(DatumStorage, WhatGoesToOverflowRows) {
    EXPECT_FALSE(NeedsOverflow(std::u16string(3600, u'a')));
    EXPECT_TRUE(NeedsOverflow(std::u16string(3601, u'a')));
    EXPECT_FALSE(NeedsOverflow(u""));
    // A short datum that begins with "#" would read back as a reference.
    EXPECT_TRUE(NeedsOverflow(u"#12"));
    // A pair on the DatumA/DatumB boundary of a 3600-unit datum would leave
    // DatumB 1801 units long: the datum goes to overflow rows instead.
    const std::u16string pair = u"\U0001F600";
    EXPECT_TRUE(NeedsOverflow(std::u16string(1799, u'a') + pair + std::u16string(1799, u'b')));
    EXPECT_FALSE(NeedsOverflow(std::u16string(1799, u'a') + pair + std::u16string(1798, u'b')));
}

// The split in units never cuts a pair, and the split in bytes is where the
// split in units is.
TEST(DatumStorage, SplitNeverCutsASurrogatePair) {
    const std::u16string pair = u"\U0001F600", cjk = u"\u4E2D", e = u"\u00E9";
    const struct {
        std::u16string units;
        std::size_t split;
    } cases[] = {
        {u"", 0},
        {std::u16string(1800, u'a'), 1800},
        {std::u16string(1801, u'a'), 1800},
        {std::u16string(1799, u'a') + pair + u"b", 1799},
        {std::u16string(1798, u'a') + pair + std::u16string(1800, u'b'), 1800},
        {std::u16string(1797, u'a') + cjk + e + pair, 1799},
        // A lone surrogate is a unit of its own.
        {std::u16string(1799, u'a') + u'\xD83D' + u"b", 1800},
    };
    for (const auto& c : cases) {
        const Datum d(c.units);
        std::size_t bytes = 0;
        EXPECT_EQ(DatumASplit(d.text, bytes), c.split) << c.units.size();
        EXPECT_EQ(d.bytes.substr(0, bytes), Utf16ToUtf8(std::u16string_view(c.units).substr(0, c.split)));
    }
}

TEST(DatumStorage, ChunksFollowTheRuleInUnits) {
    const std::u16string pair = u"\U0001F600", cjk = u"\u4E2D", e = u"\u00E9";
    const std::u16string cases[] = {
        std::u16string(3601, u'x'),
        std::u16string(4500, u'x'),
        u"ab\U0001F600cd",
        std::u16string(1799, u'a') + pair + std::u16string(1799, u'b'),
        std::u16string(1799, u'a') + cjk + e + pair,
        [&] {
            std::u16string t;
            while (t.size() < 3590) t += cjk + pair + e + u"x\n";
            return t;
        }(),
        u"a\xDC00\xD83Dz",  // lone surrogates
    };
    for (const std::u16string& units : cases) {
        const Datum d(units);
        for (std::uint64_t chunk : {1, 2, 3, 7, 9, 16, 1000, 2000, 1073741823}) {
            std::vector<DatumChunk> chunks;
            const bool pairs = units.find(pair) != std::u16string::npos;
            // Chunks of one unit would split pairs, which bytes cannot show.
            ASSERT_EQ(DatumChunks(d.text, chunk, chunks), chunk != 1 || !pairs) << chunk;
            if (chunk == 1 && pairs) {
                std::string split;
                const Utf8Text halves = SplitPairs(d.text, split);
                EXPECT_EQ(Utf8ToUtf16(halves.bytes), units);
                EXPECT_FALSE(halves.clean);
                ASSERT_TRUE(DatumChunks(halves, chunk, chunks));
                EXPECT_EQ(chunks.size(), units.size());
                continue;
            }
            const auto want = test::ChunksByRule(units, chunk);
            ASSERT_EQ(chunks.size(), want.size()) << units.size() << " chunk " << chunk;
            std::size_t next = 0;
            for (std::size_t k = 0; k < want.size(); ++k) {
                EXPECT_EQ(chunks[k].offset, next);
                next += chunks[k].bytes;
                EXPECT_EQ(chunks[k].units, want[k].second);
                EXPECT_EQ(d.bytes.substr(chunks[k].offset, chunks[k].bytes),
                          Utf16ToUtf8(std::u16string_view(units).substr(want[k].first, want[k].second)))
                    << units.size() << " chunk " << chunk << " piece " << k;
            }
            EXPECT_EQ(next, d.bytes.size());
        }
    }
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

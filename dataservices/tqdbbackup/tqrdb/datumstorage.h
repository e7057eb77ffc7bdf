// The datum storage rule: where an attribute's datum lives.
//
// A datum of at most 3600 UTF-16 units lives in the attribute row, the first
// 1800 in DatumA and the rest in DatumB. A longer one is cut into chunks of the
// workspace's overflow size, one row of tblQDatumOverflow130 each, and the
// attribute row holds a reference text instead: "#" and the decimal
// OverflowID of each row in turn ("#17#18#19"), split over DatumA and DatumB
// the same way. A DatumA that begins with "#" marks a reference.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/crt/utf.h"

namespace tq {

constexpr std::size_t kDatumInRowLimit = 3600;
constexpr std::size_t kDatumASize = 1800;

// The most units an overflow row is given, whatever the column holds. A
// restore holds one chunk at a time, and a database may have to build a text
// value whole in memory to write it (SQLite builds every row so): 4 Mi units
// keep that to 12 MB of UTF-8 at most, twice over. The longest datum a backup
// file can carry (2^31 - 1 units) still takes at most 513 rows, whose
// reference text fits the attribute row while their OverflowIDs stay below
// 1,000,000 (a restore numbers them from 1).
constexpr std::uint64_t kMaxOverflowChunkUnits = 4 * 1024 * 1024;

// True when the datum must go to overflow rows: it is longer than the row
// holds (also when a surrogate pair on the DatumA/DatumB boundary would make
// DatumB one unit too long), or it begins with "#" and would otherwise be read
// back as a reference and lost.
bool DatumNeedsOverflow(Utf8Text datum);

// Where DatumA ends: 1800 units, one less when that would cut a surrogate
// pair in two (a database that stores UTF-8 could not keep the halves). The
// split in units, and in bytes through bytes.
std::size_t DatumASplit(Utf8Text text, std::size_t& bytes);

// One chunk of a long datum: where its bytes begin, how many, and how many
// UTF-16 units they stand for.
struct DatumChunk {
    std::size_t offset = 0;
    std::size_t bytes = 0;
    std::size_t units = 0;
};

// The chunks of a long datum, of at most chunkSize units each, a chunk made one unit shorter where it would
// end inside a surrogate pair. False when a chunk would have to split a pair into its two units (chunkSize
// 1), which the bytes of a pair cannot show; chunks is then meaningless (SplitPairs gives a text that can be
// cut so). chunkSize must be at least 1.
bool DatumChunks(Utf8Text datum, std::uint64_t chunkSize, std::vector<DatumChunk>& chunks);

// The datum with every surrogate pair written as its two units' 3-byte
// forms, into storage: the same units, each a character of its own, so that
// chunks of one unit can be cut from it.
Utf8Text SplitPairs(Utf8Text datum, std::string& storage);

// Walks a reference text ("#12#13") and calls visit with each OverflowID in
// order. Every character but "#" adds a digit (a non-digit is not refused);
// "##" or a final "#" gives an id of 0 for the empty piece.
void ForEachOverflowId(std::u16string_view reference, const std::function<void(std::int32_t)>& visit);

}  // namespace tq

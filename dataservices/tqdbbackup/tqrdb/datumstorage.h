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
bool DatumNeedsOverflow(std::u16string_view datum);

// Where DatumA ends: 1800 units, one less when that would cut a surrogate
// pair in two (a database that stores UTF-8 could not keep the halves).
std::size_t DatumASplit(std::u16string_view text);

// DatumNeedsOverflow and DatumASplit for a datum given as UTF-8 (well-formed,
// as Utf16ToUtf8 makes its units), units UTF-16 units long: the same answers
// as for its units. DatumASplitUtf8 gives the split in units, and in bytes
// through bytes.
bool DatumNeedsOverflowUtf8(std::string_view datum, std::size_t units);
std::size_t DatumASplitUtf8(std::string_view text, std::size_t units, std::size_t& bytes);

// The chunks of a long datum: (offset, length) pairs of at most chunkSize
// units, a chunk made one unit shorter where it would end inside a surrogate
// pair. chunkSize must be at least 1.
std::vector<std::pair<std::size_t, std::size_t>> DatumChunks(std::u16string_view datum,
                                                             std::uint64_t chunkSize);

// DatumChunks for a datum given as UTF-8 (well-formed, as Utf16ToUtf8 makes
// its units), units UTF-16 units long: the same chunks, as (byte offset, byte
// length) pairs. False when a chunk would split a pair into its two units
// (chunkSize 1), which UTF-8 cannot; chunks is then meaningless.
bool DatumChunksUtf8(std::string_view datum, std::size_t units, std::uint64_t chunkSize,
                     std::vector<std::pair<std::size_t, std::size_t>>& chunks);

// Walks a reference text ("#12#13") and calls visit with each OverflowID in
// order. Every character but "#" adds a digit (a non-digit is not refused);
// "##" or a final "#" gives an id of 0 for the empty piece.
void ForEachOverflowId(std::u16string_view reference, const std::function<void(std::int32_t)>& visit);

}  // namespace tq

// The end mark of a compressed backup: two zstd skippable frames around the
// compressed text, so that a stream cut at a frame's end, or one with frames
// dropped, doubled or swapped, is told from a whole one. Each zstd frame
// checks its own content but not its place among the others.
//
// Layout (all integers little-endian):
//
//   opening frame, the first bytes of the stream, 24 bytes:
//     u32 0x184D2A5A   skippable frame magic (bytes 5A 2A 4D 18)
//     u32 16           size of what follows
//     8 bytes "TQBKZSTD"
//     u32 1            layout version
//     u32 1            flags; bit 0: a closing frame ends the stream
//   the zstd frames of the text (each with its content checksum)
//   closing frame, the last bytes of the stream, 32 bytes:
//     u32 0x184D2A5A   skippable frame magic
//     u32 24           size of what follows
//     8 bytes "TQBKEND1"
//     u64              length of the whole text in bytes (byte order mark
//                      included), as the frames decode to
//     u64              XXH64 (seed 0) of that text
//
// zstd -d passes over skippable frames, so `zstd -dc` gives the text as
// before. A stream that begins with the opening frame is refused unless the
// closing frame comes last and matches the text before it; a stream without
// the opening frame (another tool's) is read as it is, its order and
// completeness unproven.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tq {

constexpr std::uint32_t kEndMarkMagic = 0x184D2A5A;
constexpr std::size_t kSkippableHeaderBytes = 8;  // magic and size
constexpr std::size_t kOpeningFrameBytes = 24;
constexpr std::size_t kClosingFrameBytes = 32;

// True when bytes (at least 4) start with the magic of any zstd skippable
// frame (0x184D2A50 to 0x184D2A5F).
bool StartsWithSkippableFrame(const unsigned char* bytes, std::size_t count);

std::array<unsigned char, kOpeningFrameBytes> OpeningFrame();
std::array<unsigned char, kClosingFrameBytes> ClosingFrame(std::uint64_t textBytes, std::uint64_t textHash);

// What the skippable frame at bytes is, from its first count bytes: count
// must reach kSkippableHeaderBytes plus the frame's size for the frames of
// ours.
enum class MarkFrame {
    None,     // not one of ours (another skippable frame, or a zstd frame)
    Opening,  // our opening frame, of a layout this program reads
    Closing,  // our closing frame; textBytes and textHash are set
    Unknown,  // tagged as ours, in a layout this program does not read
};
MarkFrame ReadMarkFrame(const unsigned char* bytes, std::size_t count, std::uint64_t& textBytes,
                        std::uint64_t& textHash);

// True when the frame at bytes (at least 5 bytes: magic and descriptor) is
// a zstd frame whose content checksum flag is set.
bool ZstdFrameHasChecksum(const unsigned char* bytes, std::size_t count);

}  // namespace tq

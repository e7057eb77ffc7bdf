// The zstd layer of a compressed backup file, for the fuzzers' mutator: a
// file as a list of frames (compressed ones and skippable ones, the end
// mark's among them), the text they decode to, and text compressed again
// into frames cut where the mutator chooses, with or without their
// checksums, with or without the end mark.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tq::fuzz {

// True when bytes begin with the magic number of a zstd frame or of a
// skippable frame.
bool StartsWithFrame(std::string_view bytes);
bool IsSkippableFrame(std::string_view frame);

// Cuts bytes into their frames. False when they are not a whole sequence of
// frames (the last one cut short, bytes that are no frame).
bool SplitFrames(std::string_view bytes, std::vector<std::string>& frames);

// The text the compressed frames decode to, skippable ones passed over;
// false when a frame does not decode or the text would pass limit bytes.
bool DecodeFrames(const std::vector<std::string>& frames, std::size_t limit, std::string& text);

// One compressed frame of text, with the content checksum or without it.
std::string CompressFrame(std::string_view text, bool checksum);

// A skippable frame (magic variant 0 to 15) holding content.
std::string SkippableFrame(unsigned variant, std::string_view content);

// The end mark the writer puts around its frames: the opening frame that
// announces it, and the closing frame that holds the text's length and hash.
std::string OpeningMark();
std::string ClosingMark(std::string_view text);

}  // namespace tq::fuzz

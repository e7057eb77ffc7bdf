/*
 * Builds and recognises the two skippable frames of the end mark as fixed-size, little-endian byte
 * arrays. OpeningFrame and ClosingFrame lay out magic, size, tag and fields; ReadMarkFrame reads
 * those same offsets back and sorts a frame as ours, foreign or ours in an unreadable layout.
 */
#include "platform/crt/zstdendmark.h"

#include <cstring>

namespace tq {

namespace {

constexpr char kOpeningTag[8] = {'T', 'Q', 'B', 'K', 'Z', 'S', 'T', 'D'};
constexpr char kClosingTag[8] = {'T', 'Q', 'B', 'K', 'E', 'N', 'D', '1'};
constexpr std::uint32_t kLayoutVersion = 1;
constexpr std::uint32_t kFlagClosingFrame = 1;

// Least significant byte first: 0x184D2A5A becomes 5A 2A 4D 18.
void Put32(unsigned char* out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
}

void Put64(unsigned char* out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
}

std::uint32_t Get32(const unsigned char* in) {
    std::uint32_t v = 0;
    // Walks from the last byte down, so the first byte ends up lowest, matching Put32.
    for (int i = 3; i >= 0; --i) v = (v << 8) | in[i];
    return v;
}

std::uint64_t Get64(const unsigned char* in) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | in[i];
    return v;
}

}  // namespace

bool StartsWithSkippableFrame(const unsigned char* bytes, std::size_t count) {
    // The mask clears the low four bits, so any of the sixteen skippable magics 0x184D2A50 to
    // 0x184D2A5F matches.
    return count >= 4 && (Get32(bytes) & 0xFFFFFFF0u) == 0x184D2A50u;
}

std::array<unsigned char, kOpeningFrameBytes> OpeningFrame() {
    std::array<unsigned char, kOpeningFrameBytes> f{};
    Put32(f.data(), kEndMarkMagic);
    // The size field counts only what follows the 8-byte header: 24 - 8 = 16.
    Put32(f.data() + 4, kOpeningFrameBytes - kSkippableHeaderBytes);
    std::memcpy(f.data() + 8, kOpeningTag, sizeof kOpeningTag);
    Put32(f.data() + 16, kLayoutVersion);
    Put32(f.data() + 20, kFlagClosingFrame);
    return f;
}

std::array<unsigned char, kClosingFrameBytes> ClosingFrame(std::uint64_t textBytes, std::uint64_t textHash) {
    std::array<unsigned char, kClosingFrameBytes> f{};
    Put32(f.data(), kEndMarkMagic);
    Put32(f.data() + 4, kClosingFrameBytes - kSkippableHeaderBytes);
    std::memcpy(f.data() + 8, kClosingTag, sizeof kClosingTag);
    Put64(f.data() + 16, textBytes);
    Put64(f.data() + 24, textHash);
    return f;
}

MarkFrame ReadMarkFrame(const unsigned char* bytes, std::size_t count, std::uint64_t& textBytes,
                        std::uint64_t& textHash) {
    // Both tags need the header plus 8 tag bytes (16) before they can be compared.
    if (count < kSkippableHeaderBytes + 8 || Get32(bytes) != kEndMarkMagic) return MarkFrame::None;
    const std::uint32_t size = Get32(bytes + 4);
    const unsigned char* tag = bytes + kSkippableHeaderBytes;
    if (std::memcmp(tag, kOpeningTag, sizeof kOpeningTag) == 0) {
        // A wrong size or too few bytes gives Unknown rather than None, so a frame tagged as ours
        // in another layout is refused rather than skipped.
        if (size != kOpeningFrameBytes - kSkippableHeaderBytes || count < kOpeningFrameBytes)
            return MarkFrame::Unknown;
        return Get32(bytes + 16) == kLayoutVersion && Get32(bytes + 20) == kFlagClosingFrame
                   ? MarkFrame::Opening
                   : MarkFrame::Unknown;
    }
    if (std::memcmp(tag, kClosingTag, sizeof kClosingTag) == 0) {
        if (size != kClosingFrameBytes - kSkippableHeaderBytes || count < kClosingFrameBytes)
            return MarkFrame::Unknown;
        // textBytes and textHash are written only here; other results leave them unchanged.
        textBytes = Get64(bytes + 16);
        textHash = Get64(bytes + 24);
        return MarkFrame::Closing;
    }
    return MarkFrame::None;
}

bool ZstdFrameHasChecksum(const unsigned char* bytes, std::size_t count) {
    // The frame header descriptor follows the magic; bit 2 is the
    // Content_Checksum_flag.
    return count >= 5 && (bytes[4] & 0x04) != 0;
}

}  // namespace tq

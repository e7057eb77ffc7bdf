/*
 * Splits a compressed backup file into zstd frames and builds new frames for the fuzzers' mutator.
 * SplitFrames walks the bytes one frame at a time, using zstd's own computation of each frame's
 * length. DecodeFrames runs only the compressed frames through one reused decompression context
 * and stops at a byte limit. CompressFrame and SkippableFrame make single new frames. OpeningMark
 * and ClosingMark turn the end-mark frames from zstdendmark.h into strings.
 */
#include "fuzz/zstdframes.h"

#include <xxhash.h>
#include <zstd.h>

#include "platform/crt/zstdendmark.h"

namespace tq::fuzz {

namespace {

// Reads the first four bytes as a little-endian number, the byte order zstd uses for its magic
// numbers. Every caller checks that at least 4 bytes are there first.
std::uint32_t Le32(std::string_view bytes) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
    return v;
}

void PutLe32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

bool IsSkippableFrame(std::string_view frame) {
    // The low four bits pick one of 16 skippable magic numbers, so masking them off matches every
    // variant.
    return frame.size() >= 4 && (Le32(frame) & 0xFFFFFFF0u) == ZSTD_MAGIC_SKIPPABLE_START;
}

bool StartsWithFrame(std::string_view bytes) {
    return bytes.size() >= 4 && (Le32(bytes) == ZSTD_MAGICNUMBER || IsSkippableFrame(bytes));
}

bool SplitFrames(std::string_view bytes, std::vector<std::string>& frames) {
    frames.clear();
    while (!bytes.empty()) {
        if (!StartsWithFrame(bytes)) return false;
        // zstd works out the frame's whole length from its headers. An error, a zero, or a length
        // past the end of the bytes means the last frame is cut short or is no frame.
        const std::size_t n = ZSTD_findFrameCompressedSize(bytes.data(), bytes.size());
        if (ZSTD_isError(n) || n == 0 || n > bytes.size()) return false;
        frames.emplace_back(bytes.substr(0, n));
        bytes.remove_prefix(n);
    }
    return true;
}

bool DecodeFrames(const std::vector<std::string>& frames, std::size_t limit, std::string& text) {
    text.clear();
    // One decompression context is made on first use and kept for the process. Every call reuses
    // it.
    static ZSTD_DCtx* const ctx = ZSTD_createDCtx();
    if (!ctx) return false;
    bool ok = true;
    char out[16384];
    for (const std::string& frame : frames) {
        if (IsSkippableFrame(frame)) continue;
        // Resetting the session makes each frame start fresh, even after an earlier call stopped
        // partway through a frame.
        ZSTD_DCtx_reset(ctx, ZSTD_reset_session_only);
        ZSTD_inBuffer in{frame.data(), frame.size(), 0};
        std::size_t rc = 1;
        // rc is zstd's count of input it still expects, and it is 0 once the frame is complete.
        // Starting it at 1 makes the loop run at least once.
        while (ok && rc != 0) {
            ZSTD_outBuffer o{out, sizeof out, 0};
            rc = ZSTD_decompressStream(ctx, &o, &in);
            // The limit is checked before the append, so text never grows past limit bytes.
            if (ZSTD_isError(rc) || text.size() + o.pos > limit)
                ok = false;
            else
                text.append(out, o.pos);
            // All input taken and nothing more to give: a frame cut short.
            if (ok && rc != 0 && in.pos == in.size && o.pos < o.size) ok = false;
        }
        if (!ok) break;
    }
    return ok;
}

std::string CompressFrame(std::string_view text, bool checksum) {
    // One context for every call: the mutator runs on one thread.
    static ZSTD_CCtx* const ctx = ZSTD_createCCtx();
    std::string out;
    if (!ctx) return out;
    ZSTD_CCtx_reset(ctx, ZSTD_reset_session_and_parameters);
    ZSTD_CCtx_setParameter(ctx, ZSTD_c_compressionLevel, 1);
    ZSTD_CCtx_setParameter(ctx, ZSTD_c_checksumFlag, checksum ? 1 : 0);
    // compressBound is large enough that one compress2 call holds the whole frame.
    out.resize(ZSTD_compressBound(text.size()));
    const std::size_t n = ZSTD_compress2(ctx, out.data(), out.size(), text.data(), text.size());
    // A failed compression gives an empty string.
    out.resize(ZSTD_isError(n) ? 0 : n);
    return out;
}

std::string SkippableFrame(unsigned variant, std::string_view content) {
    std::string out;
    // Only the low four bits of variant are used. The four bytes after the magic give the content
    // size, little-endian.
    PutLe32(out, ZSTD_MAGIC_SKIPPABLE_START | (variant & 0x0F));
    PutLe32(out, static_cast<std::uint32_t>(content.size()));
    out.append(content);
    return out;
}

std::string OpeningMark() {
    const auto frame = OpeningFrame();
    return std::string(frame.begin(), frame.end());
}

std::string ClosingMark(std::string_view text) {
    // The closing frame carries the text's length and its XXH64 hash with seed 0.
    const auto frame = ClosingFrame(text.size(), XXH64(text.data(), text.size(), 0));
    return std::string(frame.begin(), frame.end());
}

}  // namespace tq::fuzz

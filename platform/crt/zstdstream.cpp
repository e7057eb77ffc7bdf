#include "platform/crt/zstdstream.h"

#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/crt/textfile.h"
#include "platform/crt/utf.h"

namespace tq {

namespace {

// Writes all count bytes to fd.
int WriteAll(int fd, const unsigned char* bytes, std::size_t count, std::uint64_t& written) {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::write(fd, bytes + done, count - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return kShortWriteNoError;
        done += static_cast<std::size_t>(n);
    }
    written += done;
    return 0;
}

}  // namespace

bool StartsWithZstdFrame(const unsigned char* bytes, std::size_t count) {
    // ZSTD_MAGICNUMBER, stored little-endian.
    return count >= 4 && bytes[0] == 0x28 && bytes[1] == 0xB5 && bytes[2] == 0x2F && bytes[3] == 0xFD;
}

bool IsCompressedFileName(std::u16string_view path) {
    return path.size() > 4 && IEquals(path.substr(path.size() - 4), u".zst");
}

std::string ZstdLibraryVersion() {
    return ZSTD_versionString();
}

std::uint64_t MostDecodedBytes(std::uint64_t compressedBytes) {
    constexpr std::uint64_t kBlockBytes = 128 * 1024;
    return (compressedBytes / 3 + 1) * kBlockBytes;
}

// ---- ZstdEncoder ----

ZstdEncoder::~ZstdEncoder() {
    Reset();
}

void ZstdEncoder::Reset() {
    ZSTD_freeCCtx(ctx_);
    ctx_ = nullptr;
    std::free(out_);
    out_ = nullptr;
}

int ZstdEncoder::Begin() {
    Reset();
    ctx_ = ZSTD_createCCtx();
    outCapacity_ = ZSTD_CStreamOutSize();
    out_ = static_cast<unsigned char*>(std::malloc(outCapacity_));
    if (ctx_ == nullptr || out_ == nullptr) {
        Reset();
        return ENOMEM;
    }
    ZSTD_CCtx_setParameter(ctx_, ZSTD_c_compressionLevel, kZstdLevel);
    ZSTD_CCtx_setParameter(ctx_, ZSTD_c_checksumFlag, 1);
    frameBytes_ = 0;
    return 0;
}

int ZstdEncoder::Put(int fd, const unsigned char* bytes, std::size_t count, ZstdFlush flush,
                     std::uint64_t& written) {
    if (ctx_ == nullptr) return EBADF;
    ZSTD_inBuffer in = {bytes, count, 0};
    // A frame ends after kFrameBytes, so that a reader can check each one
    // before it uses any of it.
    frameBytes_ += count;
    if (frameBytes_ >= kFrameBytes && flush == ZstdFlush::None) flush = ZstdFlush::Frame;
    if (flush == ZstdFlush::Frame) frameBytes_ = 0;
    const ZSTD_EndDirective mode = flush == ZstdFlush::Frame   ? ZSTD_e_end
                                   : flush == ZstdFlush::Block ? ZSTD_e_flush
                                                               : ZSTD_e_continue;
    for (;;) {
        ZSTD_outBuffer out = {out_, outCapacity_, 0};
        const std::size_t left = ZSTD_compressStream2(ctx_, &out, &in, mode);
        if (ZSTD_isError(left)) return ENOMEM;  // the encoder fails only for want of memory
        if (int err = WriteAll(fd, out_, out.pos, written)) return err;
        // Done when the input is taken and, when asked, everything written.
        if (in.pos == in.size && (mode == ZSTD_e_continue || left == 0)) return 0;
    }
}

// ---- ZstdDecoder ----

ZstdDecoder::~ZstdDecoder() {
    Reset();
}

void ZstdDecoder::Reset() {
    ZSTD_freeDCtx(ctx_);
    ctx_ = nullptr;
    std::free(in_);
    in_ = nullptr;
    inPos_ = inEnd_ = 0;
    frameOpen_ = inputEnded_ = false;
    held_.clear();
    held_.shrink_to_fit();
    heldPos_ = ready_ = 0;
}

int ZstdDecoder::Begin(const unsigned char* prefix, std::size_t prefixCount) {
    Reset();
    ctx_ = ZSTD_createDCtx();
    inCapacity_ = ZSTD_DStreamInSize();
    if (inCapacity_ < prefixCount) inCapacity_ = prefixCount;
    in_ = static_cast<unsigned char*>(std::malloc(inCapacity_));
    if (ctx_ == nullptr || in_ == nullptr) {
        Reset();
        return ENOMEM;
    }
    // A hostile frame must not ask for more memory than a backup's writer
    // could have needed (zstd's default limit, 128 MB windows).
    ZSTD_DCtx_setParameter(ctx_, ZSTD_d_windowLogMax, 27);
    for (std::size_t i = 0; i < prefixCount; ++i) in_[i] = prefix[i];
    inEnd_ = prefixCount;
    return 0;
}

int ZstdDecoder::Get(int fd, unsigned char* out, std::size_t capacity, std::size_t& got,
                     std::uint64_t& fileBytes) {
    got = 0;
    if (ctx_ == nullptr) return EBADF;
    while (heldPos_ == ready_) {
        // Everything checked is handed out: decode on.
        if (heldPos_ == held_.size()) {
            held_.clear();
            heldPos_ = ready_ = 0;
        }
        if (inPos_ == inEnd_ && !inputEnded_) {
            const ssize_t n = ::read(fd, in_, inCapacity_);
            if (n < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            inPos_ = 0;
            inEnd_ = static_cast<std::size_t>(n);
            fileBytes += static_cast<std::uint64_t>(n);
            if (n == 0) inputEnded_ = true;
        }
        if (inPos_ == inEnd_ && inputEnded_ && !frameOpen_) return 0;  // the file ends after a whole frame
        const std::size_t room = ZSTD_DStreamOutSize();
        const std::size_t used = held_.size();
        held_.resize(used + room);
        ZSTD_inBuffer in = {in_, inEnd_, inPos_};
        ZSTD_outBuffer o = {held_.data() + used, room, 0};
        const std::size_t hint = ZSTD_decompressStream(ctx_, &o, &in);
        held_.resize(used + (ZSTD_isError(hint) ? 0 : o.pos));
        if (ZSTD_isError(hint)) return kCompressedDataDamaged;
        inPos_ = in.pos;
        // 0: a frame just ended, with its checksum checked; anything else:
        // the frame goes on, or holds decoded bytes that did not fit.
        frameOpen_ = hint != 0;
        // A frame's bytes go out once its checksum has been checked, so that
        // a damaged frame is refused as such before any of it is read as
        // text; a frame longer than the writer makes goes out unchecked
        // rather than held whole.
        if (!frameOpen_ || held_.size() >= kMostHeldBytes) ready_ = held_.size();
        // The file ends inside a frame: cut short.
        if (inPos_ == inEnd_ && inputEnded_ && frameOpen_ && o.pos == 0) return kCompressedDataDamaged;
    }
    got = std::min(capacity, ready_ - heldPos_);
    std::memcpy(out, held_.data() + heldPos_, got);
    heldPos_ += got;
    return 0;
}

}  // namespace tq

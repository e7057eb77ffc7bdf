#include "platform/crt/zstdstream.h"

#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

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

namespace {
// Two frames compress at once: one per core of a small machine, while the
// caller's thread makes the text of the next one.
constexpr std::size_t kCompressingFrames = 2;
}  // namespace

// A frame's input, its compressed bytes, and the thread that compresses it.
struct ZstdEncoder::Slot {
    std::vector<unsigned char> in;
    std::vector<unsigned char> out;
    std::size_t outSize = 0;
    ZSTD_CCtx* ctx = nullptr;
    bool failed = false;

    std::mutex mutex;
    std::condition_variable changed;
    bool job = false;  // a frame waits to be compressed, or is being
    bool stop = false;
    std::thread thread;

    ~Slot() {
        if (thread.joinable()) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                stop = true;
            }
            changed.notify_all();
            thread.join();
        }
        ZSTD_freeCCtx(ctx);
    }

    void Work() {
        std::unique_lock<std::mutex> lock(mutex);
        while (true) {
            changed.wait(lock, [&] { return job || stop; });
            if (!job) return;
            lock.unlock();
            failed = true;
            outSize = 0;
            try {
                out.resize(ZSTD_compressBound(in.size()));
                const std::size_t n = ZSTD_compress2(ctx, out.data(), out.size(), in.data(), in.size());
                failed = ZSTD_isError(n);
                if (!failed) outSize = n;
            } catch (const std::bad_alloc&) {
            }
            lock.lock();
            job = false;
            changed.notify_all();
        }
    }

    void Start() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            job = true;
            if (!thread.joinable()) thread = std::thread([this] { Work(); });
        }
        changed.notify_all();
    }

    void Wait() {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return !job; });
    }
};

ZstdEncoder::ZstdEncoder() = default;

ZstdEncoder::~ZstdEncoder() {
    Reset();
}

void ZstdEncoder::Reset() {
    slots_.clear();
    filling_ = oldest_ = inFlight_ = 0;
    active_ = false;
}

int ZstdEncoder::Begin() {
    Reset();
    for (std::size_t i = 0; i < kCompressingFrames; ++i) {
        auto slot = std::make_unique<Slot>();
        slot->ctx = ZSTD_createCCtx();
        if (slot->ctx == nullptr) {
            Reset();
            return ENOMEM;
        }
        ZSTD_CCtx_setParameter(slot->ctx, ZSTD_c_compressionLevel, kZstdLevel);
        ZSTD_CCtx_setParameter(slot->ctx, ZSTD_c_checksumFlag, 1);
        slots_.push_back(std::move(slot));
    }
    active_ = true;
    return 0;
}

int ZstdEncoder::Submit() {
    Slot& slot = *slots_[filling_];
    if (slot.in.empty()) return 0;
    slot.Start();
    ++inFlight_;
    filling_ = (filling_ + 1) % slots_.size();
    return 0;
}

int ZstdEncoder::WriteOldest(int fd, std::uint64_t& written) {
    Slot& slot = *slots_[oldest_];
    slot.Wait();
    --inFlight_;
    oldest_ = (oldest_ + 1) % slots_.size();
    slot.in.clear();
    if (slot.failed) return ENOMEM;  // the encoder fails only for want of memory
    return WriteAll(fd, slot.out.data(), slot.outSize, written);
}

int ZstdEncoder::Put(int fd, const unsigned char* bytes, std::size_t count, ZstdFlush flush,
                     std::uint64_t& written) {
    if (!active_) return EBADF;
    Slot& slot = *slots_[filling_];
    try {
        if (slot.in.capacity() == 0) slot.in.reserve(kFrameBytes + count);
        slot.in.insert(slot.in.end(), bytes, bytes + count);
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
    // A frame ends after kFrameBytes, so that a reader can check each one
    // before it uses any of it.
    if (slot.in.size() >= kFrameBytes || flush != ZstdFlush::None) {
        Submit();
        // The next slot gathers the next frame once its own has gone out.
        if (inFlight_ == slots_.size()) {
            if (int err = WriteOldest(fd, written)) return err;
        }
    }
    if (flush != ZstdFlush::None) {
        while (inFlight_ > 0) {
            if (int err = WriteOldest(fd, written)) return err;
        }
    }
    return 0;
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

#include "platform/crt/zstdstream.h"

#include <unistd.h>
#include <xxhash.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "platform/crt/backgrounddigest.h"
#include "platform/crt/textfile.h"
#include "platform/crt/utf.h"
#include "platform/crt/zstdendmark.h"

namespace tq {

namespace {

// ZSTD_MAGICNUMBER, stored little-endian.
bool StartsWithDataFrame(const unsigned char* bytes, std::size_t count) {
    return count >= 4 && bytes[0] == 0x28 && bytes[1] == 0xB5 && bytes[2] == 0x2F && bytes[3] == 0xFD;
}

XXH64_state_t* Hash(void* state) {
    return static_cast<XXH64_state_t*>(state);
}

}  // namespace

bool StartsWithZstdFrame(const unsigned char* bytes, std::size_t count) {
    return StartsWithDataFrame(bytes, count) || StartsWithSkippableFrame(bytes, count);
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
    opened_ = false;
    textBytes_ = 0;
    XXH64_freeState(Hash(textHash_));
    textHash_ = nullptr;
}

int ZstdEncoder::Begin() {
    Reset();
    textHash_ = XXH64_createState();
    if (textHash_ == nullptr) return ENOMEM;
    XXH64_reset(Hash(textHash_), 0);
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

int ZstdEncoder::WriteOldest(ByteSink& out) {
    Slot& slot = *slots_[oldest_];
    slot.Wait();
    --inFlight_;
    oldest_ = (oldest_ + 1) % slots_.size();
    slot.in.clear();
    if (slot.failed) return ENOMEM;  // the encoder fails only for want of memory
    return out.Put(slot.out.data(), slot.outSize);
}

int ZstdEncoder::Put(ByteSink& out, const unsigned char* bytes, std::size_t count, ZstdFlush flush) {
    if (!active_) return EBADF;
    if (!opened_) {
        const auto opening = OpeningFrame();
        if (int err = out.Put(opening.data(), opening.size())) return err;
        opened_ = true;
    }
    XXH64_update(Hash(textHash_), bytes, count);
    textBytes_ += count;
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
            if (int err = WriteOldest(out)) return err;
        }
    }
    if (flush != ZstdFlush::None) {
        while (inFlight_ > 0) {
            if (int err = WriteOldest(out)) return err;
        }
    }
    if (flush == ZstdFlush::Frame) {
        const auto closing = ClosingFrame(textBytes_, XXH64_digest(Hash(textHash_)));
        if (int err = out.Put(closing.data(), closing.size())) return err;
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
    started_ = marked_ = closed_ = false;
    textBytes_ = 0;
    XXH64_freeState(Hash(textHash_));
    textHash_ = nullptr;
    framesWithoutChecksum_ = 0;
    digest_ = nullptr;
}

int ZstdDecoder::Begin(const unsigned char* prefix, std::size_t prefixCount) {
    Reset();
    ctx_ = ZSTD_createDCtx();
    textHash_ = XXH64_createState();
    inCapacity_ = ZSTD_DStreamInSize();
    if (inCapacity_ < prefixCount) inCapacity_ = prefixCount;
    in_ = static_cast<unsigned char*>(std::malloc(inCapacity_));
    if (ctx_ == nullptr || in_ == nullptr || textHash_ == nullptr) {
        Reset();
        return ENOMEM;
    }
    XXH64_reset(Hash(textHash_), 0);
    // A hostile frame must not ask for more memory than a backup's writer
    // could have needed (zstd's default limit, 128 MB windows).
    ZSTD_DCtx_setParameter(ctx_, ZSTD_d_windowLogMax, 27);
    for (std::size_t i = 0; i < prefixCount; ++i) in_[i] = prefix[i];
    inEnd_ = prefixCount;
    return 0;
}

int ZstdDecoder::Fill(int fd, std::size_t need, std::uint64_t& fileBytes) {
    if (inPos_ != 0) {
        std::memmove(in_, in_ + inPos_, inEnd_ - inPos_);
        inEnd_ -= inPos_;
        inPos_ = 0;
    }
    while (inEnd_ < need && !inputEnded_) {
        const ssize_t n = ::read(fd, in_ + inEnd_, inCapacity_ - inEnd_);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) inputEnded_ = true;
        if (digest_) digest_->Add(in_ + inEnd_, static_cast<std::size_t>(n));
        inEnd_ += static_cast<std::size_t>(n);
        fileBytes += static_cast<std::uint64_t>(n);
    }
    return 0;
}

int ZstdDecoder::BetweenFrames(int fd, std::uint64_t& fileBytes) {
    while (true) {
        if (int err = Fill(fd, kClosingFrameBytes, fileBytes)) return err;
        const unsigned char* at = in_ + inPos_;
        const std::size_t have = inEnd_ - inPos_;
        if (have == 0) {
            // A stream that announced its end mark ends only after it.
            return marked_ && !closed_ ? kCompressedStreamIncomplete : 1;
        }
        // Nothing follows the end mark: more frames after it were put there.
        if (closed_) return kCompressedStreamIncomplete;
        std::uint64_t bytes = 0, hash = 0;
        switch (ReadMarkFrame(at, have, bytes, hash)) {
            case MarkFrame::Opening:
                if (started_) return kCompressedStreamIncomplete;  // only the first frame opens
                started_ = marked_ = true;
                inPos_ += kOpeningFrameBytes;
                continue;
            case MarkFrame::Closing:
                if (!marked_ || bytes != textBytes_ || hash != XXH64_digest(Hash(textHash_)))
                    return kCompressedStreamIncomplete;
                closed_ = true;
                inPos_ += kClosingFrameBytes;
                continue;
            case MarkFrame::Unknown:
                return kCompressedStreamIncomplete;
            case MarkFrame::None:
                break;
        }
        started_ = true;
        if (StartsWithDataFrame(at, have) && have >= 5 && !ZstdFrameHasChecksum(at, have))
            ++framesWithoutChecksum_;
        return 0;  // a frame for zstd (another skippable frame it passes over)
    }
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
        if (!frameOpen_) {
            const int between = BetweenFrames(fd, fileBytes);
            if (between == 1) return 0;  // the clean end of the stream
            if (between != 0) return between;
        } else if (inPos_ == inEnd_ && !inputEnded_) {
            const ssize_t n = ::read(fd, in_, inCapacity_);
            if (n < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            inPos_ = 0;
            inEnd_ = static_cast<std::size_t>(n);
            fileBytes += static_cast<std::uint64_t>(n);
            if (digest_) digest_->Add(in_, inEnd_);
            if (n == 0) inputEnded_ = true;
        }
        const std::size_t room = ZSTD_DStreamOutSize();
        const std::size_t used = held_.size();
        held_.resize(used + room);
        ZSTD_inBuffer in = {in_, inEnd_, inPos_};
        ZSTD_outBuffer o = {held_.data() + used, room, 0};
        const std::size_t hint = ZSTD_decompressStream(ctx_, &o, &in);
        held_.resize(used + (ZSTD_isError(hint) ? 0 : o.pos));
        if (ZSTD_isError(hint)) return kCompressedDataDamaged;
        XXH64_update(Hash(textHash_), held_.data() + used, o.pos);
        textBytes_ += o.pos;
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

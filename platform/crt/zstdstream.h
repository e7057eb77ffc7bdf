// zstd compression beneath the text files: a backup file whose bytes start
// with a zstd frame (or a skippable frame, as the writer's end mark begins)
// is read through the decoder, whatever its name, and a writer asked to
// compress puts its bytes through the encoder, between the two frames of
// the end mark (zstdendmark.h). The text above (byte order mark, UTF-8,
// CR LF) is the same either way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct ZSTD_DCtx_s;

namespace tq {

class BackgroundDigest;

// What a read reports when the compressed data cannot be decoded: a frame cut
// short, a damaged block or a checksum that does not match. Not an errno
// value.
constexpr int kCompressedDataDamaged = -3;
// What a read reports when a stream that announces the end mark does not end
// with a matching one: cut at a frame's end, frames dropped, repeated or out
// of order. Not an errno value.
constexpr int kCompressedStreamIncomplete = -4;

// The level the writer compresses at: zstd's default, fast enough to keep up
// with a disk.
constexpr int kZstdLevel = 3;

// The writer ends a frame (with its checksum) after this many bytes of text,
// and the reader holds a frame's bytes until its checksum has been checked:
// a damaged frame is refused as damaged before its text is read. Frames of
// a few windows cost next to nothing in size.
constexpr std::size_t kFrameBytes = 4u << 20;
// A frame longer than this (not one of the writer's) is handed out unchecked.
constexpr std::size_t kMostHeldBytes = 2 * kFrameBytes;

// True when bytes (at least 4 of them) start with the magic number of a zstd
// frame or of a skippable frame.
bool StartsWithZstdFrame(const unsigned char* bytes, std::size_t count);

// True when a file of that name is written compressed: it ends in ".zst"
// (ASCII case ignored).
bool IsCompressedFileName(std::u16string_view path);

// The version of the zstd library the program runs with ("1.5.4").
std::string ZstdLibraryVersion();

// What the encoder does after the bytes it is given: keeps them for more,
// writes out everything so far, or closes the frame and ends the stream
// with its end mark.
enum class ZstdFlush { None, Block, Frame };

// Where the encoder's bytes go: 0, errno, or kShortWriteNoError (textfile.h).
class ByteSink {
  public:
    virtual int Put(const unsigned char* bytes, std::size_t count) = 0;

  protected:
    ~ByteSink() = default;
};

// Compresses a stream of bytes into zstd frames of about kFrameBytes of
// input each, every one with the content checksum (without it, most
// single-bit flips would decode to other bytes unnoticed). Frames are
// independent, so they are compressed on threads of the encoder's own, each
// with a context of its own, while the caller gathers the next frame; their
// bytes go to the file in order. Compression costs about as much CPU as
// making the text: on one thread it was the slower half of the backup.
class ZstdEncoder {
  public:
    ZstdEncoder();
    ~ZstdEncoder();
    ZstdEncoder(const ZstdEncoder&) = delete;
    ZstdEncoder& operator=(const ZstdEncoder&) = delete;

    // Starts a new file. Returns 0, or ENOMEM.
    int Begin();
    bool Active() const { return active_; }

    // Takes count bytes; a frame that is full is compressed, and compressed
    // frames go to out in order, after the opening frame of the end mark.
    // Block writes out everything taken so far (ending the frame); Frame does
    // the same at the end of the file and writes the closing frame. A stream
    // never given Frame has no closing frame, and a reader refuses it.
    // Returns 0 or what out reported.
    int Put(ByteSink& out, const unsigned char* bytes, std::size_t count, ZstdFlush flush);

    // Stops the threads and frees everything.
    void Reset();

  private:
    struct Slot;
    int Submit();                    // compresses the frame being gathered
    int WriteOldest(ByteSink& out);  // waits for the oldest frame and writes it
    std::vector<std::unique_ptr<Slot>> slots_;
    std::size_t filling_ = 0;   // the slot gathering input
    std::size_t oldest_ = 0;    // the slot whose frame goes to the file next
    std::size_t inFlight_ = 0;  // frames handed to threads and not written yet
    bool active_ = false;
    bool opened_ = false;          // the opening frame is written
    std::uint64_t textBytes_ = 0;  // taken so far, for the closing frame
    void* textHash_ = nullptr;     // XXH64 state of the bytes taken
};

// Decompresses zstd frames read from a file descriptor.
class ZstdDecoder {
  public:
    ZstdDecoder() = default;
    ~ZstdDecoder();
    ZstdDecoder(const ZstdDecoder&) = delete;
    ZstdDecoder& operator=(const ZstdDecoder&) = delete;

    // Starts decoding; the first prefixCount bytes of the input were already
    // read from fd (to recognise the frame) and are decoded first. Returns 0
    // or ENOMEM.
    int Begin(const unsigned char* prefix, std::size_t prefixCount);

    // Decodes up to capacity bytes into out. Returns 0 and the count in got
    // (0 only at the clean end of the last frame, after the closing frame
    // when the stream began with the opening one), errno for a failed read,
    // kCompressedDataDamaged, or kCompressedStreamIncomplete. fileBytes grows
    // by the bytes read from fd.
    int Get(int fd, unsigned char* out, std::size_t capacity, std::size_t& got, std::uint64_t& fileBytes);

    // Every byte read from the file from here on goes to digest as well.
    void SetDigest(BackgroundDigest* digest) { digest_ = digest; }

    // True when the stream began with the opening frame of the end mark.
    bool EndMarked() const { return marked_; }
    // zstd frames met so far whose content carries no checksum.
    std::uint64_t FramesWithoutChecksum() const { return framesWithoutChecksum_; }

    // Compressed bytes read from the file but not decoded yet, and decoded
    // bytes not handed out yet.
    std::size_t Buffered() const { return inEnd_ - inPos_; }
    std::size_t Held() const { return held_.size() - heldPos_; }

    void Reset();

  private:
    ZSTD_DCtx_s* ctx_ = nullptr;
    unsigned char* in_ = nullptr;
    std::size_t inCapacity_ = 0;
    std::size_t inPos_ = 0;
    std::size_t inEnd_ = 0;
    bool frameOpen_ = false;  // a frame has begun and not ended yet
    bool inputEnded_ = false;
    std::vector<unsigned char> held_;  // decoded bytes of the frame being read
    std::size_t heldPos_ = 0;          // next to hand out
    std::size_t ready_ = 0;            // checked, may be handed out

    // Reads until at least need bytes are buffered or the input ends.
    int Fill(int fd, std::size_t need, std::uint64_t& fileBytes);
    // Between two frames: takes the end mark's frames, notes what the next
    // frame is. Returns 0 (decode on), 1 (the clean end of the stream) or
    // a failure.
    int BetweenFrames(int fd, std::uint64_t& fileBytes);
    bool started_ = false;  // a frame has been met
    bool marked_ = false;   // the opening frame came first
    bool closed_ = false;   // the closing frame came, and matched
    std::uint64_t textBytes_ = 0;
    void* textHash_ = nullptr;  // XXH64 state of the text decoded
    std::uint64_t framesWithoutChecksum_ = 0;
    BackgroundDigest* digest_ = nullptr;
};

// The most bytes that compressed bytes still to come can decode to: every
// zstd block takes at least 3 bytes and decodes to at most 128 KiB. A bound
// for checking a length a compressed file announces, never a size to expect.
std::uint64_t MostDecodedBytes(std::uint64_t compressedBytes);

}  // namespace tq

// The size of the pieces a long value travels in, and the spill of a stream
// into an unnamed temporary file.
#include "platform/dataaccess/streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/crt/format.h"
#include "platform/crt/interrupt.h"
#include "platform/crt/utf.h"
#include "platform/dataaccess/errors.h"

namespace tq::db {

namespace {

// 256 KiB, used whenever TQ_PIECE_BYTES is unset or unusable.
constexpr std::size_t kDefaultPieceBytes = 256 * 1024;

// Parses TQ_PIECE_BYTES as a whole decimal number. Unset, empty, zero, or text with anything after
// the digits falls back to the default, and large values are capped at 1 GiB. For example "4096"
// gives 4096, "4k" gives 262144 because end stops at 'k', and "5000000000" gives 1073741824.
std::size_t PieceBytesFromEnvironment() {
    const char* text = std::getenv("TQ_PIECE_BYTES");
    if (!text || !*text) return kDefaultPieceBytes;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (*end != '\0' || v == 0) return kDefaultPieceBytes;
    return static_cast<std::size_t>(v < (1u << 30) ? v : (1u << 30));
}

HRESULT SpillError(HRESULT hr, std::u16string text) {
    return ProviderError(hr, IID_ISequentialStream, u"Data access", std::move(text));
}

// Reads a spilled value back from its file, which it closes (and so removes).
class FileReadStream final : public ReadOnlyStream {
  public:
    explicit FileReadStream(int fd) : fd_(fd) {}
    // Fills the whole request unless the file ends: reads are repeated after partial results and
    // after EINTR, and a zero-byte read stops the loop. With 10 bytes left and 16 asked, it
    // delivers 10, sets bytesRead to 10 and returns S_FALSE. A read error returns at once, with
    // bytesRead left at 0.
    HRESULT Read(void* buffer, std::uint32_t byteCount, std::uint32_t* bytesRead) override {
        if (bytesRead) *bytesRead = 0;
        if (!buffer) return STG_E_INVALIDPOINTER;
        std::uint32_t total = 0;
        while (total < byteCount) {
            const ssize_t n = ::read(fd_, static_cast<char*>(buffer) + total, byteCount - total);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0)
                return SpillError(E_FAIL,
                                  FormatW(u"Reading back a value spilled to a temporary file failed: %ls",
                                          Utf8ToUtf16(std::strerror(errno))));
            if (n == 0) break;
            total += static_cast<std::uint32_t>(n);
        }
        if (bytesRead) *bytesRead = total;
        return total == byteCount ? S_OK : S_FALSE;
    }

  private:
    // Private, so the object goes only through Release. Closing the descriptor drops the last
    // reference to a file that has no name, which frees its space.
    ~FileReadStream() override { ::close(fd_); }
    int fd_;
};

// Writes until all n bytes are out, retrying after EINTR and continuing after partial writes. A
// negative or zero-byte write returns false, so the caller can report errno.
bool WriteAll(int fd, const unsigned char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Reads UTF-16 from its source a piece at a time and hands out the UTF-8.
class Utf8FromUtf16 final : public ReadOnlyStream {
  public:
    explicit Utf8FromUtf16(ComPtr<ISequentialStream> source) : source_(std::move(source)) {}
    // Serves the caller from the converted UTF-8 held in utf8_, calling Fill whenever it is used
    // up and the source has not ended. The continue re-checks because a Fill can produce no bytes,
    // for instance when all it holds is a high surrogate. Returns S_FALSE when the source ends
    // before byteCount bytes.
    HRESULT Read(void* buffer, std::uint32_t byteCount, std::uint32_t* bytesRead) override {
        if (bytesRead) *bytesRead = 0;
        if (!buffer) return STG_E_INVALIDPOINTER;
        std::uint32_t total = 0;
        while (total < byteCount) {
            if (delivered_ == utf8_.size()) {
                if (ended_) break;
                const HRESULT hr = Fill();
                if (FAILED(hr)) return hr;
                continue;
            }
            // Copies as much as both the caller's remaining space and the undelivered UTF-8 allow,
            // so one converted piece can be spread over several Read calls.
            const std::size_t k = std::min<std::size_t>(byteCount - total, utf8_.size() - delivered_);
            std::memcpy(static_cast<char*>(buffer) + total, utf8_.data() + delivered_, k);
            delivered_ += k;
            total += static_cast<std::uint32_t>(k);
        }
        if (bytesRead) *bytesRead = total;
        return total == byteCount ? S_OK : S_FALSE;
    }

  private:
    ~Utf8FromUtf16() override = default;
    // The next piece of the source as UTF-8; a high surrogate at its end
    // waits for the unit after it.
    HRESULT Fill() {
        utf8_.clear();
        delivered_ = 0;
        // Asks for half of PieceBytes in 16-bit units, at least one: with 256 KiB that is 131072
        // units, or 262144 bytes. units_ is sized for a held unit at index 0 plus the new ones,
        // which are read in after it.
        const std::size_t want = std::max<std::size_t>(PieceBytes() / 2, 1);
        units_.resize(held_ + want);
        std::uint32_t got = 0;
        const HRESULT hr = source_->Read(reinterpret_cast<unsigned char*>(units_.data()) + held_ * 2,
                                         static_cast<std::uint32_t>(want * 2), &got);
        if (FAILED(hr)) return hr;
        std::size_t n = held_ + got / 2;
        // A short read or S_FALSE marks the end of the source; Read calls no further Fill after
        // it.
        ended_ = hr == S_FALSE || got < want * 2;
        held_ = 0;
        // Worked case: a piece ending [0x0041, 0xD83D] with more to come holds 0xD83D and converts
        // only 0x0041. The next Fill reads 0xDE00 in behind it, so the pair converts to one 4-byte
        // sequence. At the end of the source nothing is held.
        if (!ended_ && n > 0 && IsHighSurrogate(units_[n - 1])) held_ = 1;
        AppendUtf8(utf8_, std::u16string_view(units_.data(), n - held_));
        // Moved to index 0 only after the conversion, which still reads the old units_[0].
        if (held_) units_[0] = units_[n - 1];
        return S_OK;
    }
    ComPtr<ISequentialStream> source_;
    std::u16string units_;
    std::size_t held_ = 0;
    std::string utf8_;
    std::size_t delivered_ = 0;
    bool ended_ = false;
};

}  // namespace

// Tries an O_TMPFILE file in folder (the current directory when folder is empty), which never gets
// a name. Where the filesystem refuses that, it makes a file from a ".tqspill-XXXXXX" template and
// unlinks it at once, so either way only the returned descriptor reaches it. Returns a negative
// value with errno set when both attempts fail.
int OpenUnnamed(const std::string& folder) {
    const std::string dir = folder.empty() ? "." : folder;
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    std::string name = dir + "/.tqspill-XXXXXX";
    fd = ::mkstemp(name.data());
    if (fd >= 0) ::unlink(name.c_str());
    return fd;
}

ComPtr<ISequentialStream> Utf8FromUtf16Stream(ComPtr<ISequentialStream> source) {
    return ComPtr<ISequentialStream>(new Utf8FromUtf16(std::move(source)));
}

// The environment is read once, on the first call, and the static's initialisation is thread-safe.
// Later changes to TQ_PIECE_BYTES have no effect.
std::size_t PieceBytes() {
    static const std::size_t bytes = PieceBytesFromEnvironment();
    return bytes;
}

HRESULT SpillStream(ISequentialStream* stream, std::uint64_t maxBytes, const std::string& folder,
                    ComPtr<ISequentialStream>& spilled, std::uint64_t& bytes) {
    // Cleared first so that spilled is null on every failure; bytes keeps the count read before a
    // failure.
    spilled = nullptr;
    bytes = 0;
    const int fd = OpenUnnamed(folder);
    if (fd < 0)
        return SpillError(E_FAIL, FormatW(u"A temporary file for a long value could not be made in %ls: %ls",
                                          Utf8ToUtf16(folder), Utf8ToUtf16(std::strerror(errno))));
    ComPtr<ISequentialStream> file(new FileReadStream(fd));  // closes fd from here on
    std::vector<unsigned char> piece(PieceBytes());
    // A null stream skips the loop and yields an empty file with 0 bytes.
    while (stream) {
        // Hundreds of megabytes take seconds: a stop is looked at between pieces.
        if (PendingInterrupt()) return SpillError(E_ABORT, u"Copying a long value was stopped.");
        std::uint32_t got = 0;
        const HRESULT hr = stream->Read(piece.data(), static_cast<std::uint32_t>(piece.size()), &got);
        if (FAILED(hr)) return hr;
        bytes += got;
        // Checked before the piece is written, so no byte past maxBytes reaches the file. With
        // maxBytes 1000 and a stream of 1001 bytes, bytes is 1001 after the first piece and the
        // spill fails.
        if (bytes > maxBytes)
            return SpillError(DB_E_ERRORSOCCURRED,
                              FormatW(u"The stream gave more than the %llu bytes its length allows.",
                                      static_cast<unsigned long long>(maxBytes)));
        if (!WriteAll(fd, piece.data(), got))
            return SpillError(STG_E_MEDIUMFULL,
                              FormatW(u"Writing a long value to a temporary file in %ls failed: %ls",
                                      Utf8ToUtf16(folder), Utf8ToUtf16(std::strerror(errno))));
        // Ends on S_FALSE or a short piece. A stream that fills the last piece exactly and returns
        // S_OK costs one more Read, which returns 0 bytes.
        if (hr == S_FALSE || got < piece.size()) break;
    }
    // The writes left the offset at the end; rewinding lets the returned stream read from the
    // first byte.
    if (::lseek(fd, 0, SEEK_SET) != 0)
        return SpillError(E_FAIL, u"A temporary file for a long value could not be read back.");
    spilled = std::move(file);
    return S_OK;
}

}  // namespace tq::db

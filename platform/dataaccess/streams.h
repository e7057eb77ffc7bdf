// Streams of long values: a read-only stream over bytes held in memory, the
// size of the pieces a long value travels in, and the spill of a stream whose
// length is not known ahead into an unnamed temporary file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/com/unknown.h"

namespace tq::db {

// What every stream a backend hands out shares: its reference count (it
// deletes itself with the last reference), the two interfaces it answers
// to, and a Write that is refused (STG_E_ACCESSDENIED). A stream writes
// only how it reads.
class ReadOnlyStream : public ISequentialStream {
  public:
    HRESULT QueryInterface(const IID& iid, void** out) final {
        return AnswerInterface(static_cast<ISequentialStream*>(this),
                               iid == IID_IUnknown || iid == IID_ISequentialStream, out);
    }
    std::uint32_t AddRef() final { return count_.Add(); }
    std::uint32_t Release() final {
        return count_.Release([this] { delete this; });
    }
    HRESULT Write(const void*, std::uint32_t, std::uint32_t* bytesWritten) final {
        if (bytesWritten) *bytesWritten = 0;
        return STG_E_ACCESSDENIED;
    }

  protected:
    ReadOnlyStream() = default;
    virtual ~ReadOnlyStream() = default;

  private:
    RefCount count_;
};

class MemoryReadStream final : public ReadOnlyStream {
  public:
    static ComPtr<ISequentialStream> Create(std::vector<unsigned char> bytes);

    // S_OK when the whole count was delivered, S_FALSE when fewer (the end).
    HRESULT Read(void* buffer, std::uint32_t byteCount, std::uint32_t* bytesRead) override;

  private:
    explicit MemoryReadStream(std::vector<unsigned char> bytes) : bytes_(std::move(bytes)) {}
    ~MemoryReadStream() override = default;
    std::vector<unsigned char> bytes_;
    std::size_t position_ = 0;
};

// The size in bytes of the pieces a long value is read and written in: 256 KB,
// or what the environment variable TQ_PIECE_BYTES sets (at least 1), so that
// tests make values of a few kilobytes cross many piece boundaries.
std::size_t PieceBytes();

// Copies a stream of at most maxBytes bytes into a file without a name in
// folder (Linux O_TMPFILE; where the filesystem has none, a file removed at
// once) and hands out a stream that reads it back from its start, with its
// exact length. The file goes when the stream is released. A stream that
// gives more than maxBytes fails with DB_E_ERRORSOCCURRED.
HRESULT SpillStream(ISequentialStream* stream, std::uint64_t maxBytes, const std::string& folder,
                    ComPtr<ISequentialStream>& spilled, std::uint64_t& bytes);

// A stream of UTF-16 text (two bytes a unit) read as UTF-8, as Utf16ToUtf8
// makes it of the units (a pair cut between two reads of the source still
// becomes its 4-byte form). For a backend that fetches text as UTF-16 only.
ComPtr<ISequentialStream> Utf8FromUtf16Stream(ComPtr<ISequentialStream> source);

// Reads a caller's stream to its end (for inserts); expectedBytes only sizes
// the buffer. The result of a failing Read is returned.
HRESULT ReadWholeStream(ISequentialStream* stream, std::uint64_t expectedBytes,
                        std::vector<unsigned char>& out);

}  // namespace tq::db

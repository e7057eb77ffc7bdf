// A read-only sequential stream over bytes held in memory: what a backend
// hands out for a fetched long value.
#pragma once

#include <string>
#include <vector>

#include "platform/com/unknown.h"

namespace tq::db {

class MemoryReadStream final : public ISequentialStream {
  public:
    static ComPtr<ISequentialStream> Create(std::vector<unsigned char> bytes);

    HRESULT QueryInterface(const IID& iid, void** out) override;
    std::uint32_t AddRef() override { return count_.Add(); }
    std::uint32_t Release() override;
    // S_OK when the whole count was delivered, S_FALSE when fewer (the end).
    HRESULT Read(void* buffer, std::uint32_t byteCount, std::uint32_t* bytesRead) override;
    HRESULT Write(const void* buffer, std::uint32_t byteCount, std::uint32_t* bytesWritten) override;

  private:
    explicit MemoryReadStream(std::vector<unsigned char> bytes) : bytes_(std::move(bytes)) {}
    ~MemoryReadStream() = default;
    RefCount count_;
    std::vector<unsigned char> bytes_;
    std::size_t position_ = 0;
};

// Reads a caller's stream to its end (for inserts); expectedBytes only sizes
// the buffer. The result of a failing Read is returned.
HRESULT ReadWholeStream(ISequentialStream* stream, std::uint64_t expectedBytes,
                        std::vector<unsigned char>& out);

}  // namespace tq::db

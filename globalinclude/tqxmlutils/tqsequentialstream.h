// In-memory sequential streams through which the restore hands long values to
// the database: TQSequentialStream holds wide text (datum text of overflow
// rows), TQByteSequentialStream holds bytes (decoded blobs). The restore fills
// one through its own interface and passes its ISequentialStream face to the
// insert, which reads it to the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "globalinclude/tqxmlutils/segmentedtext.h"
#include "platform/com/unknown.h"

namespace tq {

// {7B027640-2428-11D5-A6BE-00A0244BC6AA}
constexpr IID IID_itqSequentialStream = {
    0x7B027640, 0x2428, 0x11D5, {0xA6, 0xBE, 0x00, 0xA0, 0x24, 0x4B, 0xC6, 0xAA}};
// {7B027650-2428-11D5-A6BE-00A0244BC6AA}
constexpr IID IID_itqByteSequentialStream = {
    0x7B027650, 0x2428, 0x11D5, {0xA6, 0xBE, 0x00, 0xA0, 0x24, 0x4B, 0xC6, 0xAA}};

class itqSequentialStream : public IUnknown {
  public:
    // Number of UTF-16 units stored.
    virtual std::size_t GetLength() = 0;
    // Length and read position to 0; the storage stays for the next value.
    virtual void Clear() = 0;
    // Appends count units at the end; absent text or a count of 0 does nothing.
    virtual void Append(const char16_t* text, std::size_t count) = 0;
    // Appends a NUL-terminated text; absent text does nothing.
    virtual void AppendString(const char16_t* text) = 0;

  protected:
    ~itqSequentialStream() = default;
};

class itqByteSequentialStream : public IUnknown {
  public:
    virtual std::size_t GetLength() = 0;
    virtual void Append(const unsigned char* bytes, std::size_t count) = 0;

  protected:
    ~itqByteSequentialStream() = default;
};

// Wide text in blocks of 2016 units that never move once stored.
//
// Its ISequentialStream face reads and writes the text as bytes (two per
// unit). A Write of an odd byte count appends the whole units and keeps the
// odd byte, which the next Write completes into a unit; Clear drops it.
class TQSequentialStream final : public itqSequentialStream, public ISequentialStream {
  public:
    static constexpr std::size_t kBlockUnits = SegmentedText::kBlockUnits;

    // IUnknown of both faces: IUnknown and ISequentialStream give the
    // ISequentialStream face, itqSequentialStream the first.
    HRESULT QueryInterface(const IID& iid, void** out) override;
    std::uint32_t AddRef() override { return count_.Add(); }
    std::uint32_t Release() override;

    std::size_t GetLength() override { return text_.Length(); }
    void Clear() override;
    void Append(const char16_t* text, std::size_t count) override;
    void AppendString(const char16_t* text) override;

    // S_OK when byteCount bytes were delivered, S_FALSE when fewer (whole
    // units only, so always for an odd count) or none at the end.
    HRESULT Read(void* buffer, std::uint32_t byteCount, std::uint32_t* bytesRead) override;
    HRESULT Write(const void* buffer, std::uint32_t byteCount, std::uint32_t* bytesWritten) override;

    std::size_t BlockCount() const { return text_.BlockCount(); }

  private:
    friend HRESULT CreateSequentialStream(const IID& iid, void** out);
    TQSequentialStream() = default;
    ~TQSequentialStream() = default;

    std::size_t readPosition_ = 0;
    RefCount count_;
    SegmentedText text_;
    bool hasOddByte_ = false;
    unsigned char oddByte_ = 0;
};

// Bytes in one growable array.
class TQByteSequentialStream final : public itqByteSequentialStream, public ISequentialStream {
  public:
    HRESULT QueryInterface(const IID& iid, void** out) override;
    std::uint32_t AddRef() override { return count_.Add(); }
    std::uint32_t Release() override;

    std::size_t GetLength() override { return bytes_.size(); }
    void Append(const unsigned char* bytes, std::size_t count) override;

    HRESULT Read(void* buffer, std::uint32_t byteCount, std::uint32_t* bytesRead) override;
    HRESULT Write(const void* buffer, std::uint32_t byteCount, std::uint32_t* bytesWritten) override;

  private:
    friend HRESULT CreateByteSequentialStream(const IID& iid, void** out);
    TQByteSequentialStream() = default;
    ~TQByteSequentialStream() = default;

    std::size_t readPosition_ = 0;
    RefCount count_;
    std::vector<unsigned char> bytes_;
};

// Make a stream and query it for iid into out; the caller holds the only
// reference. E_POINTER for an absent out, E_OUTOFMEMORY when the object
// cannot be made, the query's HRESULT when it fails (the object is freed).
HRESULT CreateSequentialStream(const IID& iid, void** out);
HRESULT CreateByteSequentialStream(const IID& iid, void** out);

}  // namespace tq

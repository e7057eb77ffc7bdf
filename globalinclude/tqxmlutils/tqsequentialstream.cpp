/*
 * Implements the two in-memory streams behind their own interface and ISequentialStream, with
 * reference counting through count_. Each keeps a single read position that Read advances and that
 * only Clear on the text stream resets; Write and Append add at the end. The text stream turns
 * bytes into UTF-16 units in memory order and reads back whole units only, while the byte stream
 * copies bytes as they are.
 */
#include "globalinclude/tqxmlutils/tqsequentialstream.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/crt/utf.h"

namespace tq {

namespace {

// The creating operation common to both streams.
template <class T>
HRESULT MakeAndQuery(T* object, const IID& iid, void** out) {
    // A failed nothrow new arrives here as null.
    if (object == nullptr) return E_OUTOFMEMORY;
    const HRESULT hr = object->QueryInterface(iid, out);
    if (FAILED(hr)) {
        object->AddRef();
        object->Release();  // destroys it
    }
    return hr;
}

}  // namespace

// ---- TQSequentialStream ----

HRESULT TQSequentialStream::QueryInterface(const IID& iid, void** out) {
    // *out is cleared before the test so that every failure leaves it null.
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // IUnknown yields the ISequentialStream face, so both IUnknown queries give one identity; the
    // AddRef below gives the caller its reference.
    if (iid == IID_IUnknown || iid == IID_ISequentialStream)
        *out = static_cast<ISequentialStream*>(this);
    else if (iid == IID_itqSequentialStream)
        *out = static_cast<itqSequentialStream*>(this);
    else
        return E_NOINTERFACE;
    AddRef();
    return S_OK;
}

std::uint32_t TQSequentialStream::Release() {
    // count_ is handed the lambda that deletes the object.
    return count_.Release([this] { delete this; });
}

// Unlike SegmentedText::Clear, this also rewinds reading and drops a held odd byte.
void TQSequentialStream::Clear() {
    text_.Clear();
    readPosition_ = 0;
    hasOddByte_ = false;
}

void TQSequentialStream::Append(const char16_t* text, std::size_t count) {
    text_.Append(text, count);
}

void TQSequentialStream::AppendString(const char16_t* text) {
    if (text != nullptr) Append(text, WLen(text));
}

HRESULT TQSequentialStream::Read(void* buffer, std::uint32_t byteCount, std::uint32_t* bytesRead) {
    // Zeroed first so that the count is right on every return.
    if (bytesRead) *bytesRead = 0;
    if (buffer == nullptr) return STG_E_INVALIDPOINTER;
    if (byteCount == 0) return S_OK;
    if (readPosition_ >= text_.Length()) return S_FALSE;
    auto* out = static_cast<unsigned char*>(buffer);
    std::size_t delivered = 0;
    // Reads whole units only. For byteCount 5 with 10 units left, wanted is 2, so 4 bytes are
    // delivered and S_FALSE is returned. A byteCount of 1 delivers nothing, keeps the position and
    // returns S_FALSE.
    const std::size_t wanted = std::min<std::size_t>(byteCount / 2, text_.Length() - readPosition_);
    // The caller's buffer need not be aligned for char16_t: copy through a
    // small aligned buffer.
    char16_t chunk[1024];
    while (delivered < wanted) {
        // Copies at most 1024 units per round through the aligned chunk.
        const std::size_t k =
            text_.CopyOut(readPosition_, chunk, std::min(wanted - delivered, std::size(chunk)));
        std::memcpy(out + delivered * 2, chunk, k * 2);
        delivered += k;
        readPosition_ += k;
    }
    if (bytesRead) *bytesRead = static_cast<std::uint32_t>(delivered * 2);
    return delivered * 2 == byteCount ? S_OK : S_FALSE;
}

HRESULT TQSequentialStream::Write(const void* buffer, std::uint32_t byteCount, std::uint32_t* bytesWritten) {
    if (bytesWritten) *bytesWritten = 0;
    if (buffer == nullptr) return STG_E_INVALIDPOINTER;
    if (byteCount == 0) return S_OK;
    const auto* in = static_cast<const unsigned char*>(buffer);
    std::size_t left = byteCount;
    // The held byte is the unit's first byte in memory. A write of 3 bytes and then 1 byte gives
    // two units, the second made of the third and fourth bytes.
    if (hasOddByte_) {
        const unsigned char pair[2] = {oddByte_, in[0]};
        char16_t unit;
        std::memcpy(&unit, pair, 2);
        Append(&unit, 1);
        hasOddByte_ = false;
        ++in;
        --left;
    }
    char16_t chunk[1024];
    // Full units go through the aligned chunk, at most 1024 per Append.
    while (left >= 2) {
        const std::size_t k = std::min(left / 2, std::size(chunk));
        std::memcpy(chunk, in, k * 2);
        Append(chunk, k);
        in += k * 2;
        left -= k * 2;
    }
    if (left == 1) {
        oddByte_ = *in;
        hasOddByte_ = true;
    }
    // The held odd byte counts as written, though GetLength and Read see it only once it is
    // completed.
    if (bytesWritten) *bytesWritten = byteCount;
    return S_OK;
}

HRESULT CreateSequentialStream(const IID& iid, void** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // out is already null if making or querying fails.
    return MakeAndQuery(new (std::nothrow) TQSequentialStream(), iid, out);
}

// ---- TQByteSequentialStream ----

HRESULT TQByteSequentialStream::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (iid == IID_IUnknown || iid == IID_ISequentialStream)
        *out = static_cast<ISequentialStream*>(this);
    else if (iid == IID_itqByteSequentialStream)
        *out = static_cast<itqByteSequentialStream*>(this);
    else
        return E_NOINTERFACE;
    AddRef();
    return S_OK;
}

std::uint32_t TQByteSequentialStream::Release() {
    return count_.Release([this] { delete this; });
}

void TQByteSequentialStream::Append(const unsigned char* bytes, std::size_t count) {
    if (bytes == nullptr || count == 0) return;
    bytes_.insert(bytes_.end(), bytes, bytes + count);
}

HRESULT TQByteSequentialStream::Read(void* buffer, std::uint32_t byteCount, std::uint32_t* bytesRead) {
    if (bytesRead) *bytesRead = 0;
    if (buffer == nullptr) return STG_E_INVALIDPOINTER;
    if (byteCount == 0) return S_OK;
    if (readPosition_ >= bytes_.size()) return S_FALSE;
    // Fewer bytes left than asked give a partial read and S_FALSE.
    const std::size_t k = std::min<std::size_t>(byteCount, bytes_.size() - readPosition_);
    std::memcpy(buffer, bytes_.data() + readPosition_, k);
    readPosition_ += k;
    if (bytesRead) *bytesRead = static_cast<std::uint32_t>(k);
    return k == byteCount ? S_OK : S_FALSE;
}

HRESULT TQByteSequentialStream::Write(const void* buffer, std::uint32_t byteCount,
                                      std::uint32_t* bytesWritten) {
    if (bytesWritten) *bytesWritten = 0;
    if (buffer == nullptr) return STG_E_INVALIDPOINTER;
    if (byteCount == 0) return S_OK;
    Append(static_cast<const unsigned char*>(buffer), byteCount);
    if (bytesWritten) *bytesWritten = byteCount;
    return S_OK;
}

HRESULT CreateByteSequentialStream(const IID& iid, void** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    return MakeAndQuery(new (std::nothrow) TQByteSequentialStream(), iid, out);
}

}  // namespace tq

// The reference-counted object model: IUnknown, a smart pointer, and the
// sequential stream through which long values travel.
#pragma once

#include <cstdint>
#include <utility>

#include "platform/com/guid.h"
#include "platform/com/hresult.h"

namespace tq {

class IUnknown {
  public:
    virtual HRESULT QueryInterface(const IID& iid, void** out) = 0;
    virtual std::uint32_t AddRef() = 0;
    virtual std::uint32_t Release() = 0;

  protected:
    ~IUnknown() = default;
};

class ISequentialStream : public IUnknown {
  public:
    virtual HRESULT Read(void* buffer, std::uint32_t byteCount, std::uint32_t* bytesRead) = 0;
    virtual HRESULT Write(const void* buffer, std::uint32_t byteCount, std::uint32_t* bytesWritten) = 0;

  protected:
    ~ISequentialStream() = default;
};

// The QueryInterface of an object that hands out one pointer for every
// interface it answers: self, with a reference added, when answers holds.
template <class Interface>
HRESULT AnswerInterface(Interface* self, bool answers, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!answers) return E_NOINTERFACE;
    self->AddRef();
    *out = self;
    return S_OK;
}

// Counted reference: AddRef on copy, Release on destruction.
template <class T>
class ComPtr {
  public:
    ComPtr() = default;
    ComPtr(std::nullptr_t) {}
    explicit ComPtr(T* p, bool addRef = true) : p_(p) {
        if (p_ && addRef) p_->AddRef();
    }
    ComPtr(const ComPtr& o) : p_(o.p_) {
        if (p_) p_->AddRef();
    }
    ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    ~ComPtr() { Reset(); }
    ComPtr& operator=(const ComPtr& o) {
        if (o.p_) o.p_->AddRef();
        Reset();
        p_ = o.p_;
        return *this;
    }
    ComPtr& operator=(ComPtr&& o) noexcept {
        if (this != &o) {
            Reset();
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    ComPtr& operator=(std::nullptr_t) {
        Reset();
        return *this;
    }

    void Reset() {
        if (T* p = std::exchange(p_, nullptr)) p->Release();
    }
    // Takes over a reference that the caller already owns.
    void Attach(T* p) {
        Reset();
        p_ = p;
    }
    T* Detach() { return std::exchange(p_, nullptr); }
    // Address for an out parameter; releases what is held first.
    T** Put() {
        Reset();
        return &p_;
    }
    void** PutVoid() { return reinterpret_cast<void**>(Put()); }

    T* Get() const { return p_; }
    T* operator->() const { return p_; }
    T& operator*() const { return *p_; }
    explicit operator bool() const { return p_ != nullptr; }
    bool operator==(const ComPtr& o) const { return p_ == o.p_; }

  private:
    T* p_ = nullptr;
};

// A reference count for the program's own objects: objects start at 0 and the
// creating query takes the first reference.
class RefCount {
  public:
    std::uint32_t Add() { return ++count_; }
    std::uint32_t Drop() { return --count_; }
    // Drops a reference and runs destroy (the object's own "delete this",
    // written where its destructor is accessible) when it was the last.
    template <class Destroy>
    std::uint32_t Release(Destroy destroy) {
        const std::uint32_t n = --count_;
        if (n == 0) destroy();
        return n;
    }
    std::uint32_t Value() const { return count_; }

  private:
    std::uint32_t count_ = 0;
};

}  // namespace tq

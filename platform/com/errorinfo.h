// Error objects: what a failing call leaves behind for its caller.
//
// An error object has a Source and a Description and, when a data provider
// made it, a list of provider error records (each with its own HRESULT, the
// interface that failed, Source and Description). Each thread has one current
// error object: SetErrorInfo replaces it, GetErrorInfo hands it out and clears
// it, so it must be read right after the failing call.
#pragma once

#include <string>
#include <vector>

#include "platform/com/unknown.h"

namespace tq {

struct ProviderErrorRecord {
    HRESULT hr = 0;
    IID iid = GUID_NULL;
    std::u16string source;
    std::u16string description;
};

class ErrorInfo final : public IUnknown {
  public:
    // Made with a reference count of 0; hold it in a ComPtr.
    static ComPtr<ErrorInfo> Create(std::u16string source, std::u16string description,
                                    std::vector<ProviderErrorRecord> records = {});

    HRESULT QueryInterface(const IID& iid, void** out) override;
    std::uint32_t AddRef() override { return count_.Add(); }
    std::uint32_t Release() override;

    const std::u16string& Source() const { return source_; }
    const std::u16string& Description() const { return description_; }
    void SetSource(std::u16string s) { source_ = std::move(s); }
    void SetDescription(std::u16string d) { description_ = std::move(d); }
    // The provider error records (IErrorRecords); empty for a plain error object.
    const std::vector<ProviderErrorRecord>& Records() const { return records_; }

  private:
    ErrorInfo() = default;
    ~ErrorInfo() = default;
    RefCount count_;
    std::u16string source_;
    std::u16string description_;
    std::vector<ProviderErrorRecord> records_;
};

// The thread's current error object.
void SetErrorInfo(ComPtr<ErrorInfo> info);
ComPtr<ErrorInfo> GetErrorInfo();  // hands it out and clears it
const ErrorInfo* PeekErrorInfo();  // looks without clearing

// Convenience for the platform layers: leave an error object and return hr.
HRESULT SetError(HRESULT hr, std::u16string source, std::u16string description,
                 std::vector<ProviderErrorRecord> records = {});

// The exception a COM-style smart call raises for a failed HRESULT (the
// _com_error of the original platform): its HRESULT and the error object.
class ComError {
  public:
    explicit ComError(HRESULT hr, ComPtr<ErrorInfo> info = {}) : hr_(hr), info_(std::move(info)) {}
    HRESULT Error() const { return hr_; }
    const ComPtr<ErrorInfo>& ErrorInfoObject() const { return info_; }

  private:
    HRESULT hr_;
    ComPtr<ErrorInfo> info_;
};

}  // namespace tq

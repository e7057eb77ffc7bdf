/*
 * Keeps one current error object per thread in a thread-local slot. SetError builds an ErrorInfo
 * through Create and stores it with SetErrorInfo, replacing any earlier one. GetErrorInfo takes it
 * out and empties the slot, while PeekErrorInfo only looks.
 */
#include "platform/com/errorinfo.h"

namespace tq {

namespace {
thread_local ComPtr<ErrorInfo> t_current;
}

ComPtr<ErrorInfo> ErrorInfo::Create(std::u16string source, std::u16string description,
                                    std::vector<ProviderErrorRecord> records) {
    auto* e = new ErrorInfo();
    e->source_ = std::move(source);
    e->description_ = std::move(description);
    e->records_ = std::move(records);
    return ComPtr<ErrorInfo>(e);
}

HRESULT ErrorInfo::QueryInterface(const IID& iid, void** out) {
    // IErrorRecords is answered only when provider records were given, so querying for it tells a
    // caller whether records exist.
    return AnswerInterface(
        static_cast<IUnknown*>(this),
        iid == IID_IUnknown || iid == IID_IErrorInfo || (iid == IID_IErrorRecords && !records_.empty()), out);
}

std::uint32_t ErrorInfo::Release() {
    return count_.Release([this] { delete this; });
}

void SetErrorInfo(ComPtr<ErrorInfo> info) {
    t_current = std::move(info);
}

ComPtr<ErrorInfo> GetErrorInfo() {
    ComPtr<ErrorInfo> out = std::move(t_current);
    // Resetting the slot after the move means a second GetErrorInfo returns null, whatever a
    // moved-from ComPtr happens to hold.
    t_current = nullptr;
    return out;
}

const ErrorInfo* PeekErrorInfo() {
    return t_current.Get();
}

HRESULT SetError(HRESULT hr, std::u16string source, std::u16string description,
                 std::vector<ProviderErrorRecord> records) {
    SetErrorInfo(ErrorInfo::Create(std::move(source), std::move(description), std::move(records)));
    return hr;
}

}  // namespace tq

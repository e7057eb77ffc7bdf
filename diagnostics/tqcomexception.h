// The one exception type, which is at the same time the error scope that every
// traced operation keeps as a local.
//
// An operation opens a scope with its qualified name, marks its steps, passes
// every HRESULT to Check, and raises with one of the Throw forms; each raise
// adds a TQError record in front of the records it received, so the chain
// reads outermost first. The end of the operation is one of the Run helpers
// below, which hold the three handlers and leave the scope the right way:
//
//   HRESULT TQRDB::DetectDBMS() {
//       TQComException ex(u"TQRDB::DetectDBMS", 1);
//       return RunComMethod(ex, TQ_HERE, [&] {
//           ex.Step(u"...");
//           ex.CheckAt(TQ_HERE, SomeCall(), u"Failed to ...");
//       });
//   }
#pragma once

#include <string>
#include <string_view>

#include "diagnostics/activitytrace.h"
#include "platform/com/errorinfo.h"
#include "platform/crt/format.h"

namespace tq {

class TQComException {
  public:
    HRESULT hr = S_OK;
    ComPtr<ErrorInfo> errorInfo;
    int traceLevel = 0;
    const char16_t* source = nullptr;    // a literal, not owned
    const char16_t* activity = nullptr;  // a literal, not owned

    // A fresh scope with every field empty; writes nothing.
    TQComException() = default;
    // Opens a scope: writes the Enter line when there is a source.
    TQComException(const char16_t* source, int traceLevel);

    void Step(const char16_t* activity);
    void Check(HRESULT result);

    // Adds a record without throwing. message: the finished text, or null for
    // the default (the first Desc received, else the HRESULT's message).
    void RecordText(const SourcePos* pos, HRESULT hr, const std::u16string* message);
    void Record() { RecordText(nullptr, 0, nullptr); }
    template <class... A>
    void Record(const SourcePos& pos, HRESULT result, std::u16string_view format, const A&... args) {
        std::u16string m = FormatW(format, args...);
        RecordText(&pos, result, &m);
    }
    template <class... A>
    void RecordHr(HRESULT result, std::u16string_view format, const A&... args) {
        std::u16string m = FormatW(format, args...);
        RecordText(nullptr, result, &m);
    }

    // Check, then raise at pos when the result is a failure: the one statement
    // for a call whose failure ends the operation. pos is the caller's
    // TQ_HERE, so the record names the line of the call. The message, when
    // given, is formatted only on failure.
    void CheckAt(const SourcePos& pos, HRESULT result) {
        Check(result);
        if (FAILED(hr)) ThrowAt(pos);
    }
    template <class... A>
    void CheckAt(const SourcePos& pos, HRESULT result, std::u16string_view format, const A&... args) {
        Check(result);
        if (FAILED(hr)) ThrowAt(pos, format, args...);
    }

    // Record at pos with the scope's own HRESULT, then throw a copy.
    [[noreturn]] void ThrowAt(const SourcePos& pos);
    template <class... A>
    [[noreturn]] void ThrowAt(const SourcePos& pos, std::u16string_view format, const A&... args) {
        std::u16string m = FormatW(format, args...);
        ThrowAtText(pos, m);
    }
    [[noreturn]] void ThrowAtText(const SourcePos& pos, const std::u16string& message);

    // Record without position with hr, set hr, throw a copy.
    [[noreturn]] void ThrowHr(HRESULT result);
    template <class... A>
    [[noreturn]] void ThrowHr(HRESULT result, std::u16string_view format, const A&... args) {
        std::u16string m = FormatW(format, args...);
        ThrowHrText(result, m);
    }
    [[noreturn]] void ThrowHrText(HRESULT result, const std::u16string& message);

    // Record at pos with hr, set hr, throw a copy.
    [[noreturn]] void ThrowAtHr(const SourcePos& pos, HRESULT result);
    template <class... A>
    [[noreturn]] void ThrowAtHr(const SourcePos& pos, HRESULT result, std::u16string_view format,
                                const A&... args) {
        std::u16string m = FormatW(format, args...);
        ThrowAtHrText(pos, result, m);
    }
    [[noreturn]] void ThrowAtHrText(const SourcePos& pos, HRESULT result, const std::u16string& message);

    // Without a format on a scope with neither source nor activity: only make
    // sure the error object holds a record. Otherwise a record; then throw.
    [[noreturn]] void Throw();
    template <class... A>
    [[noreturn]] void Throw(std::u16string_view format, const A&... args) {
        std::u16string m = FormatW(format, args...);
        RecordText(nullptr, 0, &m);
        throw *this;
    }

    // Raises E_POINTER with a fresh record when pointer is null.
    void CheckPointer(const void* pointer);
    template <class... A>
    void CheckPointer(const void* pointer, std::u16string_view format, const A&... args) {
        if (pointer) return;
        std::u16string m = FormatW(format, args...);
        NullPointer(&m);
    }

    // The three handlers that end every scoped operation.
    void CatchTQ(const SourcePos& pos, TQComException& caught);
    void CatchComError(const SourcePos& pos, const ComError& caught);
    [[noreturn]] void CatchUnknown(const SourcePos& pos);  // call inside a catch handler: rethrows

    // Leaving a COM-style operation: the error object becomes the thread's
    // current one, and the HRESULT is returned.
    HRESULT Leave();

    // Drops a failure that the operation decides to ignore.
    void Reset();

  private:
    [[noreturn]] void NullPointer(const std::u16string* message);
    std::u16string Convert(const ErrorInfo* object);
    void EnsureRecord();
    void Publish(const std::u16string& text, const std::u16string* sourceOverride);
};

// Desc extraction: the first Desc of a record chain, or the whole text when it
// is not a record.
std::u16string ExtractDesc(std::u16string_view text);

// True for a text longer than 8 characters that begins with "<TQError".
bool IsRecordText(std::u16string_view text);

// Runs body inside ex and ends it as a COM-style method: the handlers, then
// the error object left for the caller, and the HRESULT returned.
template <class F>
HRESULT RunComMethod(TQComException& ex, const SourcePos& pos, F&& body) {
    try {
        body();
    } catch (TQComException& e) {
        ex.CatchTQ(pos, e);
    } catch (const ComError& e) {
        ex.CatchComError(pos, e);
    } catch (...) {
        ex.CatchUnknown(pos);
    }
    return ex.Leave();
}

// Runs body inside ex for an operation that reports failure by raising: the
// handlers, then a copy of the scope thrown when it failed.
template <class F>
void RunRaising(TQComException& ex, const SourcePos& pos, F&& body) {
    try {
        body();
    } catch (TQComException& e) {
        ex.CatchTQ(pos, e);
    } catch (const ComError& e) {
        ex.CatchComError(pos, e);
    } catch (...) {
        ex.CatchUnknown(pos);
    }
    if (FAILED(ex.hr)) throw ex;
}

// Runs body inside ex for a front end: the handlers only; the caller shows the
// error dialog when ex.hr is a failure.
template <class F>
HRESULT RunFrontEnd(TQComException& ex, const SourcePos& pos, F&& body) {
    try {
        body();
    } catch (TQComException& e) {
        ex.CatchTQ(pos, e);
    } catch (const ComError& e) {
        ex.CatchComError(pos, e);
    } catch (...) {
        ex.CatchUnknown(pos);
    }
    return ex.hr;
}

}  // namespace tq

// The trace device: free progress text written with printf-style functions.
// The wizard's output page is the device while it exists; without a device,
// narrow text goes to standard error (the debugger output of the original
// platform) and wide text is dropped.
#pragma once

#include <string>

#include "platform/crt/format.h"

namespace tq {

class itqCustomTraceDevice {
  public:
    virtual void WriteA(const char* text) = 0;      // narrow text (UTF-8 here)
    virtual void WriteW(const char16_t* text) = 0;  // wide text

  protected:
    ~itqCustomTraceDevice() = default;
};

void SetTraceDevice(itqCustomTraceDevice* device);
void ClearTraceDevice();
itqCustomTraceDevice* CurrentTraceDevice();

// Where narrow text goes with no device.
void OutputDebugStringA(const char* text);

constexpr std::size_t kTracePrintfLimit = 2047;  // bytes kept of one TracePrintf

void TracePrintfText(std::string text);  // cuts to kTracePrintfLimit bytes
void TracePrintfWText(const std::u16string& text);

template <class... A>
void TracePrintf(std::string_view format, const A&... args) {
    TracePrintfText(FormatA(format, args...));
}

template <class... A>
void TracePrintfW(std::u16string_view format, const A&... args) {
    TracePrintfWText(FormatW(format, args...));
}

}  // namespace tq

// Collects what the activity trace and the trace device write, for tests.
#pragma once

#include <string>

#include "diagnostics/activitytrace.h"
#include "diagnostics/tracedevice.h"
#include "platform/crt/utf.h"

namespace tq::test {

class CapturingSink final : public itqTraceSink {
  public:
    CapturingSink() { ActivityTrace::Get().SetSink(this); }
    ~CapturingSink() {
        ActivityTrace::Get().SetSink(nullptr);
        ActivityTrace::Get().SetThreshold(1);
    }
    void Write(const char16_t* text) override {
        text_ += text;
        ++pieces_;
    }
    std::u16string text_;
    int pieces_ = 0;
};

// The current trace device while it lives.
class CapturingDevice final : public itqCustomTraceDevice {
  public:
    CapturingDevice() { SetTraceDevice(this); }
    ~CapturingDevice() { ClearTraceDevice(); }
    void WriteA(const char* text) override {
        narrow_ += text;
        text_ += text;
    }
    void WriteW(const char16_t* text) override {
        wide_ += text;
        text_ += Narrow(text);
    }
    std::string narrow_;   // what came through WriteA
    std::u16string wide_;  // what came through WriteW
    std::string text_;     // both, in the order written
};

}  // namespace tq::test

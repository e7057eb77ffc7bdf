// The trace device of the unattended flows: the engine's progress text
// ("Starting backup of workspace.") on standard error, its lines ended by LF
// as logs and journals on this system expect (the engine ends them with
// CR LF, which the wizard's trace pane keeps).
//
// A quiet run holds the text back: a run that succeeds says nothing, one
// that fails, warns or stops at a question gets it in full, written before
// the first problem is (Release), so the problem reads in its context.
#pragma once

#include <cstdio>
#include <string>

#include "diagnostics/tracedevice.h"

namespace tq {

class TerminalTrace final : public itqCustomTraceDevice {
  public:
    // next: where the text goes (a terminal's progress line, which erases
    // itself first); null: out.
    TerminalTrace(std::FILE* out, itqCustomTraceDevice* next, bool quiet);

    void WriteA(const char* text) override;
    void WriteW(const char16_t*) override {}  // wide text is dropped, as without a device

    // Writes what was held back, and stops holding.
    void Release();
    // Release on the trace device in charge, when it is one of these.
    static void ReleaseCurrent();

    // text with every CR LF made LF.
    static std::string LfLines(std::string_view text);

  private:
    void Put(const std::string& text);

    std::FILE* out_;
    itqCustomTraceDevice* next_;
    bool holding_;
    std::string held_;
};

}  // namespace tq

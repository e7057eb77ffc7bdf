// The progress of a job on a terminal: one line on standard error, rewritten
// in place, with what is done, the total, the rate and the time left:
//
//   Restore: 412.3 MB of 1.0 GB (40%), 38.2 MB/s, 0:16 left
//
// A job's steps replace its name on the line: a step that is measured shows
// the figures ("Restoring: 412.3 MB of ..."), one that is not only its name
// ("Rebuilding indexes...").
//
// Installed only when standard error is a terminal, so that logs of jobs run
// without one (cron, a redirect) hold nothing but the program's messages.
// It is then the trace device too: the engine's own text erases the line
// first and is written on a line of its own; the next report draws it again.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "diagnostics/tracedevice.h"
#include "platform/ui/progress.h"

namespace tq {

class TerminalProgress final : public ui::itqProgress, public itqCustomTraceDevice {
  public:
    // label names the job on the line ("Backup"); empty: the engine's name.
    TerminalProgress(std::FILE* out, std::string label);

    void Begin(std::u16string_view what, ui::ProgressUnit unit, std::uint64_t total) override;
    void Update(std::uint64_t done) override;
    void End() override;
    void Phase(std::u16string_view phase, bool measured) override;

    // The trace device: narrow text is written after the line is erased;
    // wide text is dropped, as it is without a device.
    void WriteA(const char* text) override;
    void WriteW(const char16_t*) override {}

    // The text of the line (without the carriage return and the erase).
    static std::string LineText(const std::string& what, ui::ProgressUnit unit, std::uint64_t done,
                                std::uint64_t total, double seconds);

  private:
    void Draw(std::uint64_t done, bool force);
    void Erase();  // the line goes, if it is there

    using Clock = std::chrono::steady_clock;
    std::FILE* out_;
    std::string label_;
    std::mutex mutex_;
    std::string what_;
    bool measured_ = true;
    ui::ProgressUnit unit_ = ui::ProgressUnit::Rows;
    std::uint64_t total_ = 0;
    std::uint64_t done_ = 0;
    Clock::time_point start_;
    Clock::time_point lastDraw_;
    bool active_ = false;
    bool drawn_ = false;
};

}  // namespace tq

// The progress of a job on a terminal: one line on standard error, rewritten
// in place, with what is done, the total, the rate and the time left:
//
//   Restore: 412.3 MB of 1.0 GB (40%), 38.2 MB/s, 0:16 left
//
// Installed only when standard error is a terminal, so that logs of jobs run
// without one (cron, a redirect) hold nothing but the program's messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/ui/progress.h"

namespace tq {

class TerminalProgress final : public ui::itqProgress {
  public:
    // label names the job on the line ("Backup"); empty: the engine's name.
    TerminalProgress(std::FILE* out, std::string label);

    void Begin(std::u16string_view what, ui::ProgressUnit unit, std::uint64_t total) override;
    void Update(std::uint64_t done) override;
    void End() override;

    // The text of the line (without the carriage return and the erase).
    static std::string LineText(const std::string& what, ui::ProgressUnit unit, std::uint64_t done,
                                std::uint64_t total, double seconds);

  private:
    void Draw(std::uint64_t done, bool force);

    using Clock = std::chrono::steady_clock;
    std::FILE* out_;
    std::string label_;
    std::mutex mutex_;
    std::string what_;
    ui::ProgressUnit unit_ = ui::ProgressUnit::Rows;
    std::uint64_t total_ = 0;
    std::uint64_t done_ = 0;
    Clock::time_point start_;
    Clock::time_point lastDraw_;
    bool active_ = false;
    bool drawn_ = false;
};

}  // namespace tq

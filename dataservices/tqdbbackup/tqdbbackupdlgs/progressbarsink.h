// The wizard's progress bar as a sink of the engine's progress reports. The
// engine reports from its worker thread; the sink only stores the figures,
// and a timer on the user interface thread draws them a few times a second.
#pragma once

#include <QObject>
#include <QTimer>

#include <atomic>
#include <mutex>

#include "platform/ui/progress.h"

class QProgressBar;

namespace tq {

class ProgressBarSink final : public QObject, public ui::itqProgress {
  public:
    explicit ProgressBarSink(QProgressBar* bar, int intervalMs = 100);

    void Begin(std::u16string_view what, ui::ProgressUnit unit, std::uint64_t total) override;
    void Update(std::uint64_t done) override;
    void End() override;

    // Draws the latest figures now (the timer calls this).
    void Refresh();

  private:
    QProgressBar* bar_;
    QTimer timer_;
    std::mutex mutex_;  // guards what_ and unit_
    QString what_;
    ui::ProgressUnit unit_ = ui::ProgressUnit::Rows;
    std::atomic<std::uint64_t> total_{0};
    std::atomic<std::uint64_t> done_{0};
    std::atomic<int> state_{0};  // 0 idle, 1 running, 2 ended
};

// Installs a sink for the life of the object.
class ProgressSinkScope {
  public:
    explicit ProgressSinkScope(ui::itqProgress* sink) { ui::SetCurrentProgress(sink); }
    ~ProgressSinkScope() { ui::SetCurrentProgress(nullptr); }
};

}  // namespace tq

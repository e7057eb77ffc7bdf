// The wizard's progress bar as a sink of the engine's progress reports. The
// engine reports from its worker thread; the sink only stores the figures,
// and a timer on the user interface thread draws them a few times a second.
#pragma once

#include <QObject>
#include <QProgressBar>
#include <QTimer>

#include <atomic>
#include <mutex>

#include "platform/ui/progress.h"

namespace tq {

// The output page's bar: a bar that only shows that work goes on (no
// measure) still shows its text, the name of the step.
class JobProgressBar final : public QProgressBar {
  public:
    using QProgressBar::QProgressBar;
    QString text() const override;
};

class ProgressBarSink final : public QObject, public ui::itqProgress {
  public:
    explicit ProgressBarSink(QProgressBar* bar, int intervalMs = 100);

    void Begin(std::u16string_view what, ui::ProgressUnit unit, std::uint64_t total) override;
    void Update(std::uint64_t done) override;
    void End() override;
    void Phase(std::u16string_view phase, bool measured) override;

    // Draws the latest figures now (the timer calls this).
    void Refresh();
    // An empty bar, as before any job: a run starts with it.
    void Reset();
    // The job's last word on the bar ("Backup done", "Stopped"): full, or
    // left where the job was; the figures no longer change it.
    void Finish(const QString& text, bool full);

  private:
    QProgressBar* bar_;
    QTimer timer_;
    std::mutex mutex_;  // guards what_ and unit_
    QString what_;
    ui::ProgressUnit unit_ = ui::ProgressUnit::Rows;
    bool measured_ = true;
    std::atomic<std::uint64_t> total_{0};
    std::atomic<std::uint64_t> done_{0};
    std::atomic<int> state_{0};  // 0 idle, 1 running, 2 ended, 3 finished (the last word shown)
};

// Installs a sink for the life of the object.
class ProgressSinkScope {
  public:
    explicit ProgressSinkScope(ui::itqProgress* sink) { ui::SetCurrentProgress(sink); }
    ~ProgressSinkScope() { ui::SetCurrentProgress(nullptr); }
};

}  // namespace tq

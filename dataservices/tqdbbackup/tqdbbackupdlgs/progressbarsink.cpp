#include "dataservices/tqdbbackup/tqdbbackupdlgs/progressbarsink.h"

#include <QProgressBar>

#include <algorithm>

namespace tq {

namespace {

// The bar counts in thousandths: its range is an int, a job's bytes are not.
constexpr int kScale = 1000;

QString Amount(std::uint64_t n, ui::ProgressUnit unit) {
    if (unit == ui::ProgressUnit::Rows) return QStringLiteral("%1 rows").arg(n);
    if (n >= 1024ull * 1024) return QStringLiteral("%1 MB").arg(double(n) / (1024.0 * 1024.0), 0, 'f', 1);
    return QStringLiteral("%1 KB").arg(double(n) / 1024.0, 0, 'f', 1);
}

}  // namespace

QString JobProgressBar::text() const {
    if (minimum() == 0 && maximum() == 0) return format();
    return QProgressBar::text();
}

ProgressBarSink::ProgressBarSink(QProgressBar* bar, int intervalMs) : bar_(bar) {
    timer_.setInterval(intervalMs);
    connect(&timer_, &QTimer::timeout, this, [this] { Refresh(); });
    timer_.start();
    bar_->setRange(0, kScale);
    bar_->setValue(0);
    bar_->setTextVisible(true);
    bar_->setFormat(QString());
}

void ProgressBarSink::Begin(std::u16string_view what, ui::ProgressUnit unit, std::uint64_t total) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        what_ = QString::fromUtf16(what.data(), static_cast<qsizetype>(what.size()));
        unit_ = unit;
        measured_ = true;
    }
    done_.store(0);
    total_.store(total);
    state_.store(1);
}

void ProgressBarSink::Update(std::uint64_t done) {
    done_.store(done, std::memory_order_relaxed);
}

void ProgressBarSink::End() {
    state_.store(2);
}

void ProgressBarSink::Phase(std::u16string_view phase, bool measured) {
    std::lock_guard<std::mutex> lock(mutex_);
    what_ = QString::fromUtf16(phase.data(), static_cast<qsizetype>(phase.size()));
    measured_ = measured;
}

void ProgressBarSink::Reset() {
    state_.store(0);
    done_.store(0);
    total_.store(0);
    bar_->setRange(0, kScale);
    bar_->setValue(0);
    bar_->setFormat(QString());
    bar_->setToolTip(QString());
}

void ProgressBarSink::Finish(const QString& text, bool full) {
    state_.store(3);
    // A job that did not finish leaves the bar at the share it had done: a
    // stop in a step nothing measures shows as far as the count had come.
    const std::uint64_t total = total_.load();
    const std::uint64_t done = std::min(done_.load(std::memory_order_relaxed), total);
    bar_->setRange(0, kScale);
    bar_->setValue(full ? kScale : total ? static_cast<int>(done * kScale / total) : 0);
    bar_->setFormat(text);
    bar_->setToolTip(text);
}

void ProgressBarSink::Refresh() {
    const int state = state_.load();
    if (state == 0 || state == 3) return;
    QString what;
    ui::ProgressUnit unit;
    bool measured;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        what = what_;
        unit = unit_;
        measured = measured_;
    }
    // The job has ended, but whether it succeeded is not known yet (a failure
    // still shows its error dialog): the bar draws the count as it was and
    // never fills on its own; the job's last word (Finish) settles it.
    if (!measured && state == 2) return;
    if (!measured) {
        // A step nothing measures: the bar shows that work goes on.
        bar_->setRange(0, 0);
        bar_->setFormat(what);
        bar_->setToolTip(what);
        return;
    }
    const std::uint64_t total = total_.load();
    std::uint64_t done = done_.load(std::memory_order_relaxed);
    if (total == 0) {
        // Nothing known of the end: the bar shows that work goes on.
        if (state == 2) return;
        bar_->setRange(0, 0);
        bar_->setValue(0);
        bar_->setFormat(QStringLiteral("%1: %2").arg(what, Amount(done, unit)));
        bar_->setToolTip(bar_->format());
        return;
    }
    if (done > total) done = total;
    bar_->setRange(0, kScale);
    bar_->setValue(static_cast<int>(done * kScale / total));
    // The bar is narrow: it shows the share, its tip the amounts.
    bar_->setFormat(QStringLiteral("%1 %p%").arg(what));
    bar_->setToolTip(QStringLiteral("%1: %2 of %3").arg(what, Amount(done, unit), Amount(total, unit)));
}

}  // namespace tq

#include "dataservices/tqdbbackup/tqdbbackup/terminalprogress.h"

#include "platform/crt/format.h"
#include "platform/crt/utf.h"

namespace tq {

namespace {

// Redrawn at most this often: a terminal is slow next to a row.
constexpr auto kRedrawEvery = std::chrono::milliseconds(200);

std::string Amount(ui::ProgressUnit unit, double value) {
    if (unit == ui::ProgressUnit::Rows) return FormatA("%.0f", value);
    static const char* const units[] = {"B", "kB", "MB", "GB", "TB"};
    int i = 0;
    while (value >= 1000 && i < 4) {
        value /= 1000;
        ++i;
    }
    return i == 0 ? FormatA("%.0f B", value) : FormatA("%.1f %s", value, units[i]);
}

std::string Duration(double seconds) {
    const auto s = static_cast<unsigned long long>(seconds + 0.5);
    if (s >= 3600) return FormatA("%llu:%02llu:%02llu", s / 3600, s / 60 % 60, s % 60);
    return FormatA("%llu:%02llu", s / 60, s % 60);
}

}  // namespace

TerminalProgress::TerminalProgress(std::FILE* out, std::string label) : out_(out), label_(std::move(label)) {}

std::string TerminalProgress::LineText(const std::string& what, ui::ProgressUnit unit, std::uint64_t done,
                                       std::uint64_t total, double seconds) {
    const bool rows = unit == ui::ProgressUnit::Rows;
    if (total > 0 && done > total) done = total;
    std::string line = what + ": " + Amount(unit, static_cast<double>(done));
    if (total > 0) line += " of " + Amount(unit, static_cast<double>(total));
    if (rows) line += " rows";
    if (total > 0)
        line += FormatA(" (%d%%)",
                        static_cast<int>(100.0 * static_cast<double>(done) / static_cast<double>(total)));
    // A rate needs a moment of history before it means anything.
    if (seconds >= 1 && done > 0) {
        const double rate = static_cast<double>(done) / seconds;
        line += ", " + Amount(unit, rate) + (rows ? " rows/s" : "/s");
        if (total > done) line += ", " + Duration(static_cast<double>(total - done) / rate) + " left";
    }
    return line;
}

void TerminalProgress::Begin(std::u16string_view what, ui::ProgressUnit unit, std::uint64_t total) {
    std::lock_guard<std::mutex> lock(mutex_);
    what_ = label_.empty() ? Narrow(what) : label_;
    measured_ = true;
    unit_ = unit;
    total_ = total;
    done_ = 0;
    start_ = Clock::now();
    lastDraw_ = start_;
    active_ = true;
    drawn_ = false;
    Draw(0, true);  // at once: even a short job shows what it is doing
}

void TerminalProgress::Update(std::uint64_t done) {
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock() || !active_) return;
    done_ = done;
    Draw(done, false);
}

void TerminalProgress::Draw(std::uint64_t done, bool force) {
    const Clock::time_point now = Clock::now();
    if (!force && now - lastDraw_ < kRedrawEvery) return;
    lastDraw_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const std::string line = measured_ ? LineText(what_, unit_, done, total_, seconds) : what_ + "...";
    // "\r" back to the start, "\x1b[K" erases what a longer line left.
    std::fprintf(out_, "\r%s\x1b[K", line.c_str());
    std::fflush(out_);
    drawn_ = true;
}

void TerminalProgress::Phase(std::u16string_view phase, bool measured) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!active_) return;
    what_ = Narrow(phase);
    measured_ = measured;
    // The rate and the time left count from the start of the step.
    start_ = Clock::now();
    Draw(done_, true);
}

void TerminalProgress::Erase() {
    if (!drawn_) return;
    std::fputs("\r\x1b[K", out_);
    std::fflush(out_);
    drawn_ = false;
}

void TerminalProgress::End() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!active_) return;
    active_ = false;
    // The line goes: the messages that follow start on a clean line.
    Erase();
}

void TerminalProgress::WriteA(const char* text) {
    std::lock_guard<std::mutex> lock(mutex_);
    Erase();
    std::fputs(text, out_);
    std::fflush(out_);
}

}  // namespace tq

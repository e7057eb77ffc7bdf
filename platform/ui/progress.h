// How far a long job is: the engine reports units done against a total, and
// the front end in charge shows it (a line rewritten in place on a terminal,
// a progress bar in the wizard). Nothing is reported when no sink is set, so
// logs and the trace device stay as they are.
//
// The engine may report from a thread of its own: a sink that touches a user
// interface marshals to its thread itself. Update is called often (once per
// row or block): a sink keeps it cheap and decides itself how often to draw.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tq::ui {

enum class ProgressUnit { Rows, Bytes };

class itqProgress {
  public:
    virtual ~itqProgress() = default;
    // A job starts: what it is ("Backup", "Restore", "Verify"), what it counts
    // and how much there is in all (0 when that is not known).
    virtual void Begin(std::u16string_view what, ProgressUnit unit, std::uint64_t total) = 0;
    // Units done so far; never more than the total when a total was given.
    virtual void Update(std::uint64_t done) = 0;
    // The job ended, whether it succeeded or not.
    virtual void End() = 0;
    // The job goes into a step of its own, shown in place of the job's name
    // ("Emptying the workspace"). measured: the count goes on measuring the
    // step; otherwise nothing measures it, and the display shows only that
    // work goes on. Sinks that show no steps need not override it.
    virtual void Phase(std::u16string_view /*phase*/, bool /*measured*/) {}
};

// The sink in charge, or null. Set by a front end before it runs a job.
itqProgress* CurrentProgress();
void SetCurrentProgress(itqProgress* progress);

// Tells the sink in charge, if any, of a step of the job under way.
void ReportPhase(std::u16string_view phase, bool measured);

// What the engine uses: Begin on construction, End on destruction, and
// Update as the job goes; all do nothing without a sink.
class ProgressScope {
  public:
    ProgressScope(std::u16string_view what, ProgressUnit unit, std::uint64_t total)
        : sink_(CurrentProgress()) {
        if (sink_) sink_->Begin(what, unit, total);
    }
    ~ProgressScope() {
        if (sink_) sink_->End();
    }
    ProgressScope(const ProgressScope&) = delete;
    ProgressScope& operator=(const ProgressScope&) = delete;
    void Update(std::uint64_t done) {
        if (sink_) sink_->Update(done);
    }

  private:
    itqProgress* sink_;
};

}  // namespace tq::ui

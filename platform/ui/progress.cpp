/*
 * Keeps the process-wide progress sink in one atomic pointer. The release store and acquire load
 * let a sink set by the front end be seen by engine threads.
 */
#include "platform/ui/progress.h"

#include <atomic>

namespace tq::ui {

namespace {
std::atomic<itqProgress*> g_progress{nullptr};
}  // namespace

itqProgress* CurrentProgress() {
    return g_progress.load(std::memory_order_acquire);
}

void SetCurrentProgress(itqProgress* progress) {
    g_progress.store(progress, std::memory_order_release);
}

void ReportPhase(std::u16string_view phase, bool measured) {
    if (itqProgress* sink = CurrentProgress()) sink->Phase(phase, measured);
}

}  // namespace tq::ui

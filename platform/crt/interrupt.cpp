#include "platform/crt/interrupt.h"

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <mutex>

namespace tq {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

std::atomic<int> g_pending{0};
std::mutex g_mutex;
int g_depth = 0;
struct sigaction g_previous[3];

void OnSignal(int signal) {
    int expected = 0;
    if (g_pending.compare_exchange_strong(expected, signal)) return;
    // Asked again: stop now, the way the signal would have without us.
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(signal, &dfl, nullptr);
    raise(signal);
}

}  // namespace

InterruptScope::InterruptScope() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_depth++ > 0) return;
    g_pending = 0;
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int i = 0; i < 3; ++i) {
        sigaction(kSignals[i], nullptr, &g_previous[i]);
        // A signal the caller chose to ignore (nohup) stays ignored.
        if (g_previous[i].sa_handler != SIG_IGN) sigaction(kSignals[i], &action, nullptr);
    }
}

InterruptScope::~InterruptScope() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (--g_depth > 0) return;
    for (int i = 0; i < 3; ++i) sigaction(kSignals[i], &g_previous[i], nullptr);
}

int PendingInterrupt() {
    return g_pending.load(std::memory_order_relaxed);
}

const char* InterruptName(int signal) {
    switch (signal) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
        default:
            return "a signal";
    }
}

}  // namespace tq

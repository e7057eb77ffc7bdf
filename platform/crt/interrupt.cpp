#include "platform/crt/interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>

namespace tq {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

std::atomic<int> g_pending{0};
std::atomic<bool> g_stop{false};
std::mutex g_mutex;
int g_depth = 0;
struct sigaction g_previous[3];

// The signal handler wakes the watcher through a pipe (writing is all a
// handler may do); the watcher calls the hooks.
int g_wake[2] = {-1, -1};
std::thread g_watcher;
constexpr char kWakeSignal = 's';
constexpr char kWakeEnd = 'e';

std::mutex g_hookMutex;  // held while hooks run, so a hook is never called after it was removed
std::map<int, std::function<void()>> g_hooks;
int g_nextHook = 0;

void CallHooks() {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    for (auto& [id, cancel] : g_hooks) cancel();
}

void Watch(int fd) {
    char c = 0;
    while (true) {
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == kWakeEnd) return;
        CallHooks();
    }
}

void Wake(char c) {
    const int saved = errno;
    ssize_t n;
    do n = ::write(g_wake[1], &c, 1);
    while (n < 0 && errno == EINTR);
    errno = saved;
}

void OnSignal(int signal) {
    int expected = 0;
    if (g_pending.compare_exchange_strong(expected, signal)) {
        Wake(kWakeSignal);
        return;
    }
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
    if (g_wake[0] < 0 && ::pipe2(g_wake, O_CLOEXEC) != 0) g_wake[0] = g_wake[1] = -1;
    if (g_wake[0] >= 0) g_watcher = std::thread(Watch, g_wake[0]);
    struct sigaction action = {};
    action.sa_handler = g_wake[0] >= 0 ? OnSignal : SIG_DFL;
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
    if (g_watcher.joinable()) {
        Wake(kWakeEnd);
        g_watcher.join();
    }
    // The signal was the job's: what runs after it (another job in the same
    // process) does not see it.
    g_pending = 0;
}

int PendingInterrupt() {
    if (const int signal = g_pending.load(std::memory_order_relaxed)) return signal;
    return g_stop.load(std::memory_order_relaxed) ? kStopRequested : 0;
}

const char* InterruptName(int signal) {
    switch (signal) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
        case kStopRequested:
            return "the user";
        default:
            return "a signal";
    }
}

void RequestStop() {
    g_stop = true;
    CallHooks();
}

void ClearStopRequest() {
    g_stop = false;
}

InterruptHook::InterruptHook(std::function<void()> cancel) {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    id_ = g_nextHook++;
    g_hooks.emplace(id_, std::move(cancel));
}

InterruptHook::~InterruptHook() {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    g_hooks.erase(id_);
}

}  // namespace tq

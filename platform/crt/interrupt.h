// Signals that ask the program to stop (SIGINT, SIGTERM, SIGHUP), and the
// wizard's Stop, turned into a failure of the job under way instead of an
// abrupt end.
//
// While an InterruptScope lives, such a signal is only noted; the job looks
// at PendingInterrupt() where it can stop cleanly and then fails through its
// normal path, cleaning up after itself. A second signal ends the process at
// once, as it would have without the scope. A stop asked for with
// RequestStop() takes the same road.
//
// A job step that waits for the database (a long statement, a lock) cannot
// look: it registers an InterruptHook that cancels the statement, called as
// soon as the signal or the stop is noted.
#pragma once

#include <functional>

namespace tq {

class InterruptScope {
  public:
    InterruptScope();
    ~InterruptScope();
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;
};

// What PendingInterrupt() gives for a stop asked for by the user.
constexpr int kStopRequested = -1;

// The signal noted while the outermost scope lives, else kStopRequested
// after RequestStop(), else 0.
int PendingInterrupt();

// "SIGINT", "SIGTERM", "SIGHUP", "the user" (kStopRequested) or "a signal".
const char* InterruptName(int signal);

// Asks the job under way to stop: PendingInterrupt() gives kStopRequested
// from now on (until ClearStopRequest) and every hook is called, on the
// calling thread. Any thread may call it.
void RequestStop();
// Forgets a stop asked for: a front end calls it as a job starts.
void ClearStopRequest();

// While it lives, cancel is called once for each signal noted inside a
// scope (on a thread of the scope's own, never in the signal handler) and
// for each RequestStop(). cancel must be quick and safe from any thread.
class InterruptHook {
  public:
    explicit InterruptHook(std::function<void()> cancel);
    ~InterruptHook();
    InterruptHook(const InterruptHook&) = delete;
    InterruptHook& operator=(const InterruptHook&) = delete;

  private:
    int id_;
};

}  // namespace tq

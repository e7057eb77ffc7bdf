// Signals that ask the program to stop (SIGINT, SIGTERM, SIGHUP), turned into
// a failure of the job under way instead of an abrupt end.
//
// While an InterruptScope lives, such a signal is only noted; the job looks
// at PendingInterrupt() where it can stop cleanly and then fails through its
// normal path, cleaning up after itself. A second signal ends the process at
// once, as it would have without the scope.
#pragma once

namespace tq {

class InterruptScope {
  public:
    InterruptScope();
    ~InterruptScope();
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;
};

// The signal noted since the outermost scope began, or 0.
int PendingInterrupt();

// "SIGINT", "SIGTERM", "SIGHUP" or "signal <n>".
const char* InterruptName(int signal);

}  // namespace tq

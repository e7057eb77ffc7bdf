// Runs a program as a child process, so that its crash, its hang or its
// abrupt end is a result the caller reports and goes on from, not the
// caller's end.
//
// The child gets standard input from /dev/null, its standard output is
// collected, its standard error is the caller's. It runs in a process group
// of its own, so a terminal's Ctrl-C reaches the caller alone; a signal the
// caller notes inside an InterruptScope (SIGINT, SIGTERM, SIGHUP) is passed
// on to the child once, and the child ends through its own stop path. When
// the caller dies, the child gets SIGTERM.
#pragma once

#include <string>
#include <vector>

namespace tq {

struct ChildRequest {
    std::string program;            // a path; "/proc/self/exe" runs this program again
    std::vector<std::string> args;  // argv, argv[0] included
    // Seconds the child may run; 0: no limit. When it is over the child gets
    // SIGTERM, and SIGKILL when it has not ended graceSeconds later.
    unsigned timeLimitSeconds = 0;
    unsigned graceSeconds = 10;
};

struct ChildResult {
    int startError = 0;   // errno when the child could not be started
    bool exited = false;  // ended by exit: exitCode holds its code
    int exitCode = -1;
    int signal = 0;           // ended by this signal
    bool timedOut = false;    // the time limit was over (SIGTERM sent)
    bool killed = false;      // still running after the grace: SIGKILL sent
    int forwardedSignal = 0;  // the caller's signal passed on to the child
    std::string output;       // its standard output
};

ChildResult RunChild(const ChildRequest& request);

// "SIGSEGV", "SIGKILL", ...: the signal's name, or its number.
std::string SignalName(int signal);

}  // namespace tq

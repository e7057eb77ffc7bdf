#include "platform/crt/childprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/crt/interrupt.h"

namespace tq {

namespace {

using Clock = std::chrono::steady_clock;

// What is kept of the child's standard output; the rest is read and dropped,
// so a child that floods it neither blocks nor fills the caller's memory.
constexpr std::size_t kMaxOutput = 1 << 20;

void Keep(std::string& output, const char* bytes, ssize_t count) {
    if (count > 0 && output.size() < kMaxOutput)
        output.append(bytes, std::min(static_cast<std::size_t>(count), kMaxOutput - output.size()));
}

[[noreturn]] void FailInChild(int errorWrite) {
    const int err = errno;
    ssize_t n;
    do n = ::write(errorWrite, &err, sizeof err);
    while (n < 0 && errno == EINTR);
    ::_exit(127);
}

// Between fork and exec only async-signal-safe calls: the caller may have
// threads. Failures are reported through the error pipe as an errno value.
[[noreturn]] void StartInChild(const ChildRequest& request, char* const* argv, int outWrite, int errorWrite,
                               pid_t parent) {
    ::setpgid(0, 0);
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) FailInChild(errorWrite);
    // The caller died before the line above: end as the signal would have.
    if (::getppid() != parent) ::_exit(128 + SIGTERM);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Outside the terminal's foreground group, a write to the terminal (the
    // progress line on standard error) would stop the child where the
    // terminal has "stty tostop"; ignored, the write goes through.
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGTTOU, &ignore, nullptr);
    // The caller may have run with standard input or output closed, so the
    // pipe or /dev/null may already be 0 or 1: both are moved above 2 first,
    // and 0 and 1 are kept open across exec explicitly.
    const int out = ::fcntl(outWrite, F_DUPFD_CLOEXEC, 3);
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int input = null < 0 ? -1 : ::fcntl(null, F_DUPFD_CLOEXEC, 3);
    if (out < 0 || input < 0 || ::dup2(input, 0) < 0 || ::dup2(out, 1) < 0 || ::fcntl(0, F_SETFD, 0) < 0 ||
        ::fcntl(1, F_SETFD, 0) < 0)
        FailInChild(errorWrite);
    ::execv(request.program.c_str(), argv);
    FailInChild(errorWrite);
}

}  // namespace

std::string SignalName(int signal) {
    if (const char* abbrev = ::sigabbrev_np(signal)) return std::string("SIG") + abbrev;
    return "signal " + std::to_string(signal);
}

ChildResult RunChild(const ChildRequest& request) {
    ChildResult result;
    std::vector<char*> argv;
    for (const std::string& arg : request.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    int out[2], error[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        result.startError = errno;
        return result;
    }
    if (::pipe2(error, O_CLOEXEC) != 0) {
        result.startError = errno;
        ::close(out[0]);
        ::close(out[1]);
        return result;
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) StartInChild(request, argv.data(), out[1], error[1], parent);
    ::close(out[1]);
    ::close(error[1]);
    if (pid < 0) {
        result.startError = errno;
        ::close(out[0]);
        ::close(error[0]);
        return result;
    }
    // The child's setpgid may come after a signal is passed on: both sides
    // set it, so a signal sent to the group always finds it.
    ::setpgid(pid, pid);
    int err = 0;
    ssize_t n;
    do n = ::read(error[0], &err, sizeof err);
    while (n < 0 && errno == EINTR);
    ::close(error[0]);
    if (n == static_cast<ssize_t>(sizeof err)) {
        ::close(out[0]);
        ::waitpid(pid, nullptr, 0);
        result.startError = err;
        return result;
    }

    const auto start = Clock::now();
    auto graceEnd = Clock::time_point::max();
    int outFd = out[0];
    // Never blocked by a descendant of the child that keeps the pipe open.
    ::fcntl(outFd, F_SETFL, ::fcntl(outFd, F_GETFL) | O_NONBLOCK);
    int status = 0;
    while (true) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) break;
        const int pending = PendingInterrupt();
        if (pending > 0 && result.forwardedSignal == 0) {
            result.forwardedSignal = pending;
            ::kill(pid, pending);
        }
        const auto now = Clock::now();
        if (request.timeLimitSeconds > 0 && !result.timedOut &&
            now - start >= std::chrono::seconds(request.timeLimitSeconds)) {
            result.timedOut = true;
            ::kill(pid, SIGTERM);
            graceEnd = now + std::chrono::seconds(request.graceSeconds);
        }
        if (!result.killed && now >= graceEnd) {
            result.killed = true;
            ::kill(pid, SIGKILL);
        }
        // Reads what the child writes, looking at the clock and the signals
        // ten times a second.
        if (outFd >= 0) {
            pollfd fd = {outFd, POLLIN, 0};
            if (::poll(&fd, 1, 100) > 0) {
                char buffer[4096];
                const ssize_t got = ::read(outFd, buffer, sizeof buffer);
                if (got > 0)
                    Keep(result.output, buffer, got);
                else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                    ::close(outFd);
                    outFd = -1;
                }
            }
        } else {
            ::poll(nullptr, 0, 100);
        }
    }
    if (outFd >= 0) {
        // What the child wrote just before it ended.
        char buffer[4096];
        ssize_t got;
        while ((got = ::read(outFd, buffer, sizeof buffer)) > 0) Keep(result.output, buffer, got);
        ::close(outFd);
    }
    if (WIFEXITED(status)) {
        result.exited = true;
        result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

}  // namespace tq

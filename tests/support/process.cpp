/*
 * Provides test helpers for running the program binary as a child process and for finding
 * processes through /proc. Run forks, wires the child's stdin, stdout and stderr to pipes, and
 * writes any input before collecting both outputs and the exit status. ChildProcesses and
 * FindProcess scan the numeric /proc entries, reading each process's stat and cmdline files.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace tq::test {

// execv in Run does no PATH search, so the bare default name is taken relative to the child's
// working directory.
std::string BinaryPath() {
    const char* p = std::getenv("TQ_BINARY");
    return p ? p : "tqdbbackup";
}

namespace {

std::vector<int> AllProcesses() {
    std::vector<int> pids;
    std::error_code ec;
    // The error_code overload yields an empty list when /proc cannot be read, instead of throwing.
    // Only all-digit entry names are process ids.
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename();
        if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos)
            pids.push_back(std::stoi(name));
    }
    return pids;
}

}  // namespace

std::vector<int> ChildProcesses(int pid) {
    std::vector<int> children;
    for (const int candidate : AllProcesses()) {
        const std::string stat = ReadAll("/proc/" + std::to_string(candidate) + "/stat");
        // The command name in parentheses may contain spaces or ')', so parsing starts after the
        // last ')'. For example, "12 (a b) S 45" gives state S and parent 45.
        const std::size_t close = stat.rfind(')');
        int parent = 0;
        char state = 0;
        if (close != std::string::npos &&
            std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == pid)
            children.push_back(candidate);
    }
    return children;
}

std::vector<std::string> ProcessArguments(int pid) {
    const std::string text = ReadAll("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> args;
    // Arguments are NUL-separated with a trailing NUL, so "a\0b\0" yields {"a","b"} and no empty
    // last argument.
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\0', at);
        args.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return args;
}

// Returns the first process, in directory order, whose arguments contain every part as a whole
// argument, in any order. The calling process is skipped, and the result is -1 when nothing
// matches.
int FindProcess(const std::vector<std::string>& parts) {
    for (const int pid : AllProcesses()) {
        if (pid == getpid()) continue;
        const std::vector<std::string> args = ProcessArguments(pid);
        if (std::all_of(parts.begin(), parts.end(), [&](const std::string& part) {
                return std::find(args.begin(), args.end(), part) != args.end();
            }))
            return pid;
    }
    return -1;
}

ProcessResult Run(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                  const std::string* input) {
    int outPipe[2], errPipe[2], inPipe[2];
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0 || pipe(inPipe) != 0) throw std::runtime_error("pipe");
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        if (input) {
            // Without input the child reads from /dev/null and sees end of input at once.
            dup2(inPipe[0], 0);
        } else {
            int devnull = open("/dev/null", O_RDONLY);
            dup2(devnull, 0);
        }
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        close(outPipe[0]);
        close(errPipe[0]);
        close(inPipe[1]);
        // Exit code 127 marks a failed chdir or exec, the code a shell uses when it cannot run a
        // command.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    // The parent drops its copies of the child's pipe ends so that reads see end of file once the
    // child exits.
    close(outPipe[1]);
    close(errPipe[1]);
    close(inPipe[0]);
    if (input) {
        std::size_t off = 0;
        while (off < input->size()) {
            ssize_t n = write(inPipe[1], input->data() + off, input->size() - off);
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
        }
    }
    // Closing the write end gives the child end of file on stdin.
    close(inPipe[1]);
    ProcessResult r;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    int open = 2;
    char buf[65536];
    // Both pipes are drained as data arrives. A zero or failed read closes that pipe and sets its
    // fd to -1, which poll ignores, until neither pipe is left open.
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) break;
        for (int k = 0; k < 2; ++k) {
            if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = read(fds[k].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[k].fd);
                fds[k].fd = -1;
                --open;
            } else {
                (k == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A process killed by a signal reports 128 plus the signal number, so SIGKILL (9) gives 137.
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

}  // namespace tq::test

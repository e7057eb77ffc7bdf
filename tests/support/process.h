// Runs the real tqdbbackup binary for end-to-end tests.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tq::test {

struct ProcessResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// The path of the built binary (from TQ_BINARY, set by the test registration).
std::string BinaryPath();

// Runs program with args, standard input from /dev/null (no terminal) unless
// input is given, in the working directory cwd when not empty.
ProcessResult Run(const std::string& program, const std::vector<std::string>& args,
                  const std::string& cwd = "", const std::string* input = nullptr);

// The processes whose parent is pid, and a process's arguments (argv).
std::vector<int> ChildProcesses(int pid);
std::vector<std::string> ProcessArguments(int pid);

// The first process, other than this one, whose arguments hold every one of
// parts; -1 when there is none.
int FindProcess(const std::vector<std::string>& parts);

inline bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The bytes of a file; empty when it cannot be read.
inline std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline ProcessResult RunTool(const std::vector<std::string>& args, const std::string& cwd = "") {
    return Run(BinaryPath(), args, cwd);
}

}  // namespace tq::test

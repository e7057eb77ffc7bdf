/*
 * Builds, writes and reads the Prometheus text file of a /BackupAll run. BackupAllMetricsText
 * writes four gauge families for each distinct workspace, then a last-success family, then the
 * run's own two families. RunOnlyMetricsText keeps the previous file's lines and replaces only the
 * run families. Both take the previous file's text, as ReadMetricsFile returns it, so that values
 * this run did not produce survive from the last file. WriteMetricsFile writes every byte through
 * a PendingFile and commits it only when the write is complete.
 */
#include "dataservices/tqdbbackup/tqdbbackup/backupallmetrics.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>
#include <sstream>

#include "platform/crt/files.h"
#include "platform/crt/format.h"
#include "platform/crt/pendingfile.h"

namespace tq {

namespace {

// Family name of the last-success gauge; PreviousSuccesses looks for it followed by '{' to find
// the values to carry over.
constexpr char kLastSuccess[] = "tqdbbackup_workspace_last_success_timestamp_seconds";

// A label value: backslash, double quote and line feed escaped.
std::string LabelValue(const std::string& text) {
    std::string out;
    // Example: a name a"b becomes a\"b, and a line feed becomes the two characters \n, so a value
    // can never end its quoted string or its line early.
    for (const char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out.push_back(c);
    }
    return out;
}

// The same string serves as the printed label set, the duplicate check and the key into
// PreviousSuccesses, so a workspace finds its previous line only when both name and folder are
// unchanged.
std::string Labels(const WorkspaceMetrics& w) {
    return "{workspace=\"" + LabelValue(w.name) + "\",folder=\"" + LabelValue(w.folder) + "\"}";
}

void Family(std::string& out, const char* name, const char* help) {
    // Every family is typed gauge; the help text goes out unescaped, so it must not hold a line
    // feed.
    out += FormatA("# HELP %s %s\n# TYPE %s gauge\n", name, help, name);
}

constexpr char kRunPrefix[] = "tqdbbackup_backupall_";

// Unlabelled run-level families, written last by both builders; RunOnlyMetricsText drops exactly
// the lines starting with kRunPrefix before appending these again.
void AppendRunFamilies(std::string& out, std::time_t runEnded, int runExitCode) {
    Family(out, "tqdbbackup_backupall_last_run_timestamp_seconds",
           "When the last /BackupAll run ended (Unix time).");
    out +=
        FormatA("tqdbbackup_backupall_last_run_timestamp_seconds %lld\n", static_cast<long long>(runEnded));
    Family(out, "tqdbbackup_backupall_last_exit_code", "Exit code of the last /BackupAll run.");
    out += FormatA("tqdbbackup_backupall_last_exit_code %d\n", runExitCode);
}

// The last successes of the previous file, by their labels as written.
std::map<std::string, std::string> PreviousSuccesses(const std::string& previous) {
    std::map<std::string, std::string> found;
    std::istringstream lines(previous);
    const std::string prefix = std::string(kLastSuccess) + "{";
    for (std::string line; std::getline(lines, line);) {
        // rfind at position 0 is a starts-with test.
        if (line.rfind(prefix, 0) != 0) continue;
        // The last space separates labels from value: label values may hold spaces but the number
        // cannot, so name{workspace="a b",folder="f"} 42 splits before 42.
        const std::size_t space = line.rfind(' ');
        if (space == std::string::npos || space < prefix.size() || line[space - 1] != '}') continue;
        // The key runs from '{' through '}', the form Labels produces, so the lookup compares
        // label sets as written; when a label set appears twice, the later line's value wins.
        found[line.substr(std::string(kLastSuccess).size(), space - std::string(kLastSuccess).size())] =
            line.substr(space + 1);
    }
    return found;
}

}  // namespace

std::string BackupAllMetricsText(const std::vector<WorkspaceMetrics>& workspaces, std::time_t runEnded,
                                 int runExitCode, const std::string& previous) {
    const std::map<std::string, std::string> successes = PreviousSuccesses(previous);
    // A catalogue that lists one workspace twice under one name gives one
    // series: the first entry's.
    std::vector<WorkspaceMetrics> series;
    std::set<std::string> labels;
    for (const WorkspaceMetrics& w : workspaces)
        if (labels.insert(Labels(w)).second) series.push_back(w);
    std::string out;
    // Each entry pairs a name and help with a formatter; output goes family by family, all series
    // under one header, because the text format wants a family's samples together.
    const struct {
        const char* name;
        const char* help;
        std::string (*value)(const WorkspaceMetrics&);
    } families[] = {
        {"tqdbbackup_workspace_last_run_timestamp_seconds",
         "When the workspace's last backup ended (Unix time).",
         [](const WorkspaceMetrics& w) { return std::to_string(static_cast<long long>(w.ended)); }},
        {"tqdbbackup_workspace_last_exit_code",
         "Exit code of the workspace's last backup: 0 done, 4 done with warnings, 1 failed.",
         [](const WorkspaceMetrics& w) { return std::to_string(w.exitCode); }},
        {"tqdbbackup_workspace_last_bytes", "Size of the file the workspace's last backup wrote (0: none).",
         [](const WorkspaceMetrics& w) { return std::to_string(w.bytes); }},
        {"tqdbbackup_workspace_last_duration_seconds", "How long the workspace's last backup took.",
         [](const WorkspaceMetrics& w) { return FormatA("%.3f", w.seconds); }},
    };
    for (const auto& family : families) {
        Family(out, family.name, family.help);
        for (const WorkspaceMetrics& w : series)
            out += family.name + Labels(w) + " " + family.value(w) + "\n";
    }
    Family(out, kLastSuccess,
           "When the workspace's last successful backup ended (Unix time; 0: none known).");
    for (const WorkspaceMetrics& w : series) {
        std::string value = "0";
        // A success takes this run's end time; a failure keeps the previous file's value string
        // unchanged, and a workspace missing from that file gets 0.
        if (w.succeeded) {
            value = std::to_string(static_cast<long long>(w.ended));
        } else if (const auto it = successes.find(Labels(w)); it != successes.end()) {
            value = it->second;
        }
        out += kLastSuccess + Labels(w) + " " + value + "\n";
    }
    AppendRunFamilies(out, runEnded, runExitCode);
    return out;
}

// Previous lines are copied untouched except the run families' samples and their HELP and TYPE
// lines; with an empty previous text, only the run families come out.
std::string RunOnlyMetricsText(std::time_t runEnded, int runExitCode, const std::string& previous) {
    std::string out;
    std::istringstream lines(previous);
    const std::string run = kRunPrefix;
    for (std::string line; std::getline(lines, line);) {
        const bool comment = line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0;
        // For a HELP or TYPE line the prefix tested is "# HELP " or "# TYPE " followed by
        // kRunPrefix; any other line is dropped when it starts with kRunPrefix alone.
        if (line.rfind(comment ? line.substr(0, 7) + run : run, 0) == 0) continue;
        out += line + "\n";
    }
    AppendRunFamilies(out, runEnded, runExitCode);
    return out;
}

int WriteMetricsFile(const std::u16string& path, const std::string& text) {
    PendingFile file;
    if (const int err = file.Create(path)) return err;
    std::size_t done = 0;
    // write may take fewer bytes than asked, so the loop resumes at done; EINTR retries, and any
    // other error discards the pending file and returns errno.
    while (done < text.size()) {
        const ssize_t n = ::write(file.Fd(), text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            file.Discard();
            return err;
        }
        done += static_cast<std::size_t>(n);
    }
    // Commit's result is returned as is: 0 on success.
    return file.Commit();
}

std::string ReadMetricsFile(const std::u16string& path) {
    std::string native, text;
    // A path that cannot be converted or opened yields an empty string, the same as no file, so no
    // successes are carried over.
    if (ToNativePath(path, native) != 0) return text;
    const int fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[65536];
    // Reading stops at end of file, on a read error, or once text holds 64 MiB, so the text can
    // exceed that by less than one buffer; a failed read returns whatever was read before it.
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0 && text.size() < (64u << 20);)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
}

}  // namespace tq

// The metrics file of a /BackupAll run, in the Prometheus text format that
// the node exporter's textfile collector reads: per workspace the last run's
// time, exit code, bytes and seconds, and the time of its last successful
// backup, which a workspace that failed tonight carries over from the
// previous file.
#pragma once

#include <ctime>
#include <string>
#include <vector>

namespace tq {

struct WorkspaceMetrics {
    std::string name;    // the catalogue's display name (UTF-8)
    std::string folder;  // the workspace folder: sets apart entries of one name
    std::time_t ended = 0;
    int exitCode = 0;
    unsigned long long bytes = 0;
    double seconds = 0;
    bool succeeded = false;  // done, with or without warnings
};

// The whole file. previous is the text of the file the last run wrote (empty
// when none): the last success of a workspace that failed tonight is taken
// from it, or 0 when it has none.
std::string BackupAllMetricsText(const std::vector<WorkspaceMetrics>& workspaces, std::time_t runEnded,
                                 int runExitCode, const std::string& previous);

// The file of a run that ended before any workspace (a catalogue that cannot
// be read): the workspaces' figures of the previous file as they were, the
// run's own time and exit code new.
std::string RunOnlyMetricsText(std::time_t runEnded, int runExitCode, const std::string& previous);

// Writes text to path whole: under a temporary name, renamed over path once
// complete, so the collector never reads half a file. 0 or errno.
int WriteMetricsFile(const std::u16string& path, const std::string& text);

// The text of the file at path, empty when there is none.
std::string ReadMetricsFile(const std::u16string& path);

}  // namespace tq

// The machine-readable account of unattended runs: one JSON object per job,
// one per line (JSON Lines), for monitoring to read after a night's run.
//
//   {"command":"Backup","workspace":"/srv/ws","file":"/b/ws.tqbkp","bytes":1234,
//    "rows":56,"blobs":0,"seconds":0.412,"exit_code":0,"warnings":0,
//    "error":null,"sha256":null}
//
// A figure that is not known (-1) and a text that is empty are written as
// null, so a reader tells "none" from "zero".
#pragma once

#include <string>
#include <string_view>

namespace tq {

struct JobSummary {
    std::string command;    // "Backup", "Restore", "Verify", ...
    std::string workspace;  // the workspace folder (UTF-8)
    std::string file;       // the backup file, "-" for a standard stream
    long long bytes = -1;   // the backup file's size
    long long rows = -1;    // attribute rows written or read
    long long blobs = -1;
    double seconds = 0;  // how long the job took
    int exitCode = 0;    // what the process returns for this job
    int warnings = 0;
    std::string error;   // the error's main message, empty when none
    std::string sha256;  // the backup file's digest (hex), empty when not computed
};

// text as a JSON string, quotes included, appended to out. UTF-8 characters
// are kept; control characters, the line and paragraph separators and the
// bidirectional controls are escaped (\n, \u202e); a byte that is not part
// of well-formed UTF-8 (or a surrogate's 3-byte form) becomes U+FFFD, so the
// line is always valid UTF-8 and valid JSON.
void AppendJsonString(std::string& out, std::string_view text);

// The JSON object of one job, on one line, without the line end.
std::string JobSummaryJson(const JobSummary& job);

// Where the summary lines go: standard output ("-") or a file, which is
// created when missing and appended to otherwise (a night's runs add to the
// same log). Each line is written with one call, so runs writing into one
// file at once do not mix their lines.
class SummaryWriter {
  public:
    SummaryWriter() = default;
    ~SummaryWriter();
    SummaryWriter(const SummaryWriter&) = delete;
    SummaryWriter& operator=(const SummaryWriter&) = delete;

    // 0, or the errno value of the failure.
    int Open(std::u16string_view target);
    bool IsOpen() const { return fd_ >= 0; }
    bool ToStandardOutput() const { return fd_ == 1; }

    // One line (a line end is added); 0 or the errno value.
    int WriteLine(std::string_view jsonObject);
    int Write(const JobSummary& job) { return WriteLine(JobSummaryJson(job)); }

  private:
    int fd_ = -1;
};

}  // namespace tq

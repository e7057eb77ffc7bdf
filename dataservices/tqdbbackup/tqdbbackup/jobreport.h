// What the unattended single-job flows (/Backup, /Restore, /Verify) share
// around the job: the /Quiet and /Summary switches, and the summary line a
// job ends with.
#pragma once

#include <chrono>
#include <string>

#include "dataservices/tqdbbackup/tqdbbackup/runsummary.h"

namespace tq {

class TQComException;

class JobReport {
  public:
    // command: "Backup", "Restore", "Verify".
    explicit JobReport(std::string command);

    // Opens the summary target (empty: none). A usage error when it would
    // share standard output with the backup (backupToStandardOutput), a
    // failure when it cannot be opened: the message is written here and the
    // exit code returned; 0 when the job may run.
    int OpenSummary(const std::u16string& target, bool backupToStandardOutput);
    // True when the summary takes standard output: human lines go to standard
    // error then.
    bool SummaryOnStandardOutput() const { return writer_.ToStandardOutput(); }

    JobSummary& Job() { return job_; }
    // The error's main message, as the error report shows it, for the summary.
    void SetError(const TQComException& ex);

    // Writes the summary line, if one was asked for, with the time since the
    // report was made and code; returns code, or the failure exit code when
    // the line cannot be written (monitoring would miss the run).
    int Finish(int code);

  private:
    std::chrono::steady_clock::time_point start_;
    JobSummary job_;
    SummaryWriter writer_;
};

// The size of the file at path (UTF-16; relative to the current folder), or
// -1 when it cannot be known ("-", a missing file).
long long FileSizeOrUnknown(const std::u16string& path);

}  // namespace tq

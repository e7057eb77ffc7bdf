// The steps of a backup and a restore, in one place for every front end:
// enter the workspace, ask, open the workspace, run. The terminal flows and
// the wizard's output page each supply their own way of asking and their own
// texts; the order of the steps is the same for both.
#pragma once

#include <string>

#include "diagnostics/tqcomexception.h"

namespace tq {

enum class JobMode { Backup, Restore };

// The questions a job may ask, in the order they come.
enum class JobQuestion {
    ReplaceFile,         // backup: the file exists
    OverwriteWorkspace,  // restore: before anything is touched
    TwelveWorkspace,     // restore: the workspace still has version-12 tables
};

// The texts that differ between the front ends.
struct JobTexts {
    const char16_t* directoryError;  // the workspace folder cannot be entered
    const char16_t* twelveQuestion;
};
extern const JobTexts kCommandLineJobTexts;
extern const JobTexts kWizardJobTexts;

struct JobRequest {
    JobMode mode = JobMode::Backup;
    std::u16string workspace;  // the folder as the user gave it
    std::u16string file;       // the backup file; relative means inside the workspace folder; "-": a pipe
    bool compress = false;     // a backup: zstd-compressed whatever the file's name (a ".zst" name is anyway)
    JobTexts texts = kCommandLineJobTexts;
};

// How a front end asks. Confirm returns true when the job may go on; a front
// end may answer without asking (an option given on the command line).
class itqJobQuestions {
  public:
    virtual bool Confirm(JobQuestion question, const std::u16string& text, unsigned flags) = 0;

  protected:
    ~itqJobQuestions() = default;
};

// Asks through the current user interface: true for OK or Yes.
bool AskUser(const std::u16string& text, unsigned flags);

enum class JobOutcome { Done, NotConfirmed };

struct JobResult {
    JobOutcome outcome = JobOutcome::Done;
    int warnings = 0;  // what the engine met and went on from
    // A backup: the SHA-256 of the bytes written (as stored), in lowercase
    // hex; its checksum file holds the same.
    std::string sha256;
    // A backup: the attributes and blobs it wrote; -1 where not known.
    long long attributes = -1;
    long long blobs = -1;
};

// Runs the job's steps inside the front end's scope ex; a failure is raised
// as TQComException (the front end's Run helper catches it and shows it).
// The job depends on no process state: the workspace folder and the file
// travel as values, so it may run on any thread.
JobResult RunJobSteps(TQComException& ex, const JobRequest& request, itqJobQuestions& questions);

// True when path names a folder that can be entered.
bool CanEnterFolder(const std::u16string& path);

}  // namespace tq

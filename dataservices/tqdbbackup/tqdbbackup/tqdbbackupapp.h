// The application object: where control enters. It looks at the command line
// and hands control to one front end: the wizard, the unattended backup or the
// unattended restore.
#pragma once

#include <string>

namespace tq {

// Process exit codes of the unattended flows.
enum ExitCode : int {
    kExitDone = 0,
    kExitFailed = 1,        // the error report was shown
    kExitUsage = 2,         // a missing option, an unknown command
    kExitNotConfirmed = 3,  // a question was not confirmed; nothing was done
    kExitWarnings = 4,      // done, with warnings (a missing overflow row)
};

// Says on standard error what the command line holds that cannot be used, in
// one line and a pointer to --help, and gives the usage exit code.
int UsageError(const std::string& problem);

class CTQDBBackupApp {
  public:
    CTQDBBackupApp() = default;
    ~CTQDBBackupApp();

    // Runs the start-up sequence on the given command line (as
    // GetCommandLineW gives it) and returns the process exit code.
    int InitInstance(const std::u16string& commandLine);
    int ExitInstance();

    int BackupFromCommandLine(const std::u16string& commandLine);
    int RestoreFromCommandLine(const std::u16string& commandLine);
    int VerifyFromCommandLine(const std::u16string& commandLine);
    int BackupAllFromCommandLine(const std::u16string& commandLine);
    int RunWizard();

    // The workspaces folder named by Broker.ini beside the program.
    std::u16string GetWorkspacesFolder();

    static const char* UsageText();
    // --version: program, version, SQLite library, what is built in.
    static std::string VersionText();

  private:
    bool comInitialised_ = false;
};

}  // namespace tq

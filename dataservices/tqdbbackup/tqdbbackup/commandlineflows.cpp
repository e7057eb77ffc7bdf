// The unattended front ends: /Backup and /Restore.
#include <unistd.h>

#include <cstdio>

#include "dataservices/tqdbbackup/tqdbbackup/commandline.h"
#include "dataservices/tqdbbackup/tqdbbackup/terminalui.h"
#include "dataservices/tqdbbackup/tqdbbackup/tqdbbackupapp.h"
#include "dataservices/tqdbbackup/tqjobs/jobs.h"
#include "diagnostics/errordialog.h"
#include "platform/crt/utf.h"

namespace tq {

namespace {

// Installs the terminal as the user interface for the life of a flow.
class TerminalScope {
  public:
    TerminalScope() : terminal_(stdin, stderr, isatty(0) != 0) { ui::SetCurrent(&terminal_); }
    ~TerminalScope() { ui::SetCurrent(nullptr); }
    TerminalUserInterface& Terminal() { return terminal_; }

  private:
    TerminalUserInterface terminal_;
};

int Outcome(const TQComException& ex, TerminalUserInterface& terminal, int okCode) {
    if (FAILED(ex.hr)) {
        ShowErrorDialog(ex);
        return kExitFailed;
    }
    if (okCode == kExitDone && terminal.Warnings() > 0) return kExitWarnings;
    return okCode;
}

// The options that answer the questions unattended; without them the
// terminal asks, and without a terminal the message names the option.
class CommandLineQuestions final : public itqJobQuestions {
  public:
    CommandLineQuestions(TerminalUserInterface& terminal, const std::u16string* replace,
                         const std::u16string* ignoreWarning, const std::u16string* ignoreTwelve)
        : terminal_(terminal),
          replace_(replace),
          ignoreWarning_(ignoreWarning),
          ignoreTwelve_(ignoreTwelve) {}

    bool Confirm(JobQuestion question, const std::u16string& text, unsigned flags) override {
        const std::u16string* option = nullptr;
        const char16_t* hint = u"";
        switch (question) {
            case JobQuestion::ReplaceFile:
                option = replace_;
                hint = u"/ReplaceExistingFile True";
                break;
            case JobQuestion::OverwriteWorkspace:
                option = ignoreWarning_;
                hint = u"/IgnoreRestoreWarning True";
                break;
            case JobQuestion::TwelveWorkspace:
                option = ignoreTwelve_;
                hint = u"/IgnoreIf12TablesExist True";
                break;
        }
        if (option && IsSwitchOn(*option)) return true;
        terminal_.SetAnswerHint(hint);
        return AskUser(text, flags);
    }

  private:
    TerminalUserInterface& terminal_;
    const std::u16string* replace_;
    const std::u16string* ignoreWarning_;
    const std::u16string* ignoreTwelve_;
};

int RunFromCommandLine(const char16_t* source, const std::u16string& commandLine, JobMode mode) {
    TerminalScope scope;
    TerminalUserInterface& terminal = scope.Terminal();
    TQComException ex(source, 1);
    int code = kExitDone;
    RunFrontEnd(ex, TQ_HERE, [&] {
        const bool backup = mode == JobMode::Backup;
        const std::vector<std::u16string> options =
            backup ? ReadOptions(commandLine,
                                 {u"WorkspaceLocation ", u"BackupFileLocation ", u"ReplaceExistingFile "})
                   : ReadOptions(commandLine, {u"WorkspaceLocation ", u"BackupFileLocation ",
                                               u"IgnoreRestoreWarning ", u"IgnoreIf12TablesExist "});
        JobRequest request;
        request.mode = mode;
        request.workspace = options[0];
        request.file = options[1];
        request.texts = kCommandLineJobTexts;
        if (request.workspace.empty()) {
            ui::MessageBox(backup ? u"Please provide the location of the workspace to be backed up"
                                  : u"Please provide the location of the workspace to be restored to",
                           u"", ui::MB_OK);
            code = kExitUsage;
            return;
        }
        if (request.file.empty()) {
            ui::MessageBox(backup ? u"Please provide the location to generate the workspace backup file to"
                                  : u"Please provide the location of the workspace backup file to be used",
                           u"", ui::MB_OK);
            code = kExitUsage;
            return;
        }
        ui::WaitCursor wait;
        CommandLineQuestions questions(terminal, backup ? &options[2] : nullptr,
                                       backup ? nullptr : &options[2], backup ? nullptr : &options[3]);
        if (RunJobSteps(ex, request, questions).outcome == JobOutcome::NotConfirmed) code = kExitNotConfirmed;
    });
    return Outcome(ex, terminal, code);
}

}  // namespace

int CTQDBBackupApp::BackupFromCommandLine(const std::u16string& commandLine) {
    return RunFromCommandLine(u"CTQDBBackupApp::BackupFromCommandLine", commandLine, JobMode::Backup);
}

int CTQDBBackupApp::RestoreFromCommandLine(const std::u16string& commandLine) {
    return RunFromCommandLine(u"CTQDBBackupApp::RestoreFromCommandLine", commandLine, JobMode::Restore);
}

}  // namespace tq

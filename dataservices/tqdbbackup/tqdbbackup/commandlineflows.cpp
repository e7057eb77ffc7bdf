// The unattended front ends: /Backup and /Restore.
#include <unistd.h>

#include <cstdio>

#include "dataservices/tqdbbackup/tqdbbackup/commandline.h"
#include "dataservices/tqdbbackup/tqdbbackup/terminalui.h"
#include "dataservices/tqdbbackup/tqdbbackup/tqdbbackupapp.h"
#include "dataservices/tqdbbackup/tqrdb/tqrdb.h"
#include "diagnostics/errordialog.h"
#include "platform/crt/files.h"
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

}  // namespace

int CTQDBBackupApp::BackupFromCommandLine(const std::u16string& commandLine) {
    TerminalScope scope;
    TerminalUserInterface& terminal = scope.Terminal();
    TQComException ex(u"CTQDBBackupApp::BackupFromCommandLine", 1);
    int code = kExitDone;
    RunFrontEnd(ex, TQ_HERE, [&] {
        const std::vector<std::u16string> options = ReadOptions(
            commandLine, {u"WorkspaceLocation ", u"BackupFileLocation ", u"ReplaceExistingFile "});
        const std::u16string& workspace = options[0];
        const std::u16string& file = options[1];
        if (workspace.empty()) {
            ui::MessageBox(u"Please provide the location of the workspace to be backed up", u"", ui::MB_OK);
            code = kExitUsage;
            return;
        }
        if (file.empty()) {
            ui::MessageBox(u"Please provide the location to generate the workspace backup file to", u"",
                           ui::MB_OK);
            code = kExitUsage;
            return;
        }
        ui::WaitCursor wait;
        if (ChangeDirectory(workspace) != 0)
            ex.ThrowHr(E_FAIL, u"Unable to find the specified workspace directory");
        if (FileExists(file) && !IsSwitchOn(options[2])) {
            terminal.SetAnswerHint(u"/ReplaceExistingFile True");
            if (ui::MessageBox(FormatW(u"%s already exists. \nDo you want to replace it?", file), u"",
                               ui::MB_YESNO) != ui::IDYES) {
                code = kExitNotConfirmed;
                return;
            }
        }
        TQRDB engine;
        std::uint8_t twelveTablesFound = 0;
        ex.Check(engine.OpenWorkspace(workspace, twelveTablesFound));
        if (FAILED(ex.hr)) ex.ThrowAt(TQ_HERE);
        ex.Check(engine.SaveBackup(file));
        if (FAILED(ex.hr)) ex.ThrowAt(TQ_HERE);
    });
    return Outcome(ex, terminal, code);
}

int CTQDBBackupApp::RestoreFromCommandLine(const std::u16string& commandLine) {
    TerminalScope scope;
    TerminalUserInterface& terminal = scope.Terminal();
    TQComException ex(u"CTQDBBackupApp::RestoreFromCommandLine", 1);
    int code = kExitDone;
    RunFrontEnd(ex, TQ_HERE, [&] {
        const std::vector<std::u16string> options =
            ReadOptions(commandLine, {u"WorkspaceLocation ", u"BackupFileLocation ", u"IgnoreRestoreWarning ",
                                      u"IgnoreIf12TablesExist "});
        const std::u16string& workspace = options[0];
        const std::u16string& file = options[1];
        if (workspace.empty()) {
            ui::MessageBox(u"Please provide the location of the workspace to be restored to", u"", ui::MB_OK);
            code = kExitUsage;
            return;
        }
        if (file.empty()) {
            ui::MessageBox(u"Please provide the location of the workspace backup file to be used", u"",
                           ui::MB_OK);
            code = kExitUsage;
            return;
        }
        ui::WaitCursor wait;
        if (!IsSwitchOn(options[2])) {
            terminal.SetAnswerHint(u"/IgnoreRestoreWarning True");
            if (ui::MessageBox(
                    u"Any data in the specified workspace will be overwritten.\n\nYou should ensure that no "
                    u"users are currently logged on to the specified workspace.",
                    u"", ui::MB_OKCANCEL | ui::MB_ICONEXCLAMATION) != ui::IDOK) {
                code = kExitNotConfirmed;
                return;
            }
        }
        if (ChangeDirectory(workspace) != 0)
            ex.ThrowHr(E_FAIL, u"Unable to find the specified workspace directory");
        TQRDB engine;
        std::uint8_t twelveTablesFound = 0;
        ex.Check(engine.OpenWorkspace(workspace, twelveTablesFound));
        if (FAILED(ex.hr)) ex.ThrowAt(TQ_HERE);
        if (twelveTablesFound && !IsSwitchOn(options[3])) {
            terminal.SetAnswerHint(u"/IgnoreIf12TablesExist True");
            if (ui::MessageBox(
                    u"The workspace that you have selected is a 12 workspace.\nDo you wish to continue?", u"",
                    ui::MB_OKCANCEL | ui::MB_ICONEXCLAMATION) != ui::IDOK) {
                code = kExitNotConfirmed;
                return;
            }
        }
        ex.Check(engine.RestoreBackup(file));
        if (FAILED(ex.hr)) ex.ThrowAt(TQ_HERE);
    });
    return Outcome(ex, terminal, code);
}

}  // namespace tq

// The unattended front ends: /Backup and /Restore.
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "dataservices/tqdbbackup/tqdbbackup/commandline.h"
#include "dataservices/tqdbbackup/tqdbbackup/jobreport.h"
#include "dataservices/tqdbbackup/tqdbbackup/terminalui.h"
#include "dataservices/tqdbbackup/tqdbbackup/tqdbbackupapp.h"
#include "dataservices/tqdbbackup/tqjobs/jobs.h"
#include "dataservices/tqdbbackup/tqrdb/tqrdb.h"
#include "diagnostics/errordialog.h"
#include "platform/crt/files.h"
#include "platform/crt/utf.h"

namespace tq {

namespace {

// Installs the terminal as the user interface for the life of a flow.
class TerminalScope {
  public:
    // The terminal reads answers from standard input and writes to standard error; the third
    // argument records whether standard input is a terminal. Registering it in the constructor and
    // clearing it in the destructor keeps ui from pointing at terminal_ after the scope ends, so
    // every ui call of the flow has to happen while the scope lives.
    TerminalScope() : terminal_(stdin, stderr, isatty(0) != 0) { ui::SetCurrent(&terminal_); }
    ~TerminalScope() { ui::SetCurrent(nullptr); }
    TerminalUserInterface& Terminal() { return terminal_; }

  private:
    TerminalUserInterface terminal_;
};

// A failed HRESULT shows the error report and wins over okCode. Only kExitDone is raised to
// kExitWarnings, for example okCode kExitDone with 2 terminal warnings gives kExitWarnings. Usage
// and not-confirmed codes pass through unchanged.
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
    // Any of the pointers may be null: a backup passes only the replace option, a restore only the
    // other two. A null option always leads to asking.
    CommandLineQuestions(TerminalUserInterface& terminal, const std::u16string* replace,
                         const std::u16string* ignoreWarning, const std::u16string* ignoreTwelve)
        : terminal_(terminal),
          replace_(replace),
          ignoreWarning_(ignoreWarning),
          ignoreTwelve_(ignoreTwelve) {}

    // Only a yes word answers without asking. "No", an empty value or an absent option falls
    // through to AskUser, with the hint naming the switch that would have answered. A question not
    // listed in the switch keeps an empty hint.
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
        if (option && IsYes(*option)) return true;
        terminal_.SetAnswerHint(hint);
        return AskUser(text, flags);
    }

  private:
    TerminalUserInterface& terminal_;
    const std::u16string* replace_;
    const std::u16string* ignoreWarning_;
    const std::u16string* ignoreTwelve_;
};

// Why the backup file option cannot be used as given, or empty: a /Compress
// that contradicts the file's name, and a pipe ("-") that is a terminal or
// that a restore's question would have to be asked on. Sets request.compress.
std::u16string StandardStreamMisuse(JobRequest& request, const std::vector<std::u16string>& options) {
    // In a backup, options[3] is /Compress, and CheckCompressOption sets request.compress as it
    // checks that value against the file name.
    if (request.mode == JobMode::Backup) {
        const std::string misfit = CheckCompressOption(request.file, options[3], request.compress);
        if (!misfit.empty()) return Widen(misfit);
        if (request.file == kStandardStream && isatty(1))
            return u"Standard output is a terminal: a backup to - writes the backup file there. Redirect it "
                   u"into a file or a pipe (for example: | ssh host 'cat > ws.tqbkp.zst').";
        return {};
    }
    // For a restore, only "-" has conditions: a named file passes here unchecked. In the restore
    // rules, options[2] is /IgnoreRestoreWarning.
    if (request.file != kStandardStream) return {};
    if (isatty(0))
        return u"Standard input is a terminal: a restore from - reads the backup file there. Redirect a file "
               u"or a pipe into it.";
    if (!IsYes(options[2]))
        return u"A restore from standard input (-) needs /IgnoreRestoreWarning True: the question before the "
               u"workspace is overwritten cannot be asked on standard input, which carries the backup file.";
    return {};
}

// What each command takes; anything else on its line is a usage error. The
// last two are the same for every job (kQuiet, kSummary).
const std::vector<OptionRule> kBackupRules = {
    {u"WorkspaceLocation "}, {u"BackupFileLocation "},        {u"ReplaceExistingFile ", OptionValue::YesNo},
    {u"Compress "},          {u"Quiet ", OptionValue::YesNo}, {u"Summary ", OptionValue::Required},
};
// ReadOptions returns values in rule order, so the flow's options[0..5] indexes depend on these
// positions. Both lists keep Quiet at 4 and Summary at 5, so one kSummary serves both commands.
const std::vector<OptionRule> kRestoreRules = {
    {u"WorkspaceLocation "},
    {u"BackupFileLocation "},
    {u"IgnoreRestoreWarning ", OptionValue::YesNo},
    {u"IgnoreIf12TablesExist ", OptionValue::YesNo},
    {u"Quiet ", OptionValue::YesNo},
    {u"Summary ", OptionValue::Required},
};
constexpr std::size_t kSummary = 5;

// The order matters. The line is checked before anything runs, and a bad summary target stops the
// run before the job starts. The terminal is installed only after that, so those early errors go
// through UsageError and not through the terminal.
int RunFromCommandLine(const char16_t* source, const std::u16string& commandLine, JobMode mode) {
    const bool backup = mode == JobMode::Backup;
    const std::vector<OptionRule>& rules = backup ? kBackupRules : kRestoreRules;
    const std::string misuse = CheckOptions(commandLine, rules);
    if (!misuse.empty()) return UsageError(misuse);
    const std::vector<std::u16string> options = ReadOptions(commandLine, OptionKeys(rules));
    JobReport report(backup ? "Backup" : "Restore");
    // OpenSummary returns a non-zero exit code when the run must stop. A backup to "-" is flagged
    // because standard output then carries the backup itself.
    if (const int failed = report.OpenSummary(options[kSummary], backup && options[1] == kStandardStream))
        return failed;
    JobSummary& job = report.Job();
    // The summary's file is the resolved path. For example, workspace "/srv/ws" and file "b.tqbkp"
    // are joined by PathAppend, while "-", an empty file and an absolute path are kept as they
    // are.
    job.workspace = Narrow(options[0]);
    // As the job takes it: a relative file lies in the workspace folder.
    job.file = Narrow(options[1].empty() || options[1] == kStandardStream || options[1][0] == u'/'
                          ? options[1]
                          : PathAppend(options[0], options[1]));

    TerminalScope scope;
    TerminalUserInterface& terminal = scope.Terminal();
    TQComException ex(source, 1);
    int code = kExitDone;
    JobResult result;
    // The lambda returns void, so "return usage(...)" both reports the message and leaves the job
    // body early. kExitUsage then survives Outcome, provided ex records no failure.
    const auto usage = [&](const std::u16string& text) {
        ui::MessageBox(text, u"", ui::MB_OK);
        job.error = Narrow(text);
        code = kExitUsage;
    };
    // Everything that can fail runs inside RunFrontEnd; afterwards ex.hr tells whether it did.
    RunFrontEnd(ex, TQ_HERE, [&] {
        JobRequest request;
        request.mode = mode;
        request.workspace = options[0];
        request.file = options[1];
        request.texts = kCommandLineJobTexts;
        if (request.workspace.empty())
            return usage(backup ? u"Please provide the location of the workspace to be backed up"
                                : u"Please provide the location of the workspace to be restored to");
        if (request.file.empty())
            return usage(backup ? u"Please provide the location to generate the workspace backup file to"
                                : u"Please provide the location of the workspace backup file to be used");
        // This has to run before RunJobSteps, because it is what sets request.compress for a
        // backup.
        const std::u16string misfit = StandardStreamMisuse(request, options);
        if (!misfit.empty()) return usage(misfit);
        ui::WaitCursor wait;
        // The pointers point into options, which outlives questions. A backup hands over
        // /ReplaceExistingFile; a restore hands over /IgnoreRestoreWarning and
        // /IgnoreIf12TablesExist.
        CommandLineQuestions questions(terminal, backup ? &options[2] : nullptr,
                                       backup ? nullptr : &options[2], backup ? nullptr : &options[3]);
        result = RunJobSteps(ex, request, questions);
        // This code is not kExitDone, so Outcome keeps it unless the job also failed.
        if (result.outcome == JobOutcome::NotConfirmed) code = kExitNotConfirmed;
        // A stream has no checksum file beside it: the receiving side checks
        // it against this line.
        if (backup && request.file == kStandardStream && !result.sha256.empty())
            std::fprintf(stderr, "SHA-256 of the backup written to standard output: %s\n",
                         result.sha256.c_str());
    });
    // The error text goes into the summary before Outcome shows the error report.
    if (FAILED(ex.hr)) report.SetError(ex);
    code = Outcome(ex, terminal, code);
    job.warnings = std::max(terminal.Warnings(), result.warnings);
    // Only a finished run reports size, hash and counts. A backup to "-" gets bytes -1 from
    // FileSizeOrUnknown.
    if (code == kExitDone || code == kExitWarnings) {
        job.bytes = FileSizeOrUnknown(Widen(job.file));
        job.sha256 = result.sha256;
        job.rows = result.attributes;
        job.blobs = result.blobs;
    }
    // Finish can still turn a success into kExitFailed when the summary line cannot be written.
    return report.Finish(code);
}

}  // namespace

int CTQDBBackupApp::BackupFromCommandLine(const std::u16string& commandLine) {
    return RunFromCommandLine(u"CTQDBBackupApp::BackupFromCommandLine", commandLine, JobMode::Backup);
}

int CTQDBBackupApp::RestoreFromCommandLine(const std::u16string& commandLine) {
    return RunFromCommandLine(u"CTQDBBackupApp::RestoreFromCommandLine", commandLine, JobMode::Restore);
}

}  // namespace tq

/*
 * The program's entry dispatch. InitInstance looks for the first switch on the command line: with
 * none it runs the wizard; with a help or version word it prints text and returns; otherwise it
 * installs the terminal progress line and trace device, then hands the whole command line to the
 * backup-all, backup, restore or verify flow. A scoped guard removes the progress line and trace
 * when InitInstance returns, whichever flow ran. An unknown command becomes a usage error, with a
 * suggestion when one is near. RunWizard checks the wizard module, then the display, before
 * loading anything, so a missing piece ends in one line and the usage exit code.
 */
#include "dataservices/tqdbbackup/tqdbbackup/tqdbbackupapp.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "dataservices/tqdbbackup/tqcatalogue/catalogue.h"
#include "dataservices/tqdbbackup/tqdbbackup/commandline.h"
#include "dataservices/tqdbbackup/tqdbbackup/displaycheck.h"
#include "dataservices/tqdbbackup/tqdbbackup/terminalprogress.h"
#include "dataservices/tqdbbackup/tqdbbackup/terminaltrace.h"
#include "dataservices/tqdbbackup/tqdbbackup/wizardmodule.h"
#include "diagnostics/tracedevice.h"
#include "platform/crt/format.h"
#include "platform/crt/utf.h"
#include "platform/crt/zstdstream.h"
#include "platform/dataaccess/sqlite/sqliteversion.h"

#ifndef TQ_VERSION
// A build that does not define the version reports 0 in --version.
#define TQ_VERSION "0"
#endif
#ifndef TQ_HAVE_GUI
// Without TQ_HAVE_GUI the wizard counts as not built in: VersionText says so, and RunWizard only
// prints a message.
#define TQ_HAVE_GUI 0
#endif
// The package that brings the wizard module, named when it is missing.
#ifndef TQ_GUI_PACKAGE
#define TQ_GUI_PACKAGE "tqdbbackup-gui"
#endif
// Where an installed program reads its catalogue (said in --help).
#ifndef TQ_SYSTEM_CATALOGUE
#define TQ_SYSTEM_CATALOGUE "/etc/tq/Broker.ini"
#endif

namespace tq {

// The problem and the pointer to --help go to standard error on two lines. They are flushed before
// returning, so they come before anything the caller writes next.
int UsageError(const std::string& problem) {
    std::fprintf(stderr, "tqdbbackup: %s\n%s\n", problem.c_str(), kTryHelp);
    std::fflush(stderr);
    return kExitUsage;
}

CTQDBBackupApp::~CTQDBBackupApp() = default;

// One string literal, so the pointer stays valid for the whole run; TQ_SYSTEM_CATALOGUE is joined
// into it by literal concatenation when compiling.
const char* CTQDBBackupApp::UsageText() {
    return "Usage:\n"
           "  tqdbbackup\n"
           "      Start the backup and restore wizard.\n"
           "  tqdbbackup /Backup /WorkspaceLocation <folder> /BackupFileLocation <file>\n"
           "             [/ReplaceExistingFile True] [/Compress zstd|none] [/Quiet True]\n"
           "             [/Summary <file or ->]\n"
           "      Back the workspace in <folder> up into <file> (a .tqbkp file; a name\n"
           "      ending in .zst, as ws.tqbkp.zst, is written zstd-compressed). <file> -\n"
           "      writes the backup to standard output, compressed with /Compress zstd.\n"
           "      A file gets its checksum file <file>.sha256 beside it (for sha256sum -c);\n"
           "      a backup to - writes its SHA-256 to standard error.\n"
           "  tqdbbackup /Restore /WorkspaceLocation <folder> /BackupFileLocation <file>\n"
           "             [/IgnoreRestoreWarning True] [/IgnoreIf12TablesExist True]\n"
           "             [/Quiet True] [/Summary <file or ->]\n"
           "      Replace the content of the workspace in <folder> by the backup in <file>.\n"
           "      <file> - reads standard input (needs /IgnoreRestoreWarning True).\n"
           "  tqdbbackup /Verify /BackupFileLocation <file> [/Quiet True]\n"
           "             [/Summary <file or ->]\n"
           "      Read <file> as a restore would, without a workspace, and say what it\n"
           "      holds (exit 0) or why a restore would refuse it (exit 1). A compressed\n"
           "      file is known by its first bytes, whatever its name; - is standard input.\n"
           "      A restore and a verify refuse a file that does not match <file>.sha256.\n"
           "  tqdbbackup /BackupAll /BackupFolder <folder> [/Keep <n>] [/KeepDaily <n>]\n"
           "             [/KeepWeekly <n>] [/KeepMonthly <n>] [/Compress zstd|none]\n"
           "             [/Catalogue <Broker.ini>] [/TimeLimit <seconds>] [/DryRun True]\n"
           "             [/Quiet True] [/Summary <file|->] [/Metrics <file>]\n"
           "      Back up every workspace of the catalogue (Broker.ini beside the program,\n"
           "      else " TQ_SYSTEM_CATALOGUE
           ", unless given) into\n"
           "      <folder>/<name>-<YYYYMMDD-HHMMSS>.tqbkp[.zst] (UTC),\n"
           "      each in a process of its own: a crash, or a backup still running after\n"
           "      /TimeLimit seconds, fails that workspace alone. One line per workspace\n"
           "      and a summary; the exit code is the worst of all. Then, for each\n"
           "      workspace backed up, /Keep <n> keeps the newest <n> backups and\n"
           "      /KeepDaily, /KeepWeekly, /KeepMonthly <n> the newest of each of the <n>\n"
           "      most recent days, ISO weeks, months that have one; the rest are deleted\n"
           "      with their checksum files. The file just written is always kept.\n"
           "      /DryRun True says what would be backed up and deleted, and does nothing.\n"
           "      /Quiet True: nothing on success. /Summary: JSON lines, one per workspace\n"
           "      and the totals (- is standard output). /Metrics: a Prometheus text file\n"
           "      for the node exporter's textfile collector.\n"
           "  tqdbbackup --version\n"
           "      Show the version and what this build holds.\n"
           "\n"
           "Switches start with / or -, and their names ignore case. A value with blanks\n"
           "is quoted with \" or '. A relative <file> is taken from the workspace <folder>\n"
           "for /Backup and /Restore, and from the current folder for /Verify.\n"
           "The workspace folder holds Workspace.udl, which names its database.\n"
           "A command is known by its first letters (/BackupNow backs up); everything\n"
           "after it must be a switch that command takes, or that switch's value: any\n"
           "other word, an unknown switch or a switch of another command is refused.\n"
           "\n"
           "  /ReplaceExistingFile True    replace an existing backup file without asking\n"
           "  /IgnoreRestoreWarning True   do not ask before overwriting the workspace\n"
           "  /IgnoreIf12TablesExist True  do not ask when the workspace has version 12 tables\n"
           "  /Quiet True                  say nothing when the job succeeds (errors and\n"
           "                               warnings are still written in full)\n"
           "  /Summary <file or ->         append one JSON line per job to <file> (- is\n"
           "                               standard output; the program's other lines then\n"
           "                               go to standard error)\n"
           "Yes-or-no switches take True, Yes or 1 for yes and False, No, 0 or \"\" for no\n"
           "(any case); any other value is a usage error. Without a terminal to ask on,\n"
           "a question is answered no.\n"
           "\n"
           "Exit codes:\n"
           "  0  done\n"
           "  1  failed (the error report was printed)\n"
           "  2  usage error: an unknown command; a word, a switch or a value the command\n"
           "     does not take; a missing option; a switch without its value; an argument\n"
           "     that cannot be used (not UTF-8, both quote characters)\n"
           "  3  not done: a question was not confirmed\n"
           "  4  done, with warnings (for example a missing overflow row, or attribute\n"
           "     rows a restore skipped as repeats of earlier ones)\n";
}

std::string CTQDBBackupApp::VersionText() {
    // The wizard's module is only looked for here, never loaded.
    std::string gui = "not built in";
#if TQ_HAVE_GUI
    const std::string module = WizardModulePath();
    // R_OK only tests that the file can be read. The path shown is the one WizardModulePath chose,
    // which is the installed location when no candidate exists.
    gui = access(module.c_str(), R_OK) == 0 ? "module " + module : "module missing (" + module + ")";
#endif
    return FormatA(
        "tqdbbackup %s\n"
        "SQLite library %s\n"
        "zstd library %s (compressed backups)\n"
        "ODBC backend: built in\n"
        "GUI (wizard): %s\n",
        TQ_VERSION, db::sqlite::LibraryVersion(), ZstdLibraryVersion().c_str(), gui.c_str());
}

int CTQDBBackupApp::InitInstance(const std::u16string& commandLine) {
    comInitialised_ = true;  // nothing to initialise for the object model here

    // pos indexes the character after the first switch sign, so "--help" gives the word "-help"
    // and "/?" gives "?".
    const std::size_t pos = FindNextSwitch(commandLine, 0);
    if (pos == kNoSwitch) return RunWizard();

    // text runs from the command name to the end of the line; word is only the name, up to the
    // first blank or tab.
    const std::u16string_view text = std::u16string_view(commandLine).substr(pos);
    std::u16string_view word = text.substr(0, text.find_first_of(u" \t"));
    if (word == u"?" || word == u"h" || word == u"-help" || IEquals(word, u"help")) {
        std::fputs(UsageText(), stdout);
        return kExitDone;
    }
    if (IEquals(word, u"-version") || IEquals(word, u"Version")) {
        std::fputs(VersionText().c_str(), stdout);
        return kExitDone;
    }

    // The progress line, on a terminal only: logs stay free of it.
    const bool all = IStartsWith(text, u"BackupAll ") || IEquals(word, u"BackupAll");
    // The prefix tests keep the rule that a command is known by its first letters: /BackupNow
    // takes the Backup label and flow. /BackupAll also gets the Backup label, because it starts
    // with Backup.
    const char* label = IStartsWith(text, u"Backup")    ? "Backup"
                        : IStartsWith(text, u"Restore") ? "Restore"
                        : IStartsWith(text, u"Verify")  ? "Verify"
                                                        : "";
    // A quiet run shows no progress either; its trace text is held back
    // until the run turns out not to succeed.
    const bool quiet = IsYes(ReadOptions(commandLine, {u"Quiet "})[0]);
    std::optional<TerminalProgress> progress;
    // Progress is shown only when standard error is a terminal, so redirected logs never receive
    // the progress line.
    if (isatty(2) && !quiet) {
        progress.emplace(stderr, label);
        ui::SetCurrentProgress(&*progress);
    }
    TerminalTrace trace(stderr, progress ? &*progress : nullptr, quiet);
    SetTraceDevice(&trace);
    // Declared after progress and trace, so it is destroyed before them. The global pointers are
    // cleared while the objects they point to still exist.
    struct ProgressReset {
        ~ProgressReset() {
            ui::SetCurrentProgress(nullptr);
            ClearTraceDevice();
        }
    } progressReset;

    // BackupAll is tested first, because its name also starts with Backup and would otherwise run
    // the single backup.
    if (all) return BackupAllFromCommandLine(commandLine);
    if (IStartsWith(text, u"Backup")) return BackupFromCommandLine(commandLine);
    if (IStartsWith(text, u"Restore")) return RestoreFromCommandLine(commandLine);
    if (IStartsWith(text, u"Verify")) return VerifyFromCommandLine(commandLine);

    const std::u16string near = SuggestCommand(word);
    // pos - 1 takes in the switch sign, so the message quotes the command as it was typed, for
    // example "/Bakup".
    const std::u16string_view given = std::u16string_view(commandLine).substr(pos - 1, word.size() + 1);
    std::string problem = "unknown command '" + Narrow(VisibleText(given)) + "'";
    if (!near.empty()) problem += "; did you mean /" + Narrow(near) + "?";
    return UsageError(problem);
}

// Only resets the flag that InitInstance set; it always returns 0.
int CTQDBBackupApp::ExitInstance() {
    comInitialised_ = false;
    return 0;
}

std::u16string CTQDBBackupApp::GetWorkspacesFolder() {
    // The name is qualified to reach the free function; unqualified, it would find this member and
    // call itself.
    return tq::GetWorkspacesFolder(ProgramFolder());
}

int CTQDBBackupApp::RunWizard() {
#if TQ_HAVE_GUI
    // A server gets the program without the wizard (a package of its own):
    // say which package brings it, whether or not there is a display.
    const std::string module = WizardModulePath();
    // An empty path means the program's own location is unknown. F_OK tests only that the file
    // exists; a module that fails to load is reported later by RunWizardModule.
    if (module.empty() || access(module.c_str(), F_OK) != 0) {
        std::fprintf(stderr,
                     "tqdbbackup: the wizard is not installed (no %s): it comes with the %s package; for "
                     "unattended jobs use /Backup or /Restore (see --help).\n",
                     module.empty() ? "module" : module.c_str(), TQ_GUI_PACKAGE);
        return kExitUsage;
    }
    // Without a display Qt would abort: say what is missing instead.
    std::string display;
    // The module is checked before the display, so a server without the GUI package is told which
    // package is missing even when it also has no display. CheckDisplay fills display with the
    // value that the unreachable message names.
    switch (CheckDisplay(display)) {
        case DisplayState::None:
            std::fputs(
                "tqdbbackup: the wizard needs a display (DISPLAY or WAYLAND_DISPLAY is not set); for "
                "unattended "
                "jobs use /Backup or /Restore (see --help).\n",
                stderr);
            return kExitUsage;
        case DisplayState::Unreachable:
            std::fprintf(
                stderr,
                "tqdbbackup: the wizard cannot open a window: no X server answers at DISPLAY=%s; for "
                "unattended jobs use /Backup or /Restore (see --help).\n",
                display.c_str());
            return kExitUsage;
        case DisplayState::Reachable:
            break;
    }
    // The wizard's own exit code becomes the process exit code.
    return RunWizardModule(ProgramFolder());
#else
    // This build has no wizard, so the only answer is the message and the usage exit code.
    std::fputs(
        "tqdbbackup: this build has no wizard (built with -DTQ_GUI=OFF); use /Backup or /Restore (see "
        "--help).\n",
        stderr);
    return kExitUsage;
#endif
}

}  // namespace tq

// The unattended backup of a whole installation: /BackupAll backs up every
// workspace of the catalogue into one folder, one file per workspace and
// run, goes on after a workspace that fails, and with /Keep deletes the
// oldest backups of the workspaces just backed up.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "dataservices/tqdbbackup/tqcatalogue/catalogue.h"
#include "dataservices/tqdbbackup/tqdbbackup/backupall.h"
#include "dataservices/tqdbbackup/tqdbbackup/commandline.h"
#include "dataservices/tqdbbackup/tqdbbackup/terminalui.h"
#include "dataservices/tqdbbackup/tqdbbackup/tqdbbackupapp.h"
#include "dataservices/tqdbbackup/tqjobs/jobs.h"
#include "diagnostics/errordialog.h"
#include "platform/crt/files.h"
#include "platform/crt/format.h"
#include "platform/crt/interrupt.h"
#include "platform/crt/utf.h"

namespace tq {

namespace {

// Nothing is asked: each backup gets a file name of its own.
class NoQuestions final : public itqJobQuestions {
  public:
    bool Confirm(JobQuestion, const std::u16string&, unsigned) override { return false; }
};

std::string Size(std::uint64_t bytes) {
    static const char* const units[] = {"B", "kB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes);
    int i = 0;
    while (value >= 1000 && i < 4) {
        value /= 1000;
        ++i;
    }
    return i == 0 ? FormatA("%llu B", static_cast<unsigned long long>(bytes))
                  : FormatA("%.1f %s", value, units[i]);
}

std::uint64_t FileBytes(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// A file name for the workspace's backup that no file has yet: a second
// backup within the same second gets a number.
std::string FreeFileName(const std::string& folder, const std::string& safeName, std::time_t when,
                         bool compress) {
    for (int n = 1;; ++n) {
        const std::string name = BackupAllFileName(safeName, when, n, compress);
        if (!FileExists(Widen(folder + "/" + name))) return name;
    }
}

int Usage(const std::u16string& text) {
    ui::MessageBox(text, u"", ui::MB_OK);
    return kExitUsage;
}

}  // namespace

int CTQDBBackupApp::BackupAllFromCommandLine(const std::u16string& commandLine) {
    TerminalUserInterface terminal(stdin, stderr, false);
    ui::SetCurrent(&terminal);
    struct Reset {
        ~Reset() { ui::SetCurrent(nullptr); }
    } reset;

    const std::vector<std::u16string> options =
        ReadOptions(commandLine, {u"BackupFolder ", u"Keep ", u"Compress ", u"Catalogue "});
    const std::u16string& folderOption = options[0];
    if (folderOption.empty())
        return Usage(u"Please provide the folder to write the backups to (/BackupFolder)");
    // Absolute: a job takes a relative file name as inside its workspace.
    std::string folder;
    char* absolute = nullptr;
    if (ToNativePath(folderOption, folder) != 0 || !CanEnterFolder(folderOption) ||
        (absolute = ::realpath(folder.c_str(), nullptr)) == nullptr)
        return Usage(FormatW(u"The backup folder %ls is not a folder that can be entered", folderOption));
    folder = absolute;
    std::free(absolute);
    std::size_t keep = 0;
    if (!options[1].empty()) {
        const std::string text = Narrow(options[1]);
        if (text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos ||
            std::stoul(text) == 0)
            return Usage(FormatW(u"/Keep %ls is not a number of backups to keep (1 or more)", options[1]));
        keep = std::stoul(text);
    }
    const CompressOption compressOption = ReadCompressOption(options[2]);
    if (compressOption == CompressOption::Unknown)
        return Usage(FormatW(u"/Compress %ls is not known: use /Compress zstd (or none)", options[2]));
    const bool compress = compressOption == CompressOption::Zstd;

    // The catalogue: its failures end the run before any backup.
    std::vector<CatalogueEntry> entries;
    {
        const std::u16string& given = options[3];
        const std::u16string ini = given.empty() ? CataloguePath(ProgramFolder()) : given;
        const std::u16string step = FormatW(u"Reading the workspace catalogue named by %ls", ini);
        TQComException ex(u"CTQDBBackupApp::BackupAllFromCommandLine", 1);
        RunFrontEnd(ex, TQ_HERE, [&] {
            ex.Step(step.c_str());
            LoadWorkspaceCatalogue(
                ex, given.empty() ? GetWorkspacesFolder() : GetWorkspacesFolderFromFile(given), entries);
        });
        if (FAILED(ex.hr)) {
            ShowErrorDialog(ex);
            return kExitFailed;
        }
    }

    NoQuestions questions;
    int worst = kExitDone;
    std::size_t done = 0, warned = 0, failed = 0;
    std::uint64_t totalBytes = 0;
    const auto runStart = std::chrono::steady_clock::now();
    // A signal stops the whole run, not only the workspace under way: the
    // scope keeps it noted from one workspace's job to the next.
    InterruptScope interrupts;
    std::size_t stoppedAt = entries.size();
    for (const CatalogueEntry& entry : entries) {
        const std::string safe = SafeBackupName(entry.name);
        const std::string name = FreeFileName(folder, safe, std::time(nullptr), compress);
        const std::string path = folder + "/" + name;
        JobRequest request;
        request.mode = JobMode::Backup;
        request.workspace = entry.folder;
        request.file = Widen(path);
        request.compress = compress;
        request.texts = kCommandLineJobTexts;
        const int warningsBefore = terminal.Warnings();
        const auto start = std::chrono::steady_clock::now();
        const std::u16string step = FormatW(u"Backing up the workspace %ls (%ls)", entry.name, entry.folder);
        TQComException ex(u"CTQDBBackupApp::BackupAllFromCommandLine", 1);
        JobResult result;
        RunFrontEnd(ex, TQ_HERE, [&] {
            ex.Step(step.c_str());
            result = RunJobSteps(ex, request, questions);
        });
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (FAILED(ex.hr) || result.outcome != JobOutcome::Done) {
            if (FAILED(ex.hr)) ShowErrorDialog(ex);
            ++failed;
            worst = kExitFailed;
            std::printf("%s: failed, %.1f s\n", Narrow(entry.name).c_str(), seconds);
            std::fflush(stdout);
            if (PendingInterrupt() != 0) {
                stoppedAt = static_cast<std::size_t>(&entry - entries.data()) + 1;
                break;
            }
            continue;
        }
        const bool warnings = result.warnings > 0 || terminal.Warnings() > warningsBefore;
        const std::uint64_t bytes = FileBytes(path);
        totalBytes += bytes;
        ++done;
        if (warnings) {
            ++warned;
            if (worst == kExitDone) worst = kExitWarnings;
        }
        std::printf("%s: %s, %s, %.1f s, %s\n", Narrow(entry.name).c_str(),
                    warnings ? "done with warnings" : "done", Size(bytes).c_str(), seconds, path.c_str());
        std::fflush(stdout);
        if (keep == 0) continue;
        std::vector<std::string> deleted, notDeleted;
        KeepNewestBackups(folder, safe, keep, deleted, notDeleted);
        for (const std::string& old : deleted) std::printf("  deleted %s/%s\n", folder.c_str(), old.c_str());
        for (const std::string& old : notDeleted) {
            std::fprintf(stderr, "tqdbbackup: could not delete the old backup %s/%s\n", folder.c_str(),
                         old.c_str());
            if (worst == kExitDone) worst = kExitWarnings;
        }
        std::fflush(stdout);
    }
    if (stoppedAt < entries.size() || PendingInterrupt() != 0) {
        worst = kExitFailed;
        std::fprintf(stderr,
                     "tqdbbackup: the run was stopped by %s; %zu of %zu workspaces were not backed up\n",
                     InterruptName(PendingInterrupt()), entries.size() - stoppedAt, entries.size());
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - runStart).count();
    std::printf("%zu of %zu workspaces backed up (%zu with warnings, %zu failed), %s in %.1f s\n", done,
                entries.size(), warned, failed, Size(totalBytes).c_str(), seconds);
    std::fflush(stdout);
    return worst;
}

}  // namespace tq

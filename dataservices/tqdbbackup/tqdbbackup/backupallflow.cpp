// The unattended backup of a whole installation: /BackupAll backs up every
// workspace of the catalogue into one folder, one file per workspace and
// run, and with the /Keep rules deletes the older backups of the workspaces
// just backed up.
//
// Each workspace is backed up by a process of its own (this program again,
// with /Backup): a driver that crashes, a backup that hangs past the time
// limit, or one killed from outside fails that workspace alone, and the run
// goes on to the next and ends with its summary.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>

#include "dataservices/tqdbbackup/tqcatalogue/catalogue.h"
#include "dataservices/tqdbbackup/tqdbbackup/backupall.h"
#include "dataservices/tqdbbackup/tqdbbackup/commandline.h"
#include "dataservices/tqdbbackup/tqdbbackup/retention.h"
#include "dataservices/tqdbbackup/tqdbbackup/terminalui.h"
#include "dataservices/tqdbbackup/tqdbbackup/tqdbbackupapp.h"
#include "dataservices/tqdbbackup/tqjobs/jobs.h"
#include "diagnostics/errordialog.h"
#include "platform/crt/childprocess.h"
#include "platform/crt/files.h"
#include "platform/crt/format.h"
#include "platform/crt/interrupt.h"
#include "platform/crt/utf.h"

namespace tq {

namespace {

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

int Usage(const std::u16string& text) {
    ui::MessageBox(text, u"", ui::MB_OK);
    return kExitUsage;
}

// A count given to a switch: empty when absent; else 1 to max, or a usage
// error that names the switch.
bool ReadCount(const std::u16string& value, const char16_t* name, unsigned long max, unsigned long& count,
               std::u16string& error) {
    count = 0;
    if (value.empty()) return true;
    const std::string text = Narrow(value);
    if (text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(text) == 0 || std::stoul(text) > max) {
        error = FormatW(u"/%ls %ls is not a number from 1 to %lu", name, value, max);
        return false;
    }
    count = std::stoul(text);
    return true;
}

// What became of one workspace's backup process.
struct WorkspaceOutcome {
    int code = kExitFailed;  // kExitDone, kExitWarnings or kExitFailed
    std::string reason;      // why it failed, when the process itself could not say
};

WorkspaceOutcome Interpret(const ChildResult& child, unsigned timeLimit) {
    WorkspaceOutcome outcome;
    if (child.startError != 0) {
        outcome.reason =
            FormatA("the backup process could not be started: %s", std::strerror(child.startError));
    } else if (child.timedOut) {
        outcome.reason =
            FormatA("the backup took longer than the time limit of %u s and was stopped%s", timeLimit,
                    child.killed ? " (killed with SIGKILL: it did not end after SIGTERM)" : "");
    } else if (child.signal != 0 && child.signal == child.forwardedSignal) {
        outcome.reason = FormatA("stopped by %s", SignalName(child.signal).c_str());
    } else if (child.signal != 0) {
        outcome.reason = FormatA("the backup process ended abruptly by %s", SignalName(child.signal).c_str());
    } else if (child.exitCode == kExitDone || child.exitCode == kExitWarnings) {
        outcome.code = child.exitCode;
    } else if (child.exitCode != kExitFailed) {
        // The process reported it on standard error; a usage error here is
        // a value it cannot take from the catalogue.
        outcome.reason = FormatA("the backup process ended with exit code %d", child.exitCode);
    }
    return outcome;
}

// The backup of one workspace into path, in a process of its own.
ChildResult BackUpInChild(const CatalogueEntry& entry, const std::string& path, unsigned timeLimit) {
    ChildRequest request;
    request.program = "/proc/self/exe";
    // The claimed name exists (empty) until the backup replaces it.
    request.args = {"tqdbbackup",          "/Backup", "/WorkspaceLocation",   Utf16ToUtf8(entry.folder),
                    "/BackupFileLocation", path,      "/ReplaceExistingFile", "True"};
    request.timeLimitSeconds = timeLimit;
    return RunChild(request);
}

}  // namespace

int CTQDBBackupApp::BackupAllFromCommandLine(const std::u16string& commandLine) {
    TerminalUserInterface terminal(stdin, stderr, false);
    ui::SetCurrent(&terminal);
    struct Reset {
        ~Reset() { ui::SetCurrent(nullptr); }
    } reset;

    const std::vector<std::u16string> options =
        ReadOptions(commandLine, {u"BackupFolder ", u"Keep ", u"Compress ", u"Catalogue ", u"KeepDaily ",
                                  u"KeepWeekly ", u"KeepMonthly ", u"DryRun ", u"TimeLimit "});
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
    RetentionRules rules;
    unsigned long timeLimit = 0;
    {
        std::u16string error;
        const struct {
            const std::u16string& value;
            const char16_t* name;
            unsigned long max;
            unsigned long* out;
        } counts[] = {{options[4], u"KeepDaily", 100000, nullptr},
                      {options[5], u"KeepWeekly", 100000, nullptr},
                      {options[6], u"KeepMonthly", 100000, nullptr},
                      {options[1], u"Keep", 100000, nullptr},
                      {options[8], u"TimeLimit", 7 * 24 * 3600, &timeLimit}};
        unsigned long value[4] = {};
        for (std::size_t i = 0; i < std::size(counts); ++i) {
            unsigned long& out = counts[i].out ? *counts[i].out : value[i];
            if (!ReadCount(counts[i].value, counts[i].name, counts[i].max, out, error)) return Usage(error);
        }
        rules.daily = value[0];
        rules.weekly = value[1];
        rules.monthly = value[2];
        rules.last = value[3];
    }
    const CompressOption compressOption = ReadCompressOption(options[2]);
    if (compressOption == CompressOption::Unknown)
        return Usage(FormatW(u"/Compress %ls is not known: use /Compress zstd (or none)", options[2]));
    const bool compress = compressOption == CompressOption::Zstd;
    const bool dryRun = !options[7].empty() && IsSwitchOn(options[7]);

    // The catalogue: its failures end the run before any backup.
    std::vector<CatalogueEntry> entries;
    {
        const std::u16string ini = options[3].empty() ? ProgramFolder() + u"/Broker.ini" : options[3];
        const std::u16string step = FormatW(u"Reading the workspace catalogue named by %ls", ini);
        TQComException ex(u"CTQDBBackupApp::BackupAllFromCommandLine", 1);
        RunFrontEnd(ex, TQ_HERE, [&] {
            ex.Step(step.c_str());
            LoadWorkspaceCatalogue(ex, GetWorkspacesFolderFromFile(ini), entries);
        });
        if (FAILED(ex.hr)) {
            ShowErrorDialog(ex);
            return kExitFailed;
        }
    }
    const std::vector<std::string> pools = BackupPoolNames(entries);

    int worst = kExitDone;
    std::size_t done = 0, warned = 0, failed = 0;
    std::uint64_t totalBytes = 0;
    // Every file this run wrote, by pool: never deleted by this run, even
    // when the catalogue names one workspace twice.
    std::map<std::string, std::set<std::string>> written;
    const auto runStart = std::chrono::steady_clock::now();
    // A signal stops the whole run, not only the workspace under way: the
    // scope keeps it noted, and the child under way is given it.
    InterruptScope interrupts;
    std::size_t stoppedAt = entries.size();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const CatalogueEntry& entry = entries[i];
        const std::string& pool = pools[i];
        const std::string name = Narrow(entry.name);
        if (dryRun) {
            const std::time_t now = std::time(nullptr);
            const std::string file = NextBackupName(folder, pool, now, compress);
            std::printf("%s: would back up %s into %s/%s\n", name.c_str(), Utf16ToUtf8(entry.folder).c_str(),
                        folder.c_str(), file.c_str());
            std::vector<PoolFile> files = ListPool(folder, pool);
            PoolFile planned;
            if (ParsePoolFileName(file, pool, planned)) {
                planned.backup = true;
                files.push_back(planned);
            }
            std::set<std::string>& own = written[pool];
            own.insert(file);
            for (const std::string& old : BackupsToDelete(files, own, rules, now))
                std::printf("  would delete %s/%s\n", folder.c_str(), old.c_str());
            std::fflush(stdout);
            continue;
        }

        const auto start = std::chrono::steady_clock::now();
        ClaimedName claim;
        WorkspaceOutcome outcome;
        if (const int err = ClaimBackupName(folder, pool, std::time(nullptr), compress, claim)) {
            outcome.reason =
                FormatA("cannot create a backup file in %s: %s", folder.c_str(), std::strerror(err));
        } else {
            outcome = Interpret(BackUpInChild(entry, claim.path, static_cast<unsigned>(timeLimit)),
                                static_cast<unsigned>(timeLimit));
            if (outcome.code == kExitFailed) ReleaseClaim(claim);
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (outcome.code == kExitFailed) {
            if (!outcome.reason.empty())
                std::fprintf(stderr, "tqdbbackup: the backup of the workspace %s (%s) failed: %s\n",
                             name.c_str(), Utf16ToUtf8(entry.folder).c_str(), outcome.reason.c_str());
            ++failed;
            worst = kExitFailed;
            std::printf("%s: failed%s%s%s, %.1f s\n", name.c_str(), outcome.reason.empty() ? "" : " (",
                        outcome.reason.c_str(), outcome.reason.empty() ? "" : ")", seconds);
            std::fflush(stdout);
            if (PendingInterrupt() != 0) {
                stoppedAt = i + 1;
                break;
            }
            continue;
        }
        written[pool].insert(claim.name);
        const bool warnings = outcome.code == kExitWarnings;
        const std::uint64_t bytes = FileBytes(claim.path);
        totalBytes += bytes;
        ++done;
        if (warnings) {
            ++warned;
            if (worst == kExitDone) worst = kExitWarnings;
        }
        std::printf("%s: %s, %s, %.1f s, %s\n", name.c_str(), warnings ? "done with warnings" : "done",
                    Size(bytes).c_str(), seconds, claim.path.c_str());
        std::fflush(stdout);
        if (!rules.Any()) continue;
        std::vector<std::string> deleted, notDeleted;
        DeleteBackups(folder, pool,
                      BackupsToDelete(ListPool(folder, pool), written[pool], rules, std::time(nullptr)),
                      deleted, notDeleted);
        for (const std::string& old : deleted) std::printf("  deleted %s/%s\n", folder.c_str(), old.c_str());
        for (const std::string& old : notDeleted) {
            std::fprintf(stderr, "tqdbbackup: could not delete the old backup %s/%s\n", folder.c_str(),
                         old.c_str());
            if (worst == kExitDone) worst = kExitWarnings;
        }
        std::fflush(stdout);
        if (PendingInterrupt() != 0) {
            stoppedAt = i + 1;
            break;
        }
    }
    if (stoppedAt < entries.size() || PendingInterrupt() != 0) {
        worst = kExitFailed;
        std::fprintf(stderr,
                     "tqdbbackup: the run was stopped by %s; %zu of %zu workspaces were not backed up\n",
                     InterruptName(PendingInterrupt()), entries.size() - stoppedAt, entries.size());
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - runStart).count();
    if (dryRun)
        std::printf("dry run: %zu workspaces would be backed up; nothing was written or deleted\n",
                    entries.size());
    else
        std::printf("%zu of %zu workspaces backed up (%zu with warnings, %zu failed), %s in %.1f s\n", done,
                    entries.size(), warned, failed, Size(totalBytes).c_str(), seconds);
    std::fflush(stdout);
    return worst;
}

}  // namespace tq

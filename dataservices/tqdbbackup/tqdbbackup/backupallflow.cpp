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
#include <sstream>

#include "dataservices/tqdbbackup/tqcatalogue/catalogue.h"
#include "dataservices/tqdbbackup/tqdbbackup/backupall.h"
#include "dataservices/tqdbbackup/tqdbbackup/backupallmetrics.h"
#include "dataservices/tqdbbackup/tqdbbackup/commandline.h"
#include "dataservices/tqdbbackup/tqdbbackup/retention.h"
#include "dataservices/tqdbbackup/tqdbbackup/runsummary.h"
#include "dataservices/tqdbbackup/tqdbbackup/runsummaryreader.h"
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

using Clock = std::chrono::steady_clock;

// Decimal units with one decimal: 1234567 bytes give 1.2 MB; below 1000 the exact count is shown,
// and TB is the largest unit.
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

// -1 when the file cannot be examined; callers treat negative values as 0 when adding or printing.
long long FileBytes(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// steady_clock, so a change of the system time does not change the durations.
double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

int Usage(const std::u16string& text) {
    return UsageError(Narrow(text));
}

// A count given to a switch: empty when absent; else 1 to max, or a usage
// error that names the switch.
bool ReadCount(const std::u16string& value, const char16_t* name, unsigned long max, unsigned long& count,
               std::u16string& error) {
    // count stays 0 for an absent switch, which the retention rules and the time limit receive as
    // not given.
    count = 0;
    if (value.empty()) return true;
    const std::string text = Narrow(value);
    // At most nine digits keeps stoul within range; /Keep 0, /Keep 1x and /Keep 100001 are all
    // refused.
    if (text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(text) == 0 || std::stoul(text) > max) {
        error = FormatW(u"/%ls %ls is not a number from 1 to %lu", name, value, max);
        return false;
    }
    count = std::stoul(text);
    return true;
}

// A JSON object with more members after those JobSummaryJson writes.
std::string WithMembers(std::string json, const std::string& members) {
    // Relies on json ending with its closing brace: {"a":1} with ,"name":"x" gives
    // {"a":1,"name":"x"}.
    json.pop_back();  // the closing brace
    return json + members + "}";
}

std::string JsonMember(const char* key, const std::string& text) {
    // The leading comma lets the member follow those already written; AppendJsonString escapes the
    // text.
    std::string out = FormatA(",\"%s\":", key);
    AppendJsonString(out, text);
    return out;
}

// What /BackupAll takes, in the order of the values read; anything else on
// its line is a usage error.
const std::vector<OptionRule> kBackupAllRules = {
    {u"BackupFolder ", OptionValue::Required},
    {u"Keep ", OptionValue::Required},
    {u"Compress "},
    {u"Catalogue ", OptionValue::Required},
    {u"KeepDaily ", OptionValue::Required},
    {u"KeepWeekly ", OptionValue::Required},
    {u"KeepMonthly ", OptionValue::Required},
    {u"DryRun ", OptionValue::YesNo},
    {u"TimeLimit ", OptionValue::Required},
    {u"Quiet ", OptionValue::YesNo},
    {u"Summary ", OptionValue::Required},
    {u"Metrics ", OptionValue::Required},
};

struct Options {
    std::string folder;  // absolute
    RetentionRules rules;
    unsigned timeLimit = 0;
    bool compress = false;
    bool dryRun = false;
    bool quiet = false;
    std::u16string catalogue;
    std::u16string summary;  // empty: none
    std::u16string metrics;  // empty: none
};

// What became of one workspace.
struct WorkspaceResult {
    JobSummary job;      // as the summary gives it
    std::string name;    // the display name
    std::string reason;  // why it failed, when its backup process could not say
    // When the workspace's result was settled; it goes into the metrics.
    std::time_t ended = 0;
};

// The run over the catalogue: one workspace after the other, each in a
// process of its own, then the summary.
class BackupAllRun {
  public:
    // pools_ is built from entries_ after the move, which works because members are initialised in
    // declaration order and entries_ is declared first.
    BackupAllRun(const Options& options, std::vector<CatalogueEntry> entries, SummaryWriter& summary)
        : options_(options),
          entries_(std::move(entries)),
          pools_(BackupPoolNames(entries_)),
          summary_(summary),
          out_(summary.ToStandardOutput() ? stderr : stdout) {}

    int Run() {
        const auto start = Clock::now();
        // A signal stops the whole run, not only the workspace under way: the
        // scope keeps it noted, and the child under way is given it.
        InterruptScope interrupts;
        // next survives the loop as the first entry not started. Example: with 10 entries and a
        // signal during the fourth, the fourth ends as a failure inside BackUp, next becomes 4 as
        // the loop stops, and the message says 6 of 10.
        std::size_t next = 0;
        for (; next < entries_.size() && PendingInterrupt() == 0; ++next) {
            if (options_.dryRun)
                DryRun(next);
            else
                BackUp(next);
        }
        if (options_.dryRun) {
            std::fprintf(out_, "dry run: %zu workspaces would be backed up; nothing was written or deleted\n",
                         entries_.size());
            std::fflush(out_);
            return kExitDone;
        }
        std::string stopped;
        if (const int signal = PendingInterrupt()) {
            worst_ = kExitFailed;
            stopped = FormatA("the run was stopped by %s; %zu of %zu workspaces were not backed up",
                              InterruptName(signal), entries_.size() - next, entries_.size());
            std::fprintf(stderr, "tqdbbackup: %s\n", stopped.c_str());
            // Each workspace not reached still gets a failed result and a summary line; failed_ is
            // not raised for them, but the final counts include them as not done.
            for (std::size_t i = next; i < entries_.size(); ++i) {
                WorkspaceResult result = Begin(i);
                result.job.error = "not backed up: " + stopped;
                result.ended = std::time(nullptr);
                results_.push_back(result);
                Summarise(results_.back());
            }
        }
        const double seconds = SecondsSince(start);
        Finish(seconds, stopped);
        return worst_;
    }

  private:
    // exitCode starts at kExitFailed, so any path that never hears from the backup counts as a
    // failure.
    WorkspaceResult Begin(std::size_t i) const {
        WorkspaceResult result;
        result.name = Narrow(entries_[i].name);
        result.job.command = "Backup";
        result.job.workspace = Utf16ToUtf8(entries_[i].folder);
        result.job.exitCode = kExitFailed;  // until its backup says otherwise
        return result;
    }

    void DryRun(std::size_t i) {
        const std::string& pool = pools_[i];
        // Each workspace takes its own time, as the real run does at its claim.
        const std::time_t now = std::time(nullptr);
        const std::string file = NextBackupName(options_.folder, pool, now, options_.compress);
        std::fprintf(out_, "%s: would back up %s into %s/%s\n", Narrow(entries_[i].name).c_str(),
                     Utf16ToUtf8(entries_[i].folder).c_str(), options_.folder.c_str(), file.c_str());
        std::vector<PoolFile> files = ListPool(options_.folder, pool);
        PoolFile planned;
        // The planned name is added to the listing as a backup, so the rules count it as they
        // would once it is written.
        if (ParsePoolFileName(file, pool, planned)) {
            planned.backup = true;
            files.push_back(planned);
        }
        // The planned name joins the pool's written set, so BackupsToDelete never offers it, and a
        // pool named twice keeps both planned names.
        std::set<std::string>& own = written_[pool];
        own.insert(file);
        for (const std::string& old : BackupsToDelete(files, own, options_.rules, now))
            std::fprintf(out_, "  would delete %s/%s\n", options_.folder.c_str(), old.c_str());
        std::fflush(out_);
    }

    void BackUp(std::size_t i) {
        const std::string& pool = pools_[i];
        WorkspaceResult result = Begin(i);
        const auto start = Clock::now();
        ClaimedName claim;
        // A failed claim runs no backup process and ends as a failure with reason set.
        if (const int err =
                ClaimBackupName(options_.folder, pool, std::time(nullptr), options_.compress, claim)) {
            result.reason =
                FormatA("cannot create a backup file in %s: %s", options_.folder.c_str(), std::strerror(err));
        } else {
            result.job.file = claim.path;
            BackUpInChild(claim.path, result);
            // On failure the empty placeholder is given back; on success the backup has already
            // replaced it.
            if (result.job.exitCode == kExitFailed) ReleaseClaim(claim);
        }
        result.job.seconds = SecondsSince(start);
        result.ended = std::time(nullptr);
        if (result.job.exitCode == kExitFailed) {
            // An error from the child's summary line is kept; reason fills in only when there is
            // none.
            if (result.job.error.empty()) result.job.error = result.reason;
            // With reason empty, the child has already written its own report to standard error.
            if (!result.reason.empty())
                std::fprintf(stderr, "tqdbbackup: the backup of the workspace %s (%s) failed: %s\n",
                             result.name.c_str(), result.job.workspace.c_str(), result.reason.c_str());
            ++failed_;
            worst_ = kExitFailed;
            std::fprintf(out_, "%s: failed%s%s%s, %.1f s\n", result.name.c_str(),
                         result.reason.empty() ? "" : " (", result.reason.c_str(),
                         result.reason.empty() ? "" : ")", result.job.seconds);
            std::fflush(out_);
        } else {
            // Recorded before Retain, so the file just written is never among those deleted.
            written_[pool].insert(claim.name);
            const bool warnings = result.job.exitCode == kExitWarnings;
            // Taken after the backup replaced the placeholder; -1 if the file cannot be examined,
            // printed as 0 B.
            result.job.bytes = FileBytes(claim.path);
            ++done_;
            if (warnings) {
                ++warned_;
                if (worst_ == kExitDone) worst_ = kExitWarnings;
            }
            // Warnings are printed even in quiet mode.
            if (warnings || !options_.quiet) {
                std::fprintf(out_, "%s: %s, %s, %.1f s, %s\n", result.name.c_str(),
                             warnings ? "done with warnings" : "done",
                             Size(static_cast<std::uint64_t>(std::max(result.job.bytes, 0LL))).c_str(),
                             result.job.seconds, claim.path.c_str());
                std::fflush(out_);
            }
            // Retention runs only after a success; a failed workspace keeps all its older backups.
            Retain(pool);
        }
        results_.push_back(result);
        Summarise(results_.back());
    }

    // The workspace's backup process, writing into path.
    void BackUpInChild(const std::string& path, WorkspaceResult& result) {
        ChildRequest request;
        // /proc/self/exe starts the running binary itself, not whatever program of that name is on
        // the path.
        request.program = "/proc/self/exe";
        // The claimed name exists (empty) until the backup replaces it. The
        // process's summary line comes back on its standard output.
        request.args = {"tqdbbackup",
                        "/Backup",
                        "/WorkspaceLocation",
                        result.job.workspace,
                        "/BackupFileLocation",
                        path,
                        "/ReplaceExistingFile",
                        "True",
                        "/Summary",
                        "-"};
        // Quiet mode is passed on so the child prints no more than the run does.
        if (options_.quiet) request.args.insert(request.args.end(), {"/Quiet", "True"});
        request.timeLimitSeconds = options_.timeLimit;
        const ChildResult child = RunChild(request);

        // Every line the child printed is tried as a summary; the last that reads supplies the
        // counts, error and hash.
        std::istringstream lines(child.output);
        for (std::string line; std::getline(lines, line);) {
            JobSummary reported;
            if (ReadJobSummaryJson(line, reported)) {
                result.job.rows = reported.rows;
                result.job.blobs = reported.blobs;
                result.job.warnings = reported.warnings;
                result.job.error = reported.error;
                result.job.sha256 = reported.sha256;
            }
        }
        // The checks below run in order, so a clean exit wins over a timeout, and a start error,
        // timeout or signal gives the reason before the exit code is looked at.
        result.job.exitCode = kExitFailed;
        // A backup that ended well as the time limit came is done.
        if (child.exited && (child.exitCode == kExitDone || child.exitCode == kExitWarnings)) {
            result.job.exitCode = child.exitCode;
            // A warning exit with no warning count still counts one, so the totals show it.
            if (child.exitCode == kExitWarnings && result.job.warnings == 0) result.job.warnings = 1;
        } else if (child.startError != 0) {
            result.reason =
                FormatA("the backup process could not be started: %s", std::strerror(child.startError));
        } else if (child.timedOut) {
            result.reason = FormatA(
                "the backup took longer than the time limit of %u s and was stopped%s", options_.timeLimit,
                child.killed ? " (killed with SIGKILL: it did not end after SIGTERM)" : "");
        } else if (child.signal != 0 && child.signal == child.forwardedSignal) {
            // A signal equal to the one this run passed on is the run's own stop, not a crash of
            // the backup.
            result.reason = FormatA("stopped by %s", SignalName(child.signal).c_str());
        } else if (child.signal != 0) {
            result.reason =
                FormatA("the backup process ended abruptly by %s", SignalName(child.signal).c_str());
        } else if (child.exitCode != kExitFailed) {
            // The process said why on standard error; a usage error here is a
            // catalogue value that the backup cannot take.
            result.reason = FormatA("the backup process ended with exit code %d", child.exitCode);
        }
        // A reason found here replaces any error the child reported.
        if (!result.reason.empty()) result.job.error = result.reason;
        // A child that exited with kExitFailed leaves reason empty; this text stands in only when
        // its summary gave no error either.
        if (result.job.exitCode == kExitFailed && result.job.error.empty())
            result.job.error = "the backup failed; its error report is on standard error";
    }

    // The retention rules over the pool just written to.
    void Retain(const std::string& pool) {
        if (!options_.rules.Any()) return;
        std::vector<std::string> deleted, notDeleted;
        // Files in written_[pool] are never offered for deletion; the rules are applied at the
        // time now, after the backup.
        DeleteBackups(options_.folder, pool,
                      BackupsToDelete(ListPool(options_.folder, pool), written_[pool], options_.rules,
                                      std::time(nullptr)),
                      deleted, notDeleted);
        if (!options_.quiet)
            for (const std::string& old : deleted)
                std::fprintf(out_, "  deleted %s/%s\n", options_.folder.c_str(), old.c_str());
        // An old backup that could not be deleted lowers a clean run to warnings and leaves a
        // failed one failed.
        for (const std::string& old : notDeleted) {
            std::fprintf(stderr, "tqdbbackup: could not delete the old backup %s/%s\n",
                         options_.folder.c_str(), old.c_str());
            if (worst_ == kExitDone) worst_ = kExitWarnings;
        }
        std::fflush(out_);
    }

    void Summarise(const WorkspaceResult& result) {
        // Each workspace adds one JSON line, its job summary with the display name as "name".
        if (!summary_.IsOpen()) return;
        if (const int err =
                summary_.WriteLine(WithMembers(JobSummaryJson(result.job), JsonMember("name", result.name))))
            SummaryFailed(err);
    }

    void SummaryFailed(int err) {
        // Reported once; later write errors stay silent but the run is already failed.
        if (summaryFailed_) return;
        summaryFailed_ = true;
        std::fprintf(stderr, "tqdbbackup: cannot write the summary to %s: %s\n",
                     Narrow(options_.summary).c_str(), std::strerror(err));
        // Monitoring would miss the run.
        worst_ = kExitFailed;
    }

    void Finish(double seconds, const std::string& stopped) {
        long long bytes = 0, rows = 0, blobs = 0;
        bool rowsKnown = true;
        int warnings = 0;
        for (const WorkspaceResult& r : results_) {
            if (r.job.exitCode == kExitFailed) continue;
            bytes += std::max(r.job.bytes, 0LL);
            warnings += r.job.warnings;
            // Rows and blobs are totalled only when every successful workspace reported them; one
            // negative value makes both totals -1.
            rowsKnown = rowsKnown && r.job.rows >= 0 && r.job.blobs >= 0;
            rows += r.job.rows;
            blobs += r.job.blobs;
        }
        const std::time_t ended = std::time(nullptr);
        // Metrics are written before the summary totals, so a metrics failure already shows in
        // worst_ there.
        if (!options_.metrics.empty()) WriteMetrics(ended);
        // The totals line is printed unless the run is quiet and every workspace was done without
        // warnings.
        if (!options_.quiet || worst_ != kExitDone) {
            std::fprintf(out_,
                         "%zu of %zu workspaces backed up (%zu with warnings, %zu failed), %s in %.1f s\n",
                         done_, entries_.size(), warned_, failed_,
                         Size(static_cast<std::uint64_t>(bytes)).c_str(), seconds);
            std::fflush(out_);
        }
        if (!summary_.IsOpen()) return;
        JobSummary total;
        total.command = "BackupAll";
        total.file = options_.folder;
        total.bytes = bytes;
        total.rows = rowsKnown ? rows : -1;
        total.blobs = rowsKnown ? blobs : -1;
        total.seconds = seconds;
        total.exitCode = worst_;
        total.warnings = warnings;
        total.error = !stopped.empty() ? stopped
                      : failed_ > 0    ? FormatA("%zu of %zu workspaces failed", failed_, entries_.size())
                                       : std::string();
        // failed here is every workspace not done, those a signal left out included, unlike
        // failed_ in the printed line.
        const std::string counts = FormatA(",\"workspaces\":%zu,\"done\":%zu,\"failed\":%zu", entries_.size(),
                                           done_, entries_.size() - done_);
        if (const int err = summary_.WriteLine(WithMembers(JobSummaryJson(total), counts)))
            SummaryFailed(err);
    }

    void WriteMetrics(std::time_t ended) {
        std::vector<WorkspaceMetrics> metrics;
        for (const WorkspaceResult& r : results_) {
            WorkspaceMetrics m;
            m.name = r.name;
            m.folder = r.job.workspace;
            m.ended = r.ended;
            m.exitCode = r.job.exitCode;
            // A failed workspace reports 0 bytes whatever the file holds.
            m.bytes = r.job.exitCode == kExitFailed
                          ? 0
                          : static_cast<unsigned long long>(std::max(r.job.bytes, 0LL));
            m.seconds = r.job.seconds;
            m.succeeded = r.job.exitCode != kExitFailed;
            metrics.push_back(m);
        }
        const std::string text =
            BackupAllMetricsText(metrics, ended, worst_, ReadMetricsFile(options_.metrics));
        if (const int err = WriteMetricsFile(options_.metrics, text)) {
            std::fprintf(stderr, "tqdbbackup: cannot write the metrics file %s: %s\n",
                         Narrow(options_.metrics).c_str(), std::strerror(err));
            // Monitoring would see last night's figures as tonight's.
            worst_ = kExitFailed;
        }
    }

    // A reference: the Options must outlive the run object, as they do in
    // BackupAllFromCommandLine.
    const Options& options_;
    const std::vector<CatalogueEntry> entries_;
    const std::vector<std::string> pools_;
    SummaryWriter& summary_;
    FILE* out_;  // the human lines: standard error when the summary takes standard output
    std::vector<WorkspaceResult> results_;
    // Every file this run wrote, by pool: never deleted by this run, even
    // when the catalogue names one workspace twice.
    std::map<std::string, std::set<std::string>> written_;
    // Only ever raised, from kExitDone to kExitWarnings to kExitFailed, never lowered.
    int worst_ = kExitDone;
    // failed_ counts workspaces tried and failed; those a signal left out are not in it.
    std::size_t done_ = 0, warned_ = 0, failed_ = 0;
    bool summaryFailed_ = false;
};

}  // namespace

int CTQDBBackupApp::BackupAllFromCommandLine(const std::u16string& commandLine) {
    TerminalUserInterface terminal(stdin, stderr, false);
    ui::SetCurrent(&terminal);
    // Reset clears the current interface on every return below, so it never points at terminal
    // once the function has ended.
    struct Reset {
        ~Reset() { ui::SetCurrent(nullptr); }
    } reset;

    const std::string misuse = CheckOptions(commandLine, kBackupAllRules);
    if (!misuse.empty()) return UsageError(misuse);
    // values follows the order of kBackupAllRules, so values[0] is BackupFolder and values[11] is
    // Metrics.
    const std::vector<std::u16string> values = ReadOptions(commandLine, OptionKeys(kBackupAllRules));
    Options options;
    const std::u16string& folderOption = values[0];
    if (folderOption.empty())
        return Usage(u"Please provide the folder to write the backups to (/BackupFolder)");
    // Absolute: a job takes a relative file name as inside its workspace.
    char* absolute = nullptr;
    // realpath also resolves links and fails for a folder that does not exist; its result is
    // allocated with malloc, hence std::free below.
    if (ToNativePath(folderOption, options.folder) != 0 || !CanEnterFolder(folderOption) ||
        (absolute = ::realpath(options.folder.c_str(), nullptr)) == nullptr)
        return Usage(FormatW(u"The backup folder %ls is not a folder that can be entered", folderOption));
    options.folder = absolute;
    std::free(absolute);
    {
        std::u16string error;
        unsigned long keep = 0, daily = 0, weekly = 0, monthly = 0, timeLimit = 0;
        // The counts accept 1 to 100000; the time limit accepts up to 604800 seconds, one week.
        if (!ReadCount(values[1], u"Keep", 100000, keep, error) ||
            !ReadCount(values[4], u"KeepDaily", 100000, daily, error) ||
            !ReadCount(values[5], u"KeepWeekly", 100000, weekly, error) ||
            !ReadCount(values[6], u"KeepMonthly", 100000, monthly, error) ||
            !ReadCount(values[8], u"TimeLimit", 7 * 24 * 3600, timeLimit, error))
            return Usage(error);
        options.rules = {keep, daily, weekly, monthly};
        options.timeLimit = static_cast<unsigned>(timeLimit);
    }
    const CompressOption compressOption = ReadCompressOption(values[2]);
    // An unknown /Compress value ends the run as a usage error before any file is touched.
    if (compressOption == CompressOption::Unknown)
        return Usage(FormatW(u"/Compress %ls is not known: use /Compress zstd (or none)", values[2]));
    options.compress = compressOption == CompressOption::Zstd;
    options.catalogue = values[3];
    options.dryRun = IsYes(values[7]);
    options.quiet = IsYes(values[9]);
    options.summary = values[10];
    options.metrics = values[11];
    if (!options.metrics.empty()) {
        // Everything up to and including the last "/": /var/lib/m/run.txt gives /var/lib/m/. With
        // no "/", npos plus one wraps to 0, the folder is empty and the current folder goes
        // unchecked.
        const std::u16string metricsFolder = options.metrics.substr(0, options.metrics.rfind(u'/') + 1);
        if (options.metrics.back() == u'/' || (!metricsFolder.empty() && !CanEnterFolder(metricsFolder)))
            return Usage(
                FormatW(u"/Metrics %ls is not a file in a folder that can be entered", options.metrics));
    }

    // The catalogue: its failures end the run before any backup.
    std::vector<CatalogueEntry> entries;
    {
        // ini only names the file in the step text; the folder itself is read again below by
        // GetWorkspacesFolder or GetWorkspacesFolderFromFile.
        const std::u16string ini =
            options.catalogue.empty() ? CataloguePath(ProgramFolder()) : options.catalogue;
        const std::u16string step = FormatW(u"Reading the workspace catalogue named by %ls", ini);
        TQComException ex(u"CTQDBBackupApp::BackupAllFromCommandLine", 1);
        RunFrontEnd(ex, TQ_HERE, [&] {
            ex.Step(step.c_str());
            LoadWorkspaceCatalogue(ex,
                                   options.catalogue.empty() ? GetWorkspacesFolder()
                                                             : GetWorkspacesFolderFromFile(options.catalogue),
                                   entries);
        });
        if (FAILED(ex.hr)) {
            ShowErrorDialog(ex);
            // Monitoring learns of it tonight, not from a file grown stale.
            if (!options.metrics.empty() && !options.dryRun) {
                const std::string text =
                    RunOnlyMetricsText(std::time(nullptr), kExitFailed, ReadMetricsFile(options.metrics));
                if (const int err = WriteMetricsFile(options.metrics, text))
                    std::fprintf(stderr, "tqdbbackup: cannot write the metrics file %s: %s\n",
                                 Narrow(options.metrics).c_str(), std::strerror(err));
            }
            // No summary has been opened on this path, so none is written.
            return kExitFailed;
        }
    }

    // A dry run writes nothing, the summary and the metrics included.
    SummaryWriter summary;
    // The summary is opened before any backup, so a path that cannot be written ends the run
    // before a workspace is touched.
    if (!options.summary.empty() && !options.dryRun) {
        if (const int err = summary.Open(options.summary)) {
            std::fprintf(stderr, "tqdbbackup: cannot write the summary to %s: %s\n",
                         Narrow(options.summary).c_str(), std::strerror(err));
            return kExitFailed;
        }
    }
    // options and summary live until Run returns, as the run object keeps references to both.
    return BackupAllRun(options, std::move(entries), summary).Run();
}

}  // namespace tq

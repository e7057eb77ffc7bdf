// The unattended verify: /Verify /BackupFileLocation <file>. It reads the
// file as a restore would and says what it holds, or why a restore would
// refuse it; no workspace is involved.
#include <unistd.h>

#include <cstdio>

#include "dataservices/tqdbbackup/tqdbbackup/commandline.h"
#include "dataservices/tqdbbackup/tqdbbackup/jobreport.h"
#include "dataservices/tqdbbackup/tqdbbackup/terminalui.h"
#include "dataservices/tqdbbackup/tqdbbackup/tqdbbackupapp.h"
#include "dataservices/tqdbbackup/tqrdb/tqrdb.h"
#include "diagnostics/errordialog.h"
#include "platform/crt/checksumfile.h"
#include "platform/crt/utf.h"

namespace tq {

namespace {

// The stream is named "- (standard input)" rather than by its path. The checksum sentence has
// three cases: the stream, which never has a checksum file; a file that matched its checksum file;
// and any other file, which the message calls unproven.
void PrintReport(std::FILE* out, const std::u16string& file, const VerifyReport& r) {
    std::fprintf(out,
                 "Backup file: %s\n"
                 "Version: %ld\n"
                 "Attributes: %llu (datums in overflow rows: %llu)\n"
                 "Blobs: %llu (%llu bytes)\n"
                 "File size: %llu bytes%s\n"
                 "A restore would read the whole file.\n",
                 file == kStandardStream ? "- (standard input)" : Narrow(file).c_str(),
                 static_cast<long>(r.version), static_cast<unsigned long long>(r.attributes),
                 static_cast<unsigned long long>(r.overflowDatums), static_cast<unsigned long long>(r.blobs),
                 static_cast<unsigned long long>(r.blobBytes), static_cast<unsigned long long>(r.fileBytes),
                 r.compressed ? " (zstd-compressed)" : "");
    // What proves the file whole, and what does not.
    if (file == kStandardStream)
        std::fprintf(
            out, "Checksum: none (standard input has no checksum file): nothing proves the stream whole.\n");
    else if (r.checksumMatched)
        std::fprintf(out, "Checksum: the file matches %s (SHA-256 %s).\n",
                     Narrow(ChecksumFilePath(file)).c_str(), r.sha256.c_str());
    else
        std::fprintf(out, "Checksum: none (no %s beside it): nothing proves the file whole.\n",
                     Narrow(ChecksumFilePath(file)).c_str());
    // The end-mark line appears only for compressed input; an uncompressed file gets no end-mark
    // line.
    if (r.compressed && r.endMarked)
        std::fprintf(out, "End mark: present and matching: the compressed frames are whole and in order.\n");
    else if (r.compressed)
        std::fprintf(
            out,
            "End mark: none (not compressed by this program): the order and completeness of its compressed "
            "frames are not proven.\n");
    // Printed only when at least one zstd frame has no checksum, with their count.
    if (r.framesWithoutChecksum > 0)
        std::fprintf(
            out,
            "Frame checksums: %llu zstd frames carry no checksum (compressed with --no-check): a changed "
            "byte "
            "in them can go unnoticed.\n",
            static_cast<unsigned long long>(r.framesWithoutChecksum));
    // Flushed so the whole report is out before the job report finishes and the process exits.
    std::fflush(out);
}

}  // namespace

int CTQDBBackupApp::VerifyFromCommandLine(const std::u16string& commandLine) {
    // The order of the rules fixes the indexes used below: 0 is the file, 1 is Quiet, 2 is
    // Summary.
    const std::vector<OptionRule> rules = {
        {u"BackupFileLocation "}, {u"Quiet ", OptionValue::YesNo}, {u"Summary ", OptionValue::Required}};
    const std::string misuse = CheckOptions(commandLine, rules);
    // Misuse is refused before the summary is opened or anything is read.
    if (!misuse.empty()) return UsageError(misuse);
    const std::vector<std::u16string> options = ReadOptions(commandLine, OptionKeys(rules));
    const std::u16string& file = options[0];
    JobReport jobReport("Verify");
    // A non-zero result from OpenSummary is already the exit code, and it is returned as it is.
    if (const int failed = jobReport.OpenSummary(options[2], false)) return failed;
    JobSummary& job = jobReport.Job();
    job.file = Narrow(file);

    // Nothing is asked: the terminal only shows the error report.
    TerminalUserInterface terminal(stdin, stderr, false);
    ui::SetCurrent(&terminal);
    TQComException ex(u"CTQDBBackupApp::VerifyFromCommandLine", 1);
    int code = kExitDone;
    VerifyReport report;
    RunFrontEnd(ex, TQ_HERE, [&] {
        // A usage problem sets code to kExitUsage but leaves ex.hr alone, so the else-if below
        // skips the report. "return usage(...)" ends the lambda, because usage returns void.
        const auto usage = [&](const std::u16string& text) {
            ui::MessageBox(text, u"", ui::MB_OK);
            job.error = Narrow(text);
            code = kExitUsage;
        };
        if (file.empty())
            return usage(u"Please provide the location of the workspace backup file to be used");
        // A terminal on standard input would wait for typed bytes, so - is refused there.
        if (file == kStandardStream && isatty(0))
            return usage(
                u"Standard input is a terminal: a verify of - reads the backup file there. Redirect a file "
                u"or a pipe into it.");
        TQRDB engine;
        ex.CheckAt(TQ_HERE, engine.VerifyBackup(file, report));
    });
    // An engine failure is recorded in the summary and shown as the error report; it always ends
    // with kExitFailed.
    if (FAILED(ex.hr)) {
        jobReport.SetError(ex);
        ShowErrorDialog(ex);
        code = kExitFailed;
    } else if (code == kExitDone) {
        // The counts go into the summary line; the SHA-256 goes there only when a checksum file
        // matched.
        job.bytes = static_cast<long long>(report.fileBytes);
        job.rows = static_cast<long long>(report.attributes);
        job.blobs = static_cast<long long>(report.blobs);
        if (report.checksumMatched) job.sha256 = report.sha256;
        // The report is the run's human text: off standard output when the
        // summary takes it, and none at all in a quiet run.
        if (!IsYes(options[1]))
            PrintReport(jobReport.SummaryOnStandardOutput() ? stderr : stdout, file, report);
    }
    // Cleared before terminal goes out of scope, so nothing keeps a pointer to it.
    ui::SetCurrent(nullptr);
    return jobReport.Finish(code);
}

}  // namespace tq

// The unattended verify: /Verify /BackupFileLocation <file>. It reads the
// file as a restore would and says what it holds, or why a restore would
// refuse it; no workspace is involved.
#include <unistd.h>

#include <cstdio>

#include "dataservices/tqdbbackup/tqdbbackup/commandline.h"
#include "dataservices/tqdbbackup/tqdbbackup/terminalui.h"
#include "dataservices/tqdbbackup/tqdbbackup/tqdbbackupapp.h"
#include "dataservices/tqdbbackup/tqrdb/tqrdb.h"
#include "diagnostics/errordialog.h"
#include "platform/crt/checksumfile.h"
#include "platform/crt/utf.h"

namespace tq {

namespace {

void PrintReport(const std::u16string& file, const VerifyReport& r) {
    std::printf(
        "Backup file: %s\n"
        "Version: %ld\n"
        "Attributes: %llu (datums in overflow rows: %llu)\n"
        "Blobs: %llu (%llu bytes)\n"
        "File size: %llu bytes%s\n"
        "A restore would read the whole file.\n",
        file == kStandardStream ? "- (standard input)" : Narrow(file).c_str(), static_cast<long>(r.version),
        static_cast<unsigned long long>(r.attributes), static_cast<unsigned long long>(r.overflowDatums),
        static_cast<unsigned long long>(r.blobs), static_cast<unsigned long long>(r.blobBytes),
        static_cast<unsigned long long>(r.fileBytes), r.compressed ? " (zstd-compressed)" : "");
    // What proves the file whole, and what does not.
    if (file == kStandardStream)
        std::printf(
            "Checksum: none (standard input has no checksum file): nothing proves the stream whole.\n");
    else if (r.checksumMatched)
        std::printf("Checksum: the file matches %s (SHA-256 %s).\n", Narrow(ChecksumFilePath(file)).c_str(),
                    r.sha256.c_str());
    else
        std::printf("Checksum: none (no %s beside it): nothing proves the file whole.\n",
                    Narrow(ChecksumFilePath(file)).c_str());
    if (r.compressed && r.endMarked)
        std::printf("End mark: present and matching: the compressed frames are whole and in order.\n");
    else if (r.compressed)
        std::printf(
            "End mark: none (not compressed by this program): the order and completeness of its compressed "
            "frames are not proven.\n");
    if (r.framesWithoutChecksum > 0)
        std::printf(
            "Frame checksums: %llu zstd frames carry no checksum (compressed with --no-check): a changed "
            "byte "
            "in them can go unnoticed.\n",
            static_cast<unsigned long long>(r.framesWithoutChecksum));
    std::fflush(stdout);
}

}  // namespace

int CTQDBBackupApp::VerifyFromCommandLine(const std::u16string& commandLine) {
    // Nothing is asked: the terminal only shows the error report.
    TerminalUserInterface terminal(stdin, stderr, false);
    ui::SetCurrent(&terminal);
    TQComException ex(u"CTQDBBackupApp::VerifyFromCommandLine", 1);
    int code = kExitDone;
    std::u16string file;
    VerifyReport report;
    RunFrontEnd(ex, TQ_HERE, [&] {
        file = ReadOptions(commandLine, {u"BackupFileLocation "})[0];
        if (file.empty()) {
            ui::MessageBox(u"Please provide the location of the workspace backup file to be used", u"",
                           ui::MB_OK);
            code = kExitUsage;
            return;
        }
        if (file == kStandardStream && isatty(0)) {
            ui::MessageBox(
                u"Standard input is a terminal: a verify of - reads the backup file there. Redirect a file "
                u"or a pipe into it.",
                u"", ui::MB_OK);
            code = kExitUsage;
            return;
        }
        TQRDB engine;
        ex.CheckAt(TQ_HERE, engine.VerifyBackup(file, report));
    });
    if (FAILED(ex.hr)) {
        ShowErrorDialog(ex);
        code = kExitFailed;
    } else if (code == kExitDone) {
        PrintReport(file, report);
    }
    ui::SetCurrent(nullptr);
    return code;
}

}  // namespace tq

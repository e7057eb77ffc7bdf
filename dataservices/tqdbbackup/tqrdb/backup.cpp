// The backup: header, attribute section and blob section written into one
// UTF-8 file (the sections by BackupDump, backupdump.h).
//
// The file is written without a name (or under a short temporary one) and
// put in place of the target only when it is complete and on disk, so a
// failing or interrupted backup never destroys the previous good one and
// leaves nothing behind. All reads happen inside one read
// transaction, so rows written by others during the backup cannot give a
// file that mixes two states.
#include "dataservices/tqdbbackup/tqrdb/backupdump.h"
#include "dataservices/tqdbbackup/tqrdb/backuptarget.h"
#include "dataservices/tqdbbackup/tqrdb/engine.h"
#include "dataservices/tqdbbackup/tqrdb/progress.h"
#include "dataservices/tqdbbackup/tqrdb/rowcount.h"
#include "dataservices/tqdbbackup/tqrdb/stop.h"
#include "dataservices/tqdbbackup/tqrdb/tqrdb.h"
#include "diagnostics/tracedevice.h"
#include "platform/ui/userinterface.h"

namespace tq {

HRESULT TQRDBEngine::SaveBackup(const std::u16string& givenPath, bool compress) {
    TQComException ex(u"TQRDB::SaveBackup", 0);
    const bool toStandardOutput = givenPath == kStandardStream;
    const std::u16string path = givenPath.empty() || toStandardOutput ? givenPath : InWorkspace(givenPath);
    bool inTransaction = false;
    ComPtr<itqXMLFileWriter> writer;
    // A stop interrupts the statement under way; the file writer and the
    // data source's failures end the backup.
    const StopHook stop(dataSource.Get());
    HRESULT hr = RunComMethod(ex, TQ_HERE, [&] {
        backupWarnings = 0;
        backupDigest.clear();
        backupAttributes = backupBlobs = 0;
        TracePrintf(kProgressBanner);
        TracePrintf("Starting backup of workspace. %ls \r\n", ProgressTimeText());

        if (path.empty()) ex.ThrowHr(E_INVALIDARG, u"No filename provided");
        if (!toStandardOutput)
            RefuseWorkspaceFileAsTarget(ex, dataSource.Get(), InWorkspace(u"Workspace.udl"), path, givenPath);
        ex.CheckAt(TQ_HERE, CreateXMLFileWriter(toStandardOutput ? u"standard output" : path.c_str(),
                                                BackupWriterFlags(path, compress), writer.Put()));

        ComPtr<db::ISession> session;
        ex.CheckAt(TQ_HERE, db::OpenSession(dataSource.Get(), session), u"Failed to open the database");
        BackupDump dump(DbmsKind, backupWarnings);
        // Before the read transaction: a statement that fails in it would end
        // it on a server.
        dump.ProbeAttributeOrder(session.Get());
        ex.CheckAt(TQ_HERE, dataSource->BeginTransaction(true), u"Failed to open the database");
        inTransaction = true;

        // The total costs a read of both tables (on a server, a scan of each):
        // it is counted only when a progress display will show it.
        std::uint64_t total = 0;
        if (ui::CurrentProgress()) {
            for (const char16_t* table : {u"tblQAttributes130", c_strTableQDatumBlob}) {
                std::uint64_t rows = 0;
                ex.CheckAt(TQ_HERE, CountRows(session.Get(), table, rows), u"Failed to count the rows of %ls",
                           table);
                total += rows;
            }
        }
        ui::ProgressScope progress(u"Backup", ui::ProgressUnit::Rows, total);
        writer->SetFormatted(false);
        dump.Write(session.Get(), writer.Get(), &progress);

        ex.CheckAt(TQ_HERE, writer->Commit());  // the file takes the target's place
        backupDigest = writer->Digest();
        backupAttributes = dump.Attributes();
        backupBlobs = dump.Blobs();
        writer = nullptr;
        inTransaction = false;
        dataSource->CommitTransaction();
        GetErrorInfo();  // ending a read transaction cannot lose anything

        TracePrintf("The Workspace Backup has successfully completed. %ls \r\n", ProgressTimeText());
        TracePrintf(kProgressBanner);
    });
    if (FAILED(hr)) {
        // Discards an unfinished file. A stream has been read in part
        // already: it ends with a line every reader refuses, and a
        // compressed one without its end mark.
        if (writer) {
            ComPtr<ErrorInfo> failure = GetErrorInfo();  // the backup's own failure is what counts
            writer->Abandon(kFailedBackupLine);
            SetErrorInfo(failure);
        }
        writer = nullptr;
        if (inTransaction) dataSource->AbortTransaction();
        ex.Leave();  // the error object stays the thread's current one
        hr = StoppedJob(hr, true, path);
    }
    return hr;
}

}  // namespace tq

// Inside the engine: the object behind TQRDB, with the jobs and the state
// they share. The front ends use tqrdb.h; only the engine's own files and
// the tests of its steps include this header.
//
// The engine keeps the open workspace (its data source, its DBMS, its
// tables, the overflow chunk size) and what a job counts. A backup's
// sections are written by BackupDump (backupdump.h). A restore's rows go in
// through the insert side below, which the restore's sink calls; a legacy
// file is read by LegacyRestore (legacyrestore.h) through the same sink, and
// a verify counts through a sink of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "dataservices/tqdbbackup/tqrdb/datumstorage.h"
#include "dataservices/tqdbbackup/tqrdb/schema.h"
#include "dataservices/tqdbbackup/tqrdb/verifyreport.h"
#include "dataservices/tqdbbackup/tqrdb/workspaceuse.h"
#include "diagnostics/tqcomexception.h"
#include "globalinclude/tqxmlutils/tqsequentialstream.h"
#include "globalinclude/tqxmlutils/tqxmlreader.h"
#include "platform/dataaccess/dataaccess.h"

namespace tq {

struct BackupLine;
class RestoreSink;
class DatumChunkReader;

class TQRDBEngine {
  public:
    TQRDBEngine();
    ~TQRDBEngine();
    TQRDBEngine(const TQRDBEngine&) = delete;
    TQRDBEngine& operator=(const TQRDBEngine&) = delete;

    // The jobs; each leaves a failure's record chain as the thread's error
    // object and returns its HRESULT.
    HRESULT OpenWorkspace(const std::u16string& workspaceFolder, std::uint8_t& twelveTablesFound,
                          WorkspaceUse use = WorkspaceUse::Backup);
    // OpenWorkspace over a data source the caller has opened and initialised
    // (a database in memory, say) in place of the one a folder's data link
    // names; a relative backup file path is then taken as it is.
    HRESULT OpenWorkspaceOn(ComPtr<db::IDataSource> source, std::uint8_t& twelveTablesFound,
                            WorkspaceUse use = WorkspaceUse::Backup);
    HRESULT SaveBackup(const std::u16string& path, bool compress = false);
    HRESULT RestoreBackup(const std::u16string& path);
    // Reads a backup file exactly as a restore would, touching no
    // workspace: S_OK and what it holds, or the failure a restore would give.
    HRESULT VerifyBackup(const std::u16string& path, VerifyReport& report);

    // What the open found: the kind of DBMS (kDbms...) and the number of
    // units an overflow row holds.
    std::int32_t Dbms() const { return DbmsKind; }
    std::uint64_t OverflowChunkSize() const { return overflowChunkSize; }
    // Warnings the last backup met and went on from (missing overflow rows).
    int BackupWarnings() const { return backupWarnings; }
    const std::string& BackupDigest() const { return backupDigest; }
    // What the last backup that succeeded wrote: attributes and blobs.
    std::uint64_t BackupAttributes() const { return backupAttributes; }
    std::uint64_t BackupBlobs() const { return backupBlobs; }
    // Attribute rows the last restore skipped because they repeat an earlier row.
    std::uint64_t SkippedDuplicates() const { return skippedDuplicates; }
    // The insert side shared by the current and the legacy restore and by
    // the post-restore fix-up. Each raises TQComException on failure.
    void OpenRestoreCmds(db::ISession* session, ComPtr<db::IRowset>& attributeCommand,
                         ComPtr<db::IRowset>& overflowCommand);
    // Text goes to the backend as UTF-8 where it takes it so and the text is
    // UTF-8 proper, else as UTF-16: the same rows either way.
    void InsertAttribute(db::IRowset* command, std::int32_t oid, std::u16string_view name,
                         std::int32_t caseId, std::int32_t attributeId, Utf8Text text);
    // One overflow row holding text; stream carries it where the backend
    // takes UTF-16 only.
    void InsertOverflow(db::IRowset* command, itqSequentialStream* stream, std::int32_t overflowId,
                        Utf8Text text);
    // Traces the attribute rows that a backend writing in bulk left out as
    // duplicates, as InsertAttribute traces one at once. The rows of a
    // section count for MaxAID only when stored: with recount, MaxAID is
    // taken again from the stored rows when a row left out had held it.
    void ReportSkippedAttributes(db::ISession* session, bool recount);
    // Stores one datum by the storage rule: in the attribute row, or in
    // overflow rows with a reference text in the attribute row. Returns true
    // when overflow rows were written. line names the source in messages.
    bool StoreDatum(db::IRowset* attributeCommand, db::IRowset* overflowCommand, itqSequentialStream* stream,
                    std::int32_t oid, std::u16string_view name, std::int32_t caseId, std::int32_t attributeId,
                    Utf8Text datum, std::u16string_view line);
    // A datum read a chunk at a time (DatumChunkReader): each chunk an
    // overflow row with the next OverflowID, which is returned, then the
    // attribute row whose reference text names the chunkCount rows from
    // firstId on, checked as StoreDatum checks it.
    std::uint32_t InsertDatumChunk(db::IRowset* overflowCommand, itqSequentialStream* stream,
                                   const DatumChunkReader& chunk);
    void StoreOverflowReference(db::IRowset* attributeCommand, std::int32_t oid, std::u16string_view name,
                                std::int32_t caseId, std::int32_t attributeId, std::uint32_t firstId,
                                std::size_t chunkCount, std::u16string_view line);
    void OpenBlobCmd(db::ISession* session, ComPtr<db::IRowset>& blobCommand);
    // lengthExact false: the stream gives at most lengthBytes bytes.
    void InsertBlob(db::IRowset* command, std::int32_t blobId, std::int16_t inUse, ISequentialStream* stream,
                    std::uint64_t lengthBytes, bool lengthExact = true);

  private:
    // Workspace connection and detection. DetectWorkspace: what both opens
    // learn of the data source once it is open (its DBMS, tables, chunk size).
    void DetectWorkspace(TQComException& ex, std::uint8_t& twelveTablesFound);
    HRESULT DetectDBMS();
    HRESULT DetectTables(std::uint8_t& twelveTablesFound);
    HRESULT DetectDatumEncoding();
    // Inside a restore's transaction: creates every catalogue table the
    // open's detection found missing, and measures the overflow chunk size
    // when its table is made here.
    HRESULT CompleteSchema();
    HRESULT ClearTables();
    HRESULT AfterRestore();

    ComPtr<db::IDataSource> dataSource;
    std::optional<std::u16string> dbmsName;
    std::int32_t DbmsKind = kDbmsUnknown;
    std::uint32_t nextOverflowId = 1;
    std::uint64_t overflowChunkSize = 0;
    int backupWarnings = 0;
    std::string backupDigest;  // SHA-256 of the last backup written, in hex
    std::uint64_t backupAttributes = 0;
    std::uint64_t backupBlobs = 0;
    std::uint64_t skippedDuplicates = 0;

    // The workspace folder given to OpenWorkspace: the data link is read from
    // it, and a relative backup file path is taken inside it.
    std::u16string workspaceFolder;
    std::u16string InWorkspace(const std::u16string& path) const;

    // What the workspace was opened for, and which catalogue tables (in
    // catalogue order) the open's detection found or made.
    WorkspaceUse use_ = WorkspaceUse::Backup;
    std::vector<bool> tablesPresent_;
    // Creates the catalogue tables marked missing, with their keys and
    // indexes: every one when all is set, else those an open creates.
    void CreateMissingTables(TQComException& ex, db::ISession* session, bool all);

    std::string nameUtf8_;     // the name of the row inserted last, as UTF-8
    std::string textStorage_;  // a datum whose pairs were split for chunks of one unit
    std::vector<DatumChunk> chunks_;
    // The overflow rows of a long datum, then its attribute row with the
    // reference text, under StoreDatum's name; insertChunk(ex, k, overflowId)
    // writes chunk k of chunkCount.
    void StoreInOverflowRows(
        db::IRowset* attributeCommand, std::int32_t oid, std::u16string_view name, std::int32_t caseId,
        std::int32_t attributeId, std::size_t chunkCount, std::u16string_view line,
        const std::function<void(TQComException&, std::size_t, std::int32_t)>& insertChunk);
    // The parts of a restore; each raises TQComException on failure.
    // What is read goes to the sink: the inserts of a restore or the counts
    // of a verify.
    bool ReadHeader(itqXMLFileReader* reader, std::int32_t& version);
    // The whole file after it was opened: header, then by its version the
    // sections or the legacy layout.
    void ReadBackupFile(itqXMLFileReader* reader, RestoreSink& sink, const std::u16string& path,
                        std::int32_t& version);
    void RestoreAttributes(RestoreSink& sink, itqXMLFileReader* reader);
    void RestoreAttribute(RestoreSink& sink, const BackupLine& line, itqXMLFileReader* reader,
                          ReadText& datum);
    void RestoreBlobs(RestoreSink& sink, itqXMLFileReader* reader);
    void RestoreBlob(RestoreSink& sink, const BackupLine& line, itqXMLFileReader* reader,
                     std::unordered_set<std::int32_t>& ids);
};

}  // namespace tq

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
    // Attribute rows the last restore skipped because they repeat an earlier row.
    std::uint64_t SkippedDuplicates() const { return skippedDuplicates; }
    // The backup copies text that the backend gives as UTF-8 straight into
    // the file where it can, and the restore hands the file's UTF-8 to a
    // backend that takes it (the file and the rows are the same either way);
    // false keeps every datum on the UTF-16 path.
    bool TextPassThrough() const { return textPassThrough; }
    void SetTextPassThrough(bool on) { textPassThrough = on; }

    // The insert side shared by the current and the legacy restore and by
    // the post-restore fix-up. Each raises TQComException on failure.
    void OpenRestoreCmds(db::ISession* session, ComPtr<db::IRowset>& attributeCommand,
                         ComPtr<db::IRowset>& overflowCommand);
    void InsertAttribute(db::IRowset* command, std::int32_t oid, std::u16string_view name,
                         std::int32_t caseId, std::int32_t attributeId, std::u16string_view text);
    // InsertAttribute with the text as UTF-8, units UTF-16 units long, bound
    // as UTF-8 where the backend takes it. False when the backend does not:
    // the row then went the UTF-16 road.
    bool InsertAttributeUtf8(db::IRowset* command, std::int32_t oid, std::u16string_view name,
                             std::int32_t caseId, std::int32_t attributeId, std::string_view text,
                             std::size_t units);
    void InsertOverflow(db::IRowset* command, std::int32_t overflowId, ISequentialStream* stream,
                        std::uint64_t lengthBytes);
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
                    std::u16string_view datum, std::u16string_view line);
    // StoreDatum for a datum read as UTF-8, units UTF-16 units long: a datum
    // that stays in the attribute row goes as UTF-8 while utf8Inserts is set
    // (cleared when the backend turns UTF-8 down), anything else the UTF-16
    // road. The same rows and messages either way.
    bool StoreDatumUtf8(db::IRowset* attributeCommand, db::IRowset* overflowCommand,
                        itqSequentialStream* stream, std::int32_t oid, std::u16string_view name,
                        std::int32_t caseId, std::int32_t attributeId, std::string_view datum,
                        std::size_t units, std::u16string_view line, bool& utf8Inserts);
    // A datum read a chunk at a time (DatumChunkReader): each chunk an
    // overflow row with the next OverflowID, which is returned (as UTF-8
    // while utf8Inserts is set and the backend takes it so), then the
    // attribute row whose reference text names the chunkCount rows from
    // firstId on, checked as StoreDatum checks it.
    std::uint32_t InsertDatumChunk(db::IRowset* overflowCommand, itqSequentialStream* stream,
                                   const DatumChunkReader& chunk, bool utf8Inserts);
    void StoreOverflowReference(db::IRowset* attributeCommand, std::int32_t oid, std::u16string_view name,
                                std::int32_t caseId, std::int32_t attributeId, std::uint32_t firstId,
                                std::size_t chunkCount, std::u16string_view line);
    void OpenBlobCmd(db::ISession* session, ComPtr<db::IRowset>& blobCommand);
    // lengthExact false: the stream gives at most lengthBytes bytes.
    void InsertBlob(db::IRowset* command, std::int32_t blobId, std::int16_t inUse, ISequentialStream* stream,
                    std::uint64_t lengthBytes, bool lengthExact = true);

  private:
    // Workspace connection and detection.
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
    std::uint64_t skippedDuplicates = 0;
    bool textPassThrough = true;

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

    // A text as UTF-8 and its length in UTF-16 units.
    struct Utf8Text {
        std::string_view bytes;
        std::size_t units = 0;
    };
    // InsertAttribute with the text in either form (utf8: text8, else
    // text16); true when the backend took the row as UTF-8.
    bool InsertAttributeRow(db::IRowset* command, std::int32_t oid, std::u16string_view name,
                            std::int32_t caseId, std::int32_t attributeId, std::u16string_view text16,
                            Utf8Text text8, bool utf8);
    std::string nameUtf8_;  // the name of the row inserted last, as UTF-8
    // Overflow rows go to the backend as UTF-8 until it turns that down.
    bool utf8Overflow_ = true;
    std::vector<std::pair<std::size_t, std::size_t>> chunksUtf8_;
    // The overflow rows of a long datum, then its attribute row with the
    // reference text, under StoreDatum's name; insertChunk(ex, k, overflowId)
    // writes chunk k of chunkCount.
    void StoreInOverflowRows(
        db::IRowset* attributeCommand, std::int32_t oid, std::u16string_view name, std::int32_t caseId,
        std::int32_t attributeId, std::size_t chunkCount, std::u16string_view line,
        const std::function<void(TQComException&, std::size_t, std::int32_t)>& insertChunk);
    // InsertOverflow with the text as UTF-8; false, with nothing done, when
    // the backend does not take it so.
    bool InsertOverflowUtf8(db::IRowset* command, std::int32_t overflowId, std::string_view text);
    // InsertOverflow of UTF-16 text fed through stream; input is the
    // stream's reading side, asked for on first use and kept by the caller.
    void InsertOverflowUnits(TQComException& ex, db::IRowset* command, itqSequentialStream* stream,
                             ComPtr<ISequentialStream>& input, std::int32_t overflowId,
                             std::u16string_view text);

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

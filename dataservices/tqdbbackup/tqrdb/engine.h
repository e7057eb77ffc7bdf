// Inside the engine: the object behind TQRDB, with the steps of a backup and a
// restore and the state they share. The front ends use tqrdb.h; only the
// engine's own files and the tests of its steps include this header.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>

#include "dataservices/tqdbbackup/tqrdb/schema.h"
#include "dataservices/tqdbbackup/tqrdb/tqrdb.h"
#include "diagnostics/tqcomexception.h"
#include "globalinclude/tqxmlutils/tqsequentialstream.h"
#include "globalinclude/tqxmlutils/tqxmlreader.h"
#include "globalinclude/tqxmlutils/tqxmlwriter.h"
#include "platform/dataaccess/dataaccess.h"
#include "platform/ui/progress.h"

namespace tq {

struct BackupLine;
class RestoreSink;
class DatumChunkReader;

// Process-wide values of a restore, set from the backup file's header.
extern std::int32_t MaxAID;
extern bool RenumberAttributeIDs;

class TQRDBEngine {
  public:
    TQRDBEngine();
    ~TQRDBEngine();
    TQRDBEngine(const TQRDBEngine&) = delete;
    TQRDBEngine& operator=(const TQRDBEngine&) = delete;

    // Workspace connection and detection.
    HRESULT OpenWorkspace(const std::u16string& workspaceFolder, std::uint8_t& twelveTablesFound,
                          WorkspaceUse use = WorkspaceUse::Backup);
    HRESULT DetectDBMS();
    HRESULT DetectTables(std::uint8_t& twelveTablesFound);
    HRESULT DetectDatumEncoding();
    // Inside a restore's transaction: creates every catalogue table the
    // open's detection found missing, and measures the overflow chunk size
    // when its table is made here.
    HRESULT CompleteSchema();

    // Backup.
    HRESULT SaveBackup(const std::u16string& path, bool compress = false);

    // Restore.
    HRESULT RestoreBackup(const std::u16string& path);
    // Reads a backup file exactly as a restore would, touching no
    // workspace: S_OK and what it holds, or the failure a restore would give.
    HRESULT VerifyBackup(const std::u16string& path, VerifyReport& report);
    HRESULT ClearTables();
    HRESULT AfterRestore();

    ComPtr<db::IDataSource> dataSource;
    std::optional<std::u16string> dbmsName;
    std::int32_t DbmsKind = kDbmsUnknown;
    std::uint32_t nextOverflowId = 1;
    std::uint64_t overflowChunkSize = 0;

    // Warnings the backup met and went on from (missing overflow rows).
    int backupWarnings = 0;
    // Attribute rows a restore skipped because they repeat an earlier row.
    std::uint64_t skippedDuplicates = 0;

    // The workspace folder given to OpenWorkspace: the data link is read from
    // it, and a relative backup file path is taken inside it.
    std::u16string workspaceFolder;
    std::u16string InWorkspace(const std::u16string& path) const;

    // The backup copies text that the backend gives as UTF-8 straight into
    // the file where it can, and the restore hands the file's UTF-8 to a
    // backend that takes it (the file and the rows are the same either way);
    // false keeps every datum on the UTF-16 path.
    bool textPassThrough = true;

  private:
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

    // The collation clause that makes the attribute walk sort names by
    // their bytes (empty where the column sorts so already), and the probe
    // of the column's collation that SaveBackup runs before it reads.
    std::u16string AttributeOrderCollation() const;
    void ProbeAttributeOrder(db::ISession* session);
    bool attributeNamesSortAsBytes_ = false;

    // The overflow row lookup of a backup, prepared once for all its rows
    // where the backend can run a command again with another value.
    ComPtr<db::IRowset> overflowLookup_;
    bool overflowLookupTried_ = false;

    // How far the backup under way is, in rows written (attributes, blobs).
    ui::ProgressScope* backupProgress_ = nullptr;
    std::uint64_t backupRowsDone_ = 0;
    void BackupRowDone() {
        if (backupProgress_) backupProgress_->Update(++backupRowsDone_);
    }

  public:
    // The parts of a backup; each raises TQComException on failure.
    void WriteHeader(db::ISession* session, itqXMLFileWriter* writer);
    void DumpObjectAttributes(db::ISession* session, itqXMLFileWriter* writer);
    void LoadDatumOverflows(db::ISession* session, std::u16string_view reference, std::u16string& datum);
    // The overflow row id, ready to fetch: the prepared lookup where the
    // backend has it, else none (the caller opens a command of its own). A
    // failure of the prepared lookup is returned, with its error object.
    HRESULT OverflowRow(db::ISession* session, std::int32_t id, ComPtr<db::IRowset>& rowset);
    // Each piece of an overflow reference, in order: its text as the
    // backend gave it (UTF-8 view, or a UTF-16 stream). A missing row or NULL
    // Datum is reported to the user and skipped.
    // report false: a missing row is skipped without a word (an earlier
    // pass over the same rows reported it).
    void ForEachOverflowPiece(db::ISession* session, std::u16string_view reference,
                              const std::function<void(const std::string_view*, ISequentialStream*)>& piece,
                              bool report = true);
    bool AssembleDatumUtf8(db::ISession* session, const db::AttributeRowUtf8& row, std::string& datum8,
                           std::size_t& units, std::u16string& datum, bool report = true);
    // Writes the element of an attribute whose datum lies in overflow rows
    // that the backend gives as UTF-8, without holding the datum: one pass
    // over the rows counts its length, a second writes it row by row. False,
    // with nothing written, when a row's text does not pass through as it
    // is (the first pass has then reported missing rows).
    bool WriteOverflowAttribute(db::ISession* session, itqXMLFileWriter* writer,
                                const db::AttributeRowUtf8& row, std::string& element);
    void DumpBlobElements(db::ISession* session, itqXMLFileWriter* writer);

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
    // --- The legacy (version 121 and 111) restore: legacyrestore.cpp, datumconversion.cpp ---
    // Cases become GlobalsClass::CaseName rows of object 1, attribute names
    // take their object's class, each object's bookkeeping attributes are
    // gathered into one GenericClass::_SystemData row, and datum text is
    // converted to the current form. Each raises TQComException on failure.
    void Restore121(RestoreSink& sink, itqXMLFileReader* reader);
    void RestoreCases121(itqXMLFileReader* reader, RestoreSink& sink);
    void RestoreCase121(RestoreSink& sink, const BackupLine& line, std::u16string& datum,
                        std::u16string& caseList);
    void ReadInstances121(itqXMLFileReader* reader);
    void RestoreAttributes121(itqXMLFileReader* reader, RestoreSink& sink);
    void RestoreAttribute121(RestoreSink& sink, const BackupLine& line, itqXMLFileReader* reader,
                             std::u16string& systemText, std::int32_t& currentObject, std::u16string& datum,
                             std::u16string& converted);
    // The system-data text of one object: started with its class, added to
    // by its bookkeeping attributes, ended before it is stored.
    void StartSystemAttribute(std::u16string& systemText, std::u16string_view className);
    void AddSystemAttribute(std::u16string& systemText, char16_t letter, std::u16string_view key,
                            const std::u16string& datum);
    void AddSystemVectorAttribute(std::u16string& systemText, char16_t letter, std::u16string_view key,
                                  const std::u16string& datum);
    void TerminateSystemAttribute(std::u16string& systemText);
    // Ends and stores an object's system data (object 1's with the cases).
    void WriteSystemData121(RestoreSink& sink, std::int32_t oid, std::u16string& systemText);
    // Old datum text to the current form; line (the start tag) names the
    // attribute in messages.
    void ConvertDatum12to13(const std::u16string& oldDatum, std::u16string& newDatum,
                            const std::u16string& line);
    // The position of the next "<" from position.
    std::size_t AdvanceToNextToken(std::u16string_view text, std::size_t position);
    // Appends one element of an old vector; returns the position after it.
    std::size_t AppendNextAttribute(std::u16string_view text, std::size_t position, std::u16string& newDatum);

    std::map<std::int32_t, std::u16string> instanceClasses;  // OID to class; the first class given stays
    std::set<std::int32_t> writtenSystemData;  // objects whose system data was written or dropped
    std::u16string activeCasesText;            // the typed string listing every case
    std::int32_t highestCaseNumber = 0;        // the largest absolute CaseID
    // --- end of the legacy restore ---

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
    // overflow row with the next OverflowID (as UTF-8 while utf8Inserts is
    // set and the backend takes it so), then the attribute row whose
    // reference text names the chunkCount rows from firstId on, checked as
    // StoreDatum checks it.
    void InsertDatumChunk(db::IRowset* overflowCommand, itqSequentialStream* stream,
                          const DatumChunkReader& chunk, bool utf8Inserts);
    void StoreOverflowReference(db::IRowset* attributeCommand, std::int32_t oid, std::u16string_view name,
                                std::int32_t caseId, std::int32_t attributeId, std::uint32_t firstId,
                                std::size_t chunkCount, std::u16string_view line);
    void OpenBlobCmd(db::ISession* session, ComPtr<db::IRowset>& blobCommand);
    // lengthExact false: the stream gives at most lengthBytes bytes.
    void InsertBlob(db::IRowset* command, std::int32_t blobId, std::int16_t inUse, ISequentialStream* stream,
                    std::uint64_t lengthBytes, bool lengthExact = true);
};

}  // namespace tq

// The workspace database engine: one object per backup or restore.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "dataservices/tqdbbackup/tqrdb/schema.h"
#include "diagnostics/tqcomexception.h"
#include "globalinclude/tqxmlutils/tqsequentialstream.h"
#include "globalinclude/tqxmlutils/tqxmlreader.h"
#include "globalinclude/tqxmlutils/tqxmlwriter.h"
#include "platform/dataaccess/dataaccess.h"

namespace tq {

// Process-wide values of a restore, set from the backup file's header.
extern std::int32_t MaxAID;
extern bool RenumberAttributeIDs;

class TQRDB {
  public:
    TQRDB();
    ~TQRDB();
    TQRDB(const TQRDB&) = delete;
    TQRDB& operator=(const TQRDB&) = delete;

    // Workspace connection and detection.
    HRESULT OpenWorkspace(const std::u16string& workspaceFolder, std::uint8_t& twelveTablesFound);
    HRESULT DetectDBMS();
    HRESULT DetectTables(std::uint8_t& twelveTablesFound);
    HRESULT DetectDatumEncoding();

    // Backup.
    HRESULT SaveBackup(const std::u16string& path);

    // Restore.
    HRESULT RestoreBackup(const std::u16string& path);
    HRESULT ClearTables();
    HRESULT AfterRestore();

    ComPtr<db::IDataSource> dataSource;
    std::optional<std::u16string> dbmsName;
    std::int32_t DbmsKind = kDbmsUnknown;
    std::uint32_t nextOverflowId = 1;
    std::uint64_t overflowChunkSize = 0;

    // Warnings the backup met and went on from (missing overflow rows).
    int backupWarnings = 0;

  private:
    // The overflow row lookup of a backup, prepared once for all its rows
    // where the backend can run a command again with another value.
    ComPtr<db::IRowset> overflowLookup_;
    bool overflowLookupTried_ = false;

  public:
    // The parts of a backup; each raises TQComException on failure.
    void WriteHeader(db::ISession* session, itqXMLFileWriter* writer);
    void DumpObjectAttributes(db::ISession* session, itqXMLFileWriter* writer);
    void LoadDatumOverflows(db::ISession* session, std::u16string_view reference, std::u16string& datum);
    // The overflow row id, ready to fetch: the prepared lookup where the
    // backend has it, else none (the caller opens a command of its own).
    ComPtr<db::IRowset> OverflowRow(db::ISession* session, std::int32_t id);
    void DumpBlobElements(db::ISession* session, itqXMLFileWriter* writer);

    // The parts of a restore; each raises TQComException on failure.
    bool ReadHeader(itqXMLFileReader* reader, std::int32_t& version);
    void RestoreAttributes(db::ISession* session, itqXMLFileReader* reader);
    bool RestoreAttribute(db::IRowset* attributeCommand, db::IRowset* overflowCommand,
                          itqSequentialStream* stream, const std::u16string& line, itqXMLFileReader* reader,
                          std::u16string& datum);
    void RestoreBlobs(db::ISession* session, itqXMLFileReader* reader);
    void RestoreBlob(db::IRowset* blobCommand, itqByteSequentialStream* bytes, const std::u16string& line,
                     itqXMLFileReader* reader, std::u16string& text);
    // --- The legacy (version 121 and 111) restore: legacyrestore.cpp, datumconversion.cpp ---
    // Cases become GlobalsClass::CaseName rows of object 1, attribute names
    // take their object's class, each object's bookkeeping attributes are
    // gathered into one GenericClass::_SystemData row, and datum text is
    // converted to the current form. Each raises TQComException on failure.
    void Restore121(db::ISession* session, itqXMLFileReader* reader);
    void RestoreCases121(itqXMLFileReader* reader, db::IRowset* attributeCommand);
    void RestoreCase121(db::IRowset* attributeCommand, const std::u16string& line, std::u16string& datum,
                        std::u16string& caseList);
    void ReadInstances121(itqXMLFileReader* reader);
    void RestoreAttributes121(itqXMLFileReader* reader, db::IRowset* attributeCommand,
                              db::IRowset* overflowCommand);
    void RestoreAttribute121(db::IRowset* attributeCommand, db::IRowset* overflowCommand,
                             itqSequentialStream* stream, const std::u16string& line,
                             itqXMLFileReader* reader, std::u16string& systemText,
                             std::int32_t& currentObject, std::u16string& datum, std::u16string& converted);
    // The system-data text of one object: started with its class, added to
    // by its bookkeeping attributes, ended before it is stored.
    void StartSystemAttribute(std::u16string& systemText, std::u16string_view className);
    void AddSystemAttribute(std::u16string& systemText, char16_t letter, std::u16string_view key,
                            const std::u16string& datum);
    void AddSystemVectorAttribute(std::u16string& systemText, char16_t letter, std::u16string_view key,
                                  const std::u16string& datum);
    void TerminateSystemAttribute(std::u16string& systemText);
    // Ends and stores an object's system data (object 1's with the cases).
    void WriteSystemData121(db::IRowset* attributeCommand, db::IRowset* overflowCommand,
                            itqSequentialStream* stream, std::int32_t oid, std::u16string& systemText);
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
    void OpenBlobCmd(db::ISession* session, ComPtr<db::IRowset>& blobCommand);
    void InsertBlob(db::IRowset* command, std::int32_t blobId, std::int16_t inUse, ISequentialStream* stream,
                    std::uint64_t lengthBytes);
};

}  // namespace tq

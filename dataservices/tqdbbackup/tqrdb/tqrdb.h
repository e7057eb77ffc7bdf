// The workspace database engine: one object per backup or restore.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "dataservices/tqdbbackup/tqrdb/schema.h"
#include "diagnostics/tqcomexception.h"
#include "platform/dataaccess/dataaccess.h"

namespace tq {

class itqXMLFileWriter;
class itqXMLFileReader;
class itqSequentialStream;
class itqByteSequentialStream;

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
    friend class TQRDBBackup;
    friend class TQRDBRestore;
};

}  // namespace tq

// The workspace database engine as the front ends see it: one object per
// backup, restore or verify. Open the workspace first for a backup or a
// restore; a verify reads the file alone. Each operation is a COM boundary:
// a failure leaves its record chain as the thread's error object and returns
// its HRESULT.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/com/hresult.h"

namespace tq {

class TQRDBEngine;

// What a verify found in a backup file.
struct VerifyReport {
    std::int32_t version = 0;
    std::uint64_t attributes = 0;      // attribute rows a restore would store
    std::uint64_t overflowDatums = 0;  // of them, datums kept in overflow rows
    std::uint64_t blobs = 0;
    std::uint64_t blobBytes = 0;  // decoded
    std::uint64_t fileBytes = 0;
};

// Where a backup file path given for a workspace lies: a relative path is
// inside the workspace folder. When that folder is the current directory
// the path stays as the user gave it, so messages name it the same way.
std::u16string BackupPathIn(const std::u16string& workspaceFolder, const std::u16string& path);

// What a workspace is opened for. An open for a backup creates the missing
// tables every workspace has at once; an open for a restore only looks, and
// the restore creates whatever table is missing inside its own transaction,
// so that a restore that fails leaves the database as it found it.
enum class WorkspaceUse { Backup, Restore };

class TQRDB {
  public:
    TQRDB();
    ~TQRDB();
    TQRDB(const TQRDB&) = delete;
    TQRDB& operator=(const TQRDB&) = delete;

    // Connects to the workspace in workspaceFolder (its Workspace.udl) and
    // learns its database; twelveTablesFound is set when the tables of the
    // older generation are there.
    HRESULT OpenWorkspace(const std::u16string& workspaceFolder, std::uint8_t& twelveTablesFound,
                          WorkspaceUse use = WorkspaceUse::Backup);
    // Writes the open workspace to path (relative: inside the workspace folder).
    HRESULT SaveBackup(const std::u16string& path);
    // Replaces the open workspace's content with the backup file at path.
    HRESULT RestoreBackup(const std::u16string& path);
    // Reads a backup file exactly as a restore would, touching no
    // workspace: S_OK and what it holds, or the failure a restore would give.
    HRESULT VerifyBackup(const std::u16string& path, VerifyReport& report);

    // Warnings the backup met and went on from (missing overflow rows).
    int BackupWarnings() const;

  private:
    std::unique_ptr<TQRDBEngine> engine_;
};

}  // namespace tq

// The workspace database engine as the front ends see it: one object per
// backup, restore or verify. Open the workspace first for a backup or a
// restore; a verify reads the file alone. Each operation is a COM boundary:
// a failure leaves its record chain as the thread's error object and returns
// its HRESULT.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "dataservices/tqdbbackup/tqrdb/backuppath.h"
#include "dataservices/tqdbbackup/tqrdb/verifyreport.h"
#include "dataservices/tqdbbackup/tqrdb/workspaceuse.h"
#include "platform/com/hresult.h"

namespace tq {

class TQRDBEngine;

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
    // Writes the open workspace to path (relative: inside the workspace
    // folder; "-": standard output). The file is zstd-compressed when
    // compress is set or its name ends in ".zst".
    HRESULT SaveBackup(const std::u16string& path, bool compress = false);
    // Replaces the open workspace's content with the backup file at path
    // ("-": standard input); a compressed file is known by its first bytes.
    HRESULT RestoreBackup(const std::u16string& path);
    // Reads a backup file exactly as a restore would, touching no
    // workspace: S_OK and what it holds, or the failure a restore would give.
    HRESULT VerifyBackup(const std::u16string& path, VerifyReport& report);

    // Warnings the backup met and went on from (missing overflow rows).
    int BackupWarnings() const;
    // After a backup that succeeded: the SHA-256 of the bytes written (as
    // stored), in lowercase hex, the digest its checksum file holds; for a
    // backup to standard output, the only record of it.
    std::string BackupDigest() const;
    // After a backup that succeeded: the attributes and the blobs it wrote.
    std::uint64_t BackupAttributes() const;
    std::uint64_t BackupBlobs() const;

  private:
    std::unique_ptr<TQRDBEngine> engine_;
};

// A job step that failed after the job was asked to stop (a signal, the
// wizard's Stop) reports the stop: the thread's error object then holds
// only the stop's message (what an interrupted statement said is noise), and
// E_ABORT is returned. Otherwise hr, untouched. path: the backup file, for a
// backup's message ("-": standard output, where part of a stream is out).
HRESULT StoppedJob(HRESULT hr, bool backup, const std::u16string& path);

}  // namespace tq

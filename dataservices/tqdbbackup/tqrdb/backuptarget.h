// What a backup may not write over: the files the workspace itself is made of.
#pragma once

#include <cstdint>
#include <string>

#include "dataservices/tqdbbackup/tqrdb/backuppath.h"
#include "diagnostics/tqcomexception.h"
#include "platform/dataaccess/dataaccess.h"

namespace tq {

// Raises E_INVALIDARG, before anything is written, when path is the open
// workspace's data link (dataLinkPath), its database file or one of the
// database's journal files. The files themselves are compared, not their
// names; messages name the file as the user gave it (shownPath).
void RefuseWorkspaceFileAsTarget(TQComException& ex, db::IDataSource* dataSource,
                                 const std::u16string& dataLinkPath, const std::u16string& path,
                                 const std::u16string& shownPath);

// The writer's open flags for a backup to path: standard output for "-",
// else a file that takes the path's place when complete, with its checksum
// file; compressed when asked, or when the file's name ends in ".zst".
std::uint32_t BackupWriterFlags(const std::u16string& path, bool compress);

}  // namespace tq

// What a backup may not write over: the files the workspace itself is made of.
#pragma once

#include <string>

#include "diagnostics/tqcomexception.h"
#include "platform/dataaccess/dataaccess.h"

namespace tq {

// Raises E_INVALIDARG, before anything is written, when path is the open
// workspace's data link ("Workspace.udl" in the current folder), its database
// file or one of the database's journal files. The files themselves are
// compared, not their names.
void RefuseWorkspaceFileAsTarget(TQComException& ex, db::IDataSource* dataSource, const std::u16string& path);

}  // namespace tq

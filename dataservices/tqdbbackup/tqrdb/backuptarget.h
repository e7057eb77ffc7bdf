// What a backup may not write over: the files the workspace itself is made of.
#pragma once

#include <string>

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

}  // namespace tq

// What a workspace is opened for. An open for a backup creates the missing
// tables every workspace has at once; an open for a restore only looks, and
// the restore creates whatever table is missing inside its own transaction,
// so that a restore that fails leaves the database as it found it.
#pragma once

namespace tq {

enum class WorkspaceUse { Backup, Restore };

}  // namespace tq

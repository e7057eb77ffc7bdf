// Which of a workspace's backups a /BackupAll run keeps, and deleting the
// others with their checksum files.
#pragma once

#include <cstddef>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "dataservices/tqdbbackup/tqdbbackup/backupall.h"

namespace tq {

// The rules that keep a backup; a backup is kept when any rule keeps it.
// last: the newest that many. daily, weekly, monthly: the newest backup of
// each of that many most recent UTC days, ISO weeks and months that have a
// backup. All 0: nothing is deleted.
struct RetentionRules {
    std::size_t last = 0;
    std::size_t daily = 0;
    std::size_t weekly = 0;
    std::size_t monthly = 0;
    bool Any() const { return last || daily || weekly || monthly; }
};

// The pool's backups (entries of ListPool that are backups) that the rules do
// not keep, oldest last. The files this run wrote (own) are always kept and
// count as the newest; a stamp later than now counts as now, so a file made
// while the clock was ahead never outranks tonight's backup, and ages once
// the clock has passed it.
std::vector<std::string> BackupsToDelete(const std::vector<PoolFile>& pool, const std::set<std::string>& own,
                                         const RetentionRules& rules, std::time_t now);

// The checksum file that goes with a backup file.
std::string ChecksumFileOf(const std::string& backupName);

// Deletes each named backup of folder that is still a regular file, then its
// checksum file; deleted and failed get the backups' names. Then removes the
// pool's checksum files whose backup is gone (a run that was killed between
// the two deletions).
void DeleteBackups(const std::string& folder, const std::string& pool, const std::vector<std::string>& names,
                   std::vector<std::string>& deleted, std::vector<std::string>& failed);

}  // namespace tq

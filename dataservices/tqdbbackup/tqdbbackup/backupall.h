// Backing up every workspace of the catalogue into one folder: the names of
// the files, which of the folder's files belong to a workspace, and how a run
// claims the name of the file it is about to write.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "dataservices/tqdbbackup/tqcatalogue/catalogue.h"

namespace tq {

// The part of a backup file's name that stands for a catalogue name: ASCII
// letters, digits, "_" and the bytes of other characters stay as they are;
// every other ASCII character ("/", ".", "-", "%", "@", blanks) becomes "%"
// and two hex digits. Different names give different parts, none holds "/",
// "-" or "@" or starts with ".", so a file never lands outside the folder and
// the first "-" of a file name ends the workspace's part. An empty name gives
// "%".
std::string SafeBackupName(std::u16string_view catalogueName);

// The name part of each entry's backups, in the entries' order: its safe
// name, so that the files say whose they are. Where entries share a display
// name, each of them gets "@" and 16 hex digits that stand for its workspace
// folder (its absolute path, "." and ".." taken out), so that one workspace
// never counts or deletes another's backups; entries that name the same
// folder are the same workspace and share its files.
std::vector<std::string> BackupPoolNames(const std::vector<CatalogueEntry>& entries);

// "<pool>-<YYYYMMDD-HHMMSS>[-<n>].tqbkp[.zst]" for the UTC time given; n
// (from 2) sets apart further backups within the same second.
std::string BackupAllFileName(const std::string& pool, std::time_t when, unsigned long n, bool compress);

// A folder entry whose name has exactly the form BackupAllFileName gives the
// pool: a real date and time, n without leading zeros and never 0 or 1.
struct PoolFile {
    std::string name;
    std::time_t stamp = 0;  // the UTC time in the name
    unsigned long n = 1;
    // A regular file with content: a backup. Symbolic links, folders, and
    // the empty file that holds a name while its backup is being written
    // have the name but are not backups.
    bool backup = false;
};

// Reads a file name of the pool's form into file (name, stamp, n); false for
// any other name, also for those only a person could have made ("-0", "-1",
// "-02", a 31st of April).
bool ParsePoolFileName(std::string_view name, const std::string& pool, PoolFile& file);

// The entries of folder in the pool's name form, newest name first (stamp,
// then n, then the name itself).
std::vector<PoolFile> ListPool(const std::string& folder, const std::string& pool);

// The names of the pool's backups, newest first.
std::vector<std::string> WorkspaceBackups(const std::string& folder, const std::string& pool);

// The name a run has taken for its backup: a new empty file, created where no
// entry of that name existed, so no other run and no earlier file can hold
// it. The backup then replaces it in one step.
struct ClaimedName {
    std::string name;
    std::string path;  // folder/name
    dev_t device = 0;
    ino_t inode = 0;
};

// Claims a name for a backup made at when: n one above the highest of the
// pool's names of that second, so the new file's name sorts above every
// name in the folder of that second (a number freed by a deletion that
// another run made is never handed out again while a higher one exists).
// Returns 0 or errno.
int ClaimBackupName(const std::string& folder, const std::string& pool, std::time_t when, bool compress,
                    ClaimedName& claimed);

// The name the next claim would take; nothing is created.
std::string NextBackupName(const std::string& folder, const std::string& pool, std::time_t when,
                           bool compress);

// Gives a claimed name back when no backup came to replace it: removes the
// file only while it is still the empty file the claim created.
void ReleaseClaim(const ClaimedName& claimed);

}  // namespace tq

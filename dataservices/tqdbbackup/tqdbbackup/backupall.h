// Backing up every workspace of the catalogue into one folder: the names of
// the files, and the rule that keeps the newest of them.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace tq {

// The part of a backup file's name that stands for a catalogue name: ASCII
// letters, digits, "_" and the bytes of other characters stay as they are;
// every other ASCII character ("/", ".", "-", "%", blanks) becomes "%" and two
// hex digits. Different names give different parts, none holds "/" or "-"
// or starts with ".", so a file never lands outside the folder and the first
// "-" of a file name ends the workspace's part. An empty name gives "%".
std::string SafeBackupName(std::u16string_view catalogueName);

// "<safe>-<YYYYMMDD-HHMMSS>[-<n>].tqbkp[.zst]" for the UTC time given; n
// (from 2) sets apart a second backup within the same second.
std::string BackupAllFileName(const std::string& safeName, std::time_t when, int n, bool compress);

// The complete backups of a workspace (safe name) in folder, newest first:
// files whose name BackupAllFileName could have made, temporary files never.
std::vector<std::string> WorkspaceBackups(const std::string& folder, const std::string& safeName);

// Deletes all but the newest keep of them; deleted gets their names, failed
// the ones that could not be deleted.
void KeepNewestBackups(const std::string& folder, const std::string& safeName, std::size_t keep,
                       std::vector<std::string>& deleted, std::vector<std::string>& failed);

}  // namespace tq

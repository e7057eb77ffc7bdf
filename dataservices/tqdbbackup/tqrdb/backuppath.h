// The backup file as a job names it: "-" for a standard stream, a relative
// path inside the workspace folder.
#pragma once

#include <string>
#include <string_view>

namespace tq {

// The backup file name that stands for standard output (a backup) or
// standard input (a restore, a verify).
inline constexpr std::u16string_view kStandardStream = u"-";

// Where a backup file path given for a workspace lies: a relative path is
// inside the workspace folder. When that folder is the current directory
// the path stays as the user gave it, so messages name it the same way.
std::u16string BackupPathIn(const std::u16string& workspaceFolder, const std::u16string& path);

}  // namespace tq

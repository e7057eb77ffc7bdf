// File and folder helpers over POSIX, for the places where the program asks
// the system about paths: the current directory, whether a file exists, the
// program's own path, joining paths, deleting and replacing files.
//
// Paths are UTF-16 in memory and UTF-8 on the system. Every operation that can
// fail returns 0 or the errno value of the failure; callers turn it into an
// HRESULT.
#pragma once

#include <string>
#include <string_view>

namespace tq {

// The system form of a path. Fails with ENOENT for an empty path and EINVAL for
// one that holds a NUL unit (the system would silently cut it there).
int ToNativePath(std::u16string_view path, std::string& out);

// Makes path the current directory (_wchdir).
int ChangeDirectory(std::u16string_view path);

// True when a directory entry of that name exists: a file, a folder, or a
// link, even one whose target is missing (FindFirstFileW, _waccess).
bool FileExists(std::u16string_view path);

// The absolute path of the running program (GetModuleFileNameW).
int GetModuleFilePath(std::u16string& path);
// The same as the system spells it (bytes, not necessarily UTF-8): for
// handing back to the system, as a path to load a module from.
int GetModuleFileNativePath(std::string& path);

// Joins two paths with one '/' (PathAppendW): an absolute second part
// replaces the first, an empty part leaves the other unchanged.
std::u16string PathAppend(std::u16string_view base, std::u16string_view more);

// Deletes a file or a symbolic link (DeleteFileW). Folders and special files
// such as devices and pipes are refused with EISDIR or EPERM: a program that
// replaces its output file must never remove a device node it was pointed at.
int DeleteFile(std::u16string_view path);

// Renames from over to in one step: to is replaced atomically when it exists,
// so a reader sees either the old or the new file, never a missing one.
int RenameFile(std::u16string_view from, std::u16string_view to);

}  // namespace tq

namespace tq {

// True when both paths name the same existing file (the same device and
// inode, links followed), whatever their spelling: a hard link, a symbolic
// link or another relative form of the same file.
bool SameFile(std::u16string_view a, std::u16string_view b);

}  // namespace tq

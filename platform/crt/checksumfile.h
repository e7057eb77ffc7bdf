// The checksum file beside a backup file: "<file>.sha256", one line in the
// format of sha256sum (the SHA-256 of the file's bytes in lowercase hex, two
// blanks, the file's base name), so that `sha256sum -c` in the backup's
// folder checks the file with no program of ours. A name holding a
// backslash, a line feed or a carriage return is written escaped, with a
// backslash before the line, as sha256sum writes it.
//
// Its name and reading live here alone: whatever makes, checks or deletes a
// backup file finds the checksum file through ChecksumFilePath.
#pragma once

#include <string>
#include <string_view>

#include "platform/crt/pendingfile.h"

namespace tq {

// What a backup file's name is followed by in its checksum file's name.
constexpr std::string_view kChecksumFileEnding = ".sha256";

// "<backupPath>.sha256".
std::u16string ChecksumFilePath(std::u16string_view backupPath);

// The file's line for the digest (64 hex digits) of a file of that base
// name, with its LF.
std::string ChecksumLine(std::string_view hexDigest, std::string_view baseName);

// A checksum file written whole under a temporary name (or none) in the
// backup's folder and put on disk by Create; Commit puts it in place of
// the one there, in one step. Discarded unless committed.
class PendingChecksumFile {
  public:
    // Returns 0 or errno.
    int Create(std::u16string_view backupPath, std::string_view hexDigest);
    int Commit();
    void Discard() { file_.Discard(); }
    bool IsOpen() const { return file_.IsOpen(); }

  private:
    PendingFile file_;
};

// What the checksum file beside a backup file says.
struct ChecksumFileContent {
    enum class Status {
        Absent,      // there is none
        Found,       // hexDigest holds its digest for the file (lowercase)
        Unreadable,  // there is one, and problem says why it cannot be used
    };
    Status status = Status::Absent;
    std::string hexDigest;
    std::string problem;
};

// Reads the checksum file of backupPath: the line naming the file's base
// name, or the only line when there is one (a pair renamed together).
ChecksumFileContent ReadChecksumFile(std::u16string_view backupPath);

}  // namespace tq

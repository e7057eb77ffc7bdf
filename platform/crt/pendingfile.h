// A new file that takes the place of its target only when it is complete.
//
// Where the filesystem offers it, the file has no name at all while it is
// written (O_TMPFILE), and a process killed then leaves nothing behind. When
// the target exists, the file is linked under a short hidden name and renamed
// over it; elsewhere it is written under such a name all along, removed again
// when the file is discarded. A process killed while that name exists
// (SIGKILL, a power cut) leaves it; the name carries the boot, the
// namespaces, the pid and the start time of its maker, and Create removes the
// names of makers that are provably gone from the target's folder. Either way
// the temporary name does not grow with the target's name, so any name the
// system allows can be used.
#pragma once

#include <string>
#include <string_view>

namespace tq {

class PendingFile {
  public:
    PendingFile() = default;
    ~PendingFile();  // discards a file not committed
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    // Creates the file in the target's folder, open for writing. A file that
    // replaces another keeps its permission bits and, where this process may
    // set it, its group (through a symbolic link: those of the file it
    // names); a new file gets the permissions a new file of the user's gets.
    // Leftovers of killed makers are removed from the folder first (see
    // above). Returns 0 or errno.
    int Create(std::u16string_view target);
    int Fd() const { return fd_; }
    bool IsOpen() const { return fd_ >= 0; }
    // True when the file has a temporary name (no O_TMPFILE there).
    bool IsNamed() const { return !tempName_.empty(); }

    // Puts the file on disk, in place of the target (replaced in one step
    // when it exists), and closes it. Returns 0 or errno; on failure the
    // target is as it was and the file is discarded.
    int Commit();

    // Closes and removes the file; the target is untouched.
    void Discard();

  private:
    int LinkIn(const std::string& name);
    std::string target_;
    std::string folder_;
    std::string tempName_;  // only without O_TMPFILE
    int fd_ = -1;
};

}  // namespace tq

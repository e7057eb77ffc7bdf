#include "platform/crt/pendingfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "platform/crt/files.h"

namespace tq {

namespace {

std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// A short hidden name in folder, different at every call: its length does
// not depend on the target's name.
std::string TemporaryName(const std::string& folder) {
    static std::atomic<unsigned> counter{0};
    const auto ticks =
        static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
    char name[64];
    std::snprintf(name, sizeof name, "/.tqbkp-%x-%llx%x.tmp", static_cast<unsigned>(::getpid()),
                  ticks & 0xFFFFFFFFFull, counter.fetch_add(1));
    return folder + name;
}

}  // namespace

PendingFile::~PendingFile() {
    Discard();
}

int PendingFile::Create(std::u16string_view target) {
    Discard();
    if (int err = ToNativePath(target, target_)) return err;
    if (target_.back() == '/') return EISDIR;
    // Only a file (or a link) may be replaced: never a folder, and never a
    // device or a pipe that the user pointed at.
    struct stat st;
    if (::lstat(target_.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return EISDIR;
        if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return EPERM;
    }
    folder_ = FolderOf(target_);
    int fd = ::open(folder_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd >= 0) {
        fd_ = fd;
        return 0;
    }
    const int err = errno;
    if (err != EOPNOTSUPP && err != EISDIR && err != EINVAL && err != ENOSYS) return err;
    // No unnamed files on this filesystem: a hidden name beside the target.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = TemporaryName(folder_);
        fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            fd_ = fd;
            tempName_ = name;
            return 0;
        }
        if (errno != EEXIST) return errno;
    }
    return EEXIST;
}

int PendingFile::LinkIn(const std::string& name) {
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd_);
    if (::linkat(AT_FDCWD, self, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    int err = errno;
    if (err == ENOENT && ::access("/proc/self/fd", F_OK) != 0) {
        // Without /proc only a privileged process can name the file.
        if (::linkat(fd_, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
        err = errno;
    }
    return err;
}

int PendingFile::Commit() {
    if (fd_ < 0) return EBADF;
    int err = 0;
    if (::fsync(fd_) != 0 && errno != EINVAL) err = errno;
    if (!err && tempName_.empty()) {
        // Straight to the target when there is none; else under a temporary
        // name first, renamed over the target in one step.
        err = LinkIn(target_);
        if (err == EEXIST) {
            std::string name;
            for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
                name = TemporaryName(folder_);
                err = LinkIn(name);
            }
            if (!err && std::rename(name.c_str(), target_.c_str()) != 0) {
                err = errno;
                ::unlink(name.c_str());
            }
        }
    } else if (!err) {
        if (std::rename(tempName_.c_str(), target_.c_str()) == 0)
            tempName_.clear();
        else
            err = errno;
    }
    if (err) {
        Discard();
        return err;
    }
    ::close(fd_);
    fd_ = -1;
    // The new name is on disk too once the folder is.
    const int folder = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
    return 0;
}

void PendingFile::Discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!tempName_.empty()) ::unlink(tempName_.c_str());
    tempName_.clear();
}

}  // namespace tq

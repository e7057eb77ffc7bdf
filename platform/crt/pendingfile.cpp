#include "platform/crt/pendingfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/crt/files.h"

namespace tq {

namespace {

std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Who made a temporary name, precisely enough to tell later whether that
// process is gone: this boot of the machine, the process's pid and time
// namespaces (a folder may be shared between containers of one machine,
// which share the boot id but not their pids), its pid, and its start time
// in clock ticks since boot (so a pid used again is not taken for the one
// that made the name).
struct Maker {
    std::string boot;  // the boot id, 32 hex digits
    unsigned long long pidSpace = 0;
    unsigned long long timeSpace = 0;
    unsigned long long pid = 0;
    unsigned long long start = 0;
};

std::string ReadSmallFile(const char* path) {
    std::string text;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[1024];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0 && text.size() < 4096;)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
}

// The start time (field 22) of /proc/<pid>/stat, and its pid (field 1).
bool ReadStat(const std::string& path, unsigned long long& pid, unsigned long long& start) {
    const std::string stat = ReadSmallFile(path.c_str());
    // The command name in parentheses may hold blanks and parentheses.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || std::sscanf(stat.c_str(), "%llu", &pid) != 1) return false;
    std::size_t at = close + 1;
    for (int field = 3; field <= 22; ++field) {
        while (at < stat.size() && stat[at] == ' ') ++at;
        if (at >= stat.size()) return false;
        if (field == 22) return std::sscanf(stat.c_str() + at, "%llu", &start) == 1;
        while (at < stat.size() && stat[at] != ' ') ++at;
    }
    return false;
}

// The inode of a namespace link ("pid:[4026531836]"); 0 where the system has
// no such namespace.
bool ReadNamespace(const char* link, unsigned long long& inode, bool optional) {
    char target[64] = {};
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n < 0) {
        inode = 0;
        return optional && errno == ENOENT;
    }
    const char* open = std::strchr(target, '[');
    return open && std::sscanf(open + 1, "%llu", &inode) == 1;
}

// This process as a Maker; false when /proc cannot tell (no /proc, or one of
// another pid namespace): its names are then of a form never removed.
bool ThisProcess(Maker& self) {
    std::string boot = ReadSmallFile("/proc/sys/kernel/random/boot_id");
    self.boot.clear();
    for (char c : boot)
        if (std::isxdigit(static_cast<unsigned char>(c))) self.boot += static_cast<char>(std::tolower(c));
    if (self.boot.size() != 32) return false;
    if (!ReadNamespace("/proc/self/ns/pid", self.pidSpace, false)) return false;
    if (!ReadNamespace("/proc/self/ns/time", self.timeSpace, true)) return false;
    return ReadStat("/proc/self/stat", self.pid, self.start) &&
           self.pid == static_cast<unsigned long long>(::getpid());
}

constexpr char kPrefix[] = ".tqbkp-";
constexpr char kSuffix[] = ".tmp";

// A short hidden name in folder, different at every call: its length does
// not depend on the target's name. It names its maker where this process can
// be named, so that a later backup can remove it once the maker is gone.
std::string TemporaryName(const std::string& folder) {
    static std::atomic<unsigned> counter{0};
    char name[160];
    Maker self;
    if (ThisProcess(self)) {
        std::snprintf(name, sizeof name, "/%s%s-%llx-%llx-%llx-%llx-%x%s", kPrefix, self.boot.c_str(),
                      self.pidSpace, self.timeSpace, self.pid, self.start, counter.fetch_add(1), kSuffix);
    } else {
        const auto ticks =
            static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
        std::snprintf(name, sizeof name, "/%s%x-%llx%x%s", kPrefix, static_cast<unsigned>(::getpid()),
                      ticks & 0xFFFFFFFFFull, counter.fetch_add(1), kSuffix);
    }
    return folder + name;
}

// Reads a temporary name of the form TemporaryName gives a known maker:
// boot-pidSpace-timeSpace-pid-start-counter, in lower-case hex digits.
bool ParseTemporaryName(std::string_view name, Maker& maker) {
    const std::size_t prefix = sizeof kPrefix - 1, suffix = sizeof kSuffix - 1;
    if (name.size() < prefix + suffix || !name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
    name = name.substr(prefix, name.size() - prefix - suffix);
    unsigned long long values[5] = {};
    for (std::size_t k = 0; k < 6; ++k) {
        const std::size_t dash = name.find('-');
        if ((dash == std::string_view::npos) != (k == 5)) return false;
        const std::string_view field = name.substr(0, dash);
        if (field.empty() || field.size() > (k == 0 ? 32u : 16u)) return false;
        for (char c : field)
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
        if (k == 0) {
            if (field.size() != 32) return false;
            maker.boot.assign(field);
        } else {
            values[k - 1] = std::strtoull(std::string(field).c_str(), nullptr, 16);
        }
        if (dash != std::string_view::npos) name.remove_prefix(dash + 1);
    }
    maker.pidSpace = values[0];
    maker.timeSpace = values[1];
    maker.pid = values[2];
    maker.start = values[3];
    return true;
}

// True only when the maker is provably gone: made during this boot, in this
// process's pid and time namespaces, and its pid is now unused or used by a
// process started at another time. Anything that cannot be told for sure
// (another machine or boot, another container, a process this one may not
// look at) counts as alive.
bool MakerIsGone(const Maker& maker, const Maker& self) {
    if (maker.boot != self.boot || maker.pidSpace != self.pidSpace || maker.timeSpace != self.timeSpace)
        return false;
    if (maker.pid == 0 || maker.pid > 0x7FFFFFFF) return false;
    if (maker.pid == self.pid) return maker.start != self.start;
    const pid_t pid = static_cast<pid_t>(maker.pid);
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    unsigned long long statPid = 0, start = 0;
    if (!ReadStat("/proc/" + std::to_string(maker.pid) + "/stat", statPid, start) || statPid != maker.pid)
        return false;
    return start != maker.start;
}

// Removes what killed backups of this machine left in folder: whole copies
// linked under a temporary name just before the final rename, or files
// written under one where the filesystem has no unnamed files. Only names
// whose maker is provably gone are removed; the rest stays.
void RemoveLeftovers(const std::string& folder) {
    Maker self;
    if (!ThisProcess(self)) return;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return;
    const int dirFd = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        Maker maker;
        if (!ParseTemporaryName(entry->d_name, maker) || !MakerIsGone(maker, self)) continue;
        struct stat st;
        if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            ::unlinkat(dirFd, entry->d_name, 0);
    }
    ::closedir(dir);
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
    // The file replaced keeps who may read it: its permission bits and group
    // (through a link: those of the file it names). A new file, or a link
    // naming nothing, takes the umask.
    struct stat replaced;
    const bool replaces = ::stat(target_.c_str(), &replaced) == 0 && S_ISREG(replaced.st_mode);
    // Never wider than the file replaced, even for a moment: the umask can
    // only take bits away, and the exact bits follow once the file is open.
    const mode_t mode = replaces ? (replaced.st_mode & 0777) : 0666;
    folder_ = FolderOf(target_);
    RemoveLeftovers(folder_);
    int fd = ::open(folder_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (fd < 0) {
        const int err = errno;
        if (err != EOPNOTSUPP && err != EISDIR && err != EINVAL && err != ENOSYS) return err;
        // No unnamed files on this filesystem: a hidden name beside the target.
        for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
            const std::string name = TemporaryName(folder_);
            fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
            if (fd >= 0)
                tempName_ = name;
            else if (errno != EEXIST)
                return errno;
        }
        if (fd < 0) return EEXIST;
    }
    fd_ = fd;
    if (replaces) {
        // The group only where this process may give it (a member of the
        // group, or root); the bits after it, as a change of group may clear
        // some. Where either is refused (a filesystem without them, such as
        // FAT) the file keeps what it was opened with, which is never wider.
        if (::fchown(fd_, static_cast<uid_t>(-1), replaced.st_gid) != 0) {
            // Stays in the process's group.
        }
        if (::fchmod(fd_, mode) != 0) {
            // Stays as the umask left it.
        }
    }
    return 0;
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

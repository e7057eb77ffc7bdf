#include "dataservices/tqdbbackup/tqdbbackup/retention.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "platform/crt/checksumfile.h"

namespace tq {

namespace {

struct Ranked {
    const PoolFile* file;
    bool own;
    std::time_t effective;  // the stamp, never later than now
};

// The bucket of a time under a rule's calendar: UTC day, ISO week, month.
std::string Bucket(std::time_t when, const char* format) {
    std::tm utc{};
    gmtime_r(&when, &utc);
    char text[32];
    std::strftime(text, sizeof text, format, &utc);
    return text;
}

// Keeps the newest backup of each of the first count buckets met, walking
// from the newest backup down.
void KeepPerBucket(const std::vector<Ranked>& ranked, std::size_t count, const char* format,
                   std::vector<bool>& keep) {
    std::set<std::string> seen;
    for (std::size_t i = 0; i < ranked.size() && seen.size() < count; ++i)
        if (seen.insert(Bucket(ranked[i].effective, format)).second) keep[i] = true;
}

bool IsRegularFile(int dirFd, const std::string& name) {
    struct stat st;
    return ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::vector<std::string> BackupsToDelete(const std::vector<PoolFile>& pool, const std::set<std::string>& own,
                                         const RetentionRules& rules, std::time_t now) {
    if (!rules.Any()) return {};
    std::vector<Ranked> ranked;
    for (const PoolFile& file : pool)
        if (file.backup) ranked.push_back({&file, own.count(file.name) > 0, std::min(file.stamp, now)});
    std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
        if (a.own != b.own) return a.own;
        if (a.effective != b.effective) return a.effective > b.effective;
        if (a.file->stamp != b.file->stamp) return a.file->stamp > b.file->stamp;
        return a.file->n > b.file->n;
    });
    std::vector<bool> keep(ranked.size(), false);
    for (std::size_t i = 0; i < ranked.size(); ++i) keep[i] = ranked[i].own || i < rules.last;
    KeepPerBucket(ranked, rules.daily, "%Y-%m-%d", keep);
    KeepPerBucket(ranked, rules.weekly, "%G-W%V", keep);
    KeepPerBucket(ranked, rules.monthly, "%Y-%m", keep);
    std::vector<std::string> doomed;
    for (std::size_t i = 0; i < ranked.size(); ++i)
        if (!keep[i]) doomed.push_back(ranked[i].file->name);
    return doomed;
}

std::string ChecksumFileOf(const std::string& backupName) {
    return backupName + std::string(kChecksumFileEnding);
}

void DeleteBackups(const std::string& folder, const std::string& pool, const std::vector<std::string>& names,
                   std::vector<std::string>& deleted, std::vector<std::string>& failed) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    if (!dir) {
        failed.insert(failed.end(), names.begin(), names.end());
        return;
    }
    const int dirFd = ::dirfd(dir.get());
    for (const std::string& name : names) {
        // Another run may have deleted it already; a link or a folder that
        // took its name since the look is not a backup.
        if (!IsRegularFile(dirFd, name)) continue;
        if (::unlinkat(dirFd, name.c_str(), 0) != 0) {
            if (errno != ENOENT) failed.push_back(name);
            continue;
        }
        deleted.push_back(name);
        const std::string checksum = ChecksumFileOf(name);
        if (IsRegularFile(dirFd, checksum)) ::unlinkat(dirFd, checksum.c_str(), 0);
    }
    // A checksum file is written only while its backup's name exists (the
    // claim holds it from the start), so one without it lost its backup.
    std::vector<std::string> orphans;
    ::rewinddir(dir.get());
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (!name.ends_with(kChecksumFileEnding)) continue;
        const std::string backup(name.substr(0, name.size() - kChecksumFileEnding.size()));
        PoolFile file;
        if (ParsePoolFileName(backup, pool, file) &&
            ::faccessat(dirFd, backup.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
            orphans.emplace_back(name);
    }
    for (const std::string& name : orphans)
        if (IsRegularFile(dirFd, name)) ::unlinkat(dirFd, name.c_str(), 0);
}

}  // namespace tq

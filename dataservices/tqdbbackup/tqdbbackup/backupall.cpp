/*
 * Builds and reads the file names of the backups that /BackupAll writes. Each workspace has a pool
 * name, its catalogue name made safe for a file name plus, for shared names, a hash of its folder;
 * each file name adds a UTC second and an optional counter. ListPool reads a folder back into
 * PoolFile records by parsing names with the same rules, and ClaimBackupName creates the next free
 * name as an empty file so that two runs cannot both take it.
 */
#include "dataservices/tqdbbackup/tqdbbackup/backupall.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>

#include "platform/crt/utf.h"

namespace tq {

namespace {

bool IsDigits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Called only with the 2 or 4 digits ParseStamp has already checked.
int Number(std::string_view digits) {
    int value = 0;
    for (char c : digits) value = value * 10 + (c - '0');
    return value;
}

// "YYYYMMDD-HHMMSS" as a UTC time; false for anything that is not a real
// date and time (a month 13, a 31st of April), which the program never
// writes.
bool ParseStamp(std::string_view text, std::time_t& when) {
    if (text.size() != 15 || !IsDigits(text.substr(0, 8)) || text[8] != '-' || !IsDigits(text.substr(9)))
        return false;
    std::tm tm{};
    tm.tm_year = Number(text.substr(0, 4)) - 1900;
    tm.tm_mon = Number(text.substr(4, 2)) - 1;
    tm.tm_mday = Number(text.substr(6, 2));
    tm.tm_hour = Number(text.substr(9, 2));
    tm.tm_min = Number(text.substr(11, 2));
    tm.tm_sec = Number(text.substr(13, 2));
    // timegm normalises fields that are out of range, so turning its result back with gmtime_r and
    // comparing finds dates that do not exist: month 13 comes back as January of the next year.
    const std::tm given = tm;
    when = ::timegm(&tm);
    std::tm back{};
    return gmtime_r(&when, &back) != nullptr && back.tm_year == given.tm_year &&
           back.tm_mon == given.tm_mon && back.tm_mday == given.tm_mday && back.tm_hour == given.tm_hour &&
           back.tm_min == given.tm_min && back.tm_sec == given.tm_sec;
}

}  // namespace

bool ParsePoolFileName(std::string_view name, const std::string& pool, PoolFile& file) {
    // The pool must be followed by "-", so the files of pool Sales2 are never taken for pool
    // Sales.
    if (name.size() <= pool.size() || !name.starts_with(pool) || name[pool.size()] != '-') return false;
    std::string_view rest = name.substr(pool.size() + 1);
    if (rest.ends_with(".tqbkp.zst"))
        rest.remove_suffix(10);
    else if (rest.ends_with(".tqbkp"))
        rest.remove_suffix(6);
    else
        return false;
    if (rest.size() < 15 || !ParseStamp(rest.substr(0, 15), file.stamp)) return false;
    rest.remove_prefix(15);
    file.n = 1;
    if (!rest.empty()) {
        const std::string_view digits = rest.substr(1);
        // Only "-" and 2 to 9 digits without a leading zero may follow the stamp: "-3" gives n 3,
        // while "-03", "-1" and a lone "-" are refused, so each n has one spelling.
        if (rest[0] != '-' || !IsDigits(digits) || digits[0] == '0' || digits.size() > 9) return false;
        file.n = std::stoul(std::string(digits));
        if (file.n < 2) return false;
    }
    file.name = std::string(name);
    return true;
}

namespace {

// A 64-bit hash of the bytes: each byte is XORed into the value, which is then multiplied.
std::uint64_t Fnv1a(std::string_view bytes) {
    std::uint64_t hash = 14695981039346656037ull;
    for (const char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    return hash;
}

// The folder as one text per workspace: absolute, "." and ".." taken out,
// no final "/". The folder need not exist: a workspace that cannot be backed
// up tonight keeps the same name as on the nights it can.
std::string FolderKey(const std::u16string& folder) {
    std::error_code ec;
    std::filesystem::path path(Utf16ToUtf8(folder));
    // When absolute fails, the path as given is normalised instead.
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    std::string key = (ec ? path : absolute).lexically_normal().string();
    while (key.size() > 1 && key.back() == '/') key.pop_back();
    return key;
}

}  // namespace

std::string SafeBackupName(std::u16string_view catalogueName) {
    // A non-empty name never gives "%" alone, since each escaped byte adds two hex digits.
    if (catalogueName.empty()) return "%";
    const std::string bytes = Utf16ToUtf8(catalogueName);
    std::string safe;
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        // Example: "Q1 sales.db" gives Q1%20sales%2Edb.
        if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '_' ||
            b >= 0x80) {
            safe.push_back(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", b);
            safe += hex;
        }
    }
    return safe;
}

std::vector<std::string> BackupPoolNames(const std::vector<CatalogueEntry>& entries) {
    std::map<std::u16string, int> uses;
    // Names are counted exactly, case included, so only identical names get the folder tag.
    for (const CatalogueEntry& entry : entries) ++uses[entry.name];
    std::vector<std::string> pools;
    for (const CatalogueEntry& entry : entries) {
        std::string pool = SafeBackupName(entry.name);
        if (uses[entry.name] > 1) {
            char tag[20];
            // "@" and 16 hex digits are 17 characters, within the 20 of tag.
            std::snprintf(tag, sizeof tag, "@%016llx",
                          static_cast<unsigned long long>(Fnv1a(FolderKey(entry.folder))));
            pool += tag;
        }
        pools.push_back(std::move(pool));
    }
    return pools;
}

std::string BackupAllFileName(const std::string& pool, std::time_t when, unsigned long n, bool compress) {
    std::tm utc{};
    gmtime_r(&when, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
    std::string name = pool + "-" + stamp;
    // n 1 is written without a number, so the first file of a second has the plain name; pool
    // Sales with n 3, compressed, gives Sales-<stamp>-3.tqbkp.zst.
    if (n > 1) {
        name += '-';
        name += std::to_string(n);
    }
    return name + (compress ? ".tqbkp.zst" : ".tqbkp");
}

std::vector<PoolFile> ListPool(const std::string& folder, const std::string& pool) {
    std::vector<PoolFile> found;
    // closedir runs when dir leaves scope; a folder that cannot be opened gives an empty list.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    if (!dir) return found;
    const int dirFd = ::dirfd(dir.get());
    while (const dirent* entry = ::readdir(dir.get())) {
        PoolFile file;
        if (!ParsePoolFileName(entry->d_name, pool, file)) continue;
        struct stat st;
        // AT_SYMLINK_NOFOLLOW makes a link report itself, so a link to a backup never counts; an
        // empty file is a name still claimed.
        file.backup = ::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
                      st.st_size > 0;
        found.push_back(std::move(file));
    }
    // For the same stamp and n, the longer .tqbkp.zst name sorts before the .tqbkp one.
    std::sort(found.begin(), found.end(), [](const PoolFile& a, const PoolFile& b) {
        if (a.stamp != b.stamp) return a.stamp > b.stamp;
        if (a.n != b.n) return a.n > b.n;
        return a.name > b.name;
    });
    return found;
}

std::vector<std::string> WorkspaceBackups(const std::string& folder, const std::string& pool) {
    std::vector<std::string> names;
    for (PoolFile& file : ListPool(folder, pool))
        if (file.backup) names.push_back(std::move(file.name));
    return names;
}

namespace {

// One above the highest n among the pool's names of that second, whatever
// their kind and whichever run made them.
unsigned long NextNumber(const std::string& folder, const std::string& pool, std::time_t when) {
    unsigned long highest = 0;
    for (const PoolFile& file : ListPool(folder, pool))
        if (file.stamp == when) highest = std::max(highest, file.n);
    return highest + 1;
}

}  // namespace

std::string NextBackupName(const std::string& folder, const std::string& pool, std::time_t when,
                           bool compress) {
    return BackupAllFileName(pool, when, NextNumber(folder, pool, when), compress);
}

int ClaimBackupName(const std::string& folder, const std::string& pool, std::time_t when, bool compress,
                    ClaimedName& claimed) {
    // Another run may take the same number between the look and the claim:
    // the claim then fails on the name, and the next number is tried.
    for (unsigned long n = NextNumber(folder, pool, when); n < 1000000; ++n) {
        const std::string name = BackupAllFileName(pool, when, n, compress);
        const std::string path = folder + "/" + name;
        // O_EXCL makes creation fail when any entry, a link included, already has the name, so two
        // runs can never both create it.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return errno;
        }
        struct stat st;
        // The device and inode recorded here let ReleaseClaim tell this file from one that later
        // takes its name.
        const int err = ::fstat(fd, &st) == 0 ? 0 : errno;
        ::close(fd);
        // A claim whose file cannot be examined is removed and reported as failed.
        if (err) {
            ::unlink(path.c_str());
            return err;
        }
        claimed.name = name;
        claimed.path = path;
        claimed.device = st.st_dev;
        claimed.inode = st.st_ino;
        return 0;
    }
    return EEXIST;
}

void ReleaseClaim(const ClaimedName& claimed) {
    struct stat st;
    // lstat, not stat, so a link now at the path is examined itself and never removed.
    if (claimed.path.empty() || ::lstat(claimed.path.c_str(), &st) != 0) return;
    // A file that a backup has replaced has another inode or some content, so it stays.
    if (st.st_dev == claimed.device && st.st_ino == claimed.inode && S_ISREG(st.st_mode) && st.st_size == 0)
        ::unlink(claimed.path.c_str());
}

}  // namespace tq

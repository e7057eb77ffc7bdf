#include "dataservices/tqdbbackup/tqdbbackup/backupall.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "platform/crt/files.h"
#include "platform/crt/utf.h"

namespace tq {

namespace {

bool IsDigits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A backup's place in time: "YYYYMMDD-HHMMSS" and the number that sets apart
// backups of the same second (1 without one).
struct Stamp {
    std::string time;
    unsigned long n = 1;
    std::string name;
};

// Reads "<safe>-YYYYMMDD-HHMMSS[-n].tqbkp[.zst]"; false for anything else.
bool ParseBackupName(const std::string& name, const std::string& safeName, Stamp& stamp) {
    if (name.size() <= safeName.size() || name.compare(0, safeName.size(), safeName) != 0 ||
        name[safeName.size()] != '-')
        return false;
    std::string_view rest = std::string_view(name).substr(safeName.size() + 1);
    for (std::string_view ending : {".tqbkp", ".tqbkp.zst"}) {
        if (rest.size() > ending.size() && rest.substr(rest.size() - ending.size()) == ending) {
            rest.remove_suffix(ending.size());
            break;
        }
        if (ending == ".tqbkp.zst") return false;
    }
    if (rest.size() < 15 || !IsDigits(rest.substr(0, 8)) || rest[8] != '-' || !IsDigits(rest.substr(9, 6)))
        return false;
    stamp.time = std::string(rest.substr(0, 15));
    rest.remove_prefix(15);
    if (!rest.empty()) {
        if (rest[0] != '-' || !IsDigits(rest.substr(1)) || rest.size() > 10) return false;
        stamp.n = std::stoul(std::string(rest.substr(1)));
    }
    stamp.name = name;
    return true;
}

}  // namespace

std::string SafeBackupName(std::u16string_view catalogueName) {
    if (catalogueName.empty()) return "%";
    const std::string bytes = Utf16ToUtf8(catalogueName);
    std::string safe;
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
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

std::string BackupAllFileName(const std::string& safeName, std::time_t when, int n, bool compress) {
    std::tm utc{};
    gmtime_r(&when, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
    std::string name = safeName + "-" + stamp;
    if (n > 1) {
        name += '-';
        name += std::to_string(n);
    }
    return name + (compress ? ".tqbkp.zst" : ".tqbkp");
}

std::vector<std::string> WorkspaceBackups(const std::string& folder, const std::string& safeName) {
    std::vector<Stamp> found;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    if (!dir) return {};
    while (const dirent* entry = ::readdir(dir.get())) {
        Stamp stamp;
        if (ParseBackupName(entry->d_name, safeName, stamp)) found.push_back(std::move(stamp));
    }
    std::sort(found.begin(), found.end(), [](const Stamp& a, const Stamp& b) {
        if (a.time != b.time) return a.time > b.time;
        if (a.n != b.n) return a.n > b.n;
        return a.name > b.name;
    });
    std::vector<std::string> names;
    for (Stamp& s : found) names.push_back(std::move(s.name));
    return names;
}

void KeepNewestBackups(const std::string& folder, const std::string& safeName, std::size_t keep,
                       std::vector<std::string>& deleted, std::vector<std::string>& failed) {
    const std::vector<std::string> backups = WorkspaceBackups(folder, safeName);
    for (std::size_t i = keep; i < backups.size(); ++i) {
        // Only files: DeleteFile refuses folders and devices of such a name.
        if (DeleteFile(Widen(folder + "/" + backups[i])) == 0)
            deleted.push_back(backups[i]);
        else
            failed.push_back(backups[i]);
    }
}

}  // namespace tq

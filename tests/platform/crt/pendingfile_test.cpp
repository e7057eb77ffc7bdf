// The file that takes its target's place: who may read it afterwards, and
// what it removes of the temporary names killed backups left behind.
#include "platform/crt/pendingfile.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <vector>

#include "support/tempfolder.h"

namespace tq {
namespace {

namespace fs = std::filesystem;

using test::ReadBytes;
using test::TempFolder;
using test::WriteBytes;

std::set<std::string> Entries(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename());
    return names;
}

// Writes text through a PendingFile in place of target.
int Replace(const std::string& target, const std::string& text) {
    PendingFile file;
    if (int err = file.Create(Widen(target))) return err;
    if (::write(file.Fd(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) return errno;
    return file.Commit();
}

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

gid_t GroupOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_gid;
}

// A group this process may give a file that is not its own group, if any.
bool OtherGroup(gid_t& group) {
    if (::geteuid() == 0) {
        group = ::getegid() == 65534 ? 0 : 65534;
        return true;
    }
    std::vector<gid_t> groups(static_cast<std::size_t>(::getgroups(0, nullptr)) + 1);
    const int n = ::getgroups(static_cast<int>(groups.size()), groups.data());
    for (int k = 0; k < n; ++k)
        if (groups[static_cast<std::size_t>(k)] != ::getegid()) {
            group = groups[static_cast<std::size_t>(k)];
            return true;
        }
    return false;
}

class Umask {
  public:
    explicit Umask(mode_t mask) : old_(::umask(mask)) {}
    ~Umask() { ::umask(old_); }

  private:
    mode_t old_;
};

// A backup that replaces a file keeps who may read it; a new file takes the
// umask; through a symbolic link, the link is replaced and the file it named
// is left as it was.
TEST(PendingFile, AReplacedFileKeepsItsPermissionsAndGroup) {
    TempFolder dir;
    const Umask mask(022);
    const struct {
        const char* name;
        mode_t before;  // 0: no file there
        mode_t after;
    } cases[] = {
        {"new", 0, 0644},
        {"owner only", 0600, 0600},
        {"group readable", 0640, 0640},
        {"wider than the umask", 0666, 0666},
        {"no setuid bit", 04750, 0750},
    };
    for (const auto& c : cases) {
        const std::string target = dir / c.name;
        if (c.before) {
            WriteBytes(target, "old");
            ASSERT_EQ(::chmod(target.c_str(), c.before), 0);
        }
        ASSERT_EQ(Replace(target, "new"), 0) << c.name;
        EXPECT_EQ(ReadBytes(target), "new") << c.name;
        EXPECT_EQ(ModeOf(target), c.after) << c.name;
    }
    {
        const Umask strict(077);
        ASSERT_EQ(Replace(dir / "new under 077", "new"), 0);
        EXPECT_EQ(ModeOf(dir / "new under 077"), 0600u);
    }

    // A symbolic link: replaced by the new file, which takes the bits of the
    // file the link named; that file keeps the previous backup.
    WriteBytes(dir / "dated.tqbkp", "previous");
    ASSERT_EQ(::chmod((dir / "dated.tqbkp").c_str(), 0600), 0);
    fs::create_symlink("dated.tqbkp", dir / "latest.tqbkp");
    fs::create_symlink("nowhere.tqbkp", dir / "dangling.tqbkp");
    ASSERT_EQ(Replace(dir / "latest.tqbkp", "new"), 0);
    ASSERT_EQ(Replace(dir / "dangling.tqbkp", "new"), 0);
    EXPECT_FALSE(fs::is_symlink(dir / "latest.tqbkp"));
    EXPECT_EQ(ReadBytes(dir / "latest.tqbkp"), "new");
    EXPECT_EQ(ModeOf(dir / "latest.tqbkp"), 0600u);
    EXPECT_EQ(ReadBytes(dir / "dated.tqbkp"), "previous");
    EXPECT_FALSE(fs::is_symlink(dir / "dangling.tqbkp"));
    EXPECT_EQ(ModeOf(dir / "dangling.tqbkp"), 0644u);
    EXPECT_FALSE(fs::exists(dir / "nowhere.tqbkp"));

    gid_t group = 0;
    if (!OtherGroup(group)) GTEST_SKIP() << "this process may give a file no group but its own";
    const std::string shared = dir / "shared.tqbkp";
    WriteBytes(shared, "old");
    ASSERT_EQ(::chown(shared.c_str(), static_cast<uid_t>(-1), group), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 0640), 0);
    ASSERT_EQ(Replace(shared, "new"), 0);
    EXPECT_EQ(GroupOf(shared), group);
    EXPECT_EQ(ModeOf(shared), 0640u);
}

// The parts of a temporary name that say who made it, as this process reads
// them from the system.
struct Maker {
    std::string boot;
    unsigned long long pidSpace = 0, timeSpace = 0;
};

std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

unsigned long long NamespaceOf(const char* link) {
    std::error_code ec;
    const std::string target = fs::read_symlink(link, ec).string();  // "pid:[4026531836]"
    return ec ? 0 : std::stoull(target.substr(target.find('[') + 1));
}

unsigned long long StartOf(pid_t pid) {
    const std::string stat = ReadBytes("/proc/" + std::to_string(pid) + "/stat");
    std::size_t at = stat.rfind(')') + 1;
    for (int field = 3; field < 22; ++field) at = stat.find(' ', at + 1);
    return std::stoull(stat.substr(at + 1));
}

std::string Name(const std::string& boot, unsigned long long pidSpace, unsigned long long timeSpace,
                 pid_t pid, unsigned long long start) {
    char name[200];
    std::snprintf(name, sizeof name, ".tqbkp-%s-%llx-%llx-%llx-%llx-0.tmp", boot.c_str(), pidSpace, timeSpace,
                  static_cast<unsigned long long>(pid), start);
    return name;
}

// Only the names of makers that are provably gone are removed: made during
// this boot, in this process's namespaces, by a pid that is unused now or
// used by a process started at another time. Everything else stays.
TEST(PendingFile, RemovesTheLeftoversOfKilledMakersOnly) {
    Maker self;
    for (char c : Trimmed(ReadBytes("/proc/sys/kernel/random/boot_id")))
        if (c != '-') self.boot += c;
    self.pidSpace = NamespaceOf("/proc/self/ns/pid");
    self.timeSpace = NamespaceOf("/proc/self/ns/time");
    ASSERT_EQ(self.boot.size(), 32u);

    // A process that has ended, and its start time.
    const pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ASSERT_GT(dead, 0);
    ::usleep(20000);
    const unsigned long long deadStart = StartOf(dead);  // a zombie until it is waited for
    ::waitpid(dead, nullptr, 0);
    const pid_t parent = ::getppid();
    const unsigned long long parentStart = StartOf(parent);
    std::string otherBoot = self.boot;
    otherBoot[0] = otherBoot[0] == 'a' ? 'b' : 'a';

    const std::set<std::string> gone = {
        Name(self.boot, self.pidSpace, self.timeSpace, dead, deadStart),
        // The pid is in use, by a process that started later: a pid used again.
        Name(self.boot, self.pidSpace, self.timeSpace, parent, parentStart + 1),
        Name(self.boot, self.pidSpace, self.timeSpace, ::getpid(), StartOf(::getpid()) + 7),
    };
    const std::set<std::string> kept = {
        "b.tqbkp",
        // Another machine sharing the folder, or this one before a restart.
        Name(otherBoot, self.pidSpace, self.timeSpace, dead, deadStart),
        // Another container of this machine.
        Name(self.boot, self.pidSpace + 1, self.timeSpace, dead, deadStart),
        Name(self.boot, self.pidSpace, self.timeSpace + 1, dead, deadStart),
        // Live makers: another process, and this one.
        Name(self.boot, self.pidSpace, self.timeSpace, parent, parentStart),
        Name(self.boot, self.pidSpace, self.timeSpace, ::getpid(), StartOf(::getpid())),
        // Names of another form: an older version's, a user's own.
        ".tqbkp-" + std::to_string(dead) + "-123456789.tmp",
        Name(self.boot, self.pidSpace, self.timeSpace, dead, deadStart) + ".keep",
        Name(self.boot.substr(0, 31) + "G", self.pidSpace, self.timeSpace, dead, deadStart),
        "tqbkp-notes.tmp",
    };
    TempFolder dir;
    for (const std::string& name : gone) WriteBytes(dir / name, "a whole copy");
    for (const std::string& name : kept) WriteBytes(dir / name, "kept");
    // Only files are removed: a folder of such a name is not.
    const std::string folder = Name(self.boot, self.pidSpace, self.timeSpace, dead, deadStart + 1);
    fs::create_directory(dir / folder);

    ASSERT_EQ(Replace(dir / "b.tqbkp", "new"), 0);
    std::set<std::string> left = kept;
    left.insert(folder);
    EXPECT_EQ(Entries(dir.Path()), left);
    EXPECT_EQ(ReadBytes(dir / "b.tqbkp"), "new");
}

}  // namespace
}  // namespace tq

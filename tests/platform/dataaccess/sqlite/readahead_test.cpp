// Reading the database file ahead: every read gives what the file holds
// now, byte for byte and result for result as the system's VFS gives it,
// whatever the order of the reads; and no block read before another
// connection changed the file outlives the lock that lets it change.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/dataaccess/sqlite/readaheadvfs.h"
#include "support/tempfolder.h"

namespace tq::db::sqlite {
namespace {

using tq::test::TempFolder;
using tq::test::WriteBytes;

// A file opened through a VFS, closed when it goes.
class OpenFile {
  public:
    OpenFile(sqlite3_vfs* vfs, const std::string& path, int flags)
        : storage_((std::size_t(vfs->szOsFile) + 7) / 8) {
        file_ = reinterpret_cast<sqlite3_file*>(storage_.data());
        int out = 0;
        rc_ = vfs->xOpen(vfs, path.c_str(), file_, flags, &out);
    }
    ~OpenFile() {
        if (file_->pMethods) file_->pMethods->xClose(file_);
    }
    int OpenResult() const { return rc_; }
    sqlite3_file* operator->() const { return file_; }
    sqlite3_file* Get() const { return file_; }

    // The result code and the bytes of one read.
    std::pair<int, std::string> Read(int amount, sqlite3_int64 offset) {
        std::string bytes(std::size_t(amount), '\xAA');
        const int rc = file_->pMethods->xRead(file_, bytes.data(), amount, offset);
        return {rc, bytes};
    }
    int SetReadAhead(bool on) {
        int value = on ? 1 : 0;
        return file_->pMethods->xFileControl(file_, kFileControlReadAhead, &value);
    }

  private:
    std::vector<std::uint64_t> storage_;  // aligned for the file object
    sqlite3_file* file_ = nullptr;
    int rc_ = SQLITE_ERROR;
};

std::string Pattern(std::size_t size, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::string s(size, '\0');
    for (char& c : s) c = char(gen());
    return s;
}

constexpr int kMainDb = SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_READWRITE;

TEST(ReadAhead, EveryReadGivesWhatTheSystemsVfsGives) {
    TempFolder tmp;
    const std::string path = tmp / "file.db";
    // Not a whole number of pages or blocks, so runs meet the end of the file.
    constexpr std::size_t kSize = 3 * 256 * 1024 + 5 * 4096 + 123;
    WriteBytes(path, Pattern(kSize, 1));

    ASSERT_NE(ReadAheadVfsName(), nullptr);
    sqlite3_vfs* ours = sqlite3_vfs_find(ReadAheadVfsName());
    sqlite3_vfs* plain = sqlite3_vfs_find(nullptr);
    ASSERT_NE(ours, plain);
    OpenFile ahead(ours, path, kMainDb), reference(plain, path, kMainDb);
    ASSERT_EQ(ahead.OpenResult(), SQLITE_OK);
    ASSERT_EQ(reference.OpenResult(), SQLITE_OK);
    ASSERT_EQ(ahead.SetReadAhead(true), SQLITE_OK);

    struct Step {
        const char* what;
        sqlite3_int64 offset;
        int amount;
    };
    std::vector<Step> steps;
    // Page by page to the end and past it: the last reads are short or
    // wholly past the end, which the system's VFS answers with zeros.
    for (sqlite3_int64 off = 0; off < sqlite3_int64(kSize) + 8192; off += 4096)
        steps.push_back({"pages in order", off, 4096});
    const Step edges[] = {
        {"the header", 0, 100},
        {"the change counter", 24, 16},
        {"back to the start", 4096, 4096},
        {"a gap within reach", 4096 * 20, 4096},
        {"a gap beyond reach", 4096 * 60, 4096},
        {"straddling a block's end", 256 * 1024 - 100, 4096},
        {"larger than a block", 4096, 300 * 1024},
        {"ending at the last byte", sqlite3_int64(kSize) - 4096, 4096},
        {"one byte past the end", sqlite3_int64(kSize) - 4095, 4096},
        {"wholly past the end", sqlite3_int64(kSize) + 100000, 4096},
        {"one byte", 77777, 1},
    };
    steps.insert(steps.end(), std::begin(edges), std::end(edges));
    // Then runs in order from random places, as a walk of an index and its
    // table interleaves them, with jumps back and forth between; now and then
    // a read of another size or off the page grid, which may straddle the
    // end of a block read ahead.
    std::mt19937 gen(7);
    const int sizes[] = {4096, 4096, 4096, 4096, 100, 1, 5000, 65536};
    for (int run = 0; run < 400; ++run) {
        sqlite3_int64 off = sqlite3_int64(gen() % (kSize / 4096 + 2)) * 4096;
        const int length = int(gen() % 40);
        for (int i = 0; i < length; ++i) {
            const int amount = sizes[gen() % std::size(sizes)];
            const sqlite3_int64 at = gen() % 16 == 0 ? off + gen() % 4096 : off;
            steps.push_back({"runs", at, amount});
            off += 4096 * (1 + (gen() % 8 == 0 ? gen() % 20 : 0));
        }
    }

    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        const auto got = ahead.Read(s.amount, s.offset);
        const auto want = reference.Read(s.amount, s.offset);
        ASSERT_EQ(got.first, want.first) << s.what << ", step " << i << " at " << s.offset;
        ASSERT_TRUE(got.second == want.second) << s.what << ", step " << i << " at " << s.offset;
    }
}

TEST(ReadAhead, BlocksAreForgottenWhenTheFileMayHaveChanged) {
    TempFolder tmp;
    const std::string path = tmp / "file.db";
    constexpr std::size_t kSize = 512 * 1024;
    WriteBytes(path, Pattern(kSize, 2));
    sqlite3_vfs* ours = sqlite3_vfs_find(ReadAheadVfsName());
    sqlite3_vfs* plain = sqlite3_vfs_find(nullptr);

    // Each case changes the file in the middle of a run that was read ahead,
    // through the file itself or through another handle followed by the
    // event that a change by another connection always comes after.
    struct Case {
        const char* what;
        bool throughOurs;
        void (*event)(sqlite3_file*);
    };
    const Case cases[] = {
        {"a write through the file", true, nullptr},
        {"another handle, then a lock", false,
         [](sqlite3_file* f) {
             f->pMethods->xLock(f, SQLITE_LOCK_SHARED);
             f->pMethods->xUnlock(f, SQLITE_LOCK_NONE);
         }},
        {"another handle, then an unlock", false,
         [](sqlite3_file* f) { f->pMethods->xUnlock(f, SQLITE_LOCK_NONE); }},
        {"another handle, then a file control", false,
         [](sqlite3_file* f) {
             int version = 0;
             f->pMethods->xFileControl(f, SQLITE_FCNTL_DATA_VERSION, &version);
         }},
    };
    std::uint32_t seed = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OpenFile ahead(ours, path, kMainDb), other(plain, path, kMainDb);
        ASSERT_EQ(ahead.SetReadAhead(true), SQLITE_OK);
        // Ten pages in order: the last block read holds the next pages too.
        for (sqlite3_int64 off = 0; off < 10 * 4096; off += 4096) ahead.Read(4096, off);

        const std::string fresh = Pattern(4096, ++seed);
        sqlite3_file* writer = c.throughOurs ? ahead.Get() : other.Get();
        ASSERT_EQ(writer->pMethods->xWrite(writer, fresh.data(), 4096, 12 * 4096), SQLITE_OK);
        if (c.event) c.event(ahead.Get());
        const auto got = ahead.Read(4096, 12 * 4096);
        ASSERT_EQ(got.first, SQLITE_OK);
        EXPECT_TRUE(got.second == fresh);
    }

    // Switched off, it reads the file itself; a file that is no main
    // database does not take the switch.
    OpenFile ahead(ours, path, kMainDb),
        journal(ours, path + "-journal",
                SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    EXPECT_EQ(journal.SetReadAhead(true), SQLITE_NOTFOUND);
    ASSERT_EQ(ahead.SetReadAhead(true), SQLITE_OK);
    for (sqlite3_int64 off = 0; off < 10 * 4096; off += 4096) ahead.Read(4096, off);
    ASSERT_EQ(ahead.SetReadAhead(false), SQLITE_OK);
    const std::string fresh = Pattern(4096, 99);
    OpenFile other(plain, path, kMainDb);
    ASSERT_EQ(other->pMethods->xWrite(other.Get(), fresh.data(), 4096, 12 * 4096), SQLITE_OK);
    EXPECT_TRUE(ahead.Read(4096, 12 * 4096).second == fresh);
}

// Through SQLite: a reader that keeps reading ahead from one statement to
// the next sees every row another connection committed in between, in
// both journal modes (in WAL mode once the rows are checkpointed into the
// database file, which is where the blocks come from).
TEST(ReadAhead, ANewTransactionSeesWhatAnotherConnectionCommitted) {
    for (const char* mode : {"DELETE", "WAL"}) {
        SCOPED_TRACE(mode);
        TempFolder tmp;
        const std::string path = tmp / "ws.db";
        sqlite3* writer = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &writer), SQLITE_OK);
        std::unique_ptr<sqlite3, int (*)(sqlite3*)> closeWriter(writer, sqlite3_close_v2);
        const std::string setup =
            std::string("PRAGMA journal_mode=") + mode +
            "; CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT);"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
            "INSERT INTO t SELECT i, printf('%0500d', 0) FROM n;";
        ASSERT_EQ(sqlite3_exec(writer, setup.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);

        sqlite3* reader = nullptr;
        ASSERT_EQ(sqlite3_open_v2(path.c_str(), &reader, SQLITE_OPEN_READONLY, ReadAheadVfsName()),
                  SQLITE_OK);
        std::unique_ptr<sqlite3, int (*)(sqlite3*)> closeReader(reader, sqlite3_close_v2);
        ASSERT_TRUE(SetReadAhead(reader, true));
        auto sumOfDigits = [&] {
            sqlite3_stmt* s = nullptr;
            EXPECT_EQ(sqlite3_prepare_v2(reader, "SELECT sum(substr(v, 500)) FROM t", -1, &s, nullptr),
                      SQLITE_OK);
            EXPECT_EQ(sqlite3_step(s), SQLITE_ROW);
            const std::int64_t sum = sqlite3_column_int64(s, 0);
            sqlite3_finalize(s);
            return sum;
        };
        EXPECT_EQ(sumOfDigits(), 0);
        for (int digit = 1; digit <= 3; ++digit) {
            const std::string update = "UPDATE t SET v = printf('%0500d', " + std::to_string(digit) +
                                       "); PRAGMA wal_checkpoint(TRUNCATE);";
            ASSERT_EQ(sqlite3_exec(writer, update.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
            EXPECT_EQ(sumOfDigits(), 2000 * digit);
        }
    }
}

}  // namespace
}  // namespace tq::db::sqlite

/*
 * Registers a SQLite VFS that wraps the default one and, for a main database file that asks for
 * it, serves repeated and sequential reads from a few memory blocks. Open places this file's
 * record first and the real VFS's file after it, in the one allocation SQLite makes. Read keeps
 * each plain read in the least recently used block; when a read starts just after a block, it
 * refills that block with a growing read-ahead. Writes, truncation, syncs, lock changes and other
 * file controls drop all cached blocks. SetReadAhead switches read-ahead through a file control.
 */
#include "platform/dataaccess/sqlite/readaheadvfs.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tq::db::sqlite {

namespace {

// There are four blocks of at most 256 KiB each, allocated together. A follow-on read starts at 32
// KiB and doubles from there.
constexpr int kBlocks = 4;
constexpr int kFirstAheadBytes = 32 * 1024;
constexpr int kMaxBlockBytes = 256 * 1024;
// A read that starts this close after the end of a block follows on from it.
constexpr sqlite3_int64 kFollowOnBytes = 64 * 1024;

struct Block {
    sqlite3_int64 start;
    int bytes;  // 0: empty
    // used holds the file's clock value from when the block was last filled or hit, and is used to
    // pick the least recently used block.
    std::uint64_t used;
    // data points into the file's shared storage and stays null until Start.
    char* data;
};

// Laid out by hand: SQLite allocates szOsFile bytes and constructs nothing.
struct ReadAheadFile {
    sqlite3_file base;  // first, as SQLite sees it
    sqlite3_file* real;
    bool mainDb;
    // While on is false, Read forwards every call unchanged and no block is filled.
    bool on;
    std::uint64_t clock;
    char* storage;
    Block blocks[kBlocks];
};

// The real file starts at the record's size rounded up to a multiple of 16 bytes: a 100-byte
// record puts it at 112.
constexpr std::size_t kRealOffset = (sizeof(ReadAheadFile) + 15) & ~std::size_t{15};

sqlite3_vfs g_vfs;

sqlite3_vfs* RealVfs(sqlite3_vfs* vfs) {
    return static_cast<sqlite3_vfs*>(vfs->pAppData);
}

ReadAheadFile* Self(sqlite3_file* file) {
    return reinterpret_cast<ReadAheadFile*>(file);
}

sqlite3_file* Real(sqlite3_file* file) {
    return Self(file)->real;
}

// Marks every block empty but keeps the storage, so that Start can reuse it.
void Forget(ReadAheadFile* f) {
    for (Block& b : f->blocks) b.bytes = 0;
}

void Stop(ReadAheadFile* f) {
    Forget(f);
    f->on = false;
    sqlite3_free(f->storage);
    f->storage = nullptr;
    for (Block& b : f->blocks) b.data = nullptr;
}

int Start(ReadAheadFile* f) {
    if (!f->storage) {
        // This is one allocation of 4 × 256 KiB = 1 MiB, split into fixed slices. A second Start
        // on a file that is already running keeps the storage and only empties the blocks.
        f->storage = static_cast<char*>(sqlite3_malloc64(sqlite3_uint64{kBlocks} * kMaxBlockBytes));
        if (!f->storage) return SQLITE_NOMEM;
        for (int i = 0; i < kBlocks; ++i) f->blocks[i].data = f->storage + std::size_t(i) * kMaxBlockBytes;
    }
    Forget(f);
    f->on = true;
    return SQLITE_OK;
}

Block* Holding(ReadAheadFile* f, sqlite3_int64 offset, int amount) {
    for (Block& b : f->blocks)
        if (b.bytes > 0 && offset >= b.start && offset + amount <= b.start + b.bytes) return &b;
    return nullptr;
}

Block* FollowedOn(ReadAheadFile* f, sqlite3_int64 offset) {
    for (Block& b : f->blocks) {
        const sqlite3_int64 end = b.start + b.bytes;
        // Example: a read at 40000 follows on from a block over bytes 0 to 32768, since 40000 −
        // 32768 = 7232, which is below 64 KiB. A read that starts before a block's end does not
        // count.
        if (b.bytes > 0 && offset >= end && offset - end < kFollowOnBytes) return &b;
    }
    return nullptr;
}

Block* LeastUsed(ReadAheadFile* f) {
    Block* pick = &f->blocks[0];
    for (Block& b : f->blocks) {
        // An empty block is taken first; otherwise the block with the smallest used value is
        // picked.
        if (b.bytes == 0) return &b;
        if (b.used < pick->used) pick = &b;
    }
    return pick;
}

int Read(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
    ReadAheadFile* f = Self(file);
    sqlite3_file* real = f->real;
    // Reads that are empty, too large for a block or at a negative offset pass straight through,
    // as does every read while read-ahead is off.
    if (!f->on || amount <= 0 || amount > kMaxBlockBytes || offset < 0)
        return real->pMethods->xRead(real, out, amount, offset);

    if (Block* b = Holding(f, offset, amount)) {
        std::memcpy(out, b->data + (offset - b->start), std::size_t(amount));
        b->used = ++f->clock;
        return SQLITE_OK;
    }

    // A read that follows on from a block reads ahead, twice as much as that
    // block held each time, up to the largest block; never past the end of
    // the file, where the real VFS's answer for a short read is the one to give.
    if (Block* b = FollowedOn(f, offset)) {
        sqlite3_int64 size = 0;
        if (real->pMethods->xFileSize(real, &size) == SQLITE_OK && offset + amount <= size) {
            const sqlite3_int64 ahead =
                std::clamp<sqlite3_int64>(b->bytes * sqlite3_int64{2}, kFirstAheadBytes, kMaxBlockBytes);
            // The read is never smaller than the request and stops at the end of the file: with
            // size 100000, offset 90000 and ahead 32768, it reads 10000 bytes.
            const sqlite3_int64 want = std::min(std::max<sqlite3_int64>(ahead, amount), size - offset);
            // The block is emptied first, so a failed read leaves no stale range in it, and the
            // request falls through to the plain read below.
            b->bytes = 0;
            if (real->pMethods->xRead(real, b->data, int(want), offset) == SQLITE_OK) {
                b->start = offset;
                b->bytes = int(want);
                b->used = ++f->clock;
                std::memcpy(out, b->data, std::size_t(amount));
                return SQLITE_OK;
            }
        }
    }

    // Any other read goes to the file as it is, and is kept as the possible
    // start of a run.
    const int rc = real->pMethods->xRead(real, out, amount, offset);
    if (rc == SQLITE_OK) {
        // A successful plain read takes an empty block if there is one, otherwise the least
        // recently used one. The next read just after it can then follow on.
        Block* b = LeastUsed(f);
        std::memcpy(b->data, out, std::size_t(amount));
        b->start = offset;
        b->bytes = amount;
        b->used = ++f->clock;
    }
    return rc;
}

int Close(sqlite3_file* file) {
    ReadAheadFile* f = Self(file);
    Stop(f);
    return f->real->pMethods->xClose(f->real);
}

int Write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
    // Any change to the file makes the cached bytes stale, so every block is dropped before the
    // call is forwarded.
    Forget(Self(file));
    return Real(file)->pMethods->xWrite(Real(file), data, amount, offset);
}

int Truncate(sqlite3_file* file, sqlite3_int64 size) {
    Forget(Self(file));
    return Real(file)->pMethods->xTruncate(Real(file), size);
}

int Sync(sqlite3_file* file, int flags) {
    Forget(Self(file));
    return Real(file)->pMethods->xSync(Real(file), flags);
}

int FileSize(sqlite3_file* file, sqlite3_int64* size) {
    return Real(file)->pMethods->xFileSize(Real(file), size);
}

int Lock(sqlite3_file* file, int level) {
    // Blocks are dropped on each lock change, so bytes read under one lock are not served under
    // another.
    Forget(Self(file));
    return Real(file)->pMethods->xLock(Real(file), level);
}

int Unlock(sqlite3_file* file, int level) {
    Forget(Self(file));
    return Real(file)->pMethods->xUnlock(Real(file), level);
}

int CheckReservedLock(sqlite3_file* file, int* reserved) {
    Forget(Self(file));
    return Real(file)->pMethods->xCheckReservedLock(Real(file), reserved);
}

int FileControl(sqlite3_file* file, int op, void* arg) {
    ReadAheadFile* f = Self(file);
    if (op == kFileControlReadAhead) {
        // Other files, such as journals, answer SQLITE_NOTFOUND.
        if (!f->mainDb) return SQLITE_NOTFOUND;
        // The argument is an int: 0 stops read-ahead and frees its memory. Any other value starts
        // it, which fails with SQLITE_NOMEM if the storage cannot be allocated.
        if (*static_cast<int*>(arg) == 0) {
            Stop(f);
            return SQLITE_OK;
        }
        return Start(f);
    }
    Forget(f);
    return f->real->pMethods->xFileControl(f->real, op, arg);
}

int SectorSize(sqlite3_file* file) {
    return Real(file)->pMethods->xSectorSize(Real(file));
}

int DeviceCharacteristics(sqlite3_file* file) {
    return Real(file)->pMethods->xDeviceCharacteristics(Real(file));
}

int ShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
    return Real(file)->pMethods->xShmMap(Real(file), region, size, extend, out);
}

int ShmLock(sqlite3_file* file, int offset, int n, int flags) {
    Forget(Self(file));
    return Real(file)->pMethods->xShmLock(Real(file), offset, n, flags);
}

void ShmBarrier(sqlite3_file* file) {
    Real(file)->pMethods->xShmBarrier(Real(file));
}

int ShmUnmap(sqlite3_file* file, int deleteFlag) {
    Forget(Self(file));
    return Real(file)->pMethods->xShmUnmap(Real(file), deleteFlag);
}

int Fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
    return Real(file)->pMethods->xFetch(Real(file), offset, amount, out);
}

int Unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
    return Real(file)->pMethods->xUnfetch(Real(file), offset, page);
}

constexpr sqlite3_io_methods MethodsOfVersion(int version) {
    return {version,
            Close,
            Read,
            Write,
            Truncate,
            Sync,
            FileSize,
            Lock,
            Unlock,
            CheckReservedLock,
            FileControl,
            SectorSize,
            DeviceCharacteristics,
            ShmMap,
            ShmLock,
            ShmBarrier,
            ShmUnmap,
            Fetch,
            Unfetch};
}

// One table per version the real files may have: SQLite checks iVersion
// before it uses the shared-memory and mapping methods.
constexpr sqlite3_io_methods kMethods[] = {MethodsOfVersion(1), MethodsOfVersion(2), MethodsOfVersion(3)};

int Open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags) {
    ReadAheadFile* f = Self(file);
    // Zeroing leaves the file off, with empty blocks and no storage, until the read-ahead control
    // starts it.
    std::memset(f, 0, sizeof *f);
    f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kRealOffset);
    f->mainDb = (flags & SQLITE_OPEN_MAIN_DB) != 0;
    sqlite3_vfs* real = RealVfs(vfs);
    const int rc = real->xOpen(real, name, f->real, flags, outFlags);
    // SQLite closes a file whose methods are set even when opening failed.
    const sqlite3_io_methods* methods = f->real->pMethods;
    // If a failed open left the real file without methods, this file gets none either, so SQLite
    // does not call Close on it. Otherwise the table that matches the real file's version is used:
    // version 1 picks kMethods[0], version 2 kMethods[1], and 3 or more kMethods[2].
    if (!methods)
        f->base.pMethods = nullptr;
    else
        f->base.pMethods = &kMethods[methods->iVersion >= 3 ? 2 : methods->iVersion == 2 ? 1 : 0];
    return rc;
}

int Delete(sqlite3_vfs* vfs, const char* name, int syncDir) {
    return RealVfs(vfs)->xDelete(RealVfs(vfs), name, syncDir);
}

int Access(sqlite3_vfs* vfs, const char* name, int flags, int* result) {
    return RealVfs(vfs)->xAccess(RealVfs(vfs), name, flags, result);
}

int FullPathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
    return RealVfs(vfs)->xFullPathname(RealVfs(vfs), name, size, out);
}

void* DlOpen(sqlite3_vfs* vfs, const char* name) {
    return RealVfs(vfs)->xDlOpen(RealVfs(vfs), name);
}

void DlError(sqlite3_vfs* vfs, int size, char* out) {
    RealVfs(vfs)->xDlError(RealVfs(vfs), size, out);
}

void (*DlSym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void) {
    return RealVfs(vfs)->xDlSym(RealVfs(vfs), handle, symbol);
}

void DlClose(sqlite3_vfs* vfs, void* handle) {
    RealVfs(vfs)->xDlClose(RealVfs(vfs), handle);
}

int Randomness(sqlite3_vfs* vfs, int size, char* out) {
    return RealVfs(vfs)->xRandomness(RealVfs(vfs), size, out);
}

int Sleep(sqlite3_vfs* vfs, int microseconds) {
    return RealVfs(vfs)->xSleep(RealVfs(vfs), microseconds);
}

int CurrentTime(sqlite3_vfs* vfs, double* out) {
    return RealVfs(vfs)->xCurrentTime(RealVfs(vfs), out);
}

int GetLastError(sqlite3_vfs* vfs, int size, char* out) {
    return RealVfs(vfs)->xGetLastError(RealVfs(vfs), size, out);
}

int CurrentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* out) {
    return RealVfs(vfs)->xCurrentTimeInt64(RealVfs(vfs), out);
}

int SetSystemCall(sqlite3_vfs* vfs, const char* name, sqlite3_syscall_ptr call) {
    return RealVfs(vfs)->xSetSystemCall(RealVfs(vfs), name, call);
}

sqlite3_syscall_ptr GetSystemCall(sqlite3_vfs* vfs, const char* name) {
    return RealVfs(vfs)->xGetSystemCall(RealVfs(vfs), name);
}

const char* NextSystemCall(sqlite3_vfs* vfs, const char* name) {
    return RealVfs(vfs)->xNextSystemCall(RealVfs(vfs), name);
}

const char* Register() {
    if (sqlite3_initialize() != SQLITE_OK) return nullptr;
    sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
    if (!real) return nullptr;
    g_vfs = sqlite3_vfs{};
    g_vfs.iVersion = real->iVersion < 3 ? real->iVersion : 3;
    // Example: a record rounded to 112 bytes over a real file of 120 bytes makes SQLite allocate
    // 232 bytes for each file.
    g_vfs.szOsFile = int(kRealOffset) + real->szOsFile;
    g_vfs.mxPathname = real->mxPathname;
    g_vfs.zName = "tq-readahead";
    g_vfs.pAppData = real;
    g_vfs.xOpen = Open;
    g_vfs.xDelete = Delete;
    g_vfs.xAccess = Access;
    g_vfs.xFullPathname = FullPathname;
    // Optional methods are set only where the real VFS has them, so a caller sees the same gaps.
    g_vfs.xDlOpen = real->xDlOpen ? DlOpen : nullptr;
    g_vfs.xDlError = real->xDlError ? DlError : nullptr;
    g_vfs.xDlSym = real->xDlSym ? DlSym : nullptr;
    g_vfs.xDlClose = real->xDlClose ? DlClose : nullptr;
    g_vfs.xRandomness = Randomness;
    g_vfs.xSleep = Sleep;
    g_vfs.xCurrentTime = CurrentTime;
    g_vfs.xGetLastError = GetLastError;
    if (g_vfs.iVersion >= 2) g_vfs.xCurrentTimeInt64 = real->xCurrentTimeInt64 ? CurrentTimeInt64 : nullptr;
    if (g_vfs.iVersion >= 3) {
        g_vfs.xSetSystemCall = real->xSetSystemCall ? SetSystemCall : nullptr;
        g_vfs.xGetSystemCall = real->xGetSystemCall ? GetSystemCall : nullptr;
        g_vfs.xNextSystemCall = real->xNextSystemCall ? NextSystemCall : nullptr;
    }
    // The VFS is registered without being made the default, so a connection must name it to use
    // it.
    if (sqlite3_vfs_register(&g_vfs, 0) != SQLITE_OK) return nullptr;
    return g_vfs.zName;
}

}  // namespace

const char* ReadAheadVfsName() {
    // The function-local static runs Register once and keeps its answer, including nullptr after a
    // failure.
    static const char* const name = Register();
    return name;
}

bool SetReadAhead(sqlite3* db, bool on) {
    // Returns true only when the main database's file answered SQLITE_OK. For a file opened
    // through this VFS, that means Start succeeded or Stop ran.
    int value = on ? 1 : 0;
    return sqlite3_file_control(db, "main", kFileControlReadAhead, &value) == SQLITE_OK;
}

}  // namespace tq::db::sqlite

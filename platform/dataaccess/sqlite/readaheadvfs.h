// Reads the database file ahead in large blocks while a read transaction
// walks whole tables.
//
// SQLite reads one page per system call. A backup reads every page of the
// workspace once, in file order or close to it, and on a virtual machine
// the system calls cost more than the copying: reading a 540 MB file 4 KB
// at a time takes ten times as long as reading it 256 KB at a time. This
// VFS wraps the system's default one and, for a main database file whose
// connection switched it on, serves page reads from a few blocks that it
// reads ahead once a read follows on where an earlier one ended. Reads that
// jump about go to the file as they would without it.
//
// Blocks are only as good as the file they were read from, so every event
// after which the file may differ forgets them: a write, truncation or sync
// through this connection, and any lock taken or given up on the file or on
// its WAL index (a transaction beginning or ending, a checkpoint). Inside
// one read transaction, the pages that SQLite reads from the database file
// cannot change, in rollback-journal mode or in WAL mode.
#pragma once

#include <sqlite3.h>

namespace tq::db::sqlite {

// The file control that switches reading ahead on (*(int*)arg != 0) or off
// for a main database file opened with this VFS. Not one of SQLite's own
// opcodes; other VFSs answer SQLITE_NOTFOUND.
constexpr int kFileControlReadAhead = 0x74710001;

// The name of the VFS to open database files with (registered on first
// use), or nullptr for SQLite's default when it cannot be registered.
const char* ReadAheadVfsName();

// Switches reading ahead on or off for the main database file of db; off
// forgets the blocks read. Returns false when the file was not opened with
// the VFS above (nothing changes then).
bool SetReadAhead(sqlite3* db, bool on);

}  // namespace tq::db::sqlite

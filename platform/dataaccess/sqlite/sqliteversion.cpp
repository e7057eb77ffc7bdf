/*
 * Returns the version text of the SQLite library in use at run time, through sqlite3_libversion.
 */
#include "platform/dataaccess/sqlite/sqliteversion.h"

#include <sqlite3.h>

namespace tq::db::sqlite {

const char* LibraryVersion() {
    return sqlite3_libversion();
}

}  // namespace tq::db::sqlite

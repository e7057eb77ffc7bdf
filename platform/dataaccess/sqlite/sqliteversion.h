// The version of the SQLite library the program runs with, for --version.
#pragma once

namespace tq::db::sqlite {

// "3.40.1": the library loaded at run time, not the header built against.
const char* LibraryVersion();

}  // namespace tq::db::sqlite

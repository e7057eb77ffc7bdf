// What PostgreSQL's text columns cannot hold. Text there is stored as UTF-8,
// so a NUL and half of a surrogate pair cannot be stored; the insert path
// finds them before anything is sent, and names the position.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tq::db::odbc {

// Scans text for the units PostgreSQL's UTF-8 text cannot hold: NUL, and
// half of a surrogate pair. Text may come in pieces: a high surrogate that
// ends one piece waits for the next. offset counts the units scanned before.
class StorableScan {
  public:
    // False at the first unstorable unit, with its 1-based position.
    bool Scan(const char16_t* p, std::size_t n);
    // False when the text ended on a high surrogate.
    bool Finish();

    std::uint64_t Position() const { return position_; }
    bool IsNul() const { return isNul_; }

  private:
    bool Found(std::uint64_t position, bool isNul);

    bool pendingHigh_ = false;
    std::uint64_t offset_ = 0;
    std::uint64_t position_ = 0;
    bool isNul_ = false;
};

}  // namespace tq::db::odbc

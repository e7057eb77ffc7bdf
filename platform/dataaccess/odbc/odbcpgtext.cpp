/*
 * Tracks a running unit count and whether the last piece ended on a high surrogate, so repeated
 * Scan calls and one Finish report the first NUL or unpaired surrogate with its 1-based position.
 */
#include "platform/dataaccess/odbc/odbcpgtext.h"

#include "platform/crt/utf.h"

namespace tq::db::odbc {

bool StorableScan::Scan(const char16_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i, ++offset_) {
        const char16_t c = p[i];
        const bool low = IsLowSurrogate(c);
        if (pendingHigh_) {
            pendingHigh_ = false;
            if (low) continue;
            // The unpaired high surrogate was the previous unit, so its 1-based position is
            // offset_ itself: units D800 0041 at offsets 0 and 1 report position 1.
            return Found(offset_, false);
        }
        if (c == 0) return Found(offset_ + 1, true);
        if (IsHighSurrogate(c))
            pendingHigh_ = true;
        else if (low)
            return Found(offset_ + 1, false);
    }
    return true;
}

bool StorableScan::Finish() {
    // A trailing high surrogate is the last unit scanned, at 1-based position offset_.
    return pendingHigh_ ? Found(offset_, false) : true;
}

bool StorableScan::Found(std::uint64_t position, bool isNul) {
    position_ = position;
    isNul_ = isNul;
    return false;
}

}  // namespace tq::db::odbc

/*
 * Formats a Unix time as ctime text: localtime_r breaks it into local-time fields, which are
 * printed with fixed English day and month names and then widened to UTF-16.
 */
#include "platform/crt/ctime.h"

#include <cstdio>
#include <ctime>

#include "platform/crt/utf.h"

namespace tq {

std::u16string WCTime64(std::int64_t time) {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t t = static_cast<std::time_t>(time);
    std::tm tm{};
    if (::localtime_r(&t, &tm) == nullptr) return {};
    // The fields index the name tables, so any value outside them gives empty text instead of
    // reading past an array.
    if (tm.tm_wday < 0 || tm.tm_wday > 6 || tm.tm_mon < 0 || tm.tm_mon > 11) return {};
    char text[64];
    std::snprintf(text, sizeof text, "%s %s %02d %02d:%02d:%02d %lld\n", kDays[tm.tm_wday],
                  kMonths[tm.tm_mon], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<long long>(tm.tm_year) + 1900);
    return Widen(text);
}

std::u16string WCTime64Now() {
    return WCTime64(static_cast<std::int64_t>(std::time(nullptr)));
}

}  // namespace tq

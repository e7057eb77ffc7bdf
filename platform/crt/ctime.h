// Local time as text in the C library's ctime form (_wctime64).
#pragma once

#include <cstdint>
#include <string>

namespace tq {

// "Sat Dec 05 02:07:54 2026\n": weekday, month, the day always in two digits,
// hours:minutes:seconds and the year, in local time, ended by a line feed.
// Empty when the time cannot be expressed in local time.
std::u16string WCTime64(std::int64_t time);

// The same text for the current time.
std::u16string WCTime64Now();

}  // namespace tq

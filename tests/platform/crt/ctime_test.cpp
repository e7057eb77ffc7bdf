/*
 * Tests WCTime64 and WCTime64Now, which turn a 64-bit time into local time as 24 characters plus a
 * line feed. The TimeZone guard sets TZ for one case and restores the previous value afterwards.
 */
#include "platform/crt/ctime.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <optional>
#include <string>

namespace tq {
namespace {

// Sets the time zone for one test and puts the previous one back.
class TimeZone {
  public:
    // The optional tells "TZ unset" apart from "TZ set to an empty string", so the destructor can
    // restore exactly what was there. tzset makes the C library read TZ again right away.
    explicit TimeZone(const char* zone) {
        if (const char* old = ::getenv("TZ")) old_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~TimeZone() {
        if (old_)
            ::setenv("TZ", old_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

  private:
    std::optional<std::string> old_;
};

TEST(CTime, TwentyFourCharactersAndALineFeedInLocalTime) {
    struct Case {
        const char* zone;
        std::int64_t time;
        std::u16string text;
    } cases[] = {
        {"UTC0", 1796436474, u"Sat Dec 05 02:07:54 2026\n"},
        {"UTC0", 946843445, u"Sun Jan 02 20:04:05 2000\n"},
        {"JST-9", 946843445, u"Mon Jan 03 05:04:05 2000\n"},  // nine hours east: the next day
        {"UTC0", 0, u"Thu Jan 01 00:00:00 1970\n"},
    };
    for (const Case& c : cases) {
        // The guard lives for one loop pass, so each case runs under its own zone and the original
        // is back after the last one.
        TimeZone zone(c.zone);
        EXPECT_EQ(WCTime64(c.time), c.text) << c.zone << " " << c.time;
    }
}

TEST(CTime, NowHasTheSameShape) {
    const std::u16string now = WCTime64Now();
    ASSERT_EQ(now.size(), 25u);
    EXPECT_EQ(now[3], u' ');
    // In "Sat Dec 05 02:07:54 2026\n", index 3 is the space after the day name and index 13 is the
    // first colon.
    EXPECT_EQ(now[13], u':');
    EXPECT_EQ(now[24], u'\n');
}

}  // namespace
}  // namespace tq

/*
 * Checks, case by case, the one-line progress text built from a caption, a unit, the count done,
 * the expected total and the seconds elapsed: the percentage, a rate once a second has passed, a
 * time-left estimate while work remains, a done count held at the total, and byte counts scaled to
 * decimal units.
 */
#include "dataservices/tqdbbackup/tqdbbackup/terminalprogress.h"

#include <gtest/gtest.h>

namespace tq {
namespace {

TEST(TerminalProgress, LineText) {
    using ui::ProgressUnit;
    const struct {
        ProgressUnit unit;
        std::uint64_t done, total;
        double seconds;
        const char* line;
    } cases[] = {
        {ProgressUnit::Rows, 0, 305, 0, "Backup: 0 of 305 rows (0%)"},
        // No rate before a second has gone: it would mean nothing yet.
        {ProgressUnit::Rows, 100, 1000, 0.5, "Backup: 100 of 1000 rows (10%)"},
        {ProgressUnit::Rows, 250, 1000, 2, "Backup: 250 of 1000 rows (25%), 125 rows/s, 0:06 left"},
        {ProgressUnit::Rows, 1000, 1000, 4, "Backup: 1000 of 1000 rows (100%), 250 rows/s"},
        // A total that was too small is never passed.
        {ProgressUnit::Rows, 1200, 1000, 4, "Backup: 1000 of 1000 rows (100%), 250 rows/s"},
        {ProgressUnit::Rows, 42, 0, 2, "Backup: 42 rows, 21 rows/s"},
        {ProgressUnit::Bytes, 412300000, 1020000000, 10,
         "Backup: 412.3 MB of 1.0 GB (40%), 41.2 MB/s, 0:15 left"},
        {ProgressUnit::Bytes, 999, 2000, 1, "Backup: 999 B of 2.0 kB (49%), 999 B/s, 0:01 left"},
        {ProgressUnit::Bytes, 1000000, 8000000000000, 2,
         "Backup: 1.0 MB of 8.0 TB (0%), 500.0 kB/s, 4444:26:38 left"},
    };
    // Worked case: 250 of 1000 rows after 2 s gives 250/2 = 125 rows/s, and the remaining 750 rows
    // at that rate take 6 s, shown as 0:06. With total 0 there is no percentage and no time left,
    // only the count and the rate.
    for (const auto& c : cases)
        EXPECT_EQ(TerminalProgress::LineText("Backup", c.unit, c.done, c.total, c.seconds), c.line);
}

}  // namespace
}  // namespace tq

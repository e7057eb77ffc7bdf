#include "platform/crt/heap.h"

#include <malloc.h>

namespace tq {

// By default the C library maps every block over 128 KB on its own and
// gives the top of the heap back whenever 128 KB are free there. A job that
// allocates batches of a megabyte or two, frees them and allocates the next
// (a database client library's result sets) then pays for growing and
// shrinking the heap, the page faults of touching fresh pages and, with more
// than one thread, the flushes of the other core's address cache: measured at
// a third of the client's CPU time of a backup from PostgreSQL. The blocks
// stay in the heap now and are used again. The limits are small: with 16 MB
// they kept enough that a restore's peak memory rose by 6 MB; with these it
// does not change.
void KeepLargeBlocksForReuse() {
    constexpr int kMapAbove = 4 << 20;   // blocks larger than this are still mapped on their own
    constexpr int kTrimAbove = 8 << 20;  // free memory at the top of the heap kept for reuse
    mallopt(M_MMAP_THRESHOLD, kMapAbove);
    mallopt(M_TRIM_THRESHOLD, kTrimAbove);
}

}  // namespace tq

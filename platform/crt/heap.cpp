#include "platform/crt/heap.h"

#include <malloc.h>

namespace tq {

// By default the C library maps every block over 128 KB on its own and
// trims the heap whenever 128 KB are free at its top. A job that allocates
// batches of a few megabytes, frees them and allocates the next then pays
// for the mapping, the page faults of touching fresh pages and, with more
// than one thread, the flushes of other cores' address caches: measured at
// about a third of the client's CPU time of a backup from PostgreSQL. The
// blocks stay in the heap now and are used again; what is kept stays below
// the limits set here, so the peak memory hardly changes.
void KeepLargeBlocksForReuse() {
    constexpr int kMapAbove = 16 << 20;   // blocks larger than this are still mapped on their own
    constexpr int kTrimAbove = 16 << 20;  // free memory at the top of the heap kept for reuse
    mallopt(M_MMAP_THRESHOLD, kMapAbove);
    mallopt(M_TRIM_THRESHOLD, kTrimAbove);
}

}  // namespace tq

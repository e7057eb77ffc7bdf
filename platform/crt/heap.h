// How the process heap treats the large blocks a job allocates and frees
// over and over (result batches of a database, insert batches, file blocks).
#pragma once

namespace tq {

// Keeps freed blocks of up to a few megabytes in the heap for the next
// allocation instead of giving them back to the system at once. Call once,
// early in main, before any thread starts.
void KeepLargeBlocksForReuse();

}  // namespace tq

#pragma once

namespace tessara {

// Hands the allocator's free memory back to the system, after a large structure was let go (a
// purge, a large scrape). Where the allocator cannot, nothing happens.
void release_free_memory();

// The process' resident memory in KiB, or -1 where the system does not say.
long resident_kib();

}  // namespace tessara

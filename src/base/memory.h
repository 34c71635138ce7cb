#pragma once

#include <cstddef>
#include <cstdint>

namespace tessara {

// Sets the allocator up for a program that runs for days through bursts of load, once at start
// before any thread: large blocks come from the heap rather than from a mapping each (their pages
// would be faulted in again at every use), and free memory above a couple of MiB at the top of
// each thread's heap goes back to the system when it is freed, rather than only past a bound
// that grows with the largest block ever freed. Without it, memory after a purge of 10,000
// entries varied by ~10 MB from run to run. Where the allocator has no such settings, nothing.
void tune_allocator();

// Hands the allocator's free memory back to the system, after a large structure was let go (a
// purge, a large scrape). Where the allocator cannot, nothing happens.
void release_free_memory();

// The process' resident memory in KiB, or -1 where the system does not say.
long resident_kib();

}  // namespace tessara

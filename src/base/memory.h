#pragma once

#include <cstddef>
#include <cstdint>

namespace tessara {

// A large buffer straight from the system, for memory that fills over time (the datagram ring).
// Its pages are touched only as they are written. Where the system offers large pages, the
// buffer asks for them, so that filling it takes one page fault per 2 MiB instead of one per
// 4 KiB: on a virtual machine each fault is costly, and a 64 MiB ring takes 16,384 of them.
class PageBuffer {
 public:
  PageBuffer() = default;
  // 0 bytes: no buffer. Throws std::bad_alloc when the system refuses the mapping.
  explicit PageBuffer(std::size_t bytes);
  ~PageBuffer();
  PageBuffer(PageBuffer&& other) noexcept;
  PageBuffer& operator=(PageBuffer&& other) noexcept;
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;

  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  void release();

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapped_ = 0;  // the mapping's length from data_
};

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

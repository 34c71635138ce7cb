#include "base/memory.h"

// Any header of the C library defines __GLIBC__; without one, the test below never holds.
#include <sys/mman.h>

#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <utility>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tessara {

void tune_allocator() {
#if defined(__GLIBC__)
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);  // NOLINT(concurrency-mt-unsafe): at start, one thread
  ::mallopt(M_TRIM_THRESHOLD, 2 << 20);   // NOLINT(concurrency-mt-unsafe): at start, one thread
#endif
}

void release_free_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

namespace {
constexpr std::size_t LARGE_PAGE = std::size_t{2} << 20;
}  // namespace

PageBuffer::PageBuffer(std::size_t bytes) : size_(bytes) {
  if (bytes == 0) {
    return;
  }
  // A large page must start on a 2 MiB boundary: map one large page more than needed, then
  // give back what lies before the first boundary and after the end.
  const bool large = bytes >= LARGE_PAGE;
  const std::size_t wanted = large ? (bytes + LARGE_PAGE - 1) / LARGE_PAGE * LARGE_PAGE : bytes;
  const std::size_t mapped = large ? wanted + LARGE_PAGE : wanted;
  void* where = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (where == MAP_FAILED) {
    throw std::bad_alloc();
  }
  auto* start = static_cast<std::uint8_t*>(where);
  if (large) {
    const auto address = reinterpret_cast<std::uintptr_t>(start);
    const std::size_t lead = (LARGE_PAGE - address % LARGE_PAGE) % LARGE_PAGE;
    if (lead > 0) {
      ::munmap(start, lead);
    }
    const std::size_t trail = mapped - lead - wanted;
    if (trail > 0) {
      ::munmap(start + lead + wanted, trail);
    }
    start += lead;
#if defined(MADV_HUGEPAGE)
    ::madvise(start, wanted, MADV_HUGEPAGE);  // a hint: without large pages nothing changes
#endif
  }
  data_ = start;
  mapped_ = wanted;
}

PageBuffer::~PageBuffer() {
  release();
}

PageBuffer::PageBuffer(PageBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {}

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
  }
  return *this;
}

void PageBuffer::release() {
  if (data_ != nullptr) {
    ::munmap(data_, mapped_);
  }
  data_ = nullptr;
  size_ = 0;
  mapped_ = 0;
}

long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      return std::stol(line.substr(6));
    }
  }
  return -1;
}

}  // namespace tessara

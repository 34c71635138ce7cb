#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/memory.h"

namespace {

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

// Small blocks come from the heap, not from their own mappings, and one block kept at the end
// stops free() from shrinking the heap by itself: only handing back the free pages in the middle
// brings the resident size down.
TEST(ReleaseFreeMemory, GivesFreedHeapPagesBackToTheSystem) {
#if !defined(__GLIBC__) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "only the C library's own allocator hands free pages back";
#else
  constexpr std::size_t BLOCK = 4000;
  constexpr std::size_t BLOCKS = 16000;  // about 64 MB
  std::vector<std::unique_ptr<char[]> > blocks;
  blocks.reserve(BLOCKS);
  for (std::size_t i = 0; i < BLOCKS; ++i) {
    blocks.push_back(std::make_unique<char[]>(BLOCK));  // zeroed, so resident
  }
  std::unique_ptr<char[]> last = std::make_unique<char[]>(BLOCK);
  blocks.clear();
  blocks.shrink_to_fit();
  const long before = resident_kib();
  tessara::release_free_memory();
  const long after = resident_kib();
  ASSERT_GT(before, 0);
  EXPECT_LT(after, before - 32 * 1024)
      << "resident " << before << " kB before, " << after << " kB after";
  EXPECT_NE(last[0], 1);
#endif
}

}  // namespace

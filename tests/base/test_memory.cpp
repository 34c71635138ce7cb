#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "base/memory.h"

namespace {

// Small blocks come from the heap, not from their own mappings, and one block kept at the end
// stops free() from shrinking the heap by itself: only handing back the free pages in the middle
// brings the resident size down.
TEST(ReleaseFreeMemory, GivesFreedHeapPagesBackToTheSystem) {
#if !defined(__GLIBC__) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "only the C library's own allocator hands free pages back";
#else
  constexpr std::size_t BLOCK = 4000;
  constexpr std::size_t BLOCKS = 16000;  // about 64 MB
  using Block = std::unique_ptr<char[]>;
  std::vector<Block> blocks;
  blocks.reserve(BLOCKS);
  for (std::size_t i = 0; i < BLOCKS; ++i) {
    blocks.push_back(std::make_unique<char[]>(BLOCK));  // zeroed, so resident
  }
  const Block last = std::make_unique<char[]>(BLOCK);
  blocks.clear();
  blocks.shrink_to_fit();
  const long before = tessara::resident_kib();
  tessara::release_free_memory();
  const long after = tessara::resident_kib();
  ASSERT_GT(before, 0);
  EXPECT_LT(after, before - 32 * 1024)
      << "resident " << before << " kB before, " << after << " kB after";
  EXPECT_NE(last[0], 1);
#endif
}

}  // namespace

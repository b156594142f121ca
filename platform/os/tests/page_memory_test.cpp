#include "platform/os/page_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <new>

namespace {

using platform::os::kHugePageBytes;
using platform::os::map_pages;
using platform::os::unmap_pages;

bool all_zero(const unsigned char* at, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) {
    if (at[i] != 0) return false;
  }
  return true;
}

// Small blocks lie on a page boundary, blocks of a huge page or more on a huge-page
// boundary; every block is zero-filled and writable over its whole length.
TEST(PageMemory, BlocksAreZeroAlignedAndWritable) {
  const struct {
    size_t bytes;
    size_t alignment;
  } cases[] = {{0, 4096}, {1, 4096}, {4096, 4096}, {70000, 4096}, {kHugePageBytes, kHugePageBytes},
               {kHugePageBytes + 1, kHugePageBytes}, {3 * kHugePageBytes + 4096, kHugePageBytes}};
  for (const auto& c : cases) {
    auto* block = static_cast<unsigned char*>(map_pages(c.bytes));
    ASSERT_NE(block, nullptr) << c.bytes;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % c.alignment, 0u) << c.bytes;
    const size_t usable = c.bytes == 0 ? 1 : c.bytes;
    EXPECT_TRUE(all_zero(block, usable)) << c.bytes;
    std::memset(block, 0xa5, usable);
    EXPECT_EQ(block[usable - 1], 0xa5) << c.bytes;
    unmap_pages(block, c.bytes);
  }
  unmap_pages(nullptr, 4096);
}

// A block given back and asked for again comes back zero-filled.
TEST(PageMemory, ReusedRoomIsZeroAgain) {
  for (int round = 0; round < 3; ++round) {
    auto* block = static_cast<unsigned char*>(map_pages(kHugePageBytes));
    ASSERT_TRUE(all_zero(block, kHugePageBytes)) << round;
    std::memset(block, 0xff, kHugePageBytes);
    unmap_pages(block, kHugePageBytes);
  }
}

TEST(PageMemory, ImpossibleSizesThrow) {
  EXPECT_THROW(map_pages(SIZE_MAX), std::bad_alloc);
  EXPECT_THROW(map_pages(SIZE_MAX / 2 + 1), std::bad_alloc);
}

}  // namespace

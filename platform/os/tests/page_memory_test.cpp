#include "platform/os/page_memory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "brelan_test/hang_guard.h"

namespace {

using platform::os::kHugePageBytes;
using platform::os::map_pages;
using platform::os::PagePrefaulter;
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

// Fresh anonymous memory that no allocator has handed out before.
class FreshMapping {
 public:
  explicit FreshMapping(size_t bytes) : bytes_(bytes) {
    data_ = static_cast<unsigned char*>(::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (data_ == MAP_FAILED) data_ = nullptr;
  }
  ~FreshMapping() {
    if (data_ != nullptr) ::munmap(data_, bytes_);
  }
  unsigned char* data() const { return data_; }

  size_t resident_pages() const {
    std::vector<unsigned char> in(bytes_ / 4096);
    if (::mincore(data_, bytes_, in.data()) != 0) return 0;
    size_t n = 0;
    for (const unsigned char r : in) n += r & 1u;
    return n;
  }

 private:
  size_t bytes_;
  unsigned char* data_;
};

unsigned char pattern_at(size_t i) { return static_cast<unsigned char>((i * 131u) ^ (i >> 12)); }

// The helper faults pages in while the owner writes them, starting at an unaligned
// address (as a heap buffer does) with bytes already written in front: every byte ends as
// the owner wrote it, the ones written before included.
TEST(PagePrefaulter, OwnerWritesSurviveTheHelper) {
  constexpr size_t kBytes = size_t{12} << 20;
  for (int round = 0; round < 2; ++round) {
    FreshMapping map(kBytes);
    ASSERT_NE(map.data(), nullptr);
    unsigned char* block = map.data() + 100;
    const size_t bytes = kBytes - 100 - 4096 * round;
    const size_t before = size_t{1} << 20;
    for (size_t i = 0; i < before; ++i) block[i] = pattern_at(i);
    {
      const PagePrefaulter prefault(block, bytes);
      EXPECT_TRUE(prefault.started()) << "fresh pages are missing";
      for (size_t i = before; i < bytes; ++i) block[i] = pattern_at(i);
    }
    for (size_t i = 0; i < bytes; ++i) ASSERT_EQ(block[i], pattern_at(i)) << "round " << round << " byte " << i;
  }
}

// Left alone are blocks below the least size, blocks whose pages are all there, and no
// block at all; a large fresh block is there whole once its helper has run, where the
// system knows the populate advice (Linux 5.14 and later).
TEST(PagePrefaulter, StartsOnlyForLargeBlocksWithMissingPages) {
  constexpr size_t kBytes = size_t{8} << 20;
  {
    const PagePrefaulter none(nullptr, kBytes);
    EXPECT_FALSE(none.started());
  }
  FreshMapping small(PagePrefaulter::kMinBytes);
  {
    const PagePrefaulter below(small.data(), PagePrefaulter::kMinBytes - 1);
    EXPECT_FALSE(below.started());
    EXPECT_EQ(small.resident_pages(), 0u);
  }
  FreshMapping fresh(kBytes);
  ASSERT_NE(fresh.data(), nullptr);
  FreshMapping probe(4096);
  const bool populates = ::madvise(probe.data(), 4096, 23 /* MADV_POPULATE_WRITE */) == 0;
  {
    const PagePrefaulter prefault(fresh.data(), kBytes);
    EXPECT_TRUE(prefault.started());
    if (populates) {  // an owner slow enough to let the helper finish
      brelan_test::eventually([&] { return fresh.resident_pages() >= kBytes / 4096; });
      EXPECT_EQ(fresh.resident_pages(), kBytes / 4096);
    } else {
      std::printf("skipped: the populate check, which this system's madvise lacks\n");
    }
  }
  std::memset(fresh.data(), 1, kBytes);
  const PagePrefaulter again(fresh.data(), kBytes);
  EXPECT_FALSE(again.started()) << "every page is there";
}

// Huge-page advice changes no byte, also on ranges that start and end inside pages.
TEST(PageMemory, HugePageAdviceKeepsTheBytes) {
  FreshMapping map(size_t{8} << 20);
  ASSERT_NE(map.data(), nullptr);
  for (size_t i = 0; i < (size_t{8} << 20); ++i) map.data()[i] = pattern_at(i);
  platform::os::advise_huge_pages(map.data() + 3, (size_t{8} << 20) - 7);
  platform::os::advise_huge_pages(map.data(), 100);
  platform::os::advise_huge_pages(nullptr, size_t{8} << 20);
  for (size_t i = 0; i < (size_t{8} << 20); ++i) ASSERT_EQ(map.data()[i], pattern_at(i)) << i;
}

}  // namespace

#pragma once

#include <cstddef>
#include <new>

#include "platform/os/page_memory.h"

namespace tarq {

// The allocator of the arrays that grow with a graph's op count (its vertices, edges and
// name slots). Their blocks of a huge page or more are mapped straight from the system,
// where they may get huge pages: a graph of 100,000 ops then takes a few page faults for
// them instead of thousands. Smaller blocks come from operator new as before.
template <class T>
struct LargeArrayAllocator {
  using value_type = T;
  static constexpr std::size_t kMappedBytes = platform::os::kHugePageBytes;

  LargeArrayAllocator() = default;
  template <class U>
  LargeArrayAllocator(const LargeArrayAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    const std::size_t bytes = n * sizeof(T);
    if (bytes >= kMappedBytes) return static_cast<T*>(platform::os::map_pages(bytes));
    return static_cast<T*>(::operator new(bytes));
  }

  void deallocate(T* block, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (bytes >= kMappedBytes) {
      platform::os::unmap_pages(block, bytes);
    } else {
      ::operator delete(block);
    }
  }

  template <class U>
  bool operator==(const LargeArrayAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace tarq

#pragma once

#include <atomic>
#include <cstddef>
#include <thread>

namespace platform::os {

// The size of a huge page where the system has them.
inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// Zero-filled anonymous memory straight from the system, for large blocks that live as
// long as their owner. A request of at least kHugePageBytes is placed on a huge-page
// boundary, whole huge pages long, and the system is asked to back it with huge pages:
// touching it then costs one page fault per 2 MiB instead of one per 4 KiB. Systems that
// grant none give ordinary pages. Throws std::bad_alloc when no memory is mapped.
void* map_pages(std::size_t bytes);

// Gives back a block of map_pages with the size it was asked for.
void unmap_pages(void* block, std::size_t bytes) noexcept;

// Asks the system to back the whole huge pages inside [block, block + bytes) of a large
// fresh buffer with huge pages: faulting fresh memory in page by page costs about as much
// as filling it. A hint only; a block that holds no whole huge page is left alone.
void advise_huge_pages(void* block, std::size_t bytes) noexcept;

// Faults the pages of a large fresh buffer in on a helper thread, front to back, while
// its owner fills it front to back: the system zeroes every fresh page before it hands it
// out, which on its own costs about as much as filling the buffer, and the owner's stores
// then rarely wait for it. The helper changes no byte (it asks the system to populate the
// pages as writable), so the owner may write anywhere at any time; pages already there
// are left as they are. Huge pages are advised as by advise_huge_pages. Buffers below
// kMinBytes, buffers whose pages are all there already, systems without the populate
// advice and a thread that cannot start leave the owner to fault its pages in itself.
// The destructor stops the helper and waits for it: destroy the prefaulter before the
// buffer.
class PagePrefaulter {
 public:
  static constexpr std::size_t kMinBytes = std::size_t{4} << 20;

  PagePrefaulter(void* block, std::size_t bytes) noexcept;
  ~PagePrefaulter();
  PagePrefaulter(const PagePrefaulter&) = delete;
  PagePrefaulter& operator=(const PagePrefaulter&) = delete;

  // Whether a helper was started.
  bool started() const { return helper_.joinable(); }

 private:
  std::atomic<bool> stop_{false};
  std::thread helper_;
};

}  // namespace platform::os

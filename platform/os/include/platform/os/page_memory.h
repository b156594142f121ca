#pragma once

#include <cstddef>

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

}  // namespace platform::os

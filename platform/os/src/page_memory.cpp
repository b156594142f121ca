#include "platform/os/page_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <new>

namespace platform::os {

namespace {

std::size_t page_bytes() {
  static const std::size_t bytes = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return bytes;
}

std::size_t round_up(std::size_t bytes, std::size_t unit) { return (bytes + unit - 1) / unit * unit; }

// The length that map_pages maps for a request, and the alignment it gives it.
std::size_t mapped_length(std::size_t bytes) {
  return bytes >= kHugePageBytes ? round_up(bytes, kHugePageBytes) : round_up(bytes, page_bytes());
}

}  // namespace

void* map_pages(std::size_t bytes) {
  if (bytes == 0) bytes = 1;
  if (bytes > SIZE_MAX / 2) throw std::bad_alloc();
  const std::size_t length = mapped_length(bytes);
  if (length < kHugePageBytes) {
    void* block = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) throw std::bad_alloc();
    return block;
  }
  // Map one huge page more than needed and cut the ends off, so the block starts on a
  // huge-page boundary.
  const std::size_t reserved = length + kHugePageBytes;
  void* raw = ::mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = round_up(start, kHugePageBytes);
  if (aligned > start) ::munmap(raw, aligned - start);
  const std::uintptr_t end = start + reserved;
  if (end > aligned + length) ::munmap(reinterpret_cast<void*>(aligned + length), end - (aligned + length));
  void* block = reinterpret_cast<void*>(aligned);
#ifdef MADV_HUGEPAGE
  // Only advice: a system without huge pages leaves the block as it is.
  ::madvise(block, length, MADV_HUGEPAGE);
#endif
  return block;
}

void unmap_pages(void* block, std::size_t bytes) noexcept {
  if (block == nullptr) return;
  if (bytes == 0) bytes = 1;
  ::munmap(block, mapped_length(bytes));
}

}  // namespace platform::os

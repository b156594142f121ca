#include "platform/os/page_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <vector>

// Populating a range as if written (Linux 5.14); older systems refuse the advice.
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace platform::os {

namespace {

std::size_t page_bytes() {
  static const std::size_t bytes = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return bytes;
}

std::size_t round_up(std::size_t bytes, std::size_t unit) { return (bytes + unit - 1) / unit * unit; }
std::uintptr_t round_down(std::uintptr_t at, std::size_t unit) { return at / unit * unit; }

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
  advise_huge_pages(block, length);
  return block;
}

void unmap_pages(void* block, std::size_t bytes) noexcept {
  if (block == nullptr) return;
  if (bytes == 0) bytes = 1;
  ::munmap(block, mapped_length(bytes));
}

void advise_huge_pages(void* block, std::size_t bytes) noexcept {
#ifdef MADV_HUGEPAGE
  if (block == nullptr) return;
  const auto start = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t begin = round_up(start, kHugePageBytes);
  const std::uintptr_t end = round_down(start + bytes, kHugePageBytes);
  // Only advice: a system without huge pages leaves the block as it is.
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)block;
  (void)bytes;
#endif
}

namespace {

// Whether some page of [begin, end) (page-aligned) is not in memory yet.
bool has_missing_pages(std::uintptr_t begin, std::uintptr_t end) noexcept {
  try {
    std::vector<unsigned char> resident((end - begin) / page_bytes());
    if (::mincore(reinterpret_cast<void*>(begin), end - begin, resident.data()) != 0) return true;
    for (const unsigned char r : resident) {
      if ((r & 1u) == 0) return true;
    }
    return false;
  } catch (...) {
    return true;
  }
}

}  // namespace

PagePrefaulter::PagePrefaulter(void* block, std::size_t bytes) noexcept {
  if (block == nullptr || bytes < kMinBytes) return;
  advise_huge_pages(block, bytes);
  const std::uintptr_t begin = round_down(reinterpret_cast<std::uintptr_t>(block), page_bytes());
  const std::uintptr_t end = round_up(reinterpret_cast<std::uintptr_t>(block) + bytes, page_bytes());
  if (!has_missing_pages(begin, end)) return;  // reused memory: nothing to fault in
  try {
    helper_ = std::thread([this, begin, end] {
      // Huge-page steps: one populate call faults a whole huge page in where granted.
      for (std::uintptr_t at = begin; at < end && !stop_.load(std::memory_order_relaxed);) {
        const std::uintptr_t next = std::min<std::uintptr_t>(round_down(at, kHugePageBytes) + kHugePageBytes, end);
        // A refusal (an older system, a signal, no memory) leaves the rest to the owner.
        if (::madvise(reinterpret_cast<void*>(at), next - at, MADV_POPULATE_WRITE) != 0) return;
        at = next;
      }
    });
  } catch (...) {
    // No thread: the owner faults its pages in itself.
  }
}

PagePrefaulter::~PagePrefaulter() {
  stop_.store(true, std::memory_order_relaxed);
  if (helper_.joinable()) helper_.join();
}

}  // namespace platform::os

#include "counted_new.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<long> g_live_blocks{0};

void* take(std::size_t size) noexcept {
  void* p = std::malloc(size != 0 ? size : 1);
  if (p != nullptr) g_live_blocks.fetch_add(1, std::memory_order_relaxed);
  return p;
}
}  // namespace

long nimort::testing::live_blocks() { return g_live_blocks.load(); }

bool nimort::testing::allocation_counted() {
  const long before = g_live_blocks.load();
  // Through a volatile pointer, so that the compiler keeps the pair.
  void* (*volatile allocate)(std::size_t) = &::operator new;
  void* block = allocate(1);
  const bool counted = g_live_blocks.load() != before;
  ::operator delete(block);
  return counted;
}

// Not inlined, so that the compiler does not pair a new expression with the free below.
[[gnu::noinline]] void* operator new(std::size_t size) {
  if (nimort::testing::t_refuse_allocation) throw std::bad_alloc();
  if (void* p = take(size)) return p;
  throw std::bad_alloc();
}
// The no-throw form too, so that every block the replaced delete frees came from malloc.
[[gnu::noinline]] void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (nimort::testing::t_refuse_allocation) return nullptr;
  return take(size);
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
  if (p != nullptr) g_live_blocks.fetch_sub(1, std::memory_order_relaxed);
  std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

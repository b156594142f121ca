#include "tarq/op/op_arena.h"

// Its poisoning macros do nothing in a build without the address sanitizer.
#include <sanitizer/asan_interface.h>

#include <new>

#include "platform/os/page_memory.h"

namespace tarq {

namespace {

constexpr std::size_t kAlign = 16;

std::size_t round_up(std::size_t bytes) { return (bytes + kAlign - 1) / kAlign * kAlign; }

}  // namespace

// Lies at the start of its block; the objects follow.
struct OpArena::Block {
  std::atomic<std::size_t> holds{1};
  std::size_t bytes = 0;
};

// Before each object: the block it lies in, null for an object alone.
struct alignas(kAlign) ObjectHeader {
  void* block = nullptr;
  std::size_t bytes = 0;  // the object's room
};

static_assert(sizeof(ObjectHeader) == kAlign);

OpArena::~OpArena() {
  if (current_) drop_hold_(current_);
}

void* OpArena::allocate(std::size_t bytes) {
  if (heap_only_ || heap_bytes_ < kHeapBytes) {
    heap_bytes_ += bytes;
    return allocate_alone(bytes);
  }
  const std::size_t needed = sizeof(ObjectHeader) + round_up(bytes);
  if (current_ == nullptr || static_cast<std::size_t>(end_ - next_) < needed) next_block_(needed);
  char* at = next_;
  next_ += needed;
  ASAN_UNPOISON_MEMORY_REGION(at, needed);
  new (at) ObjectHeader{current_, needed - sizeof(ObjectHeader)};
  current_->holds.fetch_add(1, std::memory_order_relaxed);
  return at + sizeof(ObjectHeader);
}

void* OpArena::allocate_alone(std::size_t bytes) {
  static_assert(alignof(std::max_align_t) >= kAlign, "the heap's blocks carry the header's alignment");
  char* at = static_cast<char*>(::operator new(sizeof(ObjectHeader) + bytes));
  new (at) ObjectHeader{nullptr, bytes};
  return at + sizeof(ObjectHeader);
}

void OpArena::release(void* object) noexcept {
  if (object == nullptr) return;
  char* at = static_cast<char*>(object) - sizeof(ObjectHeader);
  auto* block = static_cast<Block*>(reinterpret_cast<ObjectHeader*>(at)->block);
  if (block == nullptr) {
    ::operator delete(at);
    return;
  }
  // The room is not handed out again; poisoning it lets the address sanitizer catch a use
  // of the op after it was freed.
  ASAN_POISON_MEMORY_REGION(at, sizeof(ObjectHeader) + reinterpret_cast<ObjectHeader*>(at)->bytes);
  drop_hold_(block);
}

void OpArena::next_block_(std::size_t needed) {
  const std::size_t bytes = platform::os::kHugePageBytes;
  if (round_up(sizeof(Block)) + needed > bytes) throw std::bad_alloc();
  auto* block = new (platform::os::map_pages(bytes)) Block;
  block->bytes = bytes;
  if (current_) drop_hold_(current_);
  current_ = block;
  next_ = reinterpret_cast<char*>(block) + round_up(sizeof(Block));
  end_ = reinterpret_cast<char*>(block) + bytes;
  ASAN_POISON_MEMORY_REGION(next_, static_cast<std::size_t>(end_ - next_));
}

void OpArena::drop_hold_(Block* block) noexcept {
  if (block->holds.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  const std::size_t bytes = block->bytes;
  ASAN_UNPOISON_MEMORY_REGION(block, bytes);
  block->~Block();
  platform::os::unmap_pages(block, bytes);
}

}  // namespace tarq

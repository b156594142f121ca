/*
 * Hands out aligned heap blocks from one process-wide pool and lets a holder keep such blocks in
 * numbered slots for reuse. The pool files each block under its aligned address, which is the key
 * that frees it again. One mutex guards the pool's map and counters; the slots take no lock of
 * their own.
 */
#include "alg/aligned_buffer_pool.h"

#include <glog/logging.h>

#include "cpu_fork.h"

namespace wesk::cpu {

AlignedBufferPool& AlignedBufferPool::instance() {
  static AlignedBufferPool pool;
  return pool;
}

namespace {
// Short-held; the forking thread holds it across a fork.
constinit std::mutex g_mutex;
[[maybe_unused]] const bool g_held_across_fork = (platform::os::hold_across_fork(g_mutex, kRunnerForkLockOrder), true);
}  // namespace

AlignedBufferPool::AlignedBufferPool() = default;

AlignedBufferPool::~AlignedBufferPool() = default;

void* AlignedBufferPool::allocate(std::uint64_t size, std::uint64_t alignment) {
  // The mask below finds the misalignment only for a power of two; another alignment aborts here.
  CHECK(alignment > 0 && (alignment & (alignment - 1)) == 0) << ", alignment " << alignment;
  std::lock_guard<std::mutex> lock(g_mutex);
  ++allocations_;
  ++allocations_second_;
  auto block = std::make_unique<Block>();
  block->size = size;
  block->alignment = alignment;
  block->space = size + alignment;
  block->raw.reset(new char[size + alignment]);
  block->aligned = block->raw.get();
  const std::uintptr_t raw = reinterpret_cast<std::uintptr_t>(block->raw.get());
  const std::uint64_t misalignment = raw & (alignment - 1);
  // With alignment 64, size 100 and a raw address 16 past a boundary, padding is 48, leaving 116
  // of the 164 bytes.
  const std::uint64_t padding = misalignment == 0 ? 0 : alignment - misalignment;
  if (block->space >= padding && block->space - padding >= size) {
    block->aligned = block->raw.get() + padding;
    block->space -= padding;
  }
  void* aligned = block->aligned;
  blocks_[reinterpret_cast<std::uintptr_t>(aligned)] = std::move(block);
  return aligned;
}

void AlignedBufferPool::release(void* pointer) {
  std::lock_guard<std::mutex> lock(g_mutex);
  ++releases_;
  // Erasing the entry destroys its Block. A pointer the map does not hold, such as one released
  // twice, frees nothing and counts as a miss.
  if (blocks_.erase(reinterpret_cast<std::uintptr_t>(pointer)) == 0) ++release_misses_;
}

std::uint64_t AlignedBufferPool::allocations() const {
  std::lock_guard<std::mutex> lock(g_mutex);
  return allocations_;
}

std::uint64_t AlignedBufferPool::releases() const {
  std::lock_guard<std::mutex> lock(g_mutex);
  return releases_;
}

std::uint64_t AlignedBufferPool::release_misses() const {
  std::lock_guard<std::mutex> lock(g_mutex);
  return release_misses_;
}

std::uint64_t AlignedBufferPool::outstanding() const {
  std::lock_guard<std::mutex> lock(g_mutex);
  return blocks_.size();
}

ScratchBlocks::~ScratchBlocks() { release_all(); }

void* ScratchBlocks::take(size_t slot, std::uint64_t bytes, std::uint64_t alignment) {
  if (slot >= held_.size()) held_.resize(slot + 1);
  Held& held = held_[slot];
  // Only an exact match is reused, with its old contents; a smaller request also gets a new block.
  if (held.pointer != nullptr && held.bytes == bytes && held.alignment == alignment) return held.pointer;
  // Clearing the slot first leaves it empty if the allocation throws.
  release(slot);
  held.pointer = AlignedBufferPool::instance().allocate(bytes, alignment);
  held.bytes = bytes;
  held.alignment = alignment;
  return held.pointer;
}

void ScratchBlocks::release(size_t slot) {
  if (slot >= held_.size() || held_[slot].pointer == nullptr) return;
  AlignedBufferPool::instance().release(held_[slot].pointer);
  held_[slot] = Held{};
}

void ScratchBlocks::release_all() {
  for (size_t slot = 0; slot < held_.size(); ++slot) release(slot);
}

}  // namespace wesk::cpu

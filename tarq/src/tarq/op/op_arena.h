#pragma once

#include <atomic>
#include <cstddef>

namespace tarq {

// Storage for the ops of one graph: a big graph's ops lie in blocks of a huge page each
// (huge pages where the system grants them) instead of a heap block each, which makes
// building it cheaper in allocations and page faults.
//
// An op may outlive its graph (remove_op hands it to the caller), so each block counts
// the ops alive in it, plus one while the arena still fills it, and is freed when that
// count reaches zero. Space of an op freed before its block is not reused.
class OpArena {
 public:
  OpArena() = default;
  OpArena(const OpArena&) = delete;
  OpArena& operator=(const OpArena&) = delete;
  ~OpArena();

  // Room for one object of `bytes` bytes (at most a few KiB), 16-byte aligned; throws
  // std::bad_alloc.
  void* allocate(std::size_t bytes);
  // The same for an object made outside any arena: one heap block of its own.
  static void* allocate_alone(std::size_t bytes);
  // Frees the room of an object from either allocate function.
  static void release(void* object) noexcept;
  // Later objects take a heap block each. A graph calls this when it starts removing ops:
  // the heap reuses the room of ops that go, while a block stays as long as any op in it,
  // so rewriting a graph again and again adds no blocks.
  void take_heap_from_now() { heap_only_ = true; }

 private:
  struct Block;

  // A graph's first ops take a heap block each, as any object does: small graphs, the
  // most common, stay as the heap keeps them. Past this many bytes of ops the arena takes
  // whole huge pages.
  static constexpr std::size_t kHeapBytes = std::size_t{1} << 20;

  void next_block_(std::size_t bytes);
  static void drop_hold_(Block* block) noexcept;

  Block* current_ = nullptr;
  char* next_ = nullptr;
  char* end_ = nullptr;
  std::size_t heap_bytes_ = 0;  // of the ops that took a heap block
  bool heap_only_ = false;
};

}  // namespace tarq

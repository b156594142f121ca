#pragma once

// Page-aligned scratch memory of the CPU kernels.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "tarq/export.h"

namespace wesk::cpu {

// Hands out blocks aligned to a requested boundary and frees them by that address.
// Nothing is reused: every allocate takes fresh heap memory.
class BRELAN_EXPORT AlignedBufferPool {
 public:
  static AlignedBufferPool& instance();
  ~AlignedBufferPool();

  void* allocate(std::uint64_t size, std::uint64_t alignment);
  // An address the pool did not hand out (or handed out and took back) only counts a miss.
  void release(void* pointer);

  std::uint64_t allocations() const;
  std::uint64_t releases() const;
  std::uint64_t release_misses() const;
  // Blocks handed out and not released.
  std::uint64_t outstanding() const;

 private:
  struct Block {
    std::uint64_t size;
    std::uint64_t alignment;
    std::uint64_t space;
    std::unique_ptr<char[]> raw;
    void* aligned;
  };
  AlignedBufferPool();

  std::map<std::uintptr_t, std::unique_ptr<Block>> blocks_;
  std::uint64_t allocations_ = 0;
  std::uint64_t allocations_second_ = 0;
  std::uint64_t releases_ = 0;
  std::uint64_t release_misses_ = 0;
};

// The pool blocks one kernel holds, by slot: taking a slot again returns its previous
// block to the pool (a block of the same size and alignment is kept instead), and every
// block goes back when the holder is destroyed. Kernels take their per-run scratch in
// read(), so repeated runs do not grow memory.
class BRELAN_EXPORT ScratchBlocks {
 public:
  ScratchBlocks() = default;
  ~ScratchBlocks();
  ScratchBlocks(const ScratchBlocks&) = delete;
  ScratchBlocks& operator=(const ScratchBlocks&) = delete;

  void* take(size_t slot, std::uint64_t bytes, std::uint64_t alignment = 4096);
  template <typename T>
  T* take(size_t slot, std::uint64_t count) {
    return static_cast<T*>(take(slot, count * sizeof(T)));
  }
  void release(size_t slot);
  void release_all();

 private:
  struct Held {
    void* pointer = nullptr;
    std::uint64_t bytes = 0;
    std::uint64_t alignment = 0;
  };
  std::vector<Held> held_;
};

}  // namespace wesk::cpu

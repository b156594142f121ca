#pragma once

#include <cstdint>
#include <memory>

#include "backend/interfaces.h"

namespace nimort {

// Makes DORVBuffers on the device of one DORV context, which it keeps alive. Host memory
// is wrapped without a copy only when the device may use it as it is.
class DORVAllocator final : public IAlloc {
 public:
  explicit DORVAllocator(std::shared_ptr<IContext> context);
  ~DORVAllocator() override;

  // A region starting on a 4 KiB boundary is wrapped: a whole file mapping padded to a
  // multiple of 4096 (the buffer's size is the padded size), another region only when
  // its size is already a multiple of 4096. Other regions are copied, and the mapping
  // is released when the call ends.
  std::shared_ptr<IBuffer> allocate(uint64_t size, MmapPtr mapped) override;
  // Caller memory on a 4 KiB boundary is wrapped; misaligned memory gets a buffer of its
  // own that mirrors it (see DORVBuffer).
  std::shared_ptr<IBuffer> allocate(uint64_t size, void* host_ptr, BufferAccess access) override;
  std::shared_ptr<IBuffer> allocate(uint64_t size, void* host_ptr) override;
  std::shared_ptr<IBuffer> allocate(uint64_t size, BufferAccess access) override;
  // A view sharing the parent's memory.
  std::shared_ptr<IBuffer> allocate_sub(const std::shared_ptr<IBuffer>& parent, uint64_t size,
                                        uint64_t offset) override;
  BackendKind kind() const override { return BackendKind::DORV; }
  // (DORV, the device runtime's index of the context's device), also for the device of an
  // external hardware context.
  ContentScope content_scope() const override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The allocator of a DORV context; the DORVAllocator refuses other contexts.
std::shared_ptr<IAlloc> createAllocator(const std::shared_ptr<IContext>& context);

}  // namespace nimort

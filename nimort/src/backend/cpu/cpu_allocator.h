#pragma once

#include <cstdint>
#include <memory>

#include "backend/interfaces.h"

namespace nimort {

class CpuContext;

// Makes CpuBuffers for a CPU context, which it keeps alive. Caller memory and mappings
// are used in place; sub-buffers share their parent's bytes.
class CpuAllocator final : public IAlloc {
 public:
  // "CpuAllocator requires CpuContext" for any other context.
  explicit CpuAllocator(std::shared_ptr<IContext> context);
  ~CpuAllocator() override;

  std::shared_ptr<IBuffer> allocate(uint64_t size, MmapPtr mapped) override;
  // The access is not used.
  std::shared_ptr<IBuffer> allocate(uint64_t size, void* host_ptr, BufferAccess access) override;
  std::shared_ptr<IBuffer> allocate(uint64_t size, void* host_ptr) override;
  // Zero-filled bytes of the buffer's own.
  std::shared_ptr<IBuffer> allocate(uint64_t size, BufferAccess access) override;
  // A view of `size` bytes at the parent's mutable data() + offset that keeps the parent
  // alive.
  std::shared_ptr<IBuffer> allocate_sub(const std::shared_ptr<IBuffer>& parent, uint64_t size,
                                        uint64_t offset) override;
  BackendKind kind() const override { return BackendKind::CPU; }

 private:
  std::shared_ptr<CpuContext> context_;
};

}  // namespace nimort

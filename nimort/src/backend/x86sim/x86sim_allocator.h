#pragma once

#include <cstdint>
#include <memory>

#include "backend/interfaces.h"

namespace nimort {

// Host buffers (CpuBuffer) for the x86 simulator, made as the CPU allocator makes them;
// sub-buffers are copies (the base form).
class X86simAllocator final : public IAlloc {
 public:
  // "X86simAllocator requires a context" for an empty one; any kind is taken.
  explicit X86simAllocator(std::shared_ptr<IContext> context);
  ~X86simAllocator() override;

  std::shared_ptr<IBuffer> allocate(uint64_t size, MmapPtr mapped) override;
  std::shared_ptr<IBuffer> allocate(uint64_t size, void* host_ptr, BufferAccess access) override;
  std::shared_ptr<IBuffer> allocate(uint64_t size, void* host_ptr) override;
  std::shared_ptr<IBuffer> allocate(uint64_t size, BufferAccess access) override;
  BackendKind kind() const override { return BackendKind::X86SIM; }

 private:
  std::shared_ptr<IContext> context_;
};

}  // namespace nimort

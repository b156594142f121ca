/*
 * The simulator's buffers are plain host memory: the allocate overloads end in one of three
 * CpuBuffer factories, chosen by whether the bytes come mapped, from the caller or new.
 */
#include "backend/x86sim/x86sim_allocator.h"

#include "backend/cpu/cpu_buffer.h"
#include "utils/errors.h"

namespace nimort {

X86simAllocator::X86simAllocator(std::shared_ptr<IContext> context) : context_(std::move(context)) {
  if (!context_) NIMORT_THROW("X86simAllocator requires a context");
}

X86simAllocator::~X86simAllocator() = default;

std::shared_ptr<IBuffer> X86simAllocator::allocate(uint64_t size, MmapPtr mapped) {
  return CpuBuffer::make_over_mapping(size, std::move(mapped));
}

// The access mode is dropped, so a ReadOnly request gets the same buffer as the overload without
// one.
std::shared_ptr<IBuffer> X86simAllocator::allocate(uint64_t size, void* host_ptr, BufferAccess) {
  return allocate(size, host_ptr);
}

std::shared_ptr<IBuffer> X86simAllocator::allocate(uint64_t size, void* host_ptr) {
  return CpuBuffer::make_over_memory(size, host_ptr);
}

std::shared_ptr<IBuffer> X86simAllocator::allocate(uint64_t size, BufferAccess) { return CpuBuffer::make_owned(size); }

}  // namespace nimort

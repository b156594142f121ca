#include "backend/cpu/cpu_allocator.h"

#include "backend/cpu/cpu_buffer.h"
#include "backend/cpu/cpu_context.h"
#include "utils/errors.h"
#include "utils/logger.h"

namespace nimort {

namespace {

// Holders see only the inner buffer; the parent lives as long as the view.
struct SubBuffer {
  SubBuffer(std::shared_ptr<IBuffer> parent_buffer, uint64_t size, uint8_t* start)
      : parent(std::move(parent_buffer)), view(size, start) {}
  std::shared_ptr<IBuffer> parent;
  CpuBuffer view;
};

}  // namespace

CpuAllocator::CpuAllocator(std::shared_ptr<IContext> context)
    : context_(std::dynamic_pointer_cast<CpuContext>(context)) {
  if (!context_) NIMORT_THROW("CpuAllocator requires CpuContext");
  NIMORT_LOG_INFO("nimort::CpuAllocator::CpuAllocator", "{}", "CpuAllocator initialized");
}

CpuAllocator::~CpuAllocator() {
  NIMORT_LOG_TRACE("nimort::CpuAllocator::~CpuAllocator", "{}", "CpuAllocator destroyed");
}

std::shared_ptr<IBuffer> CpuAllocator::allocate(uint64_t size, MmapPtr mapped) {
  return CpuBuffer::make_over_mapping(size, std::move(mapped));
}

std::shared_ptr<IBuffer> CpuAllocator::allocate(uint64_t size, void* host_ptr, BufferAccess) {
  return allocate(size, host_ptr);
}

std::shared_ptr<IBuffer> CpuAllocator::allocate(uint64_t size, void* host_ptr) {
  return CpuBuffer::make_over_memory(size, host_ptr);
}

std::shared_ptr<IBuffer> CpuAllocator::allocate(uint64_t size, BufferAccess) { return CpuBuffer::make_owned(size); }

std::shared_ptr<IBuffer> CpuAllocator::allocate_sub(const std::shared_ptr<IBuffer>& parent, uint64_t size,
                                                    uint64_t offset) {
  if (!parent) NIMORT_THROW("Parent buffer must not be null");
  if (size == 0) NIMORT_THROW("Allocation size must be greater than 0");
  const uint64_t parent_size = parent->size();
  if (offset > parent_size || parent_size - offset < size) {
    NIMORT_THROW(format_message("Sub-buffer range exceeds parent buffer size: offset={}, size={}, parent_size={}",
                                offset, size, parent_size));
  }
  auto* start = static_cast<uint8_t*>(parent->data()) + offset;
  auto sub = std::make_shared<SubBuffer>(parent, size, start);
  return std::shared_ptr<IBuffer>(sub, &sub->view);
}

}  // namespace nimort

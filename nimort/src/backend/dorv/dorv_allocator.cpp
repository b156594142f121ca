#include "backend/dorv/dorv_allocator.h"

#include <cstring>

#include "backend/dorv/dorv_buffer.h"
#include "dorv/dorv.h"
#include "utils/errors.h"
#include "utils/hash.h"
#include "utils/logger.h"

namespace nimort {

namespace {

constexpr uint64_t kPage = 4096;
constexpr uint64_t kMiB = 1048576;

bool page_aligned(const void* p) { return reinterpret_cast<uintptr_t>(p) % kPage == 0; }


}  // namespace

struct DORVAllocator::Impl {
  std::shared_ptr<IContext> context;

  dorv::device& device() const {
    void* handle = context->device_handle();
    if (handle == nullptr) NIMORT_THROW("Device is not available from context");
    return *static_cast<dorv::device*>(handle);
  }

  void check_context() const {
    if (!context) NIMORT_THROW("Context is not initialized");
  }

  // A buffer object of its own on the context's device.
  dorv::bo own_bo(uint64_t size, BufferAccess access) const {
    if (size == 0) NIMORT_THROW("Allocation size must be greater than 0");
    check_context();
    NIMORT_LOG_TRACE("nimort::DORVAllocator::allocate", "Allocating DORV buffer, size: {}, access_mode: {}", size,
                     to_string(access));
    dorv::device& dev = device();
    const auto bytes = static_cast<size_t>(size);
    switch (access) {
      case BufferAccess::ReadOnly:
      case BufferAccess::KernelReadOnly: return dorv::ext::bo(dev, bytes, dorv::ext::bo::read_only);
      case BufferAccess::KernelWriteOnly: return dorv::ext::bo(dev, bytes, dorv::ext::bo::write_only);
      default: return dorv::ext::bo(dev, bytes);
    }
  }
};

namespace {

// A ReadWrite buffer of its own holding a copy of the region; its user syncs it.
std::shared_ptr<IBuffer> copy_into(std::shared_ptr<IBuffer> own, const void* source, uint64_t size) {
  std::memcpy(own->data(), source, static_cast<size_t>(size));
  return own;
}

}  // namespace

DORVAllocator::DORVAllocator(std::shared_ptr<IContext> context) : impl_(std::make_unique<Impl>()) {
  if (!context) NIMORT_THROW("Context must not be null for DORVAllocator");
  if (context->device_kind() != DeviceKind::NPU) NIMORT_THROW("DORVAllocator requires NPU device context");
  impl_->context = std::move(context);
  NIMORT_LOG_TRACE("nimort::DORVAllocator::DORVAllocator", "DORVAllocator created for NPU device");
  NIMORT_LOG_INFO("nimort::DORVAllocator::DORVAllocator", "DORVAllocator initialized");
}

DORVAllocator::~DORVAllocator() { NIMORT_LOG_TRACE("nimort::DORVAllocator::~DORVAllocator", "DORVAllocator destroyed"); }

std::shared_ptr<IBuffer> DORVAllocator::allocate(uint64_t size, BufferAccess access) {
  return std::make_shared<DORVBuffer>(impl_->own_bo(size, access));
}

std::shared_ptr<IBuffer> DORVAllocator::allocate(uint64_t size, void* host_ptr) {
  return allocate(size, host_ptr, BufferAccess::ReadWrite);
}

std::shared_ptr<IBuffer> DORVAllocator::allocate(uint64_t size, void* host_ptr, BufferAccess access) {
  if (size == 0) NIMORT_THROW("Allocation size must be greater than 0");
  if (host_ptr == nullptr) NIMORT_THROW("External pointer must not be null");
  impl_->check_context();
  if (!page_aligned(host_ptr)) {
    const auto address = reinterpret_cast<uintptr_t>(host_ptr);
    NIMORT_LOG_WARN("nimort::DORVAllocator::allocate",
                    "[NOT 4K ALIGNED] void* ptr={}, offset={}, size={} ({} MB), falling back to memcpy",
                    to_hex_string(address), address % kPage, size, size / kMiB);
    // A copy the device can use; it mirrors the caller's memory, so that outputs still
    // reach the caller and later inputs the device.
    return std::make_shared<DORVBuffer>(impl_->own_bo(size, access), host_ptr, DORVBuffer::MirrorCallerMemory{});
  }
  NIMORT_LOG_TRACE("nimort::DORVAllocator::allocate", "Allocating DORV buffer wrapping external memory, size: {}", size);
  dorv::device& dev = impl_->device();
  dorv::ext::bo::access_mode mode = dorv::ext::bo::read_write;
  if (access == BufferAccess::ReadOnly || access == BufferAccess::KernelReadOnly) mode = dorv::ext::bo::read_only;
  if (access == BufferAccess::KernelWriteOnly) mode = dorv::ext::bo::write_only;
  return std::make_shared<DORVBuffer>(dorv::ext::bo(dev, host_ptr, static_cast<size_t>(size), mode), host_ptr);
}

std::shared_ptr<IBuffer> DORVAllocator::allocate(uint64_t size, MmapPtr mapped) {
  if (size == 0) NIMORT_THROW("Allocation size must be greater than 0");
  if (mapped == nullptr) NIMORT_THROW("Mmap pointer must not be null");
  impl_->check_context();
  const auto start = reinterpret_cast<uintptr_t>(mapped.get());
  if (!page_aligned(mapped.get())) {
    NIMORT_LOG_WARN("nimort::DORVAllocator::allocate",
                    "[NOT 4K ALIGNED] MmapPtr ptr={}, offset={}, size={} ({} MB), copying data", to_hex_string(start),
                    start % kPage, size, size / kMiB);
    return copy_into(allocate(size, BufferAccess::ReadWrite), mapped.get(), size);
  }
  uint64_t wrapped = size;
  if (is_file_mapping(mapped)) {
    // A file mapping is made of whole pages, so the device may see all of the last one.
    wrapped = (size + kPage - 1) / kPage * kPage;
  } else if (size % kPage != 0) {
    // Other regions (decoded copies) end where they end: padding would let the device
    // and the whole-buffer syncs reach past them.
    NIMORT_LOG_DEBUG("nimort::DORVAllocator::allocate",
                     "MmapPtr ptr={} is not a file mapping and its size {} is not a multiple of 4096, copying data",
                     to_hex_string(start), size);
    return copy_into(allocate(size, BufferAccess::ReadWrite), mapped.get(), size);
  }
  NIMORT_LOG_TRACE("nimort::DORVAllocator::allocate", "Allocating DORV buffer wrapping mmap, size: {}, size_4k_aligned: {}",
                   size, wrapped);
  dorv::device& dev = impl_->device();
  void* region = mapped.get();
  return std::make_shared<DORVBuffer>(dorv::ext::bo(dev, region, static_cast<size_t>(wrapped)), std::move(mapped));
}

std::shared_ptr<IBuffer> DORVAllocator::allocate_sub(const std::shared_ptr<IBuffer>& parent, uint64_t size,
                                                     uint64_t offset) {
  if (!parent) NIMORT_THROW("Parent buffer must not be null");
  if (parent->kind() != DeviceKind::NPU) NIMORT_THROW("Parent buffer must be an DORV buffer");
  const uint64_t parent_size = parent->size();
  if (offset > parent_size || size > parent_size - offset) NIMORT_THROW("Sub-buffer range exceeds parent buffer size");
  auto* parent_bo = static_cast<dorv::bo*>(parent->native_handle());
  if (parent_bo == nullptr) NIMORT_THROW("Parent buffer has no native handle");
  dorv::bo sub(*parent_bo, static_cast<size_t>(size), static_cast<size_t>(offset));
  NIMORT_LOG_TRACE("nimort::DORVAllocator::allocate_sub", "Allocated DORV sub-buffer: size={}, offset={}, parent_size={}",
                   size, offset, parent_size);
  return std::make_shared<DORVBuffer>(std::move(sub));
}

ContentScope DORVAllocator::content_scope() const {
  return ContentScope{BackendKind::DORV, impl_->device().get_index()};
}

std::shared_ptr<IAlloc> createAllocator(const std::shared_ptr<IContext>& context) {
  if (!context) NIMORT_THROW("Context must not be null for allocator creation");
  NIMORT_LOG_DEBUG("nimort::createAllocator", "Creating DORV allocator");
  return std::make_shared<DORVAllocator>(context);
}

}  // namespace nimort

/*
 * Holds the shared default behaviour behind the backend interfaces: one-time buffer setup, a
 * copying fallback for sub-buffers, buffer reuse by content, and the binding of host memory to a
 * kernel argument. bind_run_arg gets a buffer from the backend's allocator and passes it to
 * set_run_arg, so the binding and patching rules of the concrete backend apply to it too.
 */
#include "backend/interfaces.h"

#include <cstring>
#include <utility>

#include "backend/content_store.h"
#include "utils/errors.h"
#include "utils/fork_locks.h"
#include "utils/hash.h"
#include "utils/logger.h"

namespace nimort {

IContext::~IContext() = default;
IDevice::~IDevice() = default;
IBuffer::~IBuffer() = default;
IAlloc::~IAlloc() = default;
Backend::~Backend() = default;

void* IBuffer::native_handle() const { return nullptr; }

void IBuffer::set_info(const BufferInfo& info) {
  info_ = info;
  // exchange returns the earlier value, so init_impl is called at most once per buffer. The parent
  // test comes first, so a record with a parent leaves the flag as it was.
  if (!info.has_parent() && !initialized_.exchange(true)) init_impl(info_);
}

std::mutex& IBuffer::record_lock() const { return platform::os::object_lock_of(this); }

void IBuffer::update_info(const BufferInfo& info) {
  // Held over both the comparison and set_info, which takes no lock itself, so two update_info
  // calls cannot interleave.
  std::lock_guard<std::mutex> lock(record_lock());
  if (info_ == info) return;
  set_info(info);
}

std::shared_ptr<IBuffer> IAlloc::allocate_sub(const std::shared_ptr<IBuffer>& parent, uint64_t size,
                                              uint64_t offset) {
  if (!parent) NIMORT_THROW("Parent buffer must not be null");
  const uint64_t parent_size = parent->size();
  // Testing the offset first keeps the subtraction from wrapping: in a 100-byte parent, offset 60
  // passes with size 40 and fails with 41, and offset 100 passes only with size 0.
  if (offset > parent_size || parent_size - offset < size) {
    NIMORT_THROW(format_message("Sub-buffer range exceeds parent buffer size: offset={}, size={}, parent_size={}",
                                offset, size, parent_size));
  }
  NIMORT_LOG_DEBUG("nimort::IAlloc::allocate_sub", "allocate_sub fallback: copy from parent at offset {}, size {}",
                   offset, size);
  // The result has its own memory, so later writes to the parent do not show up in it, nor the
  // other way round.
  std::shared_ptr<IBuffer> copy = allocate(size, BufferAccess::ReadWrite);
  if (!copy) return copy;
  const auto* source = static_cast<const uint8_t*>(std::as_const(*parent).data());
  if (size != 0) std::memcpy(copy->data(), source + offset, static_cast<size_t>(size));
  copy->sync_to_device();
  return copy;
}

std::shared_ptr<IBuffer> IAlloc::get_or_create_by_content(const void* bytes, uint64_t length,
                                                          const BufferFactory& factory) {
  if (bytes == nullptr && length != 0) {
    NIMORT_THROW(format_message("get_or_create_by_content: bytes must not be null for {} bytes", length));
  }
  // The store checks NIMORT_DISABLE_WEAKSTORE itself: then the factory alone runs.
  const std::vector<uint8_t> key = content_store_key(content_scope(), content_checksum(bytes, length));
  SharedBuffer shared = share_in_content_store(key, bytes, length, factory);
  if (shared.outcome == ContentOutcome::Mismatch) {
    // A mismatch is only logged; the caller still receives the buffer that the store returned.
    NIMORT_LOG_WARN("nimort::IAlloc::get_or_create_by_content", "[BM CACHE MISMATCH] by_content, size: {}", length);
  }
  return std::move(shared.buffer);
}

ContentScope IAlloc::content_scope() const { return ContentScope{kind(), 0}; }

std::shared_ptr<IBuffer> Backend::bind_run_arg(int32_t kernel_arg_idx, void* host_ptr, uint64_t size,
                                               BufferAccess access) {
  if (host_ptr == nullptr) {
    NIMORT_THROW(format_message("Backend::bind_run_arg - host_ptr must not be null for kernel_arg_idx={}",
                                kernel_arg_idx));
  }
  if (size == 0) {
    NIMORT_THROW(format_message("Backend::bind_run_arg - size must be > 0 for kernel_arg_idx={}", kernel_arg_idx));
  }
  std::shared_ptr<IAlloc> alloc = allocator();
  if (!alloc) NIMORT_THROW("Backend::bind_run_arg - backend has no allocator");
  std::shared_ptr<IBuffer> buffer = alloc->allocate(size, host_ptr, access);
  if (!buffer) {
    NIMORT_THROW(format_message("Backend::bind_run_arg - failed to wrap host_ptr for kernel_arg_idx={}",
                                kernel_arg_idx));
  }
  set_run_arg(kernel_arg_idx, buffer);
  return buffer;
}

}  // namespace nimort

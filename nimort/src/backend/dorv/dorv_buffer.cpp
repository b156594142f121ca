#include "backend/dorv/dorv_buffer.h"

#include <cstring>

#include "backend/const_value.h"
#include "utils/errors.h"
#include "utils/logger.h"

namespace nimort {

struct DORVBuffer::Impl {
  // Declared first so that it goes last: the mapping is released before the buffer object.
  dorv::bo bo;
  void* host_ptr = nullptr;  // caller memory or the mapped region; null for an own buffer
  void* mapped = nullptr;    // what bo.map() gave
  MmapPtr mapping{nullptr, [](uint8_t*) {}};
  bool mirror = false;       // host_ptr is caller memory copied in and out by the syncs

  // Takes the buffer object over and maps it, once for the buffer's life.
  static std::unique_ptr<Impl> take_over(dorv::bo bo) {
    auto impl = std::make_unique<Impl>();
    impl->bo = std::move(bo);
    impl->mapped = impl->bo.map();
    return impl;
  }
};

DORVBuffer::DORVBuffer(dorv::bo bo) : impl_(Impl::take_over(std::move(bo))) {
  set_recorded_size(size());
  NIMORT_LOG_DEBUG("nimort::DORVBuffer::DORVBuffer", "Creating DORVBuffer with dorv::bo, size: {}", size());
}

DORVBuffer::DORVBuffer(dorv::bo bo, void* host_ptr) {
  if (host_ptr == nullptr) NIMORT_THROW("External pointer must not be null");
  impl_ = Impl::take_over(std::move(bo));
  impl_->host_ptr = host_ptr;
  set_recorded_size(size());
  NIMORT_LOG_DEBUG("nimort::DORVBuffer::DORVBuffer",
                   "Creating DORVBuffer with dorv::bo wrapping external memory, size: {}", size());
}

DORVBuffer::DORVBuffer(dorv::bo bo, MmapPtr mapping) {
  if (mapping == nullptr) NIMORT_THROW("Mmap pointer must not be null");
  impl_ = Impl::take_over(std::move(bo));
  impl_->host_ptr = mapping.get();
  impl_->mapping = std::move(mapping);
  set_recorded_size(size());
  NIMORT_LOG_DEBUG("nimort::DORVBuffer::DORVBuffer", "Creating DORVBuffer with dorv::bo wrapping mmap'd memory, size: {}",
                   size());
}

DORVBuffer::DORVBuffer(dorv::bo bo, void* caller_memory, MirrorCallerMemory) {
  if (caller_memory == nullptr) NIMORT_THROW("External pointer must not be null");
  impl_ = Impl::take_over(std::move(bo));
  impl_->host_ptr = caller_memory;
  impl_->mirror = true;
  set_recorded_size(size());
  if (size() != 0) std::memcpy(impl_->mapped, caller_memory, static_cast<size_t>(size()));
  NIMORT_LOG_DEBUG("nimort::DORVBuffer::DORVBuffer", "Creating DORVBuffer with dorv::bo mirroring external memory, size: {}",
                   size());
}

DORVBuffer::~DORVBuffer() { NIMORT_LOG_TRACE("nimort::DORVBuffer::~DORVBuffer", "Destroying DORVBuffer"); }

uint64_t DORVBuffer::size() const { return impl_->bo.size(); }

uint8_t* DORVBuffer::address() const {
  return static_cast<uint8_t*>(impl_->host_ptr != nullptr ? impl_->host_ptr : impl_->mapped);
}

const void* DORVBuffer::data() const { return address(); }

void* DORVBuffer::data() {
  if (info().access == BufferAccess::ReadOnly) {
    NIMORT_THROW("Mutable data() called on read-only buffer; use const overload");
  }
  return address();
}

void DORVBuffer::sync_to_device() {
  const uint64_t bytes = size();
  NIMORT_LOG_TRACE("nimort::DORVBuffer::sync_to_device", "Syncing buffer to device, size: {}", bytes);
  if (impl_->mirror && bytes != 0) std::memcpy(impl_->mapped, impl_->host_ptr, static_cast<size_t>(bytes));
  impl_->bo.sync(dorv::host_to_device, static_cast<size_t>(bytes), 0);
}

void DORVBuffer::sync_from_device() {
  const uint64_t bytes = size();
  NIMORT_LOG_TRACE("nimort::DORVBuffer::sync_from_device", "Syncing buffer from device, size: {}", bytes);
  impl_->bo.sync(dorv::device_to_host, static_cast<size_t>(bytes), 0);
  if (impl_->mirror && bytes != 0) std::memcpy(impl_->host_ptr, impl_->mapped, static_cast<size_t>(bytes));
}

void* DORVBuffer::native_handle() const { return &impl_->bo; }

std::vector<uint8_t> DORVBuffer::const_value_pattern(const std::string& text) {
  size_t start = 0;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) start = 2;
  std::vector<uint8_t> pattern;
  for (size_t at = start; at + 2 <= text.size(); at += 2) {
    pattern.push_back(static_cast<uint8_t>(parse_stoul(text.substr(at, 2), 16)));
  }
  return pattern;
}

void DORVBuffer::init_impl(const BufferInfo& info) {
  NIMORT_LOG_DEBUG("nimort::DORVBuffer::init_impl", "DORVBuffer::init_impl tag: {}, arg_idx: {}, source_type: {}",
                   info.tag, info.kernel_arg_idx, to_string(info.source_type));
  const uint64_t bytes = size();
  if (info.source_type == SrcType::ZeroInitialized) {
    NIMORT_LOG_TRACE("nimort::DORVBuffer::init_impl", "Zero-initializing buffer, size: {}", bytes);
    if (bytes != 0) std::memset(address(), 0, static_cast<size_t>(bytes));
    sync_to_device();
    return;
  }
  if (info.source_type != SrcType::ConstInitialized) return;

  std::vector<uint8_t> pattern;
  if (const std::string* text = find_attribute(info, "const_value")) pattern = const_value_pattern(*text);
  if (pattern.empty()) pattern.push_back(0);
  NIMORT_LOG_TRACE("nimort::DORVBuffer::init_impl", "Const-initializing buffer with pattern of {} bytes, buffer size: {}",
                   pattern.size(), bytes);
  fill_with_pattern(address(), bytes, pattern);
  sync_to_device();
}

}  // namespace nimort

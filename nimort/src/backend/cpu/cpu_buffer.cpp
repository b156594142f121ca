#include "backend/cpu/cpu_buffer.h"

#include <cstring>
#include <vector>

#include "backend/const_value.h"
#include "utils/errors.h"

namespace nimort {

struct CpuBuffer::Impl {
  uint64_t size = 0;
  std::vector<uint8_t> storage;
  void* external = nullptr;  // caller memory or the mapped region; null when storage is used
  MmapPtr mapping{nullptr, [](uint8_t*) {}};

  uint8_t* bytes() const {
    return static_cast<uint8_t*>(external != nullptr ? external : const_cast<uint8_t*>(storage.data()));
  }
};

CpuBuffer::CpuBuffer(uint64_t size) : impl_(std::make_unique<Impl>()) {
  impl_->size = size;
  impl_->storage.assign(static_cast<size_t>(size), 0);
  set_recorded_size(size);
}

CpuBuffer::CpuBuffer(uint64_t size, void* external) : impl_(std::make_unique<Impl>()) {
  impl_->size = size;
  impl_->external = external;
  set_recorded_size(size);
}

CpuBuffer::CpuBuffer(uint64_t size, MmapPtr mapping) : impl_(std::make_unique<Impl>()) {
  impl_->size = size;
  impl_->external = mapping.get();
  impl_->mapping = std::move(mapping);
  set_recorded_size(size);
}

CpuBuffer::~CpuBuffer() = default;

std::shared_ptr<IBuffer> CpuBuffer::make_owned(uint64_t size) {
  if (size == 0) NIMORT_THROW("Allocation size must be greater than 0");
  return std::make_shared<CpuBuffer>(size);
}

std::shared_ptr<IBuffer> CpuBuffer::make_over_memory(uint64_t size, void* host_ptr) {
  if (size == 0) NIMORT_THROW("Allocation size must be greater than 0");
  if (host_ptr == nullptr) NIMORT_THROW("External pointer must not be null");
  return std::make_shared<CpuBuffer>(size, host_ptr);
}

std::shared_ptr<IBuffer> CpuBuffer::make_over_mapping(uint64_t size, MmapPtr mapping) {
  if (size == 0) NIMORT_THROW("Allocation size must be greater than 0");
  if (mapping == nullptr) NIMORT_THROW("Mmap pointer must not be null");
  return std::make_shared<CpuBuffer>(size, std::move(mapping));
}

uint64_t CpuBuffer::size() const { return impl_->size; }

const void* CpuBuffer::data() const { return impl_->bytes(); }

void* CpuBuffer::data() { return impl_->bytes(); }

void* CpuBuffer::native_handle() const { return impl_->bytes(); }

uint8_t CpuBuffer::const_value_byte(const std::string& text) {
  return static_cast<uint8_t>(parse_stoul(text, 0) & 0xFFu);
}

void CpuBuffer::init_impl(const BufferInfo& info) {
  uint8_t fill = 0;
  if (info.source_type == SrcType::ConstInitialized) {
    if (const std::string* text = find_attribute(info, "const_value")) fill = const_value_byte(*text);
  } else if (info.source_type != SrcType::ZeroInitialized) {
    return;
  }
  if (impl_->size != 0) std::memset(impl_->bytes(), fill, static_cast<size_t>(impl_->size));
}

}  // namespace nimort

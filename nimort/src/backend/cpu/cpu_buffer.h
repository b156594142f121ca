#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "backend/interfaces.h"
#include "utils/mmap_ptr.h"

namespace nimort {

// Host memory: bytes of its own, caller memory or a mapped region. Syncs do nothing and
// both data() forms give the same pointer. Made by the CPU and x86 simulator allocators.
class CpuBuffer final : public IBuffer {
 public:
  // `size` zero bytes of its own.
  explicit CpuBuffer(uint64_t size);
  // Over caller memory, which the caller keeps alive while the buffer lives.
  CpuBuffer(uint64_t size, void* external);
  // Over a mapped region that the buffer takes over and releases when it dies.
  CpuBuffer(uint64_t size, MmapPtr mapping);
  ~CpuBuffer() override;

  // The allocation forms shared by the host allocators, with their checks: a size of 0
  // is "Allocation size must be greater than 0", a mapping without pointer "Mmap
  // pointer must not be null", a null caller pointer "External pointer must not be null".
  static std::shared_ptr<IBuffer> make_owned(uint64_t size);
  static std::shared_ptr<IBuffer> make_over_memory(uint64_t size, void* host_ptr);
  static std::shared_ptr<IBuffer> make_over_mapping(uint64_t size, MmapPtr mapping);

  uint64_t size() const override;
  const void* data() const override;
  void* data() override;
  void sync_to_device() override {}
  void sync_from_device() override {}
  DeviceKind kind() const override { return DeviceKind::CPU; }
  // The data pointer.
  void* native_handle() const override;
  // ZeroInitialized: all bytes 0. ConstInitialized: all bytes the low 8 bits of the
  // "const_value" integer (const_value_byte), or 0 without that attribute. Other source
  // types leave the bytes alone.
  void init_impl(const BufferInfo& info) override;

  // The fill byte of a "const_value" text: the low 8 bits of the text read as an unsigned
  // integer with automatic base ("0x1ff" gives 0xFF, "010" gives 8); the errors of
  // parse_stoul.
  static uint8_t const_value_byte(const std::string& text);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nimort

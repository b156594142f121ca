#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backend/interfaces.h"
#include "dorv/dorv.h"
#include "utils/mmap_ptr.h"

namespace nimort {

// A device-runtime buffer object, mapped into host memory when the buffer is made. Host
// writes reach the device only through sync_to_device, device results the host only
// through sync_from_device; both cover the whole buffer object. Made by DORVAllocator.
class DORVBuffer final : public IBuffer {
 public:
  // Tag of the constructor for a buffer that stands in for caller memory the device
  // runtime cannot wrap.
  struct MirrorCallerMemory {};

  // Each constructor takes the buffer object over; when it fails, the buffer object
  // (and the mapping) it was given are released before the error leaves.
  explicit DORVBuffer(dorv::bo bo);
  // Over external memory at `host_ptr`, which the caller keeps alive.
  DORVBuffer(dorv::bo bo, void* host_ptr);
  // Over a mapped region, whose owner the buffer takes over and releases when it dies.
  DORVBuffer(dorv::bo bo, MmapPtr mapping);
  // A buffer object of its own mirroring caller memory, whose bytes it copies at once:
  // both data() forms give the caller's address, sync_to_device copies the caller's
  // bytes in first and sync_from_device copies the device's bytes back out after, so
  // new inputs reach the device and results reach the caller.
  DORVBuffer(dorv::bo bo, void* caller_memory, MirrorCallerMemory);
  ~DORVBuffer() override;

  uint64_t size() const override;
  const void* data() const override;
  // Refused for a buffer whose recorded access is ReadOnly.
  void* data() override;
  void sync_to_device() override;
  void sync_from_device() override;
  DeviceKind kind() const override { return DeviceKind::NPU; }
  // The dorv::bo.
  void* native_handle() const override;
  // ZeroInitialized and ConstInitialized records are filled, then synced to the device;
  // other source types leave the buffer alone. The fill goes to the buffer's own memory,
  // so a ReadOnly record is initialised too.
  void init_impl(const BufferInfo& info) override;

  // The byte pattern of a "const_value" text: an optional "0x" or "0X", then groups of
  // two hexadecimal characters, each read as strtoul reads it; a trailing single
  // character is ignored. Throws std::invalid_argument("invalid stoul argument") for a
  // group without a digit and std::out_of_range("stoul argument out of range").
  static std::vector<uint8_t> const_value_pattern(const std::string& text);

 private:
  struct Impl;
  uint8_t* address() const;

  std::unique_ptr<Impl> impl_;
};

}  // namespace nimort

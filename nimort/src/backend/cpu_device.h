#pragma once

#include <cstdint>
#include <string>

#include "backend/interfaces.h"

namespace nimort {

// The host CPU as a device; it has no native device.
class CpuDevice final : public IDevice {
 public:
  explicit CpuDevice(uint32_t device_id) : device_id_(device_id) {}

  DeviceKind kind() const override { return DeviceKind::CPU; }
  BackendKind backend_kind() const override { return BackendKind::CPU; }
  uint32_t id() const override { return device_id_; }
  // "cpu:" and the id.
  std::string name() const override { return "cpu:" + std::to_string(device_id_); }
  void* native_device() const override { return nullptr; }

 private:
  uint32_t device_id_;
};

}  // namespace nimort

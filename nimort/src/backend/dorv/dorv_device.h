#pragma once

#include <cstdint>
#include <string>

#include "backend/interfaces.h"
#include "dorv/dorv.h"

namespace nimort {

// One opened NPU.
class DORVDevice final : public IDevice {
 public:
  // Index of a device taken from an external hardware context.
  static constexpr uint32_t kExternalId = 0xFFFFFFFFu;

  // Opens the NPU; the device runtime's error passes through.
  explicit DORVDevice(uint32_t device_id);
  // Over the device of an external hardware context.
  explicit DORVDevice(dorv::device device);
  ~DORVDevice() override;

  DeviceKind kind() const override { return DeviceKind::NPU; }
  BackendKind backend_kind() const override { return BackendKind::DORV; }
  uint32_t id() const override { return device_id_; }
  // "dorv:" and the id; "dorv:external" for an external device.
  std::string name() const override;
  // The dorv::device, never null.
  void* native_device() const override { return const_cast<dorv::device*>(&device_); }
  dorv::device& dorv_device() { return device_; }

 private:
  uint32_t device_id_;
  dorv::device device_;
};

}  // namespace nimort

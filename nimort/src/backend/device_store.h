#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "backend/interfaces.h"

namespace nimort {

struct DeviceKey {
  int32_t backend_kind = 0;
  uint32_t device_id = 0;
  bool operator==(const DeviceKey&) const = default;
};

// FNV-1a 64 over the device id, then the backend kind, each four bytes little-endian.
struct DeviceKeyHash {
  size_t operator()(const DeviceKey& key) const;
};

// The one shared device per (backend kind, device id) while some holder keeps it:
// DORV devices for kind DORV (opened on first use), CpuDevice for kind CPU. Other kinds
// are refused. Concurrent requests for one key make one device.
std::shared_ptr<IDevice> acquireDevice(BackendKind kind, uint32_t device_id);

}  // namespace nimort

#include "backend/device_store.h"

#include <mutex>

#include "backend/cpu_device.h"
#include "backend/dorv/dorv_device.h"
#include "utils/errors.h"
#include "utils/hash.h"
#include "utils/weak_store.h"

namespace nimort {

size_t DeviceKeyHash::operator()(const DeviceKey& key) const {
  uint8_t bytes[8];
  const auto kind = static_cast<uint32_t>(key.backend_kind);
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(key.device_id >> (8 * i));
  for (int i = 0; i < 4; ++i) bytes[4 + i] = static_cast<uint8_t>(kind >> (8 * i));
  return static_cast<size_t>(fnv1a_64(bytes, sizeof bytes));
}

namespace {

using DeviceStore = WeakStore<DeviceKey, IDevice, DeviceKeyHash>;

// Both leaked on purpose: devices may be released by other static destructors.
DeviceStore& device_store() {
  static DeviceStore* store = new DeviceStore();
  return *store;
}

std::mutex& acquisition_mutex() {
  static std::mutex* mutex = new std::mutex();
  return *mutex;
}

// Both made at load, the acquisition's mutex held across forks.
[[maybe_unused]] const bool g_device_store_ready =
    (device_store(), platform::os::hold_across_fork(acquisition_mutex(), kDeviceForkOrder), true);

std::shared_ptr<IDevice> create_device(BackendKind kind, uint32_t device_id) {
  switch (kind) {
    case BackendKind::DORV: return std::make_shared<DORVDevice>(device_id);
    case BackendKind::CPU: return std::make_shared<CpuDevice>(device_id);
    case BackendKind::CORVEL:
      NIMORT_THROW(std::string("acquireDevice: ") + unbuilt_backend_text(kind));
    default:
      NIMORT_THROW(format_message("acquireDevice: unknown backend kind (raw value {})",
                                  static_cast<uint32_t>(kind)));
  }
}

}  // namespace

std::shared_ptr<IDevice> acquireDevice(BackendKind kind, uint32_t device_id) {
  // Look-up, creation and publication as one step; this store ignores
  // NIMORT_DISABLE_WEAKSTORE, so it uses find and store rather than get_or_create.
  std::lock_guard<std::mutex> lock(acquisition_mutex());
  const DeviceKey key{static_cast<int32_t>(kind), device_id};
  if (std::shared_ptr<IDevice> live = device_store().find(key)) return live;
  std::shared_ptr<IDevice> made = create_device(kind, device_id);
  device_store().store(key, made);
  return made;
}

}  // namespace nimort

/*
 * Opens a DORV device by index or takes over one already open, which gets the sentinel id that
 * name() turns into "dorv:external" instead of a number.
 */
#include "backend/dorv/dorv_device.h"

#include "utils/logger.h"

namespace nimort {

DORVDevice::DORVDevice(uint32_t device_id) : device_id_(device_id), device_(device_id) {
  NIMORT_LOG_INFO("nimort::DORVDevice::DORVDevice", "DORV device opened, device_id={}", device_id);
}

DORVDevice::DORVDevice(dorv::device device) : device_id_(kExternalId), device_(std::move(device)) {}

DORVDevice::~DORVDevice() = default;

std::string DORVDevice::name() const {
  if (device_id_ == kExternalId) return "dorv:external";
  return "dorv:" + std::to_string(device_id_);
}

}  // namespace nimort

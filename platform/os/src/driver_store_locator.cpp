/*
 * Answers questions about present devices through a DeviceSource that can be swapped for the whole
 * process. With none installed, device_source falls back to one that finds no devices.
 * TableDeviceSource answers from a list in memory and can be set to report failures, and
 * ScopedDeviceSource installs a source for the length of a scope.
 */
#include "platform/os/driver_store_locator.h"

#include <algorithm>
#include <atomic>
#include <cctype>

namespace platform::os {

namespace {

// No configuration manager here: no device list, no device nodes, no setup classes.
class NoDeviceSource final : public DeviceSource {
 public:
  ListStatus present_device_ids(const std::string&, std::vector<std::string>& ids) const override {
    // Emptied even though the call fails, so that no entries of an earlier query remain with the
    // caller.
    ids.clear();
    return ListStatus::size_failed;
  }
  KeyStatus hardware_key_text(const std::string&, const std::string&, const std::string&,
                              std::string&) const override {
    return KeyStatus::locate_failed;
  }
  std::vector<DeviceRecord> present_devices_of_class(const std::string&) const override { return {}; }
};

const NoDeviceSource& no_device_source() {
  static const NoDeviceSource source;
  return source;
}

// Null stands for no installed source. Being local to a function, the pointer is ready even for
// callers in other static initialisers.
std::atomic<const DeviceSource*>& installed() {
  static std::atomic<const DeviceSource*> source{nullptr};
  return source;
}

// GUID texts name the same class whatever the case of their hex digits.
bool same_guid(const std::string& a, const std::string& b) {
  // The form with both ends treats texts of different length as unequal instead of reading past
  // the shorter. Only case is levelled: "{4D36}" equals "{4d36}" but not "4d36".
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

// The reference may point to an installed source, so it must not be used after that source is
// gone.
const DeviceSource& device_source() {
  const DeviceSource* source = installed().load(std::memory_order_acquire);
  return source != nullptr ? *source : no_device_source();
}

// Keeps the address, not a copy: the source must outlive this scope. Nested scopes must end in
// reverse order for the right one to come back.
ScopedDeviceSource::ScopedDeviceSource(const DeviceSource& source)
    : previous_(installed().exchange(&source, std::memory_order_acq_rel)) {}

ScopedDeviceSource::~ScopedDeviceSource() { installed().store(previous_, std::memory_order_release); }

DeviceSource::ListStatus TableDeviceSource::present_device_ids(const std::string& enumerator,
                                                               std::vector<std::string>& ids) const {
  ids.clear();
  if (list_status != ListStatus::ok) return list_status;
  for (const Device& device : devices) {
    // The enumerator is compared exactly, case included, unlike the class GUID below.
    if (device.enumerator == enumerator) ids.push_back(device.record.instance_id);
  }
  return ListStatus::ok;
}

DeviceSource::KeyStatus TableDeviceSource::hardware_key_text(const std::string& instance_id,
                                                             const std::string& subkey,
                                                             const std::string& value_name,
                                                             std::string& value) const {
  const Device* found = nullptr;
  for (const Device& device : devices) {
    if (device.record.instance_id == instance_id) {
      found = &device;
      break;
    }
  }
  // Tested before key_status, so an unknown device gives locate_failed whatever failure the table
  // is set to report.
  if (found == nullptr) return KeyStatus::locate_failed;
  if (key_status != KeyStatus::ok) return key_status;
  auto it = found->hardware_key.find({subkey, value_name});
  // A missing value is reported as a failed size query, and the caller's text stays as it was.
  if (it == found->hardware_key.end()) return KeyStatus::size_failed;
  value = it->second;
  return KeyStatus::ok;
}

std::vector<DeviceRecord> TableDeviceSource::present_devices_of_class(const std::string& class_guid) const {
  std::vector<DeviceRecord> records;
  // A failed enumeration looks the same to the caller as a class without devices.
  if (class_enumeration_fails) return records;
  for (const Device& device : devices) {
    if (same_guid(device.class_guid, class_guid)) records.push_back(device.record);
  }
  return records;
}

}  // namespace platform::os

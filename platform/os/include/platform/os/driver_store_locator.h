#pragma once

// The driver-store locator: what the target platform's configuration manager, device
// setup classes and device registry keys tell about the devices present. This machine
// has none of them, so the locator asks a device source: the default finds nothing, and
// tests install a source of their own (a TableDeviceSource, or any DeviceSource).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Exported, like the processor-feature seams, so that the runtimes that carry this layer
// share one installed source when loaded together, and so that a runtime's tests reach
// the runtime's own copy.
#define PLATFORM_OS_LOCATOR_EXPORT __attribute__((visibility("default")))

namespace platform::os {

// A present device of a setup class.
struct DeviceRecord {
  std::string instance_id;  // "PCI\VEN_...\..." style device instance ID
  std::string hardware_id;  // the first hardware identifier; empty when it cannot be read
  std::string description;  // device description; empty when it cannot be read
  // Version of the first compatible driver, four 16-bit fields from bit 63 down;
  // empty when the device has no compatible driver.
  std::optional<std::uint64_t> driver_version;
};

class PLATFORM_OS_LOCATOR_EXPORT DeviceSource {
 public:
  virtual ~DeviceSource() = default;

  // Reading the instance IDs of the present devices of an enumerator ("PCI").
  enum class ListStatus {
    ok,
    size_failed,  // the size of the list could not be obtained
    list_failed,  // the list itself could not be read
  };
  virtual ListStatus present_device_ids(const std::string& enumerator, std::vector<std::string>& ids) const = 0;

  // Reading a text value of a device's hardware registry key, step by step.
  enum class KeyStatus {
    ok,
    locate_failed,  // no device node for the instance ID
    open_failed,    // the hardware key cannot be opened
    no_key,         // the open succeeded without giving a key
    size_failed,    // the value (or its size) cannot be read: missing, or not text
    read_failed,    // the value itself cannot be read
  };
  virtual KeyStatus hardware_key_text(const std::string& instance_id, const std::string& subkey,
                                      const std::string& value_name, std::string& value) const = 0;

  // The present devices of a setup class given by its GUID text
  // ("{F01A9D53-3FF6-48D2-9F97-C8A7004BE10C}"), in enumeration order; empty when the
  // class cannot be enumerated.
  virtual std::vector<DeviceRecord> present_devices_of_class(const std::string& class_guid) const = 0;
};

// The source of the process: the one a ScopedDeviceSource installed, or the default,
// which has no device list (size_failed), no keys (locate_failed) and no devices.
PLATFORM_OS_LOCATOR_EXPORT const DeviceSource& device_source();

// Installs a source for the scope's life (not owned) and restores the previous one.
class PLATFORM_OS_LOCATOR_EXPORT ScopedDeviceSource {
 public:
  explicit ScopedDeviceSource(const DeviceSource& source);
  ~ScopedDeviceSource();
  ScopedDeviceSource(const ScopedDeviceSource&) = delete;
  ScopedDeviceSource& operator=(const ScopedDeviceSource&) = delete;

 private:
  const DeviceSource* previous_;
};

// A source over a table of devices, for tests.
class PLATFORM_OS_LOCATOR_EXPORT TableDeviceSource : public DeviceSource {
 public:
  struct Device {
    std::string enumerator = "PCI";
    std::string class_guid;  // compared without regard to case
    DeviceRecord record;
    // (subkey, value name) to text of the hardware key.
    std::map<std::pair<std::string, std::string>, std::string> hardware_key;
  };

  std::vector<Device> devices;
  // Forces a list failure (ok: the list is read from the table).
  ListStatus list_status = ListStatus::ok;
  // Forces the key reads of every device to stop at that step (ok: read from the table;
  // an unknown instance ID gives locate_failed and a missing value size_failed).
  KeyStatus key_status = KeyStatus::ok;
  // When set, the class enumeration fails for every class.
  bool class_enumeration_fails = false;

  ListStatus present_device_ids(const std::string& enumerator, std::vector<std::string>& ids) const override;
  KeyStatus hardware_key_text(const std::string& instance_id, const std::string& subkey,
                              const std::string& value_name, std::string& value) const override;
  std::vector<DeviceRecord> present_devices_of_class(const std::string& class_guid) const override;
};

}  // namespace platform::os

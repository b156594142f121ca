/*
 * Finds which NPU generation is present by matching the hardware identifiers of devices against a
 * fixed table. detect_qte_device_in walks the device classes in order and returns at the first
 * device that matches, so later ones are not considered. detect_qte_device runs it once on the
 * platform's device source, logs the outcome and keeps it for the process.
 */
#include "utils/qte_detector.h"

#include <array>
#include <string_view>

#include "platform/os/driver_store_locator.h"
#include "utils/fork_locks.h"
#include "utils/logger.h"

namespace nimort {

namespace {

// The code is the number that qte_generation_name turns into a name: a new row needs a case there
// too, or it shows as "Unknown".
struct IdPattern {
  std::string_view prefix;
  int32_t code;
};

// Checked in this order; a pattern matches anywhere in the first hardware identifier.
constexpr std::array<IdPattern, 4> kPatterns = {{
    {"PCI\\VEN_7E51&DEV_4A10", 1},
    {"PCI\\VEN_7E51&DEV_4A20", 2},
    {"PCI\\VEN_7E51&DEV_4A30", 3},
    {"PCI\\VEN_7E51&DEV_4A40", 4},
}};

// Compute accelerators, then system devices.
constexpr std::array<const char*, 2> kClasses = {
    "{F01A9D53-3FF6-48D2-9F97-C8A7004BE10C}",
    "{4D36E97D-E325-11CE-BFC1-08002BE10318}",
};

int32_t match_code(const std::string& hardware_id) {
  for (const IdPattern& pattern : kPatterns) {
    if (pattern.prefix.size() > hardware_id.size()) continue;
    if (hardware_id.find(pattern.prefix) != std::string::npos) return pattern.code;
  }
  return 0;
}

}  // namespace

std::string qte_generation_name(int32_t code) {
  switch (code) {
    case 1:
      return "QTE2";
    case 2:
      return "QTE2P";
    case 3:
      return "QTE4";
    case 4:
      return "QTE4a";
    default:
      return "Unknown";
  }
}

// For example, 0x0020000000650FA1 splits into 0x0020, 0x0000, 0x0065 and 0x0FA1 and gives
// "32.0.101.4001".
std::string driver_version_text(uint64_t version) {
  return std::to_string((version >> 48) & 0xFFFF) + "." + std::to_string((version >> 32) & 0xFFFF) + "." +
         std::to_string((version >> 16) & 0xFFFF) + "." + std::to_string(version & 0xFFFF);
}

QteDetection detect_qte_device_in(const platform::os::DeviceSource& source) {
  QteDetection found;
  for (const char* class_guid : kClasses) {
    for (const platform::os::DeviceRecord& device : source.present_devices_of_class(class_guid)) {
      // Only the first identifier of the list counts.
      const std::string hardware_id = device.hardware_id.substr(0, device.hardware_id.find('\0'));
      if (hardware_id.empty()) continue;
      const int32_t code = match_code(hardware_id);
      // The result is filled only after a match, so when both classes are exhausted it still has
      // code 0 and empty texts.
      if (code == 0) continue;
      found.code = code;
      found.device_name = device.description;
      // A matching device without a driver version still counts; only the version text stays
      // empty.
      if (device.driver_version) found.driver_version = driver_version_text(*device.driver_version);
      return found;
    }
  }
  return found;
}

namespace {

constinit MadeOnce<QteDetection> g_detection;

}  // namespace

int32_t detect_qte_device() {
  return g_detection
      .get([] {
        QteDetection d = detect_qte_device_in(platform::os::device_source());
        NIMORT_LOG_INFO("nimort::detect_qte_device", "{}",
                        "[qte_detector] generation=" + qte_generation_name(d.code) + " name='" + d.device_name +
                            "' driver='" + d.driver_version + "'");
        return d;
      })
      .code;
}

}  // namespace nimort

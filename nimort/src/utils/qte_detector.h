#pragma once

#include <cstdint>
#include <string>

namespace platform::os {
class DeviceSource;
}

namespace nimort {

// Generation codes of the NPU's accelerator array: 0 "Unknown", 1 "QTE2", 2 "QTE2P",
// 3 "QTE4", 4 "QTE4a".
struct QteDetection {
  int32_t code = 0;
  std::string device_name;     // the device's description
  std::string driver_version;  // "a.b.c.d"; empty without a compatible driver
};

// The generation of the NPU present, found once per process (the first call detects,
// later calls return that result) among the present devices of the driver-store
// locator's source: the compute accelerator class first, then the system devices class.
// Logs the result at info level. Never fails: no matching device gives 0.
int32_t detect_qte_device();

// One detection over the given source, without logging.
QteDetection detect_qte_device_in(const platform::os::DeviceSource& source);

// The name of a code; "Unknown" outside 1 to 4.
std::string qte_generation_name(int32_t code);

// Four 16-bit fields from bit 63 down, joined by ".".
std::string driver_version_text(uint64_t version);

}  // namespace nimort

#pragma once

// Benchmark cases that run under a processor-feature cap of platform/os (to time the
// fallbacks the cap forces) or, without one, with the processor's own features.

#include <optional>
#include <string>

#include "platform/os/cpu_features.h"

namespace brelan::bench {

// Whether the processor has what the cap leaves.
inline bool cap_available(platform::os::CpuCap cap) {
  for (const platform::os::CpuCap a : platform::os::available_cpu_caps()) {
    if (a == cap) return true;
  }
  return false;
}

// "cap avx2", or "own features" without a cap.
inline std::string cap_label(std::optional<platform::os::CpuCap> cap) {
  return cap ? std::string("cap ") + platform::os::cpu_cap_name(*cap) : std::string("own features");
}

}  // namespace brelan::bench

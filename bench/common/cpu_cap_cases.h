#pragma once

// Benchmark cases that run under a processor-feature cap of platform/os (to time the
// fallbacks the cap forces) or, without one, with the processor's own features.

#include <benchmark/benchmark.h>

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

// Puts the cap (if any) in force for the benchmark through `scoped`; false, with the
// benchmark marked skipped, when the processor lacks what the cap leaves.
inline bool enter_cap(benchmark::State& state, std::optional<platform::os::CpuCap> cap,
                      std::optional<platform::os::ScopedCpuCap>& scoped) {
  if (cap && !cap_available(*cap)) {
    state.SkipWithError((std::string("skipped: no ") + platform::os::cpu_cap_name(*cap)).c_str());
    return false;
  }
  if (cap) scoped.emplace(*cap);
  return true;
}

}  // namespace brelan::bench

#pragma once

// Runs a check once per vector path of the processor (none, avx, avx2, avx512) under the
// matching cap. A path the processor lacks is reported as skipped, never run.

#include <cstdio>

#include "platform/os/cpu_features.h"

namespace nimort::testing {

template <typename F>
void for_each_cpu_path(F&& check) {
  using platform::os::CpuCap;
  const auto available = platform::os::available_cpu_caps();
  for (const CpuCap cap : {CpuCap::none, CpuCap::avx, CpuCap::avx2, CpuCap::avx512}) {
    bool have = false;
    for (const CpuCap a : available) have = have || a == cap;
    if (!have) {
      std::printf("skipped: the %s path, which this processor lacks\n", platform::os::cpu_cap_name(cap));
      continue;
    }
    platform::os::ScopedCpuCap scoped(cap);
    check(cap);
  }
}

}  // namespace nimort::testing

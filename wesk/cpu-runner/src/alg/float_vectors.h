#pragma once

// Float vectors of the build's baseline (SSE2) and of the wider x86 extensions, for loops
// written once over the vector type and built into a function of each target; and the
// widest of them the processor runs under the process-wide feature cap. A loop on these
// types takes in every lane the steps the plain loop takes per element.

#include "platform/os/cpu_features.h"

namespace wesk::cpu {

typedef float Float4 __attribute__((vector_size(16)));
typedef float Float8 __attribute__((vector_size(32)));
typedef float Float16 __attribute__((vector_size(64)));

// Each target named once, for its functions and for the check that lets them run.
#define BRELAN_FLOAT_AVX2_TARGET "avx2"
#define BRELAN_FLOAT_AVX512_TARGET "avx512f"

enum class FloatPath { sse2, avx2, avx512 };

inline FloatPath float_path() {
  const platform::os::CpuFeatures f = platform::os::usable_cpu_features();
  if (platform::os::cpu_runs_target(f, BRELAN_FLOAT_AVX512_TARGET)) return FloatPath::avx512;
  if (platform::os::cpu_runs_target(f, BRELAN_FLOAT_AVX2_TARGET)) return FloatPath::avx2;
  return FloatPath::sse2;
}

}  // namespace wesk::cpu

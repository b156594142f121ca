/*
 * Copies the platform layer's processor flags into the runtime's own struct. The two parameterless
 * functions differ only in the registers they start from: those in force, or those under the cap
 * without claimed features.
 */
#include "utils/cpu_features.h"

namespace nimort {

CpuFeatures derive_cpu_features(const platform::os::CpuidRegs& regs) {
  const platform::os::CpuFeatures p = platform::os::cpu_features_from(regs);
  CpuFeatures f;
  f.avx = p.avx;
  f.avx2 = p.avx2;
  f.avx512f = p.avx512f;
  f.avx512bw = p.avx512bw;
  f.avx512vbmi = p.avx512vbmi;
  f.avx512vbmi2 = p.avx512vbmi2;
  f.avx512vl = p.avx512vl;
  f.f16c = p.f16c;
  f.fma = p.fma;
  return f;
}

CpuFeatures cpu_features() { return derive_cpu_features(platform::os::effective_cpuid()); }

CpuFeatures runnable_cpu_features() { return derive_cpu_features(platform::os::capped_cpuid()); }

}  // namespace nimort

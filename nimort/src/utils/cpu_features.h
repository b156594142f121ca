#pragma once

#include "platform/os/cpu_features.h"

namespace nimort {

// The processor features the runtime's vector kernels are chosen by. Each flag holds only
// when the operating system also saves the registers it uses, and the AVX-512 flags only
// together with avx512f:
//   avx          leaf 1 AVX and OSXSAVE, XCR0 has the XMM and YMM state (0x6)
//   avx2         leaf 7 EBX bit 5, and avx
//   avx512f      leaf 7 EBX bit 16, and XCR0 has the XMM, YMM, opmask and ZMM state (0xE6)
//   avx512bw     leaf 7 EBX bit 30       avx512vl     leaf 7 EBX bit 31
//   avx512vbmi   leaf 7 ECX bit 1        avx512vbmi2  leaf 7 ECX bit 6
//   f16c, fma    leaf 1 ECX bits 29 and 12, and avx
// Everything is false when the highest leaf is below 1, the leaf-7 flags when it is
// below 7.
struct CpuFeatures {
  bool avx = false;
  bool avx2 = false;
  bool avx512f = false;
  bool avx512bw = false;
  bool avx512vbmi = false;
  bool avx512vbmi2 = false;
  bool avx512vl = false;
  bool f16c = false;
  bool fma = false;
};

// The flags of registers (no cap, no override).
CpuFeatures derive_cpu_features(const platform::os::CpuidRegs& regs);

// The flags in force. The registers are probed once per process; the process-wide cap
// (BRELAN_CPU_FEATURES) and the test seams of platform/os (ScopedCpuCap takes features
// away so that fallbacks run, ScopedCpuidOverride claims them for selection tests that
// run no vector code) apply to every read.
CpuFeatures cpu_features();

// The flags the processor really has under the cap, ignoring ScopedCpuidOverride: a
// kernel chosen from claimed flags runs its vector form only when these hold too.
CpuFeatures runnable_cpu_features();

}  // namespace nimort

#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// The processor's vector extensions, read once with cpuid (and xgetbv for the register
// state the operating system saves), behind one process-wide cap.
//
// Both runtimes derive their own flag sets from the same registers: the graph engine
// takes the cpuid bits as they are, the model runtime also asks for the OS-enabled
// register state. Deriving both from one CpuidRegs value keeps the cap consistent.
//
// The cap: the environment setting BRELAN_CPU_FEATURES, read when the library loads,
// limits what the registers report, so that every vector path and its fallbacks can be
// run on one machine:
//   "none"    no leaf at all (highest leaf 0): every flag false
//   "avx"     no leaf 7: AVX from leaf 1 only
//   "avx2"    AVX-512 bits cleared
//   "avx512"  or unset, or anything else: as the processor reports
// A cap only takes features away; ScopedCpuidOverride can also claim registers outright,
// for tests of path selection and logging that run no vector code.
//
// The functions are exported, like the event provider layer, so that the runtimes that
// carry this layer share one cap and one override when loaded together, and so that the
// tests of a runtime reach the runtime's own copy of the seams.
#define PLATFORM_OS_CPU_EXPORT __attribute__((visibility("default")))

namespace platform::os {

// The raw registers the feature flags come from.
struct CpuidRegs {
  uint32_t max_leaf = 0;   // leaf 0 EAX
  uint32_t leaf1_ecx = 0;  // leaf 1
  uint32_t leaf1_edx = 0;
  uint32_t leaf7_ebx = 0;  // leaf 7 sub-leaf 0 (0 when max_leaf < 7)
  uint32_t leaf7_ecx = 0;
  uint32_t leaf7_edx = 0;
  uint64_t xcr0 = 0;  // XGETBV(0) when leaf 1 reports OSXSAVE, else 0
};

// Levels of the cap, from the fewest features to all of them.
enum class CpuCap { none, avx, avx2, avx512 };

// "none", "avx", "avx2", "avx512".
PLATFORM_OS_CPU_EXPORT const char* cpu_cap_name(CpuCap cap);
// Parses the texts above; anything else (and empty) gives std::nullopt.
PLATFORM_OS_CPU_EXPORT std::optional<CpuCap> parse_cpu_cap(const std::string& text);

// Reads the processor (no cap, no override).
PLATFORM_OS_CPU_EXPORT CpuidRegs probe_cpuid();

// Applies a cap to registers: "none" zeroes everything, "avx" drops leaf 7, "avx2"
// clears the AVX-512 bits of leaf 7 and the AVX-512 state bits of XCR0.
PLATFORM_OS_CPU_EXPORT CpuidRegs apply_cpu_cap(CpuidRegs regs, CpuCap cap);

// The registers every flag of the process is derived from: the test override when one
// is set, else the probed registers under the current cap.
PLATFORM_OS_CPU_EXPORT CpuidRegs effective_cpuid();

// The probed registers under the current cap, ignoring ScopedCpuidOverride: what vector
// code may really execute. Code whose choices follow claimed registers (effective_cpuid)
// checks this before it runs an instruction set.
PLATFORM_OS_CPU_EXPORT CpuidRegs capped_cpuid();

// The cap in force: the test seam's when set, else BRELAN_CPU_FEATURES as read at load.
PLATFORM_OS_CPU_EXPORT CpuCap current_cpu_cap();

// Named bits.
namespace cpuid_bits {
// leaf 1 ECX
inline constexpr uint32_t kFma = 1u << 12;
inline constexpr uint32_t kOsxsave = 1u << 27;
inline constexpr uint32_t kAvx = 1u << 28;
inline constexpr uint32_t kF16c = 1u << 29;
// leaf 7 EBX
inline constexpr uint32_t kAvx2 = 1u << 5;
inline constexpr uint32_t kAvx512f = 1u << 16;
inline constexpr uint32_t kAvx512dq = 1u << 17;
inline constexpr uint32_t kAvx512bw = 1u << 30;
inline constexpr uint32_t kAvx512vl = 1u << 31;
// leaf 7 ECX
inline constexpr uint32_t kAvx512vbmi = 1u << 1;
inline constexpr uint32_t kAvx512vbmi2 = 1u << 6;
// XCR0
inline constexpr uint64_t kXcr0SseAvx = 0x6;      // XMM and YMM state
inline constexpr uint64_t kXcr0Avx512 = 0xE6;     // XMM, YMM, opmask, ZMM_Hi256, Hi16_ZMM
}  // namespace cpuid_bits

// Features as the code that runs vector paths asks for them: each flag is true only
// when the processor reports it and the operating system saves the registers it uses,
// and only together with what it builds on (AVX-512 sub-features need AVX-512 F, AVX2
// needs AVX). Vector code is gated on every flag it uses.
struct CpuFeatures {
  bool avx = false;
  bool avx2 = false;
  bool fma = false;
  bool f16c = false;
  bool avx512f = false;
  bool avx512bw = false;
  bool avx512dq = false;
  bool avx512vl = false;
  bool avx512vbmi = false;
  bool avx512vbmi2 = false;
};

// Whether the flags `f` (CpuFeatures, or a runtime's own set with the same names) let
// code compiled for the target `features` run: a comma-separated list such as
// "avx512f,avx512bw,avx512vl", each name with what the compilers let it imply (avx2, fma
// and f16c imply avx; avx512f implies avx2, fma and f16c; every AVX-512 sub-feature
// implies avx512f, avx512vbmi and avx512vbmi2 also avx512bw). A name it does not know
// gives false. Name the target once and use it for both, so that they cannot drift:
//   #define X_TARGET "avx512f,avx512bw,avx512vl"
//   BRELAN_TARGET_WIDE(X_TARGET) void x_avx512(...);
//   if (platform::os::cpu_runs_target(features, X_TARGET)) ...
template <class Features>
constexpr bool cpu_runs_target(const Features& f, std::string_view features) {
  const bool avx = f.avx, avx2 = avx && f.avx2, fma = avx && f.fma, f16c = avx && f.f16c;
  const bool avx512f = f.avx512f && avx2 && fma && f16c, avx512bw = avx512f && f.avx512bw;
  bool dq = false;
  if constexpr (requires { f.avx512dq; }) dq = f.avx512dq;
  const struct {
    std::string_view name;
    bool on;
  } known[] = {
      {"avx", avx},
      {"avx2", avx2},
      {"fma", fma},
      {"f16c", f16c},
      {"avx512f", avx512f},
      {"avx512bw", avx512bw},
      {"avx512dq", avx512f && dq},
      {"avx512vl", avx512f && f.avx512vl},
      {"avx512vbmi", avx512bw && f.avx512vbmi},
      {"avx512vbmi2", avx512bw && f.avx512vbmi2},
  };
  while (!features.empty()) {
    const size_t comma = features.find(',');
    const std::string_view name = features.substr(0, comma);
    features = comma == std::string_view::npos ? std::string_view{} : features.substr(comma + 1);
    bool on = false;
    for (const auto& k : known) on = on || (k.name == name && k.on);
    if (!on) return false;
  }
  return true;
}

// Flags derived from registers, with the OS register-state checks.
PLATFORM_OS_CPU_EXPORT CpuFeatures cpu_features_from(const CpuidRegs& regs);

// Flags of effective_cpuid(). Cheap: recomputed from cached registers.
PLATFORM_OS_CPU_EXPORT CpuFeatures cpu_features();

// The flags of cpu_features() that the processor also has under the cap (capped_cpuid()):
// what a vector path may run, whatever a test override claims.
PLATFORM_OS_CPU_EXPORT CpuFeatures usable_cpu_features();

// The caps whose top level the processor really has, from none to the highest; tests
// run a kernel under each of them and report the others as skipped.
PLATFORM_OS_CPU_EXPORT std::vector<CpuCap> available_cpu_caps();

// A short text such as "avx avx2 fma f16c" of the set flags ("" when none).
PLATFORM_OS_CPU_EXPORT std::string cpu_features_text(const CpuFeatures& f);

// The feature names the operating system lists for the processor (the "flags" line of
// /proc/cpuinfo), to check the flags above against; empty when it lists none.
std::set<std::string> os_reported_cpu_flags();

// Caps the features for the scope's life (nested scopes restore the previous cap).
// Only takes features away: a path the processor lacks stays unavailable.
class PLATFORM_OS_CPU_EXPORT ScopedCpuCap {
 public:
  explicit ScopedCpuCap(CpuCap cap);
  ~ScopedCpuCap();
  ScopedCpuCap(const ScopedCpuCap&) = delete;
  ScopedCpuCap& operator=(const ScopedCpuCap&) = delete;

 private:
  int previous_;
};

// Replaces the registers outright for the scope's life, also claiming features the
// processor lacks: only for tests that select or log a path without running it.
class PLATFORM_OS_CPU_EXPORT ScopedCpuidOverride {
 public:
  explicit ScopedCpuidOverride(const CpuidRegs& regs);
  ~ScopedCpuidOverride();
  ScopedCpuidOverride(const ScopedCpuidOverride&) = delete;
  ScopedCpuidOverride& operator=(const ScopedCpuidOverride&) = delete;

 private:
  bool had_previous_;
  CpuidRegs previous_;
};

}  // namespace platform::os

// Code for extensions beyond the build's baseline: every function defined between
// BRELAN_TARGET_BEGIN("avx2,fma") and BRELAN_TARGET_END carries that target attribute, as
// g++'s target pragma and clang's attribute pragma give it (clang ignores g++'s pragma).
// Such code runs only after a check of the features. Only definitions go in between (a
// file of them may be included there): a declaration of a function defined outside would
// take the attribute too.
#define BRELAN_TARGET_PRAGMA_(text) _Pragma(#text)
#if defined(__clang__)
#define BRELAN_TARGET_BEGIN(features) \
  BRELAN_TARGET_PRAGMA_(clang attribute push(__attribute__((target(features))), apply_to = function))
#define BRELAN_TARGET_END BRELAN_TARGET_PRAGMA_(clang attribute pop)
#else
#define BRELAN_TARGET_BEGIN(features) \
  BRELAN_TARGET_PRAGMA_(GCC push_options) BRELAN_TARGET_PRAGMA_(GCC target(features))
#define BRELAN_TARGET_END BRELAN_TARGET_PRAGMA_(GCC pop_options)
#endif

// One function for AVX-512 whose loops g++ should vectorize at the full 512-bit width
// (its default for these targets is 256). clang takes no such option in the attribute
// and would drop the whole attribute for it, so it gets the features alone.
#if defined(__clang__)
#define BRELAN_TARGET_WIDE(features) __attribute__((target(features)))
#else
#define BRELAN_TARGET_WIDE(features) __attribute__((target(features ",prefer-vector-width=512")))
#endif

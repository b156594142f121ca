/*
 * Reads the processor's CPUID leaves and XCR0, lowers them to a cap, and turns the result into
 * feature flags. The cap comes from a scoped test setting if there is one, else from the
 * environment. Queries pass through effective_cpuid, where a scoped register override takes
 * precedence over the capped hardware values. The test cap and the override are shared by the
 * whole process, so their scopes affect other threads too.
 */
#include "platform/os/cpu_features.h"

#include <cpuid.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

namespace platform::os {
namespace {

uint64_t read_xcr0() {
  uint32_t eax = 0, edx = 0;
  // xgetbv is only valid when OSXSAVE is set; the caller checks.
  __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
  // xgetbv splits its result: edx holds the upper 32 bits and eax the lower, so edx 0 and eax 0xE7
  // give 0xE7.
  return (static_cast<uint64_t>(edx) << 32) | eax;
}

// Asks the hardware at the first call only; the static's initialisation is thread-safe, and later
// callers share the copy.
const CpuidRegs& probed() {
  static const CpuidRegs regs = probe_cpuid();
  return regs;
}

// An unset variable and an unknown word both mean no cap. The match is exact, so "AVX2" in
// capitals caps nothing.
CpuCap cap_from_environment() {
  const char* text = std::getenv("BRELAN_CPU_FEATURES");
  if (text == nullptr) return CpuCap::avx512;
  return parse_cpu_cap(text).value_or(CpuCap::avx512);
}

// Read at the first call, so that readers in other static initialisers (which may run
// before this file's) get the setting too.
CpuCap env_cap() {
  static const CpuCap cap = cap_from_environment();
  return cap;
}

// -1: no test cap, use the environment's.
std::atomic<int> g_test_cap{-1};
// Read while the library loads.
[[maybe_unused]] const CpuCap g_env_cap_at_load = env_cap();

// Lets readers skip the mutex while no override is set; g_override itself is read and written only
// under the mutex.
std::atomic<bool> g_override_active{false};
std::mutex g_override_mutex;
CpuidRegs g_override;

}  // namespace

const char* cpu_cap_name(CpuCap cap) {
  switch (cap) {
    case CpuCap::none: return "none";
    case CpuCap::avx: return "avx";
    case CpuCap::avx2: return "avx2";
    case CpuCap::avx512: return "avx512";
  }
  return "avx512";
}

std::optional<CpuCap> parse_cpu_cap(const std::string& text) {
  if (text == "none") return CpuCap::none;
  if (text == "avx") return CpuCap::avx;
  if (text == "avx2") return CpuCap::avx2;
  if (text == "avx512") return CpuCap::avx512;
  return std::nullopt;
}

CpuidRegs probe_cpuid() {
  CpuidRegs r;
  unsigned a = 0, b = 0, c = 0, d = 0;
  // Zero means that CPUID or the leaf is not supported; the registers then stay as
  // default-constructed.
  if (__get_cpuid(0, &a, &b, &c, &d) == 0) return r;
  r.max_leaf = a;
  if (r.max_leaf < 1) return r;
  __cpuid(1, a, b, c, d);
  r.leaf1_ecx = c;
  r.leaf1_edx = d;
  // Without OSXSAVE xgetbv raises an invalid-opcode fault, so xcr0 keeps its default.
  if (r.leaf1_ecx & cpuid_bits::kOsxsave) r.xcr0 = read_xcr0();
  if (r.max_leaf >= 7) {
    // Leaf 7 has subleaves, so ecx must be set to 0 on entry. The macro does not check the highest
    // leaf itself, hence the test before it.
    __cpuid_count(7, 0, a, b, c, d);
    r.leaf7_ebx = b;
    r.leaf7_ecx = c;
    r.leaf7_edx = d;
  }
  return r;
}

CpuidRegs apply_cpu_cap(CpuidRegs regs, CpuCap cap) {
  switch (cap) {
    case CpuCap::none:
      return CpuidRegs{};
    case CpuCap::avx:
      // A highest leaf of 6 makes cpu_features_from stop before leaf 7: a value of 22 becomes 6,
      // while 5 stays 5. AVX, FMA and F16C come from leaf 1 and survive.
      if (regs.max_leaf > 6) regs.max_leaf = 6;
      regs.leaf7_ebx = regs.leaf7_ecx = regs.leaf7_edx = 0;
      return regs;
    case CpuCap::avx2:
      // Only the listed bits are cleared, so AVX2, which is in the same register, stays reported.
      regs.leaf7_ebx &= ~(cpuid_bits::kAvx512f | cpuid_bits::kAvx512dq | cpuid_bits::kAvx512bw |
                          cpuid_bits::kAvx512vl | (1u << 21) /* IFMA */ | (1u << 26) /* PF */ |
                          (1u << 27) /* ER */ | (1u << 28) /* CD */);
      regs.leaf7_ecx &= ~(cpuid_bits::kAvx512vbmi | cpuid_bits::kAvx512vbmi2 | (1u << 11) /* VNNI */ |
                          (1u << 12) /* BITALG */ | (1u << 14) /* VPOPCNTDQ */);
      regs.leaf7_edx &= ~((1u << 2) | (1u << 3) | (1u << 8) | (1u << 23));
      // An xcr0 of 0xE7 becomes 0x07. The cast comes before the complement, so the upper 32 bits
      // are kept.
      regs.xcr0 &= ~static_cast<uint64_t>(0xE0);  // opmask and ZMM state
      return regs;
    case CpuCap::avx512:
      return regs;
  }
  return regs;
}

// A test cap replaces the environment's rather than combining with it, so it can raise the level
// as well as lower it.
CpuCap current_cpu_cap() {
  const int test_cap = g_test_cap.load(std::memory_order_acquire);
  return test_cap < 0 ? env_cap() : static_cast<CpuCap>(test_cap);
}

// The flag is tested again under the lock because the override may end between the first test and
// the lock; the capped values are then used. An override is returned as it was given, without the
// cap.
CpuidRegs effective_cpuid() {
  if (g_override_active.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(g_override_mutex);
    if (g_override_active.load(std::memory_order_relaxed)) return g_override;
  }
  return capped_cpuid();
}

CpuidRegs capped_cpuid() { return apply_cpu_cap(probed(), current_cpu_cap()); }

CpuFeatures cpu_features_from(const CpuidRegs& r) {
  using namespace cpuid_bits;
  CpuFeatures f;
  if (r.max_leaf < 1) return f;
  // The processor's AVX bit is not enough: the system must also save the wider registers at a
  // thread switch, which the xcr0 bits tell.
  const bool os_avx = (r.leaf1_ecx & kOsxsave) && (r.xcr0 & kXcr0SseAvx) == kXcr0SseAvx;
  f.avx = (r.leaf1_ecx & kAvx) && os_avx;
  f.fma = f.avx && (r.leaf1_ecx & kFma);
  f.f16c = f.avx && (r.leaf1_ecx & kF16c);
  if (r.max_leaf < 7) return f;
  f.avx2 = f.avx && (r.leaf7_ebx & kAvx2);
  // The remaining AVX-512 flags depend on this one, so none of them is reported without the
  // foundation.
  f.avx512f = (r.leaf7_ebx & kAvx512f) && os_avx && (r.xcr0 & kXcr0Avx512) == kXcr0Avx512;
  f.avx512bw = f.avx512f && (r.leaf7_ebx & kAvx512bw);
  f.avx512dq = f.avx512f && (r.leaf7_ebx & kAvx512dq);
  f.avx512vl = f.avx512f && (r.leaf7_ebx & kAvx512vl);
  f.avx512vbmi = f.avx512f && (r.leaf7_ecx & kAvx512vbmi);
  f.avx512vbmi2 = f.avx512f && (r.leaf7_ecx & kAvx512vbmi2);
  return f;
}

CpuFeatures cpu_features() { return cpu_features_from(effective_cpuid()); }

// An override may claim features the machine lacks, and running their instructions would fault. A
// flag is therefore set only when the capped hardware has it too: claimed avx512f on a machine
// with only AVX2 gives false.
CpuFeatures usable_cpu_features() {
  const CpuFeatures claimed = cpu_features(), real = cpu_features_from(capped_cpuid());
  CpuFeatures f;
  f.avx = claimed.avx && real.avx;
  f.avx2 = claimed.avx2 && real.avx2;
  f.fma = claimed.fma && real.fma;
  f.f16c = claimed.f16c && real.f16c;
  f.avx512f = claimed.avx512f && real.avx512f;
  f.avx512bw = claimed.avx512bw && real.avx512bw;
  f.avx512dq = claimed.avx512dq && real.avx512dq;
  f.avx512vl = claimed.avx512vl && real.avx512vl;
  f.avx512vbmi = claimed.avx512vbmi && real.avx512vbmi;
  f.avx512vbmi2 = claimed.avx512vbmi2 && real.avx512vbmi2;
  return f;
}

// Works from the uncapped registers, so the list is the same while a cap or an override is active.
// It runs in ascending order and starts with none.
std::vector<CpuCap> available_cpu_caps() {
  const CpuFeatures f = cpu_features_from(probed());
  std::vector<CpuCap> caps{CpuCap::none};
  if (f.avx) caps.push_back(CpuCap::avx);
  if (f.avx2) caps.push_back(CpuCap::avx2);
  if (f.avx512f) caps.push_back(CpuCap::avx512);
  return caps;
}

std::string cpu_features_text(const CpuFeatures& f) {
  std::string out;
  auto add = [&out](bool on, const char* name) {
    if (!on) return;
    // The separator goes before each name but the first: avx and avx2 give "avx avx2", no features
    // give "".
    if (!out.empty()) out += ' ';
    out += name;
  };
  add(f.avx, "avx");
  add(f.avx2, "avx2");
  add(f.fma, "fma");
  add(f.f16c, "f16c");
  add(f.avx512f, "avx512f");
  add(f.avx512bw, "avx512bw");
  add(f.avx512dq, "avx512dq");
  add(f.avx512vl, "avx512vl");
  add(f.avx512vbmi, "avx512vbmi");
  add(f.avx512vbmi2, "avx512vbmi2");
  return out;
}

std::set<std::string> os_reported_cpu_flags() {
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);) {
    // The first matching line answers for the whole machine; later processors are not read. An
    // unreadable file ends the loop at once and gives the empty set.
    if (line.rfind("flags", 0) != 0) continue;
    std::set<std::string> flags;
    std::istringstream words(line.substr(line.find(':') + 1));
    for (std::string w; words >> w;) flags.insert(w);
    return flags;
  }
  return {};
}

// The exchange hands back the cap it replaces, so nested scopes work as long as they end in
// reverse order.
ScopedCpuCap::ScopedCpuCap(CpuCap cap)
    : previous_(g_test_cap.exchange(static_cast<int>(cap), std::memory_order_acq_rel)) {}

ScopedCpuCap::~ScopedCpuCap() { g_test_cap.store(previous_, std::memory_order_release); }

ScopedCpuidOverride::ScopedCpuidOverride(const CpuidRegs& regs) {
  std::lock_guard<std::mutex> lock(g_override_mutex);
  had_previous_ = g_override_active.load(std::memory_order_relaxed);
  // The registers are saved along with the flag, so that the end of an inner scope brings back the
  // outer one's values.
  previous_ = g_override;
  g_override = regs;
  g_override_active.store(true, std::memory_order_release);
}

ScopedCpuidOverride::~ScopedCpuidOverride() {
  std::lock_guard<std::mutex> lock(g_override_mutex);
  g_override = previous_;
  g_override_active.store(had_previous_, std::memory_order_release);
}

}  // namespace platform::os

/*
 * Checks how raw CPUID registers become feature flags and how those flags decide which targets may
 * run. cpu_features() answers under the cap or override in force, while cpu_features_from() uses
 * only the registers it is handed, so feeding it probe_cpuid() gives the uncapped baseline. Caps
 * and overrides are scoped objects over shared state and have to nest. Expectations on real
 * hardware are relative to the baseline, so they hold on processors without AVX too.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>

#include "brelan_test/env_suite.h"
#include "platform/os/cpu_features.h"

namespace {

using namespace platform::os;

TEST(CpuFeatures, AgreesWithProcCpuinfo) {
  const auto flags = os_reported_cpu_flags();
  if (flags.empty()) GTEST_SKIP() << "/proc/cpuinfo has no flags line";
  // Sets the highest cap, so that a lower one already in force, such as one from
  // BRELAN_CPU_FEATURES, does not hide features the kernel still lists.
  ScopedCpuCap all(CpuCap::avx512);
  const CpuFeatures f = cpu_features();
  // The kernel lists a feature only when it also enables its register state, which is
  // what the flags here ask for too.
  const std::pair<bool, const char*> table[] = {
      {f.avx, "avx"},           {f.avx2, "avx2"},         {f.fma, "fma"},
      {f.f16c, "f16c"},         {f.avx512f, "avx512f"},   {f.avx512bw, "avx512bw"},
      {f.avx512dq, "avx512dq"}, {f.avx512vl, "avx512vl"}, {f.avx512vbmi, "avx512vbmi"},
      {f.avx512vbmi2, "avx512_vbmi2"},
  };
  for (const auto& [have, name] : table) EXPECT_EQ(have, flags.count(name) == 1) << name;
  std::printf("cpu features: %s\n", cpu_features_text(f).c_str());
}

TEST(CpuFeatures, CapsTakeFeaturesAwayAndNestedScopesRestore) {
  const CpuFeatures all = cpu_features_from(probe_cpuid());
  {
    ScopedCpuCap cap(CpuCap::avx2);
    const CpuFeatures f = cpu_features();
    // Compared with the baseline and not with true: a cap only takes away, so a processor without
    // AVX2 must still report none here.
    EXPECT_EQ(f.avx2, all.avx2);
    EXPECT_FALSE(f.avx512f || f.avx512bw || f.avx512vl || f.avx512vbmi || f.avx512vbmi2 || f.avx512dq);
    {
      ScopedCpuCap inner(CpuCap::avx);
      EXPECT_EQ(current_cpu_cap(), CpuCap::avx);
      EXPECT_FALSE(cpu_features().avx2);
      EXPECT_EQ(cpu_features().avx, all.avx);
      // The AVX2 and AVX-512 flags come from leaf 7, so a cap below them must blank its EBX in the
      // raw registers too, not just in CpuFeatures.
      EXPECT_EQ(effective_cpuid().leaf7_ebx, 0u);
    }
    EXPECT_EQ(current_cpu_cap(), CpuCap::avx2);
    ScopedCpuCap none(CpuCap::none);
    EXPECT_EQ(cpu_features_text(cpu_features()), "");
    EXPECT_EQ(effective_cpuid().max_leaf, 0u);
  }
}

TEST(CpuFeatures, FlagsNeedTheirBaseAndTheOsRegisterState) {
  using namespace cpuid_bits;
  CpuidRegs r;
  r.max_leaf = 7;
  r.leaf1_ecx = kAvx | kOsxsave | kFma | kF16c;
  r.leaf7_ebx = kAvx2 | kAvx512f | kAvx512bw | kAvx512vl | kAvx512dq;
  r.leaf7_ecx = kAvx512vbmi | kAvx512vbmi2;
  struct Case {
    const char* what;
    CpuidRegs regs;
    std::string expected;
  };
  // Changes a copy of r, so a bit cleared for one case is still set for the next.
  auto with = [&](auto change) {
    CpuidRegs c = r;
    change(c);
    return c;
  };
  // 0x7 lacks bits 5 to 7 of 0xE7, the AVX-512 state, and 0x3 lacks bit 2 as well, the YMM state.
  // With max_leaf 6 the leaf 7 registers stay filled but must be ignored, which leaves the leaf 1
  // features avx, fma and f16c.
  const Case cases[] = {
      {"everything", with([](CpuidRegs& c) { c.xcr0 = 0xE7; }),
       "avx avx2 fma f16c avx512f avx512bw avx512dq avx512vl avx512vbmi avx512vbmi2"},
      {"no ZMM state", with([](CpuidRegs& c) { c.xcr0 = 0x7; }), "avx avx2 fma f16c"},
      {"no YMM state", with([](CpuidRegs& c) { c.xcr0 = 0x3; }), ""},
      {"no OSXSAVE", with([](CpuidRegs& c) { c.leaf1_ecx &= ~kOsxsave; c.xcr0 = 0xE7; }), ""},
      {"no leaf 7", with([](CpuidRegs& c) { c.max_leaf = 6; c.xcr0 = 0xE7; }), "avx fma f16c"},
      {"sub-features without F", with([](CpuidRegs& c) { c.leaf7_ebx &= ~kAvx512f; c.xcr0 = 0xE7; }),
       "avx avx2 fma f16c"},
      {"highest leaf 0", with([](CpuidRegs& c) { c.max_leaf = 0; c.xcr0 = 0xE7; }), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(cpu_features_text(cpu_features_from(c.regs)), c.expected) << c.what;
}

// A target runs only where every extension the compilers may emit for it is present.
TEST(CpuFeatures, ATargetNeedsEveryFlagItEnables) {
  CpuFeatures all;
  all.avx = all.avx2 = all.fma = all.f16c = true;
  all.avx512f = all.avx512bw = all.avx512dq = all.avx512vl = all.avx512vbmi = all.avx512vbmi2 = true;
  auto without = [&](bool CpuFeatures::*flag) {
    CpuFeatures f = all;
    f.*flag = false;
    return f;
  };
  struct Case {
    const char* target;
    CpuFeatures features;
    bool runs;
  };
  // avx512f alone already requires avx2, fma and f16c, yet avx512vl is required only when the
  // target names it. An unknown name such as sse4.2 or a bare avx512 refuses the target even with
  // all flags set, whereas the empty target asks for nothing.
  const Case cases[] = {
      {"avx512f,avx512bw,avx512vl", all, true},
      {"avx512f,avx512bw,avx512vl", without(&CpuFeatures::avx512vl), false},
      {"avx512f,avx512bw", without(&CpuFeatures::avx512vl), true},
      {"avx512f,avx512bw", without(&CpuFeatures::avx512bw), false},
      {"avx512f", without(&CpuFeatures::avx2), false},
      {"avx512f", without(&CpuFeatures::fma), false},
      {"avx512f", without(&CpuFeatures::f16c), false},
      {"avx512vl", without(&CpuFeatures::avx512f), false},
      {"avx512vbmi", without(&CpuFeatures::avx512bw), false},
      {"avx512vbmi2", without(&CpuFeatures::avx512bw), false},
      {"avx512f,avx512dq", without(&CpuFeatures::avx512dq), false},
      {"avx2,fma", without(&CpuFeatures::avx512f), true},
      {"avx2", without(&CpuFeatures::avx), false},
      {"f16c", without(&CpuFeatures::avx), false},
      {"avx", CpuFeatures{}, false},
      {"", CpuFeatures{}, true},
      {"avx2,sse4.2", all, false},
      {"avx512", all, false},
  };
  for (const Case& c : cases) EXPECT_EQ(cpu_runs_target(c.features, c.target), c.runs) << c.target;
}

TEST(CpuFeatures, AnOverrideClaimsRegistersAndACapDoesNotApplyToIt) {
  CpuidRegs claimed;
  claimed.max_leaf = 7;
  claimed.leaf1_ecx = cpuid_bits::kAvx | cpuid_bits::kOsxsave;
  claimed.leaf7_ebx = cpuid_bits::kAvx2 | cpuid_bits::kAvx512f | cpuid_bits::kAvx512bw;
  claimed.xcr0 = 0xE7;
  // With the cap at none, features seen inside the block can come only from the override.
  ScopedCpuCap cap(CpuCap::none);
  {
    ScopedCpuidOverride o(claimed);
    EXPECT_EQ(cpu_features_text(cpu_features()), "avx avx2 avx512f avx512bw");
  }
  EXPECT_EQ(cpu_features_text(cpu_features()), "");
}

TEST(CpuFeatures, AvailableCapsFollowTheProcessor) {
  const CpuFeatures all = cpu_features_from(probe_cpuid());
  const auto caps = available_cpu_caps();
  ASSERT_FALSE(caps.empty());
  EXPECT_EQ(caps.front(), CpuCap::none);
  auto has = [&](CpuCap c) { return std::find(caps.begin(), caps.end(), c) != caps.end(); };
  EXPECT_EQ(has(CpuCap::avx2), all.avx2);
  // The avx512 cap depends on avx512f alone, not on bw, vl or the other sub-features.
  EXPECT_EQ(has(CpuCap::avx512), all.avx512f);
}

TEST(CpuFeatures, CapTexts) {
  for (CpuCap cap : {CpuCap::none, CpuCap::avx, CpuCap::avx2, CpuCap::avx512})
    EXPECT_EQ(parse_cpu_cap(cpu_cap_name(cap)), cap);
  // Empty text is not a spelling of CpuCap::none: it gives no cap value.
  EXPECT_EQ(parse_cpu_cap(""), std::nullopt);
  EXPECT_EQ(parse_cpu_cap("AVX2"), std::nullopt);
}

// Run with BRELAN_CPU_FEATURES=avx (see CMakeLists.txt).
TEST(EnvCpuFeatures, TheEnvironmentCapIsReadAtLoad) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("platform_os_env_cpu_cap");
  const char* text = std::getenv("BRELAN_CPU_FEATURES");
  ASSERT_NE(text, nullptr);
  // Text that does not parse counts as avx512, the cap that takes nothing away.
  EXPECT_EQ(current_cpu_cap(), parse_cpu_cap(text).value_or(CpuCap::avx512));
  EXPECT_FALSE(cpu_features().avx2);
  EXPECT_FALSE(cpu_features().avx512f);
  EXPECT_EQ(cpu_features().avx, cpu_features_from(probe_cpuid()).avx);
}

}  // namespace

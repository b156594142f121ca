#include <gtest/gtest.h>

#include <string>

#include "utils/cpu_features.h"

namespace {

using platform::os::CpuCap;
using platform::os::CpuidRegs;
using platform::os::ScopedCpuCap;
using platform::os::ScopedCpuidOverride;
namespace bits = platform::os::cpuid_bits;

std::string text_of(const nimort::CpuFeatures& f) {
  std::string out;
  const std::pair<bool, const char*> flags[] = {
      {f.avx, "avx"},           {f.avx2, "avx2"},         {f.avx512f, "avx512f"},
      {f.avx512bw, "avx512bw"}, {f.avx512vbmi, "vbmi"},   {f.avx512vbmi2, "vbmi2"},
      {f.avx512vl, "avx512vl"}, {f.f16c, "f16c"},         {f.fma, "fma"},
  };
  for (const auto& [on, name] : flags) {
    if (!on) continue;
    if (!out.empty()) out += ' ';
    out += name;
  }
  return out;
}

TEST(NimortCpuFeatures, AgreesWithProcCpuinfo) {
  const auto flags = platform::os::os_reported_cpu_flags();
  if (flags.empty()) GTEST_SKIP() << "skipped: /proc/cpuinfo has no flags line";
  ScopedCpuCap all(CpuCap::avx512);  // whatever cap the environment set
  const nimort::CpuFeatures f = nimort::cpu_features();
  const std::pair<bool, const char*> table[] = {
      {f.avx, "avx"},           {f.avx2, "avx2"},           {f.avx512f, "avx512f"},
      {f.avx512bw, "avx512bw"}, {f.avx512vbmi, "avx512vbmi"}, {f.avx512vbmi2, "avx512_vbmi2"},
      {f.avx512vl, "avx512vl"}, {f.f16c, "f16c"},           {f.fma, "fma"},
  };
  for (const auto& [have, name] : table) EXPECT_EQ(have, flags.count(name) == 1) << name;
  std::printf("nimort cpu features: %s\n", text_of(f).c_str());
}

TEST(NimortCpuFeatures, RulesOfTheRegisters) {
  const uint32_t leaf1 = bits::kAvx | bits::kOsxsave | bits::kFma | bits::kF16c;
  const uint32_t ebx_all = bits::kAvx2 | bits::kAvx512f | bits::kAvx512bw | bits::kAvx512vl;
  const uint32_t ecx_all = bits::kAvx512vbmi | bits::kAvx512vbmi2;
  struct Case {
    const char* what;
    CpuidRegs regs;
    const char* expected;
  };
  const Case cases[] = {
      {"everything", {7, leaf1, 0, ebx_all, ecx_all, 0, 0xE7},
       "avx avx2 avx512f avx512bw vbmi vbmi2 avx512vl f16c fma"},
      {"highest leaf 0", {0, leaf1, 0, ebx_all, ecx_all, 0, 0xE7}, ""},
      {"highest leaf 6: no leaf-7 flags", {6, leaf1, 0, ebx_all, ecx_all, 0, 0xE7}, "avx f16c fma"},
      {"no ZMM state saved", {7, leaf1, 0, ebx_all, ecx_all, 0, 0x7}, "avx avx2 f16c fma"},
      {"no YMM state saved", {7, leaf1, 0, ebx_all, ecx_all, 0, 0x3}, ""},
      {"no OSXSAVE", {7, leaf1 & ~bits::kOsxsave, 0, ebx_all, ecx_all, 0, 0}, ""},
      {"sub-features need avx512f", {7, leaf1, 0, ebx_all & ~bits::kAvx512f, ecx_all, 0, 0xE7}, "avx avx2 f16c fma"},
      {"avx2 needs avx", {7, leaf1 & ~bits::kAvx, 0, bits::kAvx2, 0, 0, 0x7}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(text_of(nimort::derive_cpu_features(c.regs)), c.expected) << c.what;
}

TEST(NimortCpuFeatures, FollowsTheCapAndTheOverride) {
  {
    ScopedCpuCap none(CpuCap::none);
    EXPECT_EQ(text_of(nimort::cpu_features()), "");
  }
  {
    ScopedCpuCap avx2(CpuCap::avx2);
    EXPECT_FALSE(nimort::cpu_features().avx512f);
  }
  const uint32_t leaf1 = bits::kAvx | bits::kOsxsave;
  ScopedCpuidOverride claim(CpuidRegs{7, leaf1, 0, bits::kAvx2 | bits::kAvx512f | bits::kAvx512bw, 0, 0, 0xE7});
  EXPECT_EQ(text_of(nimort::cpu_features()), "avx avx2 avx512f avx512bw");
}

// Claimed registers choose kernels; what may execute stays the processor's, under the cap.
TEST(NimortCpuFeatures, RunnableFlagsIgnoreTheOverride) {
  const std::string real = text_of(nimort::cpu_features());
  {
    ScopedCpuidOverride claim(CpuidRegs{});
    EXPECT_EQ(text_of(nimort::cpu_features()), "");
    EXPECT_EQ(text_of(nimort::runnable_cpu_features()), real);
  }
  ScopedCpuCap none(CpuCap::none);
  const uint32_t leaf1 = bits::kAvx | bits::kOsxsave;
  ScopedCpuidOverride claim(CpuidRegs{7, leaf1, 0, bits::kAvx2 | bits::kAvx512f, 0, 0, 0xE7});
  EXPECT_TRUE(nimort::cpu_features().avx512f);
  EXPECT_EQ(text_of(nimort::runnable_cpu_features()), "");
}

}  // namespace

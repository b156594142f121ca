// The fast direct float convolution on every path the processor has: any range of output
// elements, cut anywhere, equals a plain loop bit for bit and leaves the rest alone.
#include "alg/conv_direct.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kernel_harness.h"
#include "platform/os/cpu_features.h"

using wesk::cpu::DirectConvPath;
using wesk::cpu::DirectConvShape;

namespace {

DirectConvShape shape_of(std::int64_t batch, std::int64_t in_h, std::int64_t in_w, std::int64_t in_c,
                         std::int64_t out_c, std::int64_t k, std::int64_t stride, std::int64_t group) {
  DirectConvShape s;
  s.batch = batch;
  s.in_h = in_h;
  s.in_w = in_w;
  s.in_c = in_c;
  s.out_c = out_c;
  s.kernel_h = s.kernel_w = k;
  s.stride_h = s.stride_w = stride;
  s.out_h = (in_h - k) / stride + 1;
  s.out_w = (in_w - k) / stride + 1;
  s.group = group;
  return s;
}

std::vector<float> values(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-3, 3);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

// Output element e from 0 over ky, kx and the group's channels; weights [oc][ky][kx][c].
float plain(const std::vector<float>& in, const std::vector<float>& w, const DirectConvShape& s, std::int64_t e) {
  const std::int64_t oc = e % s.out_c, p = e / s.out_c;
  const std::int64_t ox = p % s.out_w, oy = p / s.out_w % s.out_h, n = p / (s.out_w * s.out_h);
  const std::int64_t cpg = s.in_c / s.group, opg = s.out_c / s.group, c0 = oc / opg * cpg;
  float acc = 0;
  for (std::int64_t ky = 0; ky < s.kernel_h; ++ky)
    for (std::int64_t kx = 0; kx < s.kernel_w; ++kx)
      for (std::int64_t c = 0; c < cpg; ++c)
        acc = acc + in[((n * s.in_h + oy * s.stride_h + ky) * s.in_w + ox * s.stride_w + kx) * s.in_c + c0 + c] *
                        w[((oc * s.kernel_h + ky) * s.kernel_w + kx) * cpg + c];
  return acc;
}

}  // namespace

TEST(DirectConv, AnyRangeEqualsThePlainLoopOnEveryPath) {
  struct Case {
    const char* name;
    DirectConvShape shape;
  };
  const Case cases[] = {
      {"16 channels, full register blocks", shape_of(1, 9, 14, 8, 16, 3, 1, 1)},
      {"one lane block", shape_of(1, 5, 5, 3, 8, 3, 1, 1)},
      {"partial lanes", shape_of(2, 6, 7, 5, 21, 2, 1, 1)},
      {"groups of 3 channels", shape_of(1, 7, 7, 6, 10, 3, 2, 2)},
      {"more positions than a tile", shape_of(1, 14, 14, 4, 3, 1, 1, 1)},
  };
  for (const Case& c : cases) {
    const DirectConvShape& s = c.shape;
    const std::vector<float> in = values(s.batch * s.in_h * s.in_w * s.in_c, 1);
    const std::vector<float> w = values(s.out_c * s.taps(), 2);
    std::vector<float> packed(wesk::cpu::direct_conv_packed_size(s), -7.0f);
    const std::int64_t blocks = wesk::cpu::direct_conv_packed_blocks(s);
    // Packed in two pieces, as tasks share the packing.
    wesk::cpu::direct_conv_pack(w.data(), packed.data(), s, 0, blocks / 2);
    wesk::cpu::direct_conv_pack(w.data(), packed.data(), s, blocks / 2, blocks);
    const std::int64_t total = s.positions() * s.out_c;
    std::vector<float> expected(total);
    for (std::int64_t e = 0; e < total; ++e) expected[e] = plain(in, w, s, e);
    const std::vector<std::pair<std::int64_t, std::int64_t>> ranges = {
        {0, total}, {1, total - 1}, {s.out_c - 1, s.out_c + 1}, {3, 3}, {total / 3, total / 3 * 2 + 5}, {2, 5}};
    for (platform::os::CpuCap cap : platform::os::available_cpu_caps()) {
      platform::os::ScopedCpuCap scoped(cap);
      const bool avx2 = wesk::cpu::direct_conv_path() == DirectConvPath::avx2;
      EXPECT_EQ(avx2, platform::os::cpu_features().avx2) << platform::os::cpu_cap_name(cap);
      for (const auto& [begin, end] : ranges) {
        std::vector<float> out(total, kernel_test::limits::kNaNf);
        wesk::cpu::direct_conv(in.data(), packed.data(), out.data(), s, begin, end);
        for (std::int64_t e = 0; e < total; ++e) {
          const bool inside = e >= begin && e < end;
          const float want = inside ? expected[e] : kernel_test::limits::kNaNf;
          ASSERT_EQ(std::memcmp(&out[e], &want, sizeof(float)), 0)
              << c.name << ", " << wesk::cpu::direct_conv_path_name(wesk::cpu::direct_conv_path()) << ", range ["
              << begin << ", " << end << "), element " << e << ": " << out[e] << " vs " << want;
        }
      }
    }
  }
}

TEST(DirectConv, PathFollowsTheFeatureCap) {
  {
    platform::os::ScopedCpuCap none(platform::os::CpuCap::none);
    EXPECT_EQ(wesk::cpu::direct_conv_path(), DirectConvPath::scalar);
    // Registers that claim AVX2 do not send the kernel past what the processor may run.
    platform::os::CpuidRegs claimed = platform::os::probe_cpuid();
    claimed.max_leaf = std::max<std::uint32_t>(claimed.max_leaf, 7);
    claimed.leaf1_ecx |= platform::os::cpuid_bits::kAvx | platform::os::cpuid_bits::kOsxsave;
    claimed.leaf7_ebx |= platform::os::cpuid_bits::kAvx2;
    claimed.xcr0 |= platform::os::cpuid_bits::kXcr0SseAvx;
    platform::os::ScopedCpuidOverride override(claimed);
    EXPECT_TRUE(platform::os::cpu_features().avx2);
    EXPECT_EQ(wesk::cpu::direct_conv_path(), DirectConvPath::scalar);
  }
  if (!platform::os::cpu_features().avx2) GTEST_SKIP() << "skipped: the processor has no AVX2";
  platform::os::ScopedCpuCap avx2(platform::os::CpuCap::avx2);
  EXPECT_EQ(wesk::cpu::direct_conv_path(), DirectConvPath::avx2);
  EXPECT_STREQ(wesk::cpu::direct_conv_path_name(DirectConvPath::avx2), "avx2");
}

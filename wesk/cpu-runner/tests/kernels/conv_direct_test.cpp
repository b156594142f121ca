// The fast direct float convolution on every path the processor has: any range of output
// elements, cut anywhere, equals a plain loop bit for bit and leaves the rest alone.
#include "alg/conv_direct.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "conv_reference.h"
#include "kernel_harness.h"
#include "platform/os/cpu_features.h"

using platform::os::CpuCap;
using wesk::cpu::DirectConvPath;
using wesk::cpu::DirectConvShape;

namespace {

DirectConvShape shape_of(std::int64_t batch, std::int64_t in_h, std::int64_t in_w, std::int64_t in_c,
                         std::int64_t out_c, std::int64_t k, std::int64_t stride, std::int64_t group,
                         std::int64_t dilation_h = 1, std::int64_t dilation_w = 1) {
  DirectConvShape s;
  s.batch = batch;
  s.in_h = in_h;
  s.in_w = in_w;
  s.in_c = in_c;
  s.out_c = out_c;
  s.kernel_h = s.kernel_w = k;
  s.stride_h = s.stride_w = stride;
  s.dilation_h = dilation_h;
  s.dilation_w = dilation_w;
  s.out_h = (in_h - (k - 1) * dilation_h - 1) / stride + 1;
  s.out_w = (in_w - (k - 1) * dilation_w - 1) / stride + 1;
  s.group = group;
  return s;
}

// The input read with its pads {top, bottom, left, right}: the taps in them read zeros.
DirectConvShape padded_shape(std::int64_t in_h, std::int64_t in_w, std::int64_t in_c, std::int64_t out_c,
                             std::int64_t k, std::int64_t stride, std::int64_t top, std::int64_t bottom,
                             std::int64_t left, std::int64_t right, std::int64_t dilation = 1) {
  DirectConvShape s = shape_of(1, in_h + top + bottom, in_w + left + right, in_c, out_c, k, stride, 1, dilation,
                               dilation);
  s.in_h = in_h;
  s.in_w = in_w;
  s.pad_top = top;
  s.pad_left = left;
  return s;
}

std::vector<float> values(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-3, 3);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

// The plain loop's geometry of a shape: the input with its pads (none where it is the padded
// input itself).
conv_ref::RefGeometry geometry_of(const DirectConvShape& s) {
  auto i = [](std::int64_t v) { return static_cast<int>(v); };
  return {i(s.batch),      i(s.in_h),     i(s.in_w),     i(s.in_c),     i(s.out_h),    i(s.out_w),
          i(s.out_c),      i(s.kernel_h), i(s.kernel_w), i(s.stride_h), i(s.stride_w), i(s.dilation_h),
          i(s.dilation_w), i(s.pad_top),  i(s.pad_left), i(s.group)};
}

struct Case {
  const char* name;
  DirectConvShape shape;
};

// Around the register blocks (6 or 12 positions, 16 or 32 output channels), the 48-position
// tiles and the 16-lane weight blocks; kernels whose taps lie dilation pixels apart.
const Case kCases[] = {
    {"16 channels, full register blocks", shape_of(1, 9, 14, 8, 16, 3, 1, 1)},
    {"one lane block", shape_of(1, 5, 5, 3, 8, 3, 1, 1)},
    {"partial lanes", shape_of(2, 6, 7, 5, 21, 2, 1, 1)},
    {"groups of 3 channels", shape_of(1, 7, 7, 6, 10, 3, 2, 2)},
    {"more positions than a tile", shape_of(1, 14, 14, 4, 3, 1, 1, 1)},
    {"1x1, 40 channels, a tail of positions", shape_of(1, 7, 9, 12, 40, 1, 1, 1)},
    {"3x3 stride 2, 32 channels", shape_of(1, 11, 13, 7, 32, 3, 2, 1)},
    {"3x3, 72 channels of 2 groups", shape_of(1, 6, 8, 10, 72, 3, 1, 2)},
    {"1x1 stride 2, 3 groups of 17 channels", shape_of(2, 9, 9, 6, 51, 1, 2, 3)},
    {"one output channel, several tiles", shape_of(1, 6, 30, 4, 1, 3, 1, 1)},
    {"3x3, 24 channels: a vector of 8 after one of 16", shape_of(1, 5, 9, 3, 24, 3, 1, 1)},
    {"3x3 dilation 2, 32 channels", shape_of(1, 9, 16, 5, 32, 3, 1, 1, 2, 2)},
    {"3x3 dilation h 3 w 1, stride 2, 2 groups", shape_of(1, 12, 9, 6, 20, 3, 2, 2, 3, 1)},
    // Inputs read with their pads.
    {"3x3, pad 1 all round, 16 channels", padded_shape(6, 7, 5, 16, 3, 1, 1, 1, 1, 1)},
    {"3x3, pad top only", padded_shape(5, 6, 3, 8, 3, 1, 1, 0, 0, 0)},
    {"3x3, pad bottom only, 40 channels", padded_shape(5, 6, 3, 40, 3, 1, 0, 1, 0, 0)},
    {"3x3, stride 2, pad left only", padded_shape(7, 9, 4, 20, 3, 2, 0, 0, 1, 0)},
    {"3x3, stride 2, pad right only", padded_shape(7, 9, 4, 20, 3, 2, 0, 0, 0, 1)},
    {"1x1 map, 3x3, pad 1, 33 channels", padded_shape(1, 1, 6, 33, 3, 1, 1, 1, 1, 1)},
    {"8x8 map, 5x5, pad 2, 32 channels", padded_shape(8, 8, 7, 32, 5, 1, 2, 2, 2, 2)},
    {"3x3 dilation 2, pad 2, one output channel", padded_shape(9, 10, 6, 1, 3, 1, 2, 2, 2, 2, 2)},
    // One output channel: positions across the lanes (stride 1 along the rows), else blocks.
    {"one output channel, 2 items, rows of 19", shape_of(2, 5, 21, 9, 1, 3, 1, 1)},
    {"one output channel, stride 2", shape_of(1, 9, 11, 5, 1, 3, 2, 1)},
    {"one output channel, stride h 2 w 1, pads", [] {
       DirectConvShape s = padded_shape(7, 19, 6, 1, 3, 1, 1, 1, 1, 1);
       s.stride_h = 2;
       s.out_h = 4;
       return s;
     }()},
    {"one output channel, 1x1 map, pad 1", padded_shape(1, 1, 20, 1, 3, 1, 1, 1, 1, 1)},
};

using wesk::cpu::StoreClamp;

// Every case with and without a bias, with and without each clamp, over ranges that cut
// positions anywhere, by `run(input, packed, output, shape, begin, end, bias, clamp)`.
template <typename Run>
void check_cases(const std::string& path, Run run) {
  for (const Case& c : kCases)
    for (const bool with_bias : {false, true})
      for (const StoreClamp clamp : conv_ref::kClamps) {
      const DirectConvShape& s = c.shape;
      const std::vector<float> in = values(s.batch * s.in_h * s.in_w * s.in_c, 1);
      const std::vector<float> w = values(s.out_c * s.taps(), 2);
      const std::vector<float> bias = with_bias ? values(s.out_c, 3) : std::vector<float>();
      std::vector<float> packed(wesk::cpu::direct_conv_packed_size(s), -7.0f);
      const std::int64_t blocks = wesk::cpu::direct_conv_packed_blocks(s);
      // Packed in two pieces, as tasks share the packing.
      wesk::cpu::direct_conv_pack(w.data(), packed.data(), s, 0, blocks / 2);
      wesk::cpu::direct_conv_pack(w.data(), packed.data(), s, blocks / 2, blocks);
      const std::vector<float> expected =
          conv_ref::clamp_ref(conv_ref::reference<float, float>(in, w, bias, geometry_of(s)), clamp);
      const std::int64_t total = s.positions() * s.out_c;
      ASSERT_EQ(static_cast<std::int64_t>(expected.size()), total) << c.name;
      const std::vector<std::pair<std::int64_t, std::int64_t>> ranges = {
          {0, total}, {1, total - 1}, {s.out_c - 1, s.out_c + 1}, {3, 3}, {total / 3, total / 3 * 2 + 5}, {2, 5}};
      for (auto [begin, end] : ranges) {
        // Inside the output, for shapes of a single position.
        end = std::min(end, total);
        begin = std::min(begin, end);
        std::vector<float> out(total, kernel_test::limits::kNaNf);
        run(in.data(), packed.data(), out.data(), s, begin, end, with_bias ? bias.data() : nullptr, clamp);
        for (std::int64_t e = 0; e < total; ++e) {
          const bool inside = e >= begin && e < end;
          const float want = inside ? expected[e] : kernel_test::limits::kNaNf;
          ASSERT_EQ(std::memcmp(&out[e], &want, sizeof(float)), 0)
              << c.name << (with_bias ? ", bias" : ", no bias") << ", " << conv_ref::clamp_name(clamp) << ", " << path << ", range [" << begin << ", "
              << end << "), element " << e << ": " << out[e] << " vs " << want;
        }
      }
    }
}

bool processor_has(CpuCap cap) {
  const std::vector<CpuCap> caps = platform::os::available_cpu_caps();
  return std::find(caps.begin(), caps.end(), cap) != caps.end();
}

class DirectConvUnderCap : public ::testing::TestWithParam<CpuCap> {};

}  // namespace

// The path each cap leads to, run on every case: the blocks of each width against the
// plain loop.
TEST_P(DirectConvUnderCap, AnyRangeEqualsThePlainLoop) {
  const CpuCap cap = GetParam();
  if (!processor_has(cap))
    GTEST_SKIP() << "skipped: the processor lacks " << platform::os::cpu_cap_name(cap)
                 << (cap == CpuCap::avx512 ? ", so the 512-bit block did not run" : "");
  platform::os::ScopedCpuCap scoped(cap);
  const DirectConvPath want = cap == CpuCap::avx512 ? DirectConvPath::avx512
                              : cap == CpuCap::avx2 ? DirectConvPath::avx2
                                                    : DirectConvPath::scalar;
  ASSERT_EQ(wesk::cpu::direct_conv_path(), want) << platform::os::cpu_cap_name(cap);
  check_cases(wesk::cpu::direct_conv_path_name(want),
              [](const float* in, const float* packed, float* out, const DirectConvShape& s, std::int64_t begin,
                 std::int64_t end, const float* bias,
                 StoreClamp clamp) { wesk::cpu::direct_conv(in, packed, out, s, begin, end, bias, clamp); });
}

INSTANTIATE_TEST_SUITE_P(Caps, DirectConvUnderCap,
                         ::testing::Values(CpuCap::none, CpuCap::avx, CpuCap::avx2, CpuCap::avx512),
                         [](const ::testing::TestParamInfo<CpuCap>& info) {
                           return std::string(platform::os::cpu_cap_name(info.param));
                         });

// The 512-bit blocking (16-lane vectors, 12 rows, one weight block per vector) in the
// AVX-512 path's very body, built for AVX2: the wide blocks run where AVX-512 is absent.
TEST(DirectConv, WideBlocksEqualThePlainLoop) {
  if (!platform::os::usable_cpu_features().avx2) GTEST_SKIP() << "skipped: the processor has no AVX2";
  check_cases(wesk::cpu::direct_conv_path_name(DirectConvPath::wide_avx2),
              [](const float* in, const float* packed, float* out, const DirectConvShape& s, std::int64_t begin,
                 std::int64_t end, const float* bias, StoreClamp clamp) {
                wesk::cpu::direct_conv_on(DirectConvPath::wide_avx2, in, packed, out, s, begin, end, bias, clamp);
              });
}

TEST(DirectConv, PathFollowsTheFeatureCap) {
  {
    platform::os::ScopedCpuCap none(platform::os::CpuCap::none);
    EXPECT_EQ(wesk::cpu::direct_conv_path(), DirectConvPath::scalar);
    // Registers that claim AVX2 and AVX-512 do not send the kernel past what the processor
    // may run.
    platform::os::CpuidRegs claimed = platform::os::probe_cpuid();
    claimed.max_leaf = std::max<std::uint32_t>(claimed.max_leaf, 7);
    claimed.leaf1_ecx |= platform::os::cpuid_bits::kAvx | platform::os::cpuid_bits::kOsxsave;
    claimed.leaf7_ebx |= platform::os::cpuid_bits::kAvx2 | platform::os::cpuid_bits::kAvx512f;
    claimed.xcr0 |= platform::os::cpuid_bits::kXcr0SseAvx | platform::os::cpuid_bits::kXcr0Avx512;
    platform::os::ScopedCpuidOverride override(claimed);
    EXPECT_TRUE(platform::os::cpu_features().avx2);
    EXPECT_TRUE(platform::os::cpu_features().avx512f);
    EXPECT_EQ(wesk::cpu::direct_conv_path(), DirectConvPath::scalar);
  }
  EXPECT_STREQ(wesk::cpu::direct_conv_path_name(DirectConvPath::avx512), "avx512");
  if (!platform::os::cpu_features().avx2) GTEST_SKIP() << "skipped: the processor has no AVX2";
  platform::os::ScopedCpuCap avx2(platform::os::CpuCap::avx2);
  EXPECT_EQ(wesk::cpu::direct_conv_path(), DirectConvPath::avx2);
  EXPECT_STREQ(wesk::cpu::direct_conv_path_name(DirectConvPath::avx2), "avx2");
  // A path asked for by name that the cap takes away gives way to the one the cap allows.
  platform::os::ScopedCpuCap none(platform::os::CpuCap::none);
  const DirectConvShape s = shape_of(1, 3, 3, 1, 1, 1, 1, 1);
  const float in[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9}, packed[16] = {2};
  float out[9] = {};
  wesk::cpu::direct_conv_on(DirectConvPath::wide_avx2, in, packed, out, s, 0, 9);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(out[i], 2.0f * in[i]) << i;
}

// Where an input NaN meets the 0 x Inf of another tap, every path, register block and range
// of elements stores the same NaN, with or without a bias (a NaN bias included). The paths
// run under the process's cap: one the cap takes away gives way to the one it allows.
TEST(DirectConv, EveryNaNResultHasTheSameBits) {
  const float sentinel = conv_ref::NanMeeting::of_bits(0x7fa5a5a5);
  for (const conv_ref::NanMeeting& c : conv_ref::nan_meetings()) {
    const DirectConvShape s = shape_of(1, 1, c.positions, 2, c.channels, 1, 1, 1);
    const std::vector<float> in = c.input(), w = c.weights(), bias = c.biases(), want = c.expected();
    std::vector<float> packed(wesk::cpu::direct_conv_packed_size(s));
    wesk::cpu::direct_conv_pack(w.data(), packed.data(), s, 0, wesk::cpu::direct_conv_packed_blocks(s));
    const std::int64_t total = c.positions * c.channels;
    // Whole positions, positions cut at either end, one element.
    const std::pair<std::int64_t, std::int64_t> ranges[] = {
        {0, total}, {1, total}, {0, total - 1}, {c.channels / 2, total - c.channels / 2}, {total - 1, total}};
    for (const DirectConvPath path :
         {DirectConvPath::scalar, DirectConvPath::avx2, DirectConvPath::avx512, DirectConvPath::wide_avx2})
      for (const auto& [begin, end] : ranges) {
        std::vector<float> out(total, sentinel);
        wesk::cpu::direct_conv_on(path, in.data(), packed.data(), out.data(), s, begin, end,
                                  bias.empty() ? nullptr : bias.data());
        std::vector<float> expected(total, sentinel);
        std::copy(want.begin() + begin, want.begin() + end, expected.begin() + begin);
        ASSERT_TRUE(kernel_test::same_bits(out, expected))
            << c.name() << ", " << wesk::cpu::direct_conv_path_name(path) << " asked for, "
            << wesk::cpu::direct_conv_path_name(wesk::cpu::direct_conv_path()) << " the cap's, range [" << begin
            << ", " << end << ")";
      }
  }
}

namespace {

// Every range of whole positions of a 1 x 40 output, so that every register block shape runs:
// ranges of 1 to 40 positions leave every row count of a block (1 to 12, or 1 to 6) as the
// last one, and 8, 16, 24 and 32 output channels make blocks of one and two vectors, full
// and partial, on either vector width. The output comes from a 3 x 42 map whose windows lie
// inside it (blocks from the window origins) and from a 2 x 41 map read with a pad row on
// top and a pad column on the left, whose every window reaches into the padding (blocks
// from the listed taps). Each block stores each clamp (none, relu, relu6), with and without
// a bias, against the plain loop clamped by the same rule; the elements outside the range
// stay as they were.
void check_every_block_shape(DirectConvPath path) {
  for (const bool listed : {false, true})
    for (const std::int64_t out_c : {8, 16, 24, 32}) {
      const DirectConvShape s =
          listed ? padded_shape(2, 41, 2, out_c, 3, 1, 1, 0, 1, 0) : shape_of(1, 3, 42, 2, out_c, 3, 1, 1);
      ASSERT_EQ(s.positions(), 40);
      const std::vector<float> in = values(s.in_h * s.in_w * s.in_c, 11);
      const std::vector<float> w = values(s.out_c * s.taps(), 12);
      const std::vector<float> bias = values(s.out_c, 13);
      std::vector<float> packed(wesk::cpu::direct_conv_packed_size(s));
      wesk::cpu::direct_conv_pack(w.data(), packed.data(), s, 0, wesk::cpu::direct_conv_packed_blocks(s));
      const conv_ref::RefGeometry g = geometry_of(s);
      const std::vector<float> plain[2] = {conv_ref::reference<float, float>(in, w, {}, g),
                                           conv_ref::reference<float, float>(in, w, bias, g)};
      ASSERT_TRUE(std::any_of(plain[0].begin(), plain[0].end(), [](float v) { return v > 6.0f; }));
      ASSERT_TRUE(std::any_of(plain[0].begin(), plain[0].end(), [](float v) { return v < 0.0f; }));
      const std::int64_t total = s.positions() * out_c;
      for (const StoreClamp clamp : conv_ref::kClamps) {
        const std::vector<float> expected[2] = {conv_ref::clamp_ref(plain[0], clamp),
                                                conv_ref::clamp_ref(plain[1], clamp)};
        for (std::int64_t first = 0; first < 40; ++first)
          for (std::int64_t last = first + 1; last <= 40; ++last) {
            const int with_bias = static_cast<int>((first + last) % 2);
            const std::int64_t begin = first * out_c, end = last * out_c;
            std::vector<float> out(total, kernel_test::limits::kNaNf);
            wesk::cpu::direct_conv_on(path, in.data(), packed.data(), out.data(), s, begin, end,
                                      with_bias ? bias.data() : nullptr, clamp);
            std::vector<float> want(total, kernel_test::limits::kNaNf);
            std::copy(expected[with_bias].begin() + begin, expected[with_bias].begin() + end, want.begin() + begin);
            ASSERT_TRUE(kernel_test::same_bits(out, want))
                << wesk::cpu::direct_conv_path_name(path) << (listed ? ", padding read in place, " : ", ") << out_c
                << " channels, " << conv_ref::clamp_name(clamp) << (with_bias ? ", bias" : ", no bias")
                << ", positions [" << first << ", " << last << ")";
          }
      }
    }
}

class DirectConvBlocksUnderCap : public ::testing::TestWithParam<CpuCap> {};

}  // namespace

TEST_P(DirectConvBlocksUnderCap, EveryBlockShapeStoresEachClampAsThePlainLoop) {
  const CpuCap cap = GetParam();
  if (!processor_has(cap))
    GTEST_SKIP() << "skipped: the processor lacks " << platform::os::cpu_cap_name(cap)
                 << (cap == CpuCap::avx512 ? ", so the 512-bit blocks did not run" : "");
  platform::os::ScopedCpuCap scoped(cap);
  check_every_block_shape(wesk::cpu::direct_conv_path());
}

INSTANTIATE_TEST_SUITE_P(Caps, DirectConvBlocksUnderCap,
                         ::testing::Values(CpuCap::none, CpuCap::avx, CpuCap::avx2, CpuCap::avx512),
                         [](const ::testing::TestParamInfo<CpuCap>& info) {
                           return std::string(platform::os::cpu_cap_name(info.param));
                         });

// The 512-bit blocking built for AVX2, every shape of it.
TEST(DirectConv, EveryWideBlockShapeStoresEachClampAsThePlainLoop) {
  if (!platform::os::usable_cpu_features().avx2) GTEST_SKIP() << "skipped: the processor has no AVX2";
  check_every_block_shape(DirectConvPath::wide_avx2);
}

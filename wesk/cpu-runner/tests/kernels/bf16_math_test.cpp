// The bfloat16 arithmetic of the CPU kernels: roundings, the aligned multiply-add and the
// three-part multiply-subtract, the lane sums, the reciprocal table, the tanh pieces and the
// plug-in inverse square root.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "bf16_math.h"
#include "brelan_test/env_suite.h"
#include "cpu_op_registrations.h"
#include "kernel_harness.h"
#include "wesk/runner/static_plugin.h"
#include "wesk/util/plugin.h"

using namespace wesk::cpu;
using kernel_test::same_bits;
using namespace kernel_test::limits;

namespace {

float f(std::uint32_t bits) { return float_from_bits(bits); }
std::uint32_t bits(float value) { return float_bits(value); }

}  // namespace

TEST(Bf16Rounding, PlainRoundingTiesToEvenOnThePattern) {
  const struct {
    std::uint32_t in;
    std::uint32_t out;
  } cases[] = {
      {0x3F808000u, 0x3F800000u},  // 1.00390625, a tie with bit 16 clear: 1.0
      {0x3F818000u, 0x3F820000u},  // 1.01171875, a tie with bit 16 set: 1.015625
      {0x3F808001u, 0x3F810000u},  // just above the tie: 1.0078125
      {0x3F807FFFu, 0x3F800000u},
      {0xBF808000u, 0xBF800000u},
      {0x7F7F8000u, 0x7F800000u},  // a tie above the largest finite value: +infinity
      {0x00018000u, 0x00020000u},  // subnormals round like any pattern
      {0x80000000u, 0x80000000u},  // -0 stays
      {0x7FC00001u, 0x7FC00000u},
      {0x7FFFFFFFu, 0x80000000u},  // no special case: the carry wraps
  };
  for (const auto& c : cases) EXPECT_TRUE(same_bits(round_to_bf16(f(c.in)), f(c.out))) << std::hex << c.in;
}

TEST(Bf16Rounding, TruncationNormalOnlyRoundingAndPatterns) {
  EXPECT_EQ(truncate_to_bf16(1.6f), 1.59375f);
  EXPECT_EQ(truncate_to_bf16(-0.7f), -0.69921875f);
  EXPECT_EQ(bits(truncate_to_bf16(f(0x3F80FFFFu))), 0x3F800000u);
  // Zeros and subnormals are truncated, everything else rounded to nearest even.
  EXPECT_EQ(bits(round_to_bf16_normal(f(0x00018000u))), 0x00010000u);
  EXPECT_EQ(bits(round_to_bf16_normal(f(0x8000FFFFu))), 0x80000000u);
  EXPECT_EQ(bits(round_to_bf16_normal(f(0x3F808000u))), 0x3F800000u);
  EXPECT_EQ(bits(round_to_bf16_normal(f(0x3F818000u))), 0x3F820000u);
  EXPECT_EQ(bits(round_to_bf16_normal(f(0x3F808001u))), 0x3F810000u);
  // The special rounding flushes what the plain one keeps.
  EXPECT_EQ(bits(round_to_bfloat16(f(0x00018000u))), 0u);

  EXPECT_EQ(bf16_from_bits(0x3F80), 1.0f);
  EXPECT_EQ(bf16_from_bits(0xC000), -2.0f);
  EXPECT_EQ(bf16_bits(-2.0f), 0xC000);
  EXPECT_EQ(bf16_bits(f(0x3F80FFFFu)), 0x3F80);
  EXPECT_EQ(exponent_field(-3.0f), 128);
}

TEST(AlignedMac, AddendsGoToTheGridOfTheLargerExponent) {
  // c = 2 - 2^-23 is aligned to the exponent of 2 * -1.5: it becomes 2.0, so the sum is
  // -1.0 where a fused multiply-add would give -1.00000012.
  EXPECT_TRUE(same_bits(aligned_mac(2.0f, -1.5f, f(0x3FFFFFFFu)), -1.0f));
  // A zero addend leaves the product, a negative zero product becomes +0.
  EXPECT_TRUE(same_bits(aligned_mac(3.0f, 5.0f, 0.0f), 15.0f));
  EXPECT_TRUE(same_bits(aligned_mac(-1.0f, 0.0f, 0.0f), 0.0f));
  EXPECT_TRUE(same_bits(aligned_mac(0.5f, 0.5f, 1.0f), 1.25f));
}

TEST(Bf16x3Fms, ExactOperandsAndTheFinalAlignment) {
  // bfloat16-exact operands: only the hi * hi product is not 0, so the result is q - m * m
  // by one aligned add.
  EXPECT_TRUE(same_bits(bf16x3_fms(3.0f, 3.0f, 10.0f), 1.0f));
  EXPECT_TRUE(same_bits(bf16x3_fms(0.15625f, 0.15625f, 1.0f), 0.9755859375f));
  EXPECT_TRUE(same_bits(bf16x3_fms(-2.0f, 0.5f, 0.0f), 1.0f));
  // c = 2 - 2^-23 meets -2.25 and is aligned to its exponent first: -0.25, not -0.25000012.
  EXPECT_TRUE(same_bits(bf16x3_fms(1.5f, 1.5f, f(0x3FFFFFFFu)), -0.25f));
  // Operands that need all three parts still come close to c - a * b.
  const float a = 1.1f, b = 2.3f, c = 5.0f;
  const double exact = static_cast<double>(c) - static_cast<double>(a) * static_cast<double>(b);
  EXPECT_NEAR(bf16x3_fms(a, b, c), exact, 1e-6);
  EXPECT_NEAR(bf16x3_fms(-7.7f, 0.3f, 1e-3f), 1e-3 + 7.7f * static_cast<double>(0.3f), 1e-5);
}

TEST(Sum16Lane, FixedTreeOverTheLanes) {
  // Seventeen values: the seventeenth lands in lane 0 again.
  EXPECT_EQ(sum_16lane(std::vector<float>(17, 54.5f)), 926.5f);
  // 2^24 and sixteen ones: lane 0 loses its second one, the tree keeps the other fourteen
  // (a running sum would keep none).
  std::vector<float> values(17, 1.0f);
  values[0] = 16777216.0f;
  EXPECT_EQ(sum_16lane(values), 16777216.0f + 14.0f);
  EXPECT_EQ(sum_16lane(std::vector<float>{}), 0.0f);
  EXPECT_EQ(sum_16lane(std::vector<float>{0.25f, 0.5f}), 0.75f);
}

TEST(Lanes16, LinearFoldByPartialSumType) {
  // Seventeen ones along an axis: positions 0 and 16 share lane 0; the sum is 17.
  Lanes16 ones;
  ones.start(1.0f);
  for (int t = 1; t < 17; ++t) ones.add(t, 1.0f);
  EXPECT_EQ(ones.lane[0], 2.0f);
  EXPECT_EQ(fold_16lane<float>(ones, LaneRounding::Plain), 17.0f);

  Lanes16 halves;
  halves.lane.fill(1.5f);
  EXPECT_EQ(fold_16lane<float>(halves, LaneRounding::Plain), 24.0f);
  EXPECT_EQ(fold_16lane<double>(halves, LaneRounding::Plain), 24.0);
  EXPECT_EQ(fold_16lane<int>(halves, LaneRounding::Plain), 16);  // truncated after every addition

  // Lanes are rounded before they are added: 1.01171875 becomes 1.015625.
  Lanes16 ties;
  ties.lane.fill(1.01171875f);
  EXPECT_EQ(fold_16lane<float>(ties, LaneRounding::Plain), 16.25f);
  EXPECT_EQ(fold_16lane<float>(ties, LaneRounding::Special), 16.25f);

  // Subnormal lanes: rounded and kept by the plain rounding, flushed by the special one.
  Lanes16 tiny;
  tiny.lane.fill(f(0x00018000u));
  EXPECT_EQ(bits(fold_16lane<float>(tiny, LaneRounding::Plain)), 0x00200000u);
  EXPECT_EQ(bits(fold_16lane<float>(tiny, LaneRounding::Special)), 0u);

  // Integer partial sums saturate instead of overflowing.
  Lanes16 huge;
  huge.lane.fill(3e9f);
  EXPECT_EQ(fold_16lane<int>(huge, LaneRounding::Plain), std::numeric_limits<std::int32_t>::max());
}

TEST(Bf16Reciprocal, TableAndReciprocal) {
  const std::array<std::uint8_t, 129>& table = bf16_recip_table();
  for (int i = 0; i <= 128; ++i)
    EXPECT_EQ(table[i], std::lround(32768.0 / (128 + i)) - 128) << i;
  const std::pair<int, int> spots[] = {{0, 128}, {1, 126}, {2, 124}, {6, 117}, {7, 115}, {64, 43}, {127, 1}, {128, 0}};
  for (const auto& [i, value] : spots) EXPECT_EQ(table[i], value) << i;

  EXPECT_EQ(bf16_table_recip(2.0f), 0.5f);
  EXPECT_EQ(bits(bf16_table_recip(3.0f)), 0x3EAB0000u);  // 0.333984375
  EXPECT_EQ(bf16_table_recip(11.8828125f), 0.083984375f);
  EXPECT_EQ(bf16_table_recip(0.0f), std::ldexp(1.0f, 127));
  EXPECT_EQ(bf16_table_recip(1.0f), 1.0f);
}

TEST(TanhBf16Approx, HandComputedRows) {
  const struct {
    float x;
    float expected;
  } rows[] = {
      {1.0f, 0.77734375f},  {-1.0f, -0.77734375f}, {2.5f, 0.984375f},   {1.6f, 0.921875f},
      {0.7f, 0.6015625f},   {2.99f, 0.99609375f},  {0.3f, 0.298828125f}, {3.0f, 1.0f},
      {100.0f, 1.0f},       {kInff, 1.0f},         {-3.0f, -1.0f},       {-kInff, -1.0f},
      {kNaNf, -1.0f},       {0.5f, 0.5f},          {-0.5f, -0.5f},       {-2.0f, -0.96875f},
  };
  for (const auto& r : rows) EXPECT_TRUE(same_bits(tanh_bf16_approx(r.x), r.expected)) << r.x;
  EXPECT_TRUE(same_bits(tanh_bf16_approx(-0.0f), -0.0f));
}

TEST(TanhBf16Approx, OddSymmetricBfloat16AndCloseToTanh) {
  for (int i = -600; i <= 600; ++i) {
    const float x = static_cast<float>(i) * 0.00731f;
    const float y = tanh_bf16_approx(x);
    EXPECT_TRUE(same_bits(tanh_bf16_approx(-x), -y)) << x;
    EXPECT_EQ(bits(y) & 0xFFFFu, 0u) << x;
    EXPECT_NEAR(y, std::tanh(static_cast<double>(x)), 0.05) << x;
  }
}

TEST(TanhPwl, PointsAndRounding) {
  EXPECT_EQ(tanh_pwl(0.5f), 0.5f);
  EXPECT_EQ(tanh_pwl(-0.5f), -0.5f);
  EXPECT_EQ(tanh_pwl(0.4f), 0.400390625f);  // bf16(0.4): rounded, not truncated
  EXPECT_EQ(tanh_pwl(3.0f), 1.0f);
  EXPECT_EQ(tanh_pwl(-3.0f), -1.0f);
  EXPECT_EQ(tanh_pwl(kNaNf), -1.0f);
  EXPECT_EQ(tanh_pwl(1.0f), 0.77734375f);
  EXPECT_EQ(tanh_pwl(1.6f), 0.921875f);
  // The argument is not truncated and the segment value is rounded: 2.99 gives 1.0 here.
  EXPECT_EQ(tanh_pwl(2.99f), 1.0f);
  for (int i = -700; i <= 700; ++i) {
    const float x = static_cast<float>(i) * 0.00713f;
    const float y = tanh_pwl(x);
    EXPECT_EQ(bits(y) & 0xFFFFu, 0u) << x;
    EXPECT_NEAR(y, std::tanh(static_cast<double>(x)), 0.045) << x;
  }
}

TEST(Invsqrt, PowfWithoutThePlugin) {
  if (USE_QTE_API == 1) GTEST_SKIP() << "skipped: USE_QTE_API is 1 in this process";
  EXPECT_EQ(invsqrt(4.0f), 0.5f);
  EXPECT_EQ(invsqrt(16.0f), 0.25f);
  EXPECT_EQ(invsqrt(0.0f), kInff);
  EXPECT_TRUE(std::isnan(invsqrt(-1.0f)));
  EXPECT_EQ(kernel_test::model_invsqrt_calls(), 0);
}

// Runs in processes with USE_QTE_API=1, with and without the stand-in plug-in.
TEST(EnvQteInvsqrt, PluginFunctionOrItsError) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("cpu_kernel_env_invsqrt_plugin|cpu_kernel_env_invsqrt_missing");
  ASSERT_EQ(USE_QTE_API, 1);
  if (kernel_test::model_invsqrt_registered()) {
    EXPECT_EQ(invsqrt(4.0f), 1004.0f);
    EXPECT_EQ(invsqrt(9.0f), 1009.0f);
    EXPECT_EQ(kernel_test::model_invsqrt_calls(), 2);
    return;
  }
  try {
    invsqrt(4.0f);
    FAIL() << "invsqrt returned without the plug-in";
  } catch (const brelan::ai::UndefinedSymbolException& e) {
    EXPECT_STREQ(e.what(), "no such function: model_invsqrt; libname invsqrt so_name invsqrt.dll ");
  }
  EXPECT_EQ(kernel_test::model_invsqrt_calls(), 0);
}

// The free functions of the fix-point eltwise kernel, used here through their header alone
// as the quantized-linear eltwise kernel uses them: the broadcast offset and the bfloat16
// quotient, square root and ELU.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "op/eltwise_fix_util.h"

using wesk::cpu::Dimension;
using wesk::cpu::div_bf16;
using wesk::cpu::elu_bf16;
using wesk::cpu::input_offset;
using wesk::cpu::sqrt_bf16;

namespace {

// ---------------------------------------------------------------------------------------
// A bit-level reference: every step on the 32-bit patterns, written out here.

std::uint32_t pat(float v) {
  std::uint32_t u;
  std::memcpy(&u, &v, 4);
  return u;
}
float flt(std::uint32_t u) {
  float v;
  std::memcpy(&v, &u, 4);
  return v;
}
float bf(float v) {
  const std::uint32_t u = pat(v);
  return flt((u + 0x7FFFu + ((u >> 16) & 1u)) & 0xFFFF0000u);
}

// A product whose operands may both be NaN, as x86 forms a * b: the first NaN operand,
// quieted. Written out, so that no choice of operand order by the compiler changes it.
float mul_nan_first(float a, float b) {
  if (std::isnan(a)) return flt(pat(a) | 0x00400000u);
  if (std::isnan(b)) return flt(pat(b) | 0x00400000u);
  return a * b;
}

float ref_div(float a, float b) {
  if (a == 0.0f && b == 0.0f) return 0.0f;
  const float b1 = bf(b);
  const float y0 = flt(0x7EB50000u - pat(b1));
  const float t = bf(1.4375f - y0 * b1);
  const float y1 = bf(t * y0);
  const float y = bf(y1 * 1.9375f);
  const float e = bf(1.0f - y * b1);
  const float r = bf(y * e + y);
  return bf(mul_nan_first(bf(a), r));
}

float ref_sqrt(float x) {
  const float a = bf(x > 0.0f ? x : 0.0f);
  const float h = bf(a * 0.5f);
  const float y = flt(0x5F370000u - (pat(a) >> 1));
  float t = bf(y * h);
  t = bf(y * t);
  t = bf(1.5f - t);
  const float y2 = bf(t * y);
  return bf(bf(y2 * a));
}

float ref_elu(float x, float alpha) {
  float c = x;
  if (x < -88.0f) c = -88.0f;
  if (x > 88.0f) c = 88.0f;
  const float e = bf(c);
  const float fk = std::floor(e * 1.4453125f);
  // The exponent stays within [-128, 128] for every finite e; NaN gives 0.
  const int k = std::isnan(fk) ? 0 : static_cast<int>(fk);
  const float r = e - bf(static_cast<float>(k) * 0.69140625f);
  float p = bf(r * 0.21875f + 0.486328125f);
  p = bf(r * p + 1.0f);
  const float q = bf(r * p + 1.0f);
  const float big = bf(static_cast<float>(std::pow(2.0, k)) * q);
  if (x > 0.0f) return bf(x);
  return bf(mul_nan_first(big - 1.0f, bf(alpha)));
}

::testing::AssertionResult same(float actual, float expected) {
  if (pat(actual) == pat(expected)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << std::hex << "got 0x" << pat(actual) << " (" << actual << "), want 0x"
                                       << pat(expected) << " (" << expected << ")";
}

// Operands that meet the special paths: zeros, infinities, NaNs, subnormals, the extremes.
std::vector<float> special_operands() {
  const float inf = std::numeric_limits<float>::infinity();
  return {0.0f,        -0.0f,       1.0f,        -1.0f,       inf,         -inf,
          std::numeric_limits<float>::quiet_NaN(),           -std::numeric_limits<float>::quiet_NaN(),
          flt(0x00000001u), flt(0x80000001u), flt(0x007FFFFFu), flt(0x00400000u), flt(0x807FFFFFu),
          std::numeric_limits<float>::min(), std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
          flt(0x7F7F8000u), 3.0f, 0.1f, -88.5f, 88.5f, 1e-30f, 1e30f};
}

}  // namespace

TEST(Bf16Functions, HandComputedValues) {
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_TRUE(same(div_bf16(1, 3), 0.333984375f));
  EXPECT_TRUE(same(div_bf16(6, 3), 2.0f));
  EXPECT_TRUE(same(div_bf16(100, 7), 14.25f));
  EXPECT_TRUE(same(div_bf16(3, -2), -1.5f));
  EXPECT_TRUE(same(div_bf16(0, 0), 0.0f));
  EXPECT_TRUE(same(div_bf16(-0.0f, 0), 0.0f));
  EXPECT_TRUE(same(div_bf16(0, 5), 0.0f));
  EXPECT_TRUE(same(div_bf16(1, 0), inf));
  EXPECT_TRUE(same(div_bf16(-1, 0), -inf));
  EXPECT_TRUE(same(div_bf16(1, -0.0f), -inf));

  EXPECT_TRUE(same(sqrt_bf16(4), 1.9921875f));
  EXPECT_TRUE(same(sqrt_bf16(2), 1.4140625f));
  EXPECT_TRUE(same(sqrt_bf16(100), 9.9375f));
  EXPECT_TRUE(same(sqrt_bf16(1), 0.99609375f));
  EXPECT_TRUE(same(sqrt_bf16(-4), 0.0f));
  EXPECT_TRUE(same(sqrt_bf16(0), 0.0f));

  for (float alpha : {0.5f, 1.0f, -3.0f}) EXPECT_TRUE(same(elu_bf16(1.5f, alpha), 1.5f)) << alpha;
  EXPECT_TRUE(same(elu_bf16(-1, 1), -0.6328125f));
  EXPECT_TRUE(same(elu_bf16(-0.5f, 1), -0.39453125f));
  EXPECT_TRUE(same(elu_bf16(-3, 1), -0.94921875f));
  EXPECT_TRUE(same(elu_bf16(-100, 1), -1.0f));
  EXPECT_TRUE(same(elu_bf16(-10, 0.5f), -0.5f));
  for (float alpha : {0.5f, 1.0f}) EXPECT_TRUE(same(elu_bf16(0, alpha), 0.0f)) << alpha;
}

// Two NaN operands of different payloads and signs meet in the last product: the first
// one's NaN comes out, on every build and compiler.
TEST(Bf16Functions, TwoNaNsGiveTheFirstOperandsQuietNaN) {
  const float pos = flt(0x7FC10000u);        // quiet, positive
  const float neg = flt(0xFFC20000u);        // quiet, negative
  const float signaling = flt(0x7F810000u);  // signaling: comes out quieted
  const struct {
    float a, b;
    std::uint32_t div;
  } cases[] = {
      {pos, neg, 0x7FC10000u},
      {neg, pos, 0xFFC20000u},
      {signaling, neg, 0x7FC10000u},
      {1.0f, neg, 0xFFC20000u},
      {neg, 2.0f, 0xFFC20000u},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(same(div_bf16(c.a, c.b), flt(c.div))) << std::hex << pat(c.a) << " / " << pat(c.b);
  }
  // ELU of a NaN takes the alpha branch; x's NaN wins over alpha's.
  EXPECT_TRUE(same(elu_bf16(flt(0x7FC30000u), neg), flt(0x7FC30000u)));
  EXPECT_TRUE(same(elu_bf16(neg, pos), flt(0xFFC20000u)));
  EXPECT_TRUE(same(elu_bf16(-1.0f, neg), flt(0xFFC20000u)));
}

TEST(Bf16Functions, AgreeWithTheBitLevelReference) {
  const std::vector<float> special = special_operands();
  for (float a : special) {
    EXPECT_TRUE(same(sqrt_bf16(a), ref_sqrt(a))) << "sqrt " << a;
    for (float alpha : {1.0f, 0.25f, -2.0f}) EXPECT_TRUE(same(elu_bf16(a, alpha), ref_elu(a, alpha))) << "elu " << a;
    for (float b : special) EXPECT_TRUE(same(div_bf16(a, b), ref_div(a, b))) << a << " / " << b;
  }
  // A sweep of random patterns (every exponent) and of ordinary magnitudes.
  std::mt19937 rng(65);
  std::uniform_int_distribution<std::uint32_t> any_bits;
  std::uniform_real_distribution<float> ordinary(-100.0f, 100.0f);
  for (int n = 0; n < 20000; ++n) {
    const float a = n % 2 == 0 ? flt(any_bits(rng)) : ordinary(rng);
    const float b = n % 3 == 0 ? flt(any_bits(rng)) : ordinary(rng);
    ASSERT_TRUE(same(div_bf16(a, b), ref_div(a, b))) << a << " / " << b;
    ASSERT_TRUE(same(sqrt_bf16(a), ref_sqrt(a))) << "sqrt " << a;
    ASSERT_TRUE(same(elu_bf16(a, b), ref_elu(a, b))) << "elu " << a << ", " << b;
  }
}

TEST(Bf16Functions, QuotientsAndRootsStayNearTheExactOnes) {
  // Not a restatement of the steps: the refinements must land within bfloat16 precision.
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> dist(0.01f, 1000.0f);
  for (int n = 0; n < 2000; ++n) {
    const float a = dist(rng);
    const float b = dist(rng);
    EXPECT_NEAR(div_bf16(a, b), a / b, std::fabs(a / b) * 0.02) << a << " / " << b;
    EXPECT_NEAR(sqrt_bf16(a), std::sqrt(a), std::sqrt(a) * 0.02) << a;
    EXPECT_NEAR(elu_bf16(-a / 100, 1), std::expm1(-a / 100), 0.02) << a;
  }
}

TEST(InputOffset, RightAlignedBroadcast) {
  const Dimension out({2, 3});
  struct Case {
    std::vector<int> in;
    int i;
    int offset;
  };
  const Case cases[] = {
      {{3}, 4, 1},       {{2, 1}, 4, 1},    {{1, 3}, 5, 2},    {{2, 3}, 5, 5},
      {{1, 1}, 5, 0},    {{1}, 3, 0},       {{3}, 0, 0},       {{2, 1}, 2, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(input_offset(out, Dimension(c.in), true, c.i), c.offset) << c.i;
  // Without broadcasting the offset is the index itself, whatever the shapes.
  for (int i : {0, 4, 5}) EXPECT_EQ(input_offset(out, Dimension({3}), false, i), i);

  // A 4-dim output against a channel vector and against a row: every element, by hand.
  const Dimension big({2, 3, 2, 2});
  for (int i = 0; i < big.count(); ++i) {
    const int n = i / 12, ch = i / 4 % 3, h = i / 2 % 2, w = i % 2;
    EXPECT_EQ(input_offset(big, Dimension({1, 3, 1, 1}), true, i), ch) << i;
    EXPECT_EQ(input_offset(big, Dimension({2}), true, i), w) << i;
    EXPECT_EQ(input_offset(big, Dimension({2, 1, 2, 1}), true, i), n * 2 + h) << i;
  }
}

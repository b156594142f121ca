// The saturating ties-to-even helpers of the quantized kernels and the wide and narrow
// instances of round_clamp.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "cpu_util.h"
#include "kernel_harness.h"

using namespace wesk::cpu;
using kernel_test::same_bits;

using namespace kernel_test::limits;

// Feeds literal doubles through the rounding, clamping and truncating helpers and compares each
// result with a hand-worked value. Inputs sit on the places where a conversion can go wrong: exact
// halves, the edges of the integer types, infinities and NaN. The tests share no state and can run
// in any order.
TEST(RoundEvenClamp, TiesGoToTheEvenNeighbour) {
  const struct {
    double value;
    std::int32_t expected;
  } cases[] = {
      {2.5, 2},   {3.5, 4},   {-2.5, -2}, {-3.5, -4}, {0.5, 0},   {-0.5, 0},  {1.5, 2},
      {2.4999, 2}, {2.5001, 3}, {-2.6, -3}, {-0.2, 0},  {126.5, 126}, {127.0, 127},
  };
  // EXPECT_EQ holds -0.0 equal to 0, so the sign that -0.5 and -0.2 leave on a zero goes unseen
  // here; the same_bits checks further down cover it.
  for (const auto& c : cases) {
    EXPECT_EQ(round_even_clamp(c.value, -128, 127), c.expected) << c.value;
    EXPECT_EQ(round_even_clamp_d(c.value, -128, 127), c.expected) << c.value;
    EXPECT_EQ(round_even_clamp_f(c.value, -128.0f, 127.0f), static_cast<float>(c.expected)) << c.value;
  }
}

TEST(RoundEvenClamp, BoundsInfinitiesAndTheFull32BitRange) {
  EXPECT_EQ(round_even_clamp(127.4, -128, 127), 127);
  // 127.6 rounds to 128 first, and the bound then brings it back to 127.
  EXPECT_EQ(round_even_clamp(127.6, -128, 127), 127);
  EXPECT_EQ(round_even_clamp(-128.5, -128, 127), -128);
  EXPECT_EQ(round_even_clamp(kInf, -128, 127), 127);
  EXPECT_EQ(round_even_clamp(-kInf, -128, 127), -128);
  // A double holds this half exactly, and the tie goes to the even 2147483646. The next case ties
  // to 2147483648, one past int32, so the bound has to apply before the value is narrowed.
  EXPECT_EQ(round_even_clamp(2147483646.5, kMin32, kMax32), 2147483646);
  EXPECT_EQ(round_even_clamp(2147483647.5, kMin32, kMax32), kMax32);
  EXPECT_EQ(round_even_clamp(-2147483648.5, kMin32, kMax32), kMin32);
  EXPECT_EQ(round_even_clamp(1e300, kMin32, kMax32), kMax32);
  // Output ranges shifted by a zero point.
  EXPECT_EQ(round_even_clamp(200.0, 0 - 10, 255 - 10), 200);
  EXPECT_EQ(round_even_clamp(250.0, 0 - 10, 255 - 10), 245);

  EXPECT_EQ(round_even_clamp_d(kInf, -3.0, 3.0), 3.0);
  EXPECT_EQ(round_even_clamp_d(-kInf, -3.0, 3.0), -3.0);
  EXPECT_EQ(round_even_clamp_f(kInf, -3.0f, 3.0f), 3.0f);
  EXPECT_EQ(round_even_clamp_f(-kInf, -3.0f, 3.0f), -3.0f);
}

// NaN saturates into the bounds as round_clamp does, instead of the most negative value.
TEST(RoundEvenClamp, NaNGivesZeroMovedIntoTheBounds) {
  EXPECT_EQ(round_even_clamp(kNaN, -128, 127), 0);
  EXPECT_EQ(round_even_clamp(kNaN, kMin32, kMax32), 0);
  // Zero lies below 5 and above -5, so each range gives the bound nearest to zero.
  EXPECT_EQ(round_even_clamp(kNaN, 5, 10), 5);
  EXPECT_EQ(round_even_clamp(kNaN, -10, -5), -5);
  // The floating results keep the NaN.
  EXPECT_TRUE(std::isnan(round_even_clamp_d(kNaN, -1.0, 1.0)));
  EXPECT_TRUE(std::isnan(round_even_clamp_f(kNaN, -1.0f, 1.0f)));
}

TEST(RoundEvenClamp, SignOfZeroAndFloatNarrowing) {
  // Compared by bits, since == can't tell -0.0 from 0.0.
  EXPECT_TRUE(same_bits(round_even_clamp_d(-0.5, -10.0, 10.0), -0.0));
  EXPECT_TRUE(same_bits(round_even_clamp_d(-0.2, -10.0, 10.0), -0.0));
  EXPECT_TRUE(same_bits(round_even_clamp_d(0.5, -10.0, 10.0), 0.0));
  EXPECT_TRUE(same_bits(round_even_clamp_f(-0.5, -10.0f, 10.0f), -0.0f));
  // Above 2^24 the float nearest the rounded integer is returned.
  EXPECT_EQ(round_even_clamp_f(16777217.0, -1e30f, 1e30f), 16777216.0f);
  // 2^24 + 1 needs 25 significant bits: a double keeps it, a float falls back to 2^24.
  EXPECT_EQ(round_even_clamp_d(16777217.0, -1e30, 1e30), 16777217.0);
}

TEST(RoundClampWide, SixtyFourBitInstanceIsExactAtItsBounds) {
  const std::string mode = RoundMode::STD_ROUND;
  // kMax64 is 2^63 - 1, which as a double becomes 2^63. This input equals that widened bound, so a
  // plain "greater than" test would let it through to a cast that overflows.
  EXPECT_EQ(round_clamp<std::int64_t>(mode, 9223372036854775808.0, kMin64, kMax64), kMax64);
  EXPECT_EQ(round_clamp<std::int64_t>(mode, 1e300, kMin64, kMax64), kMax64);
  EXPECT_EQ(round_clamp<std::int64_t>(mode, kInf, kMin64, kMax64), kMax64);
  EXPECT_EQ(round_clamp<std::int64_t>(mode, -9223372036854775808.0, kMin64, kMax64), kMin64);
  EXPECT_EQ(round_clamp<std::int64_t>(mode, -1e300, kMin64, kMax64), kMin64);
  EXPECT_EQ(round_clamp<std::int64_t>(mode, kNaN, kMin64, kMax64), 0);
  EXPECT_EQ(round_clamp<std::int64_t>(mode, 4611686018427387904.0, kMin64, kMax64), 4611686018427387904ll);
  EXPECT_EQ(round_clamp<std::int64_t>(mode, -2.5, kMin64, kMax64), -2);
  EXPECT_EQ(round_clamp<std::int64_t>(RoundMode::PY3_ROUND, 3.5, kMin64, kMax64), 4);
  // A bound no double holds: 2^53 + 1 widens to 2^53, yet results never pass it.
  const std::int64_t odd = (std::int64_t{1} << 53) + 1;
  EXPECT_EQ(round_clamp<std::int64_t>(mode, 9007199254740994.0, 0, odd), odd);
  // 2^53 equals the bound once widened but is one below the real bound, so it must come back
  // unchanged and not as odd.
  EXPECT_EQ(round_clamp<std::int64_t>(mode, 9007199254740992.0, 0, odd), odd - 1);
}

TEST(RoundClampWide, SixteenBitInstance) {
  const std::string mode = RoundMode::STD_ROUND;
  EXPECT_EQ(round_clamp<std::int16_t>(mode, 40000.0, -32768, 32767), 32767);
  EXPECT_EQ(round_clamp<std::int16_t>(mode, -40000.0, -32768, 32767), -32768);
  EXPECT_EQ(round_clamp<std::int16_t>(mode, 32767.5, -32768, 32767), 32767);
  // The tie goes to the even 32766; rounding halves away from zero would give 32767.
  EXPECT_EQ(round_clamp<std::int16_t>(mode, 32766.5, -32768, 32767), 32766);
  EXPECT_EQ(round_clamp<std::int16_t>(mode, -2.5, -32768, 32767), -2);
  EXPECT_EQ(round_clamp<std::int16_t>(mode, kNaN, -32768, 32767), 0);
}

TEST(SaturatingTruncation, ThirtyTwoAndSixtyFourBits) {
  EXPECT_EQ(trunc_to_int32(-7.9), -7);
  // The fraction is dropped before the range matters: this still fits, while 2147483648.0 is the
  // first value that saturates.
  EXPECT_EQ(trunc_to_int32(2147483647.9), kMax32);
  EXPECT_EQ(trunc_to_int32(2147483648.0), kMax32);
  EXPECT_EQ(trunc_to_int32(-2147483648.9), kMin32);
  EXPECT_EQ(trunc_to_int32(kNaN), 0);
  EXPECT_EQ(trunc_to_int64(-7.9), -7);
  EXPECT_EQ(trunc_to_int64(9223372036854775808.0), kMax64);
  EXPECT_EQ(trunc_to_int64(9.3e18), kMax64);
  EXPECT_EQ(trunc_to_int64(-9223372036854775808.0), kMin64);
  EXPECT_EQ(trunc_to_int64(-9.3e18), kMin64);
  EXPECT_EQ(trunc_to_int64(kInf), kMax64);
  EXPECT_EQ(trunc_to_int64(kNaN), 0);
  // 2^63 - 1024 is the largest double below 2^63, so it must convert exactly and not saturate.
  EXPECT_EQ(trunc_to_int64(9223372036854774784.0), 9223372036854774784ll);
}

TEST(FixPointHelpers, AbsBitsClearsTheSign) {
  EXPECT_EQ(abs_bits(-0.75f), 0x3F400000);
  EXPECT_EQ(abs_bits(0.75f), 0x3F400000);
  // -0.0f has only its sign bit set, so clearing it leaves 0.
  EXPECT_EQ(abs_bits(-0.0f), 0);
  // float_to_shift takes it: 0.75 = 0x30000000 * 2^-30.
  EXPECT_EQ(float_to_shift(static_cast<std::uint32_t>(abs_bits(-0.75f))), 30);
}

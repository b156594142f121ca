// Fixed-point arithmetic of the quantized kernels: multipliers, shifts of every count,
// the requantization step, the accumulator pre-shift, headroom and wrap-around.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "kernel_harness.h"
#include "q_fixed_point.h"

using namespace wesk::cpu;
using kernel_test::captured_stdout;

using namespace kernel_test::limits;

// A float is split into a signed multiplier with its leading bit at bit 30 and a shift of 157
// minus the biased exponent. For 1.0 the exponent field is 127, which gives 2^30 and shift 30.
TEST(Multiplier31, SignificandAndShift) {
  EXPECT_EQ(float_to_multiplier31(1.0f), 1 << 30);
  EXPECT_EQ(float_to_shift31(1.0f), 30);
  // 0.75 = 1.5 * 2^-1, so the multiplier is 1.5 * 2^30 = 3 << 29 and the shift is 31. The sign
  // goes into the multiplier.
  EXPECT_EQ(float_to_multiplier31(-0.75f), -(3 << 29));
  EXPECT_EQ(float_to_shift31(-0.75f), 31);
  EXPECT_EQ(float_to_multiplier31(0.75f), 1610612736);
  // The hidden bit is always set: 0 reads as 2^30 with shift 157.
  EXPECT_EQ(float_to_multiplier31(0.0f), 1 << 30);
  // Zero therefore doesn't map to a zero multiplier: the pair stands for 2^30 * 2^-157 = 2^-127.
  // It vanishes only once the shift is applied.
  EXPECT_EQ(float_to_shift31(0.0f), 157);
  EXPECT_EQ(float_to_multiplier31(-0.0f), 1 << 30);
  // Large floats give negative shifts, here -97, so code that applies the shift has to accept left
  // shifts too.
  EXPECT_EQ(float_to_shift31(3.0e38f), 157 - 254);
  // Every normal float is multiplier * 2^-shift exactly.
  for (float x : {1.5f, -2.0f, 3.1415926f, 1e-30f, -7.25e20f, 0.001f, 1.17549435e-38f}) {
    // The comparison can be exact because the multiplier carries at most 24 significant bits and a
    // double holds the scaled result without rounding.
    EXPECT_EQ(std::ldexp(static_cast<double>(float_to_multiplier31(x)), -float_to_shift31(x)), static_cast<double>(x))
        << x;
  }
}

// The quotient value / 2^shift is rounded to nearest with ties to even, then clamped. The upper
// bound comes before the lower one in the argument list, which is easy to swap.
TEST(ShiftRoundClamp, HandComputedTable) {
  const struct {
    std::int64_t value;
    int shift;
    std::int32_t upper;
    std::int32_t lower;
    std::int32_t expected;
  } cases[] = {
      {6, 2, kMax32, kMin32, 2},      {10, 2, kMax32, kMin32, 2},   {-6, 2, kMax32, kMin32, -2},
      {-5, 1, kMax32, kMin32, -2},    {-7, 1, kMax32, kMin32, -4},  {3, 1, kMax32, kMin32, 2},
      {5, 1, kMax32, kMin32, 2},      {7, 1, kMax32, kMin32, 4},    {5, 2, kMax32, kMin32, 1},
      {7, 2, kMax32, kMin32, 2},      {-10, 2, kMax32, kMin32, -2}, {-11, 2, kMax32, kMin32, -3},
      {1000, 1, 127, -128, 127},      {-1000, 1, 127, -128, -128},  {-5, 0, kMax32, kMin32, -5},
      {5, 0, kMax32, kMin32, 5},      {5, 0, 3, 10, 10},  // lower wins over upper
      {200, 0, 255, 0, 200},
  };
  // Ties in the table: 10 / 4 = 2.5 gives 2, 7 / 2 = 3.5 gives 4, -5 / 2 = -2.5 gives -2. Off the
  // tie, -11 / 4 = -2.75 gives -3.
  for (const auto& c : cases)
    EXPECT_EQ(shift_round_clamp(c.value, c.shift, c.upper, c.lower), c.expected) << c.value << " >> " << c.shift;
}

// Zero coefficients come with shifts of 150 or 156: they contribute nothing.
TEST(ShiftRoundClamp, ShiftsOf64AndMoreGiveZero) {
  // A C++ shift of a 64-bit value by 64 or more is undefined, so these counts need a defined
  // result. Zero is also the right rounding: the extreme case, kMin64 / 2^64 = -0.5, is a tie that
  // goes to even 0.
  for (int shift : {64, 65, 100, 150, 156, 1000})
    for (std::int64_t value : {std::int64_t{1}, std::int64_t{-1}, std::int64_t{123456789}, kMax64, kMin64}) {
      EXPECT_EQ(shift_round_clamp(value, shift, kMax32, kMin32), 0) << value << " >> " << shift;
      EXPECT_EQ(shift_round_even(value, shift), 0) << value << " >> " << shift;
    }
  // In a shifted range that excludes 0 the bounds still hold.
  EXPECT_EQ(shift_round_clamp(0, 156, 255 - 10, 0 - 10), 0);
  // The value rounds to 0 first and is then raised to the lower bound 5.
  EXPECT_EQ(shift_round_clamp(12345, 150, 20, 5), 5);
}

// Beyond 32 bits the quotient saturates to the bounds instead of keeping its low 32 bits.
TEST(ShiftRoundClamp, WideQuotientsSaturate) {
  // The low 32 bits of 2^40 are all zero, so plain narrowing would return 0 here instead of the
  // bound.
  EXPECT_EQ(shift_round_clamp(std::int64_t{1} << 40, 0, kMax32, kMin32), kMax32);
  EXPECT_EQ(shift_round_clamp(-(std::int64_t{1} << 40), 0, kMax32, kMin32), kMin32);
  EXPECT_EQ(shift_round_clamp((std::int64_t{1} << 40) + 5, 1, kMax32, kMin32), kMax32);
  EXPECT_EQ(shift_round_clamp(std::int64_t{1} << 32, 0, 127, -128), 127);
  EXPECT_EQ(shift_round_clamp(kMax64, 0, kMax32, kMin32), kMax32);
  // Negative counts shift left, saturating.
  EXPECT_EQ(shift_round_clamp(3, -2, kMax32, kMin32), 12);
  // 2^62 * 16 doesn't fit in 64 bits either, so the left shift itself has to saturate before the
  // clamp to 32 bits.
  EXPECT_EQ(shift_round_clamp(std::int64_t{1} << 62, -4, kMax32, kMin32), kMax32);
}

// This variant has no bounds arguments and keeps a 64-bit result, as the 2^40 case with count 0
// shows.
TEST(ShiftRoundEven, TiesNegativesAndTheLastCounts) {
  EXPECT_EQ(shift_round_even(-5, 1), -2);
  EXPECT_EQ(shift_round_even(-7, 1), -4);
  EXPECT_EQ(shift_round_even(-6, 2), -2);
  EXPECT_EQ(shift_round_even(-10, 2), -2);
  EXPECT_EQ(shift_round_even(-9, 2), -2);
  EXPECT_EQ(shift_round_even(std::int64_t{1} << 40, 0), std::int64_t{1} << 40);
  // Count 63 is the last one that can produce something other than zero: -2^63 / 2^63 is exactly
  // -1, and kMax64 / 2^63 lies just under 1 and rounds up to it.
  EXPECT_EQ(shift_round_even(kMin64, 63), -1);
  EXPECT_EQ(shift_round_even(kMax64, 63), 1);
  EXPECT_EQ(shift_round_even(std::int64_t{1} << 62, 63), 0);      // +0.5: even 0
  EXPECT_EQ(shift_round_even(-(std::int64_t{1} << 62), 63), 0);   // -0.5: even 0
  EXPECT_EQ(shift_round_even(3 * (std::int64_t{1} << 61), 63), 1);  // 0.75
  EXPECT_EQ(shift_round_even(3, -3), 24);
  // Half of the range times 4 overflows, so a negative count saturates toward the sign of the
  // value.
  EXPECT_EQ(shift_round_even(kMax64 / 2, -2), kMax64);
  EXPECT_EQ(shift_round_even(kMin64 / 2, -2), kMin64);
}

// shift_right floors without rounding, shift_left saturates, and a negative count reverses the
// direction of either.
TEST(Shifts, PlainShiftsOfEveryCount) {
  EXPECT_EQ(shift_right(-8, 2), -2);
  EXPECT_EQ(shift_right(-7, 1), -4);  // floor
  EXPECT_EQ(shift_right(7, 1), 3);
  // From 64 on only the sign is left: -1 for negative values and 0 for the others, the limit of
  // flooring.
  EXPECT_EQ(shift_right(-1, 64), -1);
  EXPECT_EQ(shift_right(kMin64, 200), -1);
  EXPECT_EQ(shift_right(5, 64), 0);
  EXPECT_EQ(shift_right(kMax64, 63), 0);
  EXPECT_EQ(shift_right(5, -2), 20);
  EXPECT_EQ(shift_right(kMax64, -1), kMax64);
  // The smallest int can't be negated within int, so turning this count around needs care. The
  // result has to be a saturated left shift.
  EXPECT_EQ(shift_right(5, std::numeric_limits<int>::min()), kMax64);

  EXPECT_EQ(shift_left(1, 62), std::int64_t{1} << 62);
  // 2^63 is one more than kMax64 and saturates, while -2^63 on the next line is exactly kMin64 and
  // fits.
  EXPECT_EQ(shift_left(1, 63), kMax64);
  EXPECT_EQ(shift_left(-1, 63), kMin64);
  EXPECT_EQ(shift_left(-2, 63), kMin64);
  EXPECT_EQ(shift_left(3, 200), kMax64);
  EXPECT_EQ(shift_left(-3, 200), kMin64);
  EXPECT_EQ(shift_left(0, 200), 0);
  // kMax64 >> 3 is 2^60 - 1, the largest value that survives a shift by 3; one more would give
  // 2^63. The negative side reaches kMin64 exactly, from -2^60.
  EXPECT_EQ(shift_left(kMax64 >> 3, 3), (kMax64 >> 3) * 8);
  EXPECT_EQ(shift_left((kMax64 >> 3) + 1, 3), kMax64);
  EXPECT_EQ(shift_left(kMin64 >> 3, 3), kMin64);
  EXPECT_EQ(shift_left((kMin64 >> 3) - 1, 3), kMin64);
  EXPECT_EQ(shift_left(12, -2), 3);
  EXPECT_EQ(shift_left(-1, -100), -1);
  EXPECT_EQ(shift_left(-1, std::numeric_limits<int>::min()), -1);

  // Positive counts shift left in align, the opposite of shift_right. Negative counts floor: -13 /
  // 4 = -3.25 gives -4.
  EXPECT_EQ(align(3, 2), 12);
  EXPECT_EQ(align(-12, -2), -3);
  EXPECT_EQ(align(-13, -2), -4);
  EXPECT_EQ(align(1, 70), kMax64);
}

TEST(PreShift, WidthsCountsAndTheirLines) {
  // Starts at a value that no call returns, so the first check proves the captured lambda ran.
  std::int64_t p = -1;
  // The shift is both widths plus ceil(log2 K) minus 32, kept within 0 to 7. For 16, 8 and 576
  // that is 24 + 10 - 32 = 2.
  EXPECT_EQ(captured_stdout([&] { p = bit_width_pre_shift(16, 8, 576, true); }),
            "abit_width16\nw_bit_width8\nK576\nshift2\n");
  EXPECT_EQ(p, 2);
  EXPECT_EQ(captured_stdout([&] { p = bit_width_pre_shift(16, 8, 200, true); }),
            "abit_width16\nw_bit_width8\nK200\nshift0\n");
  EXPECT_EQ(p, 0);
  EXPECT_EQ(captured_stdout([&] { p = bit_width_pre_shift(8, 16, 65536, true); }),
            "abit_width8\nw_bit_width16\nK65536\nshift7\n");
  EXPECT_EQ(p, 7);  // 16 - 8 lowered to 7
  // With 8 and 8 bits the result is 0 and the "shift" line isn't printed, unlike the 16 and 8 bit
  // case above that also ends at 0.
  EXPECT_EQ(captured_stdout([&] { p = bit_width_pre_shift(8, 8, 576, true); }), "abit_width8\nw_bit_width8\nK576\n");
  EXPECT_EQ(p, 0);
  // Without the lines.
  EXPECT_EQ(captured_stdout([&] { p = bit_width_pre_shift(16, 8, 1000, false); }), "");
  EXPECT_EQ(p, 2);
  EXPECT_EQ(bit_width_pre_shift(8, 16, 4608, false), 5);
  // 256 and 257 sit on either side of a power of two: log2 is 8 for the first and rounds up to 9
  // for the second, so the shift goes from 0 to 1.
  EXPECT_EQ(bit_width_pre_shift(16, 8, 256, false), 0);
  EXPECT_EQ(bit_width_pre_shift(16, 8, 257, false), 1);
  // Counts below 2 need no shift (log2 of 0 or of a negative count is no number).
  for (std::int64_t k : {std::int64_t{1}, std::int64_t{0}, std::int64_t{-5}, kMin64})
    EXPECT_EQ(bit_width_pre_shift(16, 8, k, false), 0) << k;
  EXPECT_EQ(bit_width_pre_shift(16, 8, kMax64, false), 7);
}

// The limit is on the sum of the two widths: 16 + 16 and 32 + 8 both exceed 24, although 16 alone
// is accepted beside 8.
TEST(PreShiftDeathTest, WidthsAbove24AreFatal) {
  EXPECT_FATAL(bit_width_pre_shift(16, 16, 576, false), "Unsupported bit_width 16 16");
  EXPECT_FATAL(bit_width_pre_shift(32, 8, 9, false), "Unsupported bit_width 32 8");
}

// The second argument is a left shift applied first; the result is the smallest right shift that
// brings the value down to kMax32 or less. For 2^31 and 2 that means 2^33, and 3 is needed because
// 2^33 >> 2 is still 2^31.
TEST(Headroom, SmallestShiftKeepingThirtyOneBits) {
  EXPECT_EQ(headroom_shift(kMax32, 0), 0);
  EXPECT_EQ(headroom_shift(std::int64_t{1} << 31, 0), 1);
  EXPECT_EQ(headroom_shift(std::int64_t{1} << 31, 2), 3);
  EXPECT_EQ(headroom_shift(std::int64_t{3} << 30, 1), 2);
  EXPECT_EQ(headroom_shift(-5, 3), 0);
  EXPECT_EQ(headroom_shift(kMin64, 0), 0);
  // The pre-shifted largest entry saturates instead of overflowing.
  EXPECT_EQ(headroom_shift(kMax64, 10), 32);
  EXPECT_EQ(headroom_shift(std::vector<std::int64_t>{}, 0), 0);
  // Only the largest entry counts, not the largest magnitude: 2^40 >> 10 = 2^30 fits while >> 9
  // gives 2^31, and -2^50 has no influence.
  EXPECT_EQ(headroom_shift(std::vector<std::int64_t>{5, std::int64_t{1} << 40, -(std::int64_t{1} << 50)}, 0), 10);
  EXPECT_EQ(headroom_shift(std::vector<std::int64_t>{-3, -(std::int64_t{1} << 50)}, 7), 0);
}

// Signed overflow is undefined in C++, so code that wants two's complement wrapping has to go
// through these helpers. The argument type picks the width, hence the explicit std::int64_t
// operands.
TEST(WrapAround, ThirtyTwoAndSixtyFourBitDatapaths) {
  EXPECT_EQ(wrap_add(kMax32, 1), kMin32);
  EXPECT_EQ(wrap_sub(kMin32, 1), kMax32);
  EXPECT_EQ(wrap_mul(65536, 65536), 0);
  EXPECT_EQ(wrap_mul(kMin32, -1), kMin32);
  // 46341 is the smallest int whose square exceeds kMax32: 2147488281 - 2^32 = -2147479015.
  EXPECT_EQ(wrap_mul(46341, 46341), -2147479015);
  EXPECT_EQ(wrap_add(100, 100), 200);
  EXPECT_EQ(wrap_add(kMax64, std::int64_t{1}), kMin64);
  EXPECT_EQ(wrap_sub(kMin64, std::int64_t{1}), kMax64);
  EXPECT_EQ(wrap_mul(std::int64_t{1} << 32, std::int64_t{1} << 32), 0);
  EXPECT_EQ(wrap_mul(kMin64, std::int64_t{-1}), kMin64);
  EXPECT_EQ(wrap_mul(std::int64_t{-3}, std::int64_t{7}), -21);

  // Saturation in contrast to wrapping: 2^40 reduced modulo 2^32 would be 0.
  EXPECT_EQ(saturate_int32(std::int64_t{1} << 40), kMax32);
  EXPECT_EQ(saturate_int32(-(std::int64_t{1} << 40)), kMin32);
  EXPECT_EQ(saturate_int32(-123), -123);
}

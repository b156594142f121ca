#pragma once

// Fixed-point arithmetic of the quantized kernels: multipliers and shifts made from float
// scales, rounding and plain shifts of 64-bit accumulators, the accumulator pre-shift, the
// headroom search of multiplier tables, and integer arithmetic that wraps or saturates the
// way a fixed-width datapath does, without undefined behaviour in C++.
//
// Shift counts come from scale exponents and are not guarded by the callers: a zero scale
// gives shifts of 150 or 156, a tiny one negative shifts. Every shift here therefore
// accepts any count: a right shift by 64 or more leaves the sign (0 or -1) or, when it
// rounds, 0; a negative count shifts the other way; left shifts saturate to the 64-bit range.
//
// Saturating conversions of doubles (NaN gives 0) are trunc_to_int32 / trunc_to_int64 of
// cpu_util.h.

#include <bit>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "cpu_util.h"
#include "tarq/export.h"

namespace wesk::cpu {

// ---------------------------------------------------------------------------------------
// Multipliers and shifts of float scales

// The 24-bit significand of x with its hidden bit, shifted to bit 30 and signed:
// ((bits & 0x7FFFFF) | 0x800000) << 7, negated when x < 0. The hidden bit is always set, so
// 0 gives 2^30 and a subnormal is read as if it were normal.
inline std::int32_t float_to_multiplier31(float x) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(x);
  const std::int32_t m = static_cast<std::int32_t>(((bits & 0x007FFFFFu) | 0x00800000u) << 7);
  return x < 0 ? -m : m;
}
// 157 - the biased exponent of x (-98 .. 157): x = float_to_multiplier31(x) * 2^-shift for
// every normal x.
inline std::int32_t float_to_shift31(float x) {
  return 157 - static_cast<std::int32_t>((std::bit_cast<std::uint32_t>(x) >> 23) & 0xFFu);
}

// ---------------------------------------------------------------------------------------
// Shifts

// value * 2^count saturated to the 64-bit range; a negative count shifts right
// arithmetically (shift_right).
BRELAN_EXPORT std::int64_t shift_left(std::int64_t value, int count);
// value >> count, arithmetic (floor division by 2^count): 0 or -1 from 64 on; a negative
// count shifts left, saturating.
BRELAN_EXPORT std::int64_t shift_right(std::int64_t value, int count);
// align(c, a): c << a for a >= 0, c >> -a for a < 0 (the coefficient alignment of the
// elementwise kernels), saturating.
inline std::int64_t align(std::int64_t value, int count) { return shift_left(value, count); }

// value / 2^count rounded to nearest, ties to even: floor shift, then plus 1 when the bit
// below the cut is set and a lower bit is set or the quotient is odd. 0 from 64 on (every
// 64-bit value lies within half a unit of 0 there); count 0 gives the value; a negative
// count shifts left, saturating.
BRELAN_EXPORT std::int64_t shift_round_even(std::int64_t value, int count);

// The requantization step: shift_round_even(value, count), then at most `upper`, then at
// least `lower` (so lower wins when lower > upper), all in 64 bits before the result is
// narrowed: a quotient beyond 32 bits saturates to the bounds instead of wrapping. Callers
// pass the output type's bounds or the full 32-bit range.
BRELAN_EXPORT std::int32_t shift_round_clamp(std::int64_t value, int count, std::int32_t upper,
                                             std::int32_t lower);

// ---------------------------------------------------------------------------------------
// Accumulator pre-shift and headroom

// The pre-shift of a quantized convolution's 64-bit accumulators before they are taken as
// 32-bit values, from the input and weights bit widths and K (products per output element):
// widths summing to less than 24 give 0; exactly 24 give ceil(log2 K) - 8 (double, then
// truncated) limited to 0 .. 7, and 0 when K is below 2; more than 24 is fatal
// "Unsupported bit_width <in_bits> <w_bits>". With `print` set, "abit_width<in_bits>",
// "w_bit_width<w_bits>" and "K<K>" go to standard output first and, at 24 bits,
// "shift<p>" after them, each on a line of its own and flushed.
BRELAN_EXPORT std::int64_t bit_width_pre_shift(int in_bits, int w_bits, std::int64_t k, bool print);

// The smallest k in 0 .. 63 for which shift_right(shift_left(largest, pre_shift), k) is at
// most 2^31 - 1: the right shift that keeps a multiplier table whose largest (signed)
// entry is `largest` within 31 bits once it is multiplied by 2^pre_shift. A negative or
// small largest entry gives 0.
BRELAN_EXPORT int headroom_shift(std::int64_t largest, int pre_shift);
// The same for a table: its largest entry; 0 for an empty one.
BRELAN_EXPORT int headroom_shift(const std::vector<std::int64_t>& table, int pre_shift);

// ---------------------------------------------------------------------------------------
// Wrapping and saturating integer arithmetic

// Two's-complement sums, differences and products of 32- or 64-bit integers that wrap
// like a datapath of that width (computed in the unsigned type, so no overflow occurs).
template <typename T>
T wrap_add(T a, T b) {
  static_assert(std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>);
  using U = std::make_unsigned_t<T>;
  return static_cast<T>(static_cast<U>(a) + static_cast<U>(b));
}
template <typename T>
T wrap_sub(T a, T b) {
  static_assert(std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>);
  using U = std::make_unsigned_t<T>;
  return static_cast<T>(static_cast<U>(a) - static_cast<U>(b));
}
template <typename T>
T wrap_mul(T a, T b) {
  static_assert(std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>);
  using U = std::make_unsigned_t<T>;
  return static_cast<T>(static_cast<U>(a) * static_cast<U>(b));
}

// a + b and a * b in a kernel's element type: int wraps like the 32-bit datapath, float
// and double follow IEEE.
template <typename T>
T element_add(T a, T b) {
  if constexpr (std::is_same_v<T, int>)
    return wrap_add<std::int32_t>(a, b);
  else
    return a + b;
}
template <typename T>
T element_mul(T a, T b) {
  if constexpr (std::is_same_v<T, int>)
    return wrap_mul<std::int32_t>(a, b);
  else
    return a * b;
}

// a + b and a * b saturated to the 64-bit range.
inline std::int64_t saturate_add64(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum))
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return sum;
}
inline std::int64_t saturate_mul64(std::int64_t a, std::int64_t b) {
  std::int64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product))
    return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  return product;
}

// The offset c1_int * 2^-shift_c1 brought to the accumulator's scale 2^-shift_c0: shifted
// left (saturating) when shift_c0 is the larger, else right (flooring; 0 or -1 from a
// difference of 64 on, so a zero offset stays 0).
inline std::int64_t offset_at_shift(std::int32_t c1_int, std::int32_t shift_c0, std::int32_t shift_c1) {
  const std::int64_t difference = static_cast<std::int64_t>(shift_c0) - shift_c1;
  if (difference > 0) return shift_left(c1_int, difference > 64 ? 64 : static_cast<int>(difference));
  return shift_right(c1_int, -difference > 64 ? 64 : static_cast<int>(-difference));
}

// A 64-bit value limited to the 32-bit range.
inline std::int32_t saturate_int32(std::int64_t value) {
  if (value > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (value < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}

}  // namespace wesk::cpu

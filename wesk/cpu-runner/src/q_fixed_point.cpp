/*
 * Shifts 64-bit fixed-point values by signed counts and picks the shifts that keep sums within 32
 * bits. A negative count shifts the other way, so the public functions route through left, which
 * saturates at the 64-bit limits, and right, which rounds toward minus infinity. The rounding
 * shift breaks ties to even, and the clamping one builds on it.
 */
#include "q_fixed_point.h"

#include <glog/logging.h>

#include <algorithm>
#include <cmath>
#include <iostream>

namespace wesk::cpu {

namespace {

constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();

// The magnitude of a negative count, without overflow at INT_MIN.
std::int64_t flipped(int count) { return -static_cast<std::int64_t>(count); }

std::int64_t left(std::int64_t value, std::int64_t count) {
  if (value == 0 || count == 0) return value;
  if (count >= 63) {
    // Only -1 << 63 fits.
    if (count == 63 && value == -1) return kMin64;
    return value > 0 ? kMax64 : kMin64;
  }
  if (value > (kMax64 >> count)) return kMax64;
  if (value < (kMin64 >> count)) return kMin64;
  // Shifting as unsigned avoids undefined behaviour for negative values; the checks above have
  // ruled out overflow.
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(value) << count);
}

std::int64_t right(std::int64_t value, std::int64_t count) {
  // C++ leaves shifts by 64 or more undefined, so the sign fill is returned directly.
  if (count >= 64) return value < 0 ? -1 : 0;
  return value >> count;
}

}  // namespace

std::int64_t shift_left(std::int64_t value, int count) {
  return count >= 0 ? left(value, count) : right(value, flipped(count));
}

std::int64_t shift_right(std::int64_t value, int count) {
  return count >= 0 ? right(value, count) : left(value, flipped(count));
}

std::int64_t shift_round_even(std::int64_t value, int count) {
  if (count < 0) return left(value, flipped(count));
  if (count == 0) return value;
  if (count >= 64) return 0;
  const std::int64_t q = value >> count;
  const std::uint64_t bits = static_cast<std::uint64_t>(value);
  const bool half = ((bits >> (count - 1)) & 1u) != 0;
  const bool below = (bits & ((std::uint64_t{1} << (count - 1)) - 1u)) != 0;
  // q is the floor, so rounding only ever adds 1: 5 by 1 gives q = 2, a tie, and stays 2; 7 by 1
  // gives 3 and becomes 4; -5 by 1 gives -3 and becomes -2.
  return half && (below || (q & 1) != 0) ? q + 1 : q;
}

std::int32_t shift_round_clamp(std::int64_t value, int count, std::int32_t upper, std::int32_t lower) {
  std::int64_t q = shift_round_even(value, count);
  q = std::min<std::int64_t>(q, upper);
  q = std::max<std::int64_t>(q, lower);
  return static_cast<std::int32_t>(q);
}

std::int64_t bit_width_pre_shift(int in_bits, int w_bits, std::int64_t k, bool print) {
  if (print) {
    std::cout << "abit_width" << in_bits << std::endl;
    std::cout << "w_bit_width" << w_bits << std::endl;
    std::cout << "K" << k << std::endl;
  }
  const int sum = in_bits + w_bits;
  if (sum < 24) return 0;
  if (sum > 24) LOG(FATAL) << "Unsupported bit_width " << in_bits << " " << w_bits;
  // log2 of a count below 2 is 0 or undefined; no accumulation that short needs a shift.
  std::int64_t p = 0;
  // For k = 1000, log2 rounds up to 10 and p is 2; up to 256 it is 0, and above 16384 it stays at
  // 7.
  if (k >= 2) p = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::ceil(std::log2(static_cast<double>(k)))) - 8, 0, 7);
  if (print) std::cout << "shift" << p << std::endl;
  return p;
}

int headroom_shift(std::int64_t largest, int pre_shift) {
  const std::int64_t scaled = shift_left(largest, pre_shift);
  // A largest value of 2^31 needs k = 1.
  for (int k = 0; k < 64; ++k)
    if (right(scaled, k) <= std::numeric_limits<std::int32_t>::max()) return k;
  return 0;
}

int headroom_shift(const std::vector<std::int64_t>& table, int pre_shift) {
  if (table.empty()) return 0;
  return headroom_shift(*std::max_element(table.begin(), table.end()), pre_shift);
}

}  // namespace wesk::cpu

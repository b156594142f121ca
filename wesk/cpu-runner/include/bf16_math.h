#pragma once

// The bfloat16 arithmetic of the CPU kernels that emulate a bfloat16 vector unit.
//
// Storage: a bfloat16 element of a CPUTensorBuffer is a float whose low 16 bits are 0, the
// pattern in its upper half (copy_in puts it there, copy_out takes it from there). Every
// kernel reads and writes bfloat16 data in that form, casts and the hard softmax included;
// bf16_from_bits and bf16_bits convert to and from the 16-bit pattern.
//
// Roundings to bfloat16 precision, each a float with the low 16 bits cleared:
//   round_to_bf16        nearest, ties to even, on the bit pattern alone (no special case
//                        for NaN, infinities or subnormals; a carry out of the largest
//                        finite value gives infinity)
//   round_to_bfloat16    (cpu_util.h) the same for normal numbers, NaN quieted, zeros to +0,
//                        subnormals flushed to a zero of their sign
//   truncate_to_bf16     toward zero (the low half dropped)
//   round_to_bf16_normal nearest for values with a nonzero exponent field, truncation for
//                        zeros and subnormals
//
// All arithmetic here is single precision unless stated, each operation rounded on its own:
// the sources of the CPU runner build with -ffp-contract=off, so no multiply and add are
// fused behind the kernels' back.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "cpu_util.h"
#include "tarq/export.h"

namespace wesk::cpu {

inline std::uint32_t float_bits(float value) { return std::bit_cast<std::uint32_t>(value); }
inline float float_from_bits(std::uint32_t bits) { return std::bit_cast<float>(bits); }

// The float of a bfloat16 pattern, and the pattern (upper half) of a float.
inline float bf16_from_bits(std::uint16_t pattern) { return float_from_bits(static_cast<std::uint32_t>(pattern) << 16); }
inline std::uint16_t bf16_bits(float value) { return static_cast<std::uint16_t>(float_bits(value) >> 16); }

// Biased exponent field of a float, the sign ignored.
inline int exponent_field(float value) { return static_cast<int>((float_bits(value) >> 23) & 0xFFu); }

inline float round_to_bf16(float value) {
  std::uint32_t u = float_bits(value);
  if ((u & 0x8000u) != 0 && ((u & 0xFFFFu) > 0x8000u || (u & 0x10000u) != 0)) u += 0x10000u;
  return float_from_bits(u & 0xFFFF0000u);
}

inline float truncate_to_bf16(float value) { return float_from_bits(float_bits(value) & 0xFFFF0000u); }

inline float round_to_bf16_normal(float value) {
  std::uint32_t u = float_bits(value);
  if ((u & 0x7F800000u) != 0) u += 0x7FFFu + ((u >> 16) & 1u);
  return float_from_bits(u & 0xFFFF0000u);
}

// a * b + c with both terms first aligned to the larger of c's exponent and the exponent
// the operands give the product (E(a) + E(b) - 127): each addend is rounded to the grid of
// that exponent by adding and taking away a power of two of its sign, as an accumulator
// that aligns mantissas before adding does.
BRELAN_EXPORT float aligned_mac(float a, float b, float c);

// c - a * b as a three-part bfloat16 pipeline forms it: a and -b are each split into three
// bfloat16 parts (hi, mid, lo), the nine partial products are gathered smallest first with
// aligned_mac, and the sum is added to c with one more alignment.
BRELAN_EXPORT float bf16x3_fms(float a, float b, float c);

// 1 / sqrt(x): powf(x, -0.5f) unless USE_QTE_API is 1; then the function "model_invsqrt" of
// the op plug-in "invsqrt" (looked up in the static plug-in table on every call). A plug-in
// that does not open, or one without that function, throws
// brelan::ai::UndefinedSymbolException ("no such function: model_invsqrt; libname invsqrt
// so_name invsqrt.dll " for the missing function), never a silent 0.
BRELAN_EXPORT float invsqrt(float x);

// ---------------------------------------------------------------------------------------
// Sixteen-lane sums

// The hard softmax's lane tree: value j goes into lane j mod 16 (lane = v[j] + lane), then
// the lanes are paired 8, 4, 2, 1 apart (p8[j] = lane[j + 8] + lane[j], and so on), the
// pairing fixed whatever the count.
BRELAN_EXPORT float sum_16lane(const float* values, std::size_t count);
inline float sum_16lane(const std::vector<float>& values) { return sum_16lane(values.data(), values.size()); }

// Sixteen float lanes that squares (or other terms) are spread over by their position
// along an axis: position t (0 or more) adds into lane t mod 16, lane = term + lane.
// start() zeroes the lanes and sets lane 0 (it replaces, not adds).
struct Lanes16 {
  std::array<float, 16> lane{};

  void start(float first) {
    lane.fill(0.0f);
    lane[0] = first;
  }
  void add(std::int64_t position, float term) {
    float& l = lane[static_cast<std::size_t>(position % 16)];
    l = term + l;
  }
};

// How the lanes are reduced to bfloat16 before they are added up.
enum class LaneRounding {
  Plain,    // round_to_bf16
  Special,  // round_to_bfloat16 (NaN, zeros and subnormals handled)
};

// The linear fold of 16 lanes: the running sum starts at 0 and takes r(lane 0), r(lane 1),
// ... r(lane 15) in order (sum = r(lane) + sum), r being the lane rounding; the result is
// rounded once more. The running sum is held as P:
//   float   each sum a float; the result r(sum);
//   double  each sum a double (the rounded lane widened); the result r(float(sum)) widened;
//   int     each sum converted toward zero to int after every addition (the int widened to
//           float plus the rounded lane, saturating); the result r(float(sum)) truncated.
template <typename P>
P fold_16lane(const Lanes16& lanes, LaneRounding rounding) {
  auto r = [rounding](float v) { return rounding == LaneRounding::Plain ? round_to_bf16(v) : round_to_bfloat16(v); };
  if constexpr (std::is_same_v<P, float>) {
    float sum = 0.0f;
    for (float l : lanes.lane) sum = r(l) + sum;
    return r(sum);
  } else if constexpr (std::is_same_v<P, double>) {
    double sum = 0.0;
    for (float l : lanes.lane) sum = static_cast<double>(r(l)) + sum;
    return static_cast<double>(r(static_cast<float>(sum)));
  } else {
    static_assert(std::is_same_v<P, int>, "the partial sums are float, double or int");
    int sum = 0;
    for (float l : lanes.lane) sum = trunc_to_int32(static_cast<float>(sum) + r(l));
    return trunc_to_int32(r(static_cast<float>(sum)));
  }
}

// ---------------------------------------------------------------------------------------
// The hard softmax's reciprocal

// 129 bytes: entry i is the nearest integer to 32768 / (128 + i), minus 128, the 7-bit
// mantissa of 2 / (1 + i / 128) with 128 carrying into the exponent (t[0] = 128, t[128] = 0).
BRELAN_EXPORT const std::array<std::uint8_t, 129>& bf16_recip_table();

// 1 / s from the table: index = bits 16..22 of s plus bit 15 (s's mantissa rounded half up
// to 7 bits), exponent 253 - E(s) (mod 256); the result's low 16 bits are 0. s = 0 gives
// 2^127.
BRELAN_EXPORT float bf16_table_recip(float s);

// ---------------------------------------------------------------------------------------
// Piecewise-linear tanh

// The tanh of the bfloat16 kernels: x truncated to bfloat16, then one of 18 segments
// k * t + b (in double, then the nearest float, then truncated to bfloat16), odd-symmetric,
// 1 from 3 on and -1 from -3 down; (-0.5, 0.5) gives the truncated argument; NaN gives -1.
BRELAN_EXPORT float tanh_bf16_approx(float x);
// The same segments on x itself (not rounded first), the segment value in double, then
// the nearest float, then round_to_bf16; NaN gives -1.
BRELAN_EXPORT float tanh_pwl(float x);

}  // namespace wesk::cpu

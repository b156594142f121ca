#pragma once

#include <cstdint>

// Half-precision (IEEE binary16) conversions with the bits of the processor's conversion
// instructions (F16C and AVX-512 vcvtph2ps, vcvtps2ph with rounding control 0 and the
// default MXCSR), so that a scalar step gives what a vector lane gives.
namespace nimort {

// Exact widening: subnormals are kept, infinities stay infinities; a NaN keeps its sign
// and payload and comes out quiet (bit 22 set), as the instruction makes it.
inline uint32_t fp16_to_fp32_bits(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  const uint32_t exponent = (h >> 10) & 0x1Fu;
  uint32_t mantissa = h & 0x3FFu;
  if (exponent == 0x1F) {
    const uint32_t quiet = mantissa != 0 ? 0x400000u : 0u;
    return sign | 0x7F800000u | quiet | (mantissa << 13);
  }
  if (exponent != 0) return sign | ((exponent + 112) << 23) | (mantissa << 13);
  if (mantissa == 0) return sign;
  // A subnormal m x 2^-24: shift the leading one up to the implicit position.
  uint32_t biased = 113;
  while ((mantissa & 0x400u) == 0) {
    mantissa <<= 1;
    --biased;
  }
  return sign | (biased << 23) | ((mantissa & 0x3FFu) << 13);
}

// Narrowing with round to nearest, ties to even. Magnitudes from 65520 on (infinity
// included) give infinity; small values give subnormals or signed zero; a NaN gives a
// quiet NaN of its sign with the upper ten payload bits.
inline uint16_t fp32_to_fp16_bits(uint32_t b) {
  const uint16_t sign = static_cast<uint16_t>((b >> 16) & 0x8000u);
  const uint32_t magnitude = b & 0x7FFFFFFFu;
  if (magnitude > 0x7F800000u) return static_cast<uint16_t>(sign | 0x7E00u | ((magnitude >> 13) & 0x3FFu));
  if (magnitude >= 0x477FF000u) return static_cast<uint16_t>(sign | 0x7C00u);
  if (magnitude >= 0x38800000u) {
    // Normal in binary16: rebias the exponent by 112, round the low 13 bits away (a
    // carry moves into the exponent, which is the right result).
    const uint32_t rebiased = magnitude - 0x38000000u;
    return static_cast<uint16_t>(sign | ((rebiased + 0xFFFu + ((rebiased >> 13) & 1u)) >> 13));
  }
  const uint32_t biased = magnitude >> 23;
  if (biased < 102) return sign;  // below 2^-25: rounds to zero
  // Subnormal result: the value is m x 2^(biased - 150) = (m >> shift) units of 2^-24.
  const uint32_t m = (magnitude & 0x7FFFFFu) | 0x800000u;
  const uint32_t shift = 126 - biased;  // 14 to 24
  uint32_t q = m >> shift;
  const uint32_t rest = m & ((1u << shift) - 1u);
  const uint32_t half = 1u << (shift - 1);
  if (rest > half || (rest == half && (q & 1u) != 0)) ++q;
  return static_cast<uint16_t>(sign | q);
}

}  // namespace nimort

#pragma once

// The one NaN the float convolutions, the batch normalization and the products store. Which
// NaN a sum or a product ends with depends on the order of its operands in the generated code
// (an input NaN meeting the 0 x Inf of another tap keeps whichever came first, x86 makes its
// own 0xffc00000), so every NaN result is stored as the quiet NaN 0x7fc00000
// (std::numeric_limits<float>::quiet_NaN(); for double 0x7ff8000000000000), whatever the path.

#include <bit>
#include <cstdint>
#include <type_traits>

namespace wesk::cpu {

inline constexpr std::int32_t kCanonicalNaNBits = 0x7fc00000;
inline constexpr std::int64_t kCanonicalNaNBits64 = 0x7ff8000000000000;

inline float canonical(float x) { return x != x ? std::bit_cast<float>(kCanonicalNaNBits) : x; }
inline double canonical(double x) { return x != x ? std::bit_cast<double>(kCanonicalNaNBits64) : x; }

// A vector of floats or doubles in place, by the builtin cast: a vector passed or returned by
// a function would be passed differently by the callers of each target.
template <typename V>
__attribute__((always_inline)) inline void canonicalize(V& x) {
  using Mask = decltype(x != x);
  using Bits = std::remove_cvref_t<decltype(Mask{}[0])>;
  constexpr Bits kBits = sizeof(Bits) == 8 ? Bits(kCanonicalNaNBits64) : Bits(kCanonicalNaNBits);
  const Mask nan = x != x;
  x = __builtin_bit_cast(V, (__builtin_bit_cast(Mask, x) & ~nan) | (nan & (Mask{} + kBits)));
}

// Each of `count` stored floats.
inline void canonicalize_each(float* values, std::int64_t count) {
  for (std::int64_t i = 0; i < count; ++i) values[i] = canonical(values[i]);
}

}  // namespace wesk::cpu

#pragma once

// Element rules the plain loops of the unary kernels and the scalar tails of their vector
// loops share, so that both paths compute each element the same way.

#include <bit>
#include <cstdint>
#include <type_traits>

namespace wesk::cpu {

// h(v) of the hard sigmoid: min(max(v + 3, 0), 6) / 6, NaN giving 0.
inline double hard_sigmoid(double v) {
  double s = v + 3.0;
  s = 0.0 < s ? s : 0.0;
  s = s < 6.0 ? s : 6.0;
  return s / 6.0;
}

// x with its sign bit flipped (float or double): NaN payloads and zeros keep their bits.
template <typename F>
F flip_sign(F x) {
  using Bits = std::conditional_t<sizeof(F) == 4, std::uint32_t, std::uint64_t>;
  return std::bit_cast<F>(std::bit_cast<Bits>(x) ^ (Bits(1) << (sizeof(F) * 8 - 1)));
}

}  // namespace wesk::cpu

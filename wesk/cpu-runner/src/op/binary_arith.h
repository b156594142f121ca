#pragma once

// The element operations of the two-input arithmetic kernels ("div", "binary_mul", "sub",
// "mul"): the narrower operand is converted to the result type Y first, then one operation
// in Y. Integer products and differences wrap around (two's complement); integer division
// truncates toward zero and never traps.

#include <cstdint>
#include <limits>
#include <type_traits>

#include "alg/canonical_nan.h"

namespace wesk::cpu {

template <typename Y, typename A, typename B>
inline Y arith_mul(A a, B b) {
  if constexpr (std::is_same_v<Y, int>)
    return static_cast<int>(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(b));
  else
    return static_cast<Y>(a) * static_cast<Y>(b);
}

// The product as the product kernels store it: every NaN the canonical one. Where two NaNs
// meet, the product keeps the one the generated code puts first, which differs between the
// vector paths and their scalar rests (a difference and a quotient keep a's on every path).
template <typename Y, typename A, typename B>
inline Y stored_product(A a, B b) {
  if constexpr (std::is_floating_point_v<Y>)
    return canonical(arith_mul<Y>(a, b));
  else
    return arith_mul<Y>(a, b);
}

template <typename Y, typename A, typename B>
inline Y arith_sub(A a, B b) {
  if constexpr (std::is_same_v<Y, int>)
    return static_cast<int>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
  else
    return static_cast<Y>(a) - static_cast<Y>(b);
}

// x / 0 is 0 for x = 0, else the int32 bound of x's sign; INT_MIN / -1 is INT_MAX.
inline int int_div(int a, int b) {
  if (b == 0) return a == 0 ? 0 : (a > 0 ? std::numeric_limits<int>::max() : std::numeric_limits<int>::min());
  if (a == std::numeric_limits<int>::min() && b == -1) return std::numeric_limits<int>::max();
  return a / b;
}

template <typename Y, typename A, typename B>
inline Y arith_div(A a, B b) {
  if constexpr (std::is_same_v<Y, int>)
    return int_div(a, b);
  else
    return static_cast<Y>(a) / static_cast<Y>(b);
}

}  // namespace wesk::cpu

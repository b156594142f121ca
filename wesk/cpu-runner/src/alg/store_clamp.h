#pragma once

// The clamp a relu or relu6 makes of each value, which a producer may apply to its results
// as it stores them instead of leaving a pass over its output to the relu: x < 0 becomes
// +0, then (relu6) x > 6 becomes 6. The comparisons are ordered, so NaN and -0.0 stay.

namespace wesk::cpu {

enum class StoreClamp { none, relu, relu6 };

// The clamp of x in place: x a number or a builtin vector of floats of any width, the clamp
// known when compiled or, in the second form, tested once per call.
template <StoreClamp kClamp, typename V>
__attribute__((always_inline)) inline void clamp_each(V& x) {
  if constexpr (kClamp == StoreClamp::none) return;
  x = V{} > x ? V{} : x;
  if constexpr (kClamp == StoreClamp::relu6) {
    const V six = V{} + 6.0f;
    x = six < x ? six : x;
  }
}

template <typename V>
__attribute__((always_inline)) inline void clamp_each(V& x, StoreClamp clamp) {
  if (clamp == StoreClamp::relu) clamp_each<StoreClamp::relu>(x);
  if (clamp == StoreClamp::relu6) clamp_each<StoreClamp::relu6>(x);
}

// The clamp of one value.
template <typename T>
T clamped(T x, StoreClamp clamp) {
  clamp_each(x, clamp);
  return x;
}

}  // namespace wesk::cpu

#pragma once

// The rescale of the fix-point ("-fix") kernels: a stored integer q with fix point f stands
// for q * 2^-f, so a result moves from the input's fix points to the output's by the factor
// 2^(output fix point - input fix points).

#include <cmath>
#include <cstdint>
#include <string>
#include <type_traits>

#include "cpu_util.h"

namespace wesk::cpu {

// 2^shift, computed in double (exact for every shift a double can hold).
inline double fix_scale(int shift) { return std::ldexp(1.0, shift); }

// value * 2^shift (the product in double) stored as T: the int instance rounds by the
// round mode and saturates to [min, max] with round_clamp (the output type's range of
// CPUOPBase); the float and double instances only multiply, converting the product to T.
template <typename T>
T fix_rescale(double value, int shift, const std::string& round_mode, int min, int max) {
  const double scaled = value * fix_scale(shift);
  if constexpr (std::is_same_v<T, int>)
    return round_clamp(round_mode, scaled, min, max);
  else
    return static_cast<T>(scaled);
}

// fix_rescale of each of the `count` values at `data`, in place.
template <typename T>
void fix_rescale_all(T* data, std::int64_t count, int shift, const std::string& round_mode, int min, int max) {
  for (std::int64_t k = 0; k < count; ++k)
    data[k] = fix_rescale<T>(static_cast<double>(data[k]), shift, round_mode, min, max);
}

}  // namespace wesk::cpu

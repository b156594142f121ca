#pragma once

// What the tests of the quantized depthwise and transposed convolutions share: the rescale
// of an exact corrected sum into an output code, in double with ties to even, and data draws.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace qlinear_ref {

// The value of channel c of a per-channel list; a one-value list serves every channel.
template <typename V>
V at(const std::vector<V>& list, int c) {
  return list.size() == 1 ? list[0] : list[static_cast<size_t>(c)];
}

inline int range_min(const std::string& type) { return type == "UINT8" ? 0 : type == "INT16" ? -32768 : -128; }
inline int range_max(const std::string& type) { return type == "UINT8" ? 255 : type == "INT16" ? 32767 : 127; }

// The output code of the corrected sum (x - xz) * (w - wz) + b: y_zero_point + ratio * sum,
// negative sums first taken to 0 (RELU) or times `slope` (LEAKYRELU, PRELU), rounded with
// the zero point (ties to the even code) and clamped to the output type.
inline int requantized(std::int64_t sum, double ratio, const std::string& nonlinear, double slope, int y_zero_point,
                       const std::string& output_type) {
  double real = ratio * static_cast<double>(sum);
  if (sum < 0) {
    if (nonlinear == "RELU") real = 0;
    if (nonlinear == "LEAKYRELU" || nonlinear == "PRELU") real *= slope;
  }
  const double code = std::nearbyint(real + y_zero_point);
  return static_cast<int>(std::clamp(code, static_cast<double>(range_min(output_type)),
                                     static_cast<double>(range_max(output_type))));
}

inline std::vector<int> draw(size_t n, int lo, int hi, std::mt19937& rng) {
  std::uniform_int_distribution<int> d(lo, hi);
  std::vector<int> v(n);
  for (int& e : v) e = d(rng);
  return v;
}

inline size_t count_of(const std::vector<int>& shape) {
  size_t n = 1;
  for (int d : shape) n *= static_cast<size_t>(d);
  return n;
}

}  // namespace qlinear_ref

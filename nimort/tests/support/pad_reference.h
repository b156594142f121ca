#pragma once

// Plain reference of padding for the pad tests: one (before, after) pair of element
// counts per axis, elements placed one by one by their index. Independent of the
// runtime's pad lists and copies.

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace nimort::testing {

using PadPairs = std::vector<std::pair<uint64_t, uint64_t>>;

inline std::vector<uint64_t> reference_padded_shape(const std::vector<uint64_t>& shape, const PadPairs& pairs) {
  std::vector<uint64_t> out(shape.size());
  for (size_t i = 0; i < shape.size(); ++i) out[i] = shape[i] + pairs[i].first + pairs[i].second;
  return out;
}

inline uint64_t reference_elements(const std::vector<uint64_t>& shape) {
  uint64_t n = 1;
  for (const uint64_t d : shape) n *= d;
  return shape.empty() ? 0 : n;
}

// Calls place(dense_offset, padded_offset) in elements for every element of `shape`.
template <typename Place>
void for_each_reference_element(const std::vector<uint64_t>& shape, const PadPairs& pairs, Place&& place) {
  if (reference_elements(shape) == 0) return;
  const std::vector<uint64_t> padded = reference_padded_shape(shape, pairs);
  const size_t rank = shape.size();
  std::vector<uint64_t> index(rank, 0);
  while (true) {
    uint64_t dense = 0;
    uint64_t sparse = 0;
    for (size_t k = 0; k < rank; ++k) {
      dense = dense * shape[k] + index[k];
      sparse = sparse * padded[k] + index[k] + pairs[k].first;
    }
    place(dense, sparse);
    size_t k = rank;
    while (true) {
      if (k == 0) return;
      --k;
      if (++index[k] < shape[k]) break;
      index[k] = 0;
    }
  }
}

// The padded tensor (every padding byte zero) of a dense one.
inline std::vector<uint8_t> reference_pad(const std::vector<uint64_t>& shape, const PadPairs& pairs, uint64_t e,
                                          const uint8_t* dense) {
  std::vector<uint8_t> out(reference_elements(reference_padded_shape(shape, pairs)) * e, 0);
  for_each_reference_element(shape, pairs,
                             [&](uint64_t d, uint64_t p) { std::memcpy(out.data() + p * e, dense + d * e, e); });
  return out;
}

// The dense tensor of `shape` inside a padded one.
inline std::vector<uint8_t> reference_depad(const std::vector<uint64_t>& shape, const PadPairs& pairs, uint64_t e,
                                            const uint8_t* padded) {
  std::vector<uint8_t> out(reference_elements(shape) * e, 0);
  for_each_reference_element(shape, pairs,
                             [&](uint64_t d, uint64_t p) { std::memcpy(out.data() + d * e, padded + p * e, e); });
  return out;
}

// memcmp that accepts the null data pointer of an empty vector.
inline bool same_bytes(const void* a, const void* b, size_t n) { return n == 0 || std::memcmp(a, b, n) == 0; }

// Bytes that differ from 0 to 255 in a pattern that does not repeat at short periods.
inline std::vector<uint8_t> pattern_bytes(size_t n, uint32_t seed = 1) {
  std::vector<uint8_t> out(n);
  uint32_t x = seed * 2654435761u + 12345u;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    out[i] = static_cast<uint8_t>(x >> 24);
  }
  return out;
}

}  // namespace nimort::testing

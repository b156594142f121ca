#pragma once

// The walk the data-movement kernels share: output elements in row-major order of a box,
// each read from a source position that moves by a fixed step per dimension. Rows of the
// last dimension are handed out whole.

#include <algorithm>
#include <cstdint>
#include <vector>

namespace wesk::cpu {

// Entry k: the product of shape[k] .. shape[n - 1]; entry n is 1. Entry 0 is the element
// count, entry k + 1 the row-major stride of dim k.
inline std::vector<std::int64_t> tail_counts(const std::vector<int>& shape) {
  std::vector<std::int64_t> tail(shape.size() + 1, 1);
  for (size_t k = shape.size(); k-- > 0;) tail[k] = tail[k + 1] * shape[k];
  return tail;
}

// For the output elements a in [start, end) of a box of `extents` (row-major, at least one
// dim), with coordinates x: calls run(a, base + sum of x[k] * steps[k], count, steps[n - 1])
// once per stretch of `count` elements along the last dim.
template <typename Run>
void walk_box(const std::vector<int>& extents, const std::vector<std::int64_t>& steps, std::int64_t base,
              std::int64_t start, std::int64_t end, Run run) {
  const size_t n = extents.size();
  if (start >= end) return;
  std::vector<std::int64_t> x(n, 0);
  std::int64_t rest = start;
  std::int64_t src = base;
  for (size_t k = n; k-- > 0;) {
    x[k] = rest % extents[k];
    rest /= extents[k];
    src += x[k] * steps[k];
  }
  const std::int64_t last = extents[n - 1];
  const std::int64_t last_step = steps[n - 1];
  std::int64_t a = start;
  while (a < end) {
    const std::int64_t count = std::min(last - x[n - 1], end - a);
    run(a, src, count, last_step);
    a += count;
    src += count * last_step;
    x[n - 1] += count;
    // Carry into the outer dims once the row is done.
    for (size_t k = n - 1; k > 0 && x[k] == extents[k]; --k) {
      src -= x[k] * steps[k];
      x[k] = 0;
      ++x[k - 1];
      src += steps[k - 1];
    }
  }
}

}  // namespace wesk::cpu

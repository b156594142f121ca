#pragma once

// The median of a benchmark's measured values (the mean of the middle two for an even
// count, 0 for none): what the summaries print over repetitions and rounds.

#include <algorithm>
#include <vector>

namespace brelan::bench {

inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t m = values.size() / 2;
  return values.size() % 2 ? values[m] : 0.5 * (values[m - 1] + values[m]);
}

}  // namespace brelan::bench

#pragma once

// PoolFix<T>, the kernel of "pool-fix": max or average pooling ("type" "MAX" / "AVG") of
// fixed-point maps. The average is the window sum times avg_pool_factor of the window (no
// count rules); every result is then moved from the input's fix point to the output's, and
// in the int instance rounded by the output's round mode and saturated to its range.

#include <cstdint>
#include <vector>

#include "op/avg_pool.h"
#include "op/max_pool.h"

namespace wesk::cpu {

// d / 2^c approximating 1 / n.
struct ReciprocalMultiplier {
  std::int64_t d = 0;
  int c = 0;
};

// The smallest shift c below ceil(log2(128 * n)) whose rounded multiplier d = round(2^c / n)
// (halves away from zero) comes closest to 1 / n (as a float); {0, 0} for n below 1. The
// average pooling factor and the mean reduction's multiplier both come from it.
BRELAN_EXPORT ReciprocalMultiplier reciprocal_multiplier(std::int64_t n);

// The averaging factor of a window {k0, k1} (height and width, either order): the fixed
// pairs of the square windows 3, 5, 6, 7 and 14, else reciprocal_multiplier(k0 * k1), as
// the float d / 2^c. Fatal for fewer than two entries.
BRELAN_EXPORT float avg_pool_factor(const std::vector<int>& kernel);

template <typename T>
class BRELAN_EXPORT PoolFix : public AvgPool<T>, public MaxPool<T> {
 public:
  PoolFix(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

  void calculate() override;

  int shift() const { return shift_; }
  float scale() const { return scale_; }

 protected:
  void avg_pool_fix();
  void max_pool_fix();

  std::int32_t fp_input_ = 0;
  std::int32_t fp_output_ = 0;
  std::int32_t shift_ = 0;
  float scale_ = 1.0f;
};

extern template class PoolFix<int>;
extern template class PoolFix<float>;
extern template class PoolFix<double>;

}  // namespace wesk::cpu

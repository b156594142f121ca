#pragma once

// The fixed-point reductions "reduction_max-fix", "reduction_mean-fix", "reduction_min-fix"
// and "reduction_sum-fix": the plain reduction of the same kind, then every value of the
// working copy moved from the input's fix point to the output's by 2^(fp_out - fp_in); the
// int instance rounds under the output's round mode and saturates to its range. The int
// mean is rounded that way instead of truncated.

#include <cstdint>

#include "op/reduce_base.h"

namespace wesk::cpu {

// The fix points of a fixed-point reduction and its rescaling of the working copy.
struct ReduceFixPoints {
  std::int32_t fp_input = 0;
  std::int32_t fp_output = 0;
  std::int32_t shift = 0;
  float scale = 1.0f;
};

// The "fix_point" attributes of the op's input and output tensors.
BRELAN_EXPORT ReduceFixPoints reduce_fix_points(const tarq::Op* op);

template <template <typename> class Base, typename T>
class BRELAN_EXPORT ReduceFixOf : public Base<T> {
 public:
  ReduceFixOf(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

  void reduce() override;

  int shift() const { return shift_; }
  float scale() const { return scale_; }

 protected:
  std::int32_t fp_input_ = 0;
  std::int32_t fp_output_ = 0;
  std::int32_t shift_ = 0;
  float scale_ = 1.0f;
};

template <typename T>
using ReduceMaxFix = ReduceFixOf<ReduceMax, T>;
template <typename T>
using ReduceMinFix = ReduceFixOf<ReduceMin, T>;
template <typename T>
using ReduceSumFix = ReduceFixOf<ReduceSum, T>;
template <typename T>
using ReduceMeanFix = ReduceFixOf<ReduceMean, T>;

extern template class ReduceFixOf<ReduceMax, int>;
extern template class ReduceFixOf<ReduceMax, float>;
extern template class ReduceFixOf<ReduceMax, double>;
extern template class ReduceFixOf<ReduceMin, int>;
extern template class ReduceFixOf<ReduceMin, float>;
extern template class ReduceFixOf<ReduceMin, double>;
extern template class ReduceFixOf<ReduceSum, int>;
extern template class ReduceFixOf<ReduceSum, float>;
extern template class ReduceFixOf<ReduceSum, double>;
extern template class ReduceFixOf<ReduceMean, int>;
extern template class ReduceFixOf<ReduceMean, float>;
extern template class ReduceFixOf<ReduceMean, double>;

}  // namespace wesk::cpu

/*
 * Adds a fix point rescaling to the plain reductions. The base's calculate() reaches the override
 * of reduce(), which folds the working copy and rescales it in place before the base gathers the
 * results.
 */
#include "op/reduce_fix.h"

#include <cmath>
#include <type_traits>

#include "cpu_helper.h"
#include "cpu_util.h"

namespace wesk::cpu {

// Both tensors must exist; the constructor below calls this after its base has checked them. With
// fix points 4 in and 6 out, shift is 2 and scale 4, so a stored 5 (5/16) becomes 20 (20/64).
ReduceFixPoints reduce_fix_points(const tarq::Op* op) {
  ReduceFixPoints f;
  f.fp_input = find_input_tensor(op, "input", 0)->get_attr<int>("fix_point");
  f.fp_output = op->get_output_tensor()->get_attr<int>("fix_point");
  f.shift = f.fp_output - f.fp_input;
  f.scale = static_cast<float>(std::pow(2.0, f.shift));
  return f;
}

template <template <typename> class Base, typename T>
ReduceFixOf<Base, T>::ReduceFixOf(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                                  CPUTensorBuffer* output)
    : Base<T>(subgraph, op, std::move(inputs), output) {
  const ReduceFixPoints f = reduce_fix_points(op);
  fp_input_ = f.fp_input;
  fp_output_ = f.fp_output;
  shift_ = f.shift;
  scale_ = f.scale;
}

template <template <typename> class Base, typename T>
void ReduceFixOf<Base, T>::reduce() {
  double p = 1.0;
  float q = 1.0f;
  // The mean takes only the sum and its factors, because ReduceMean's own reduce() would truncate
  // ints before the rescaling. A sum of 7 over 2 elements at scale 2 gives about 7, where
  // truncating first would give 6.
  if constexpr (std::is_same_v<Base<T>, ReduceMean<T>>) {
    this->sum_with_factor(p, q);
  } else {
    Base<T>::reduce();
  }
  const std::int64_t num = this->fmap_i_.num();
  for (std::int64_t i = 0; i < num; ++i) {
    T& x = this->data_in_[i];
    double v = static_cast<double>(x);
    if constexpr (std::is_same_v<Base<T>, ReduceMean<T>>) v = (v * p) / static_cast<double>(q);
    v = v * static_cast<double>(scale_);
    if constexpr (std::is_same_v<T, int>)
      x = round_clamp(this->round_mode_, v, this->data_min_, this->data_max_);
    else
      x = static_cast<T>(v);
  }
}

template class ReduceFixOf<ReduceMax, int>;
template class ReduceFixOf<ReduceMax, float>;
template class ReduceFixOf<ReduceMax, double>;
template class ReduceFixOf<ReduceMin, int>;
template class ReduceFixOf<ReduceMin, float>;
template class ReduceFixOf<ReduceMin, double>;
template class ReduceFixOf<ReduceSum, int>;
template class ReduceFixOf<ReduceSum, float>;
template class ReduceFixOf<ReduceSum, double>;
template class ReduceFixOf<ReduceMean, int>;
template class ReduceFixOf<ReduceMean, float>;
template class ReduceFixOf<ReduceMean, double>;

}  // namespace wesk::cpu

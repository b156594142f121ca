/*
 * Evaluates exp, sigmoid and tanh on fix-point data through the Eltwise base. The constructor
 * takes the input and output scales from the tensors' "fix_point" attributes, and each op's
 * eltwise_range passes its real-valued function to the shared apply, which scales in, evaluates
 * and scales out.
 */
#include "op/unary_fix.h"

#include <glog/logging.h>

#include <cmath>
#include <type_traits>

#include "cpu_helper.h"
#include "cpu_util.h"

namespace wesk::cpu {

template <typename T>
UnaryFixBase<T>::UnaryFixBase(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                              CPUTensorBuffer* output)
    : Eltwise<T>(subgraph, op, std::move(inputs), output, typename Eltwise<T>::AsBase{}) {
  const tarq::Tensor* tarq_tensor_i = find_input_tensor(op, "input", 0);
  CHECK(tarq_tensor_i != nullptr);
  fix_point_in_ = tarq_tensor_i->get_attr<int>("fix_point");
  const tarq::Tensor* tarq_tensor_o = op->get_output_tensor();
  CHECK(tarq_tensor_o != nullptr);
  fix_point_out_ = tarq_tensor_o->get_attr<int>("fix_point");
  shift_in_ = fix_point_in_;
  // Negated because apply divides on both sides: dividing by 2^-n multiplies by 2^n.
  shift_out_ = -fix_point_out_;
  // The element kernel reads input 0 at every output index.
  check_same_count(this->fmap_i_[0].count(), this->fmap_o_.count());
}

template <typename T>
void UnaryFixBase<T>::print_param() {
  this->fmap_i_[0].to_string();
  this->fmap_o_.to_string();
  CpuRunnerSettings::instance().get_run_mode();
}

// Handles the half-open range [start, end) and writes no element outside it. For sigmoid with
// input position 4 and output position 7, a stored 16 becomes 1.0, then about 0.731, then about
// 93.58 before rounding. This body is visible only in this source file, so the element functions
// that call it are defined here too.
template <typename T>
template <typename F>
void UnaryFixBase<T>::apply(std::uint32_t start, std::uint32_t end, F f) {
  if (start >= end) return;
  const float p = static_cast<float>(std::pow(2.0, shift_in_));
  const float q = static_cast<float>(std::pow(2.0, shift_out_));
  const T* in = this->data_in_[0];
  for (std::uint32_t i = start; i < end; ++i) {
    const float u = static_cast<float>(in[i]) / p;
    const float v = f(u) / q;
    // Only int results are rounded and clamped; float and double keep the scaled value with its
    // fraction.
    if constexpr (std::is_same_v<T, int>)
      this->data_out_[i] = round_clamp(this->round_mode_, static_cast<double>(v), this->data_min_, this->data_max_);
    else
      this->data_out_[i] = static_cast<T>(v);
  }
}

template <typename T>
void UnaryExpFix<T>::eltwise_range(std::uint32_t start, std::uint32_t end) {
  this->apply(start, end, [](float u) { return std::exp(u); });
}

template <typename T>
void UnarySigmoidFix<T>::eltwise_range(std::uint32_t start, std::uint32_t end) {
  this->apply(start, end, [](float u) {
    // A strongly negative u makes e infinite, and the quotient then falls to 0 without a special
    // case.
    const float e = std::exp(-u);
    return static_cast<float>(1.0 / (static_cast<double>(e) + 1.0));
  });
}

template <typename T>
void UnaryTanhFix<T>::eltwise_range(std::uint32_t start, std::uint32_t end) {
  // The library tanh levels off at -1 and 1 by itself, so no overflow guard is needed, unlike a
  // quotient of exponentials.
  this->apply(start, end, [](float u) { return std::tanh(u); });
}

template class UnaryFixBase<int>;
template class UnaryFixBase<float>;
template class UnaryFixBase<double>;
template class UnaryExpFix<int>;
template class UnaryExpFix<float>;
template class UnaryExpFix<double>;
template class UnarySigmoidFix<int>;
template class UnarySigmoidFix<float>;
template class UnarySigmoidFix<double>;
template class UnaryTanhFix<int>;
template class UnaryTanhFix<float>;
template class UnaryTanhFix<double>;

}  // namespace wesk::cpu

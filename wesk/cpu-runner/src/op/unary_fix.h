#pragma once

// exp, sigmoid and tanh of fix-point tensors, over Eltwise<T> (its shapes, task split, read
// and checks): element i of input 0 is scaled down by 2^(the input's "fix_point"), the
// function is taken in single precision, and the result is scaled up by 2^(the output's
// "fix_point"); the int instance rounds it by the round mode into the output range.
//   UnaryExpFix      "exp-fix"      expf(u)
//   UnarySigmoidFix  "sigmoid-fix"  1 / (expf(-u) + 1), the sum and quotient in double
//   UnaryTanhFix     "tanh-fix"     tanhf(u)

#include <cstdint>
#include <utility>

#include "op/eltwise.h"

namespace wesk::cpu {

// What the three kernels share: the fix points of input 0 and of the output.
template <typename T>
class BRELAN_EXPORT UnaryFixBase : public Eltwise<T> {
 public:
  UnaryFixBase(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

  void print_param() override;

  int fix_point_in() const { return fix_point_in_; }
  int fix_point_out() const { return fix_point_out_; }
  int shift_in() const { return shift_in_; }
  int shift_out() const { return shift_out_; }

 protected:
  // Output elements [start, end) from input 0 through the float function f.
  template <typename F>
  void apply(std::uint32_t start, std::uint32_t end, F f);

  int fix_point_in_ = 0;
  int fix_point_out_ = 0;
  // The input is divided by 2^shift_in_, the function value by 2^shift_out_.
  int shift_in_ = 0;
  int shift_out_ = 0;
};

template <typename T>
class BRELAN_EXPORT UnaryExpFix : public UnaryFixBase<T> {
 public:
  using UnaryFixBase<T>::UnaryFixBase;
  void eltwise_range(std::uint32_t start, std::uint32_t end) override;
};

template <typename T>
class BRELAN_EXPORT UnarySigmoidFix : public UnaryFixBase<T> {
 public:
  using UnaryFixBase<T>::UnaryFixBase;
  void eltwise_range(std::uint32_t start, std::uint32_t end) override;
};

template <typename T>
class BRELAN_EXPORT UnaryTanhFix : public UnaryFixBase<T> {
 public:
  using UnaryFixBase<T>::UnaryFixBase;
  void eltwise_range(std::uint32_t start, std::uint32_t end) override;
};

extern template class UnaryFixBase<int>;
extern template class UnaryFixBase<float>;
extern template class UnaryFixBase<double>;
extern template class UnaryExpFix<int>;
extern template class UnaryExpFix<float>;
extern template class UnaryExpFix<double>;
extern template class UnarySigmoidFix<int>;
extern template class UnarySigmoidFix<float>;
extern template class UnarySigmoidFix<double>;
extern template class UnaryTanhFix<int>;
extern template class UnaryTanhFix<float>;
extern template class UnaryTanhFix<double>;

}  // namespace wesk::cpu

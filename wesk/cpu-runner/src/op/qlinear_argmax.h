#pragma once

// Qlinear_ArgMax<T>, the kernel of "qlinear-argmax": for every position outside "axis" the
// index along it of the largest stored value (the first of equal maxima; a NaN never becomes
// the maximum), written as T into a dense outer x inner array. The input is compared in the
// words its buffer holds (int, float or double), whatever T the output chose.

#include <cstdint>
#include <vector>

#include "cpu_op_base.h"
#include "cpu_op_choice.h"

namespace wesk::cpu {

template <typename T>
class BRELAN_EXPORT Qlinear_ArgMax : public CPUOPBase {
 public:
  // Fatal, besides the tensor checks (at most 6 dims), for an "axis" other than -1 or one in
  // [0, rank), and an output of another count than outer x inner.
  Qlinear_ArgMax(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

  void calculate() override;
  void print_param() override {}
  // One input; the output has the input's dims with the axis kept as 1 or dropped.
  void check_param() override;
  void read() override;

  int axis() const { return axis_; }

 protected:
  std::vector<int> fmap_i_;
  std::vector<int> fmap_o_;
  int axis_ = 0;
  const void* data_in_ = nullptr;
  T* data_out_ = nullptr;

 private:
  template <typename In>
  void arg_max(const In* in);

  std::int64_t outer_ = 1;
  std::int64_t inner_ = 1;
  Elem input_elem_ = Elem::Int;
};

extern template class Qlinear_ArgMax<int>;
extern template class Qlinear_ArgMax<float>;
extern template class Qlinear_ArgMax<double>;

}  // namespace wesk::cpu

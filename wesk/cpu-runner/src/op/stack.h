#pragma once

// Stack<T>, the kernel of "stack": N tensors of one shape (N at least 2) joined into one
// with a new dim of size N at "axis" (negative counts from the end of the inputs' rank).
// Inputs of rank 1 to 3; the new dim may stand anywhere but last. Elements are moved bit
// for bit.

#include <cstdint>
#include <vector>

#include "cpu_op_base.h"

namespace wesk::cpu {

template <typename T>
class BRELAN_EXPORT Stack : public CPUOPBase {
 public:
  // Fatal for fewer than two inputs, a missing tensor, inputs of another data type or
  // shape than input 0, a rank or axis the kernels do not serve, an output shape other
  // than theirs and input buffers of another element width.
  Stack(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

  void calculate() override;
  void print_param() override {}
  // The input shape checks.
  void check_param() override;
  // Binds every input buffer (each must hold input 0's element count) and the output.
  void read() override;

 private:
  // Every input has input 0's shape.
  void check_shapes() const;
  // The axis and output shape checks of the kernel of the inputs' rank.
  void check_layout() const;

  std::vector<std::vector<int>> fmap_i_;
  std::vector<int> fmap_o_;
  int input_num_ = 0;
  int axis_ = 0;
  std::vector<const T*> data_in_ptrs_;
  T* data_out_ptr_ = nullptr;
};

extern template class Stack<int>;
extern template class Stack<float>;
extern template class Stack<double>;

}  // namespace wesk::cpu

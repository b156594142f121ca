#pragma once

// Concat<T>, the kernel of "concat": the tensors of "input", in list order, joined along
// "axis" (negative counts from the end) into the output; whole contiguous blocks are
// copied, never converted. ConcatFix<T> ("concat-fix") brings every element from its
// input's fix point to the output's while it is copied.

#include <cstdint>
#include <vector>

#include "cpu_dimension.h"
#include "cpu_op_base.h"

namespace wesk::cpu {

template <typename T>
class BRELAN_EXPORT Concat : public CPUOPBase {
 public:
  // Fatal for no input, a missing tensor, more than 5 dims, an axis outside [-rank, rank),
  // inputs whose rank or dims off the axis differ from the output's, axis dims that do not
  // sum to the output's, and input buffers of another element width.
  Concat(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

  void calculate() override;
  void print_param() override;
  // The shape checks of the constructor, again.
  void check_param() override;
  // Binds every input buffer (each must hold its shape's elements) and the output.
  void read() override;

  // Every input in turn on the calling thread.
  virtual void concat_normal();

 protected:
  // One task per input, waited for in start order.
  virtual void concat_thread();
  // Copies input k into the output, its part starting at axis position `at`.
  void copy_input(int k, int at);
  // Moves `count` contiguous elements of input k; ConcatFix rescales them.
  virtual void copy_run(int k, const T* src, T* dst, std::int64_t count);

  std::vector<Dimension> fmap_i_;
  Dimension fmap_o_;
  int input_num_ = 0;
  int axis_ = 0;
  std::vector<const T*> data_in_;
  T* data_out_ = nullptr;
  int thread_num_ = 0;
};

template <typename T>
class BRELAN_EXPORT ConcatFix : public Concat<T> {
 public:
  // The checks of Concat<T>; "fix_point" of every tensor unless "qdq_enabled" is true.
  ConcatFix(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

  void read() override;

 protected:
  void copy_run(int k, const T* src, T* dst, std::int64_t count) override;

  std::vector<int> fp_inputs_;
  int fp_output_ = 0;
  std::vector<int> shift_;
};

extern template class Concat<int>;
extern template class Concat<float>;
extern template class Concat<double>;
extern template class ConcatFix<int>;
extern template class ConcatFix<float>;
extern template class ConcatFix<double>;

}  // namespace wesk::cpu

#pragma once

// DepthwiseFix<T>, the kernel of "depthwise-fix": the inputs ("input", one or more), each at
// its own fix point, added ("ADD") or multiplied ("MUL") element by element into the
// output's fix point. An input dim of 1 where the output's is larger repeats the input
// along it. T (int, float or double) is the element type of every input and of the output:
// int rounds by the output's round mode and saturates to its range, float and double store
// the scaled value as it is.
//
// ADD scales every input to the smallest fix point m (exact powers of two), sums, and
// scales the sum by 2^(fp_out - m); MUL multiplies the raw values and scales the product by
// 2^(fp_out - the sum of the fix points).
//
// Fatal at construction, besides the shape texts: a "type" other than ADD or MUL once
// upper-cased, an input with another number of dims than the output, and an input or
// output buffer of other elements than T's.

#include <cstdint>
#include <string>
#include <vector>

#include "cpu_dimension.h"
#include "cpu_op_base.h"

namespace wesk::cpu {

template <typename T>
class BRELAN_EXPORT DepthwiseFix : public CPUOPBase {
 public:
  DepthwiseFix(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);
  ~DepthwiseFix() override;

  // The input argument the kernel reads.
  static const std::vector<std::string> input_names_;

  // Run modes 1 and 3: depthwise_thread; any other: calculate_range over all elements.
  void calculate() override;
  void print_param() override {}
  // At least one input argument; every input dim equal to the output's or 1.
  void check_param() override;
  // Binds the buffers (each must hold its shape's elements) and fills the output with the
  // type's identity.
  void read() override;
  // The output's element count; not recorded.
  std::int64_t get_workload() override;

  // The output elements [start, end); nothing when start >= end.
  virtual void calculate_range(std::uint32_t start, std::uint32_t end);
  // calculate_range over thread_num_ tasks of chunk_size_ elements each.
  void depthwise_thread();

 protected:
  // The element of input j that output element o meets.
  std::int64_t input_offset(std::size_t j, std::uint32_t o) const;

  std::vector<Dimension> fmap_i_;
  Dimension fmap_o_{std::vector<int>{1}};
  std::string type_;
  std::int32_t input_num_ = 0;
  bool broadcast_ = false;
  std::vector<std::int32_t> fp_inputs_;
  std::int32_t fp_out_ = 0;
  std::vector<std::int32_t> shifts_;
  std::int32_t shift_out_ = 0;
  std::vector<const T*> data_in_;
  T* data_out_ = nullptr;
  std::int32_t thread_num_ = 0;
  std::int32_t chunk_size_ = 0;
};

extern template class DepthwiseFix<int>;
extern template class DepthwiseFix<float>;
extern template class DepthwiseFix<double>;

}  // namespace wesk::cpu

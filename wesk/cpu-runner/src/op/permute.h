#pragma once

// Permute<T>, the kernel of "permute" and "transpose": output dim j is input dim
// "order"[j]. Elements are copied bit for bit.

#include <cstdint>
#include <vector>

#include "cpu_op_base.h"

namespace wesk::cpu {

template <typename T>
class BRELAN_EXPORT Permute : public CPUOPBase {
 public:
  // Fatal for a missing tensor, rank 0, an "order" that is no permutation of the input's
  // dims (rank 2 and above; rank 1 is copied whatever it holds), an output shape other
  // than the permuted input shape and an input buffer of another element width.
  Permute(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

  void calculate() override;
  // Binds the buffers; the input must hold its shape's elements (fatal otherwise).
  void read() override;

 private:
  // The permutations that move the innermost input dim off the last output dim.
  void transpose_tiles(const std::vector<std::int64_t>& steps) const;

  std::vector<int> i_shape_;
  std::vector<int> o_shape_;
  std::vector<std::int64_t> i_tail_count_;
  std::vector<std::int64_t> o_tail_count_;
  std::vector<int> order_;
  const T* data_in_ptr_ = nullptr;
  T* data_out_ptr_ = nullptr;
};

extern template class Permute<int>;
extern template class Permute<float>;
extern template class Permute<double>;

}  // namespace wesk::cpu

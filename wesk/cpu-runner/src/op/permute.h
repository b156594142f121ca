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
  // The permutations whose last output dim runs along the input: rows copied whole.
  void move_rows(bool stream) const;
  // The others: planes of the input's innermost dim and the last output dim, transposed.
  void move_planes(bool stream) const;
  // Calls fn(input offset, output offset) for every index of the fused dims other than
  // `a`, `b` and `c`.
  template <typename Fn>
  void for_each_outer(size_t a, size_t b, size_t c, Fn&& fn) const;

  std::vector<int> i_shape_;
  std::vector<int> o_shape_;
  std::vector<std::int64_t> i_tail_count_;
  std::vector<std::int64_t> o_tail_count_;
  std::vector<int> order_;
  const T* data_in_ptr_ = nullptr;
  T* data_out_ptr_ = nullptr;
  // The same permutation with unit dims dropped and output neighbours that are input
  // neighbours too merged into one dim: per fused output dim its extent and its element
  // steps in the input and in the output.
  std::vector<std::int64_t> fused_extent_;
  std::vector<std::int64_t> fused_in_step_;
  std::vector<std::int64_t> fused_out_step_;
};

extern template class Permute<int>;
extern template class Permute<float>;
extern template class Permute<double>;

}  // namespace wesk::cpu

#pragma once

// Pad<T>, the kernel of "pad", "pad-fix" and "qlinear-pad": the input copied into a larger
// output whose border holds one constant ("mode" CONSTANT) or a mirror image of the input
// (REFLECT: edge not repeated, SYMMETRIC: edge repeated). Values are copied unchanged; the
// op type only decides how "constant_values" is read (floats for "pad", the bytes of a
// little-endian int32 for the other two).

#include <cstdint>
#include <string>
#include <vector>

#include "cpu_op_base.h"

namespace wesk::cpu {

template <typename T>
class BRELAN_EXPORT Pad : public CPUOPBase {
 public:
  // Fatal for a missing tensor, a "mode" other than the three, rank 0, fewer than
  // 2 x rank "paddings" or a negative one, an output other than the padded input shape,
  // paddings beyond the mirror modes' bounds, a CONSTANT fill missing from
  // "constant_values", and an input buffer of another element width.
  Pad(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

  void calculate() override;
  // Binds the buffers; the input must hold its shape's elements (fatal otherwise).
  void read() override;

 private:
  // Output rows of dim k from input offset `src` to output offset `dst`.
  void pad_dim(size_t k, std::int64_t src, std::int64_t dst) const;
  // The input coordinate of output coordinate x along dim k in a mirror mode.
  std::int64_t mirror(size_t k, std::int64_t x) const;

  std::vector<int> i_shape_;
  std::vector<int> o_shape_;
  std::vector<std::int64_t> i_tail_count_;
  std::vector<std::int64_t> o_tail_count_;
  std::string mode_;
  std::string op_type_;
  std::vector<float> constant_values_;
  std::vector<char> constant_values_fix_;
  std::vector<int> paddings_;
  T fill_ = T();
  bool constant_ = false;
  bool symmetric_ = false;
  const T* data_in_ptr_ = nullptr;
  T* data_out_ptr_ = nullptr;
};

extern template class Pad<int>;
extern template class Pad<float>;
extern template class Pad<double>;

}  // namespace wesk::cpu

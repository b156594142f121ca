#pragma once

// L2NormFix<T>, the kernel of "l2_normalize-fix": the passes of L2NormBase over a float copy
// of a fixed-point input. A value read for the first reduction pass becomes
// R(float(2^-fix_point_i * value)) in place before it is squared (R: round_to_bf16); the
// sums are folded in float. Element j gives
//   x = R(float(2^-fix_point_i * float(in[j]))), inv = R(1 / sqrtf(S)) (999424 below 1e-12),
//   t = R(inv * x), u = R(float(2^fix_point_o * t)),
// stored by the round mode: "PY3_ROUND" through round_clamp (int) or as u itself (float,
// double); any other mode clamps u to the output range of CPUOPBase and rounds exact halves
// to even (FLOAT64 outputs have the int32 range there).

#include <vector>

#include "op/l2norm.h"

namespace wesk::cpu {

template <typename T>
class BRELAN_EXPORT L2NormFix : public L2NormBase {
 public:
  L2NormFix(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

  void calculate() override;
  void read() override;

  int fix_point_i() const { return fix_point_i_; }
  int fix_point_o() const { return fix_point_o_; }

 private:
  T store(float u) const;

  int fix_point_i_ = 0;
  int fix_point_o_ = 0;
  std::vector<T> input_copy_;
  std::vector<float> data_tmp_;
  float* data_tmp_ptr_ = nullptr;
  const T* data_in_ = nullptr;
  T* data_out_ = nullptr;
};

extern template class L2NormFix<int>;
extern template class L2NormFix<float>;
extern template class L2NormFix<double>;

}  // namespace wesk::cpu

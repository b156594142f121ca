#pragma once

// QLNormalization<T>, the kernel of "qlinear-layernorm": every row of the last dim of a
// quantized 3-D [A, B, C] or 4-D [N, A, B, C] map (N A B rows) normalized over its C
// values, then scaled by gamma ("weights") and shifted by beta ("bias"), per channel.
// "enable_float_ln", read by every run, picks the path:
//   bfloat16 (default): d = x - x_zero_point; S1, S2 in 64 bits; mean = S1 / C,
//     q = S2 >> 8 (ties to even, saturating to 32 bits), var = q float(256 / C) - mean^2
//     + r(eps / x_scale^2), rstd = r(pow(var, -0.5)); per element
//     t = r(ys r(r(r(r(d) - r(mean)) rstd) wk) + bk) with ys = r(y_scale).
//   float: sums of the elements and their squares in 64 bits, mean = S1 / C,
//     var = S2 / C - mean^2 + eps / x_scale^2, v = (x - mean) / sqrt(var) wk + bk, v y_scale.
// SILU halves y_scale at construction and adds v tanh_pwl(v / 2) before it. The value is
// requantized (round_even_clamp around y_zero_point); RELU floors at y_zero_point, RELU6 caps
// at round(6 y_scale) + y_zero_point.

#include <cstdint>
#include <vector>

#include "cpu_op_base.h"
#include "op/norm_util.h"

namespace wesk::cpu {

template <typename T>
class BRELAN_EXPORT QLNormalization : public CPUOPBase {
 public:
  QLNormalization(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

  void calculate() override;
  void read() override;

  int nonlinear_type() const { return activation_.type; }
  float y_scale() const { return y_scale_; }
  std::int64_t rows() const { return rows_; }

 private:
  void layernorm_bf16();
  void layernorm_float();
  T store(float v) const;

  NormActivation activation_;
  NormQuant quant_;
  float y_scale_ = 0.0f;
  float eps_ = 0.0f;
  std::vector<int> input_shape_;
  std::int64_t rows_ = 0;
  int channels_ = 0;
  NormData<T> data_;
};

extern template class QLNormalization<int>;
extern template class QLNormalization<float>;
extern template class QLNormalization<double>;

}  // namespace wesk::cpu

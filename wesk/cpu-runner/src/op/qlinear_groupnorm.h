#pragma once

// QGroupNorm<T>, the kernel of "qlinear-groupnorm": group normalization of a quantized NHWC
// image (batch 1). "num_groups" groups of C / num_groups consecutive channels share mean
// and variance, taken over the differences d = x - x_zero_point. eps enters the code
// domain as r(eps / x_scale^2); SILU halves y_scale at construction and adds
// v tanh_pwl(v / 2) before it. "enable_float_gn", read by every run, picks the path:
//   bfloat16 (default): per-channel 64-bit sums shifted to 32 bits (sum_shifts of the
//     input bit width and H W), group sums in float, mean = r(k1 F1),
//     var = bf16x3_fms(mean, mean, k2 F2); r = r(invsqrt(r(eps) + var)), scale = r(r gamma),
//     offset = r(beta - r(mean scale)), y = bf16x3_fms(scale, -r(d), offset),
//     q = r(r(y) r(y_scale)).
//   float: group sums in 64 bits, mean = G1 / n, var = G2 / n - mean^2,
//     v = gamma (d / sqrt(var + eps) - mean / sqrt(var + eps)) + beta, q = v y_scale.
// Both requantize q and apply RELU (floor y_zero_point) and RELU6 (cap round(6 y_scale) +
// y_zero_point).

#include <cstdint>
#include <vector>

#include "cpu_op_base.h"
#include "op/norm_util.h"

namespace wesk::cpu {

// The bfloat16 primitives of the normalization kernels, as members of their base.
class BRELAN_EXPORT Normalization : public CPUOPBase {
 public:
  using CPUOPBase::CPUOPBase;

  void calculate() override = 0;
  void read() override = 0;

  static float invsqrt(float x);
  static float round_to_bf16(float v);
  static float bf16x3_fms(float a, float b, float c);
};

template <typename T>
class BRELAN_EXPORT QGroupNorm : public Normalization {
 public:
  QGroupNorm(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

  void calculate() override;
  void read() override;

  static float tanh_pwl(float x);

  int nonlinear_type() const { return activation_.type; }
  int group_size() const { return group_size_; }
  float eps() const { return eps_; }
  float y_scale() const { return y_scale_; }
  const std::vector<float>& mean() const { return mean_; }
  const std::vector<float>& var() const { return var_; }

 private:
  void mean_var_float();
  void normalize_float();
  void mean_var_bf16();
  void normalize_bf16();
  std::int64_t pixels() const { return static_cast<std::int64_t>(input_shape_[1]) * input_shape_[2]; }
  int channels() const { return input_shape_[3]; }
  // The per-channel 64-bit sums of the differences.
  void channel_sums_all(std::vector<std::int64_t>& s1, std::vector<std::int64_t>& s2) const;
  // The requantized, activated code of q.
  T store(float q) const;

  NormActivation activation_;
  float eps_ = 0.0f;
  std::vector<int> input_shape_;
  NormData<T> data_;
  NormQuant quant_;
  float y_scale_ = 0.0f;
  int group_size_ = 1;
  std::vector<float> mean_;
  std::vector<float> var_;
  int input_bit_width_ = 0;
};

extern template class QGroupNorm<int>;
extern template class QGroupNorm<float>;
extern template class QGroupNorm<double>;

}  // namespace wesk::cpu

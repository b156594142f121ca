#pragma once

// The instance normalizations of one NHWC image (batch 1): every channel normalized over
// its H x W values, then scaled by gamma ("weights") and shifted by beta ("bias").
//
// InstanceNormBase<T> holds what "instancenorm", "instancenorm-fix" and
// "qlinear-instancenorm" share: "eps", the shape [1, H, W, C] and `read`, which binds the
// input (H W C elements), weights and bias (C each, converted to T where their buffers hold
// other words) and the output.
//
// InstanceNorm<T> ("instancenorm") computes in float: per channel, in h, w order,
//   mean = (sum of x) / float(H W)                      (double instance: each sum in double, kept as float)
//   var  = (sum of (x - mean)^2) / float(H) / float(W) + eps
//   scale = (1 / sqrtf(var)) * gamma, shift = float(double(beta) - double(scale * mean))
//   out = x * scale + shift   (int: truncated toward zero, saturating, NaN giving 0)

#include <cstdint>
#include <vector>

#include "bf16_math.h"
#include "cpu_op_base.h"
#include "op/norm_util.h"

namespace wesk::cpu {

// The "nonlinear" of the instance normalizations: NONE, RELU or RELU6, fatal
// "Check failed: false  instancenorm nonlinear attr only support NONE/RELU/RELU6. But the <op>
// nonlinear type is <text>" otherwise.
BRELAN_EXPORT int instancenorm_nonlinear(const tarq::Op* op);

// The bfloat16 normalization of channel c shared by the fixed-point and the quantized
// instance norms: inv = r(invsqrt(r(eps) + var)), s = r(inv g), o = r(bb - r(s mean)), and
// every element x of the channel becomes r(bf16x3_fms(s, -xb, o)) with xb = r(x_f(x)),
// handed to store(index, value). r is round_to_bf16.
template <typename T, typename XF, typename Store>
void instancenorm_bf16_channel(const T* in, std::int64_t pixels, int channels, int c, float g, float bb, float mean,
                               float var, float eps, XF x_f, Store store);

template <typename T>
class BRELAN_EXPORT InstanceNormBase : public CPUOPBase {
 public:
  InstanceNormBase(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

  void read() override;

  float eps() const { return eps_; }
  const std::vector<int>& input_shape() const { return input_shape_; }

 protected:
  int height() const { return input_shape_[1]; }
  int width() const { return input_shape_[2]; }
  int channels() const { return input_shape_[3]; }
  std::int64_t pixels() const { return static_cast<std::int64_t>(height()) * width(); }
  // Index of pixel p (h W + w) of channel c.
  std::int64_t at(std::int64_t p, int c) const { return p * channels() + c; }

  float eps_ = 0.0f;
  std::vector<int> input_shape_;
  NormData<T> data_;
};

// The frame of the two bfloat16 instance norms: calculate runs compute_mean_var, which
// refills means_ and vars_ (one per channel), then normalize; the fused activation.
template <typename T>
class BRELAN_EXPORT InstanceNormBf16Base : public InstanceNormBase<T> {
 public:
  using InstanceNormBase<T>::InstanceNormBase;

  void calculate() override {
    compute_mean_var();
    normalize();
  }

  int nonlinear_type() const { return activation_.type; }
  const std::vector<float>& means() const { return means_; }
  const std::vector<float>& vars() const { return vars_; }

 protected:
  virtual void compute_mean_var() = 0;
  virtual void normalize() = 0;

  NormActivation activation_;
  std::vector<float> means_;
  std::vector<float> vars_;
};

template <typename T>
class BRELAN_EXPORT InstanceNorm : public InstanceNormBase<T> {
 public:
  InstanceNorm(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

  void calculate() override;

 private:
  void calculate_channel(int c);
};

template <typename T, typename XF, typename Store>
void instancenorm_bf16_channel(const T* in, std::int64_t pixels, int channels, int c, float g, float bb, float mean,
                               float var, float eps, XF x_f, Store store) {
  const float inv = round_to_bf16(invsqrt(round_to_bf16(eps) + var));
  const float s = round_to_bf16(inv * g);
  const float t = round_to_bf16(s * mean);
  const float o = round_to_bf16(bb - t);
  for (std::int64_t p = 0; p < pixels; ++p) {
    const std::int64_t i = p * channels + c;
    const float xb = round_to_bf16(x_f(in[i]));
    store(i, round_to_bf16(bf16x3_fms(s, xb * -1.0f, o)));
  }
}

extern template class InstanceNormBase<int>;
extern template class InstanceNormBase<float>;
extern template class InstanceNormBase<double>;
extern template class InstanceNorm<int>;
extern template class InstanceNorm<float>;
extern template class InstanceNorm<double>;

}  // namespace wesk::cpu
